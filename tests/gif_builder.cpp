/*
 * Writes GIF files as plain bytes, from single LZW codes up to whole files described as frames.
 * gif_builder only appends to one byte vector, so the order of calls is the order of blocks, valid
 * or not. For image data, encode_literals packs codes through code_writer and sub_blocks cuts the
 * result into length-prefixed pieces. build_gif sits on top: it works out code sizes and drives
 * the same builder from header to trailer.
 */
#include "gif_builder.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace test_support {

std::ostream &operator<<(std::ostream &os, const rgb &c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// ---- LZW code streams ------------------------------------------------------

void code_writer::put(int code, int width) {
  // Codes are not masked, so each must be below 2^width or its high bits would spill into the next
  // one. After 4, 1 and 5 at 3 bits each, pending_ holds 0x14C: 0x4C goes out and a single 1 bit
  // stays.
  pending_ |= static_cast<uint32_t>(code) << pending_bits_;
  pending_bits_ += width;
  while (pending_bits_ >= 8) {
    out_.push_back(static_cast<uint8_t>(pending_ & 0xFF));
    pending_ >>= 8;
    pending_bits_ -= 8;
  }
}

byte_vector code_writer::bytes() const {
  byte_vector out = out_;
  if (pending_bits_ > 0) out.push_back(static_cast<uint8_t>(pending_ & 0xFF));
  return out;
}

// `block` must be 1 to 255: zero would never advance, and a larger length would not fit its byte.
// 300 bytes become pieces of 255 and 45, each after its length, then 0. Empty data gives the
// terminator alone.
byte_vector sub_blocks(const byte_vector &data, size_t block) {
  byte_vector out;
  for (size_t at = 0; at < data.size(); at += block) {
    const size_t n = std::min(block, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
  }
  out.push_back(0);
  return out;
}

// After a clear code the decoder adds one table entry per code from the second
// on, and widens its codes once the next free code reaches
// 2^(min_code_size + 1). A clear code before the literal that would bring it
// there keeps every code min_code_size + 1 bits wide: one every
// 2^min_code_size - 2 literals.
byte_vector encode_literals(const std::vector<uint8_t> &pixels, int min_code_size) {
  const int clear = 1 << min_code_size;
  const int width = min_code_size + 1;
  const int limit = 1 << width;
  code_writer w;
  w.put(clear, width);
  int next = clear + 2;
  bool first = true;
  for (uint8_t p : pixels) {
    // With min_code_size 2, next starts at 6 and limit is 8: two literals bring next to 7, so a
    // third one first gets a new clear code.
    if (!first && next + 1 >= limit) {  // this code would widen the next one
      w.put(clear, width);
      next = clear + 2;
      first = true;
    }
    w.put(p, width);
    if (!first) ++next;
    first = false;
  }
  w.put(clear + 1, width);
  return w.bytes();
}

// ---- GIF files, block by block -----------------------------------------------

namespace {
// Bits of the size field for a colour table of this many colours (at least 1).
int table_bits(size_t colours) {
  // The size field holds bits - 1 for a table of 2^bits entries, so the smallest has 2: one colour
  // gives 1 bit, five give 3. Above 256 colours the result would not fit the three-bit field.
  int bits = 1;
  while ((size_t{1} << bits) < colours) ++bits;
  return bits;
}

// Rows in the order an interlaced image stores them.
std::vector<int> interlaced_rows(int height) {
  std::vector<int> rows;
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}
}  // namespace

image_def make_image(int left, int top, int width, int height, std::vector<uint8_t> pixels,
                     std::vector<rgb> local, int min_code_size) {
  image_def def;
  def.left = left;
  def.top = top;
  def.width = width;
  def.height = height;
  def.pixels = std::move(pixels);
  def.local_table = std::move(local);
  def.min_code_size = min_code_size;
  return def;
}

gif_builder::gif_builder(int width, int height, const std::vector<rgb> &global, int background) {
  bytes_ = {'G', 'I', 'F', '8', '9', 'a'};
  put16(width);
  put16(height);
  // Colour resolution 7 (8 bits a channel) whether or not a table follows.
  bytes_.push_back(global.empty() ? 0x70 : static_cast<uint8_t>(0xF0 | (table_bits(global.size()) - 1)));
  bytes_.push_back(static_cast<uint8_t>(background));
  bytes_.push_back(0);
  put_table(global);
}

gif_builder &gif_builder::control(int disposal, int delay, int trans, int block_size) {
  const int packed = ((disposal & 7) << 2) | (trans >= 0 ? 1 : 0);
  // block_size is written as given, but four body bytes follow whatever it says. control(2, 3, 5)
  // packs 2 << 2 | 1 = 9.
  raw({0x21, 0xF9, static_cast<uint8_t>(block_size), static_cast<uint8_t>(packed)});
  put16(delay);
  raw({static_cast<uint8_t>(trans >= 0 ? trans : 0), 0});
  return *this;
}

gif_builder &gif_builder::image(const image_def &def) {
  bytes_.push_back(0x2C);
  put16(def.left);
  put16(def.top);
  put16(def.width);
  put16(def.height);
  int packed = def.interlace ? 0x40 : 0;
  if (!def.local_table.empty()) packed |= 0x80 | (table_bits(def.local_table.size()) - 1);
  bytes_.push_back(static_cast<uint8_t>(packed));
  put_table(def.local_table);
  bytes_.push_back(static_cast<uint8_t>(def.min_code_size));
  // Ready-made data goes out untouched, so it must bring its own sub-block lengths and terminator
  // and, for an interlaced image, rows already in stored order.
  if (!def.data.empty()) return raw(def.data);
  std::vector<uint8_t> stored = def.pixels;
  // Reordering needs every pixel, as at() throws on a missing one; without interlace a short list
  // is simply encoded short.
  if (def.interlace) {
    stored.clear();
    for (int y : interlaced_rows(def.height))
      for (int x = 0; x < def.width; ++x)
        stored.push_back(def.pixels.at(static_cast<size_t>(y * def.width + x)));
  }
  return raw(sub_blocks(encode_literals(stored, def.min_code_size)));
}

gif_builder &gif_builder::raw(const byte_vector &bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

gif_builder &gif_builder::trailer() { return raw({0x3B}); }

void gif_builder::put16(int v) {
  bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
  bytes_.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void gif_builder::put_table(const std::vector<rgb> &table) {
  if (table.empty()) return;
  const size_t size = size_t{1} << table_bits(table.size());
  for (size_t i = 0; i < size; ++i) {
    const rgb c = i < table.size() ? table[i] : rgb{};
    raw({c.r, c.g, c.b});
  }
}

// ---- GIF files as a record of frames -------------------------------------------

byte_vector build_gif(const gif_file &gif) {
  gif_builder out(gif.width, gif.height, gif.global_table, gif.background);
  const int global_bits = gif.global_table.empty() ? 0 : table_bits(gif.global_table.size());
  for (const gif_image &image : gif.images) {
    if (image.pixels.size() != size_t{image.width} * image.height)
      throw std::logic_error("build_gif: pixel count does not match the image size");
    // A disposal alone does not bring out the extension. A delay of -1 beside a transparent index
    // is written as 0.
    if (image.delay >= 0 || image.transparent >= 0)
      out.control(image.disposal, std::max(image.delay, 0), image.transparent);
    const int local_bits = image.local_table.empty() ? 0 : table_bits(image.local_table.size());
    // 16 global and 4 local colours need 4 and 2 bits, so the size is 4. Pixels must stay below
    // 2^min_code_size, or they would read as clear or end codes.
    const int min_code_size = std::max(2, std::max(local_bits, global_bits));
    out.image(make_image(image.left, image.top, image.width, image.height, image.pixels, image.local_table,
                         min_code_size));
  }
  out.trailer();
  return out.bytes();
}

}  // namespace test_support
