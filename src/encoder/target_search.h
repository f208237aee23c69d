// Nearest usable target colour of an RGB triple, the search at the heart of
// the cell colour reduction. The answer is always that of a plain scan of
// target colours 1-255 in ascending order through the squared-difference
// tables (the smallest distance, ties to the lowest index, 0 when no colour
// is usable); this index only finds it sooner.
#ifndef QUORVEL_TARGET_SEARCH_H
#define QUORVEL_TARGET_SEARCH_H

#include <cstdint>

#include "quorvel.h"

struct quorvel_target_search {
  const quorvel_context *context;
  // The squared tables hold exactly the weighted squares, so a distance can be
  // bounded by its green term alone; otherwise every search is a plain scan.
  bool exact_weights;
  int count;                 // usable target colours 1-255
  uint8_t index[255];        // those colours, ordered by green
  uint8_t red[255], green[255], blue[255];
  uint8_t first_at_green[257];  // position of the first colour with green >= g
};

// Direct-mapped memory of earlier answers: each slot holds the RGB triple in
// its upper 24 bits and the answer in its low 8.
struct quorvel_nearest_cache {
  static constexpr int BITS = 17;
  uint32_t slot[1u << BITS];
};

void quorvel_target_search_init(quorvel_target_search *search, const quorvel_context *context);
uint8_t quorvel_target_search_nearest(const quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b);

void quorvel_nearest_cache_clear(quorvel_nearest_cache *cache);
uint8_t quorvel_nearest_cached(const quorvel_target_search *search, quorvel_nearest_cache *cache,
                               uint8_t r, uint8_t g, uint8_t b);

#endif
