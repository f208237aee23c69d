// A large frame is encoded in bands of rows, on whichever threads made the
// rows final, and its file is then written from the bands. The files are
// the graphics library's own PCX writer's (save_pcx, the oracle) byte for
// byte, whatever the bands' bounds (a band at every row, bands as the cell
// grid makes them, random ones, one band for all), the order the bands are
// encoded in and the threads that encode them, however much of the file
// the bands' threads write from the top as the bands come, and however
// the bands fall into their workers' regions and chunks of the store: on one-row
// and one-column frames, odd sizes, more bands than one gathering write
// takes, and runs and values from 0xC0 that meet at band edges. A write
// that fails part way is the frame's failure, as its whole write's would
// be, and leaves no temporary file. Frames beyond those that
// may hold bands at once are written whole, with the same bytes. The
// gathering write puts the pieces in order through every limit of a call
// and after signals that cut it short.
#include <allegro.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixtures.h"
#include "frame_output.h"
#include "gif_anim.h"
#include "platform.h"
#include "test_support.h"

namespace {

using pixel_rule = std::function<int(int x, int y)>;

struct frame_shape {
  int width, height;
  pixel_rule pixel;
};

// An animation of memory bitmaps, as the reader makes them.
class test_anim {
 public:
  explicit test_anim(const std::vector<frame_shape> &shapes) : frames_(shapes.size()) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      BITMAP *bmp = create_bitmap_ex(8, shapes[i].width, shapes[i].height);
      for (int y = 0; y < shapes[i].height; ++y)
        for (int x = 0; x < shapes[i].width; ++x)
          bmp->line[y][x] = static_cast<uint8_t>(shapes[i].pixel(x, y));
      frames_[i].w = static_cast<uint16_t>(shapes[i].width);
      frames_[i].h = static_cast<uint16_t>(shapes[i].height);
      frames_[i].bmp = bmp;
    }
    anim_.num_frames = static_cast<int32_t>(shapes.size());
    anim_.frames = frames_.data();
  }
  ~test_anim() {
    for (gif_frame &f : frames_) destroy_bitmap(f.bmp);
  }
  test_anim(const test_anim &) = delete;
  test_anim &operator=(const test_anim &) = delete;

  const gif_anim &anim() const { return anim_; }
  BITMAP *bitmap(size_t i) const { return frames_[i].bmp; }

 private:
  std::vector<gif_frame> frames_;
  gif_anim anim_{};
};

// The working folder is a fresh one while alive.
class in_fresh_folder {
 public:
  in_fresh_folder() {
    char *previous = getcwd(nullptr, 0);
    previous_ = previous != nullptr ? previous : ".";
    std::free(previous);
    const std::string dir = test_support::make_temp_dir();
    EXPECT_EQ(chdir(dir.c_str()), 0);
    // Room for every file the tests write at once, asked for once: a
    // larger room asked later keeps the smaller one for good, for an
    // interrupt that may be reading it.
    EXPECT_TRUE(brundal_reserve_temp_files(64));
  }
  ~in_fresh_folder() {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
  }
  in_fresh_folder(const in_fresh_folder &) = delete;
  in_fresh_folder &operator=(const in_fresh_folder &) = delete;

 private:
  std::string previous_;
};

void random_palette(uint32_t seed, RGB *palette) {
  std::mt19937 random(seed);
  for (int i = 0; i < 256; ++i) {
    palette[i].r = static_cast<unsigned char>(random() % 64);
    palette[i].g = static_cast<unsigned char>(random() % 64);
    palette[i].b = static_cast<unsigned char>(random() % 64);
  }
}

// The oracle's file of a bitmap.
std::vector<unsigned char> library_file(BITMAP *bmp, const RGB *palette) {
  EXPECT_EQ(save_pcx("oracle.pcx", bmp, palette), 0);
  std::vector<unsigned char> bytes = test_support::read_file("oracle.pcx");
  std::remove("oracle.pcx");
  return bytes;
}

std::string frame_name(uint32_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "gif_frame%03u.pcx", frame);
  return name;
}

// ------------------------------------------------------------- band bounds

// The first row of each band, from 0, then the height.
using band_bounds = std::vector<int32_t>;

band_bounds every_row(int height) {
  band_bounds b;
  for (int y = 0; y <= height; ++y) b.push_back(y);
  return b;
}

// As the cell grid makes them: a first band of `first` rows, then bands of
// four, the last taking in a single row left below it.
band_bounds cell_rows(int height, int first) {
  band_bounds b{0};
  int y = std::min(first, height);
  if (y + 1 == height) ++y;
  while (y < height) {
    b.push_back(y);
    y += 4;
    if (y + 1 == height) ++y;
  }
  b.push_back(height);
  return b;
}

band_bounds random_bands(int height, std::mt19937 &random) {
  band_bounds b{0};
  int y = 0;
  while (y < height) {
    y = std::min(height, y + 1 + static_cast<int>(random() % 9));
    b.push_back(y);
  }
  return b;
}

// The frame's bands encoded on `threads` threads, in an order drawn from
// `random` (or from the top down, when `in_order`), each thread taking the
// next band of that order.
void encode_bands(brundal_frame_files *files, uint32_t frame, const band_bounds &bounds,
                  unsigned threads, std::mt19937 &random, bool in_order = false) {
  const uint32_t count = static_cast<uint32_t>(bounds.size() - 1);
  std::vector<uint32_t> order(count);
  for (uint32_t b = 0; b < count; ++b) order[b] = b;
  if (!in_order) std::shuffle(order.begin(), order.end(), random);
  std::atomic<uint32_t> next{0};
  const auto work = [&](uint32_t worker) {
    for (uint32_t i = next++; i < count; i = next++)
      brundal_encode_frame_band(files, frame, order[i], bounds[order[i]], bounds[order[i] + 1],
                                worker);
  };
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(work, t);
  work(0);
  for (std::thread &t : others) t.join();
}

// ----------------------------------------------------------- frame content

// Every value; equal neighbours are rare and a quarter need a count byte.
pixel_rule noise(uint32_t seed) {
  return [seed](int x, int y) {
    uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^ seed;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<int>((h ^ (h >> 15)) & 0xFF);
  };
}

// The same value everywhere: each row one run, which must end at the row's
// end, band edge or not.
pixel_rule flat(int value) {
  return [value](int, int) { return value; };
}

// Long runs of values from 0xC0 up and below, which run on from the end of
// one row into the start of the next (the pixels in memory order).
pixel_rule runs_across_rows(int width, uint32_t seed) {
  static const int values[] = {0x00, 0x3F, 0xBF, 0xC0, 0xC1, 0xFE, 0xFF};
  return [width, seed](int x, int y) {
    const uint32_t index = static_cast<uint32_t>(y) * static_cast<uint32_t>(width) +
                           static_cast<uint32_t>(x);
    const uint32_t run = (index + seed) / 61;  // runs of 61 in memory order
    return values[(run * 2654435761u >> 7) % 7];
  };
}

// Rows of runs of 62, 63 and 64 bytes, from 0xC0 up: the count limit met
// at row ends.
pixel_rule runs_at_the_limit() {
  return [](int x, int y) {
    const int run = 62 + y % 3;
    return 0xC0 + (x / run + y) % 0x40;
  };
}

// ------------------------------------------------------------------- tests

// The bounds of the writes made before a frame's last band is done, and
// the sizes of the chunks and regions the bands' workers fill, for a test:
// 0 leaves the program's, but for the region, where PROGRAMS does (a region
// of 0 bytes puts every band in chunks).
constexpr size_t PROGRAMS = SIZE_MAX;
struct early_writes {
  size_t least, most;
  size_t chunk = 0;
  size_t region = PROGRAMS;
  void set(brundal_frame_files *files) const {
    if (least > 0) files->least_early_write = least;
    if (most > 0) files->most_early_write = most;
    if (chunk > 0) files->band_chunk_bytes = chunk;
    if (region != PROGRAMS) files->band_region_bytes = region;
  }
};

TEST(BandedFrames, TheLibrarysFileWhateverTheBandsOrderAndThreads) {
  brundal_start_library();
  const in_fresh_folder folder;
  std::mt19937 random(2021);
  const std::vector<frame_shape> shapes = {
      {1, 1, flat(0xC7)},
      {1, 300, noise(1)},
      {300, 1, runs_across_rows(300, 3)},
      {2, 3, noise(2)},
      {63, 5, flat(0x21)},
      {64, 9, runs_at_the_limit()},
      {65, 301, runs_across_rows(65, 5)},
      {127, 600, noise(3)},  // more bands than one gathering write takes
      {190, 77, runs_at_the_limit()},
      {1165, 37, runs_across_rows(1165, 9)},
  };
  RGB palette[256];
  random_palette(11, palette);
  for (const frame_shape &shape : shapes) {
    const int height = shape.height;
    SCOPED_TRACE(testing::Message() << shape.width << "x" << height);
    // The frame as the last of its animation, whose bands' threads write
    // all they find, and as one with a frame after it, where each writes
    // up to a bound.
    const test_anim alone({shape});
    const test_anim followed({shape, {1, 1, flat(0)}});
    const std::vector<unsigned char> want = library_file(alone.bitmap(0), palette);
    ASSERT_GT(want.size(), 128u + 769u);
    const band_bounds kinds[] = {every_row(height), cell_rows(height, 1), cell_rows(height, 3),
                                 cell_rows(height, 5), random_bands(height, random),
                                 band_bounds{0, height}};
    // The bands done from the top written as soon as they are, one band
    // a call or all that are done, once a few rows' worth are, or as the
    // program does; each worker's bands in a region of its own (the
    // program's, or one that a few bands fill) and then in chunks, or in
    // chunks alone: chunks that no band fits (every band in room of its
    // own), that take a few bands each, or some bands and not others.
    const early_writes ways[] = {{1, 1},
                                 {1, SIZE_MAX},
                                 {700, 5000},
                                 {0, 0},
                                 {1, SIZE_MAX, 1, 0},
                                 {700, 5000, 2000, 0},
                                 {0, 0, 9000, 0},
                                 {1, SIZE_MAX, 3000, 5000},
                                 {0, 0, 0, 700}};
    for (const band_bounds &bounds : kinds)
      for (const unsigned threads : {1u, 3u, 8u})
        for (const early_writes &early : ways)
          for (const bool in_order : {false, true})
            for (const test_anim *frames : {&alone, &followed}) {
              SCOPED_TRACE(testing::Message() << bounds.size() - 1 << " bands, " << threads
                                              << " threads, early writes from " << early.least
                                              << " to " << early.most << " bytes, chunks of "
                                              << early.chunk << ", regions of " << early.region
                                              << (in_order ? ", in order" : "")
                                              << (frames == &alone ? "" : ", a frame after it"));
              brundal_frame_files files;
              // At least as many workers as frames, so that the first frame
              // is among the last ones, which may hold bands.
              ASSERT_TRUE(
                  brundal_open_frame_files(&files, frames->anim(), palette, std::max(threads, 2u)));
              early.set(&files);
              const uint32_t frame = 0;
              ASSERT_TRUE(
                  brundal_begin_frame_bands(&files, frame, static_cast<uint32_t>(bounds.size() - 1)));
              encode_bands(&files, frame, bounds, threads, random, in_order);
              brundal_write_frame_file(&files, frame, threads - 1);
              EXPECT_EQ(test_support::read_file(frame_name(frame)), want);
              std::remove(frame_name(frame).c_str());
            }
  }
}

TEST(BandedFrames, AFileBegunForAFrameNeverDoneIsRemoved) {
  // Every band written as it comes, then the frame given up: the files'
  // end leaves no temporary file behind.
  brundal_start_library();
  const in_fresh_folder folder;
  std::mt19937 random(3);
  const test_anim frames({{300, 200, noise(6)}});
  RGB palette[256];
  random_palette(14, palette);
  const band_bounds bounds = cell_rows(200, 2);
  const auto entries = [] {
    return std::distance(std::filesystem::directory_iterator("."),
                         std::filesystem::directory_iterator());
  };
  for (const bool unnamed_allowed : {true, false}) {
    SCOPED_TRACE(unnamed_allowed ? "unnamed files allowed" : "named files only");
    brundal_allow_unnamed_frame_files(unnamed_allowed);
    const bool unnamed = unnamed_allowed && drv::folder_takes_unnamed_files(".");
    {
      brundal_frame_files files;
      ASSERT_TRUE(brundal_open_frame_files(&files, frames.anim(), palette, 3));
      files.least_early_write = 1;
      ASSERT_TRUE(brundal_begin_frame_bands(&files, 0, static_cast<uint32_t>(bounds.size() - 1)));
      encode_bands(&files, 0, bounds, 3, random, true);
      // The begun file: open without a name, or under its temporary name.
      EXPECT_EQ(drv::unnamed_files_held(getpid(), ".").size(), unnamed ? 1u : 0u);
      EXPECT_EQ(entries(), unnamed ? 0 : 1);
    }
    EXPECT_TRUE(drv::unnamed_files_held(getpid(), ".").empty());
    EXPECT_EQ(entries(), 0);
  }
  brundal_allow_unnamed_frame_files(true);
}

TEST(BandedFrames, FramesBeyondThoseHoldingBandsAreWrittenWhole) {
  // Every frame begun before any is written: the first ones hold bands,
  // the later ones are refused theirs and encoded whole when written; the
  // files are the oracle's either way, in frame order.
  brundal_start_library();
  const in_fresh_folder folder;
  std::mt19937 random(5);
  std::vector<frame_shape> shapes;
  for (int f = 0; f < 12; ++f) shapes.push_back({97 + f, 41 + 3 * f, noise(static_cast<uint32_t>(f))});
  const test_anim frames(shapes);
  RGB palette[256];
  random_palette(12, palette);
  brundal_frame_files files;
  // As many workers as frames, so that every frame is among the last ones.
  ASSERT_TRUE(brundal_open_frame_files(&files, frames.anim(), palette, 12));
  std::vector<bool> banded;
  for (uint32_t f = 0; f < shapes.size(); ++f) {
    const band_bounds bounds = cell_rows(shapes[f].height, 2);
    banded.push_back(brundal_begin_frame_bands(&files, f, static_cast<uint32_t>(bounds.size() - 1)));
    if (banded.back()) encode_bands(&files, f, bounds, 4, random);
  }
  EXPECT_TRUE(banded.front());
  EXPECT_FALSE(banded.back());
  for (uint32_t f = 0; f < shapes.size(); ++f) brundal_write_frame_file(&files, f, f % 4);
  EXPECT_TRUE(brundal_report_frame_files(&files));
  for (uint32_t f = 0; f < shapes.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(test_support::read_file(frame_name(f)), library_file(frames.bitmap(f), palette));
  }
  // Written frames give their bands back: a frame begun now holds bands.
  EXPECT_TRUE(brundal_begin_frame_bands(&files, 0, 1));
}

// Lowers the largest file size the process may write while alive, with
// the limit's signal ignored so that a write past it fails (EFBIG).
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = previous_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~file_size_limit() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &previous_), 0);
    signal(SIGXFSZ, previous_handler_);
  }
  file_size_limit(const file_size_limit &) = delete;
  file_size_limit &operator=(const file_size_limit &) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST(BandedFrames, AWriteThatFailsPartWayIsTheFramesFailure) {
  // A large frame whose file passes the size limit a third of the way in,
  // then a small one: the large frame's failure is reported as its whole
  // write's would be, whether its bands went into the file as they came
  // (every band, or in writes of a few rows' worth) or at the end, or the
  // frame was written whole; no temporary file is left, and the small
  // frame is still written.
  brundal_start_library();
  const in_fresh_folder folder;
  std::mt19937 random(77);
  const test_anim frames({{1165, 300, noise(4)}, {40, 30, noise(5)}});
  RGB palette[256];
  random_palette(13, palette);
  const std::vector<unsigned char> small_file = library_file(frames.bitmap(1), palette);
  const size_t large_size = library_file(frames.bitmap(0), palette).size();
  const std::string want_line = "brundal: " + frame_name(0) + ": " + std::strerror(EFBIG) + "\n";
  const band_bounds bounds = cell_rows(300, 2);
  struct way {
    bool banded;
    early_writes early;
    bool in_order;
  };
  const way ways[] = {{true, {1, 1}, true},       {true, {1, SIZE_MAX}, false},
                      {true, {5000, 20000}, true}, {true, {0, 0}, false},
                      {true, {1, SIZE_MAX, 3000, 0}, false}, {true, {1, SIZE_MAX, 0, 900}, true},
                      {false, {0, 0}, false}};
  for (const way &w : ways)
    for (const unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << (w.banded ? "banded" : "whole") << ", early writes from "
                                      << w.early.least << " to " << w.early.most
                                      << (w.in_order ? ", in order, " : ", ") << threads
                                      << " threads");
      bool reported = true;
      std::string err;
      {
        const file_size_limit limit(large_size / 3);
        brundal_frame_files files;
        // At least as many workers as frames, so that the first frame is
        // among the last ones, which may hold bands.
        ASSERT_TRUE(brundal_open_frame_files(&files, frames.anim(), palette, std::max(threads, 2u)));
        w.early.set(&files);
        if (w.banded) {
          ASSERT_TRUE(brundal_begin_frame_bands(&files, 0, static_cast<uint32_t>(bounds.size() - 1)));
          encode_bands(&files, 0, bounds, threads, random, w.in_order);
        }
        brundal_write_frame_file(&files, 0, 0);
        brundal_write_frame_file(&files, 1, threads - 1);
        testing::internal::CaptureStderr();
        reported = brundal_report_frame_files(&files);
        err = testing::internal::GetCapturedStderr();
      }
      EXPECT_FALSE(reported);
      EXPECT_EQ(err, want_line);
      std::vector<std::string> names;
      for (const auto &entry : std::filesystem::directory_iterator("."))
        names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{frame_name(1)});
      EXPECT_EQ(test_support::read_file(frame_name(1)), small_file);
      std::remove(frame_name(1).c_str());
    }
}

TEST(BandedFrames, PiecesWrittenInOrderThroughEveryBoundary) {
  // Empty pieces, a piece alone, and more pieces than one gathering write
  // takes, into a file whose bytes are then read back.
  const in_fresh_folder folder;
  std::vector<std::vector<unsigned char>> storage;
  std::mt19937 random(8);
  for (int i = 0; i < 2500; ++i) {
    std::vector<unsigned char> piece(i % 7 == 3 ? 0 : 1 + random() % 300);
    for (unsigned char &b : piece) b = static_cast<unsigned char>(random());
    storage.push_back(piece);
  }
  for (const size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{1024}, size_t{1025}, storage.size()}) {
    SCOPED_TRACE(count);
    std::vector<brundal_bytes> pieces;
    std::vector<unsigned char> want;
    for (size_t i = 0; i < count; ++i) {
      pieces.push_back({storage[i].data(), storage[i].size()});
      want.insert(want.end(), storage[i].begin(), storage[i].end());
    }
    std::string name;
    const int fd = brundal_create_temp_file("pieces", &name);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(brundal_write_pieces(fd, pieces.data(), pieces.size()));
    EXPECT_TRUE(brundal_close(fd));
    EXPECT_EQ(test_support::read_file(name), want);
    brundal_remove_temp_file(name);
  }
}

void on_signal(int) {}

TEST(BandedFrames, PiecesCutShortBySignalsGoOnWhereTheyStopped) {
  // Into a pipe that a slow reader empties while it signals the writer
  // (no restart): the gathering writes come back short part way through
  // pieces, and what arrives is still every piece, in order.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  struct sigaction action {}, previous {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::mt19937 random(13);
  std::vector<std::vector<unsigned char>> storage(3000);
  std::vector<brundal_bytes> pieces;
  std::vector<unsigned char> want;
  for (std::vector<unsigned char> &piece : storage) {
    piece.resize(random() % 3000);
    for (unsigned char &b : piece) b = static_cast<unsigned char>(random());
    pieces.push_back({piece.data(), piece.size()});
    want.insert(want.end(), piece.begin(), piece.end());
  }
  std::atomic<int> written{-1};
  std::thread writer([&] {
    written.store(brundal_write_pieces(ends[1], pieces.data(), pieces.size()) ? 1 : 0);
    close(ends[1]);
  });
  std::vector<unsigned char> got;
  unsigned char block[4096];
  for (int reads = 1;; ++reads) {
    const ssize_t n = read(ends[0], block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), block, block + n);
    if (reads % 8 == 0 && written.load() < 0) pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(written.load(), 1);
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}

}  // namespace
