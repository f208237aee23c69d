#include "target_search.h"

#include <algorithm>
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

uint8_t plain_scan(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) {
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

uint32_t weighted_square(int delta, uint32_t weight) {
  return weight * static_cast<uint32_t>(delta * delta);
}

}  // namespace

void quorvel_target_search_init(quorvel_target_search *search, const quorvel_context *context) {
  search->context = context;
  search->exact_weights = tables_hold_weighted_squares(context);
  int count = 0;
  uint8_t order[255];
  for (int j = 1; j < 256; ++j)
    if (context->usable[j]) order[count++] = static_cast<uint8_t>(j);
  // Stable, so colours of equal green stay in ascending index order.
  std::stable_sort(order, order + count, [context](uint8_t a, uint8_t b) {
    return context->dst_palette[a][1] < context->dst_palette[b][1];
  });
  search->count = count;
  for (int i = 0; i < count; ++i) {
    search->index[i] = order[i];
    search->red[i] = context->dst_palette[order[i]][0];
    search->green[i] = context->dst_palette[order[i]][1];
    search->blue[i] = context->dst_palette[order[i]][2];
  }
  int pos = 0;
  for (int g = 0; g <= 256; ++g) {
    while (pos < count && search->green[pos] < g) ++pos;
    search->first_at_green[g] = static_cast<uint8_t>(pos);
  }
}

// Walks outwards in green from g. A colour whose green term alone exceeds the
// best distance found cannot win, nor can any colour further out on that
// side; a colour that merely equals it may still win a tie by its lower index,
// so only a strictly larger term stops the walk.
uint8_t quorvel_target_search_nearest(const quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b) {
  if (!search->exact_weights) return plain_scan(search->context, r, g, b);
  uint32_t best = QUORVEL_NO_DIST;
  int best_index = 256;  // stays when no colour is usable
  const int count = search->count;
  int up = search->first_at_green[g];
  int down = up - 1;
  while (up < count || down >= 0) {
    const bool take_up =
        down < 0 || (up < count && search->green[up] - g <= g - search->green[down]);
    const int pos = take_up ? up : down;
    const uint32_t green_term = weighted_square(search->green[pos] - g, QUORVEL_WEIGHT_GREEN);
    if (green_term > best) {
      if (take_up)
        up = count;
      else
        down = -1;
      continue;
    }
    const uint32_t d = green_term + weighted_square(search->red[pos] - r, QUORVEL_WEIGHT_RED) +
                       weighted_square(search->blue[pos] - b, QUORVEL_WEIGHT_BLUE);
    const int index = search->index[pos];
    if (d < best || (d == best && index < best_index)) {
      best = d;
      best_index = index;
    }
    if (take_up)
      ++up;
    else
      --down;
  }
  return best_index == 256 ? 0 : static_cast<uint8_t>(best_index);
}

namespace {

uint32_t cache_slot_of(uint32_t key) {
  return (key * 2654435761u) >> (32 - quorvel_nearest_cache::BITS);
}

}  // namespace

// An empty slot holds a triple that does not belong in it, so it never
// matches: black everywhere but in black's own slot, which gets white.
void quorvel_nearest_cache_clear(quorvel_nearest_cache *cache) {
  std::memset(cache->slot, 0, sizeof cache->slot);
  cache->slot[cache_slot_of(0)] = 0xFFFFFFu << 8;
  static_assert((2654435761u * 0xFFFFFFu) >> (32 - quorvel_nearest_cache::BITS) !=
                    (2654435761u * 0u) >> (32 - quorvel_nearest_cache::BITS),
                "black and white must not share a cache slot");
}

uint8_t quorvel_nearest_cached(const quorvel_target_search *search, quorvel_nearest_cache *cache,
                               uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t key = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
  uint32_t &slot = cache->slot[cache_slot_of(key)];
  if ((slot >> 8) == key) return static_cast<uint8_t>(slot);
  const uint8_t nearest = quorvel_target_search_nearest(search, r, g, b);
  slot = (key << 8) | nearest;
  return nearest;
}
