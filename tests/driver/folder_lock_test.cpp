// One run per folder at a time: a run locks its working folder before it
// reads anything, and a second run there ends at once with status 1 and a
// line saying why, writing nothing. Two runs started together on GIFs of
// the same frame count leave the frames of one of them, never a mix. The
// moments that matter are set by having the first run stop itself
// (BRUNDAL_TEST_STOP_*_FRAME), not left to the machine's scheduling.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

constexpr int NUM_FRAMES = 60;
const char BUSY[] = ": another run is writing frames in this folder\n";

// Frames of one GIF differ from every frame of the other: `shift` moves
// every colour. The two differ in size as well, so that without the lock a
// run started later could pass the other's writing and leave a mix.
gif_file frames_of(uint16_t side, int shift) {
  gif_file gif;
  gif.width = side;
  gif.height = side;
  gif.global_table = test_palette();
  for (int i = 0; i < NUM_FRAMES; ++i)
    gif.images.push_back(full_image(side, side, [i, shift](int x, int y) { return 1 + shift + (i + x / 4 + y) % 4; }));
  return gif;
}

using frame_set = std::map<std::string, std::vector<unsigned char>>;

frame_set frames_in(const std::string &dir) {
  frame_set set;
  for (const std::string &name : output_files(dir)) set[name] = test_support::read_file(dir + "/" + name);
  return set;
}

std::string folder_with_gifs() {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/a.gif", build_gif(frames_of(192, 0)));
  test_support::write_file(dir + "/b.gif", build_gif(frames_of(24, 100)));
  return dir;
}

// The frames a run leaves alone in a folder of its own, and how long it took.
frame_set frames_of_a_run_alone(const std::string &gif, std::chrono::microseconds *took = nullptr) {
  const std::string dir = folder_with_gifs();
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_brundal({gif}, dir);
  if (took != nullptr)
    *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.status, 0) << r.err;
  const frame_set set = frames_in(dir);
  EXPECT_EQ(set.size(), static_cast<size_t>(NUM_FRAMES));
  return set;
}

// The lock as the program takes it: flock on the folder itself.
class held_folder_lock {
 public:
  explicit held_folder_lock(const std::string &dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~held_folder_lock() { close(fd_); }
  held_folder_lock(const held_folder_lock &) = delete;
  held_folder_lock &operator=(const held_folder_lock &) = delete;

 private:
  int fd_;
};

}  // namespace

TEST(FolderLock, ARunInALockedFolderEndsAtOnceAndWritesNothing) {
  const std::string dir = folder_with_gifs();
  {
    const held_folder_lock lock(dir);
    const std::vector<std::string> before = folder_entries(dir);
    const auto r = run_brundal({"a.gif"}, dir, false, 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("brundal: a.gif") + BUSY);
    EXPECT_EQ(folder_entries(dir), before);
  }
  const auto r = run_brundal({"a.gif"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(NUM_FRAMES));
}

// The lock goes with the process, however it ends.
TEST(FolderLock, AKilledRunLeavesTheFolderFree) {
  const std::string dir = folder_with_gifs();
  // Killed while it surely holds the lock: stopped after its first frame.
  test_support::run_options options;
  options.set_env = {{"BRUNDAL_TEST_STOP_AFTER_FRAME", "0"}};
  const auto killed = start_brundal({"a.gif"}, dir, options);
  ASSERT_TRUE(test_support::wait_until_stopped(killed, 120));
  kill(killed.pid, SIGKILL);
  test_support::finish_program(killed, 60);
  const auto r = run_brundal({"b.gif"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frames_in(dir), frames_of_a_run_alone("b.gif"));
}

TEST(FolderLock, TwoRunsAtOnceLeaveTheFramesOfOne) {
  std::chrono::microseconds took_a{}, took_b{};
  const frame_set alone_a = frames_of_a_run_alone("a.gif", &took_a);
  const frame_set alone_b = frames_of_a_run_alone("b.gif", &took_b);
  ASSERT_NE(alone_a, alone_b);
  std::mt19937 random(7);
  int refused = 0;
  constexpr int TRIALS = 20;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    const std::string dir = folder_with_gifs();
    // Either may start first; the second starts while the first would run.
    const bool a_first = trial % 4 != 3;
    const long span = (a_first ? took_a : took_b).count();
    const auto first = start_brundal({a_first ? "a.gif" : "b.gif"}, dir);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(random)));
    const auto second = start_brundal({a_first ? "b.gif" : "a.gif"}, dir);
    const auto r1 = test_support::finish_program(first, 120);
    const auto r2 = test_support::finish_program(second, 120);
    const frame_set left = frames_in(dir);
    EXPECT_TRUE(left == alone_a || left == alone_b) << "a mix of both runs' frames";
    // A run that is refused says so and is the one whose frames are not there.
    for (const auto *r : {&r1, &r2}) {
      EXPECT_TRUE(r->status == 0 || r->status == 1) << r->err;
      if (r->status != 1) continue;
      ++refused;
      const bool refused_a = (r == &r1) == a_first;
      EXPECT_EQ(r->err, std::string(refused_a ? "brundal: a.gif" : "brundal: b.gif") + BUSY);
      EXPECT_TRUE(left == (refused_a ? alone_b : alone_a));
    }
    EXPECT_LE(r1.status + r2.status, 1) << "at most one run refused";
  }
  // How often the runs overlapped depends on how the two processes were
  // scheduled (a loaded machine sees fewer overlaps); the next test makes
  // them overlap for certain.
  RecordProperty("refused", refused);
}

// The second run starts while the first stands still half way through
// writing a frame, at the first, a middle and the last one: it is refused,
// and the first, let go on, leaves all its frames.
TEST(FolderLock, ASecondRunWhileTheFirstWritesIsRefused) {
  const frame_set alone_a = frames_of_a_run_alone("a.gif");
  for (const int stopped_in : {0, NUM_FRAMES / 2, NUM_FRAMES - 1}) {
    SCOPED_TRACE(testing::Message() << "first run stopped inside frame " << stopped_in);
    const std::string dir = folder_with_gifs();
    test_support::run_options options;
    options.set_env = {{"BRUNDAL_TEST_STOP_INSIDE_FRAME", std::to_string(stopped_in)}};
    const auto first = start_brundal({"a.gif"}, dir, options);
    ASSERT_TRUE(test_support::wait_until_stopped(first, 120));
    const auto second = run_brundal({"b.gif"}, dir, false, 60);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, std::string("brundal: b.gif") + BUSY);
    kill(first.pid, SIGCONT);
    const auto r = test_support::finish_program(first, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames_in(dir), alone_a);
  }
}
