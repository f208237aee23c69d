// The first frame's file, made before the run reads anything (its check that
// the working folder takes files): an empty private file beside the first
// frame's name, which the first frame's writer takes and fills with the
// graphics library's own bytes for the frame (save_pcx, the oracle), and
// which goes when it is dropped untaken.
#include <allegro.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_fixtures.h"
#include "frame_output.h"
#include "gif_anim.h"
#include "platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries() {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::string &name) {
  struct stat info {};
  EXPECT_EQ(stat(name.c_str(), &info), 0) << name;
  return info.st_mode & 07777;
}

std::vector<unsigned char> library_file(BITMAP *bmp, const RGB *palette) {
  EXPECT_EQ(save_pcx("oracle.pcx", bmp, palette), 0);
  std::vector<unsigned char> bytes = test_support::read_file("oracle.pcx");
  std::remove("oracle.pcx");
  return bytes;
}

TEST(FirstFrameFile, TakesTheFirstFrameOrGoesWhenDropped) {
  brundal_start_library();
  const std::string here = fs::current_path().string();
  fs::current_path(test_support::make_temp_dir());

  RGB palette[256];
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<unsigned char>(i % 64), static_cast<unsigned char>(i / 4),
                  static_cast<unsigned char>((i * 7) % 64), 0};
  gif_frame frames[2] = {};
  const int sizes[2][2] = {{37, 21}, {5, 3}};
  for (int f = 0; f < 2; ++f) {
    frames[f].bmp = create_bitmap_ex(8, sizes[f][0], sizes[f][1]);
    frames[f].w = static_cast<uint16_t>(sizes[f][0]);
    frames[f].h = static_cast<uint16_t>(sizes[f][1]);
    for (int y = 0; y < sizes[f][1]; ++y)
      for (int x = 0; x < sizes[f][0]; ++x)
        frames[f].bmp->line[y][x] = static_cast<uint8_t>((x * 37 + y * 11 + f) % 256);
  }
  gif_anim anim{};
  anim.num_frames = 2;
  anim.frames = frames;

  for (const bool unnamed_allowed : {true, false}) {
    SCOPED_TRACE(unnamed_allowed ? "unnamed files allowed" : "named files only");
    brundal_allow_unnamed_frame_files(unnamed_allowed);
    const bool unnamed = unnamed_allowed && drv::folder_takes_unnamed_files(".");
    brundal_first_frame_file first;
    std::string cause;
    ASSERT_TRUE(brundal_make_first_frame_file(&first, &cause)) << cause;
    ASSERT_GE(first.fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(first.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    if (unnamed) {
      // Nothing in the folder until the frame is whole.
      EXPECT_EQ(first.temp_name, "");
      EXPECT_TRUE(entries().empty());
    } else {
      EXPECT_EQ(entries(), std::vector<std::string>{first.temp_name});
      EXPECT_EQ(first.temp_name.rfind("gif_frame000.pcx.", 0), 0u) << first.temp_name;
    }

    {
      brundal_frame_files files;
      ASSERT_TRUE(brundal_open_frame_files(&files, anim, palette, 2));
      files.first_file = &first;
      // The second frame first, from the other worker: the first frame's
      // file is the first frame's whichever frame is written first.
      brundal_write_frame_file(&files, 1, 0);
      EXPECT_GE(first.fd, 0);
      brundal_write_frame_file(&files, 0, 1);
      EXPECT_EQ(first.fd, -1);
      EXPECT_TRUE(brundal_report_frame_files(&files));
    }
    brundal_drop_first_frame_file(&first);  // taken: nothing is removed
    EXPECT_EQ(entries(), (std::vector<std::string>{"gif_frame000.pcx", "gif_frame001.pcx"}));
    EXPECT_EQ(test_support::read_file("gif_frame000.pcx"), library_file(frames[0].bmp, palette));
    EXPECT_EQ(test_support::read_file("gif_frame001.pcx"), library_file(frames[1].bmp, palette));
    // The mode a plain create gives under the umask, as the other frame's.
    EXPECT_EQ(mode_of("gif_frame000.pcx"), mode_of("gif_frame001.pcx"));
    std::remove("gif_frame000.pcx");
    std::remove("gif_frame001.pcx");

    brundal_first_frame_file untaken;
    ASSERT_TRUE(brundal_make_first_frame_file(&untaken, &cause)) << cause;
    brundal_drop_first_frame_file(&untaken);
    EXPECT_EQ(untaken.fd, -1);
    EXPECT_TRUE(entries().empty());
  }
  brundal_allow_unnamed_frame_files(true);

  for (gif_frame &f : frames) destroy_bitmap(f.bmp);
  fs::current_path(here);
}

// Frames written before the frames ahead of them wait for their names. An
// unnamed file waits open and unnamed, so the folder shows nothing until
// each file takes its own name in frame order; where the descriptor limit
// leaves no room for that, it waits under a temporary name instead.
TEST(FirstFrameFile, WaitingFramesShowNoNameUntilTheirTurn) {
  brundal_start_library();
  const std::string here = fs::current_path().string();
  fs::current_path(test_support::make_temp_dir());
  if (!drv::folder_takes_unnamed_files(".")) GTEST_SKIP() << "no unnamed files here";

  RGB palette[256];
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<unsigned char>(i % 64), static_cast<unsigned char>(63 - i % 64),
                  static_cast<unsigned char>(i / 4), 0};
  constexpr int FRAMES = 5;
  gif_frame frames[FRAMES] = {};
  for (int f = 0; f < FRAMES; ++f) {
    frames[f].bmp = create_bitmap_ex(8, 9 + f, 4 + f);
    for (int y = 0; y < frames[f].bmp->h; ++y)
      for (int x = 0; x < frames[f].bmp->w; ++x)
        frames[f].bmp->line[y][x] = static_cast<uint8_t>((x * 29 + y * 5 + f * 71) % 256);
  }
  gif_anim anim{};
  anim.num_frames = FRAMES;
  anim.frames = frames;
  std::vector<std::vector<unsigned char>> expected;
  for (gif_frame &f : frames) expected.push_back(library_file(f.bmp, palette));

  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // 2 workers: room for 8 waiting files, and 2 + 18 descriptors kept for
  // the rest of a run; a soft limit of 20 leaves none to hold open.
  const struct {
    const char *what;
    rlim_t limit;
    bool names_while_waiting;
  } cases[] = {
      {"the process's limit", own.rlim_cur, false},
      {"a limit of 20 descriptors", 20, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.limit != RLIM_INFINITY && c.limit > own.rlim_max) continue;
    rlimit lowered = own;
    lowered.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
      brundal_frame_files files;
      const bool opened = brundal_open_frame_files(&files, anim, palette, 2);
      for (uint32_t f = FRAMES - 1; opened && f >= 1; --f) brundal_write_frame_file(&files, f, f % 2);
      const std::vector<std::string> waiting = entries();
      if (opened) brundal_write_frame_file(&files, 0, 0);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(brundal_report_frame_files(&files));
      if (c.names_while_waiting) {
        ASSERT_EQ(waiting.size(), static_cast<size_t>(FRAMES - 1));
        for (size_t f = 1; f < FRAMES; ++f)
          EXPECT_EQ(waiting[f - 1].rfind("gif_frame00" + std::to_string(f) + ".pcx.", 0), 0u)
              << waiting[f - 1];
      } else {
        EXPECT_TRUE(waiting.empty()) << waiting.front();
      }
    }
    std::vector<std::string> names;
    for (size_t f = 0; f < FRAMES; ++f) {
      names.push_back("gif_frame00" + std::to_string(f) + ".pcx");
      EXPECT_EQ(test_support::read_file(names.back()), expected[f]) << names.back();
    }
    EXPECT_EQ(entries(), names);
    for (const std::string &name : names) std::remove(name.c_str());
  }

  for (gif_frame &f : frames) destroy_bitmap(f.bmp);
  fs::current_path(here);
}

// A run that gives up before its first frame is written (its dithering
// failed) ends its frame files with the later frames written and waiting:
// their files, open without a name or closed under temporary names, and the
// first frame's file, untaken, all go with the run; nothing is left open.
// A frame that fails while the later ones wait leaves them their names.
TEST(FirstFrameFile, WaitingFramesGoWhenTheRunGivesUpOnTheFramesAhead) {
  brundal_start_library();
  const std::string here = fs::current_path().string();

  RGB palette[256];
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<unsigned char>(i / 4), static_cast<unsigned char>(i % 64),
                  static_cast<unsigned char>(63 - i / 4), 0};
  constexpr int FRAMES = 5;
  gif_frame frames[FRAMES] = {};
  for (int f = 0; f < FRAMES; ++f) {
    frames[f].bmp = create_bitmap_ex(8, 7 + 2 * f, 3 + f);
    for (int y = 0; y < frames[f].bmp->h; ++y)
      for (int x = 0; x < frames[f].bmp->w; ++x)
        frames[f].bmp->line[y][x] = static_cast<uint8_t>((x * 13 + y * 41 + f * 97) % 256);
  }
  gif_anim anim{};
  anim.num_frames = FRAMES;
  anim.frames = frames;

  for (const bool unnamed_allowed : {true, false}) {
    SCOPED_TRACE(unnamed_allowed ? "unnamed files allowed" : "named files only");
    brundal_allow_unnamed_frame_files(unnamed_allowed);
    fs::current_path(test_support::make_temp_dir());
    const bool unnamed = unnamed_allowed && drv::folder_takes_unnamed_files(".");
    brundal_first_frame_file first;
    std::string cause;
    ASSERT_TRUE(brundal_make_first_frame_file(&first, &cause)) << cause;
    {
      brundal_frame_files files;
      ASSERT_TRUE(brundal_open_frame_files(&files, anim, palette, 2));
      files.first_file = &first;
      for (uint32_t f = 1; f < FRAMES; ++f) brundal_write_frame_file(&files, f, f % 2);
      // The waiting frames and the first frame's file, as the run leaves them.
      EXPECT_EQ(drv::unnamed_files_held(getpid(), ".").size(), unnamed ? size_t{FRAMES} : 0u);
      EXPECT_EQ(entries().size(), unnamed ? 0u : size_t{FRAMES});
    }
    brundal_drop_first_frame_file(&first);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_EQ(drv::unnamed_files_held(getpid(), ".").size(), 0u);

    // Frame 1 cannot take its name (a folder has it) while frames 2 to 4
    // wait: they take theirs once frame 0 is written.
    fs::current_path(test_support::make_temp_dir());
    fs::create_directory(drv::frame_file_name(1));
    {
      brundal_frame_files files;
      ASSERT_TRUE(brundal_open_frame_files(&files, anim, palette, 2));
      for (uint32_t f = FRAMES - 1; f >= 1; --f) brundal_write_frame_file(&files, f, f % 2);
      brundal_write_frame_file(&files, 0, 0);
      testing::internal::CaptureStderr();
      EXPECT_FALSE(brundal_report_frame_files(&files));
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "brundal: gif_frame001.pcx: Is a directory\n");
    }
    EXPECT_EQ(drv::unnamed_files_held(getpid(), ".").size(), 0u);
    std::vector<std::string> names;
    for (int f = 0; f < FRAMES; ++f) names.push_back(drv::frame_file_name(f));
    EXPECT_EQ(entries(), names);
    for (const int f : {0, 2, 3, 4})
      EXPECT_EQ(test_support::read_file(drv::frame_file_name(f)), library_file(frames[f].bmp, palette))
          << f;
  }
  brundal_allow_unnamed_frame_files(true);

  for (gif_frame &f : frames) destroy_bitmap(f.bmp);
  fs::current_path(here);
}

}  // namespace
