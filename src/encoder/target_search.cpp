#include "target_search.h"

#include <cstring>

namespace {

bool tables_hold_weighted_squares(const quorvel_context *context) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const uint32_t square = static_cast<uint32_t>((a - b) * (a - b));
      if (context->sq_red[a][b] != QUORVEL_WEIGHT_RED * square ||
          context->sq_green[a][b] != QUORVEL_WEIGHT_GREEN * square ||
          context->sq_blue[a][b] != QUORVEL_WEIGHT_BLUE * square)
        return false;
    }
  }
  return true;
}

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

uint32_t weighted_square(int delta, uint32_t weight) {
  return weight * static_cast<uint32_t>(delta * delta);
}

// Smallest and largest weighted square of (v - c) for v in [low, high].
void channel_bounds(int c, int low, int high, uint32_t weight, uint32_t *least, uint32_t *most) {
  const int nearest = c < low ? low : (c > high ? high : c);
  const int farthest = (c - low > high - c) ? low : high;
  *least += weighted_square(nearest - c, weight);
  *most += weighted_square(farthest - c, weight);
}

constexpr uint32_t WEIGHTS[3] = {QUORVEL_WEIGHT_RED, QUORVEL_WEIGHT_GREEN, QUORVEL_WEIGHT_BLUE};

// Lists the candidates of one block at the end of the pool.
void list_block(quorvel_target_search *search, int block) {
  using search_type = quorvel_target_search;
  const int side = 1 << search_type::BLOCK_SHIFT;
  const int per_axis = search_type::BLOCKS_PER_AXIS;
  const int low[3] = {block / (per_axis * per_axis) * side, block / per_axis % per_axis * side,
                      block % per_axis * side};
  uint32_t least[255], bound = QUORVEL_NO_DIST;
  for (int i = 0; i < search->num_usable; ++i) {
    const search_type::candidate &c = search->usable[i];
    const int value[3] = {c.red, c.green, c.blue};
    uint32_t most = 0;
    least[i] = 0;
    for (int k = 0; k < 3; ++k)
      channel_bounds(value[k], low[k], low[k] + side - 1, WEIGHTS[k], &least[i], &most);
    if (most < bound) bound = most;
  }
  const uint32_t start = search->num_listed;
  for (int i = 0; i < search->num_usable; ++i)
    if (least[i] <= bound) search->listed[search->num_listed++] = search->usable[i];
  search->first[block] = start;
  search->length[block] = static_cast<uint8_t>(search->num_listed - start);
}

}  // namespace

void quorvel_target_search_init(quorvel_target_search *search, const quorvel_context *context) {
  search->context = context;
  search->exact_weights = tables_hold_weighted_squares(context);
  search->num_usable = 0;
  for (int j = 1; j < 256; ++j) {
    if (!context->usable[j]) continue;
    const uint8_t *dst = context->dst_palette[j];
    search->usable[search->num_usable++] = {static_cast<uint8_t>(j), dst[0], dst[1], dst[2]};
  }
  for (uint32_t &f : search->first) f = quorvel_target_search::NOT_LISTED;
  search->num_listed = 0;
}

uint8_t quorvel_target_search_nearest(quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b) {
  if (!search->exact_weights) return quorvel_plain_nearest(search->context, r, g, b);
  using search_type = quorvel_target_search;
  const int shift = search_type::BLOCK_SHIFT;
  const int block = ((r >> shift) * search_type::BLOCKS_PER_AXIS + (g >> shift)) *
                        search_type::BLOCKS_PER_AXIS +
                    (b >> shift);
  if (search->first[block] == search_type::NOT_LISTED) list_block(search, block);
  // Each distance (below 2^24) is keyed with the colour's index in its low
  // byte; the list ascends by index, so the least key is the least distance
  // and, among equal ones, the lowest index. No key reaches the start value,
  // which stands for "none" (target colour 0).
  static_assert(uint64_t{255 * 255} * (QUORVEL_WEIGHT_RED + QUORVEL_WEIGHT_GREEN + QUORVEL_WEIGHT_BLUE)
                    < (uint64_t{1} << 24),
                "a distance and an index must fit in one 32-bit key");
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  uint32_t best = NONE;
  const search_type::candidate *c = search->listed + search->first[block];
  const search_type::candidate *end = c + search->length[block];
  for (; c != end; ++c) {
    const uint32_t d = weighted_square(c->red - r, QUORVEL_WEIGHT_RED) +
                       weighted_square(c->green - g, QUORVEL_WEIGHT_GREEN) +
                       weighted_square(c->blue - b, QUORVEL_WEIGHT_BLUE);
    const uint32_t key = (d << 8) | c->index;
    best = key < best ? key : best;
  }
  return best == NONE ? 0 : static_cast<uint8_t>(best);
}

void quorvel_nearest_cache_clear(quorvel_nearest_cache *cache) {
  std::memset(cache->slot, 0, sizeof cache->slot);
}
