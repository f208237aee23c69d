// Runs without a display (every other test of this suite too) and under a
// virtual X server, where the graphics library's own timer runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"

using namespace drv;

namespace {

// Random pixels of 256 random colours, different in each frame: nearly every
// cell holds more than four colours and goes through the reduction.
std::vector<unsigned char> noise_gif() {
  std::mt19937 rng(20240611);
  gif_file gif;
  gif.width = 1024;
  gif.height = 1024;
  for (int i = 0; i < 256; ++i)
    gif.global_table.push_back({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
  for (int f = 0; f < 3; ++f) gif.images.push_back(full_image(1024, 1024, [&](int, int) { return rng() & 0xFF; }));
  return build_gif(gif);
}

struct watched_run {
  int status = -1;  // -1: killed or timed out
  std::string out, err;
  std::chrono::milliseconds wall{0};       // from start to end of the process
  std::chrono::milliseconds dithering{-1};  // "Animation is" to the timing line on stderr
};

// Runs a program with its standard error on a pipe, noting when the first
// progress line and the timing line arrive. The child gets DISPLAY set to
// `display`, or no DISPLAY at all when it is null.
watched_run run_watching_stderr(const std::vector<std::string> &argv, const std::string &dir,
                                const char *display) {
  using clock = std::chrono::steady_clock;
  watched_run result;
  const std::string out_path = test_support::make_temp_dir() + "/stdout";
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  if (display != nullptr) env.push_back(std::string("DISPLAY=") + display);
  std::vector<char *> envp, args;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return result;
  const auto start = clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (chdir(dir.c_str()) != 0 || !freopen(out_path.c_str(), "w", stdout)) _exit(127);
    dup2(fds[1], 2);
    close(fds[1]);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  clock::time_point animation_at{}, timing_at{};
  bool seen_animation = false, seen_timing = false, killed = false;
  const auto deadline = start + std::chrono::seconds(120);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 50);
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      result.err.append(buf, static_cast<size_t>(n));
      const auto now = clock::now();
      if (!seen_animation && result.err.find("\nAnimation is ") != std::string::npos) {
        seen_animation = true;
        animation_at = now;
      }
      if (!seen_timing && result.err.find("timing of dithering = ") != std::string::npos) {
        seen_timing = true;
        timing_at = now;
      }
    }
    if (clock::now() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  if (!killed && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  const std::vector<unsigned char> out = test_support::read_file(out_path);
  result.out.assign(out.begin(), out.end());
  if (seen_animation && seen_timing)
    result.dithering = std::chrono::duration_cast<std::chrono::milliseconds>(timing_at - animation_at);
  return result;
}

// The tick count of a run against time measured from outside. No tick can
// be counted outside the process's life, so the count never passes the
// wall-clock time of the run. When the dithering was seen to last 0.2 s or
// more, at least one tick must have been counted; a slower machine only
// makes the dithering last longer, and a machine so fast that it is over
// sooner is not asked for a tick.
void expect_timing_advances(const watched_run &r) {
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto out_times = timing_values(r.out);
  ASSERT_EQ(out_times.size(), 1u) << r.out;
  EXPECT_EQ(timing_values(r.err), out_times);
  const unsigned long ticks = out_times[0].first;
  EXPECT_EQ(out_times[0].second, ticks / 100);
  EXPECT_LE(ticks, static_cast<unsigned long>(r.wall.count() / 10 + 2)) << "wall " << r.wall.count() << " ms";
  ASSERT_GE(r.dithering.count(), 0) << "progress or timing line not seen:\n" << r.err;
  if (r.dithering >= std::chrono::milliseconds(200)) {
    EXPECT_GE(ticks, 1u) << "no tick counted in " << r.dithering.count() << " ms of dithering";
  }
}

}  // namespace

// Without a display (DISPLAY unset or empty), or with one that names no X
// server, the library's timer cannot run and the driver's own ticker counts.
TEST(Display, HeadlessRunCountsTicksWithItsOwnTimer) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  test_support::write_file(dir + "/noise.gif", noise_gif());
  for (const char *display : {static_cast<const char *>(nullptr), "", ":4093"}) {
    SCOPED_TRACE(display ? std::string("DISPLAY=") + display : "no DISPLAY");
    remove_outputs(dir);
    expect_timing_advances(run_watching_stderr({test_support::brundal_binary(), "noise.gif"}, dir, display));
    EXPECT_EQ(output_files(dir).size(), 3u);
  }
}

TEST(Display, UnderXvfbTheRunIsTheSameAsHeadless) {
  const std::string xvfb = test_support::find_on_path("xvfb-run");
  if (xvfb.empty()) {
    if (std::getenv("BRUNDAL_REQUIRE_XVFB") != nullptr) FAIL() << "xvfb-run is not installed, and BRUNDAL_REQUIRE_XVFB is set";
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  int frames = 0;
  const std::string head = expected_head_from_gifsicle(example_gif(), example_gif(), &frames);
  ASSERT_FALSE(head.empty());

  const std::string headless_dir = work_dir_with_palette(test_support::read_file(example_palette()));
  const auto headless = run_brundal({example_gif()}, headless_dir);
  ASSERT_EQ(headless.status, 0);

  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  test_support::run_options options;
  options.timeout_seconds = 120;
  // Two servers started at once may pick the same display number; the one
  // that loses makes xvfb-run fail before the program runs: start again.
  auto server_failed = [](int status, const std::string &err) {
    return status != 0 && err.find("xvfb-run: error") != std::string::npos;
  };
  test_support::run_result r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = test_support::run_program({xvfb, "-a", test_support::brundal_binary(), example_gif()}, dir, options);
    if (!server_failed(r.status, r.err)) break;
  }
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<int> colours;
  ASSERT_TRUE(colours_in_outputs(dir, frames, &colours));
  EXPECT_EQ(mask_run_text(r.out), head + colours_report(colours) + masked_timing_line());
  // The example run without its transparent index is warned about, under a
  // display as without one.
  const diagnostic_lines lines = split_diagnostics(r.err);
  EXPECT_EQ(lines.warnings, split_diagnostics(headless.err).warnings);
  EXPECT_EQ(lines.warnings.size(), 1u) << r.err;
  EXPECT_EQ(mask_run_text(lines.rest), progress_text(frames));
  ASSERT_EQ(output_files(dir), output_files(headless_dir));
  for (const std::string &name : output_files(dir))
    EXPECT_EQ(test_support::read_file(dir + "/" + name), test_support::read_file(headless_dir + "/" + name)) << name;

  // The library's own timer counts the dithering here.
  test_support::write_file(dir + "/noise.gif", noise_gif());
  remove_outputs(dir);
  watched_run timed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    timed = run_watching_stderr({xvfb, "-a", test_support::brundal_binary(), "noise.gif"}, dir, nullptr);
    if (!server_failed(timed.status, timed.err)) break;
  }
  expect_timing_advances(timed);
}
