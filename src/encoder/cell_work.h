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
// Most distinct group spans that the group counts make over one cell's values.
constexpr int QUORVEL_MAX_GROUP_SPANS = 128;

// The cell's non-transparent pixels: each channel (red, green, blue) sorted
// on its own and summed from the front (sum[i][c] is the sum of the i lowest
// values of channel c; the fourth column is padding, so that a row is 8
// bytes and found by a shift), and their distinct source colours with the
// number of pixels of each.
struct quorvel_cell_samples {
  uint16_t sum[QUORVEL_MAX_CELL_PIXELS + 1][4];
  int16_t count;
  bool has_transparent;
  uint8_t color[QUORVEL_MAX_CELL_PIXELS];
  uint8_t pixels_of[QUORVEL_MAX_CELL_PIXELS];
  int num_colors;
  // Where each of the cell's source colours stands in `color`; the entries
  // of other colours are never written nor read.
  uint8_t slot_of[256];
};

// How a group's average colour finds its nearest target colour: through the
// search index and the cache's slots when given (its misses counted in
// `misses`), else by a plain scan.
struct quorvel_nearest_finder {
  quorvel_target_search *search = nullptr;
  const quorvel_cache_table *cache = nullptr;
  uint32_t *misses = nullptr;
  uint8_t find(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) const {
    if (search == nullptr) return quorvel_plain_nearest(context, r, g, b);
    if (cache == nullptr) return quorvel_target_search_nearest(search, r, g, b);
    return quorvel_nearest_cached(search, *cache, misses, r, g, b);
  }
  // The nearest colours of `count` triples (red << 16 | green << 8 | blue).
  void find_all(const quorvel_context *context, const uint32_t *rgb, int count,
                uint8_t *nearest) const {
    for (int i = 0; i < count; ++i)
      nearest[i] = find(context, static_cast<uint8_t>(rgb[i] >> 16),
                        static_cast<uint8_t>(rgb[i] >> 8), static_cast<uint8_t>(rgb[i]));
  }
};

// The group counts of one cell tried in a row, from 3 or 4 upwards one by
// one, as the direction walk tries them: the candidate of each group span is
// found once, when the first count that makes the span is built.
struct quorvel_group_tries {
  int plan;
  int met;  // spans whose candidates are known
  uint8_t candidate[QUORVEL_MAX_GROUP_SPANS];

  void start(int32_t first_size);
  // The candidate set for `size` groups into the record, built by the same
  // code as quorvel_cell_candidates; sizes come in a row from the first.
  int16_t build(quorvel_cell *cell, const quorvel_cell_samples &samples, int32_t size,
                const quorvel_nearest_finder &finder);
};

// The cell fits the work record: at most 5x5 pixels.
bool quorvel_cell_fits(const quorvel_cell *cell);
void quorvel_collect_samples(const quorvel_cell *cell, quorvel_cell_samples *samples);
// The cell's error under the record's set, the same sum as quorvel_cell_error
// taken over the distinct colours, with the member each colour takes.
uint32_t quorvel_samples_error(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                               uint8_t *member);
// The same error and members when the error is below `bound`; otherwise some
// value that is not below it, found as soon as the sum reaches the bound, and
// members only in part. The answer to "is the error below the bound" is the
// same only while no sum of a cell can wrap around, see
// quorvel_errors_cannot_wrap.
uint32_t quorvel_samples_error_below(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                                     uint32_t bound, uint8_t *member);
// Every cell's error is a sum of at most 25 absdist entries; when the largest
// entry times 25 fits in 32 bits no partial sum wraps, so sums only grow.
bool quorvel_errors_cannot_wrap(const quorvel_context *context);
// quorvel_cell_remap, given the member of each distinct colour of the cell
// whose samples these are, marking the colours written in `colors_used`.
void quorvel_samples_remap_to(quorvel_cell *cell, const quorvel_cell_samples &samples,
                              const uint8_t *member, uint8_t *colors_used);

#endif
