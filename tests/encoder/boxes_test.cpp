// Bounding boxes: the content box of one frame, and the stage that fills the
// cel and content boxes of every frame, each direction's box and the
// context's box.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "encoder_helpers.h"

namespace {

using enc::image;

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

struct corners {
  int32_t xmin, ymin, xmax, ymax, width, height;
};

const corners EMPTY{INT_MAX, INT_MAX, INT_MIN, INT_MIN, 0, 0};
const corners ZEROS{0, 0, 0, 0, 0, 0};
const quorvel_box MARKER{11, 22, 33, 44, 55, 66};

void expect_box(const quorvel_box &b, const corners &c) {
  EXPECT_EQ(b.xmin, c.xmin);
  EXPECT_EQ(b.ymin, c.ymin);
  EXPECT_EQ(b.xmax, c.xmax);
  EXPECT_EQ(b.ymax, c.ymax);
  EXPECT_EQ(b.width, c.width);
  EXPECT_EQ(b.height, c.height);
}

quorvel_frame frame_of(image &img, int x_offset = 0, int y_offset = 0) {
  quorvel_frame f{};
  f.width = img.width();
  f.height = img.height();
  f.rows = img.rows();
  f.x_offset = x_offset;
  f.y_offset = y_offset;
  f.content = MARKER;
  f.cel = MARKER;
  return f;
}

// A w x h frame of `background` with the listed pixels set to `ink`.
image drawn(int w, int h, uint8_t background, uint8_t ink,
            const std::vector<std::pair<int, int>> &pixels) {
  image img(w, h, background);
  for (const auto &p : pixels) img.at(p.first, p.second) = ink;
  return img;
}

struct content_case {
  const char *name;
  int16_t transparent;
  int w, h;
  uint8_t background, ink;
  std::vector<std::pair<int, int>> ink_pixels;
  corners expected;
};

// Each scan must find its own extreme: the pixels are placed so that the
// first pixel met by the top scan is neither the leftmost nor the rightmost.
const content_case CONTENT_CASES[] = {
    {"no transparent pixel", 5, 6, 4, 1, 1, {}, {0, 0, 5, 3, 6, 4}},
    // The index is compared as a signed 16-bit number with the pixel
    // zero-extended: -1 does not match pixel 255, 300 does not match 44 (its
    // low byte), -256 does not match 0.
    {"-1 against 255", -1, 3, 2, 255, 255, {}, {0, 0, 2, 1, 3, 2}},
    {"300 against 44", 300, 3, 2, 44, 44, {}, {0, 0, 2, 1, 3, 2}},
    {"-256 against 0", -256, 3, 2, 0, 0, {}, {0, 0, 2, 1, 3, 2}},
    {"single pixel", 9, 8, 6, 9, 0, {{5, 4}}, {5, 4, 5, 4, 1, 1}},
    {"four extremes", 0, 10, 9, 0, 3, {{4, 1}, {8, 3}, {1, 6}, {5, 7}}, {1, 1, 8, 7, 8, 7}},
    {"corner pixels", 200, 7, 5, 200, 1, {{0, 4}, {6, 0}}, {0, 0, 6, 4, 7, 5}},
    {"transparent 255", 255, 4, 4, 255, 254, {{2, 1}, {2, 2}}, {2, 1, 2, 2, 1, 2}},
};

TEST(FrameBox, ContentBoxOfTheNonTransparentPixels) {
  for (const content_case &c : CONTENT_CASES) {
    SCOPED_TRACE(c.name);
    auto ctx = enc::new_context();
    ctx->transparent = c.transparent;
    image img = drawn(c.w, c.h, c.background, c.ink, c.ink_pixels);
    quorvel_frame f = frame_of(img);
    ASSERT_EQ(quorvel_frame_box(ctx.get(), &f), 0);
    expect_box(f.content, c.expected);
  }
}

TEST(FrameBox, FullyTransparentFrameGetsTheEmptyBox) {
  auto ctx = enc::new_context();
  ctx->transparent = 7;
  image img(5, 3, 7);
  quorvel_frame f = frame_of(img);
  ASSERT_EQ(quorvel_frame_box(ctx.get(), &f), 0);
  expect_box(f.content, EMPTY);
}

struct size_case {
  int32_t width, height;
  bool null_rows;
  int16_t status;
  bool empty_box;  // else the content box must stay untouched
};

TEST(FrameBox, SizesAndRowsChecks) {
  // Zero width or height is tested first and gives the empty box, whatever the
  // other number or the rows hold; -1 and null rows fail only after that.
  const size_case cases[] = {
      {0, 10, true, 0, true},   {4, 0, true, 0, true},    {0, -1, true, 0, true},
      {-1, 0, true, 0, true},   {-1, 3, false, -1, false}, {3, -1, false, -1, false},
      {3, 3, true, -1, false},
  };
  auto ctx = enc::new_context();
  image backing(3, 3, 1);
  for (const size_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.null_rows ? " null" : ""));
    quorvel_frame f = frame_of(backing);
    f.width = c.width;
    f.height = c.height;
    if (c.null_rows) f.rows = nullptr;
    EXPECT_EQ(quorvel_frame_box(ctx.get(), &f), c.status);
    expect_box(f.content, c.empty_box ? EMPTY
                                      : corners{MARKER.xmin, MARKER.ymin, MARKER.xmax,
                                                MARKER.ymax, MARKER.width, MARKER.height});
  }
  EXPECT_EQ(quorvel_frame_box(ctx.get(), nullptr), -1);
}

// A context with one or more directions of frames, all in this test's hands.
struct box_world {
  std::unique_ptr<quorvel_context> ctx = enc::new_context();
  std::vector<image> images;
  std::vector<std::vector<quorvel_frame>> frames;
  std::vector<quorvel_direction> directions;

  explicit box_world(size_t num_directions, uint32_t num_frames, int16_t transparent = 0)
      : frames(num_directions), directions(num_directions) {
    ctx->num_directions = static_cast<uint32_t>(num_directions);
    ctx->num_frames = num_frames;
    ctx->transparent = transparent;
    images.reserve(64);
  }
  void add(size_t d, image img, int x_offset, int y_offset) {
    images.push_back(std::move(img));
    frames[d].push_back(frame_of(images.back(), x_offset, y_offset));
  }
  void attach() {
    for (size_t d = 0; d < directions.size(); ++d) {
      directions[d].frames = frames[d].empty() ? nullptr : frames[d].data();
      directions[d].box = MARKER;
    }
    ctx->directions = directions.data();
    ctx->box = MARKER;
  }
};

TEST(FindBoxes, ContentMovedByTheCelOrigin) {
  // Content (2,3)-(10,12) of a frame at offsets (5,-1) is (7,2)-(15,11) in
  // direction space.
  box_world w(1, 1);
  w.add(0, drawn(14, 15, 0, 4, {{2, 3}, {10, 12}}), 5, -1);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
  const quorvel_frame &f = w.frames[0][0];
  expect_box(f.cel, {5, -1, 18, 13, 14, 15});
  expect_box(f.content, {2, 3, 10, 12, 9, 10});
  expect_box(w.directions[0].box, {7, 2, 15, 11, 9, 10});
  expect_box(w.ctx->box, {7, 2, 15, 11, 9, 10});
}

TEST(FindBoxes, DirectionBoxIsTheUnionOfTheFrames) {
  // (0,0)-(3,3) and (10,20)-(12,25) at offsets (0,0): (0,0)-(12,25), 13 x 26.
  // The cel boxes (the frames are 30 x 30) do not enter the union.
  box_world w(1, 2);
  w.add(0, drawn(30, 30, 0, 1, {{0, 0}, {3, 3}}), 0, 0);
  w.add(0, drawn(30, 30, 0, 1, {{10, 20}, {12, 25}}), 0, 0);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
  expect_box(w.directions[0].box, {0, 0, 12, 25, 13, 26});
  expect_box(w.ctx->box, {0, 0, 12, 25, 13, 26});
}

TEST(FindBoxes, EmptyFramesAddNothing) {
  // Frame 0: width 0 at (5,7), height 10. Frame 1: fully transparent. Frame 2:
  // one pixel at (1,2) of a frame at (3,4). Frame 3: height 0.
  box_world w(1, 4, 6);
  image zero_width(0, 10);
  w.add(0, std::move(zero_width), 5, 7);
  w.add(0, image(4, 4, 6), -3, -3);
  w.add(0, drawn(3, 3, 6, 0, {{1, 2}}), 3, 4);
  w.add(0, image(5, 0), 2, 9);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
  const std::vector<quorvel_frame> &f = w.frames[0];
  expect_box(f[0].cel, {5, 7, 5, 7, 0, 10});
  expect_box(f[0].content, ZEROS);
  expect_box(f[1].cel, {-3, -3, 0, 0, 4, 4});
  expect_box(f[1].content, ZEROS);
  expect_box(f[2].content, {1, 2, 1, 2, 1, 1});
  expect_box(f[3].cel, {2, 9, 2, 9, 5, 0});
  expect_box(f[3].content, ZEROS);
  expect_box(w.directions[0].box, {4, 6, 4, 6, 1, 1});
}

TEST(FindBoxes, DirectionsMergeWithSignedComparisons) {
  // Direction 0 lies at negative coordinates, direction 1 has no content and
  // direction 2 at positive ones: the context box spans both with content.
  box_world w(3, 1, 0);
  w.add(0, drawn(10, 10, 0, 2, {{1, 1}}), -20, -30);
  w.add(1, image(3, 3, 0), 100, 100);
  w.add(2, drawn(10, 10, 0, 2, {{9, 9}}), 40, 50);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
  expect_box(w.directions[0].box, {-19, -29, -19, -29, 1, 1});
  expect_box(w.directions[1].box, EMPTY);
  expect_box(w.directions[2].box, {49, 59, 49, 59, 1, 1});
  expect_box(w.ctx->box, {-19, -29, 49, 59, 69, 89});
}

TEST(FindBoxes, NothingVisibleLeavesEmptyBoxes) {
  box_world w(2, 2, 3);
  for (size_t d = 0; d < 2; ++d)
    for (int f = 0; f < 2; ++f) w.add(d, image(4, 5, 3), f, 2 * f);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
  expect_box(w.directions[0].box, EMPTY);
  expect_box(w.directions[1].box, EMPTY);
  expect_box(w.ctx->box, EMPTY);
}

TEST(FindBoxes, CountsOfZero) {
  {
    SCOPED_TRACE("no directions: success, empty context box");
    box_world w(1, 1);
    w.add(0, drawn(3, 3, 0, 1, {{1, 1}}), 0, 0);
    w.attach();
    w.ctx->num_directions = 0;
    ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
    expect_box(w.ctx->box, EMPTY);
    expect_box(w.frames[0][0].content,
               {MARKER.xmin, MARKER.ymin, MARKER.xmax, MARKER.ymax, MARKER.width, MARKER.height});
    expect_box(w.directions[0].box,
               {MARKER.xmin, MARKER.ymin, MARKER.xmax, MARKER.ymax, MARKER.width, MARKER.height});
  }
  {
    SCOPED_TRACE("no frames: empty direction boxes");
    box_world w(2, 0);
    w.add(0, image(1, 1), 0, 0);
    w.add(1, image(1, 1), 0, 0);
    w.attach();
    ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), 0);
    expect_box(w.directions[0].box, EMPTY);
    expect_box(w.directions[1].box, EMPTY);
    expect_box(w.ctx->box, EMPTY);
  }
  {
    SCOPED_TRACE("no frames, but null frames still fail");
    box_world w(1, 0);
    w.attach();
    EXPECT_EQ(quorvel_find_boxes(w.ctx.get()), -1);
  }
}

TEST(FindBoxes, ArgumentChecksLeaveTheContextUntouched) {
  EXPECT_EQ(quorvel_find_boxes(nullptr), -1);
  struct check {
    const char *name;
    uint32_t num_directions, num_frames;
    bool null_directions;
  };
  const check checks[] = {
      {"num_directions all ones", ALL_ONES, 1, false},
      {"num_frames all ones", 1, ALL_ONES, false},
      {"null directions", 1, 1, true},
      {"null directions with no directions", 0, 1, true},
  };
  for (const check &c : checks) {
    SCOPED_TRACE(c.name);
    box_world w(1, 1);
    w.add(0, drawn(3, 3, 0, 1, {{1, 1}}), 0, 0);
    w.attach();
    w.ctx->num_directions = c.num_directions;
    w.ctx->num_frames = c.num_frames;
    if (c.null_directions) w.ctx->directions = nullptr;
    EXPECT_EQ(quorvel_find_boxes(w.ctx.get()), -1);
    const corners marker{MARKER.xmin, MARKER.ymin, MARKER.xmax,
                         MARKER.ymax, MARKER.width, MARKER.height};
    expect_box(w.ctx->box, marker);
    expect_box(w.directions[0].box, marker);
    expect_box(w.frames[0][0].cel, marker);
    expect_box(w.frames[0][0].content, marker);
  }
}

TEST(FindBoxes, NullFramesStopAtThatDirection) {
  // Direction 0 is complete and merged into the context box; direction 1 is
  // reset and fails; the context box keeps the width and height of its reset.
  box_world w(3, 1);
  w.add(0, drawn(6, 6, 0, 1, {{2, 3}, {4, 5}}), 1, 1);
  w.add(2, drawn(6, 6, 0, 1, {{0, 0}}), 0, 0);
  w.attach();
  ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), -1);
  expect_box(w.directions[0].box, {3, 4, 5, 6, 3, 3});
  expect_box(w.directions[1].box, EMPTY);
  expect_box(w.ctx->box, {3, 4, 5, 6, 0, 0});
  // Direction 2 is never reached.
  const corners marker{MARKER.xmin, MARKER.ymin, MARKER.xmax, MARKER.ymax, MARKER.width,
                       MARKER.height};
  expect_box(w.directions[2].box, marker);
  expect_box(w.frames[2][0].content, marker);
}

TEST(FindBoxes, FailingFrameStopsTheStage) {
  struct failing {
    const char *name;
    int32_t width, height;
    bool null_rows;
  };
  const failing cases[] = {
      {"width -1, height 3", -1, 3, false},
      {"width 3, height -1", 3, -1, false},
      {"null rows", 3, 3, true},
  };
  for (const failing &c : cases) {
    SCOPED_TRACE(c.name);
    box_world w(1, 3);
    w.add(0, drawn(5, 5, 0, 1, {{1, 2}, {3, 4}}), 10, 20);
    w.add(0, drawn(3, 3, 0, 1, {{0, 0}}), 7, 8);
    w.add(0, drawn(3, 3, 0, 1, {{0, 0}}), -50, -50);
    w.attach();
    quorvel_frame &bad = w.frames[0][1];
    bad.width = c.width;
    bad.height = c.height;
    if (c.null_rows) bad.rows = nullptr;
    ASSERT_EQ(quorvel_find_boxes(w.ctx.get()), -1);
    const corners marker{MARKER.xmin, MARKER.ymin, MARKER.xmax,
                         MARKER.ymax, MARKER.width, MARKER.height};
    // The frame before is complete and merged, with the direction box's width
    // and height not yet computed; the failing frame has its cel box only.
    expect_box(w.frames[0][0].content, {1, 2, 3, 4, 3, 3});
    expect_box(w.directions[0].box, {11, 22, 13, 24, 0, 0});
    EXPECT_EQ(bad.cel.xmin, 7);
    EXPECT_EQ(bad.cel.ymin, 8);
    EXPECT_EQ(bad.cel.width, c.width);
    EXPECT_EQ(bad.cel.height, c.height);
    expect_box(bad.content, marker);
    expect_box(w.frames[0][2].cel, marker);
    expect_box(w.ctx->box, EMPTY);
  }
}

}  // namespace
