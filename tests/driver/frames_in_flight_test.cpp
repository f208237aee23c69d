// Frames written while later frames are dithered: on every thread count the
// same files and the same text; the files that cannot be written reported
// in frame order, ten at most and then a count; a folder that takes no file
// refused before the GIF is read; an interrupt, or a dithering that fails
// part-way, leaving no temporary file of those in flight and only whole
// frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

// Noise over many colours, so that cells are reduced and files are large.
gif_image noise_image(uint16_t width, uint16_t height, uint32_t seed) {
  return full_image(width, height, [&seed](int, int) {
    seed = seed * 1103515245u + 12345u;
    return 1 + static_cast<int>((seed >> 16) % 220);
  });
}

// Large frames (shared out by rows, each written by a pool thread while the
// next is dithered) between runs of small ones (dithered whole, several at
// a time).
gif_file mixed_sizes() {
  gif_file gif;
  gif.width = 512;
  gif.height = 400;
  gif.global_table = test_palette();
  for (int i = 0; i < 18; ++i) {
    if (i % 5 == 2)
      gif.images.push_back(noise_image(512, 400, static_cast<uint32_t>(i)));
    else
      gif.images.push_back(noise_image(static_cast<uint16_t>(20 + 9 * i), static_cast<uint16_t>(16 + 5 * i),
                                       static_cast<uint32_t>(i)));
  }
  return gif;
}

// Enough small frames that the program gives them more than one thread.
gif_file many_small_frames() {
  gif_file gif;
  gif.width = 128;
  gif.height = 128;
  gif.global_table = test_palette();
  for (int i = 0; i < 1100; ++i)
    gif.images.push_back(full_image(128, 128, [i](int x, int y) { return 1 + (x / 3 + y / 5 + i) % 200; }));
  return gif;
}

struct run_output {
  test_support::run_result result;
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> files;
};

run_output run_with_threads(const std::string &gif_path, const char *threads) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  fs::copy_file(gif_path, dir + "/in.gif");
  test_support::run_options options;
  if (threads != nullptr)
    options.set_env.emplace_back("BRUNDAL_THREADS", threads);
  else
    options.unset_env.push_back("BRUNDAL_THREADS");
  run_output o;
  o.result = run_brundal({"in.gif"}, dir, options);
  o.names = folder_entries(dir);
  for (const std::string &name : output_files(dir)) o.files.push_back(test_support::read_file(dir + "/" + name));
  return o;
}

TEST(FramesInFlight, EveryThreadCountWritesTheSameFilesAndText) {
  const std::string source = test_support::make_temp_dir();
  test_support::write_file(source + "/mixed.gif", build_gif(mixed_sizes()));
  test_support::write_file(source + "/small.gif", build_gif(many_small_frames()));
  for (const std::string &gif : {source + "/mixed.gif", source + "/small.gif"}) {
    SCOPED_TRACE(gif);
    const run_output one = run_with_threads(gif, "1");
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    ASSERT_FALSE(one.files.empty());
    for (const std::vector<unsigned char> &file : one.files) ASSERT_EQ(pcx_fault(file), "");
    for (const char *threads : {"2", "3", "8", "15", static_cast<const char *>(nullptr)}) {
      SCOPED_TRACE(threads == nullptr ? "default threads" : threads);
      const run_output many = run_with_threads(gif, threads);
      EXPECT_EQ(many.result.status, 0) << many.result.err;
      EXPECT_EQ(many.names, one.names);
      EXPECT_TRUE(many.files == one.files);
      EXPECT_EQ(mask_run_text(many.result.out), mask_run_text(one.result.out));
      EXPECT_EQ(mask_run_text(many.result.err), mask_run_text(one.result.err));
    }
  }
}

// Entries named after a frame but not ending as one: temporary files.
std::vector<std::string> temporary_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : folder_entries(dir))
    if (name.rfind("gif_frame", 0) == 0 && name.find(".pcx") != name.size() - 4) found.push_back(name);
  return found;
}

// The failure lines for frames `first` on, all of them folders by name.
std::string failure_lines(int first, int last) {
  std::string lines;
  for (int f = first; f <= last; ++f) lines += "brundal: " + frame_file_name(f) + ": Is a directory\n";
  return lines;
}

TEST(FramesInFlight, FailuresInFrameOrderTenAtMostThenTheCount) {
  struct failure_case {
    int frames, failed_from, failed_to;  // frames failed_from to failed_to - 1 fail
    std::string tail;  // the end of standard error
  };
  const failure_case cases[] = {
      {12, 1, 12, failure_lines(1, 10) + "brundal: 1 more frame file could not be written\n"},
      {16, 1, 16, failure_lines(1, 10) + "brundal: 5 more frame files could not be written\n"},
      {11, 1, 11, failure_lines(1, 10)},
      {6, 3, 6, failure_lines(3, 5)},
      // Frames after the failed one, perhaps waiting for it, still take
      // their names.
      {6, 2, 3, failure_lines(2, 2)},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, failing from " << c.failed_from
                                    << " to " << c.failed_to - 1);
    gif_file gif;
    gif.width = 400;
    gif.height = 330;
    gif.global_table = test_palette();
    for (int i = 0; i < c.frames; ++i) gif.images.push_back(noise_image(400, 330, static_cast<uint32_t>(i)));
    std::string first_err;
    for (const char *threads : {"1", "8"}) {
      SCOPED_TRACE(threads);
      const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
      test_support::write_file(dir + "/in.gif", build_gif(gif));
      for (int f = c.failed_from; f < c.failed_to; ++f) fs::create_directory(dir + "/" + frame_file_name(f));
      test_support::run_options options;
      options.set_env.emplace_back("BRUNDAL_THREADS", threads);
      const auto r = run_brundal({"in.gif"}, dir, options);
      EXPECT_EQ(r.status, 1);
      ASSERT_GE(r.err.size(), c.tail.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << r.err;
      // Nothing but the failures after the timing line.
      const size_t timing = r.err.rfind("timing of dithering");
      ASSERT_NE(timing, std::string::npos);
      EXPECT_EQ(r.err.substr(r.err.find('\n', timing) + 1), c.tail);
      // The other frames are written, whole, and nothing else is left.
      for (int f = 0; f < c.frames; ++f) {
        if (f >= c.failed_from && f < c.failed_to) continue;
        EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + frame_file_name(f))), "") << f;
      }
      EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
      if (first_err.empty()) first_err = mask_run_text(r.err);
      EXPECT_EQ(mask_run_text(r.err), first_err);
    }
  }
}

// Large frames on many threads, several files being written at once: an
// interrupt at any moment of the writing removes every temporary file.
// Whatever the moment of each signal, the folder must hold whole frames
// only; the moments are spread over the run so that many of them fall
// while files are written.
TEST(FramesInFlight, AnInterruptLeavesNoTemporaryFileOfThoseInFlight) {
  gif_file gif;
  gif.width = 640;
  gif.height = 480;
  gif.global_table = test_palette();
  for (int i = 0; i < 24; ++i) gif.images.push_back(noise_image(640, 480, static_cast<uint32_t>(i)));
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  test_support::run_options options;
  options.set_env.emplace_back("BRUNDAL_THREADS", "8");
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    remove_outputs(dir);
    for (const std::string &name : temporary_files(dir)) fs::remove(dir + "/" + name);
    const auto program = start_brundal({"in.gif"}, dir, options);
    // From the first frame file on, a little later at each trial.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(dir + "/" + frame_file_name(0)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * trial));
    kill(program.pid, SIGTERM);
    const auto r = test_support::finish_program(program, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 0) << r.status << r.err;
    EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
    for (const std::string &name : output_files(dir))
      EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + name)), "") << name;
  }
}

// Frames of four colours a cell, quick to dither: `count` of them, each
// `width` by `height`.
gif_file plain_frames(int count, uint16_t width, uint16_t height) {
  gif_file gif;
  gif.width = width;
  gif.height = height;
  gif.global_table = test_palette();
  for (int i = 0; i < count; ++i)
    gif.images.push_back(full_image(width, height, [i](int x, int y) { return 1 + (i + x / 4 + y * 3) % 200; }));
  return gif;
}

// The dithering stage fails at one frame (BRUNDAL_TEST_FAIL_AT_FRAME) once
// frames were handed out: that frame is never written, and the frames
// after it, written, wait for it. The run fails as a failed stage does, and
// leaves no temporary file: none of the frames waiting, nor the first
// frame's file made beforehand, nor a file begun from a frame's bands. As
// after an interrupt, the frames that took their names stay, each whole;
// a frame waiting for the failed one never replaces the file of its name.
TEST(FramesInFlight, ADitheringThatFailsPartWayLeavesNoTemporaryFile) {
  const std::string source = test_support::make_temp_dir();
  // Small frames, dithered whole on one thread; large ones, shared out by
  // rows over two threads, the last two encoded in bands.
  test_support::write_file(source + "/small.gif", build_gif(plain_frames(24, 96, 96)));
  test_support::write_file(source + "/large.gif", build_gif(plain_frames(6, 320, 240)));
  const struct {
    const char *gif;
    int frames;
    int failing;
  } cases[] = {{"small.gif", 24, 0}, {"small.gif", 24, 9}, {"small.gif", 24, 23},
               {"large.gif", 6, 0},  {"large.gif", 6, 1},  {"large.gif", 6, 4},
               {"large.gif", 6, 5}};
  const std::vector<unsigned char> old_file = palette_pcx(test_palette());
  for (const auto &c : cases)
    for (const bool named : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.gif << " failing at frame " << c.failing
                                      << (named ? ", named files" : ", unnamed where possible"));
      const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
      fs::copy_file(source + "/" + c.gif, dir + "/in.gif");
      const std::string after_failing = dir + "/" + frame_file_name(c.failing + 1);
      if (c.failing + 1 < c.frames) test_support::write_file(after_failing, old_file);
      test_support::run_options options;
      options.set_env = {{"BRUNDAL_THREADS", "4"}, {"BRUNDAL_TEST_FAIL_AT_FRAME", std::to_string(c.failing)}};
      if (named) options.set_env.emplace_back("BRUNDAL_TEST_NAMED_FILES", "1");
      const auto r = run_brundal({"in.gif"}, dir, options);
      EXPECT_EQ(r.status, 1);
      const std::string out_tail = "error in quorvel_dither_direction()\n";
      ASSERT_GE(r.out.size(), out_tail.size());
      EXPECT_EQ(r.out.substr(r.out.size() - out_tail.size()), out_tail) << r.out;
      const std::string err_tail = "\nbrundal: in.gif: the encoder stage quorvel_dither_direction() failed\n";
      ASSERT_GE(r.err.size(), err_tail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - err_tail.size()), err_tail) << r.err;
      EXPECT_EQ(r.err.find("timing of dithering"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(".pcx: "), std::string::npos) << r.err;

      EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
      const std::vector<std::string> frames = output_files(dir);
      for (int f = 0; f < c.failing; ++f)
        EXPECT_TRUE(fs::exists(dir + "/" + frame_file_name(f))) << f;
      EXPECT_FALSE(fs::exists(dir + "/" + frame_file_name(c.failing)));
      if (c.failing + 1 < c.frames) {
        EXPECT_TRUE(test_support::read_file(after_failing) == old_file);
      }
      for (const std::string &name : frames)
        EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + name)), "") << name;
    }
}

}  // namespace
