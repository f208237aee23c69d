// Small fixtures for the encoder tests: a heap context, frame pixels whose
// rows the sanitizer can guard, a one-direction scene filled the way the
// driver fills it, and stage runs with their console output captured.
#ifndef ENCODER_HELPERS_H
#define ENCODER_HELPERS_H

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "colors_used_report.h"
#include "quorvel.h"

namespace enc {

// The context is about 1.3 MB, so it never lives on the stack; like the
// program's static record it starts all zeros.
std::unique_ptr<quorvel_context> new_context();

// A frame's pixels. Every row is a heap block of its own, so a read or write
// past the end of a row is caught by the address sanitizer.
class image {
 public:
  image(int width, int height, uint8_t fill = 0);
  // Rows of pixel values, top row first; all rows as long as the first.
  static image from_rows(const std::vector<std::vector<int>> &rows);

  int width() const { return width_; }
  int height() const { return height_; }
  uint8_t &at(int x, int y) { return rows_[static_cast<size_t>(y)][x]; }
  uint8_t at(int x, int y) const { return rows_[static_cast<size_t>(y)][x]; }
  uint8_t **rows() { return rows_.data(); }
  std::vector<std::vector<int>> to_rows() const;

 private:
  int width_;
  int height_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<uint8_t *> rows_;
};

// Output of one stage call with both console streams captured.
struct stage_run {
  int16_t status;
  std::string out;
  std::string err;
};
stage_run dither_captured(quorvel_context *context, uint32_t direction);
// The same on `threads` threads, every frame shared out however small
// (quorvel_dither_direction_sharing with no measure of work), or with the
// program's measure when `program_measure` is set.
stage_run dither_captured_threads(quorvel_context *context, uint32_t direction,
                                  uint32_t threads, bool program_measure = false);

// One direction of frames in a fresh context, placed at the offsets given.
struct scene {
  std::unique_ptr<quorvel_context> ctx = new_context();
  quorvel_direction direction{};
  std::vector<image> images;
  std::vector<quorvel_frame> frames;

  // Adds a frame; call before `attach`.
  void add(image img, int x_offset = 0, int y_offset = 0);
  // Points the context at the direction and its frames.
  void attach();
  // attach, quorvel_find_boxes, quorvel_map_img2dcc; both must succeed.
  void prepare();
  // prepare, then the dithering of direction 0 with the output captured.
  stage_run run();
  image &frame(size_t i) { return images[i]; }
};

void set_rgb(uint8_t (&entry)[3], int r, int g, int b);
// Random source colours, target colours of few levels (so that distances
// tie), the reserved colours 225-254 unusable, source colour 7 transparent,
// and the tables mapped.
void random_colors(quorvel_context *context, std::mt19937 &rng);
// Target colour j = (j, 0, 0) for j = 1..255, all usable, so that a colour
// (r, 0, 0) with r >= 1 has the nearest target colour r.
void red_ramp_targets(quorvel_context *context);

// The colours-used report for a set of target colours (colors_used_report.h).
inline std::string report_text(const std::set<int> &colors) {
  return test_support::colors_used_report(colors);
}
// Target colours whose colours_used flag is non-zero.
std::set<int> used_set(const quorvel_direction &direction);

}  // namespace enc

#endif
