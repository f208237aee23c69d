// Every failed run says why on standard error, in one line that names the
// file, while standard output keeps the texts it always had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"
#include "gif_anim.h"
#include "platform.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

gif_file two_frames() {
  gif_file gif;
  gif.width = 3;
  gif.height = 2;
  gif.global_table = {{0, 0, 0}, {252, 0, 0}};
  for (int i = 0; i < 2; ++i) gif.images.push_back(full_image(3, 2, [i](int x, int) { return (x + i) % 2; }));
  return gif;
}

// A run that fails: status 1, nothing written, and standard error ends with
// exactly `line` as the one report of ours.
void expect_failure_report(const test_support::run_result &r, const std::string &dir, const std::string &line) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const diagnostic_lines lines = split_diagnostics(r.err);
  EXPECT_EQ(lines.reports, std::vector<std::string>{line}) << r.err;
  ASSERT_GE(r.err.size(), line.size() + 1);
  EXPECT_EQ(r.err.substr(r.err.size() - line.size() - 1), line + "\n");
  EXPECT_TRUE(output_files(dir).empty());
}

}  // namespace

TEST(FailureReports, UnreadableGifGivesTheSystemsReason) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(two_frames()));
  ASSERT_EQ(chmod((dir + "/in.gif").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // As root the run drops to an unprivileged user, for whom the mode holds.
  test_support::run_options options;
  options.unprivileged = true;
  const auto r = run_brundal({"in.gif"}, dir, options);
  EXPECT_EQ(r.out, "");
  expect_failure_report(r, dir, "brundal: in.gif: Permission denied");
}

// A run as another user starts from wherever the build tree lives, even a
// folder closed to that user (a clone under /root, which is 0700).
TEST(FailureReports, RunsAsAnotherUserReachTheProgramInAClosedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only root runs the program as another user";
  const std::string closed = test_support::make_temp_dir();
  fs::permissions(closed, fs::perms(0700));
  fs::copy_file(test_support::brundal_binary(), closed + "/brundal");
  const std::string dir = test_support::make_temp_dir();
  fs::permissions(dir, fs::perms(0777));
  test_support::run_options options;
  options.unprivileged = true;
  const auto r = run_brundal({"--version"}, dir, options, closed + "/brundal");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("brundal ", 0), 0u) << r.out;
}

// The target palette given as the GIF: it does not start as a GIF does, is
// read as one with a warning, holds no image, and the run fails saying so
// after its whole standard output.
TEST(FailureReports, PalettePcxGivenAsTheGif) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  const auto r = run_brundal({"pal.pcx"}, dir);
  EXPECT_EQ(mask_run_text(r.out), size_report(0, 1) + dcc_line("pal.pcx") + colours_report({}) +
                                      masked_timing_line());
  expect_failure_report(r, dir, "brundal: pal.pcx: holds no image, so no frame file was written");
  const diagnostic_lines lines = split_diagnostics(r.err);
  EXPECT_EQ(lines.warnings,
            std::vector<std::string>{"brundal: pal.pcx: warning: not a GIF file (it does not start with \"GIF87a\" "
                                     "or \"GIF89a\"); read as one all the same"});
  EXPECT_EQ(mask_run_text(lines.rest), progress_text(0));
  EXPECT_EQ(r.err.rfind(lines.warnings[0], 0), 0u) << "the warning comes first";
}

// A screen of 65535 x 65535 with one 2x3 image: 4,294,836,225 + 6 pixels
// declared, far past the reader's limit of 2^29.
TEST(FailureReports, FileOverTheSizeLimitSaysWhatItNeeds) {
  gif_file gif;
  gif.width = 65535;
  gif.height = 65535;
  gif.global_table = {{0, 0, 0}, {252, 0, 0}};
  gif.images.push_back(full_image(2, 3, [](int x, int) { return x; }));
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/big.gif", build_gif(gif));
  const auto r = run_brundal({"big.gif"}, dir);
  // The pre-scan refuses the file before anything is allocated, after the
  // size report of what it declares: one frame, the global table.
  EXPECT_EQ(r.out, size_report(1, 1));

  brundal_start_library();
  gif_anim *anim = nullptr;
  const gif_load_status status = gif_load_anim_file((dir + "/big.gif").c_str(), &anim);
  EXPECT_EQ(anim, nullptr);
  gif_free_anim(anim);
  EXPECT_EQ(status.error, gif_load_error::too_large);
  EXPECT_EQ(status.pixels_needed, 65535ull * 65535ull + 6);
  EXPECT_EQ(status.pixel_limit, GIF_MAX_PIXELS);
  expect_failure_report(r, dir,
                        "brundal: big.gif: too large: its logical screen and images need 4294836231 pixels, "
                        "more than the limit of 536870912");
}
