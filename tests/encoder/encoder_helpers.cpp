/*
 * Builds what the encoder tests run on and captures what a stage does. Pixels go into an image,
 * scene::add records a frame that points at the image's rows, and scene::attach links the frames
 * to the context. scene::prepare then finds the boxes and maps the colours, which scene::run needs
 * done before it dithers.
 */
#include "encoder_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "dither_work.h"

namespace enc {

std::unique_ptr<quorvel_context> new_context() {
  return std::unique_ptr<quorvel_context>(new quorvel_context());  // value-initialised: zeros
}

// Negative sizes count as zero: a negative height makes no rows, and a negative width makes rows
// of zero length.
image::image(int width, int height, uint8_t fill) : width_(width), height_(height) {
  rows_.reserve(static_cast<size_t>(std::max(1, height)));  // non-null row table even when empty
  for (int y = 0; y < height; ++y) {
    storage_.emplace_back(new uint8_t[static_cast<size_t>(std::max(0, width))]);
    std::fill_n(storage_.back().get(), std::max(0, width), fill);
    rows_.push_back(storage_.back().get());
  }
}

image image::from_rows(const std::vector<std::vector<int>> &rows) {
  const int height = static_cast<int>(rows.size());
  // The first row sets the width for all: a shorter later row would be read past its end, and a
  // longer one is cut off.
  const int width = height > 0 ? static_cast<int>(rows[0].size()) : 0;
  image img(width, height);
  for (int y = 0; y < height; ++y) {
    const std::vector<int> &row = rows[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x) img.at(x, y) = static_cast<uint8_t>(row[static_cast<size_t>(x)]);
  }
  return img;
}

std::vector<std::vector<int>> image::to_rows() const {
  std::vector<std::vector<int>> out;
  for (int y = 0; y < height_; ++y) {
    std::vector<int> &row = out.emplace_back();
    for (int x = 0; x < width_; ++x) row.push_back(at(x, y));
  }
  return out;
}

namespace {

template <typename Stage>
stage_run captured(Stage stage) {
  // Text still buffered from earlier goes out before the capture starts, so it is not taken for
  // the stage's output.
  std::fflush(stdout);
  std::fflush(stderr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int16_t status = stage();
  std::fflush(stdout);
  std::fflush(stderr);
  stage_run run{status, testing::internal::GetCapturedStdout(), ""};
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

}  // namespace

stage_run dither_captured(quorvel_context *context, uint32_t direction) {
  return captured([&] { return quorvel_dither_direction(context, direction); });
}

stage_run dither_captured_threads(quorvel_context *context, uint32_t direction,
                                  uint32_t threads, bool program_measure) {
  return captured([&] {
    return program_measure ? quorvel_dither_direction_threads(context, direction, threads)
                           : quorvel_dither_direction_sharing(context, direction, threads, 0);
  });
}

void scene::add(image img, int x_offset, int y_offset) {
  quorvel_frame f{};
  f.width = img.width();
  f.height = img.height();
  f.x_offset = x_offset;
  f.y_offset = y_offset;
  images.push_back(std::move(img));
  f.rows = images.back().rows();  // the row table is a heap block: moves keep it in place
  frames.push_back(f);
}

void scene::attach() {
  ctx->num_directions = 1;
  // Counted before the placeholder below is added, so an empty scene still reports 0 frames.
  ctx->num_frames = static_cast<uint32_t>(frames.size());
  ctx->directions = &direction;
  if (frames.empty()) frames.emplace_back();  // a frame array to point at, as the driver keeps
  // A later add may reallocate the frames and leave this pointer dangling. The context also points
  // into the scene itself, so the scene must stay where it is once attached.
  direction.frames = frames.data();
}

void scene::prepare() {
  attach();
  // ASSERT_EQ returns from this function alone, so a caller goes on after a failure.
  ASSERT_EQ(quorvel_find_boxes(ctx.get()), 0);
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
}

stage_run scene::run() {
  prepare();
  return dither_captured(ctx.get(), 0);
}

void set_rgb(uint8_t (&entry)[3], int r, int g, int b) {
  entry[0] = static_cast<uint8_t>(r);
  entry[1] = static_cast<uint8_t>(g);
  entry[2] = static_cast<uint8_t>(b);
}

void random_colors(quorvel_context *context, std::mt19937 &rng) {
  std::uniform_int_distribution<int> byte(0, 255), level(0, 5);
  for (int i = 0; i < 256; ++i) {
    set_rgb(context->src_palette[i], byte(rng), byte(rng), byte(rng));
    // Six levels (0, 51, ..., 255) per channel give 216 possible colours for 256 entries, so some
    // targets are always equal.
    set_rgb(context->dst_palette[i], 51 * level(rng), 51 * level(rng), 51 * level(rng));
    context->usable[i] = (i >= 225 && i <= 254) ? 0 : 1;
  }
  context->transparent = 7;
  ASSERT_EQ(quorvel_map_img2dcc(context), 0);
}

// Only the targets and usable flags are set here, so the tables must be mapped afterwards, as
// scene::prepare does. Entry 0 is black but unusable, so a black source has no exact match.
void red_ramp_targets(quorvel_context *context) {
  for (int j = 0; j < 256; ++j) {
    set_rgb(context->dst_palette[j], j, 0, 0);
    context->usable[j] = j >= 1 ? 1 : 0;
  }
}

std::set<int> used_set(const quorvel_direction &direction) {
  std::set<int> used;
  for (int i = 0; i < 256; ++i)
    if (direction.colors_used[i]) used.insert(i);
  return used;
}

}  // namespace enc
