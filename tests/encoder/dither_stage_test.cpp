// Direction dithering as a whole: its console text, a context without
// frames, the choice of direction and the argument checks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "encoder_helpers.h"

namespace {

using enc::image;

// Largest uint32_t, which is also what -1 becomes in an unsigned field; the argument checks use it
// both as a count and as an index.
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

// One report row of sixteen unused colours. It starts with a newline and ends without one, so rows
// join by literal concatenation and the report's closing newline has to be written separately.
#define NO_COLOR_LINE "\n    ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ..."

// Red colours (source i = target i = (i,0,0)), source colour 0 transparent.
void red_scene(enc::scene *s) {
  s->ctx->transparent = 0;
  for (int i = 0; i < 256; ++i) enc::set_rgb(s->ctx->src_palette[i], i, 0, 0);
  enc::red_ramp_targets(s->ctx.get());
}

TEST(DitherStage, ConsoleText) {
  // Frame 0 is one 2x2 cell of target colours 17, 0 and 255; frames 1 and 2
  // are transparent. Progress goes to standard error, the report to standard
  // output.
  enc::scene s;
  red_scene(&s);
  s.add(image::from_rows({{17, 0}, {255, 17}}));
  s.add(image(1, 1, 0));
  s.add(image(2, 3, 0));
  const enc::stage_run run = s.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "\nAnimation is 3 frames\n"
            "dithering frame   1 /   3\n"
            "dithering frame   2 /   3\n"
            "dithering frame   3 /   3\n");
  // Colour n stands in row n / 16, column n % 16, so 17 is row 1, column 1 and 255 is the last
  // entry. Two written rows, thirteen empty ones and the last make the 16 rows for 256 colours.
  EXPECT_EQ(run.out,
            "\nColors used in direction :"
            "\n    000 ... ... ... ... ... ... ... ... ... ... ... ... ... ... ..."
            "\n    ... 017 ... ... ... ... ... ... ... ... ... ... ... ... ... ..."
            NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
            NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
            NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
            "\n    ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... 255"
            "\n");
  EXPECT_EQ(s.frame(0).to_rows(), (std::vector<std::vector<int>>{{17, 0}, {255, 17}}));
}

TEST(DitherStage, ManyFramesAndEveryReportColumn) {
  // 120 one-pixel frames of colours 1..120: three-digit progress numbers and
  // 120 report columns with a number.
  enc::scene s;
  red_scene(&s);
  std::set<int> colors;
  for (int f = 1; f <= 120; ++f) {
    // Frame f holds only colour f; counting from 1 keeps the transparent 0 out of the expected
    // set.
    s.add(image(1, 1, static_cast<uint8_t>(f)));
    colors.insert(f);
  }
  const enc::stage_run run = s.run();
  ASSERT_EQ(run.status, 0);
  const std::string head = "\nAnimation is 120 frames\ndithering frame   1 / 120\n";
  EXPECT_EQ(run.err.substr(0, head.size()), head);
  // The steps from 9 to 10 and from 99 to 100 are where the padding shrinks, so every progress
  // line keeps the same length.
  EXPECT_NE(run.err.find("dithering frame   9 / 120\ndithering frame  10 / 120\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("dithering frame  99 / 120\ndithering frame 100 / 120\n"),
            std::string::npos);
  // The heading with its two newlines is 25 characters and each padded progress line is 26, giving
  // 25 + 120 * 26 = 3145; a missing or extra line would change the sum.
  EXPECT_EQ(run.err.size(), 25u + 120u * 26u);
  EXPECT_EQ(enc::used_set(s.direction), colors);
  EXPECT_EQ(run.out, enc::report_text(colors));
  // The start of the report is also spelled out, so the layout does not rest on report_text alone.
  const std::string first_line =
      "\nColors used in direction :"
      "\n    ... 001 002 003 004 005 006 007 008 009 010 011 012 013 014 015"
      "\n    016 ";
  EXPECT_EQ(run.out.substr(0, first_line.size()), first_line);
}

TEST(DitherStage, NoFrames) {
  enc::scene s;
  red_scene(&s);
  // Every flag is set beforehand, so the empty set at the end shows that the flags are cleared
  // even when there is no frame to dither.
  for (uint8_t &u : s.direction.colors_used) u = 255;
  const enc::stage_run run = s.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "\nAnimation is 0 frames\n");
  EXPECT_EQ(run.out,
            "\nColors used in direction :" NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
                NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
                    NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE
                        NO_COLOR_LINE NO_COLOR_LINE NO_COLOR_LINE "\n");
  EXPECT_TRUE(enc::used_set(s.direction).empty());
}

TEST(DitherStage, ColorsUsedStartEmptyOnEveryCall) {
  enc::scene s;
  red_scene(&s);
  s.add(image::from_rows({{5, 6}}));
  s.prepare();
  // Filled after prepare() and right before the dithering call, so it is that call which must drop
  // the 254 flags other than 5 and 6.
  for (uint8_t &u : s.direction.colors_used) u = 255;
  ASSERT_EQ(enc::dither_captured(s.ctx.get(), 0).status, 0);
  EXPECT_EQ(enc::used_set(s.direction), (std::set<int>{5, 6}));
}

TEST(DitherStage, OnlyTheChosenDirection) {
  // Two directions of one frame each; dithering direction 1 leaves direction
  // 0's pixels and flags alone.
  auto ctx = enc::new_context();
  ctx->transparent = 0;
  for (int i = 0; i < 256; ++i) enc::set_rgb(ctx->src_palette[i], i, 0, 0);
  enc::red_ramp_targets(ctx.get());
  // With source i equal to target i, a dithered frame could look untouched. These reds make 3, 4
  // and 7 turn into 30, 40 and 70, so any rewrite shows in the pixels.
  enc::set_rgb(ctx->src_palette[3], 30, 0, 0);
  enc::set_rgb(ctx->src_palette[4], 40, 0, 0);
  enc::set_rgb(ctx->src_palette[7], 70, 0, 0);
  image a = image::from_rows({{0, 3}, {4, 0}});
  image b = image::from_rows({{0, 7, 0}});
  quorvel_frame frames[2] = {};
  image *images[2] = {&a, &b};
  for (int d = 0; d < 2; ++d) {
    frames[d].width = images[d]->width();
    frames[d].height = images[d]->height();
    // The frame points at the image's own rows, so the stage writes into a and b directly.
    frames[d].rows = images[d]->rows();
  }
  quorvel_direction directions[2] = {};
  directions[0].frames = &frames[0];
  directions[1].frames = &frames[1];
  // No pixel of direction 0 maps to 99, so this flag survives only if direction 0's flags are
  // neither cleared nor rebuilt.
  directions[0].colors_used[99] = 255;
  ctx->num_directions = 2;
  ctx->num_frames = 1;
  ctx->directions = directions;
  ASSERT_EQ(quorvel_find_boxes(ctx.get()), 0);
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  ASSERT_EQ(enc::dither_captured(ctx.get(), 1).status, 0);
  EXPECT_EQ(b.to_rows(), (std::vector<std::vector<int>>{{0, 70, 0}}));
  // The 0 pixels at both ends of b are a transparent margin and leave flag 0 unset, unlike the 0
  // inside the content of the 2x2 frame in ConsoleText.
  EXPECT_EQ(enc::used_set(directions[1]), (std::set<int>{70}));
  EXPECT_EQ(a.to_rows(), (std::vector<std::vector<int>>{{0, 3}, {4, 0}}));
  EXPECT_EQ(enc::used_set(directions[0]), (std::set<int>{99}));
}

TEST(DitherStage, ArgumentChecksPrintAndChangeNothing) {
  // The null context is checked apart from the table, because each spoil function needs a context
  // to change.
  EXPECT_EQ(enc::dither_captured(nullptr, 0).status, -1);
  EXPECT_EQ(enc::dither_captured_threads(nullptr, 0, 4).status, -1);
  struct check {
    const char *name;
    uint32_t index;
    void (*spoil)(quorvel_context &);
  };
  const check checks[] = {
      {"no directions", 0, [](quorvel_context &c) { c.directions = nullptr; }},
      {"num_directions all ones", 0, [](quorvel_context &c) { c.num_directions = ALL_ONES; }},
      {"num_frames all ones", 0, [](quorvel_context &c) { c.num_frames = ALL_ONES; }},
      {"index equal to num_directions", 1, [](quorvel_context &) {}},
      {"index all ones", ALL_ONES, [](quorvel_context &) {}},
      {"no frames", 0, [](quorvel_context &c) { c.directions[0].frames = nullptr; }},
  };
  for (const check &c : checks) {
    for (uint32_t threads : {0u, 1u, 4u}) {  // 0: quorvel_dither_direction
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      enc::scene s;
      red_scene(&s);
      // One cell with eight different colours, more than the four a cell may keep, so dithering it
      // by mistake would have to change pixels.
      s.add(image::from_rows({{0, 1, 2}, {3, 4, 5}, {6, 7, 0}}));
      s.prepare();
      // A nonzero filler makes clearing the flags count as a change too.
      for (uint8_t &u : s.direction.colors_used) u = 33;
      // Kept before spoiling, since the first case sets the context's own pointer to null and the
      // flags are still read afterwards.
      quorvel_direction *directions = s.ctx->directions;
      // Spoiled only after prepare(), so the preparation sees a valid context and the dithering
      // call alone meets the bad argument.
      c.spoil(*s.ctx);
      const enc::stage_run run = threads == 0
                                     ? enc::dither_captured(s.ctx.get(), c.index)
                                     : enc::dither_captured_threads(s.ctx.get(), c.index, threads);
      EXPECT_EQ(run.status, -1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(s.frame(0).to_rows(),
                (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6, 7, 0}}));
      int changed = 0;
      for (uint8_t u : directions[0].colors_used) changed += u != 33;
      EXPECT_EQ(changed, 0);
    }
  }
}

}  // namespace
