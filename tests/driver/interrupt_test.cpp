// SIGINT, SIGTERM and SIGHUP while the frames are written: the run ends with
// 128 + the signal's number, its temporary file is gone, and every frame
// file there is whole. Each signal is sent many times, at moments spread over
// the writing of a GIF of many frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

constexpr int NUM_FRAMES = 300;

// Frames of four colours that change from line to line: each cell holds at
// most four colours, so the dithering is quick and the writing takes most
// of the run.
gif_file many_frames() {
  gif_file gif;
  gif.width = 96;
  gif.height = 96;
  gif.global_table = test_palette();
  for (int i = 0; i < NUM_FRAMES; ++i)
    gif.images.push_back(full_image(96, 96, [i](int x, int y) { return 1 + (i + x / 4 + y) % 4; }));
  return gif;
}

// Entries whose name is a frame's name with a suffix: temporary files.
std::vector<std::string> temporary_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : folder_entries(dir))
    if (name.rfind("gif_frame", 0) == 0 && name.find(".pcx.") != std::string::npos) found.push_back(name);
  return found;
}

bool wait_for_file(const std::string &path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// How long this machine and build take to write the frames, from the first
// file to the end of the run.
std::chrono::microseconds writing_time(const std::string &dir) {
  const auto program = start_brundal({"in.gif"}, dir);
  EXPECT_TRUE(wait_for_file(dir + "/" + frame_file_name(0), std::chrono::seconds(120)));
  const auto first = std::chrono::steady_clock::now();
  const auto r = test_support::finish_program(program, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  remove_outputs(dir);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
}

// The frame files left are whole: our own reading of their structure for
// every one, Pillow's for every one as well.
void expect_whole_frames(const std::string &dir, const std::vector<std::string> &names) {
  std::vector<std::string> paths;
  for (const std::string &name : names) {
    EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + name)), "") << name;
    paths.push_back(dir + "/" + name);
  }
  if (paths.empty()) return;
  const std::vector<image_data> images = pillow_read(paths);
  ASSERT_EQ(images.size(), paths.size());
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].error, "") << paths[i];
    EXPECT_EQ(images[i].width, 96) << paths[i];
    EXPECT_EQ(images[i].height, 96) << paths[i];
  }
}

class Interrupt : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(Interrupt, LeavesNoTemporaryFileAndOnlyWholeFrames) {
  const int signal_number = GetParam();
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(many_frames()));
  const auto window = writing_time(dir);
  SCOPED_TRACE(testing::Message() << "writing takes " << window.count() << " us");
  std::mt19937 random(static_cast<unsigned>(signal_number));
  std::uniform_int_distribution<long> delay(0, window.count() * 3 / 4);
  constexpr int TRIALS = 20;
  int interrupted_while_writing = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    // No frame of an earlier trial may pass for this run's first.
    remove_outputs(dir);
    const auto program = start_brundal({"in.gif"}, dir);
    ASSERT_TRUE(wait_for_file(dir + "/" + frame_file_name(0), std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(program.pid, signal_number);
    const auto r = test_support::finish_program(program, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "ended by the signal itself, not by the program";
    const std::vector<std::string> frames = output_files(dir);
    // A run that ended before the signal came counts for nothing here.
    if (r.status == 0 && frames.size() == NUM_FRAMES) continue;
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
    expect_whole_frames(dir, frames);
    if (!frames.empty() && frames.size() < NUM_FRAMES) ++interrupted_while_writing;
  }
  // The signals did come while the frames were written.
  EXPECT_GE(interrupted_while_writing, TRIALS / 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &test) {
                           return std::string(test.param == SIGINT    ? "SIGINT"
                                              : test.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
                         });

// A signal the program was started ignoring (as under nohup) stays ignored.
TEST(Interrupt, AnIgnoredHangupLetsTheRunEnd) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(many_frames()));
  test_support::run_options options;
  options.ignored_signals = {SIGHUP};
  const auto program = start_brundal({"in.gif"}, dir, options);
  ASSERT_TRUE(wait_for_file(dir + "/" + frame_file_name(0), std::chrono::seconds(120)));
  kill(program.pid, SIGHUP);
  const auto r = test_support::finish_program(program, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(NUM_FRAMES));
  EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
}
