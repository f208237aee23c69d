// PCX files of 8-bit frames, encoded straight from the rows into memory.
// The run-length coding is greedy: each run takes as many equal bytes as
// follow, up to 63, and only a run of one byte below 0xC0 goes without its
// count byte. The rows are read 16 bytes at a time for where runs end, and
// the runs are then written with no branch on their content.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvel.h"

namespace {

constexpr uint8_t COUNT_MARK = 0xC0;   // the two top bits of a count byte
constexpr int32_t LONGEST_RUN = QUORVEL_PCX_LONGEST_RUN;  // what the count byte's six bits hold
constexpr uint8_t PALETTE_MARK = QUORVEL_PCX_PALETTE_MARKER;

uint8_t *put_byte(uint8_t *out, uint32_t value) {
  *out = static_cast<uint8_t>(value & 0xFF);
  return out + 1;
}

// A little-endian 16-bit field: the low 16 bits of the value.
uint8_t *put_word(uint8_t *out, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  out = put_byte(out, bits);
  return put_byte(out, bits >> 8);
}

uint8_t *put_header(uint8_t *out, int32_t width, int32_t height, const uint8_t *palette) {
  uint8_t *const start = out;
  for (const uint32_t b : {10u, 5u, 1u, 8u}) out = put_byte(out, b);  // maker, version, RLE, bits
  for (const int32_t v : {0, 0, width - 1, height - 1, 320, 200}) out = put_word(out, v);
  std::memcpy(out, palette, 48);  // the first 16 colours
  out += 48;
  out = put_byte(out, 0);  // reserved
  out = put_byte(out, 1);  // one colour plane
  for (const int32_t v : {width, 1, width, height}) out = put_word(out, v);  // bytes a row, ...
  std::memset(out, 0, static_cast<size_t>(start + QUORVEL_PCX_HEADER_BYTES - out));
  return start + QUORVEL_PCX_HEADER_BYTES;
}

// One run of `length` (at least 1) equal bytes: runs of at most 63, each
// with a count byte unless it is a single byte below 0xC0. The count byte
// is always stored and then kept or written over, so that the choice costs
// no branch.
uint8_t *put_run(uint8_t value, int32_t length, uint8_t *out) {
  while (length > LONGEST_RUN) {
    out[0] = COUNT_MARK | LONGEST_RUN;
    out[1] = value;
    out += 2;
    length -= LONGEST_RUN;
  }
  // 1 when the run is longer than one byte, or its value is from 0xC0 up;
  // in arithmetic, as a compiler turns the plain test into a branch that
  // content like a dithered picture makes unpredictable.
  const uint32_t longer = static_cast<uint32_t>(1 - length) >> 31;
  const uint32_t from_c0 = (uint32_t{value} + 0x40u) >> 8;
  out[0] = static_cast<uint8_t>(COUNT_MARK | static_cast<uint32_t>(length));
  out += longer | from_c0;
  out[0] = value;
  return out + 1;
}

// A bit for each of the 16 bytes from `p` on: whether the byte after it
// differs, which ends its run (`ends`), and whether it is from 0xC0 up
// (`counted`). Reads p[0] to p[16].
struct block_marks {
  uint32_t ends;
  uint32_t counted;
};

#if defined(__SSE2__)
block_marks marks_of(const uint8_t *p) {
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
  const __m128i marks = _mm_set1_epi8(static_cast<char>(COUNT_MARK));
  const uint32_t repeats = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
  return {~repeats & 0xFFFFu, static_cast<uint32_t>(_mm_movemask_epi8(
                                  _mm_cmpeq_epi8(_mm_and_si128(here, marks), marks)))};
}

void copy_16(const uint8_t *from, uint8_t *to) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
}
#else
block_marks marks_of(const uint8_t *p) {
  block_marks marks{0, 0};
  for (uint32_t i = 0; i < 16; ++i) {
    marks.ends |= (p[i] != p[i + 1] ? 1u : 0u) << i;
    marks.counted |= ((p[i] & COUNT_MARK) == COUNT_MARK ? 1u : 0u) << i;
  }
  return marks;
}

void copy_16(const uint8_t *from, uint8_t *to) { std::memcpy(to, from, 16); }
#endif

int32_t lowest_bit(uint32_t bits) { return __builtin_ctz(bits); }

// A row, by blocks of 16 bytes while the byte after the block is in the
// row: each bit of a block's ends closes the run open since the last one.
// A block of 16 runs of one byte, none from 0xC0 up, is copied whole. The
// rest of the row, fewer than 17 bytes, goes byte by byte.
uint8_t *put_row(const uint8_t *row, int32_t width, uint8_t *out) {
  if (width == 0) {
    *out = 0;
    return out + 1;
  }
  int32_t run_start = 0;
  int32_t x = 0;
  for (; x + 17 <= width; x += 16) {
    const block_marks marks = marks_of(row + x);
    if (marks.ends == 0xFFFFu && marks.counted == 0 && run_start == x) {
      // The store's 16 bytes are the row's next 16 bytes of output, and at
      // least one more pixel follows: it never passes the file's end.
      copy_16(row + x, out);
      out += 16;
      run_start = x + 16;
      continue;
    }
    for (uint32_t ends = marks.ends; ends != 0; ends &= ends - 1) {
      const int32_t end = x + lowest_bit(ends);
      out = put_run(row[end], end - run_start + 1, out);
      run_start = end + 1;
    }
  }
  for (; x < width; ++x) {
    if (x + 1 < width && row[x + 1] == row[x]) continue;
    out = put_run(row[x], x - run_start + 1, out);
    run_start = x + 1;
  }
  return out;
}

}  // namespace

uint64_t quorvel_pcx_row_bound(int32_t width) {
  return width > 0 ? 2 * static_cast<uint64_t>(width) : 1;
}

uint64_t quorvel_pcx_bound(int32_t width, int32_t height) {
  const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
  return QUORVEL_PCX_HEADER_BYTES + h * quorvel_pcx_row_bound(width) + QUORVEL_PCX_TRAILER_BYTES;
}

uint64_t quorvel_pcx_header(int32_t width, int32_t height, const uint8_t *palette, uint8_t *out) {
  return static_cast<uint64_t>(put_header(out, width, height, palette) - out);
}

uint64_t quorvel_pcx_row(const uint8_t *row, int32_t width, uint8_t *out) {
  return static_cast<uint64_t>(put_row(width > 0 ? row : nullptr, width, out) - out);
}

uint64_t quorvel_pcx_trailer(const uint8_t *palette, uint8_t *out) {
  out[0] = PALETTE_MARK;
  std::memcpy(out + 1, palette, QUORVEL_PCX_PALETTE_BYTES);
  return QUORVEL_PCX_TRAILER_BYTES;
}

uint64_t quorvel_encode_pcx(const uint8_t *const *rows, int32_t width, int32_t height,
                            const uint8_t *palette, uint8_t *out) {
  uint8_t *p = out + quorvel_pcx_header(width, height, palette, out);
  for (int32_t y = 0; y < height; ++y) p += quorvel_pcx_row(width > 0 ? rows[y] : nullptr, width, p);
  p += quorvel_pcx_trailer(palette, p);
  return static_cast<uint64_t>(p - out);
}
