/*
 * Replaces the source palette indices of one direction's frames, in place, with target palette
 * indices, choosing a small set of colours cell by cell. dither_direction goes through the frames,
 * walk_grid cuts each frame's content into cells, and process_cell maps a cell straight through
 * the nearest table or, past four colours, hands it to reduce_cell. That tries sets with
 * cell_candidates and cell_error and writes the pixels with cell_remap. One cell record is shared
 * by all of these and its rows point into the frame, so a cell must be mapped only once, after its
 * colours are chosen.
 */
#include "quorvel_reference.h"

#include <cstdio>
#include <cstring>

namespace quorvel_reference {

namespace {

constexpr int MAX_CELL_SIDE = 5;
constexpr int MAX_CELL_PIXELS = MAX_CELL_SIDE * MAX_CELL_SIDE;

bool is_transparent(const quorvel_context *context, uint8_t pixel) {
  // Compared at 32 bits, so a transparent value outside 0-255 matches no pixel instead of being
  // cut to a byte.
  return int32_t{pixel} == int32_t{context->transparent};
}

bool cell_fits(const quorvel_cell *cell) {
  return cell->width <= MAX_CELL_SIDE && cell->height <= MAX_CELL_SIDE;
}

// Nearest usable target colour 1-255 of an RGB triple; ties go to the lowest
// index, and 0 stands for "none usable".
uint8_t nearest_target(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) {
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

// The set entry with the strictly smallest `dist` from source colour p,
// passing over entries equal to the transparent index; 0 when none qualifies.
uint8_t choose_member(const quorvel_cell *cell, uint8_t p) {
  const quorvel_context *context = cell->context;
  const int count = cell->num_colors < 4 ? cell->num_colors : 4;
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t e = cell->colors[i];
    if (int32_t{e} == int32_t{context->transparent}) continue;
    const uint32_t d = context->dist[p][e];
    if (d < best) {
      best = d;
      choice = e;
    }
  }
  return choice;
}

}  // namespace

// Sorts the three channels separately, splits them into up to `size` runs and takes the target
// nearest each run's average, so a candidate need not resemble any single pixel. Returns the
// number of slots filled, or -1 for unusable arguments or a set that needs a fifth slot.
int16_t cell_candidates(quorvel_cell *cell, int32_t size) {
  if (cell == nullptr || size < 1 || size > MAX_CELL_PIXELS || cell->context == nullptr ||
      cell->direction == nullptr || cell->frame == nullptr || !cell_fits(cell))
    return -1;
  const quorvel_context *context = cell->context;
  for (uint8_t &c : cell->colors) c = 0;
  cell->num_colors = 0;

  uint8_t red[MAX_CELL_PIXELS], green[MAX_CELL_PIXELS], blue[MAX_CELL_PIXELS];
  int16_t k = 0;
  bool has_transparent = false;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      const uint8_t p = cell->rows[y][x];
      if (is_transparent(context, p)) {
        has_transparent = true;
        continue;
      }
      red[k] = context->src_palette[p][0];
      green[k] = context->src_palette[p][1];
      blue[k] = context->src_palette[p][2];
      ++k;
    }
  }
  if (k > 1) {
    quorvel_sort_bytes(red, static_cast<uint16_t>(k));
    quorvel_sort_bytes(green, static_cast<uint16_t>(k));
    quorvel_sort_bytes(blue, static_cast<uint16_t>(k));
  }
  // Never more groups than opaque pixels, so each run holds at least one and n is never 0. Ten
  // pixels in 4 groups split at 0, 2, 5, 7 and 10; a fully transparent cell has no groups.
  const int32_t groups = size > k ? k : size;

  // Slot 0 keeps the 0 set above for transparent pixels, which leaves three for candidates.
  int16_t count = has_transparent ? 1 : 0;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t begin = g * k / groups;
    const int32_t end = (g + 1) * k / groups;
    int32_t sum_r = 0, sum_g = 0, sum_b = 0;
    for (int32_t i = begin; i < end; ++i) {
      sum_r += red[i];
      sum_g += green[i];
      sum_b += blue[i];
    }
    const int32_t n = end - begin;
    const uint8_t candidate = nearest_target(context, static_cast<uint8_t>(sum_r / n),
                                             static_cast<uint8_t>(sum_g / n),
                                             static_cast<uint8_t>(sum_b / n));
    // A candidate of 0, meaning no usable target, does not count as a duplicate and takes a slot
    // each time.
    bool duplicate = false;
    for (int16_t i = 0; i < count; ++i)
      if (cell->colors[i] == candidate && cell->colors[i] != 0) duplicate = true;
    if (duplicate) continue;
    if (count == 4) {
      cell->num_colors = 4;
      return -1;
    }
    cell->colors[count++] = candidate;
  }
  cell->num_colors = count;
  return count;
}

// Each pixel's member is chosen by dist, but its cost is added from absdist. The all-ones result
// for an unusable cell can never win in reduce_cell, which takes only smaller errors.
uint32_t cell_error(const quorvel_cell *cell) {
  if (cell == nullptr || cell->context == nullptr || !cell_fits(cell)) return 0xFFFFFFFFu;
  const quorvel_context *context = cell->context;
  uint32_t error = 0;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      const uint8_t p = cell->rows[y][x];
      if (is_transparent(context, p)) continue;
      error += context->absdist[p][choose_member(cell, p)];
    }
  }
  return error;
}

int16_t cell_remap(quorvel_cell *cell) {
  if (cell == nullptr) return -1;
  if (cell->height <= 0) return 0;
  if (cell->context == nullptr || cell->direction == nullptr || !cell_fits(cell)) return -1;
  const quorvel_context *context = cell->context;
  uint8_t *colors_used = cell->direction->colors_used;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      // p refers to the frame's own byte, so m must be worked out before it is overwritten.
      // Transparent pixels become 0 and mark entry 0 as used.
      uint8_t &p = cell->rows[y][x];
      const uint8_t m = is_transparent(context, p) ? 0 : choose_member(cell, p);
      p = m;
      colors_used[m] = 255;
    }
  }
  return 0;
}

namespace dither_detail {

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr int CELL_SIDE = 4;

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Position of the content's first column (or row) within its grid cell. The
// direction box encloses the content of every frame that has some, so the
// offset is never negative there; an empty frame may see a negative one,
// which is folded into 0-3 so that no cell can grow past 5 pixels.
int32_t phase(int32_t content_min, int32_t cel_min, int32_t box_min) {
  const int64_t offset = int64_t{content_min} + cel_min - box_min;
  // % keeps the sign of the offset, hence the second round: -3 stays -3, plus 4 is 1, and 1 is the
  // phase. An offset of 6 gives 2.
  return static_cast<int32_t>((offset % CELL_SIDE + CELL_SIDE) % CELL_SIDE);
}

// Width (or height) of the first column (or row) of cells. An empty frame's
// content is 0 wide; its single 1x1 cell comes out the same from a span of 1.
int32_t first_span(int32_t phase, int32_t extent) {
  // Phase 3 with an extent of 10 gives a first column 1 wide, after which the cells start on the
  // grid.
  const int32_t span = min32(CELL_SIDE - phase, extent);
  return span < 1 ? 1 : span;
}

// The walk reads and writes only inside the frame; boxes that the bounding box
// stage cannot produce leave the frame untouched.
bool content_inside_frame(const quorvel_frame &frame) {
  const quorvel_box &c = frame.content;
  return c.xmin >= 0 && c.ymin >= 0 && c.xmin <= c.xmax && c.ymin <= c.ymax &&
         c.xmax < frame.width && c.ymax < frame.height;
}

// Tries 3 or 4, then more, groups and keeps the set of smallest error; the
// first count that cannot be held in four colours ends the search.
void reduce_cell(quorvel_cell *cell, bool has_color_zero) {
  const int32_t pixels = cell->width * cell->height;
  uint32_t best_error = 0xFFFFFFFFu;
  uint8_t best_set[4] = {0, 0, 0, 0};
  int16_t best_count = 0;
  // A set has four slots, so starting at three groups leaves one for 0. The caller passes only
  // cells of more than four colours, hence at least 5 pixels, so at least one trial is made.
  for (int32_t s = has_color_zero ? 3 : 4; s < pixels; ++s) {
    std::memset(cell->colors, 0, sizeof cell->colors);
    const int16_t count = cell_candidates(cell, s);
    if (count == -1) break;
    const uint32_t error = cell_error(cell);
    // On equal errors the set from fewer groups stays.
    if (error < best_error) {
      best_error = error;
      std::memcpy(best_set, cell->colors, sizeof best_set);
      best_count = count;
    }
  }
  // The last trial need not be the best one, and cell_remap reads its set from the cell.
  std::memcpy(cell->colors, best_set, sizeof best_set);
  cell->num_colors = best_count;
  cell_remap(cell);
}

void process_cell(quorvel_cell *cell, quorvel_frame &frame, int32_t x, int32_t y, int32_t w,
                  int32_t h) {
  const quorvel_context *context = cell->context;
  cell->width = w;
  cell->height = h;
  for (int32_t i = 0; i < h; ++i) cell->rows[i] = frame.rows[y + i] + x;

  uint8_t present[256];
  std::memset(present, 0, sizeof present);
  int colors = 0;
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      const uint8_t target = context->nearest[cell->rows[i][j]];
      if (!present[target]) {
        present[target] = 1;
        ++colors;
      }
    }
  }
  // Targets were counted, 0 among them, not source values: 20 source colours that fall on four
  // targets need no reduction.
  if (colors > 4) {
    reduce_cell(cell, present[0] != 0);
    return;
  }
  uint8_t *colors_used = cell->direction->colors_used;
  for (int t = 0; t < 256; ++t)
    if (present[t]) colors_used[t] = 255;
  for (int32_t i = 0; i < h; ++i)
    for (int32_t j = 0; j < w; ++j) cell->rows[i][j] = context->nearest[cell->rows[i][j]];
}

// Cells lie on a grid of 4 anchored at the direction's box, so they line up from frame to frame;
// the first column and row are cut short to meet it.
void walk_grid(quorvel_cell *cell, quorvel_frame &frame, const quorvel_box &box) {
  const quorvel_box &content = frame.content;
  const int32_t px = phase(content.xmin, frame.cel.xmin, box.xmin);
  const int32_t py = phase(content.ymin, frame.cel.ymin, box.ymin);
  const int32_t fw = first_span(px, content.width);
  const int32_t fh = first_span(py, content.height);

  int32_t y = content.ymin, h = fh;
  int32_t x = content.xmin, w = fw;
  for (;;) {
    // A last column of one pixel joins the cell before it: for content 0 to 8, the cell at 4 has 4
    // + 4 == 8 and becomes 5 wide.
    if (x + w == content.xmax) ++w;
    // This can grow h only at the first cell of a row; y + h is then ymax + 1, so the other cells
    // keep the same height.
    if (y + h == content.ymax) ++h;
    process_cell(cell, frame, x, y, w, h);
    x += w;
    if (x > content.xmax) {
      x = content.xmin;
      w = fw;
      y += h;
      if (y > content.ymax) return;
      h = min32(content.ymax - y + 1, CELL_SIDE);
    } else {
      w = min32(content.xmax - x + 1, CELL_SIDE);
    }
  }
}

void clear_outside_content(quorvel_frame &frame) {
  const quorvel_box &c = frame.content;
  if (c.xmin == 0 && c.ymin == 0 && c.xmax == frame.cel.xmax && c.ymax == frame.cel.ymax) return;
  // Pixels outside the content were not walked and still hold source indices, so they become 0.
  // content_inside_frame has made sure that the lengths below are not negative: width 10 with xmax
  // 6 clears 3 bytes on the right.
  for (int32_t y = 0; y < frame.height; ++y) {
    uint8_t *row = frame.rows[y];
    if (y < c.ymin || y > c.ymax) {
      std::memset(row, 0, static_cast<size_t>(frame.width));
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(c.xmin));
    std::memset(row + c.xmax + 1, 0, static_cast<size_t>(frame.width - c.xmax - 1));
  }
}

void print_colors_used(const quorvel_direction &direction) {
  std::printf("\nColors used in direction :");
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) std::printf("\n   ");
    if (direction.colors_used[i])
      std::printf(" %03i", i);
    else
      std::printf(" ...");
  }
  std::printf("\n");
}

}  // namespace dither_detail
using namespace dither_detail;

// Returns -1 only for unusable arguments; frames skipped in the loop still end in 0. A second call
// on the same frames would read target indices as source ones.
int16_t dither_direction(quorvel_context *context, uint32_t direction_index) {
  if (context == nullptr || context->directions == nullptr ||
      context->num_directions == ALL_ONES || context->num_frames == ALL_ONES ||
      direction_index >= context->num_directions ||
      context->directions[direction_index].frames == nullptr)
    return -1;
  quorvel_direction &direction = context->directions[direction_index];
  std::fprintf(stderr, "\nAnimation is %i frames\n", static_cast<int>(context->num_frames));
  std::fflush(stderr);
  // The marks add up over all frames, so they are cleared once here and printed after the last
  // one.
  std::memset(direction.colors_used, 0, sizeof direction.colors_used);

  quorvel_cell cell{};
  cell.context = context;
  cell.direction = &direction;
  for (uint32_t f = 0; f < context->num_frames; ++f) {
    std::fprintf(stderr, "dithering frame %3i / %3i\n", static_cast<int>(f + 1),
                 static_cast<int>(context->num_frames));
    std::fflush(stderr);
    quorvel_frame &frame = direction.frames[f];
    // A frame without pixels is neither walked nor cleared: it has nothing to
    // read or write.
    if (frame.width <= 0 || frame.height <= 0 || frame.rows == nullptr) continue;
    if (!content_inside_frame(frame)) continue;
    // cell_candidates refuses a cell without a frame, so this must be set before the walk.
    cell.frame = &frame;
    walk_grid(&cell, frame, direction.box);
    clear_outside_content(frame);
  }
  print_colors_used(direction);
  return 0;
}

}  // namespace quorvel_reference
