// LZW image-data decoder. The image's data sub-blocks are read whole, then
// decoded from memory into a buffer of pixels in the order the image stores
// them; gif_decode_image draws that buffer into a region in interlaced or
// plain row order, transparent pixels undrawn.
//
// Image data: after the minimum code size byte m (which the block walk
// reads), sub-blocks whose bytes carry variable-width codes packed least
// significant bit first. Codes start m + 1 bits wide and grow to 12; code
// 2^m clears the table, 2^m + 1 ends the image.
#include <allegro.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gif_internal.h"
#include "gif_stream.h"

namespace {

constexpr int MAX_CODES = 4096;
constexpr int MAX_CODE_WIDTH = 12;
// Strings are copied in steps of this many bytes, which may run past a
// string's end by up to COPY_STEP - 1 bytes.
constexpr size_t COPY_STEP = 16;
// A code is loaded as 32 bits from its first byte: bytes past the data
// that such a load may touch.
constexpr size_t DATA_PADDING = 4;

// Every pixel value as a string of its own, for the literal codes, padded
// for a whole copy step.
constexpr std::array<uint8_t, 256 + COPY_STEP> make_literals() {
  std::array<uint8_t, 256 + COPY_STEP> bytes{};
  for (int v = 0; v < 256; ++v) bytes[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
  return bytes;
}
constexpr std::array<uint8_t, 256 + COPY_STEP> LITERALS = make_literals();

// The code table. Every string that an entry stands for was written out
// whole earlier on, so an entry is kept as where that copy lies and its
// length: a new entry is the previous code's string followed by the first
// pixel of the current one, which is exactly where they lie in the output,
// one after the other. A literal's entry points at its byte in LITERALS, so
// that literals and longer strings take the same path, without a branch
// between them that a photograph's codes mispredict (cachegrind's branch
// model, decoding harvesters.gif: 230 K mispredicted branches with that
// branch, 41 K without, for 576 K codes). Entries are written before they
// are read, so the table is never cleared.
struct code_table {
  const uint8_t *string[MAX_CODES];
  uint16_t length[MAX_CODES];
};

// Copies a string forwards in whole steps. The source ends at or before the
// destination starts, so every byte that matters is read before any step
// can overwrite it; the steps may read and write up to COPY_STEP - 1 bytes
// past the string, which the caller leaves room for. A step's bytes can
// overlap its destination (a string shorter than a step right before it),
// which memcpy does not allow; memmove does, and at a fixed size it is the
// same one load and one store.
inline void copy_string(uint8_t *dst, const uint8_t *src, size_t length) {
  std::memmove(dst, src, COPY_STEP);  // most strings take one step
  for (size_t i = COPY_STEP; i < length; i += COPY_STEP) std::memmove(dst + i, src + i, COPY_STEP);
}

// Least-significant-bit-first codes from the data bytes (followed by
// DATA_PADDING readable bytes). The decoder keeps a copy in its own locals:
// it writes pixels through byte pointers, which may alias anything, so
// fields reached through a pointer would be reloaded after every store.
struct code_reader {
  const uint8_t *data;
  size_t total_bits;
  size_t bit_pos;

  // The next code, or -1 when the data ends before a whole code.
  int read(int width, uint32_t mask) {
    if (bit_pos + static_cast<size_t>(width) > total_bits) return -1;
    uint32_t word;
    std::memcpy(&word, data + (bit_pos >> 3), sizeof word);
    const uint32_t code = (word >> (bit_pos & 7)) & mask;
    bit_pos += static_cast<size_t>(width);
    return static_cast<int>(code);
  }
};

// Copies `length` bytes of a string that ends at or before `at` (the
// previous string and its first pixel when `extra` is set, so `length` + 1
// pixels in all) into what is left before `end`, cut there. Returns where
// the string ends: `end` when it filled the buffer, whole or cut.
uint8_t *copy_near_end(uint8_t *at, uint8_t *end, const uint8_t *string, size_t length,
                       bool extra) {
  const size_t room = static_cast<size_t>(end - at);
  std::memcpy(at, string, length < room ? length : room);
  if (!extra) return length < room ? at + length : end;
  if (length < room) at[length] = *string;
  return length + 1 < room ? at + length + 1 : end;
}

// Decodes until the end code, the end of the data, a full buffer, or a code
// that no entry can stand for yet (damaged data: decoding stops there).
// Data that does not start with a clear code is read as if it did. Returns
// the number of pixels written, at most `capacity`; nothing is written past
// it.
size_t decode_lzw(code_reader reader, int min_code_size, uint8_t *out, size_t capacity) {
  code_table table;
  const int clear_code = 1 << min_code_size;
  const int end_code = clear_code + 1;
  const int first_free = clear_code + 2;
  for (int c = 0; c < clear_code; ++c) {
    table.string[c] = LITERALS.data() + c;
    table.length[c] = 1;
  }
  int code_width = min_code_size + 1;
  uint32_t code_mask = (1u << code_width) - 1;
  int code_limit = 1 << code_width;
  int next_code = first_free;
  uint8_t *const end = out + capacity;
  uint8_t *at = out;
  const uint8_t *prev = out;  // the previous code's string
  size_t prev_length = 0;
  bool restart = true;        // the next code is the first after a clear

  for (;;) {
    if (restart) {
      // The first code after a clear (or at the start) is one pixel and
      // defines nothing; a run of clear codes counts as one.
      next_code = first_free;
      code_width = min_code_size + 1;
      code_mask = (1u << code_width) - 1;
      code_limit = 1 << code_width;
      int code;
      do code = reader.read(code_width, code_mask);
      while (code == clear_code);
      if (code < 0 || code == end_code || at == end) break;
      *at = static_cast<uint8_t>(code >= first_free ? 0 : code);
      prev = at++;
      prev_length = 1;
      restart = false;
    }
    const int code = reader.read(code_width, code_mask);
    if (code < 0) break;
    size_t length;
    if (code < next_code && static_cast<unsigned>(code - clear_code) > 1u) {
      const uint8_t *string = table.string[code];
      length = table.length[code];
      if (length + COPY_STEP - 1 <= static_cast<size_t>(end - at)) {
        copy_string(at, string, length);
      } else if (copy_near_end(at, end, string, length, false) == end) {
        at = end;
        break;
      }
    } else if (code == clear_code) {
      restart = true;
      continue;
    } else if (code == next_code) {
      // The code about to be defined (a run such as 1 1 1): the previous
      // string and its own first pixel.
      length = prev_length + 1;
      if (length + COPY_STEP - 1 <= static_cast<size_t>(end - at)) {
        copy_string(at, prev, prev_length);
        at[prev_length] = *prev;
      } else if (copy_near_end(at, end, prev, prev_length, true) == end) {
        at = end;
        break;
      }
    } else {
      break;  // the end code, or a code that no entry stands for
    }
    if (next_code < code_limit) {
      table.string[next_code] = prev;
      table.length[next_code] = static_cast<uint16_t>(prev_length + 1);
      ++next_code;
      if (next_code == code_limit && code_width < MAX_CODE_WIDTH) {
        code_limit <<= 1;
        ++code_width;
        code_mask = (code_mask << 1) | 1;
      }
    }
    prev = at;
    prev_length = length;
    at += length;
  }
  return static_cast<size_t>(at - out);
}

}  // namespace

std::vector<int32_t> gif_row_table(int height, bool interlace) {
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

void gif_draw_row(uint8_t *dst, const uint8_t *src, const uint8_t *under, size_t count,
                  int trans) {
  if (trans < 0 || trans > 255) {
    if (dst != src) std::memmove(dst, src, count);
    return;
  }
  const uint8_t t = static_cast<uint8_t>(trans);
  size_t x = 0;
#if defined(__SSE2__)
  const __m128i trans_key = _mm_set1_epi8(static_cast<char>(t));
  for (; x + 16 <= count; x += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(under + x));
    const __m128i see_through = _mm_cmpeq_epi8(s, trans_key);
    const __m128i v = _mm_or_si128(_mm_and_si128(see_through, u), _mm_andnot_si128(see_through, s));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), v);
  }
#endif
  for (; x < count; ++x) dst[x] = src[x] == t ? under[x] : src[x];
}

void gif_read_image_data(FILE *f, std::vector<uint8_t> *data, uint64_t span) {
  // Every data sub-block is read through the terminator, whatever the codes
  // say, so the block walk never mistakes leftover image data for blocks.
  data->clear();
  // Room made once, rather than grown (and copied) step by step, with an
  // eighth more for the next images read into the same storage, which are
  // then seldom larger. Large storage that is never given up for larger
  // goes back to the system when the load frees it; once a large block is
  // freed, the C library may serve later ones of up to its size from memory
  // it keeps.
  if (span + DATA_PADDING > data->capacity() && span < (SIZE_MAX - DATA_PADDING) / 2) {
    try {
      data->reserve(static_cast<size_t>(span + span / 8) + DATA_PADDING);
    } catch (const std::exception &) {
      // grown as it is read, as far as it can be
    }
  }
  if (span == 0 || !gif_read_sub_blocks_at_once(f, span, data)) gif_read_sub_blocks(f, data);
  data->insert(data->end(), DATA_PADDING, 0);
}

size_t gif_decode_data(const std::vector<uint8_t> &data, int min_code_size, uint8_t *pixels,
                       size_t capacity) {
  if (pixels == nullptr || capacity == 0 || min_code_size < 2 || min_code_size > 8 ||
      data.size() < DATA_PADDING)
    return 0;
  const size_t total_bits = (data.size() - DATA_PADDING) * 8;
  return decode_lzw(code_reader{data.data(), total_bits, 0}, min_code_size, pixels, capacity);
}

size_t gif_decode_pixels(FILE *f, int min_code_size, uint8_t *pixels, size_t capacity) {
  std::vector<uint8_t> data;
  return gif_decode_pixels(f, min_code_size, pixels, capacity, &data);
}

size_t gif_decode_pixels(FILE *f, int min_code_size, uint8_t *pixels, size_t capacity,
                         std::vector<uint8_t> *data) {
  gif_read_image_data(f, data);
  return gif_decode_data(*data, min_code_size, pixels, capacity);
}

void gif_draw_decoded(BITMAP *region, const uint8_t *pixels, size_t count, bool interlace,
                      int trans) {
  if (count == 0) return;
  const size_t w = static_cast<size_t>(region->w);
  const std::vector<int32_t> row_table = gif_row_table(region->h, interlace);
  for (size_t k = 0; k < row_table.size() && k * w < count; ++k) {
    const size_t n = count - k * w < w ? count - k * w : w;
    uint8_t *dst = region->line[row_table[k]];
    gif_draw_row(dst, pixels + k * w, dst, n, trans);
  }
}

// Minimum code sizes outside 2 to 8 cannot come from a GIF encoder (pixel
// values are 8 bits); such an image's data is read past and nothing drawn.
void gif_decode_image(FILE *f, int min_code_size, BITMAP *region, int interlace, int trans) {
  const int width = region != nullptr && region->w > 0 ? region->w : 0;
  const int height = region != nullptr && region->h > 0 ? region->h : 0;
  const size_t capacity = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::unique_ptr<uint8_t[]> pixels(capacity > 0 ? new (std::nothrow) uint8_t[capacity] : nullptr);
  const size_t count = gif_decode_pixels(f, min_code_size, pixels.get(), pixels ? capacity : 0);
  if (count > 0) gif_draw_decoded(region, pixels.get(), count, interlace != 0, trans);
}
