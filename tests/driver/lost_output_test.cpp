// Standard output is a side channel; the frames are the product. A run whose
// standard output is lost (its reader gone, a full device, the descriptor
// closed) writes every frame as a run alone does, then ends with status 1
// and `brundal: standard output: <cause>` as the last line on standard
// error. A run started without descriptor 0, 1 or 2 has the null device in
// their place, so that no file it opens takes one of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;

namespace {

constexpr int NUM_FRAMES = 6;

gif_file frames_to_write() {
  gif_file gif;
  gif.width = 40;
  gif.height = 30;
  gif.global_table = test_palette();
  for (int i = 0; i < NUM_FRAMES; ++i)
    gif.images.push_back(full_image(40, 30, [i](int x, int y) { return 1 + (i + x / 4 + y) % 5; }));
  return gif;
}

using frame_set = std::map<std::string, std::vector<unsigned char>>;

frame_set frames_in(const std::string &dir) {
  frame_set set;
  for (const std::string &name : folder_entries(dir))
    set[name] = test_support::read_file(dir + "/" + name);
  return set;
}

std::string folder_with_gif() {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(frames_to_write()));
  return dir;
}

// The folder as a run with its standard output intact leaves it.
frame_set folder_after_a_plain_run() {
  const std::string dir = folder_with_gif();
  const auto r = run_brundal({"in.gif"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return frames_in(dir);
}

std::string last_line(const std::string &text) {
  const size_t end = text.empty() || text.back() != '\n' ? text.size() : text.size() - 1;
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// What /proc says descriptor `fd` of process `pid` is.
std::string descriptor_target(int pid, int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(closed)");
}

}  // namespace

TEST(LostOutput, EveryFrameIsWrittenAndTheLossIsToldLast) {
  const frame_set expected = folder_after_a_plain_run();
  struct lost_case {
    const char *what;
    const char *cause;
  };
  for (const lost_case &c : {lost_case{"a pipe whose reader is gone", "Broken pipe"},
                             lost_case{"a full device", "No space left on device"},
                             lost_case{"a descriptor closed at the start", "Bad file descriptor"}}) {
    SCOPED_TRACE(c.what);
    const std::string dir = folder_with_gif();
    test_support::run_options options;
    int held = -1;
    if (std::string(c.cause) == "Broken pipe") {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      close(ends[0]);
      held = ends[1];
    } else if (std::string(c.cause) == "No space left on device") {
      held = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
    } else {
      options.closed_fds = {1};
    }
    options.stdout_fd = held;
    const auto r = run_brundal({"in.gif"}, dir, options);
    if (held >= 0) close(held);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "ended by a signal, not by the program";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), std::string("brundal: standard output: ") + c.cause) << r.err;
    // The line is said once, and the progress lines before it are all there.
    EXPECT_EQ(r.err.find("brundal: standard output:"), r.err.rfind("brundal: standard output:"));
    EXPECT_NE(r.err.find("dithering frame   6 /   6"), std::string::npos) << r.err;
    EXPECT_EQ(frames_in(dir), expected);
  }
}

// SIGPIPE sent by another process, in the middle of the frames, does not end
// the run either: it writes every frame and ends well.
TEST(LostOutput, ASigpipeSentInTheMiddleOfTheFramesIsIgnored) {
  const frame_set expected = folder_after_a_plain_run();
  const std::string dir = folder_with_gif();
  test_support::run_options options;
  options.set_env = {{"BRUNDAL_TEST_STOP_INSIDE_FRAME", "2"}};
  const auto program = start_brundal({"in.gif"}, dir, options);
  ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
  kill(program.pid, SIGPIPE);
  kill(program.pid, SIGCONT);
  const auto r = test_support::finish_program(program, 120);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frames_in(dir), expected);
}

// Each of the three descriptors closed at the start is the null device while
// the run writes a frame (seen while the run stands still inside it), and
// the run's frames are those of a run alone. Without that, the first file
// the run opened (the folder's lock, a frame's temporary file) would take
// the lowest free descriptor.
TEST(LostOutput, DescriptorsClosedAtTheStartAreTheNullDevice) {
  const frame_set expected = folder_after_a_plain_run();
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(testing::Message() << "descriptor " << fd << " closed");
    const std::string dir = folder_with_gif();
    test_support::run_options options;
    options.closed_fds = {fd};
    options.set_env = {{"BRUNDAL_TEST_STOP_INSIDE_FRAME", "1"}};
    const auto program = start_brundal({"in.gif"}, dir, options);
    ASSERT_TRUE(test_support::wait_until_stopped(program, 120));
    EXPECT_EQ(descriptor_target(program.pid, fd), "/dev/null");
    kill(program.pid, SIGCONT);
    const auto r = test_support::finish_program(program, 120);
    EXPECT_EQ(r.signal, 0);
    // Only a closed standard output is a lost one.
    EXPECT_EQ(r.status, fd == 1 ? 1 : 0) << r.err;
    if (fd != 2) {
      EXPECT_EQ(r.err.find("brundal: standard output:") != std::string::npos, fd == 1) << r.err;
    }
    EXPECT_EQ(frames_in(dir), expected);
  }
}
