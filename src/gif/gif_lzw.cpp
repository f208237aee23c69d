// LZW image-data decoder. The image's data sub-blocks are read whole, then
// decoded from memory into a row-ordered pixel buffer, which is drawn into
// the region in interlaced or plain row order, transparent pixels undrawn.
#include <allegro.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gif_internal.h"

namespace {

constexpr int MAX_CODES = 4096;
constexpr int MAX_CODE_WIDTH = 12;

// Reads every data sub-block through the terminator (or the end of the file).
// The stream is then left where the next block starts, whatever the codes
// say, so the block walk never mistakes leftover image data for blocks.
void read_data_blocks(FILE *f, std::vector<uint8_t> *data) {
  for (int length = std::getc(f); length != 0 && length != EOF; length = std::getc(f)) {
    const size_t old_size = data->size();
    data->resize(old_size + static_cast<size_t>(length));
    const size_t got = std::fread(data->data() + old_size, 1, static_cast<size_t>(length), f);
    if (got < static_cast<size_t>(length)) {
      data->resize(old_size + got);
      break;
    }
  }
}

// Least-significant-bit-first codes from the concatenated data bytes.
class code_reader {
 public:
  explicit code_reader(std::vector<uint8_t> *data) : data_(data->data()) {
    total_bits_ = data->size() * 8;
    data->insert(data->end(), 4, 0);  // lets a code be loaded as 32 bits
    data_ = data->data();
  }
  // The next code, or -1 when the data ends before a whole code.
  int read(int width) {
    if (bit_pos_ + static_cast<size_t>(width) > total_bits_) return -1;
    uint32_t word;
    std::memcpy(&word, data_ + (bit_pos_ >> 3), sizeof word);
    const int code = static_cast<int>((word >> (bit_pos_ & 7)) & ((1u << width) - 1));
    bit_pos_ += static_cast<size_t>(width);
    return code;
  }

 private:
  const uint8_t *data_;
  size_t total_bits_ = 0;
  size_t bit_pos_ = 0;
};

// The code table. Every defined entry's prefix is a lower code, so a string
// is never longer than the table and its chain always ends.
struct code_table {
  uint16_t prefix[MAX_CODES];
  uint8_t suffix[MAX_CODES];
  uint8_t first[MAX_CODES];
  uint16_t length[MAX_CODES];
};

// Pixels in decoded order, up to the region's size; pixels past it are
// dropped, since no row is left to receive them.
struct pixel_sink {
  uint8_t *out;
  size_t count;
  size_t capacity;
  bool full() const { return count == capacity; }
};

void emit_string(const code_table &table, int code, int first_free, pixel_sink *sink) {
  const size_t length = table.length[code];
  uint8_t stack[MAX_CODES];
  uint8_t *end = sink->count + length <= sink->capacity ? sink->out + sink->count + length
                                                        : stack + length;
  uint8_t *p = end;
  int k = code;
  while (k >= first_free) {
    *--p = table.suffix[k];
    k = table.prefix[k];
  }
  *--p = static_cast<uint8_t>(k);
  if (end != stack + length) {
    sink->count += length;
    return;
  }
  const size_t room = sink->capacity - sink->count;
  std::memcpy(sink->out + sink->count, stack, room);
  sink->count = sink->capacity;
}

void emit_pixel(int value, pixel_sink *sink) {
  if (!sink->full()) sink->out[sink->count++] = static_cast<uint8_t>(value);
}

// Decodes until the end code, the end of the data, a full region, or a code
// that no entry can stand for yet (damaged data: decoding stops there).
// Data that does not start with a clear code is read as if it did.
void decode_lzw(code_reader *reader, int min_code_size, pixel_sink *sink) {
  auto table = std::make_unique<code_table>();
  const int clear_code = 1 << min_code_size;
  const int end_code = clear_code + 1;
  const int first_free = clear_code + 2;
  for (int i = 0; i < clear_code; ++i) {
    table->suffix[i] = table->first[i] = static_cast<uint8_t>(i);
    table->length[i] = 1;
  }
  int code_width = min_code_size + 1;
  int code_limit = 1 << code_width;
  int next_code = first_free;
  bool after_clear = true;
  int prev_code = 0;

  while (!sink->full()) {
    int code = reader->read(code_width);
    if (code < 0 || code == end_code) return;
    if (code == clear_code) {
      next_code = first_free;
      code_width = min_code_size + 1;
      code_limit = 1 << code_width;
      after_clear = true;
      continue;
    }
    if (after_clear) {
      // The first code after a clear is one pixel and defines nothing.
      if (code >= first_free) code = 0;
      emit_pixel(code, sink);
      prev_code = code;
      after_clear = false;
      continue;
    }
    if (code > next_code) return;
    if (next_code < code_limit) {
      // For the code about to be defined (a run such as 1 1 1) the new entry
      // is exactly its string: the previous string and its first pixel.
      const uint8_t first_pixel = table->first[code == next_code ? prev_code : code];
      table->prefix[next_code] = static_cast<uint16_t>(prev_code);
      table->suffix[next_code] = first_pixel;
      table->first[next_code] = table->first[prev_code];
      table->length[next_code] = static_cast<uint16_t>(table->length[prev_code] + 1);
      prev_code = code;
      ++next_code;
      if (next_code == code_limit && code_width < MAX_CODE_WIDTH) {
        code_limit <<= 1;
        ++code_width;
      }
    }
    emit_string(*table, code, first_free, sink);
  }
}

std::vector<int32_t> make_row_table(int height, bool interlace) {
  std::vector<int32_t> rows;
  rows.reserve(static_cast<size_t>(height));
  if (!interlace) {
    for (int k = 0; k < height; ++k) rows.push_back(k);
    return rows;
  }
  static const int start[4] = {0, 4, 2, 1};
  static const int step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int line = start[pass]; line < height; line += step[pass]) rows.push_back(line);
  return rows;
}

void draw_rows(BITMAP *region, const std::vector<int32_t> &row_table, const uint8_t *pixels,
               size_t count, int trans) {
  const size_t width = static_cast<size_t>(region->w);
  for (size_t k = 0; k < row_table.size() && k * width < count; ++k) {
    const uint8_t *src = pixels + k * width;
    const size_t n = count - k * width < width ? count - k * width : width;
    uint8_t *dst = region->line[row_table[k]];
    if (trans < 0 || trans > 255) {
      std::memcpy(dst, src, n);
      continue;
    }
    for (size_t x = 0; x < n; ++x)
      if (src[x] != trans) dst[x] = src[x];
  }
}

}  // namespace

// Minimum code sizes outside 2 to 8 cannot come from a GIF encoder (pixel
// values are 8 bits); such an image's data is read past and nothing drawn.
void gif_decode_image(FILE *f, int min_code_size, BITMAP *region, int interlace, int trans) {
  std::vector<uint8_t> data;
  read_data_blocks(f, &data);
  if (region == nullptr || min_code_size < 2 || min_code_size > 8) return;
  const int width = region->w > 0 ? region->w : 0;
  const int height = region->h > 0 ? region->h : 0;
  const size_t capacity = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (capacity == 0) return;

  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[capacity]);
  if (!pixels) return;
  pixel_sink sink{pixels.get(), 0, capacity};
  code_reader reader(&data);
  decode_lzw(&reader, min_code_size, &sink);
  draw_rows(region, make_row_table(height, interlace != 0), pixels.get(), sink.count, trans);
}
