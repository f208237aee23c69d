// The cell colour reduction's inner steps, shared by its public operations
// and the direction walk, which collects a cell's samples once for all the
// group counts it tries.
#ifndef QUORVEL_CELL_WORK_H
#define QUORVEL_CELL_WORK_H

#include <cstdint>

#include "quorvel.h"
#include "target_search.h"

constexpr int QUORVEL_MAX_CELL_SIDE = 5;
constexpr int QUORVEL_MAX_CELL_PIXELS = QUORVEL_MAX_CELL_SIDE * QUORVEL_MAX_CELL_SIDE;

// The cell's non-transparent pixels: each channel (red, green, blue) sorted
// on its own and summed from the front (sum[c][i] is the sum of the i lowest
// values), and their distinct source colours with the number of pixels of each.
struct quorvel_cell_samples {
  uint16_t sum[3][QUORVEL_MAX_CELL_PIXELS + 1];
  int16_t count;
  bool has_transparent;
  uint8_t colour[QUORVEL_MAX_CELL_PIXELS];
  uint8_t pixels_of[QUORVEL_MAX_CELL_PIXELS];
  int num_colours;
};

// How a group's average colour finds its nearest target colour: through the
// search index and its cache when given, else by a plain scan.
struct quorvel_nearest_finder {
  quorvel_target_search *search = nullptr;
  quorvel_nearest_cache *cache = nullptr;
  uint8_t find(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) const {
    if (search == nullptr) return quorvel_plain_nearest(context, r, g, b);
    if (cache == nullptr) return quorvel_target_search_nearest(search, r, g, b);
    return quorvel_nearest_cached(search, cache, r, g, b);
  }
};

// The cell fits the work record: at most 5x5 pixels.
bool quorvel_cell_fits(const quorvel_cell *cell);
void quorvel_collect_samples(const quorvel_cell *cell, quorvel_cell_samples *samples);
// The candidate set for `size` groups; the record's checks are the caller's.
int16_t quorvel_candidates_from_samples(quorvel_cell *cell, const quorvel_cell_samples &samples,
                                        int32_t size, const quorvel_nearest_finder &finder);
// The cell's error under the record's set, the same sum as quorvel_cell_error
// taken over the distinct colours.
uint32_t quorvel_samples_error(const quorvel_cell *cell, const quorvel_cell_samples &samples);
// quorvel_cell_remap for the cell whose samples were the last collected on
// this thread.
void quorvel_samples_remap(quorvel_cell *cell, const quorvel_cell_samples &samples);

#endif
