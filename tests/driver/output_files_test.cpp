// The gif_frame%03i.pcx files, read back with Pillow.
#include <gtest/gtest.h>

#include "driver_fixtures.h"

using namespace drv;

namespace {

// Source colours 0-3 of the global table are exactly these target colours.
const uint8_t TARGET_OF[4] = {10, 20, 30, 40};

std::vector<rgb> global_table() {
  std::vector<rgb> table;
  for (uint8_t t : TARGET_OF) table.push_back(test_palette()[t]);
  return table;
}

}  // namespace

TEST(OutputFiles, EachFrameIsAnEightBitPcxWithTheTargetPaletteAndItsPixels) {
  gif_file gif;
  gif.width = 9;
  gif.height = 9;
  gif.global_table = global_table();
  gif.images.push_back(full_image(5, 3, [](int x, int y) { return (x + y) % 3; }));
  gif.images.push_back(full_image(9, 9, [](int x, int y) { return 1 + (x * 3 + y) % 3; }));
  gif_image dot = full_image(1, 1, [](int, int) { return 3; });
  dot.left = 4;
  dot.top = 4;
  gif.images.push_back(dot);
  // A local table of other colours: the source palette is the global table
  // for every frame, so index 1 still becomes TARGET_OF[1].
  gif_image local = full_image(7, 2, [](int x, int y) { return (x + y) % 2; });
  local.left = 1;
  local.top = 6;
  local.local_table = {{1, 2, 3}, {200, 100, 50}};
  gif.images.push_back(local);

  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(output_files(dir), (std::vector<std::string>{"gif_frame000.pcx", "gif_frame001.pcx",
                                                         "gif_frame002.pcx", "gif_frame003.pcx"}));
  std::vector<std::string> paths;
  for (const auto &n : output_files(dir)) paths.push_back(dir + "/" + n);
  const auto images = pillow_read(paths);
  ASSERT_EQ(images.size(), gif.images.size());
  const std::vector<uint8_t> palette = round_trip_palette(flatten(test_palette()));
  for (size_t f = 0; f < images.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const image_data &im = images[f];
    ASSERT_EQ(im.error, "");
    EXPECT_EQ(im.format, "PCX");
    EXPECT_EQ(im.mode, "P");
    EXPECT_EQ(im.width, gif.images[f].width);
    EXPECT_EQ(im.height, gif.images[f].height);
    EXPECT_EQ(im.palette, palette);
    // No cell holds more than four colours: each pixel is its colour's target.
    std::vector<uint8_t> expected;
    for (uint8_t p : gif.images[f].pixels) expected.push_back(static_cast<uint8_t>(TARGET_OF[p]));
    EXPECT_EQ(im.pixels, expected);
  }
}

TEST(OutputFiles, ExampleFramesCarryThePaletteOfPalPcx) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  const gif_info info = gifsicle_info(example_gif());
  ASSERT_TRUE(info.ok);
  const auto r = run_brundal({example_gif()}, dir);
  ASSERT_EQ(r.status, 0);
  const auto pal = pillow_read({example_palette()});
  ASSERT_EQ(pal.size(), 1u);
  ASSERT_EQ(pal[0].error, "");
  const std::vector<uint8_t> palette = round_trip_palette(pal[0].palette);
  std::vector<std::string> paths;
  for (size_t i = 0; i < info.images.size(); ++i) paths.push_back(dir + "/" + frame_file_name(static_cast<int>(i)));
  EXPECT_EQ(output_files(dir).size(), info.images.size());
  const auto images = pillow_read(paths);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(images[i].error, "");
    EXPECT_EQ(images[i].format, "PCX");
    EXPECT_EQ(images[i].mode, "P");
    EXPECT_EQ(images[i].width, info.images[i].w);
    EXPECT_EQ(images[i].height, info.images[i].h);
    EXPECT_EQ(images[i].palette, palette);
    for (uint8_t p : images[i].pixels) EXPECT_FALSE(p >= 225 && p <= 254) << int(p);
  }
}

TEST(OutputFiles, FrameNumbersPastThreeDigitsAreWrittenInFull) {
  const int count = 1001;
  gif_file gif;
  gif.width = 1;
  gif.height = 1;
  gif.global_table = global_table();
  for (int i = 0; i < count; ++i) gif.images.push_back(full_image(1, 1, [i](int, int) { return i % 3; }));
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<frame_facts> facts(count, frame_facts{0, 0, 1, 1, 0, -1, 0});
  EXPECT_EQ(mask_run_text(r.out), size_report(count, 1) + frame_report(facts) + dcc_line("in.gif") +
                                      colours_report({TARGET_OF[0], TARGET_OF[1], TARGET_OF[2]}) +
                                      masked_timing_line());
  EXPECT_EQ(mask_run_text(r.err), progress_text(count));

  std::vector<std::string> expected_names;
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    expected_names.push_back(frame_file_name(i));
    paths.push_back(dir + "/" + frame_file_name(i));
  }
  EXPECT_EQ(expected_names.front(), "gif_frame000.pcx");
  EXPECT_EQ(expected_names.back(), "gif_frame1000.pcx");
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(output_files(dir), expected_names);
  const auto images = pillow_read(paths);
  ASSERT_EQ(images.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(images[i].error, "") << i;
    EXPECT_EQ(images[i].pixels, std::vector<uint8_t>{static_cast<uint8_t>(TARGET_OF[i % 3])}) << i;
  }
}

TEST(OutputFiles, AnimationWithoutFramesRunsToTheEndAndWritesNothing) {
  gif_file gif;
  gif.width = 4;
  gif.height = 3;
  gif.global_table = global_table();
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  // The whole run is made, and it fails for want of anything to write.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_run_text(r.out), size_report(0, 1) + dcc_line("in.gif") + colours_report({}) + masked_timing_line());
  EXPECT_EQ(mask_run_text(r.err),
            progress_text(0) + "brundal: in.gif: holds no image, so no frame file was written\n");
  EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"in.gif", "pal.pcx"}));
}

// How the target palette enters the nearest-colour search, worked by hand on
// a palette of greys with a few other colours:
// - the 6-bit channels are multiplied by 4: target 2 (red 192, 6-bit 48) and
//   target 3 (red 188, 6-bit 47) are 1 and 3 away from a source red of 191,
//   so target 2 wins (read back as 8 bits, (v << 2) | (v >> 4), they would
//   be 195 and 190, and target 3 would win);
// - target colours 225 to 254 are never chosen: a source equal to target 225
//   takes target 1, the nearest other colour;
// - colours 224 and 255 are usable.
TEST(OutputFiles, TargetPaletteEntersTheSearchTimesFourWithoutTheReservedColours) {
  std::vector<rgb> palette(256);
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t g = static_cast<uint8_t>(4 * (i & 63));
    palette[i] = {g, g, g};
  }
  palette[1] = {196, 0, 0};
  palette[2] = {192, 100, 100};
  palette[3] = {188, 100, 100};
  palette[224] = {0, 200, 0};
  palette[225] = {200, 0, 0};
  palette[255] = {0, 0, 200};
  gif_file gif;
  gif.width = 4;
  gif.height = 1;
  gif.global_table = {{191, 100, 100}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
  gif.images.push_back(full_image(4, 1, [](int x, int) { return x; }));
  const std::string dir = work_dir_with_palette(palette_pcx(palette));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto images = pillow_read({dir + "/gif_frame000.pcx"});
  ASSERT_EQ(images.size(), 1u);
  ASSERT_EQ(images[0].error, "");
  EXPECT_EQ(images[0].pixels, (std::vector<uint8_t>{2, 1, 224, 255}));
  EXPECT_EQ(images[0].palette, round_trip_palette(flatten(palette)));
  std::set<int> reported;
  ASSERT_TRUE(parse_colours_report(r.out, &reported));
  EXPECT_EQ(reported, (std::set<int>{1, 2, 224, 255}));
}

// Every reserved target colour, 225 to 254, is passed over even for a source
// colour that is exactly its own: each of thirty one-pixel frames holds one
// of them, and each takes target 1, which differs from all of them in green
// alone, where every other target colour is black.
TEST(OutputFiles, NoReservedColourIsChosenEvenForItsOwnColour) {
  constexpr int RESERVED = 30;
  std::vector<rgb> palette(256, rgb{0, 0, 0});
  palette[1] = {252, 0, 0};
  gif_file gif;
  gif.width = 1;
  gif.height = 1;
  for (int k = 0; k < RESERVED; ++k) {
    const rgb own = {252, static_cast<uint8_t>(4 * (k + 1)), 0};
    palette[static_cast<size_t>(225 + k)] = own;
    gif.global_table.push_back(own);
    gif.images.push_back(full_image(1, 1, [k](int, int) { return k; }));
  }
  gif.global_table.resize(32, rgb{0, 0, 0});
  const std::string dir = work_dir_with_palette(palette_pcx(palette));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> paths;
  for (int k = 0; k < RESERVED; ++k) paths.push_back(dir + "/" + frame_file_name(k));
  const auto images = pillow_read(paths);
  ASSERT_EQ(images.size(), paths.size());
  for (int k = 0; k < RESERVED; ++k) {
    ASSERT_EQ(images[static_cast<size_t>(k)].error, "") << paths[static_cast<size_t>(k)];
    EXPECT_EQ(images[static_cast<size_t>(k)].pixels, std::vector<uint8_t>{1})
        << "the frame of target colour " << 225 + k;
  }
  std::set<int> reported;
  ASSERT_TRUE(parse_colours_report(r.out, &reported));
  EXPECT_EQ(reported, std::set<int>{1});
}
