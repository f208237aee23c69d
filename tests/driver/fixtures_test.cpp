// The files that the end-to-end tests build byte by byte are what they claim
// to be: checked with Pillow and gifsicle, not with the program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "driver_fixtures.h"
#include "pixel_index.h"

using namespace drv;

namespace {

// Both decoding tests below share this sample, and their literal expectations (7x5, delay 12,
// transparent 6, offset 4,3) repeat its numbers, so a change here must be carried over to them.
// One image draws from the global table and the other from a local one, which covers both ways a
// GIF finds its colours.
gif_file two_frame_gif() {
  gif_file gif;
  gif.width = 7;
  gif.height = 5;
  gif.global_table = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {8, 16, 24}, {1, 2, 3}};  // padded to 8
  // Runs through all five given colours, 0 to 4: pixel (1, 0) is 1, and pixel (2, 1) is 4.
  gif_image first = full_image(7, 5, [](int x, int y) { return (x + 2 * y) % 5; });
  first.delay = 12;
  // Index 6 falls among the padded entries 5 to 7, so it is a valid index of the 8-entry table
  // that no pixel can hit.
  first.transparent = 6;  // a colour the image does not use
  gif.images.push_back(first);
  // Of the six pixels, (1, 1) alone has index 1; (2, 1) gives 2 % 2 = 0.
  gif_image second = full_image(3, 2, [](int x, int y) { return (x * y) % 2; });
  // Placed flush with the bottom right corner of the screen: 4 + 3 = 7 and 3 + 2 = 5.
  second.left = 4;
  second.top = 3;
  second.local_table = {{10, 20, 30}, {40, 50, 60}};
  gif.images.push_back(second);
  return gif;
}

}  // namespace

TEST(Fixtures, BuiltGifDecodesWithPillowToTheGivenPixels) {
  const gif_file gif = two_frame_gif();
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/t.gif", build_gif(gif));
  const auto frames = pillow_gif_frames_rgb(dir + "/t.gif");
  // Asserted, not expected, because both frames are indexed below.
  ASSERT_EQ(frames.size(), 2u);
  // Pillow composites onto the 7x5 screen; no pixel of either image is transparent.
  std::vector<uint8_t> screen;
  // The first image covers the whole screen, so its pixels in order are the screen in order, at
  // three bytes a pixel: 7 * 5 * 3 = 105 bytes.
  for (uint8_t p : gif.images[0].pixels) screen.insert(screen.end(), gif.global_table[p].begin(), gif.global_table[p].end());
  EXPECT_EQ(frames[0].width, 7);
  EXPECT_EQ(frames[0].height, 5);
  EXPECT_EQ(frames[0].pixels, screen);
  const gif_image &second = gif.images[1];
  // Paints the second image over the first one's colours, so the expected second frame keeps the
  // first frame wherever the 3x2 image does not reach. The comparison with frame 0 has to come
  // before this, as the buffer is changed in place.
  for (int y = 0; y < second.height; ++y)
    for (int x = 0; x < second.width; ++x) {
      const rgb c = second.local_table[second.pixels[pixel_index(x, y, second.width)]];
      // The row length here is the screen's 7, while the lookup above uses the image's own 3.
      // Pixel (1, 1) of the image lands on screen pixel (5, 4), which is byte 3 * (4 * 7 + 5) =
      // 99.
      const size_t at = 3 * pixel_index(x + second.left, y + second.top, 7);
      std::copy(c.begin(), c.end(), screen.begin() + static_cast<long>(at));
    }
  EXPECT_EQ(frames[1].pixels, screen);
}

// Checks what the composited pixels cannot show: the delay, the transparent index, the offsets,
// and which table an image uses.
TEST(Fixtures, BuiltGifHasTheGivenStructureForGifsicle) {
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/t.gif", build_gif(two_frame_gif()));
  const gif_info info = gifsicle_info(dir + "/t.gif");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.height, 5);
  EXPECT_TRUE(info.global_table);
  ASSERT_EQ(info.images.size(), 2u);
  EXPECT_EQ(info.images[0].w, 7);
  EXPECT_EQ(info.images[0].h, 5);
  EXPECT_EQ(info.images[0].delay, 12);
  EXPECT_EQ(info.images[0].trans, 6);
  EXPECT_FALSE(info.local_table[0]);
  EXPECT_EQ(info.images[1].x, 4);
  EXPECT_EQ(info.images[1].y, 3);
  EXPECT_EQ(info.images[1].w, 3);
  EXPECT_EQ(info.images[1].h, 2);
  // The second image sets no transparent colour, and -1 stands for that; 0 would be a real index.
  EXPECT_EQ(info.images[1].trans, -1);
  EXPECT_TRUE(info.local_table[1]);
  // Slots: the global table in 0, the local table in 1.
  const auto facts = loader_facts(info);
  EXPECT_EQ(facts[0].pal, 0);
  EXPECT_EQ(facts[1].pal, 1);
  EXPECT_EQ(palette_slots(info), 2);
}

TEST(Fixtures, LongImageDataWithClearCodesDecodes) {
  // 1000 pixels of a 256-colour table: codes of 9 bits and several clear codes.
  gif_file gif;
  gif.width = 40;
  gif.height = 25;
  // Red alone tells the 256 entries apart, so a wrongly decoded index shows up as a wrong colour:
  // index 10 is (10, 245, 7).
  for (int i = 0; i < 256; ++i) gif.global_table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
  // The sum wraps round the table, so the last pixel (39, 24) is 273 + 312 = 585, which gives
  // index 73.
  gif.images.push_back(full_image(40, 25, [](int x, int y) { return (x * 7 + y * 13) % 256; }));
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/t.gif", build_gif(gif));
  const auto frames = pillow_gif_frames_rgb(dir + "/t.gif");
  ASSERT_EQ(frames.size(), 1u);
  std::vector<uint8_t> expected;
  for (uint8_t p : gif.images[0].pixels) expected.insert(expected.end(), gif.global_table[p].begin(), gif.global_table[p].end());
  EXPECT_EQ(frames[0].pixels, expected);
}

TEST(Fixtures, PalettePcxReadsBackWithPillow) {
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/pal.pcx", palette_pcx(test_palette()));
  const auto images = pillow_read({dir + "/pal.pcx"});
  ASSERT_EQ(images.size(), 1u);
  // Stops on a read error, so that its message is shown instead of a row of mismatched fields.
  ASSERT_EQ(images[0].error, "");
  EXPECT_EQ(images[0].format, "PCX");
  EXPECT_EQ(images[0].mode, "P");
  EXPECT_EQ(images[0].width, 1);
  EXPECT_EQ(images[0].height, 1);
  EXPECT_EQ(images[0].palette, flatten(test_palette()));
}

TEST(Fixtures, TestPaletteIsDistinctAndExactInSixBits) {
  const auto palette = test_palette();
  for (size_t i = 0; i < palette.size(); ++i) {
    // The library keeps a channel as c / 4 in six bits, so a multiple of 4 loses nothing there,
    // while 5 and 4 would fall together.
    for (uint8_t c : palette[i]) EXPECT_EQ(c % 4, 0) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(palette[i], palette[j]) << i << " " << j;
  }
}

TEST(Fixtures, LibraryRoundTripOfAChannel) {
  // 6-bit v = c / 4 comes back as (v << 2) | (v >> 4), worked by hand.
  const struct {
    uint8_t in, out;
  } cases[] = {{0, 0}, {3, 0}, {4, 4}, {63, 60}, {64, 65}, {128, 130}, {200, 203}, {252, 255}, {255, 255}};
  // For 200, v is 50, and 200 | 3 gives 203; 3 and 0 both become 0. The cast makes a failure print
  // the value as a number, not as a character.
  for (const auto &c : cases) EXPECT_EQ(library_round_trip(c.in), c.out) << int(c.in);
}

TEST(Fixtures, MaskingTouchesOnlyPointersAndTimingNumbers) {
  const std::string text =
      "   .bmp   = 0x0x55d0c0ffee00\n"
      "   .bmp   = 0x(nil)\n"
      "timing of dithering = 250 1/100th of a second = 2 seconds\n"
      "timing of dithering = x 1/100th of a second = 2 seconds\n"
      "  .bmp   = 0x12\n";
  // A pointer is masked after the doubled 0x, or when it is (nil). The lone 0x12 stays, and so
  // does the timing line whose tick count is x, so malformed output still shows in a comparison.
  EXPECT_EQ(mask_run_text(text),
            "   .bmp   = 0x<ptr>\n"
            "   .bmp   = 0x<ptr>\n"
            "timing of dithering = <t> 1/100th of a second = <s> seconds\n"
            "timing of dithering = x 1/100th of a second = 2 seconds\n"
            "  .bmp   = 0x12\n");
  // The malformed timing line is left out here as well, so one pair remains: 250 ticks and 2 whole
  // seconds.
  const auto t = timing_values(text);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].first, 250u);
  EXPECT_EQ(t[0].second, 2u);
}

TEST(Fixtures, ColoursReportLayoutAndParse) {
  // The first colour, the last one, and 17, which is the second column of the second row (16 + 1).
  const std::string report = colours_report({0, 17, 255});
  // 16 lines of 16 columns of four characters after three spaces.
  EXPECT_EQ(report.size(), std::string("\nColors used in direction :").size() + 16 * (4 + 16 * 4) + 1);
  EXPECT_EQ(report.substr(0, 32), "\nColors used in direction :\n    ");
  EXPECT_NE(report.find("\n    ... 017 ... "), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 9), " ... 255\n");
  std::set<int> used;
  // The report has to be found with other text on both sides of it.
  ASSERT_TRUE(parse_colours_report("junk" + report + "tail", &used));
  EXPECT_EQ(used, (std::set<int>{0, 17, 255}));
  // Dropping two characters leaves the last cell as 25; that must fail to parse and not be read as
  // colour 25.
  EXPECT_FALSE(parse_colours_report(report.substr(0, report.size() - 2), &used));
}

namespace {

// A whole 1x1 PCX file, byte by byte: header, one pixel, palette.
std::vector<unsigned char> one_pixel_pcx() {
  // The corner coordinates stay zero, and since PCX bounds are inclusive, 0 to 0 is one pixel. The
  // whole file comes to 128 + 1 + 1 + 768 = 898 bytes.
  std::vector<unsigned char> file(128, 0);
  file[0] = 0x0A, file[1] = 5, file[2] = 1, file[3] = 8, file[65] = 1, file[66] = 1;
  // A byte below 0xC0 stands for itself in PCX run-length data, so no count byte is needed before
  // it.
  file.push_back(7);
  file.push_back(0x0C);
  file.resize(file.size() + 768, 0);
  return file;
}

// Faults in the folder, not in the text or status: the first frame file cut short, or an extra
// file under a temporary name.
enum class damage { none, partial_file, temporary_left };

// How many failures the run checker reports for a made-up run.
size_t checker_failures(int status, const std::string &out, const std::string &err, int files,
                        damage how = damage::none) {
  const std::string dir = test_support::make_temp_dir();
  for (int i = 0; i < files; ++i) {
    std::vector<unsigned char> bytes = one_pixel_pcx();
    // Leaves 798 of 898 bytes, so the header and pixel are whole and the palette lacks its end.
    if (how == damage::partial_file && i == 0) bytes.resize(bytes.size() - 100);
    test_support::write_file(dir + "/" + frame_file_name(i), bytes);
  }
  // Does not depend on the file count, so a run with no frame files can leave a temporary one too.
  if (how == damage::temporary_left)
    test_support::write_file(dir + "/" + frame_file_name(0) + ".Ab12Cd", one_pixel_pcx());
  test_support::run_result r;
  r.status = status;
  r.out = out;
  r.err = err;
  testing::TestPartResultArray results;
  {
    // While this reporter lives, failures raised on this thread go into results and do not fail
    // the calling test. The inner block ends it, which restores normal reporting before the count
    // is returned.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    expect_orderly_end(r, dir);
  }
  return static_cast<size_t>(results.size());
}

}  // namespace

TEST(Fixtures, RunCheckerTellsOrderlyEndsFromOthers) {
  std::vector<frame_facts> one(1, frame_facts{0, 0, 2, 2, 0, -1, 0});
  const std::string timing = "timing of dithering = 3 1/100th of a second = 0 seconds\n";
  std::string frames = frame_report(one);
  // The report carries the masked placeholder, while a real run prints an address; 5 is the length
  // of <ptr>.
  frames.replace(frames.find("<ptr>"), 5, "0x55aa");
  // The timing line comes last, so a case below can drop it by cutting off its length. The same
  // line goes into the standard error text, because the tick counts of the two must agree.
  const std::string good_out = size_report(1, 1) + frames + dcc_line("x.gif") + colours_report({7}) + timing;
  const std::string good_err = "\nAnimation is 1 frames\ndithering frame   1 /   1\n" + timing;
  const std::string no_images_out = size_report(0, 1) + dcc_line("x.gif") + colours_report({}) + timing;
  const std::string no_images_err = "\nAnimation is 0 frames\n" + timing;
  const std::string no_images_line = "brundal: x.gif: holds no image, so no frame file was written\n";
  // Bad rows are built by altering the good texts, the status or the files, so a change to the
  // good texts reaches them too. A size report that counts more frames than were read is still
  // orderly.
  const struct {
    const char *name;
    int status;
    std::string out, err;
    int files;
    bool orderly;
    // Defaults to no damage, so rows that need none leave it out.
    damage how = damage::none;
  } cases[] = {
      {"complete run", 0, good_out, good_err, 1, true},
      {"two frames counted, one read", 0, size_report(2, 1) + good_out.substr(size_report(1, 1).size()), good_err, 1,
       true},
      {"complete run with warnings", 0, good_out,
       "brundal: x.gif: warning: one\nbrundal: x.gif: warning: two\n" + good_err, 1, true},
      {"loader failure, its reason", 1, "", "brundal: x.gif: No such file or directory\n", 0, true},
      {"loader failure after the size report", 1, size_report(3, 2),
       "brundal: x.gif: not enough memory to read it\n", 0, true},
      {"stage failure", 1, size_report(1, 1) + frames + dcc_line("x.gif") + "error in quorvel_find_boxes()\n",
       "brundal: x.gif: the encoder stage quorvel_find_boxes() failed\n", 0, true},
      {"whole run without images", 1, no_images_out, no_images_err + no_images_line, 0, true},
      {"whole run without images, no reason", 1, no_images_out, no_images_err, 0, false},
      {"whole run without images ending in success", 0, no_images_out, no_images_err + no_images_line, 0,
       false},
      {"whole run without images, other reason", 1, no_images_out,
       no_images_err + "brundal: x.gif: something else\n", 0, false},
      {"complete run with a failure line", 0, good_out, good_err + "brundal: x.gif: failed\n", 1, false},
      {"loader failure, nothing printed", 1, "", "", 0, false},
      {"loader failure, two lines", 1, "", "brundal: x.gif: one\nbrundal: x.gif: two\n", 0, false},
      {"loader failure with a warning", 1, "", "brundal: x.gif: warning: w\nbrundal: x.gif: r\n", 0, false},
      {"loader failure ending in success", 0, "", "brundal: x.gif: No such file or directory\n", 0, false},
      {"stage failure, nothing on standard error", 1,
       size_report(1, 1) + frames + dcc_line("x.gif") + "error in quorvel_find_boxes()\n", "", 0, false},
      {"killed", -1, good_out, good_err, 1, false},
      {"other status", 139, good_out, good_err, 1, false},
      {"success without the timing line", 0, good_out.substr(0, good_out.size() - timing.size()), good_err, 1, false},
      {"success without a progress line", 0, good_out, "\nAnimation is 1 frames\n" + timing, 1, false},
      {"success with a file missing", 0, good_out, good_err, 0, false},
      {"success with different tick counts", 0, good_out,
       "\nAnimation is 1 frames\ndithering frame   1 /   1\ntiming of dithering = 4 1/100th of a second = 0 seconds\n",
       1, false},
      {"success with a frame line out of format", 0,
       size_report(1, 1) + "\nframe 0\n" + frames.substr(frames.find("   .pos")) + dcc_line("x.gif") +
           colours_report({7}) + timing,
       good_err, 1, false},
      {"loader failure that wrote a file", 1, "", "brundal: x.gif: No such file or directory\n", 1, false},
      {"loader failure with text after the size report", 1, size_report(3, 2) + "x\n",
       "brundal: x.gif: not enough memory to read it\n", 0, false},
      {"failure with the driver's line and no stage message", 1, size_report(1, 1) + frames + dcc_line("x.gif"),
       "brundal: x.gif: the encoder stage quorvel_find_boxes() failed\n", 0, false},
      {"success with a partial file", 0, good_out, good_err, 1, false, damage::partial_file},
      {"success with a temporary file left", 0, good_out, good_err, 1, false, damage::temporary_left},
      {"loader failure with a temporary file left", 1, "", "brundal: x.gif: No such file or directory\n", 0,
       false, damage::temporary_left},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t failures = checker_failures(c.status, c.out, c.err, c.files, c.how);
    if (c.orderly) {
      EXPECT_EQ(failures, 0u);
    } else {
      // One fault may trip several checks, so the exact number is left open.
      EXPECT_GT(failures, 0u);
    }
  }
}
