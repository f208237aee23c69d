// The colour quantiser of coalesced frames: many colours, each weighted by
// how many pixels show it, reduced to a few.
//
// Median cut with Wu's variance rule, on the exact colours rather than on a
// histogram: the box of the largest squared error (weighted, about its mean)
// is split along the channel of the largest weighted variance, at the place
// along that channel that leaves the two halves the least squared error,
// until there are as many boxes as entries or no box has an error. Each
// entry is its box's weighted mean, rounded; each colour then goes to the
// entry nearest to it.
#ifndef GIF_QUANTIZE_H
#define GIF_QUANTIZE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct gif_counted_colour {
  std::array<uint8_t, 3> rgb;
  uint64_t count;  // pixels that show it, at least 1
};

struct gif_quantized {
  std::vector<std::array<uint8_t, 3>> palette;  // at most the entries asked for
  std::vector<uint16_t> entry_of;               // the entry of each colour, in order
};

// The sums the splits work on, over a set of colours: their weight, and
// per channel the weighted values and the weighted squares.
struct gif_colour_sums {
  uint64_t weight = 0;
  uint64_t sum[3] = {0, 0, 0};
  uint64_t squares[3] = {0, 0, 0};
};
void gif_add_colour(gif_colour_sums *sums, const gif_counted_colour &colour);
// The set's weighted squared error about its mean, and one channel's share of it.
double gif_sums_error(const gif_colour_sums &sums);
double gif_sums_channel_error(const gif_colour_sums &sums, int channel);

// `colours` (distinct) reduced to at most `entries` (1 to 256) entries.
// Throws std::bad_alloc when memory runs out.
gif_quantized gif_quantize_colours(const std::vector<gif_counted_colour> &colours, size_t entries);

#endif
