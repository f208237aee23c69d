// Cell samples: a cell's non-transparent pixels as each channel sorted on its
// own and summed from the front, and its distinct source colours with their
// pixel counts, which every operation of the cell colour reduction works from.
#include "cell_work.h"

#include <cstring>
#include <utility>

#include "transparency.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A source colour's red, green and blue as the low three bytes of a word.
uint32_t packed_color(const quorvel_context *context, uint8_t p) {
  const uint8_t *c = context->src_palette[p];
  return uint32_t{c[0]} | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16);
}

// Batcher's odd-even merge sort as a list of compare-exchanges over `n`
// positions, n a power of two: after them, every position holds the lesser
// value of the pair it was compared with.
struct sorting_network {
  int size;
  uint8_t low[256], high[256];
};

constexpr sorting_network make_sorting_network(int n) {
  sorting_network net{};
  for (int p = 1; p < n; p <<= 1)
    for (int k = p; k >= 1; k >>= 1)
      for (int j = k % p; j + k < n; j += 2 * k)
        for (int i = 0; i < k && i + j + k < n; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            net.low[net.size] = static_cast<uint8_t>(i + j);
            net.high[net.size] = static_cast<uint8_t>(i + j + k);
            ++net.size;
          }
  return net;
}

constexpr sorting_network SORT_16 = make_sorting_network(16);
constexpr sorting_network SORT_32 = make_sorting_network(32);

// By the 0-1 principle a network sorts every input once it sorts every input
// of zeros and ones. The check runs 64 such inputs at once, one per bit of a
// word: with 0 and 1 values, the lesser of two is their AND, the greater
// their OR, and an input is sorted when no position holds a 1 before a 0.
constexpr bool sorts_all_bit_patterns(const sorting_network &net, int n) {
  for (uint32_t batch = 0; batch < (uint32_t{1} << (n - 6)); ++batch) {
    uint64_t v[32]{};
    for (int p = 0; p < n; ++p) {
      if (p < 6) {
        for (int lane = 0; lane < 64; ++lane)
          if ((lane >> p) & 1) v[p] |= uint64_t{1} << lane;
      } else if ((batch >> (p - 6)) & 1) {
        v[p] = ~uint64_t{0};
      }
    }
    for (int c = 0; c < net.size; ++c) {
      const uint64_t lo = v[net.low[c]] & v[net.high[c]], hi = v[net.low[c]] | v[net.high[c]];
      v[net.low[c]] = lo;
      v[net.high[c]] = hi;
    }
    for (int p = 0; p + 1 < n; ++p)
      if ((v[p] & ~v[p + 1]) != 0) return false;
  }
  return true;
}
static_assert(sorts_all_bit_patterns(SORT_16, 16), "the 16-way network must sort");
// The 32-way network, for cells of more than 16 pixels, comes from the same
// construction; checking all its 2^32 patterns at compile time is too slow.

// One pixel's red, green and blue (and a fourth byte of no meaning) as the
// lanes of a value that the network sorts lane by lane: a compare-exchange
// of two such values sorts each channel on its own.
#if defined(__SSE2__)
using rgb_lanes = __m128i;
inline rgb_lanes lanes_of(uint32_t rgb) { return _mm_cvtsi32_si128(static_cast<int>(rgb)); }
inline void compare_exchange(rgb_lanes &a, rgb_lanes &b) {
  const rgb_lanes lo = _mm_min_epu8(a, b);
  b = _mm_max_epu8(a, b);
  a = lo;
}
inline uint32_t rgb_of(rgb_lanes v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }
#else
using rgb_lanes = uint32_t;
inline rgb_lanes lanes_of(uint32_t rgb) { return rgb; }
inline void compare_exchange(rgb_lanes &a, rgb_lanes &b) {
  uint32_t lo = 0, hi = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    lo |= (x < y ? x : y) << shift;
    hi |= (x < y ? y : x) << shift;
  }
  a = lo;
  b = hi;
}
inline uint32_t rgb_of(rgb_lanes v) { return v; }
#endif

// The network's compare-exchanges written out one after the other, so that
// every position is a fixed register or stack slot.
template <const sorting_network &NET, size_t... C>
void run_network(rgb_lanes *v, std::index_sequence<C...>) {
  (compare_exchange(v[NET.low[C]], v[NET.high[C]]), ...);
}

// Sorts the first `count` packed colours channel by channel and sums each
// channel from the front. Positions past `count` hold 255 in every channel;
// no value is greater, so after the sort the first `count` positions hold
// the colours' own values in order.
template <int N, const sorting_network &NET>
void sum_sorted_channels(const uint32_t *rgb, int count, quorvel_cell_samples *samples) {
  rgb_lanes v[N];
  for (int i = 0; i < N; ++i) v[i] = lanes_of(i < count ? rgb[i] : 0xFFFFFFFFu);
  run_network<NET>(v, std::make_index_sequence<NET.size>{});
  uint32_t red = 0, green = 0, blue = 0;
  for (int c = 0; c < 3; ++c) samples->sum[0][c] = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t rgb_i = rgb_of(v[i]);
    red += rgb_i & 0xFF;
    green += (rgb_i >> 8) & 0xFF;
    blue += (rgb_i >> 16) & 0xFF;
    samples->sum[i + 1][0] = static_cast<uint16_t>(red);
    samples->sum[i + 1][1] = static_cast<uint16_t>(green);
    samples->sum[i + 1][2] = static_cast<uint16_t>(blue);
  }
}

}  // namespace

// Ascending order by insertion, which never moves equal bytes past each other.
void quorvel_sort_bytes(uint8_t *bytes, uint16_t count) {
  if (bytes == nullptr || count <= 1) return;
  for (uint16_t i = 1; i < count; ++i) {
    const uint8_t v = bytes[i];
    uint16_t j = i;
    for (; j > 0 && bytes[j - 1] > v; --j) bytes[j] = bytes[j - 1];
    bytes[j] = v;
  }
}

void quorvel_collect_samples(const quorvel_cell *cell, quorvel_cell_samples *samples) {
  const quorvel_context *context = cell->context;
  const int16_t transparent = context->transparent;
  const int32_t width = cell->width, height = cell->height;
  uint32_t rgb[QUORVEL_MAX_CELL_PIXELS];
  int k = 0, distinct = 0;
  bool has_transparent = false;
  // The source colours met so far, one bit each: only their slots are read.
  uint64_t listed_colors[4] = {0, 0, 0, 0};
  std::memset(samples->color, 0, sizeof samples->color);
  std::memset(samples->pixels_of, 0, sizeof samples->pixels_of);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t *row = cell->rows[y];
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t p = row[x];
      if (quorvel_is_transparent(transparent, p)) {
        has_transparent = true;
        continue;
      }
      rgb[k++] = packed_color(context, p);
      // Counted at its slot if the list already holds it, else at a new one.
      const uint64_t bit = uint64_t{1} << (p & 63);
      const bool listed = (listed_colors[p >> 6] & bit) != 0;
      const int at = listed ? samples->slot_of[p] : distinct;
      listed_colors[p >> 6] |= bit;
      samples->color[at] = p;
      ++samples->pixels_of[at];
      samples->slot_of[p] = static_cast<uint8_t>(at);
      distinct += listed ? 0 : 1;
    }
  }
  samples->count = static_cast<int16_t>(k);
  samples->has_transparent = has_transparent;
  samples->num_colors = distinct;
  if (k <= 16)
    sum_sorted_channels<16, SORT_16>(rgb, k, samples);
  else
    sum_sorted_channels<32, SORT_32>(rgb, k, samples);
}
