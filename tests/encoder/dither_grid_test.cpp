// Direction dithering: where the cell grid lies, what is cleared, what is
// printed, and the argument checks.
//
// The grid is observed through the pixels. Source colour i is (i, 0, 0) and
// target colour j is (j, 0, 0), all of 1-255 usable, with source colour 0
// transparent: a cell that holds at most four colours keeps every pixel's
// value, and a cell of more colours is reduced to at most four, so some pixel
// changes. Two patterns, each laid over the expected cells of one axis:
//  - "separate": each expected cell holds four colours, every column of it
//    all four, and neighbouring cells hold four others. Any cell of the
//    stage's grid that reaches over a boundary holds eight colours and
//    changes pixels; so an unchanged frame means that no cell of the grid
//    reaches over an expected boundary.
//  - "five": each expected cell of width 2 or more holds five colours, one of
//    them only in its first column and one only in its last, so any part of
//    it has at most four. Each such cell must then come out reduced: at most
//    four colours, some pixel changed. Together with "separate" this pins
//    every cell's bounds.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "encoder_helpers.h"

namespace {

using enc::image;

struct axis_case {
  const char *name;
  int box_min;      // left edge (or top) of the direction box
  int content_min;  // first content column (or row) of the frame
  std::vector<int> cells;  // expected cell widths (or heights) from content_min
};

const axis_case AXIS_CASES[] = {
    // Phase (13 - 10) rem 4 = 3: cells at 13, 14, 18 and 22.
    {"phase example", 10, 13, {1, 4, 4, 3}},
    {"5 on phase 0", 0, 0, {5}},
    {"6 on phase 0", 0, 0, {4, 2}},
    {"9 on phase 0", 0, 0, {4, 5}},
    {"13 on phase 0", 0, 0, {4, 4, 5}},
    // First cell 1 wide, and it ends one short of the last column: widened.
    {"2 on phase 3", 1, 4, {2}},
    {"1 on phase 0", 0, 0, {1}},
    {"1 on phase 2", 0, 2, {1}},
    {"3 on phase 2", 4, 6, {3}},
    {"7 on phase 1", 0, 1, {3, 4}},
    {"6 on phase 3", 0, 3, {1, 5}},
    {"6 on phase 2", 2, 4, {2, 4}},
    {"4 on phase 0", 8, 8, {4}},
    {"8 on phase 3", 5, 8, {1, 4, 3}},
};

enum class pattern { separate, five };

// The colour of a content pixel at position `along` within expected cell
// `cell` (of size `size`), `across` in 0-3 on the other axis.
int pattern_color(pattern p, int cell, int size, int along, int across) {
  const int base = cell % 2 ? 100 : 0;
  if (p == pattern::separate) return base + 10 + 10 * ((along + across) % 4);
  if (across > 0) return base + 40 + 10 * across;  // 50, 60, 70
  if (along == 0) return base + 20;
  if (along == size - 1) return base + 90;
  return base + 50;
}

struct axis_scene {
  enc::scene s;
  int content_max;
  bool vertical;
  int frame_w, frame_h;
  // Pixel of frame 0 at (along, across), whatever the axis.
  uint8_t &at(int along, int across) {
    return vertical ? s.frame(0).at(across, along) : s.frame(0).at(along, across);
  }
};

// Frame 0 holds the pattern over content along [content_min, content_max]
// and across [0, 3], with transparent margins of two pixels after it; frame
// 1 has a single pixel at box_min, which sets the direction box's edge.
void build(axis_scene *a, const axis_case &c, pattern p, bool vertical) {
  const int total = std::accumulate(c.cells.begin(), c.cells.end(), 0);
  a->vertical = vertical;
  a->content_max = c.content_min + total - 1;
  const int along_size = a->content_max + 3, across_size = 6;
  a->frame_w = vertical ? across_size : along_size;
  a->frame_h = vertical ? along_size : across_size;
  a->s.ctx->transparent = 0;
  for (int i = 0; i < 256; ++i) enc::set_rgb(a->s.ctx->src_palette[i], i, 0, 0);
  enc::red_ramp_targets(a->s.ctx.get());
  a->s.add(image(a->frame_w, a->frame_h, 0));
  image marker(a->frame_w, a->frame_h, 0);
  if (vertical)
    marker.at(0, c.box_min) = 200;
  else
    marker.at(c.box_min, 0) = 200;
  a->s.add(std::move(marker));
  int start = c.content_min;
  for (size_t i = 0; i < c.cells.size(); ++i) {
    for (int along = 0; along < c.cells[i]; ++along)
      for (int across = 0; across < 4; ++across)
        a->at(start + along, across) =
            static_cast<uint8_t>(pattern_color(p, static_cast<int>(i), c.cells[i], along, across));
    start += c.cells[i];
  }
}

TEST(DitherGrid, CellBoundsAlongEachAxis) {
  for (bool vertical : {false, true}) {
    for (const axis_case &c : AXIS_CASES) {
      SCOPED_TRACE(testing::Message() << c.name << (vertical ? ", rows" : ", columns"));
      {
        SCOPED_TRACE("separate");
        axis_scene a;
        build(&a, c, pattern::separate, vertical);
        image want(a.frame_w, a.frame_h, 0);
        for (int along = c.content_min; along <= a.content_max; ++along)
          for (int across = 0; across < 4; ++across)
            (vertical ? want.at(across, along) : want.at(along, across)) = a.at(along, across);
        ASSERT_EQ(a.s.run().status, 0);
        EXPECT_EQ(a.s.frame(0).to_rows(), want.to_rows());
      }
      {
        SCOPED_TRACE("five");
        axis_scene a;
        build(&a, c, pattern::five, vertical);
        const image before = image::from_rows(a.s.frame(0).to_rows());
        ASSERT_EQ(a.s.run().status, 0);
        int start = c.content_min;
        for (size_t i = 0; i < c.cells.size(); ++i) {
          if (c.cells[i] >= 2) {
            std::set<int> colors;
            int changed = 0;
            for (int along = start; along < start + c.cells[i]; ++along) {
              for (int across = 0; across < 4; ++across) {
                const int x = vertical ? across : along, y = vertical ? along : across;
                colors.insert(a.s.frame(0).at(x, y));
                changed += a.s.frame(0).at(x, y) != before.at(x, y);
              }
            }
            EXPECT_LE(colors.size(), 4u) << "cell " << i;
            EXPECT_GT(changed, 0) << "cell " << i << " was not reduced as one cell";
          }
          start += c.cells[i];
        }
      }
    }
  }
}

TEST(DitherGrid, FewTargetColorsKeepTheNearestMapping) {
  // Eight source colours, but only targets 50, 150, 200 and 250 are usable:
  // 40, 45, 55 -> 50; 140, 160 -> 150; 190, 210 -> 200; 240 -> 250. The 5x5
  // cell maps to four target colours and is not reduced.
  enc::scene s;
  s.ctx->transparent = -1;
  for (int i = 0; i < 256; ++i) enc::set_rgb(s.ctx->src_palette[i], i, 0, 0);
  enc::red_ramp_targets(s.ctx.get());
  for (int j = 1; j < 256; ++j) s.ctx->usable[j] = j == 50 || j == 150 || j == 200 || j == 250;
  s.add(image::from_rows({{40, 45, 55, 140, 160},
                          {190, 210, 240, 40, 45},
                          {55, 140, 160, 190, 210},
                          {240, 40, 45, 55, 140},
                          {160, 190, 210, 240, 40}}));
  ASSERT_EQ(s.run().status, 0);
  EXPECT_EQ(s.frame(0).to_rows(), (std::vector<std::vector<int>>{{50, 50, 50, 150, 150},
                                                               {200, 200, 250, 50, 50},
                                                               {50, 150, 150, 200, 200},
                                                               {250, 50, 50, 50, 150},
                                                               {150, 200, 200, 250, 50}}));
  EXPECT_EQ(enc::used_set(s.direction), (std::set<int>{50, 150, 200, 250}));
}

// Red colours with source colour `transparent` transparent.
void red_scene(enc::scene *s, int16_t transparent) {
  s->ctx->transparent = transparent;
  for (int i = 0; i < 256; ++i) enc::set_rgb(s->ctx->src_palette[i], i, 0, 0);
  enc::red_ramp_targets(s->ctx.get());
}

TEST(DitherGrid, FullyTransparentFrameIsWalkedOnceAndCleared) {
  // Alone (the direction box is then empty) and beside a frame with content.
  for (bool with_content : {false, true}) {
    SCOPED_TRACE(with_content ? "beside content" : "alone");
    enc::scene s;
    red_scene(&s, 7);
    s.add(image(6, 5, 7));
    if (with_content) s.add(image::from_rows({{7, 7, 7}, {7, 7, 30}}), 1, 2);
    for (uint8_t &u : s.direction.colors_used) u = 255;
    ASSERT_EQ(s.run().status, 0);
    EXPECT_EQ(s.frame(0).to_rows(), std::vector<std::vector<int>>(5, std::vector<int>(6, 0)));
    // The single 1x1 cell at (0,0) wrote target colour 0.
    const std::set<int> used = with_content ? std::set<int>{0, 30} : std::set<int>{0};
    EXPECT_EQ(enc::used_set(s.direction), used);
    if (with_content) {
      EXPECT_EQ(s.frame(1).to_rows(), (std::vector<std::vector<int>>{{0, 0, 0}, {0, 0, 30}}));
    }
  }
}

TEST(DitherGrid, ClearingOutsideTheContentBox) {
  // A 6x4 frame with content (1,1)-(3,2) of transparent index 9, one cell of
  // four target colours (0, 20, 40, 50): the margins become 0, and so does the
  // transparent pixel inside the content.
  enc::scene s;
  red_scene(&s, 9);
  s.add(image::from_rows({{9, 9, 9, 9, 9, 9},
                          {9, 20, 9, 40, 9, 9},
                          {9, 50, 40, 20, 9, 9},
                          {9, 9, 9, 9, 9, 9}}));
  ASSERT_EQ(s.run().status, 0);
  EXPECT_EQ(s.frame(0).to_rows(), (std::vector<std::vector<int>>{{0, 0, 0, 0, 0, 0},
                                                               {0, 20, 0, 40, 0, 0},
                                                               {0, 50, 40, 20, 0, 0},
                                                               {0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(enc::used_set(s.direction), (std::set<int>{0, 20, 40, 50}));
}

TEST(DitherGrid, ContentReachingTheCelCornerIsNotCleared) {
  // The test for "nothing to clear" compares the content box, in frame
  // coordinates, with the cel's far corner, in direction coordinates. At
  // offset 0 that means the content covers the frame. A 6x3 frame whose last
  // two columns are transparent has content (0,0)-(3,2): at x offset -2 its
  // cel ends at column 3, so the frame is left as it is outside the content;
  // at offset 0 the two columns are cleared.
  for (int x_offset : {-2, 0}) {
    SCOPED_TRACE(x_offset);
    enc::scene s;
    red_scene(&s, 9);
    s.add(image::from_rows({{10, 20, 30, 10, 9, 9}, {10, 20, 30, 10, 9, 9}, {10, 9, 9, 10, 9, 9}}),
          x_offset, 0);
    ASSERT_EQ(s.run().status, 0);
    const int kept = x_offset == -2 ? 9 : 0;
    EXPECT_EQ(s.frame(0).to_rows(),
              (std::vector<std::vector<int>>{{10, 20, 30, 10, kept, kept},
                                             {10, 20, 30, 10, kept, kept},
                                             {10, 0, 0, 10, kept, kept}}));
  }
}

TEST(DitherGrid, ZeroSizedFramesTouchNothingOutsideTheirPixels) {
  // What a frame without pixels gets is open; it must not disturb the others.
  enc::scene s;
  red_scene(&s, 0);
  s.add(image(0, 4));
  s.add(image::from_rows({{0, 30}, {40, 0}}));
  s.add(image(3, 0));
  const enc::stage_run run = s.run();
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(s.frame(1).to_rows(), (std::vector<std::vector<int>>{{0, 30}, {40, 0}}));
  // No colour can be written into a frame without pixels.
  EXPECT_EQ(enc::used_set(s.direction), (std::set<int>{0, 30, 40}));
  EXPECT_EQ(run.err,
            "\nAnimation is 3 frames\ndithering frame   1 /   3\ndithering frame   2 /   3\n"
            "dithering frame   3 /   3\n");
}

}  // namespace
