// Bounding boxes: each frame's cel and content boxes, each direction's box
// and the union of all directions.
#include <climits>

#include "quorvel.h"
#include "transparency.h"

namespace {

// Works from the pixels upward: quorvel_find_boxes has each frame's cel box set from its offset
// and size, has quorvel_frame_box search the pixels for content, then merges that content into the
// direction's box and the direction's box into the context's. Content boxes count from the frame's
// own top left pixel, while direction and context boxes include the frame offsets. Boxes being
// merged start inverted (min above max) and get their width and height only after the last merge.
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

// Two's-complement addition, so that offsets the driver never produces cannot
// overflow into undefined behaviour.
int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// max - min + 1, in the same two's-complement arithmetic.
int32_t span32(int32_t min, int32_t max) {
  return static_cast<int32_t>(static_cast<uint32_t>(max) - static_cast<uint32_t>(min) + 1u);
}

bool row_has_content(const quorvel_context *context, const uint8_t *row, int32_t width) {
  for (int32_t x = 0; x < width; ++x)
    if (!quorvel_is_transparent(context, row[x])) return true;
  return false;
}

bool column_has_content(const quorvel_context *context, uint8_t *const *rows, int32_t height,
                        int32_t x) {
  for (int32_t y = 0; y < height; ++y)
    if (!quorvel_is_transparent(context, rows[y][x])) return true;
  return false;
}

// Widens `box` by `other` moved by (dx, dy); the empty box changes nothing.
void merge_box(quorvel_box *box, const quorvel_box &other, int32_t dx, int32_t dy) {
  const int32_t xmin = add32(other.xmin, dx), ymin = add32(other.ymin, dy);
  const int32_t xmax = add32(other.xmax, dx), ymax = add32(other.ymax, dy);
  if (xmin < box->xmin) box->xmin = xmin;
  if (ymin < box->ymin) box->ymin = ymin;
  if (xmax > box->xmax) box->xmax = xmax;
  if (ymax > box->ymax) box->ymax = ymax;
}

// Call this only once something has been merged: on the inverted corners of an empty box the
// wrapped arithmetic gives a size of 2, not 0.
void finish_box(quorvel_box *box) {
  box->width = span32(box->xmin, box->xmax);
  box->height = span32(box->ymin, box->ymax);
}

void set_cel_box(quorvel_frame *frame) {
  quorvel_box &cel = frame->cel;
  cel.xmin = frame->x_offset;
  cel.ymin = frame->y_offset;
  cel.width = frame->width;
  cel.height = frame->height;
  // Corners are inclusive: an x offset of -5 and width of 10 give xmin -5 and xmax 4. With either
  // size zero, both max corners fall back to the offset, so width or height must be tested to tell
  // such a cel from a single pixel.
  if (frame->width != 0 && frame->height != 0) {
    cel.xmax = add32(add32(frame->x_offset, frame->width), -1);
    cel.ymax = add32(add32(frame->y_offset, frame->height), -1);
  } else {
    cel.xmax = frame->x_offset;
    cel.ymax = frame->y_offset;
  }
}

}  // namespace

int16_t quorvel_init_box(quorvel_box *box) {
  if (box == nullptr) return -1;
  box->xmin = INT_MAX;
  box->ymin = INT_MAX;
  box->xmax = INT_MIN;
  box->ymax = INT_MIN;
  box->width = 0;
  box->height = 0;
  return 0;
}

int16_t quorvel_frame_box(const quorvel_context *context, quorvel_frame *frame) {
  if (frame == nullptr) return -1;
  quorvel_box &box = frame->content;
  // An empty frame succeeds before the context and rows are checked, so it may have null rows.
  if (frame->width == 0 || frame->height == 0) return quorvel_init_box(&box);
  // Any negative size fails as -1 does: the search for the last row with
  // content would otherwise start at row height - 1, before the rows.
  if (context == nullptr || frame->width < 0 || frame->height < 0 || frame->rows == nullptr)
    return -1;
  const int32_t width = frame->width;
  const int32_t height = frame->height;
  uint8_t *const *rows = frame->rows;

  int32_t ymin = 0;
  while (ymin < height && !row_has_content(context, rows[ymin], width)) ++ymin;
  // Past this point some pixel is known to have content, which is what stops the three searches
  // below; they have no bounds check of their own.
  if (ymin == height) return quorvel_init_box(&box);
  int32_t ymax = height - 1;
  while (!row_has_content(context, rows[ymax], width)) --ymax;
  int32_t xmin = 0;
  while (!column_has_content(context, rows, height, xmin)) ++xmin;
  int32_t xmax = width - 1;
  while (!column_has_content(context, rows, height, xmax)) --xmax;

  box.xmin = xmin;
  box.ymin = ymin;
  box.xmax = xmax;
  box.ymax = ymax;
  finish_box(&box);
  return 0;
}

int16_t quorvel_find_boxes(quorvel_context *context) {
  if (context == nullptr || context->num_directions == ALL_ONES ||
      context->num_frames == ALL_ONES || context->directions == nullptr)
    return -1;
  quorvel_init_box(&context->box);
  bool context_has_content = false;
  for (uint32_t d = 0; d < context->num_directions; ++d) {
    quorvel_direction &direction = context->directions[d];
    quorvel_init_box(&direction.box);
    // Fails even when there are no frames to visit; directions already handled keep their boxes,
    // and the context's box stays without its size.
    if (direction.frames == nullptr) return -1;
    bool direction_has_content = false;
    for (uint32_t f = 0; f < context->num_frames; ++f) {
      quorvel_frame *frame = &direction.frames[f];
      set_cel_box(frame);
      if (quorvel_frame_box(context, frame) != 0) return -1;
      quorvel_box &content = frame->content;
      if (content.width != 0 && content.height != 0) {
        // Content columns 2 to 5 in a cel at x -10 widen the direction's box to cover -8 to -5.
        merge_box(&direction.box, content, frame->cel.xmin, frame->cel.ymin);
        direction_has_content = true;
      } else {
        // Replaces the INT_MAX and INT_MIN corners left by quorvel_init_box; width and height are
        // already 0.
        content.xmin = content.ymin = content.xmax = content.ymax = 0;
      }
    }
    if (direction_has_content) {
      finish_box(&direction.box);
      merge_box(&context->box, direction.box, 0, 0);
      context_has_content = true;
    }
  }
  // Without any content the box keeps its inverted corners and zero size, and the call still
  // succeeds.
  if (context_has_content) finish_box(&context->box);
  return 0;
}
