// Every way a run ends: its exit status, what it prints on each stream and
// that a failed run writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

// Source colours 0-3 of the small GIF are exactly these target colours.
const int TARGET_OF[4] = {10, 20, 30, 40};

gif_file small_gif() {
  const auto palette = test_palette();
  gif_file gif;
  gif.width = 6;
  gif.height = 5;
  for (int t : TARGET_OF) gif.global_table.push_back(palette[t]);
  gif_image first = full_image(6, 5, [](int x, int y) { return (x + y) % 3; });
  first.delay = 7;
  first.transparent = 3;  // colour 3 does not occur in this image
  gif.images.push_back(first);
  gif_image second = full_image(3, 2, [](int x, int) { return x == 1 ? 3 : 1; });
  second.left = 1;
  second.top = 2;
  gif.images.push_back(second);
  return gif;
}

// The whole standard output of a successful run on small_gif() as "in.gif",
// from how the file was built and the report formats.
std::string small_gif_stdout() {
  std::vector<frame_facts> frames(2);
  frames[0] = {0, 0, 6, 5, 0, 3, 7};
  frames[1] = {1, 2, 3, 2, 0, -1, 0};
  // No colour is transparent and every cell holds at most three colours, so
  // every pixel becomes the target colour equal to its source colour.
  return size_report(2, 1) + frame_report(frames) + dcc_line("in.gif") +
         colours_report({TARGET_OF[0], TARGET_OF[1], TARGET_OF[2], TARGET_OF[3]}) + masked_timing_line();
}

void write(const std::string &path, const std::string &text) {
  test_support::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

void make_fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

struct exit_case {
  const char *name;
  std::function<void(const std::string &dir)> setup;
  std::vector<std::string> args;
  std::string out;  // after masking
  std::string err;  // after masking
  int status;
  int files;  // gif_frame files written
};

}  // namespace

TEST(ExitStatus, EveryWayARunEnds) {
  const auto good_palette = palette_pcx(test_palette());
  const auto gif_bytes = build_gif(small_gif());
  auto palette = [&](const std::string &dir) { test_support::write_file(dir + "/pal.pcx", good_palette); };
  auto gif = [&](const std::string &dir) { test_support::write_file(dir + "/in.gif", gif_bytes); };
  const std::string usage = "syntaxe : brundal.exe <file.gif>\n";
  const std::string no_palette = "can't load \"pal.pcx\"\n";
  const std::string plain_text = "This is plain text, not a picture.\n";  // no '!', ',' or ';'
  const std::string no_gif_given = "brundal: no GIF file given (brundal --help lists the arguments)\n";
  const std::string not_a_gif =
      "brundal: in.gif: warning: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"); read as one "
      "all the same\n";
  // small_gif's second image sits at (1, 2), and its first marks colour 3
  // transparent over a screen of background colour 0.
  const std::string small_gif_warnings =
      "brundal: in.gif: warning: 1 image is not the logical screen's 6x5 at (0,0) (frame 1: 3x2 at (1,2)); each "
      "is written at its own size from (0,0), not where it sits on the screen\n"
      "brundal: in.gif: warning: 1 frame marks colour 3 as transparent, but no transparent index was given, so no "
      "pixel is transparent; where they leave the screen bare it shows colour 0, not colour 3; to make that "
      "transparent, with every opaque pixel of colour 0: brundal in.gif 0\n";

  const exit_case cases[] = {
      // With no argument nothing is opened: a pal.pcx that is a FIFO nobody
      // writes would block any reader until the time limit.
      {"no argument", [&](const std::string &d) { make_fifo(d + "/pal.pcx"); }, {}, usage, no_gif_given, 1, 0},
      {"no argument, nothing in the folder", [](const std::string &) {}, {}, usage, no_gif_given, 1, 0},
      {"no pal.pcx, GIF path to no file", [](const std::string &) {}, {"missing.gif"}, no_palette, "", 1, 0},
      // The palette comes first: a GIF that is a FIFO would block if opened.
      {"no pal.pcx, GIF that must not be opened", [&](const std::string &d) { make_fifo(d + "/in.gif"); },
       {"in.gif"}, no_palette, "", 1, 0},
      {"no pal.pcx, good GIF", gif, {"in.gif"}, no_palette, "", 1, 0},
      {"pal.pcx of garbage bytes",
       [&](const std::string &d) { write(d + "/pal.pcx", "garbage bytes, no picture at all\n"); gif(d); },
       {"in.gif"}, no_palette, "", 1, 0},
      {"pal.pcx empty", [&](const std::string &d) { write(d + "/pal.pcx", ""); gif(d); }, {"in.gif"}, no_palette, "", 1, 0},
      {"pal.pcx a directory", [&](const std::string &d) { fs::create_directory(d + "/pal.pcx"); gif(d); },
       {"in.gif"}, no_palette, "", 1, 0},
      // Loader failures: nothing on standard output, the reason on standard
      // error.
      {"GIF path to no file", palette, {"missing.gif"}, "", "brundal: missing.gif: No such file or directory\n", 1,
       0},
      {"GIF path a directory", [&](const std::string &d) { palette(d); fs::create_directory(d + "/in.gif"); },
       {"in.gif"}, "", "brundal: in.gif: Is a directory\n", 1, 0},
      {"GIF path the folder itself", palette, {"."}, "", "brundal: .: Is a directory\n", 1, 0},
      {"GIF file empty", [&](const std::string &d) { palette(d); write(d + "/in.gif", ""); }, {"in.gif"}, "",
       "brundal: in.gif: the file is empty\n", 1, 0},
      {"non-GIF file shorter than a screen descriptor",
       [&](const std::string &d) { palette(d); write(d + "/in.gif", "hello\n"); }, {"in.gif"}, "",
       "brundal: in.gif: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"), and too short to be "
       "read as one\n",
       1, 0},
      {"GIF cut inside its global colour table",
       [&](const std::string &d) {
         palette(d);
         test_support::write_file(d + "/in.gif", std::vector<unsigned char>(gif_bytes.begin(), gif_bytes.begin() + 20));
       },
       {"in.gif"}, "",
       "brundal: in.gif: cut short: it ends inside its GIF header, screen descriptor or global colour table\n", 1,
       0},
      // Any file of 13 bytes or more is read as a GIF, with a warning; this
      // text introduces no block, so it is an animation without frames: a
      // complete run that has nothing to write, and fails saying so.
      {"non-GIF text file", [&](const std::string &d) { palette(d); write(d + "/in.gif", plain_text); }, {"in.gif"},
       size_report(0, 1) + dcc_line("in.gif") + colours_report({}) + masked_timing_line(),
       not_a_gif + progress_text(0) + "brundal: in.gif: holds no image, so no frame file was written\n", 1, 0},
      {"good GIF", [&](const std::string &d) { palette(d); gif(d); }, {"in.gif"}, small_gif_stdout(),
       small_gif_warnings + progress_text(2), 0, 2},
  };

  for (const exit_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test_support::make_temp_dir();
    c.setup(dir);
    const std::vector<std::string> before = folder_entries(dir);
    const auto r = run_brundal(c.args, dir, false, 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(mask_run_text(r.out), c.out);
    EXPECT_EQ(mask_run_text(r.err), c.err);
    std::vector<std::string> expected = before;
    for (int i = 0; i < c.files; ++i) expected.push_back(frame_file_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(dir), expected);
  }
}

TEST(ExitStatus, FrameThatCannotBeWrittenIsReportedAndFailsTheRun) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(small_gif()));
  fs::create_directory(dir + "/gif_frame000.pcx");
  const auto r = run_brundal({"in.gif"}, dir);
  EXPECT_EQ(r.status, 1);
  // The whole run happened; the other frame is still written.
  EXPECT_EQ(mask_run_text(r.out), small_gif_stdout());
  // The warnings about small_gif aside.
  EXPECT_EQ(mask_run_text(split_diagnostics(r.err).rest), progress_text(2) + "can't save \"gif_frame000.pcx\"\n");
  EXPECT_TRUE(fs::is_directory(dir + "/gif_frame000.pcx"));
  const auto images = pillow_read({dir + "/gif_frame001.pcx"});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].error, "");
  EXPECT_EQ(images[0].width, 3);
  EXPECT_EQ(images[0].height, 2);
}

TEST(ExitStatus, EveryFrameThatCannotBeWrittenIsReported) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(small_gif()));
  fs::create_directory(dir + "/gif_frame000.pcx");
  fs::create_directory(dir + "/gif_frame001.pcx");
  const auto r = run_brundal({"in.gif"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_run_text(split_diagnostics(r.err).rest),
            progress_text(2) + "can't save \"gif_frame000.pcx\"\ncan't save \"gif_frame001.pcx\"\n");
}

TEST(ExitStatus, ExistingOutputFileIsReplaced) {
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(small_gif()));
  test_support::write_file(dir + "/gif_frame001.pcx", std::vector<unsigned char>(5000, 0xAB));
  const auto r = run_brundal({"in.gif"}, dir);
  EXPECT_EQ(r.status, 0);
  const auto images = pillow_read({dir + "/gif_frame001.pcx"});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].error, "");
  EXPECT_EQ(images[0].width, 3);
  EXPECT_EQ(images[0].height, 2);
}
