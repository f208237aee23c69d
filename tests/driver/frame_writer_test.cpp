// The frames go through one buffer in memory that grows with the largest
// frame and is reused for the next: files larger than its first size, small
// files after large ones, and a large file that fails part way among good
// ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;

namespace {

// A 320x240 frame whose 4x4 cells each hold four colours of the test
// palette, changing from pixel to pixel: run-length coding saves almost
// nothing, and colours from 192 up take two bytes each, so its file takes
// some 85 KB. Each cell's colours are exact target colours, so the pixels
// come out unchanged.
gif_image busy_frame(int seed) {
  return full_image(320, 240, [seed](int x, int y) {
    const int cell = (x / 4) * 31 + (y / 4) * 17 + seed;
    return 1 + cell % 221 + (x + 2 * y) % 4;
  });
}

gif_image small_frame(uint16_t side, int colour) {
  return full_image(side, side, [colour](int x, int y) { return colour + (x + y) % 2; });
}

// Large, small, large, small: every file must hold exactly its own frame.
gif_file mixed_sizes() {
  gif_file gif;
  gif.width = 320;
  gif.height = 240;
  gif.global_table = test_palette();
  gif.images = {busy_frame(0), small_frame(8, 50), busy_frame(5), small_frame(1, 90)};
  return gif;
}

std::vector<std::string> paths_in(const std::string &dir, const std::vector<std::string> &names) {
  std::vector<std::string> paths;
  for (const std::string &n : names) paths.push_back(dir + "/" + n);
  return paths;
}

// The files are whole PCX images of exactly the frames' pixels, as Pillow
// reads them.
void expect_frames_written(const std::string &dir, const gif_file &gif,
                           const std::vector<int> &frames) {
  std::vector<std::string> names;
  for (int f : frames) names.push_back(frame_file_name(f));
  const std::vector<image_data> images = pillow_read(paths_in(dir, names));
  ASSERT_EQ(images.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const gif_image &source = gif.images[static_cast<size_t>(frames[i])];
    EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + names[i])), "");
    ASSERT_EQ(images[i].error, "");
    EXPECT_EQ(images[i].width, source.width);
    EXPECT_EQ(images[i].height, source.height);
    EXPECT_EQ(images[i].pixels, source.pixels);
  }
}

TEST(FrameWriter, LargeAndSmallFramesEachGetExactlyTheirOwnFile) {
  const gif_file gif = mixed_sizes();
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  const auto r = run_brundal({"in.gif"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(".pcx: "), std::string::npos) << r.err;
  // Larger than the buffer's first size, and than a stdio buffer.
  EXPECT_GT(test_support::read_file(dir + "/" + frame_file_name(0)).size(), 80000u);
  EXPECT_EQ(folder_entries(dir),
            (std::vector<std::string>{"gif_frame000.pcx", "gif_frame001.pcx", "gif_frame002.pcx",
                                      "gif_frame003.pcx", "in.gif", "pal.pcx"}));
  expect_frames_written(dir, gif, {0, 1, 2, 3});
}

TEST(FrameWriter, ALargeFrameThatFailsPartWayLeavesNothingAndTheSmallOnesAreWritten) {
  const gif_file gif = mixed_sizes();
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  // The one write of a large frame stops short at the limit, and the write
  // of the rest fails; the small frames fit.
  test_support::run_options options;
  options.file_size_limit = 40000;
  const auto r = run_brundal({"in.gif"}, dir, options);
  EXPECT_EQ(r.status, 1);
  const std::string failures =
      "brundal: gif_frame000.pcx: File too large\nbrundal: gif_frame002.pcx: File too large\n";
  ASSERT_GE(r.err.size(), failures.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - failures.size()), failures) << r.err;
  EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"gif_frame001.pcx", "gif_frame003.pcx",
                                                           "in.gif", "pal.pcx"}));
  expect_frames_written(dir, gif, {1, 3});
}

}  // namespace
