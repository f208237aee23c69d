#include "target_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "byte_lanes.h"
#include "weighted_squares.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool tables_hold_weighted_squares(const quorvel_context *context) {
  const quorvel_weighted_square_line red(QUORVEL_WEIGHT_RED), green(QUORVEL_WEIGHT_GREEN),
      blue(QUORVEL_WEIGHT_BLUE);
  for (int a = 0; a < 256; ++a) {
    if (std::memcmp(context->sq_red[a], red.row(a), sizeof context->sq_red[a]) != 0 ||
        std::memcmp(context->sq_green[a], green.row(a), sizeof context->sq_green[a]) != 0 ||
        std::memcmp(context->sq_blue[a], blue.row(a), sizeof context->sq_blue[a]) != 0)
      return false;
  }
  return true;
}

#if defined(__SSE2__)
// The smallest distance of each usable colour to the block from `low` to
// `low` + side - 1 on every channel, into `least`, and the smallest largest
// distance of any of them, four colours at a time: along a channel the
// nearest point is max(low - v, v - high, 0) away and the farthest
// max(v - low, high - v), and the weighted squares are summed as in
// least_key below.
uint32_t block_bounds(const quorvel_target_colors &colors, const int *low, int side,
                      uint32_t *least) {
  const auto pairs = [](int a, int b) {
    return _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 16)));
  };
  const __m128i low_rg = pairs(low[0], low[1]), low_bg = pairs(low[2], low[1]);
  const __m128i high_rg = pairs(low[0] + side - 1, low[1] + side - 1);
  const __m128i high_bg = pairs(low[2] + side - 1, low[1] + side - 1);
  const __m128i weights_rg = pairs(QUORVEL_WEIGHT_RED, QUORVEL_WEIGHT_GREEN / 2);
  const __m128i weights_bg = pairs(QUORVEL_WEIGHT_BLUE, QUORVEL_WEIGHT_GREEN / 2);
  const __m128i zero = _mm_setzero_si128();
  const auto weighted = [](__m128i rg, __m128i bg, __m128i w_rg, __m128i w_bg) {
    return _mm_add_epi32(_mm_madd_epi16(rg, _mm_mullo_epi16(rg, w_rg)),
                         _mm_madd_epi16(bg, _mm_mullo_epi16(bg, w_bg)));
  };
  __m128i bound = _mm_set1_epi32(static_cast<int>(QUORVEL_NO_DIST));
  for (int q = 0; q < colors.num_quads; ++q) {
    const __m128i rg =
        _mm_load_si128(reinterpret_cast<const __m128i *>(colors.quads[q].red_green));
    const __m128i bg =
        _mm_load_si128(reinterpret_cast<const __m128i *>(colors.quads[q].blue_green));
    const __m128i near_rg =
        _mm_max_epi16(_mm_max_epi16(_mm_sub_epi16(low_rg, rg), _mm_sub_epi16(rg, high_rg)), zero);
    const __m128i near_bg =
        _mm_max_epi16(_mm_max_epi16(_mm_sub_epi16(low_bg, bg), _mm_sub_epi16(bg, high_bg)), zero);
    const __m128i far_rg = _mm_max_epi16(_mm_sub_epi16(rg, low_rg), _mm_sub_epi16(high_rg, rg));
    const __m128i far_bg = _mm_max_epi16(_mm_sub_epi16(bg, low_bg), _mm_sub_epi16(high_bg, bg));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(least + std::ptrdiff_t{4} * q),
                     weighted(near_rg, near_bg, weights_rg, weights_bg));
    const __m128i most = weighted(far_rg, far_bg, weights_rg, weights_bg);
    const __m128i less = _mm_cmplt_epi32(most, bound);
    bound = _mm_or_si128(_mm_and_si128(less, most), _mm_andnot_si128(less, bound));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), bound);
  uint32_t smallest = lanes[0];
  for (int lane = 1; lane < 4; ++lane) smallest = lanes[lane] < smallest ? lanes[lane] : smallest;
  return smallest;
}
#else
// Smallest and largest weighted square of (v - c) for v in [low, high].
void channel_bounds(int c, int low, int high, uint32_t weight, uint32_t *least, uint32_t *most) {
  const int nearest = c < low ? low : (c > high ? high : c);
  const int farthest = (c - low > high - c) ? low : high;
  *least += quorvel_weighted_square(nearest - c, weight);
  *most += quorvel_weighted_square(farthest - c, weight);
}

constexpr uint32_t WEIGHTS[3] = {QUORVEL_WEIGHT_RED, QUORVEL_WEIGHT_GREEN, QUORVEL_WEIGHT_BLUE};

uint32_t block_bounds(const quorvel_target_colors &colors, const int *low, int side,
                      uint32_t *least) {
  uint32_t bound = QUORVEL_NO_DIST;
  for (int i = 0; i < colors.num_usable; ++i) {
    const quorvel_target_colors::candidate &c = colors.usable[i];
    const int value[3] = {c.red, c.green, c.blue};
    uint32_t most = 0;
    least[i] = 0;
    for (int k = 0; k < 3; ++k)
      channel_bounds(value[k], low[k], low[k] + side - 1, WEIGHTS[k], &least[i], &most);
    if (most < bound) bound = most;
  }
  return bound;
}
#endif

// The candidates of one block, four to a quad, into `quads`; their number
// of quads.
int list_block(const quorvel_target_colors &colors, int block,
               quorvel_target_search::quad *quads) {
  using search_type = quorvel_target_search;
  const int side = 1 << search_type::BLOCK_SHIFT;
  const int per_axis = search_type::BLOCKS_PER_AXIS;
  const int low[3] = {block / (per_axis * per_axis) * side, block / per_axis % per_axis * side,
                      block % per_axis * side};
  uint32_t least[4 * (255 + 3) / 4];
  const uint32_t bound = block_bounds(colors, low, side, least);
  quorvel_target_colors::candidate kept[255];
  int num_kept = 0;
  for (int i = 0; i < colors.num_usable; ++i)
    if (least[i] <= bound) kept[num_kept++] = colors.usable[i];
  const int num_quads = (num_kept + 3) / 4;
  for (int q = 0; q < num_quads; ++q) {
    search_type::quad &quad = quads[q];
    for (int lane = 0; lane < 4; ++lane) {
      const int i = 4 * q + lane;
      const quorvel_target_colors::candidate &c = kept[i < num_kept ? i : num_kept - 1];
      const int pair = 2 * lane;
      quad.red_green[pair] = c.red;
      quad.red_green[pair + 1] = c.green;
      quad.blue_green[pair] = c.blue;
      quad.blue_green[pair + 1] = c.green;
      quad.index[lane] = c.index;
    }
  }
  return num_quads;
}

// The least key, distance << 8 | index, of a block's quads; NONE when the
// block lists nothing.
constexpr uint32_t NONE = 0xFFFFFFFFu;

#if defined(__SSE2__)
// The distance of a lane's colour, 76 dr^2 + 150 dg^2 + 28 db^2, is worked
// out as (76 dr^2 + 75 dg^2) + (28 db^2 + 75 dg^2), two multiply-adds of
// 16-bit pairs whose products all fit. Keys are compared as signed numbers
// after flipping their top bit.
constexpr uint32_t RED_WEIGHT = QUORVEL_WEIGHT_RED, GREEN_HALF = QUORVEL_WEIGHT_GREEN / 2,
                   BLUE_WEIGHT = QUORVEL_WEIGHT_BLUE;
static_assert(2 * GREEN_HALF == QUORVEL_WEIGHT_GREEN, "green's weight is split in halves");
static_assert(RED_WEIGHT * 255 <= 32767 && GREEN_HALF * 255 <= 32767 && BLUE_WEIGHT * 255 <= 32767,
              "a weighted difference must fit in 16 signed bits");

uint32_t least_key(const quorvel_target_search::quad *quad, int count, uint8_t r, uint8_t g,
                   uint8_t b) {
  const __m128i at_rg = _mm_set1_epi32(static_cast<int>(uint32_t{r} | (uint32_t{g} << 16)));
  const __m128i at_bg = _mm_set1_epi32(static_cast<int>(uint32_t{b} | (uint32_t{g} << 16)));
  const __m128i weights_rg = _mm_set1_epi32(static_cast<int>(RED_WEIGHT | (GREEN_HALF << 16)));
  const __m128i weights_bg = _mm_set1_epi32(static_cast<int>(BLUE_WEIGHT | (GREEN_HALF << 16)));
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  __m128i best = _mm_set1_epi32(0x7FFFFFFF);  // NONE, flipped
  for (const quorvel_target_search::quad *end = quad + count; quad != end; ++quad) {
    const __m128i rg =
        _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(quad->red_green)), at_rg);
    const __m128i bg =
        _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(quad->blue_green)), at_bg);
    const __m128i dist = _mm_add_epi32(_mm_madd_epi16(rg, _mm_mullo_epi16(rg, weights_rg)),
                                       _mm_madd_epi16(bg, _mm_mullo_epi16(bg, weights_bg)));
    const __m128i key = _mm_xor_si128(
        _mm_or_si128(_mm_slli_epi32(dist, 8),
                     _mm_load_si128(reinterpret_cast<const __m128i *>(quad->index))),
        flip);
    best = quorvel_lanes::lesser_lanes(key, best);
  }
  return static_cast<uint32_t>(quorvel_lanes::least_lane(best)) ^ 0x80000000u;
}
#else
uint32_t least_key(const quorvel_target_search::quad *quad, int count, uint8_t r, uint8_t g,
                   uint8_t b) {
  uint32_t best = NONE;
  for (const quorvel_target_search::quad *end = quad + count; quad != end; ++quad) {
    for (int lane = 0; lane < 4; ++lane) {
      const uint32_t d =
          quorvel_weighted_square(quad->red_green[2 * lane] - r, QUORVEL_WEIGHT_RED) +
          quorvel_weighted_square(quad->red_green[2 * lane + 1] - g, QUORVEL_WEIGHT_GREEN) +
          quorvel_weighted_square(quad->blue_green[2 * lane] - b, QUORVEL_WEIGHT_BLUE);
      const uint32_t key = (d << 8) | quad->index[lane];
      best = key < best ? key : best;
    }
  }
  return best;
}
#endif

}  // namespace

uint8_t quorvel_plain_nearest(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) {
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int j = 1; j < 256; ++j) {
    if (!context->usable[j]) continue;
    const uint8_t *dst = context->dst_palette[j];
    const uint32_t d =
        context->sq_red[r][dst[0]] + context->sq_green[g][dst[1]] + context->sq_blue[b][dst[2]];
    if (d < best) {
      best = d;
      choice = static_cast<uint8_t>(j);
    }
  }
  return choice;
}

namespace {

void fill_target_colors(quorvel_target_colors *colors, const quorvel_context *context,
                        bool exact_weights) {
  colors->context = context;
  colors->exact_weights = exact_weights;
  colors->num_usable = 0;
  for (int j = 1; j < 256; ++j) {
    if (!context->usable[j]) continue;
    const uint8_t *dst = context->dst_palette[j];
    colors->usable[colors->num_usable++] = {static_cast<uint8_t>(j), dst[0], dst[1], dst[2]};
  }
  colors->num_quads = (colors->num_usable + 3) / 4;
  for (int q = 0; q < colors->num_quads; ++q) {
    for (int lane = 0; lane < 4; ++lane) {
      const int i = std::min(4 * q + lane, colors->num_usable - 1);
      const quorvel_target_colors::candidate &c = colors->usable[i];
      quorvel_target_colors::channel_quad &quad = colors->quads[q];
      const int pair = 2 * lane;
      quad.red_green[pair] = c.red;
      quad.red_green[pair + 1] = c.green;
      quad.blue_green[pair] = c.blue;
      quad.blue_green[pair + 1] = c.green;
    }
  }
}

}  // namespace

void quorvel_target_colors_init(quorvel_target_colors *colors, const quorvel_context *context) {
  fill_target_colors(colors, context, tables_hold_weighted_squares(context));
}

void quorvel_target_colors_init_with_squares(quorvel_target_colors *colors,
                                             const quorvel_context *context) {
  fill_target_colors(colors, context, true);
}

void quorvel_target_search_init(quorvel_target_search *search,
                                const quorvel_target_colors *colors) {
  search->colors = colors;
  for (std::atomic<uint32_t> &word : search->block_list)
    word.store(quorvel_target_search::NOT_LISTED, std::memory_order_relaxed);
  search->num_listed.store(0, std::memory_order_relaxed);
}

namespace {

// The least key of the triple in the list a block's published word names.
uint32_t least_key_in_list(const quorvel_target_search &search, uint32_t word, uint8_t r,
                           uint8_t g, uint8_t b) {
  constexpr uint32_t COUNT_MASK = (1u << quorvel_target_search::COUNT_BITS) - 1;
  return least_key(search.listed + (word >> quorvel_target_search::COUNT_BITS),
                   static_cast<int>(word & COUNT_MASK), r, g, b);
}

// The least key of the triple in a block not listed when its search began.
// The block is listed here, then moved into the pool and published, unless
// another thread published it first (whose list is then read) or, after
// such races only, the pool is full: the key then comes from this list.
uint32_t least_key_listing(quorvel_target_search *search, int block, uint8_t r, uint8_t g,
                           uint8_t b) {
  using search_type = quorvel_target_search;
  alignas(16) search_type::quad own[search_type::MOST_QUADS];
  const int num_quads = list_block(*search->colors, block, own);
  const uint32_t count = static_cast<uint32_t>(num_quads);
  const uint32_t first = search->num_listed.fetch_add(count, std::memory_order_relaxed);
  if (first > search_type::POOL_QUADS - count) return least_key(own, num_quads, r, g, b);
  std::copy(own, own + num_quads, search->listed + first);
  uint32_t listed = search_type::NOT_LISTED;
  if (search->block_list[block].compare_exchange_strong(
          listed, (first << search_type::COUNT_BITS) | count, std::memory_order_release,
          std::memory_order_acquire))
    return least_key(search->listed + first, num_quads, r, g, b);
  return least_key_in_list(*search, listed, r, g, b);
}

}  // namespace

uint8_t quorvel_target_search_nearest(quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b) {
  const quorvel_target_colors &colors = *search->colors;
  if (!colors.exact_weights) return quorvel_plain_nearest(colors.context, r, g, b);
  using search_type = quorvel_target_search;
  const int shift = search_type::BLOCK_SHIFT;
  const int block = ((r >> shift) * search_type::BLOCKS_PER_AXIS + (g >> shift)) *
                        search_type::BLOCKS_PER_AXIS +
                    (b >> shift);
  // Each distance (below 2^24) is keyed with the colour's index in its low
  // byte; the lists ascend by index, so the least key is the least distance
  // and, among equal ones, the lowest index. No key reaches NONE, which
  // stands for "none" (target colour 0).
  static_assert(uint64_t{255} * 255 *
                        (QUORVEL_WEIGHT_RED + QUORVEL_WEIGHT_GREEN + QUORVEL_WEIGHT_BLUE) <
                    (uint64_t{1} << 24),
                "a distance and an index must fit in one 32-bit key");
  const uint32_t listed = search->block_list[block].load(std::memory_order_acquire);
  const uint32_t best = listed == search_type::NOT_LISTED
                            ? least_key_listing(search, block, r, g, b)
                            : least_key_in_list(*search, listed, r, g, b);
  return best == NONE ? 0 : static_cast<uint8_t>(best);
}

// Fresh zero pages that are read before they are written are first mapped
// to the system's shared zero page; the write that follows then replaces
// the mapping, and in a process whose threads run on many processors every
// such replacement interrupts all of them to flush their address caches. A
// cache written through once by its own thread gets pages of its own at the
// first touch instead. On one thread the replacement is cheap and the
// untouched pages are never paid for. (Volatile stores: a compiler may drop
// a zero fill of memory that calloc gave.)
void *quorvel_cache_memory(size_t size, bool touch, void **block) {
  constexpr size_t LINE = 64;
  *block = std::calloc(1, size + LINE);
  if (*block == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(*block);
  unsigned char *memory = static_cast<unsigned char *>(*block) + (LINE - start % LINE) % LINE;
  if (touch) {
    volatile unsigned char *bytes = memory;
    for (size_t i = 0; i < size; i += 4096) bytes[i] = 0;
  }
  return memory;
}

namespace {

bool new_table(int bits, bool touch, quorvel_cache_table *table) {
  table->bits = bits;
  table->slot = static_cast<std::atomic<uint16_t> *>(
      quorvel_cache_memory(sizeof(uint16_t) << bits, touch, &table->block));
  return table->slot != nullptr;
}

}  // namespace

void quorvel_nearest_cache_init(quorvel_nearest_cache *cache, bool touch) {
  cache->touch = touch;
  cache->current.store(nullptr, std::memory_order_relaxed);
  cache->tables_taken.store(0, std::memory_order_relaxed);
  cache->tables[0] = cache->tables[1] = quorvel_cache_table{};
}

void quorvel_nearest_cache_open(quorvel_nearest_cache *cache) {
  int taken = 0;
  if (!cache->tables_taken.compare_exchange_strong(taken, 1, std::memory_order_relaxed)) return;
  quorvel_cache_table *first = &cache->tables[0];
  if (new_table(quorvel_nearest_cache::FIRST_BITS, cache->touch, first))
    cache->current.store(first, std::memory_order_release);
}

void quorvel_nearest_cache_grow(quorvel_nearest_cache *cache) {
  const quorvel_cache_table *from = quorvel_nearest_cache_table(cache);
  int taken = 1;
  if (from == nullptr ||
      !cache->tables_taken.compare_exchange_strong(taken, 2, std::memory_order_relaxed))
    return;
  quorvel_cache_table *to = &cache->tables[1];
  if (!new_table(quorvel_nearest_cache::LAST_BITS, cache->touch, to)) return;
  const int from_tag_bits = 24 - from->bits, to_tag_bits = 24 - to->bits;
  const uint32_t from_slots = 1u << from->bits;
  for (uint32_t i = 0; i < from_slots; ++i) {
    const uint16_t kept = from->slot[i].load(std::memory_order_relaxed);
    if (kept == 0) continue;
    const uint32_t mixed = (i << from_tag_bits) | (uint32_t{kept} >> 8);
    const uint32_t tag = mixed & ((1u << to_tag_bits) - 1);
    to->slot[mixed >> to_tag_bits].store(static_cast<uint16_t>((tag << 8) | (kept & 0xFFu)),
                                         std::memory_order_relaxed);
  }
  cache->current.store(to, std::memory_order_release);
}

void quorvel_nearest_cache_close(quorvel_nearest_cache *cache) {
  for (quorvel_cache_table &table : cache->tables) {
    std::free(table.block);
    table = quorvel_cache_table{};
  }
  cache->current.store(nullptr, std::memory_order_relaxed);
  cache->tables_taken.store(0, std::memory_order_relaxed);
}
