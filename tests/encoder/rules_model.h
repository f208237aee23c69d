// The encoder's rules written out plainly, for checking the stages on many
// generated or real frames: content boxes, the cell grid, nearest colours,
// the reduction of a cell and the whole dithering of a direction, plus the
// invariants that every dithered direction must satisfy.
//
// Everything here is computed from the palettes, flags and pixels alone
// (distances straight from the channel values), never from the context's
// tables or boxes, so that it checks the stages rather than repeats them.
#ifndef RULES_MODEL_H
#define RULES_MODEL_H

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pixel_index.h"
#include "quorvel.h"

namespace rules {

// The colour inputs of the stages.
struct colors {
  uint8_t src[256][3];
  uint8_t dst[256][3];
  uint8_t usable[256];
  int16_t transparent;

  // nearest_source of every source colour, filled by `of`.
  std::array<uint8_t, 256> near{};
  // Answers of nearest_rgb met so far, keyed by the triple.
  mutable std::unordered_map<uint32_t, uint8_t> rgb_answers;

  static colors of(const quorvel_context &context);
  bool transparent_pixel(uint8_t p) const { return int{p} == int{transparent}; }
  bool has_transparent_color() const { return transparent >= 0 && transparent <= 255; }
};

uint32_t square_distance(const uint8_t *a, const uint8_t *b);
uint32_t absolute_distance(const uint8_t *a, const uint8_t *b);
// Nearest usable target colour 1-255 of an RGB triple; 0 when none is usable.
uint8_t nearest_rgb(const colors &c, const uint8_t *rgb);
// Nearest target colour of a source colour: 0 for the transparent one.
uint8_t nearest_source(const colors &c, uint8_t s);
// dist and absdist cells as the table stage leaves them in a zero-filled
// context: sentinels in the transparent row and column 0, 0 where unwritten.
uint32_t dist(const colors &c, uint8_t s, uint8_t t);
uint32_t absdist(const colors &c, uint8_t s, uint8_t t);

struct frame_data {
  int width = 0, height = 0, x_offset = 0, y_offset = 0;
  std::vector<uint8_t> px;  // row-major
  uint8_t at(int x, int y) const { return px[pixel_index(x, y, width)]; }
  uint8_t &at(int x, int y) { return px[pixel_index(x, y, width)]; }
};

struct rect {
  int x, y, w, h;
};

// Content box of the non-transparent pixels; all six fields 0 when there are
// none (as the bounding box stage leaves it).
quorvel_box content_box(const colors &c, const frame_data &f);
quorvel_box cel_box(const frame_data &f);
// Union of the content boxes in direction space; the empty box when none.
quorvel_box direction_box(const colors &c, const std::vector<frame_data> &frames);
// The cells of the grid walk of a frame, in walk order.
std::vector<rect> grid(const quorvel_box &content, const quorvel_box &cel, const quorvel_box &box);
// The clearing outside the content box is skipped for this frame.
bool clearing_skipped(const quorvel_box &content, const quorvel_box &cel);

// Re-colours the cell r of frame f in place and marks the colours written.
void process_cell(const colors &c, frame_data *f, const rect &r, std::array<bool, 256> *used);

struct direction_result {
  std::vector<frame_data> frames;
  std::array<bool, 256> used{};
};
// The dithering of one direction of frames; frames without pixels are left out.
direction_result dither(const colors &c, const std::vector<frame_data> &frames);

// Checks a dithered direction (`after`, `colors_used`) against the rules'
// invariants, given its frames before the stage. Returns "" or a description
// of the first faults found.
std::string check_invariants(const colors &c, const std::vector<frame_data> &before,
                             const std::vector<frame_data> &after, const uint8_t *colors_used);

}  // namespace rules

#endif
