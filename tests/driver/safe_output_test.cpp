// Frames that cannot be written: the run fails, says which files, writes the
// frames it can, and never leaves a partial file in place of a good one. Also
// the memory a small hostile file can make the program take.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver_fixtures.h"

namespace fs = std::filesystem;
using namespace drv;

namespace {

// Two frames whose PCX files take several kilobytes each: noise compresses
// badly under run-length coding.
std::vector<unsigned char> noisy_gif() {
  gif_file gif;
  gif.width = 120;
  gif.height = 90;
  gif.global_table = test_palette();
  for (int frame = 0; frame < 2; ++frame)
    gif.images.push_back(full_image(120, 90, [frame](int x, int y) {
      return ((x * 73 + y * 151 + frame * 37) ^ (x * y)) % 224 + 1;
    }));
  return build_gif(gif);
}

// A folder with pal.pcx and in.gif, where a good run has left its frames.
struct folder_with_good_frames {
  std::string dir;
  std::vector<std::vector<unsigned char>> frames;
};

folder_with_good_frames prepare_folder(const test_support::run_options &options = {}) {
  folder_with_good_frames f;
  f.dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(f.dir + "/in.gif", noisy_gif());
  const auto r = run_brundal({"in.gif"}, f.dir, options);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 2; ++i) f.frames.push_back(test_support::read_file(f.dir + "/" + frame_file_name(i)));
  return f;
}

// Both frames reported with the system's cause, in order, at the end.
std::string both_frames_failed(const std::string &cause) {
  return "brundal: gif_frame000.pcx: " + cause + "\nbrundal: gif_frame001.pcx: " + cause + "\n";
}

// The failed run: the failure lines at the end of standard error, the
// earlier files untouched, no temporary file left behind.
void expect_failed_run_kept_good_frames(const test_support::run_result &r,
                                        const folder_with_good_frames &f,
                                        const std::string &failure_lines) {
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.err.size(), failure_lines.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - failure_lines.size()), failure_lines) << r.err;
  EXPECT_EQ(r.err.find("can't save"), std::string::npos) << r.err;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(test_support::read_file(f.dir + "/" + frame_file_name(i)), f.frames[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(folder_entries(f.dir),
            (std::vector<std::string>{"gif_frame000.pcx", "gif_frame001.pcx", "in.gif", "pal.pcx"}));
}

TEST(SafeOutput, FramesAreWholeAndGetTheModeOfAPlainCreate) {
  // Each umask set for the run: 0 tells a fixed 0644 from 0666 & ~umask,
  // 027 and 077 tell a fixed 0666 (or the private 0600) from it.
  for (const int mask : {0, 027, 077}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
    test_support::run_options options;
    options.umask = mask;
    const folder_with_good_frames f = prepare_folder(options);
    for (int i = 0; i < 2; ++i) {
      const std::vector<unsigned char> &frame = f.frames[static_cast<size_t>(i)];
      EXPECT_EQ(pcx_fault(frame), "") << i;
      EXPECT_GT(frame.size(), 4096u);
      struct stat st {};
      ASSERT_EQ(stat((f.dir + "/" + frame_file_name(i)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(0666 & ~mask)) << i;
    }
  }
}

// A folder that takes no new file is found before the GIF is read: the
// run ends at once, with nothing decoded or dithered.
TEST(SafeOutput, ReadOnlyFolderEndsTheRunAtOnceAndKeepsTheFrames) {
  const folder_with_good_frames f = prepare_folder();
  // Root ignores folder permissions: the run then goes as "nobody" (from a
  // copy of the program that user can reach). The frames themselves stay writable by the run: only the folder is not.
  if (geteuid() == 0) {
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(chown((f.dir + "/" + frame_file_name(i)).c_str(), 65534, 65534), 0);
  }
  fs::permissions(f.dir, fs::perms(0555));
  test_support::run_options options;
  options.unprivileged = true;
  const auto r = run_brundal({"in.gif"}, f.dir, options);
  fs::permissions(f.dir, fs::perms(0755));
  expect_failed_run_kept_good_frames(r, f, "brundal: .: Permission denied\n");
  EXPECT_EQ(r.err, "brundal: .: Permission denied\n");
  EXPECT_EQ(r.out, "");
}

TEST(SafeOutput, WritesThatFailPartWayKeepTheFrames) {
  const folder_with_good_frames f = prepare_folder();
  // Writes past 3000 bytes fail as on a full disk: the console text still
  // fits, the frames do not.
  test_support::run_options options;
  options.file_size_limit = 3000;
  const auto r = run_brundal({"in.gif"}, f.dir, options);
  expect_failed_run_kept_good_frames(r, f, both_frames_failed("File too large"));
}

// A small file system filled to the last block.
class full_tmpfs {
 public:
  explicit full_tmpfs(const std::string &dir) : dir_(dir) {
    mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~full_tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void fill() {
    std::FILE *f = std::fopen((dir_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(SafeOutput, FullDiskFailsTheRunAndKeepsTheFrames) {
  const folder_with_good_frames good = prepare_folder();
  folder_with_good_frames f;
  f.dir = test_support::make_temp_dir();
  full_tmpfs disk(f.dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  for (const char *name : {"pal.pcx", "in.gif", "gif_frame000.pcx", "gif_frame001.pcx"})
    fs::copy_file(good.dir + "/" + name, f.dir + "/" + name);
  f.frames = good.frames;
  disk.fill();
  const auto r = run_brundal({"in.gif"}, f.dir);
  fs::remove(f.dir + "/filler");
  expect_failed_run_kept_good_frames(r, f, both_frames_failed("No space left on device"));
}

// A few kilobytes that declare a 40000x40000 screen and hundreds of
// 40000x40000 images, each with no pixel data.
std::vector<unsigned char> hostile_declarations(uint16_t screen_side) {
  gif_file gif;
  gif.width = gif.height = screen_side;
  gif.global_table = {{0, 0, 0}, {255, 255, 255}};
  std::vector<unsigned char> bytes = build_gif(gif);
  bytes.pop_back();  // the trailer
  for (int i = 0; i < 300; ++i) {
    const unsigned char image[] = {0x2C, 0, 0, 0, 0, 0x40, 0x9C, 0x40, 0x9C, 0, 2, 1, 0x04, 0};
    bytes.insert(bytes.end(), std::begin(image), std::end(image));
  }
  bytes.push_back(0x3B);
  return bytes;
}

TEST(SafeOutput, HostileDeclarationsAreRefusedInLittleMemory) {
  for (uint16_t screen_side : {uint16_t{40000}, uint16_t{1}}) {
    SCOPED_TRACE(screen_side);
    const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
    const std::vector<unsigned char> file = hostile_declarations(screen_side);
    EXPECT_LT(file.size(), 5000u);
    test_support::write_file(dir + "/in.gif", file);
    const auto r = run_brundal({"in.gif"}, dir, false, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timed_out);
    // Far below the 1.6 GB that the canvas alone would take.
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << "peak resident memory in KiB";
    EXPECT_TRUE(output_files(dir).empty());
  }
}

}  // namespace
