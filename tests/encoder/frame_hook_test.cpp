// The dithering stage's frame hook, and small frames walked whole on the
// pool: every frame is handed to the hook exactly once, with its final
// pixels, on a worker no other call holds at the same time, before the
// stage returns; the pixels, colours used and console text are those of
// one thread, for large frames shared out by rows, small frames several at
// a time, both mixed, and frames that share pixels with each other.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dither_work.h"
#include "encoder_helpers.h"
#include "quorvel.h"

namespace {

struct frame_pixels {
  int width, height;
  std::vector<uint8_t> pixels;
};

// A direction over frames of their own storage, or over one shared block.
struct direction_of {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::vector<uint8_t *>> rows;
  std::vector<quorvel_frame> frames;
  quorvel_direction direction{};

  // `alias_from`: frames from this index on use the storage of the frame
  // that many places earlier (the same pixels twice), when not negative.
  direction_of(const std::vector<frame_pixels> &shapes, int alias_from = -1) {
    storage.resize(shapes.size());
    rows.resize(shapes.size());
    frames.assign(shapes.size() + 1, quorvel_frame{});
    for (size_t i = 0; i < shapes.size(); ++i) {
      const size_t w = static_cast<size_t>(shapes[i].width);
      const bool alias = alias_from >= 0 && i >= static_cast<size_t>(alias_from);
      if (!alias) storage[i] = shapes[i].pixels;
      uint8_t *base = alias ? storage[i - static_cast<size_t>(alias_from)].data() : storage[i].data();
      for (int y = 0; y < shapes[i].height; ++y) rows[i].push_back(base + w * static_cast<size_t>(y));
      frames[i].width = shapes[i].width;
      frames[i].height = shapes[i].height;
      frames[i].rows = rows[i].data();
    }
    direction.frames = frames.data();
  }

  std::vector<uint8_t> shown(size_t i) const {
    std::vector<uint8_t> out;
    for (int y = 0; y < frames[i].height; ++y)
      out.insert(out.end(), frames[i].rows[y], frames[i].rows[y] + frames[i].width);
    return out;
  }
};

// What the hook saw.
struct hook_log {
  const direction_of *direction = nullptr;
  uint32_t threads = 1;
  std::vector<std::atomic<int>> calls;
  std::vector<std::vector<uint8_t>> seen;  // each entry written by its frame's call alone
  std::vector<std::atomic<int>> busy;      // per worker
  std::atomic<int> wrong_worker{0}, worker_overlap{0};
  std::vector<uint32_t> order;  // filled under `order_lock`
  std::atomic<int> order_lock{0};

  hook_log(const direction_of *d, size_t frames, uint32_t thread_count)
      : direction(d), threads(thread_count), calls(frames), seen(frames),
        busy(QUORVEL_MOST_THREADS) {}
};

void record_frame(void *user, uint32_t frame, uint32_t worker) {
  hook_log &log = *static_cast<hook_log *>(user);
  if (worker >= std::max(1u, log.threads) || worker >= QUORVEL_MOST_THREADS) {
    ++log.wrong_worker;
    return;
  }
  if (log.busy[worker].exchange(1) != 0) ++log.worker_overlap;
  ++log.calls[frame];
  log.seen[frame] = log.direction->shown(frame);
  while (log.order_lock.exchange(1) != 0) {
  }
  log.order.push_back(frame);
  log.order_lock.store(0);
  log.busy[worker].store(0);
}

struct outcome {
  int16_t status;
  std::string out, err;
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<uint8_t> used;
  std::vector<uint32_t> hook_order;
  std::vector<std::vector<uint8_t>> seen;  // by the hook
};

// The program's measure for large frames, with a thread for every small
// frame, so that the tests' few small frames take many threads.
constexpr quorvel_work_measure SMALL_FRAMES_SPREAD = {QUORVEL_PIXELS_PER_THREAD, 0};
// Every frame shared out by rows, whatever its size.
constexpr quorvel_work_measure ALL_BY_ROWS = {0, 0};

// The context's one direction over `copy`, its frames' boxes found.
void use_direction(quorvel_context *ctx, size_t num_frames, direction_of *copy) {
  ctx->num_directions = 1;
  ctx->num_frames = static_cast<uint32_t>(num_frames);
  ctx->directions = &copy->direction;
  EXPECT_EQ(quorvel_find_boxes(ctx), 0);
}

// The stage's status and console text, with the options and measure given.
outcome run_captured(quorvel_context *ctx, const quorvel_dither_options &options,
                     const quorvel_work_measure &measure) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome o;
  o.status = quorvel_dither_direction_measured(ctx, 0, options, measure);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// One run of the stage on a fresh copy of the frames, with the hook, on
// `threads` threads and the measure of work given.
outcome run(quorvel_context *ctx, const std::vector<frame_pixels> &shapes, uint32_t threads,
            const quorvel_work_measure &measure, int alias_from = -1) {
  direction_of copy(shapes, alias_from);
  use_direction(ctx, shapes.size(), &copy);
  hook_log log(&copy, shapes.size(), threads);
  const quorvel_dither_options options{threads, 0, {record_frame, &log, nullptr, nullptr}, {}};
  outcome o = run_captured(ctx, options, measure);
  for (size_t f = 0; f < shapes.size(); ++f) {
    o.pixels.push_back(copy.shown(f));
    EXPECT_EQ(log.calls[f].load(), 1) << "frame " << f;
    // What the hook saw is the frame as the stage left it (unless a later
    // frame over the same pixels rewrote them).
    if (alias_from < 0) {
      EXPECT_EQ(log.seen[f], o.pixels.back()) << "frame " << f;
    }
  }
  EXPECT_EQ(log.wrong_worker.load(), 0);
  EXPECT_EQ(log.worker_overlap.load(), 0);
  o.used.assign(copy.direction.colors_used, copy.direction.colors_used + 256);
  o.hook_order = log.order;
  o.seen = log.seen;
  return o;
}

void expect_same_output(const outcome &got, const outcome &want, const std::string &what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.pixels, want.pixels) << what;
  EXPECT_EQ(got.used, want.used) << what;
  EXPECT_EQ(got.out, want.out) << what;
  EXPECT_EQ(got.err, want.err) << what;
}

void expect_same(const outcome &got, const outcome &want, const std::string &what) {
  expect_same_output(got, want, what);
  EXPECT_EQ(got.seen, want.seen) << what;
}

// Noise over `colors` colours with transparent margins; an all-transparent
// frame when `colors` is 0.
frame_pixels random_frame(std::mt19937 &rng, int width, int height, int colors) {
  std::uniform_int_distribution<int> pick(0, std::max(colors, 1) - 1), margin(0, 9);
  frame_pixels f{width, height, {}};
  const int left = margin(rng), top = margin(rng), right = margin(rng), bottom = margin(rng);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool outside =
          colors == 0 || x < left || y < top || x >= width - right || y >= height - bottom;
      f.pixels.push_back(static_cast<uint8_t>(outside ? 7 : pick(rng)));
    }
  return f;
}

const uint32_t THREAD_COUNTS[] = {2, 3, 4, 8, 15};

TEST(FrameHook, SmallFramesWholeOnThePool) {
  // Hundreds of frames under the size that is shared out by rows, several
  // walked at a time, with empty and all-transparent frames among them.
  std::mt19937 rng(2020);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_pixels> shapes;
  std::uniform_int_distribution<int> side(1, 200);
  for (int f = 0; f < 260; ++f) {
    const int kind = f % 40;
    if (kind == 5) shapes.push_back({0, 0, {}});
    else if (kind == 6) shapes.push_back(random_frame(rng, 30, 20, 0));
    else shapes.push_back(random_frame(rng, side(rng), side(rng) % 120 + 1, f % 3 ? 40 : 256));
  }
  const outcome one = run(ctx.get(), shapes, 1, SMALL_FRAMES_SPREAD);
  std::vector<uint32_t> in_order(shapes.size());
  for (uint32_t f = 0; f < in_order.size(); ++f) in_order[f] = f;
  EXPECT_EQ(one.hook_order, in_order);  // one thread finishes frames in turn
  for (uint32_t threads : THREAD_COUNTS)
    expect_same(run(ctx.get(), shapes, threads, SMALL_FRAMES_SPREAD), one,
                std::to_string(threads) + " threads");
}

TEST(FrameHook, LargeAndSmallFramesMixed) {
  // Frames shared out by rows (finished by a pool thread while the next is
  // walked) between runs of small ones, and the same frames all shared out.
  std::mt19937 rng(77);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_pixels> shapes;
  for (int f = 0; f < 14; ++f) {
    if (f % 4 == 1) shapes.push_back(random_frame(rng, 330, 260, f % 2 ? 24 : 256));
    else shapes.push_back(random_frame(rng, 40 + 11 * f, 30 + 7 * f, 64));
  }
  const outcome one = run(ctx.get(), shapes, 1, SMALL_FRAMES_SPREAD);
  for (uint32_t threads : THREAD_COUNTS) {
    expect_same(run(ctx.get(), shapes, threads, SMALL_FRAMES_SPREAD), one,
                std::to_string(threads) + " threads");
    expect_same(run(ctx.get(), shapes, threads, ALL_BY_ROWS), one,
                std::to_string(threads) + " threads, every frame by rows");
  }
}

TEST(FrameHook, FramesSharingPixelsGoInOrder) {
  // The last frames are the first ones again, over the same pixels: each
  // is walked over what the earlier one left, so they go one after the
  // other, and the hook sees them in turn.
  std::mt19937 rng(31);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_pixels> shapes;
  for (int f = 0; f < 6; ++f) shapes.push_back(random_frame(rng, 90, 80, 256));
  const outcome one = run(ctx.get(), shapes, 1, SMALL_FRAMES_SPREAD, 3);
  for (uint32_t threads : {4u, 8u}) {
    const outcome many = run(ctx.get(), shapes, threads, SMALL_FRAMES_SPREAD, 3);
    expect_same(many, one, std::to_string(threads) + " threads");
    EXPECT_EQ(many.hook_order, one.hook_order);
  }
}

// ------------------------------------------------------------------ bands

// What the band hooks saw of one frame.
struct frame_bands_seen {
  uint32_t begun_with = 0;  // the count bands_begin gave, 0 if never called
  struct band {
    std::atomic<int> calls{0};
    int32_t first_row = -1, end_row = -1;
    std::vector<uint8_t> pixels;  // the band's rows as the call saw them
  };
  std::unique_ptr<band[]> bands;
  std::atomic<uint32_t> bands_done{0};
  int bands_done_at_frame = -1;  // when frame_done came
};

struct band_log {
  const direction_of *direction;
  std::vector<frame_bands_seen> frames;
  bool (*wanted)(uint32_t frame);
};

bool begin_bands(void *user, uint32_t frame, uint32_t bands) {
  band_log &log = *static_cast<band_log *>(user);
  frame_bands_seen &seen = log.frames[frame];
  seen.begun_with = bands;
  seen.bands.reset(new frame_bands_seen::band[bands]);
  return log.wanted(frame);
}

void record_band(void *user, uint32_t frame, uint32_t band, int32_t first_row, int32_t end_row,
                 uint32_t) {
  band_log &log = *static_cast<band_log *>(user);
  frame_bands_seen &seen = log.frames[frame];
  frame_bands_seen::band &b = seen.bands[band];
  ++b.calls;
  b.first_row = first_row;
  b.end_row = end_row;
  const quorvel_frame &f = log.direction->frames[frame];
  for (int32_t y = first_row; y < end_row; ++y)
    b.pixels.insert(b.pixels.end(), f.rows[y], f.rows[y] + f.width);
  ++seen.bands_done;
}

void frame_after_bands(void *user, uint32_t frame, uint32_t) {
  band_log &log = *static_cast<band_log *>(user);
  log.frames[frame].bands_done_at_frame = static_cast<int>(log.frames[frame].bands_done.load());
}

bool every_frame(uint32_t) { return true; }
bool odd_frames(uint32_t frame) { return frame % 2 == 1; }

// The stage with the band hooks on: the outcome, and for each frame the
// bands as they came, checked against the frame's final pixels.
outcome run_with_bands(quorvel_context *ctx, const std::vector<frame_pixels> &shapes,
                       uint32_t threads, const quorvel_work_measure &measure,
                       bool (*wanted)(uint32_t), std::vector<uint32_t> *band_counts) {
  direction_of copy(shapes);
  use_direction(ctx, shapes.size(), &copy);
  band_log log{&copy, std::vector<frame_bands_seen>(shapes.size()), wanted};
  const quorvel_dither_options options{
      threads, 0, {frame_after_bands, &log, begin_bands, record_band}, {}};
  outcome o = run_captured(ctx, options, measure);
  band_counts->clear();
  for (size_t f = 0; f < shapes.size(); ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    o.pixels.push_back(copy.shown(f));
    const frame_bands_seen &seen = log.frames[f];
    const bool banded = seen.begun_with > 0 && wanted(static_cast<uint32_t>(f));
    band_counts->push_back(banded ? seen.begun_with : 0);
    EXPECT_EQ(seen.bands_done_at_frame, banded ? static_cast<int>(seen.begun_with) : 0);
    if (!banded) continue;
    // The bands cover the rows in order, each once, with its final pixels.
    int32_t next_row = 0;
    for (uint32_t b = 0; b < seen.begun_with; ++b) {
      const frame_bands_seen::band &band = seen.bands[b];
      EXPECT_EQ(band.calls.load(), 1) << "band " << b;
      EXPECT_EQ(band.first_row, next_row) << "band " << b;
      EXPECT_GT(band.end_row, band.first_row) << "band " << b;
      if (band.first_row != next_row || band.end_row <= band.first_row ||
          band.end_row > shapes[f].height)
        break;
      next_row = band.end_row;
      const size_t width = static_cast<size_t>(shapes[f].width);
      const std::vector<uint8_t> &final_pixels = o.pixels.back();
      EXPECT_TRUE(std::equal(band.pixels.begin(), band.pixels.end(),
                             final_pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(band.first_row) * width),
                             final_pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(band.end_row) * width)))
          << "band " << b;
    }
    EXPECT_EQ(next_row, shapes[f].height);
  }
  o.used.assign(copy.direction.colors_used, copy.direction.colors_used + 256);
  return o;
}

TEST(FrameHook, BandsCoverTheRowsInOrderWithTheirFinalPixels) {
  // Large frames with margins cleared band by band, odd heights, a frame
  // one pixel wide and one of a single row of cells, between a small frame
  // and an all-transparent one (walked whole: no bands, but when every
  // frame is shared out by rows).
  std::mt19937 rng(404);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_pixels> shapes;
  shapes.push_back(random_frame(rng, 330, 261, 256));
  shapes.push_back(random_frame(rng, 50, 40, 64));
  shapes.push_back(random_frame(rng, 257, 331, 24));
  // Noise without margins, so that a frame one pixel wide keeps pixels.
  const auto noise = [&rng](int width, int height) {
    frame_pixels f{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    for (uint8_t &p : f.pixels) p = static_cast<uint8_t>(rng() % 200);
    return f;
  };
  shapes.push_back(noise(1, 70001));
  shapes.push_back(noise(40000, 2));
  shapes.push_back(random_frame(rng, 300, 300, 0));
  shapes.push_back(random_frame(rng, 333, 253, 256));
  const outcome one = run(ctx.get(), shapes, 1, SMALL_FRAMES_SPREAD);
  std::vector<uint32_t> band_counts;
  const outcome alone = run_with_bands(ctx.get(), shapes, 1, SMALL_FRAMES_SPREAD, every_frame, &band_counts);
  expect_same_output(alone, one, "1 thread");
  EXPECT_EQ(band_counts, std::vector<uint32_t>(shapes.size(), 0)) << "one thread hands over no bands";
  for (uint32_t threads : THREAD_COUNTS) {
    const std::string what = std::to_string(threads) + " threads";
    expect_same_output(
        run_with_bands(ctx.get(), shapes, threads, SMALL_FRAMES_SPREAD, every_frame, &band_counts),
        one, what);
    // Bands for the large frames with pixels; the single row of cells is one.
    for (size_t f = 0; f < shapes.size(); ++f)
      EXPECT_EQ(band_counts[f] > 0, f != 1 && f != 5) << what << ", frame " << f;
    EXPECT_EQ(band_counts[4], 1u) << what;
    expect_same_output(run_with_bands(ctx.get(), shapes, threads, ALL_BY_ROWS, odd_frames, &band_counts),
                       one, what + ", every frame by rows, bands for odd frames");
    for (size_t f = 0; f < shapes.size(); ++f)
      EXPECT_EQ(band_counts[f] > 0, f % 2 == 1) << what << ", frame " << f;
  }
}

TEST(FrameHook, NoHookIsAsBefore) {
  std::mt19937 rng(5);
  auto ctx = enc::new_context();
  enc::random_colors(ctx.get(), rng);
  std::vector<frame_pixels> shapes;
  for (int f = 0; f < 40; ++f) shapes.push_back(random_frame(rng, 60, 50, 40));
  const outcome hooked = run(ctx.get(), shapes, 4, SMALL_FRAMES_SPREAD);
  direction_of copy(shapes);
  ctx->num_frames = static_cast<uint32_t>(shapes.size());
  ctx->directions = &copy.direction;
  ASSERT_EQ(quorvel_find_boxes(ctx.get()), 0);
  const enc::stage_run plain = enc::dither_captured_threads(ctx.get(), 0, 4, true);
  EXPECT_EQ(plain.err, hooked.err);
  EXPECT_EQ(plain.out, hooked.out);
  for (size_t f = 0; f < shapes.size(); ++f) EXPECT_EQ(copy.shown(f), hooked.pixels[f]);
}

}  // namespace
