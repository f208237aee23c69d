// LZW image-data decoder. The image's data sub-blocks are read whole, then
// decoded from memory into a row-ordered pixel buffer, which is drawn into
// the region in interlaced or plain row order, transparent pixels undrawn.
//
// Image data: after the minimum code size byte m (which the block walk
// reads), sub-blocks whose bytes carry variable-width codes packed least
// significant bit first. Codes start m + 1 bits wide and grow to 12; code
// 2^m clears the table, 2^m + 1 ends the image.
#include <allegro.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gif_internal.h"
#include "gif_stream.h"

namespace {

constexpr int MAX_CODES = 4096;
constexpr int MAX_CODE_WIDTH = 12;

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

// The code table. Every string that an entry stands for was written out
// whole earlier on, so an entry is kept as the place and length of that
// earlier copy: a new entry is the previous code's string followed by the
// first pixel of the current one, which is exactly where they lie in the
// output, one after the other.
struct code_table {
  uint32_t pos[MAX_CODES];
  uint16_t length[MAX_CODES];
};

// Pixels in decoded order. The buffer reaches past the region's size by
// more than the longest string, so a string is always written whole; pixels
// past the region's size are then dropped, since no row is left for them.
struct pixel_sink {
  uint8_t *out;
  size_t count;
  size_t capacity;
  static constexpr size_t SLACK = MAX_CODES + 32;
  bool full() const { return count >= capacity; }
};

// Copies an earlier string forwards in 16-byte steps. The source ends at or
// before the destination starts, so every byte that matters is read before
// any step can overwrite it; the steps may read and write up to 15 bytes past
// the string, which the sink's slack holds. A step's 16 bytes can overlap
// its destination (a string shorter than 16 right before it), which memcpy
// does not allow; memmove does, and at a fixed 16 bytes it is the same one
// load and one store.
void copy_string(uint8_t *dst, const uint8_t *src, size_t length) {
  for (size_t i = 0; i < length; i += 16) std::memmove(dst + i, src + i, 16);
}

// Decodes until the end code, the end of the data, a full region, or a code
// that no entry can stand for yet (damaged data: decoding stops there).
// Data that does not start with a clear code is read as if it did.
void decode_lzw(code_reader *reader, int min_code_size, pixel_sink *sink) {
  auto table = std::make_unique<code_table>();
  const int clear_code = 1 << min_code_size;
  const int end_code = clear_code + 1;
  const int first_free = clear_code + 2;
  int code_width = min_code_size + 1;
  int code_limit = 1 << code_width;
  int next_code = first_free;
  bool after_clear = true;
  size_t prev_pos = 0, prev_length = 0;  // where the previous code's string lies
  uint8_t *out = sink->out;

  while (!sink->full()) {
    int code = reader->read(code_width);
    if (code < 0 || code == end_code) break;
    if (code == clear_code) {
      next_code = first_free;
      code_width = min_code_size + 1;
      code_limit = 1 << code_width;
      after_clear = true;
      continue;
    }
    const size_t n = sink->count;
    size_t length;
    if (after_clear) {
      // The first code after a clear is one pixel and defines nothing.
      out[n] = static_cast<uint8_t>(code >= first_free ? 0 : code);
      length = 1;
      after_clear = false;
    } else {
      if (code > next_code) break;
      if (code < clear_code) {
        out[n] = static_cast<uint8_t>(code);
        length = 1;
      } else if (code < next_code) {
        length = table->length[code];
        copy_string(out + n, out + table->pos[code], length);
      } else {
        // The code about to be defined (a run such as 1 1 1): the previous
        // string and its own first pixel.
        copy_string(out + n, out + prev_pos, prev_length);
        out[n + prev_length] = out[prev_pos];
        length = prev_length + 1;
      }
      if (next_code < code_limit) {
        table->pos[next_code] = static_cast<uint32_t>(prev_pos);
        table->length[next_code] = static_cast<uint16_t>(prev_length + 1);
        ++next_code;
        if (next_code == code_limit && code_width < MAX_CODE_WIDTH) {
          code_limit <<= 1;
          ++code_width;
        }
      }
    }
    prev_pos = n;
    prev_length = length;
    sink->count = n + length;
  }
  if (sink->count > sink->capacity) sink->count = sink->capacity;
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
  // Every data sub-block is read through the terminator, whatever the codes
  // say, so the block walk never mistakes leftover image data for blocks.
  std::vector<uint8_t> data;
  gif_read_sub_blocks(f, &data);
  if (region == nullptr || min_code_size < 2 || min_code_size > 8) return;
  const int width = region->w > 0 ? region->w : 0;
  const int height = region->h > 0 ? region->h : 0;
  const size_t capacity = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (capacity == 0) return;

  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[capacity + pixel_sink::SLACK]());
  if (!pixels) return;
  pixel_sink sink{pixels.get(), 0, capacity};
  code_reader reader(&data);
  decode_lzw(&reader, min_code_size, &sink);
  draw_rows(region, make_row_table(height, interlace != 0), pixels.get(), sink.count, trans);
}
