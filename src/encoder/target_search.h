// Nearest usable target colour of an RGB triple, the search at the heart of
// the cell colour reduction. The answer is always that of a plain scan of
// target colours 1-255 in ascending order through the squared-difference
// tables (the smallest distance, ties to the lowest index, 0 when no colour
// is usable); this index only finds it sooner.
#ifndef QUORVEL_TARGET_SEARCH_H
#define QUORVEL_TARGET_SEARCH_H

#include <cstdint>

#include "quorvel.h"

// The usable target colours 1-255 as the searches of one call see them,
// built once and then only read, by any number of threads at once.
struct quorvel_target_colors {
  struct candidate {
    uint8_t index, red, green, blue;
  };
  const quorvel_context *context;
  // The squared tables hold exactly the weighted squares, so distances can be
  // bounded per block; otherwise every search is a plain scan.
  bool exact_weights;
  int num_usable;
  candidate usable[255];  // ascending
};

// The RGB cube cut into 16x16x16 blocks. For each block, the usable colours
// that can be nearest to some triple in it: those whose smallest distance to
// the block is no more than the smallest largest distance of any colour to
// it. The true nearest colour, and every colour tied with it, is always among
// them, and they are listed in ascending index order. A block's list is made
// the first time a triple falls in it, so an index belongs to one thread.
struct quorvel_target_search {
  static constexpr int BLOCK_SHIFT = 4;
  static constexpr int BLOCKS_PER_AXIS = 256 >> BLOCK_SHIFT;
  static constexpr int NUM_BLOCKS = BLOCKS_PER_AXIS * BLOCKS_PER_AXIS * BLOCKS_PER_AXIS;
  static constexpr uint32_t NOT_LISTED = 0xFFFFFFFFu;
  // Four listed colours, laid out for the distances of all four at once: the
  // red and green, and the blue and green, of each as 16-bit pairs. A list
  // that does not fill its last quad repeats its last colour, which changes
  // no smallest distance.
  struct quad {
    int16_t red_green[8];
    int16_t blue_green[8];
    uint32_t index[4];
  };
  static constexpr int MOST_QUADS = (255 + 3) / 4;
  const quorvel_target_colors *colors;
  uint32_t first[NUM_BLOCKS];      // a block's first quad, or NOT_LISTED
  uint8_t quads[NUM_BLOCKS];       // and how many
  uint32_t num_listed;             // quads in use
  alignas(16) quad listed[NUM_BLOCKS * MOST_QUADS];
};

// Direct-mapped memory of earlier answers. A triple's 24 bits are mixed by
// a multiplication with an odd number modulo 2^24, which maps triples to
// mixes one to one: the mix's upper bits choose the slot and its low bits,
// kept in the slot as its tag, tell which triple of that slot's the answer
// belongs to. A slot holds its tag with the top bit set (an empty slot holds
// 0) in the upper byte and the answer in the lower.
struct quorvel_nearest_cache {
  static constexpr int BITS = 18;
  static constexpr int TAG_BITS = 24 - BITS;
  static constexpr uint32_t MULTIPLIER = 0x9E3779u;
  static_assert(MULTIPLIER % 2 == 1, "only an odd multiplier maps triples one to one");
  static uint32_t mix(uint32_t triple) { return (triple * MULTIPLIER) & 0xFFFFFFu; }
  uint16_t slot[1u << BITS];
};

// The plain scan itself, through the context's squared tables.
uint8_t quorvel_plain_nearest(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b);

void quorvel_target_colors_init(quorvel_target_colors *colors, const quorvel_context *context);
// An empty index over the colours, which must outlive it.
void quorvel_target_search_init(quorvel_target_search *search,
                                const quorvel_target_colors *colors);
uint8_t quorvel_target_search_nearest(quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b);

void quorvel_nearest_cache_clear(quorvel_nearest_cache *cache);
inline uint8_t quorvel_nearest_cached(quorvel_target_search *search,
                                      quorvel_nearest_cache *cache, uint8_t r, uint8_t g,
                                      uint8_t b) {
  using cache_type = quorvel_nearest_cache;
  const uint32_t mixed = cache_type::mix((uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
  const uint32_t tag = 0x80u | (mixed & ((1u << cache_type::TAG_BITS) - 1));
  uint16_t &slot = cache->slot[mixed >> cache_type::TAG_BITS];
  if ((slot >> 8) == tag) return static_cast<uint8_t>(slot);
  const uint8_t nearest = quorvel_target_search_nearest(search, r, g, b);
  slot = static_cast<uint16_t>((tag << 8) | nearest);
  return nearest;
}

#endif
