// The warnings a run gives where its way of re-colouring cannot show what
// the GIF shows, on files that gifsicle and ImageMagick wrote
// (tools/make_gif_fixtures.sh), with the facts taken from gifsicle and the
// proposed command lines checked against Pillow's compositing.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &name) { return test_support::fixture_dir() + "/" + name; }

// A folder with the example's pal.pcx and the GIF copied in as `name`.
std::string work_dir_with(const std::string &gif, const std::string &name) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  fs::copy_file(gif, dir + "/" + name);
  return dir;
}

// The run's warnings; its standard error must otherwise be the progress of a
// successful run, and nothing else of ours.
std::vector<std::string> warnings_of_successful_run(const std::vector<std::string> &args,
                                                    const std::string &dir, int frames) {
  const auto r = run_brundal(args, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const diagnostic_lines lines = split_diagnostics(r.err);
  EXPECT_TRUE(lines.reports.empty()) << r.err;
  EXPECT_EQ(mask_run_text(lines.rest), progress_text(frames));
  EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(frames));
  return lines.warnings;
}

// For every frame, whether each pixel is wholly transparent as Pillow
// composites the GIF ('1') or not ('0'), row by row.
std::vector<std::string> pillow_transparent_masks(const std::string &gif) {
  static const char *const script = R"PY(
import sys
from PIL import Image, ImageSequence
with Image.open(sys.argv[1]) as im:
    for frame in ImageSequence.Iterator(im):
        alpha = frame.convert("RGBA").getchannel("A")
        print("".join("1" if a == 0 else "0" for a in alpha.getdata()))
)PY";
  const auto r = test_support::run_program({"/usr/bin/python3", "-c", script, gif}, "/", 120);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> masks;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) masks.push_back(line);
  return masks;
}

// The same masks for target colour 0 in the PCX files the run wrote.
std::vector<std::string> zero_masks(const std::string &dir, size_t frames) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < frames; ++i) paths.push_back(dir + "/" + frame_file_name(static_cast<int>(i)));
  std::vector<std::string> masks;
  for (const image_data &image : pillow_read(paths)) {
    EXPECT_EQ(image.error, "");
    std::string mask;
    for (uint8_t p : image.pixels) mask += p == 0 ? '1' : '0';
    masks.push_back(mask);
  }
  return masks;
}

// The command line at the end of a warning, after its last ": ".
// How the warnings about tables, places and transparency end, for a GIF of
// that shell word: the mode that shows the frames as the GIF shows them.
std::string remedy(const std::string &gif_word) {
  return "; brundal --coalesce " + gif_word + " shows the frames as the GIF shows them";
}

// The command line a transparency warning proposes: after its last ": ",
// up to the remedy.
std::string proposed_command(const std::string &warning) {
  const size_t end = warning.rfind("; brundal --coalesce ");
  const size_t at = warning.rfind(": ", end);
  return at == std::string::npos ? std::string() : warning.substr(at + 2, end - at - 2);
}

// The mode the remedy names.
std::string remedy_command(const std::string &warning) {
  const size_t at = warning.rfind("; brundal --coalesce ");
  const size_t end = warning.rfind(" shows the frames");
  return at == std::string::npos ? std::string() : warning.substr(at + 2, end - at - 2);
}

}  // namespace

// Full frames, one global table: the example with its transparent index and
// a photographic animation without transparency get no warning at all.
TEST(Warnings, PlainAnimationsGetNone) {
  const struct {
    std::string gif;
    std::vector<std::string> index;
  } plain[] = {{example_gif(), {"0"}}, {test_support::corpus_dir() + "/wuffs/muybridge.gif", {}}};
  for (const auto &p : plain) {
    SCOPED_TRACE(p.gif);
    const gif_info info = gifsicle_info(p.gif);
    ASSERT_TRUE(info.ok);
    ASSERT_TRUE(info.global_table);
    for (size_t i = 0; i < info.images.size(); ++i) {
      EXPECT_FALSE(info.local_table[i]);
      EXPECT_EQ(info.images[i].x, 0);
      EXPECT_EQ(info.images[i].y, 0);
      EXPECT_EQ(info.images[i].w, info.width);
      EXPECT_EQ(info.images[i].h, info.height);
      EXPECT_EQ(info.images[i].trans, p.index.empty() ? -1 : std::stoi(p.index[0]));
    }
    const std::string dir = work_dir_with(p.gif, "in.gif");
    std::vector<std::string> args = {"in.gif"};
    args.insert(args.end(), p.index.begin(), p.index.end());
    EXPECT_EQ(warnings_of_successful_run(args, dir, static_cast<int>(info.images.size())),
              std::vector<std::string>{});
  }
}

TEST(Warnings, FramesWithTheirOwnTables) {
  const gif_info info = gifsicle_info(fixture("own_tables.gif"));
  ASSERT_TRUE(info.ok);
  ASSERT_EQ(info.images.size(), 8u);
  // ImageMagick gave every frame after the first a table of its own.
  for (size_t i = 0; i < info.images.size(); ++i) EXPECT_EQ(info.local_table[i], i > 0) << i;
  const std::string dir = work_dir_with(fixture("own_tables.gif"), "in.gif");
  EXPECT_EQ(warnings_of_successful_run({"in.gif"}, dir, 8),
            std::vector<std::string>{
                "brundal: in.gif: warning: 7 frames carry their own colour table (frames 1, 2, 3, 4, 5 and 2 "
                "more) but are re-coloured through the first table, so colours come out wrong where the tables "
                "differ" + remedy("in.gif")});
}

TEST(Warnings, ImagesOffTheScreensOrigin) {
  const gif_info info = gifsicle_info(fixture("offsets.gif"));
  ASSERT_TRUE(info.ok);
  ASSERT_EQ(info.images.size(), 3u);
  EXPECT_EQ(info.width, 12);
  EXPECT_EQ(info.height, 8);
  const frame_facts &f = info.images[1];
  EXPECT_EQ(std::vector<int>({f.x, f.y, f.w, f.h}), std::vector<int>({5, 2, 4, 3}));
  const std::string dir = work_dir_with(fixture("offsets.gif"), "in.gif");
  EXPECT_EQ(warnings_of_successful_run({"in.gif"}, dir, 3),
            std::vector<std::string>{
                "brundal: in.gif: warning: 2 images are not the logical screen's 12x8 at (0,0) (frame 1: 4x3 at "
                "(5,2)); each is written at its own size from (0,0), not where it sits on the screen" +
                remedy("in.gif")});
  // As the warning says: each file is its image's size.
  const auto images = pillow_read({dir + "/gif_frame001.pcx", dir + "/gif_frame002.pcx"});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(std::vector<int>({images[0].width, images[0].height, images[1].width, images[1].height}),
            std::vector<int>({4, 3, 3, 5}));
}

// The command line the warning proposes makes exactly the pixels transparent
// that Pillow leaves transparent, run as it stands by a shell, for a file
// name that needs quoting; the marked colour is not always that index.
TEST(Warnings, MarkedTransparencyWithoutAnIndex) {
  const struct {
    const char *gif;
    int marked, proposed;  // gifsicle's transparent colour; the background (gifsicle -B)
  } cases[] = {{"transparent.gif", 0, 0}, {"transparent_bare3.gif", 0, 3}};
  const std::string name = "it's an anim.gif";
  const std::string quoted = "'it'\\''s an anim.gif'";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gif);
    const gif_info info = gifsicle_info(fixture(c.gif));
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.images.size(), 3u);
    for (const frame_facts &f : info.images) {
      EXPECT_EQ(f.trans, c.marked);
      EXPECT_EQ(std::vector<int>({f.x, f.y, f.w, f.h}), std::vector<int>({0, 0, info.width, info.height}));
    }
    const std::string dir = work_dir_with(fixture(c.gif), name);
    const std::vector<std::string> warnings = warnings_of_successful_run({name}, dir, 3);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head = "brundal: " + name +
                             ": warning: 3 frames mark colour 0 as transparent, but no transparent index was "
                             "given, so no pixel is transparent; ";
    const std::string command = "brundal " + quoted + " " + std::to_string(c.proposed);
    EXPECT_EQ(warnings[0], head + (c.proposed == c.marked
                                       ? "to make those pixels transparent: " + command
                                       : "where they leave the screen bare it shows colour 3, not colour 0; to "
                                         "make that transparent, with every opaque pixel of colour 3: " +
                                             command) +
                               remedy(quoted));
    // Run the proposal through the shell, the built program first on PATH.
    ASSERT_EQ(proposed_command(warnings[0]), command);
    remove_outputs(dir);
    const std::string bin = fs::path(test_support::brundal_binary()).parent_path().string();
    test_support::run_options options;
    options.set_env = {{"PATH", bin + ":/usr/bin:/bin"}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
    const auto r = test_support::run_program({"/bin/sh", "-c", command}, dir, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(split_diagnostics(r.err).warnings.empty()) << r.err;
    const std::vector<std::string> want = pillow_transparent_masks(fixture(c.gif));
    ASSERT_EQ(want.size(), 3u);
    for (const std::string &mask : want) EXPECT_NE(mask.find('1'), std::string::npos);
    EXPECT_EQ(zero_masks(dir, 3), want);

    // The remedy, as it stands, makes them transparent too, with no index,
    // and has nothing to warn about.
    const std::string coalesce = remedy_command(warnings[0]);
    ASSERT_EQ(coalesce, "brundal --coalesce " + quoted);
    remove_outputs(dir);
    const auto rc = test_support::run_program({"/bin/sh", "-c", coalesce}, dir, options);
    ASSERT_EQ(rc.status, 0) << rc.err;
    EXPECT_TRUE(split_diagnostics(rc.err).warnings.empty()) << rc.err;
    EXPECT_EQ(zero_masks(dir, 3), want);
  }
}

TEST(Warnings, IndexThatIsNotTheMarkedOne) {
  const std::string dir = work_dir_with(fixture("transparent.gif"), "in.gif");
  const std::string marks = "3 frames mark colour 0 as transparent";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"in.gif", "2"},
       {"brundal: in.gif: warning: transparent index 2 was given, but " + marks +
        "; to make those pixels transparent: brundal in.gif 0" + remedy("in.gif")}},
      // No index is used with more than one argument after the GIF.
      {{"in.gif", "0", "extra"},
       {"brundal: in.gif: warning: " + marks +
        ", but no transparent index was given, so no pixel is transparent; to make those pixels transparent: "
        "brundal in.gif 0" + remedy("in.gif")}},
      // An index that means no colour asks for none: no warning.
      {{"in.gif", "-1"}, {}},
      {{"in.gif", "300"}, {}},
      {{"in.gif", "0"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    remove_outputs(dir);
    EXPECT_EQ(warnings_of_successful_run(c.args, dir, 3), c.warnings);
  }

  // Where the bare screen shows another colour, the marked index does not
  // make those pixels transparent: none is.
  const std::string bare3 = work_dir_with(fixture("transparent_bare3.gif"), "in.gif");
  EXPECT_EQ(warnings_of_successful_run({"in.gif", "0"}, bare3, 3),
            std::vector<std::string>{
                "brundal: in.gif: warning: transparent index 0 is the colour 3 frames mark as transparent, but "
                "where they leave the screen bare it shows colour 3, not colour 0; to make that transparent, with "
                "every opaque pixel of colour 3: brundal in.gif 3" + remedy("in.gif")});
  for (const std::string &mask : zero_masks(bare3, 3)) EXPECT_EQ(mask.find('1'), std::string::npos);
}

// A GIF whose frames carry their own tables, sit at offsets and mark a
// transparent colour (from the gif-test-suite): each kind of warning once,
// after the reader's report and before the driver's line and the dithering.
TEST(Warnings, StandBetweenTheReadersReportAndTheDithering) {
  const std::string gif =
      test_support::corpus_dir() + "/gif-test-suite/animated_transparent_frame_restorebackground_loop.gif";
  const std::string dir = work_dir_with(gif, "in.gif");
  const auto r = run_brundal({"in.gif"}, dir, /*merge_stderr=*/true);
  ASSERT_EQ(r.status, 0) << r.out;
  int frames = 0;
  const std::string head = expected_head_from_gifsicle(gif, "in.gif", &frames);
  ASSERT_EQ(frames, 4);
  const std::string reader_report = head.substr(0, head.size() - dcc_line("in.gif").size());
  const diagnostic_lines lines = split_diagnostics(r.out);
  ASSERT_EQ(lines.warnings.size(), 3u) << r.out;
  EXPECT_EQ(lines.warnings[0].rfind("brundal: in.gif: warning: 3 frames carry their own colour table (frames 1, 2, 3)", 0), 0u);
  EXPECT_EQ(lines.warnings[1].rfind("brundal: in.gif: warning: 3 images are not the logical screen's 100x100 at "
                                    "(0,0) (frame 1: 30x30 at (10,10))", 0), 0u);
  EXPECT_EQ(lines.warnings[2].rfind("brundal: in.gif: warning: 4 frames mark colour 1 as transparent", 0), 0u);
  std::string all;
  for (const std::string &w : lines.warnings) all += w + "\n";
  const std::string out = mask_run_text(r.out);
  EXPECT_EQ(out.substr(0, reader_report.size() + all.size() + dcc_line("in.gif").size() + 1),
            reader_report + all + dcc_line("in.gif") + "\n");
}
