// Signals while the frames are written (SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// the others whose default ends the process): the run ends with 128 + the
// signal's number, or by the signal raised again where its default dumps
// core; its temporary file is gone, and every frame file there is whole.
// Both ways of making the frame files are taken: without a name until each
// is whole, where the system can, and under temporary names
// (BRUNDAL_TEST_NAMED_FILES). The moment is set, not drawn: the run stops itself after a given frame's
// file (BRUNDAL_TEST_STOP_AFTER_FRAME) or half way through writing one
// (BRUNDAL_TEST_STOP_INSIDE_FRAME), the signal is sent while it stands
// still, and it comes as the run goes on: at the first frame, in the
// middle, at the last and after it, whatever the machine's load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;

namespace {

constexpr int NUM_FRAMES = 24;

// Frames of four colours that change from line to line: each cell holds at
// most four colours, so the dithering is quick.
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

enum class stop_point { after_frame, inside_frame };

// The two ways of making the frame files, for SCOPED_TRACE and the run's
// environment.
enum class file_way { unnamed_where_possible, named };
const char *way_name(file_way way) {
  return way == file_way::named ? "named temporary files" : "unnamed files where possible";
}
void ask_for(file_way way, test_support::run_options *options) {
  if (way == file_way::named) options->set_env.emplace_back("BRUNDAL_TEST_NAMED_FILES", "1");
}
// Whether the run makes unnamed frame files in `dir`.
bool unnamed_in(file_way way, const std::string &dir) {
  return way == file_way::unnamed_where_possible && folder_takes_unnamed_files(dir);
}

// The run, started to stop itself after frame `frame`'s file or inside it.
test_support::started_program start_stopping_run(const std::string &dir, stop_point where, int frame,
                                                 test_support::run_options options = {}) {
  options.no_core_dump = true;
  options.set_env.push_back({where == stop_point::after_frame ? "BRUNDAL_TEST_STOP_AFTER_FRAME"
                                                              : "BRUNDAL_TEST_STOP_INSIDE_FRAME",
                             std::to_string(frame)});
  return start_brundal({"in.gif"}, dir, options);
}

// Lets the stopped run go on with `signal_number` waiting for it. The
// signal is sent again every millisecond until the run has ended: the
// thread sanitizer defers a signal to a later point of the thread that took
// it, and was seen to let a short run end without handling it (2 of 24
// runs of the banded frames' test at once, none of 72 since). Without it
// the first signal ends the run at once; any sent after it find the run
// gone or its handler under way, which lets the first end the process.
test_support::run_result signal_stopped_run(const test_support::started_program &program, int signal_number) {
  kill(program.pid, signal_number);
  kill(program.pid, SIGCONT);
  for (int resent = 0; resent < 5000; ++resent) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(program.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program.pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(program.pid, signal_number);
  }
  return test_support::finish_program(program, 60);
}

// The signals whose default action ends the process with a core dump.
bool dumps_core(int signal_number) {
  for (const int s : {SIGQUIT, SIGABRT, SIGXCPU, SIGXFSZ, SIGTRAP, SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    if (s == signal_number) return true;
  return false;
}

// The run ends as the signal would have ended it: with 128 + its number, or,
// where its default dumps core, by the signal itself, raised again once the
// cleanup is done.
void expect_ended_by_the_handler(const test_support::run_result &r, int signal_number) {
  EXPECT_FALSE(r.timed_out);
  if (dumps_core(signal_number)) {
    EXPECT_EQ(r.signal, signal_number) << r.err;
    return;
  }
  EXPECT_EQ(r.signal, 0) << "ended by the signal itself, not by the program";
  EXPECT_EQ(r.status, 128 + signal_number) << r.err;
}

class Interrupt : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(Interrupt, LeavesNoTemporaryFileAndOnlyWholeFrames) {
  const int signal_number = GetParam();
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(many_frames()));
  for (const file_way way : {file_way::unnamed_where_possible, file_way::named}) {
    SCOPED_TRACE(way_name(way));
    test_support::run_options options;
    ask_for(way, &options);
    for (const int stop_after : {0, 1, NUM_FRAMES / 2, NUM_FRAMES - 2, NUM_FRAMES - 1}) {
      SCOPED_TRACE(testing::Message() << "signal after frame " << stop_after);
      // No frame of an earlier trial may pass for this run's.
      remove_outputs(dir);
      const auto program = start_stopping_run(dir, stop_point::after_frame, stop_after, options);
      ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
      EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(stop_after + 1));
      const auto r = signal_stopped_run(program, signal_number);
      expect_ended_by_the_handler(r, signal_number);
      EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
      const std::vector<std::string> frames = output_files(dir);
      // The frames written before the signal are there; the run went no
      // further than the frame it was writing when the signal came.
      EXPECT_GE(frames.size(), static_cast<size_t>(stop_after + 1));
      EXPECT_LE(frames.size(), static_cast<size_t>(std::min(stop_after + 2, NUM_FRAMES)));
      expect_whole_frames(dir, frames);
    }
    for (const int stopped_in : {0, NUM_FRAMES / 2, NUM_FRAMES - 1}) {
      SCOPED_TRACE(testing::Message() << "signal inside frame " << stopped_in);
      remove_outputs(dir);
      const auto program = start_stopping_run(dir, stop_point::inside_frame, stopped_in, options);
      ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
      // The frame's file, half written: open without a name, or under its
      // temporary name.
      const bool unnamed = unnamed_in(way, dir);
      EXPECT_EQ(unnamed_files_held(program.pid, dir).size(), unnamed ? 1u : 0u);
      EXPECT_EQ(temporary_files(dir).size(), unnamed ? 0u : 1u);
      const auto r = signal_stopped_run(program, signal_number);
      expect_ended_by_the_handler(r, signal_number);
      EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
      const std::vector<std::string> frames = output_files(dir);
      EXPECT_EQ(frames.size(), static_cast<size_t>(stopped_in));
      expect_whole_frames(dir, frames);
    }
  }
}

// Every kind the cleanup must take: the console's interrupts, SIGQUIT and
// SIGABRT (core dumps), the user and timer signals, a limit's signal and a
// real-time one.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGXCPU, SIGRTMIN + 3),
                         [](const testing::TestParamInfo<int> &test) {
                           const char *name = sigabbrev_np(test.param);
                           return name != nullptr ? "SIG" + std::string(name)
                                                  : "SIGRT" + std::to_string(test.param);
                         });

// Frames large enough that their rows are dithered, and encoded, in bands
// over the threads, each file then written from its bands: stopped half way
// through such a file, the run leaves it half written, and a signal then
// leaves no temporary file and only whole frames, the first ones in order.
TEST(Interrupt, AFrameWrittenFromItsBandsLeavesNothingHalfWritten) {
  gif_file gif;
  gif.width = 320;
  gif.height = 240;
  gif.global_table = test_palette();
  for (int i = 0; i < 6; ++i)
    gif.images.push_back(full_image(320, 240, [i](int x, int y) { return 1 + (i + x / 4 + y * 3) % 200; }));
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  for (const file_way way : {file_way::unnamed_where_possible, file_way::named}) {
    SCOPED_TRACE(way_name(way));
    test_support::run_options options;
    options.set_env.emplace_back("BRUNDAL_THREADS", "4");
    ask_for(way, &options);
    remove_outputs(dir);
    ASSERT_EQ(run_brundal({"in.gif"}, dir, options).status, 0);
    std::vector<size_t> whole_sizes;
    for (const std::string &name : output_files(dir))
      whole_sizes.push_back(test_support::read_file(dir + "/" + name).size());
    ASSERT_EQ(whole_sizes.size(), 6u);
    for (const int stopped_in : {0, 3, 5}) {
      SCOPED_TRACE(testing::Message() << "signal inside frame " << stopped_in);
      remove_outputs(dir);
      const auto program = start_stopping_run(dir, stop_point::inside_frame, stopped_in, options);
      ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
      // The frame's file, half written; the frame before it may still be in
      // flight on another thread. Under a temporary name it is told by its
      // name; unnamed, by its size, among the files the run holds open.
      const size_t whole = whole_sizes[static_cast<size_t>(stopped_in)];
      const auto half_written = [whole](size_t size) {
        return size > whole / 3 && size < whole * 2 / 3;
      };
      if (unnamed_in(way, dir)) {
        size_t halves = 0;
        for (const std::string &path : unnamed_files_held(program.pid, dir))
          halves += half_written(test_support::read_file(path).size()) ? 1 : 0;
        EXPECT_GE(halves, 1u);
      } else {
        std::vector<std::string> stopped;
        for (const std::string &name : temporary_files(dir))
          if (name.rfind(frame_file_name(stopped_in) + ".", 0) == 0) stopped.push_back(name);
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_TRUE(half_written(test_support::read_file(dir + "/" + stopped[0]).size()));
      }
      const auto r = signal_stopped_run(program, SIGTERM);
      expect_ended_by_the_handler(r, SIGTERM);
      EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
      // The frames in place are the first ones, in order, whole. (The other
      // threads go on once the run is let go on, until the signal's handler
      // ends it: the stopped frame, or later ones, may be finished and in
      // place by then.)
      const std::vector<std::string> frames = output_files(dir);
      for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(frames[f], frame_file_name(static_cast<int>(f)));
        EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + frames[f])), "") << frames[f];
      }
    }
  }
}

// A signal the program was started ignoring (as under nohup) stays ignored.
TEST(Interrupt, AnIgnoredHangupLetsTheRunEnd) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(many_frames()));
  test_support::run_options options;
  options.ignored_signals = {SIGHUP};
  const auto program = start_stopping_run(dir, stop_point::inside_frame, 0, options);
  ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
  const auto r = signal_stopped_run(program, SIGHUP);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(NUM_FRAMES));
  EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
}
