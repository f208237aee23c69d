// Every way a run ends, one case of the table each: its exit status, what it
// prints on each stream and what the folder holds afterwards (a failed run
// writes nothing; a frame file that cannot be written fails the run but not
// the other frames).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

// Source colours 0-3 of the small GIF are exactly these target colours.
const uint8_t TARGET_OF[4] = {10, 20, 30, 40};

gif_file small_gif() {
  const auto palette = test_palette();
  gif_file gif;
  gif.width = 6;
  gif.height = 5;
  for (uint8_t t : TARGET_OF) gif.global_table.push_back(palette[t]);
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

void write_palette(const std::string &dir) { test_support::write_file(dir + "/pal.pcx", palette_pcx(test_palette())); }
void write_gif(const std::string &dir) { test_support::write_file(dir + "/in.gif", build_gif(small_gif())); }
void write_palette_and_gif(const std::string &dir) {
  write_palette(dir);
  write_gif(dir);
}

struct frame_size {
  int index, width, height;
};

struct exit_case {
  const char *name;  // the test's name
  std::function<void(const std::string &dir)> setup;
  std::vector<std::string> args;
  std::string out;  // after masking
  std::string err;  // after masking
  int status;
  int files;  // gif_frame names in the folder afterwards, written or there before
  std::vector<std::string> kept_directories = {};  // entries that stay directories
  std::vector<frame_size> read_back = {};  // frame files Pillow reads whole, with their sizes
};

void PrintTo(const exit_case &c, std::ostream *os) { *os << c.name; }

const char USAGE[] = "syntaxe : brundal.exe <file.gif>\n";
const char NO_PALETTE[] = "can't load \"pal.pcx\"\n";
const char NO_PAL_PCX[] = "brundal: pal.pcx: No such file or directory\n";
const char NOT_REGULAR[] = ": Not a regular file\n";
const char NO_GIF_GIVEN[] = "brundal: no GIF file given (brundal --help lists the arguments)\n";
const char NOT_A_GIF[] =
    "brundal: in.gif: warning: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"); read as one "
    "all the same\n";
// small_gif's second image sits at (1, 2), and its first marks colour 3
// transparent over a screen of background colour 0.
const char SMALL_GIF_WARNINGS[] =
    "brundal: in.gif: warning: 1 image is not the logical screen's 6x5 at (0,0) (frame 1: 3x2 at (1,2)); each "
    "is written at its own size from (0,0), not where it sits on the screen; brundal --coalesce in.gif shows "
    "the frames as the GIF shows them\n"
    "brundal: in.gif: warning: 1 frame marks colour 3 as transparent, but no transparent index was given, so no "
    "pixel is transparent; where they leave the screen bare it shows colour 0, not colour 3; to make that "
    "transparent, with every opaque pixel of colour 0: brundal in.gif 0; brundal --coalesce in.gif shows the "
    "frames as the GIF shows them\n";

// A frame whose name is taken by a folder: the rename onto it fails.
std::string cant_save(int frame) { return "brundal: " + frame_file_name(frame) + ": Is a directory\n"; }

std::vector<exit_case> exit_cases() {
  const std::string plain_text = "This is plain text, not a picture.\n";  // no '!', ',' or ';'
  const frame_size first = {0, 6, 5}, second = {1, 3, 2};
  return {
      // With no argument nothing is opened: a pal.pcx that is a FIFO nobody
      // writes would block any reader until the time limit.
      {"NoArgument", [](const std::string &d) { make_fifo(d + "/pal.pcx"); }, {}, USAGE, NO_GIF_GIVEN, 1, 0},
      {"NoArgumentNothingInTheFolder", [](const std::string &) {}, {}, USAGE, NO_GIF_GIVEN, 1, 0},
      {"NoPalPcxGifPathToNoFile", [](const std::string &) {}, {"missing.gif"}, NO_PALETTE, NO_PAL_PCX, 1, 0},
      // The palette comes first: a GIF that is a FIFO would block if opened.
      {"NoPalPcxGifThatMustNotBeOpened", [](const std::string &d) { make_fifo(d + "/in.gif"); }, {"in.gif"},
       NO_PALETTE, NO_PAL_PCX, 1, 0},
      {"NoPalPcxGoodGif", write_gif, {"in.gif"}, NO_PALETTE, NO_PAL_PCX, 1, 0},
      // A pal.pcx that is refused says why on standard error.
      {"PalPcxOfGarbageBytes",
       [](const std::string &d) {
         write(d + "/pal.pcx", "garbage bytes, no picture at all\n");
         write_gif(d);
       },
       {"in.gif"}, NO_PALETTE, "brundal: pal.pcx: too short for a PCX file (33 bytes, less than its 128-byte header)\n",
       1, 0},
      {"PalPcxEmpty",
       [](const std::string &d) {
         write(d + "/pal.pcx", "");
         write_gif(d);
       },
       {"in.gif"}, NO_PALETTE, "brundal: pal.pcx: too short for a PCX file (0 bytes, less than its 128-byte header)\n",
       1, 0},
      {"PalPcxWithoutItsPalette",
       [](const std::string &d) {
         const auto pcx = palette_pcx(test_palette());
         test_support::write_file(d + "/pal.pcx", std::vector<unsigned char>(pcx.begin(), pcx.end() - 769));
         write_gif(d);
       },
       {"in.gif"}, NO_PALETTE,
       "brundal: pal.pcx: no 256-colour palette: the file ends before the 0x0C marker and the 768 palette bytes "
       "that must end it\n",
       1, 0},
      {"PalPcxADirectory",
       [](const std::string &d) {
         fs::create_directory(d + "/pal.pcx");
         write_gif(d);
       },
       {"in.gif"}, NO_PALETTE, "brundal: pal.pcx: Is a directory\n", 1, 0, {"pal.pcx"}},
      {"PalPcxAFifo",
       [](const std::string &d) {
         make_fifo(d + "/pal.pcx");
         write_gif(d);
       },
       {"in.gif"}, NO_PALETTE, std::string("brundal: pal.pcx") + NOT_REGULAR, 1, 0},
      // Loader failures: nothing on standard output, the reason on standard
      // error.
      {"GifPathToNoFile", write_palette, {"missing.gif"}, "", "brundal: missing.gif: No such file or directory\n",
       1, 0},
      {"GifPathADirectory",
       [](const std::string &d) {
         write_palette(d);
         fs::create_directory(d + "/in.gif");
       },
       {"in.gif"}, "", "brundal: in.gif: Is a directory\n", 1, 0, {"in.gif"}},
      {"GifPathTheFolderItself", write_palette, {"."}, "", "brundal: .: Is a directory\n", 1, 0},
      // A GIF that never ends or cannot be read twice is refused before it
      // is read.
      {"GifPathAFifo",
       [](const std::string &d) {
         write_palette(d);
         make_fifo(d + "/in.gif");
       },
       {"in.gif"}, "", std::string("brundal: in.gif") + NOT_REGULAR, 1, 0},
      {"GifPathADevice",
       [](const std::string &d) {
         write_palette(d);
         fs::create_symlink("/dev/zero", d + "/in.gif");
       },
       {"in.gif"}, "", std::string("brundal: in.gif") + NOT_REGULAR, 1, 0},
      {"GifFileEmpty",
       [](const std::string &d) {
         write_palette(d);
         write(d + "/in.gif", "");
       },
       {"in.gif"}, "", "brundal: in.gif: the file is empty\n", 1, 0},
      {"NonGifFileShorterThanAScreenDescriptor",
       [](const std::string &d) {
         write_palette(d);
         write(d + "/in.gif", "hello\n");
       },
       {"in.gif"}, "",
       "brundal: in.gif: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"), and too short to be "
       "read as one\n",
       1, 0},
      {"GifCutInsideItsGlobalColourTable",
       [](const std::string &d) {
         write_palette(d);
         const auto gif = build_gif(small_gif());
         test_support::write_file(d + "/in.gif", std::vector<unsigned char>(gif.begin(), gif.begin() + 20));
       },
       {"in.gif"}, "",
       "brundal: in.gif: cut short: it ends inside its GIF header, screen descriptor or global colour table\n", 1,
       0},
      // Any file of 13 bytes or more is read as a GIF, with a warning; this
      // text introduces no block, so it is an animation without frames: a
      // complete run that has nothing to write, and fails saying so.
      {"NonGifTextFile",
       [plain_text](const std::string &d) {
         write_palette(d);
         write(d + "/in.gif", plain_text);
       },
       {"in.gif"}, size_report(0, 1) + dcc_line("in.gif") + colours_report({}) + masked_timing_line(),
       NOT_A_GIF + progress_text(0) + "brundal: in.gif: holds no image, so no frame file was written\n", 1, 0},
      {"GoodGif", write_palette_and_gif, {"in.gif"}, small_gif_stdout(), SMALL_GIF_WARNINGS + progress_text(2), 0, 2,
       {},
       {first, second}},
      // A frame that cannot be written fails the run after the whole run
      // happened; the other frame is still written.
      {"FrameThatCannotBeWrittenIsReportedAndFailsTheRun",
       [](const std::string &d) {
         write_palette_and_gif(d);
         fs::create_directory(d + "/gif_frame000.pcx");
       },
       {"in.gif"}, small_gif_stdout(), SMALL_GIF_WARNINGS + progress_text(2) + cant_save(0), 1, 2, {"gif_frame000.pcx"}, {second}},
      {"EveryFrameThatCannotBeWrittenIsReported",
       [](const std::string &d) {
         write_palette_and_gif(d);
         fs::create_directory(d + "/gif_frame000.pcx");
         fs::create_directory(d + "/gif_frame001.pcx");
       },
       {"in.gif"}, small_gif_stdout(), SMALL_GIF_WARNINGS + progress_text(2) + cant_save(0) + cant_save(1), 1, 2,
       {"gif_frame000.pcx", "gif_frame001.pcx"}},
      {"ExistingOutputFileIsReplaced",
       [](const std::string &d) {
         write_palette_and_gif(d);
         test_support::write_file(d + "/gif_frame001.pcx", std::vector<unsigned char>(5000, 0xAB));
       },
       {"in.gif"}, small_gif_stdout(), SMALL_GIF_WARNINGS + progress_text(2), 0, 2, {}, {first, second}},
  };
}

class ExitStatus : public testing::TestWithParam<exit_case> {};

}  // namespace

TEST_P(ExitStatus, StatusStreamsAndFiles) {
  const exit_case &c = GetParam();
  const std::string dir = test_support::make_temp_dir();
  c.setup(dir);
  const std::vector<std::string> before = folder_entries(dir);
  const auto r = run_brundal(c.args, dir, false, 20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(mask_run_text(r.out), c.out);
  EXPECT_EQ(mask_run_text(r.err), c.err);
  std::set<std::string> expected(before.begin(), before.end());
  for (int i = 0; i < c.files; ++i) expected.insert(frame_file_name(i));
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>(expected.begin(), expected.end()));
  for (const std::string &name : c.kept_directories) EXPECT_TRUE(fs::is_directory(dir + "/" + name)) << name;
  if (c.read_back.empty()) return;
  std::vector<std::string> paths;
  for (const frame_size &f : c.read_back) paths.push_back(dir + "/" + frame_file_name(f.index));
  const auto images = pillow_read(paths);
  ASSERT_EQ(images.size(), c.read_back.size());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(images[i].error, "");
    EXPECT_EQ(images[i].width, c.read_back[i].width);
    EXPECT_EQ(images[i].height, c.read_back[i].height);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ExitStatus, testing::ValuesIn(exit_cases()),
                         [](const testing::TestParamInfo<exit_case> &test) { return std::string(test.param.name); });
