// The dithering stage on several threads gives what it gives on one: the
// same pixels, colours used and console text, on frames large enough for
// every thread to take rows of cells, on many small frames one after the
// other, on thread counts beyond the rows there are, and on frames whose
// row tables run backwards in memory or share pixels between rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dither_work.h"
#include "encoder_helpers.h"
#include "quorvel.h"

namespace {

// How a frame's row table points into its pixels.
enum class layout { top_down, bottom_up, shared_rows };

struct frame_shape {
  int width, height, x_offset, y_offset;
  std::vector<uint8_t> pixels;  // row by row as the frame shows them
};

// A direction whose frames' pixels are one block each, laid out as asked.
struct direction_copy {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::vector<uint8_t *>> rows;
  std::vector<quorvel_frame> frames;
  quorvel_direction direction{};

  direction_copy(const std::vector<frame_shape> &shapes, layout how) {
    storage.resize(shapes.size());
    rows.resize(shapes.size());
    frames.assign(shapes.size() + 1, quorvel_frame{});
    for (size_t i = 0; i < shapes.size(); ++i) {
      const frame_shape &f = shapes[i];
      const size_t w = static_cast<size_t>(f.width);
      // Rows that share pixels: every row of the table is one of the first
      // six of the block, so later rows of cells rewrite earlier ones.
      const int stored = how == layout::shared_rows ? std::min(f.height, 6) : f.height;
      storage[i].assign(w * static_cast<size_t>(stored) + 1, 0);
      for (int y = 0; y < f.height; ++y) {
        const int at = how == layout::bottom_up ? f.height - 1 - y
                       : how == layout::shared_rows ? y % 6
                                                    : y;
        rows[i].push_back(storage[i].data() + w * static_cast<size_t>(at));
        std::memcpy(rows[i].back(), f.pixels.data() + w * static_cast<size_t>(y), w);
      }
      frames[i].width = f.width;
      frames[i].height = f.height;
      frames[i].rows = rows[i].data();
      frames[i].x_offset = f.x_offset;
      frames[i].y_offset = f.y_offset;
    }
    direction.frames = frames.data();
  }

  // Every frame's pixels as the frame shows them.
  std::vector<std::vector<uint8_t>> shown() const {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      out.emplace_back();
      for (int y = 0; y < frames[i].height; ++y)
        out.back().insert(out.back().end(), frames[i].rows[y], frames[i].rows[y] + frames[i].width);
    }
    return out;
  }
};

struct outcome {
  enc::stage_run run;
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<uint8_t> used;
};

outcome dither(quorvel_context *ctx, const std::vector<frame_shape> &shapes, layout how,
               uint32_t threads, bool program_measure = false) {
  direction_copy copy(shapes, how);
  ctx->num_directions = 1;
  ctx->num_frames = static_cast<uint32_t>(shapes.size());
  ctx->directions = &copy.direction;
  EXPECT_EQ(quorvel_find_boxes(ctx), 0);
  outcome o;
  o.run = enc::dither_captured_threads(ctx, 0, threads, program_measure);
  o.pixels = copy.shown();
  o.used.assign(copy.direction.colors_used, copy.direction.colors_used + 256);
  return o;
}

void expect_same(const outcome &got, const outcome &expected, const std::string &what) {
  EXPECT_EQ(got.run.status, expected.run.status) << what;
  ASSERT_EQ(got.pixels.size(), expected.pixels.size()) << what;
  for (size_t i = 0; i < got.pixels.size(); ++i)
    ASSERT_EQ(got.pixels[i], expected.pixels[i]) << what << ", frame " << i;
  EXPECT_EQ(got.used, expected.used) << what;
  EXPECT_EQ(got.run.out, expected.run.out) << what;
  EXPECT_EQ(got.run.err, expected.run.err) << what;
}

// Frames of noise over a few colours or many, with transparent margins.
frame_shape random_frame(std::mt19937 &rng, int width, int height, int colors) {
  std::uniform_int_distribution<int> pick(0, colors - 1), margin(0, 9), offset(-9, 9);
  frame_shape f{width, height, offset(rng), offset(rng), {}};
  const int left = margin(rng), top = margin(rng), right = margin(rng), bottom = margin(rng);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool outside = x < left || y < top || x >= width - right || y >= height - bottom;
      f.pixels.push_back(static_cast<uint8_t>(outside ? 7 : pick(rng)));
    }
  return f;
}

TEST(DitherThreads, LargeFramesMatchOneThread) {
  std::mt19937 rng(424242);
  auto ctx = enc::new_context();
  for (int round = 0; round < 6; ++round) {
    enc::random_colors(ctx.get(), rng);
    std::vector<frame_shape> shapes;
    std::uniform_int_distribution<int> side(60, 260);
    for (int f = 0; f < 3; ++f) shapes.push_back(random_frame(rng, side(rng), side(rng), round % 2 ? 12 : 256));
    shapes.push_back(shapes[0]);  // a frame again: its reduced cells are remembered
    const outcome one = dither(ctx.get(), shapes, layout::top_down, 1);
    for (uint32_t threads : {2u, 3u, 8u, 1000u})
      expect_same(dither(ctx.get(), shapes, layout::top_down, threads), one,
                  "round " + std::to_string(round) + ", " + std::to_string(threads) + " threads");
  }
}

TEST(DitherThreads, TheProgramsMeasureMatchesOneThread) {
  // Frames over twice the pixels of one thread's share go to the pool, the
  // others stay on the calling thread: the output is the same.
  std::mt19937 rng(515);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_shape> shapes = {random_frame(rng, 320, 240, 256), random_frame(rng, 100, 90, 256),
                                   random_frame(rng, 400, 330, 24)};
  const outcome one = dither(ctx.get(), shapes, layout::top_down, 1);
  for (uint32_t threads : {2u, 8u})
    expect_same(dither(ctx.get(), shapes, layout::top_down, threads, true), one,
                std::to_string(threads) + " threads");
}

TEST(DitherThreads, ManySmallFramesMatchOneThread) {
  // One job per frame, hundreds in a row, of a few rows of cells each.
  std::mt19937 rng(99);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_shape> shapes;
  std::uniform_int_distribution<int> side(1, 24);
  for (int f = 0; f < 300; ++f) shapes.push_back(random_frame(rng, side(rng), side(rng), 40));
  const outcome one = dither(ctx.get(), shapes, layout::top_down, 1);
  for (uint32_t threads : {2u, 3u, 8u})
    expect_same(dither(ctx.get(), shapes, layout::top_down, threads), one,
                std::to_string(threads) + " threads");
}

TEST(DitherThreads, RowTablesBackwardsOrSharingPixels) {
  // Rows laid out bottom-up are still apart in memory; rows that share
  // pixels make every cell depend on the cells before it, which one thread
  // must then walk in order.
  std::mt19937 rng(7);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_shape> shapes;
  for (int f = 0; f < 2; ++f) shapes.push_back(random_frame(rng, 90, 70, 256));
  const outcome top_down = dither(ctx.get(), shapes, layout::top_down, 1);
  for (uint32_t threads : {1u, 4u})
    expect_same(dither(ctx.get(), shapes, layout::bottom_up, threads), top_down,
                "bottom-up rows, " + std::to_string(threads) + " threads");
  const outcome shared_one = dither(ctx.get(), shapes, layout::shared_rows, 1);
  EXPECT_NE(shared_one.pixels, top_down.pixels);  // the rows did rewrite each other
  for (uint32_t threads : {4u, 8u})
    expect_same(dither(ctx.get(), shapes, layout::shared_rows, threads), shared_one,
                "rows sharing pixels, " + std::to_string(threads) + " threads");
}

// Which row tables the stage may share out among threads, decided from the
// addresses alone: the test above can only notice a wrong answer when the
// threads happen to meet on shared pixels, which a loaded machine may never
// let them do.
TEST(DitherThreads, RowsApartOnlyWhenNoTwoContentRowsOverlap) {
  constexpr int WIDTH = 10, HEIGHT = 4;
  std::vector<uint8_t> block(static_cast<size_t>(WIDTH) * 3 * HEIGHT);
  uint8_t *const base = block.data();
  struct row_case {
    const char *what;
    std::vector<size_t> starts;  // each row's offset in the block
    int xmin, xmax;              // the content's columns
    bool apart;
  };
  const std::vector<row_case> cases = {
      {"top-down, one width apart", {0, 10, 20, 30}, 0, 9, true},
      {"bottom-up, one width apart", {30, 20, 10, 0}, 0, 9, true},
      {"wider steps than the rows", {0, 25, 50, 75}, 0, 9, true},
      {"all rows the same pixels", {0, 0, 0, 0}, 0, 9, false},
      {"one pixel of overlap", {0, 9, 18, 27}, 0, 9, false},
      {"overlap outside the content's columns only", {0, 8, 16, 24}, 1, 8, true},
      {"overlap inside the content's columns", {0, 8, 16, 24}, 0, 8, false},
      {"up, then down", {0, 10, 0, 10}, 0, 9, false},
      {"up, then a step back", {0, 10, 20, 15}, 0, 9, false},
  };
  for (const row_case &c : cases) {
    std::vector<uint8_t *> rows;
    for (const size_t start : c.starts) rows.push_back(base + start);
    quorvel_frame frame{};
    frame.width = WIDTH;
    frame.height = HEIGHT;
    frame.rows = rows.data();
    frame.content = {c.xmin, 0, c.xmax, HEIGHT - 1, c.xmax - c.xmin + 1, HEIGHT};
    EXPECT_EQ(quorvel_rows_apart(frame), c.apart) << c.what;
  }
  // One row of content has no other row to meet.
  std::vector<uint8_t *> rows = {base, base, base, base};
  quorvel_frame frame{};
  frame.width = WIDTH;
  frame.height = HEIGHT;
  frame.rows = rows.data();
  frame.content = {0, 2, 9, 2, 10, 1};
  EXPECT_TRUE(quorvel_rows_apart(frame));
}

}  // namespace

namespace {

// The threads a direction can use, as the program asks before it looks up
// the machine's CPUs: one for small frames, one per 32768 pixels of the
// largest frame otherwise, never more than its rows of cells.
TEST(DitherThreads, ThreadsWantedFollowTheLargestFrame) {
  struct wanted_case {
    int width, height;
    uint32_t threads;
  };
  const wanted_case cases[] = {{1, 1, 1}, {200, 160, 1}, {512, 512, 8}, {4096, 16, 2}, {8192, 4, 1}};
  for (const wanted_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    enc::scene scene;
    scene.ctx->transparent = -1;
    scene.add(enc::image(c.width, c.height, 5));
    scene.add(enc::image(1, 1, 5));
    scene.prepare();
    EXPECT_EQ(quorvel_dither_threads_wanted(scene.ctx.get(), 0), c.threads);
    EXPECT_EQ(quorvel_dither_threads_wanted(scene.ctx.get(), 1), 0u);
  }
  EXPECT_EQ(quorvel_dither_threads_wanted(nullptr, 0), 0u);
}

}  // namespace
