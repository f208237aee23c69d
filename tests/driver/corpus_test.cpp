// The program on every GIF of the third-party corpus, whole and cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "driver_fixtures.h"
#include "pixel_index.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> corpus_gifs() {
  const std::string dir = test_support::corpus_dir();
  return dir.empty() ? std::vector<std::string>() : test_support::gif_files(dir);
}

std::string param_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = fs::relative(info.param, test_support::corpus_dir()).string();
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The frame sizes the program reports, in order.
std::vector<std::pair<int, int>> reported_sizes(const std::string &out) {
  std::vector<std::pair<int, int>> sizes;
  const std::string key = "   .w, h  = ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    int w = 0, h = 0;
    std::sscanf(out.c_str() + at + key.size(), "%d, %d", &w, &h);
    sizes.emplace_back(w, h);
  }
  return sizes;
}

// The cells of a frame whose content box is the whole frame, on a grid
// aligned to (0, 0): 4 pixels wide and high, a cell that would leave a single
// column or row at the right or bottom edge taking it in.
std::vector<int> cell_starts(int size) {
  std::vector<int> starts;
  for (int at = 0; at < size;) {
    starts.push_back(at);
    int step = std::min(4, size - at);
    if (at + step == size - 1) ++step;
    at += step;
  }
  starts.push_back(size);
  return starts;
}

TEST(CellGrid, StartsFollowTheEdgeRule) {
  // Hand-worked: 5 wide is one cell of 5, 6 is 4 + 2, 9 is 4 + 5, 1 is 1.
  EXPECT_EQ(cell_starts(1), (std::vector<int>{0, 1}));
  EXPECT_EQ(cell_starts(4), (std::vector<int>{0, 4}));
  EXPECT_EQ(cell_starts(5), (std::vector<int>{0, 5}));
  EXPECT_EQ(cell_starts(6), (std::vector<int>{0, 4, 6}));
  EXPECT_EQ(cell_starts(9), (std::vector<int>{0, 4, 9}));
  EXPECT_EQ(cell_starts(10), (std::vector<int>{0, 4, 8, 10}));
}

// The most distinct colours in any cell of the frame.
int most_colours_in_a_cell(const image_data &im) {
  const std::vector<int> xs = cell_starts(im.width), ys = cell_starts(im.height);
  int most = 0;
  for (size_t j = 0; j + 1 < ys.size(); ++j)
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      std::set<uint8_t> colours;
      for (int y = ys[j]; y < ys[j + 1]; ++y)
        for (int x = xs[i]; x < xs[i + 1]; ++x) colours.insert(im.pixels[pixel_index(x, y, im.width)]);
      most = std::max(most, static_cast<int>(colours.size()));
    }
  return most;
}

class CorpusRun : public testing::TestWithParam<std::string> {};
class CorpusCut : public testing::TestWithParam<std::string> {};

}  // namespace

TEST(Corpus, IsPresent) {
  REQUIRE_CORPUS();
  EXPECT_FALSE(corpus_gifs().empty());
}

// A run without and with a transparent index (the first frame's own, or 0)
// ends with status 0, and its files are what Pillow and gifsicle expect.
TEST_P(CorpusRun, WritesEveryFrameWithAndWithoutATransparentIndex) {
  const std::string gif = GetParam();
  const gif_info info = gifsicle_info(gif);
  ASSERT_TRUE(info.ok) << "gifsicle cannot read " << gif;
  const auto pal = pillow_read({example_palette()});
  ASSERT_EQ(pal.size(), 1u);
  const std::vector<uint8_t> palette = round_trip_palette(pal[0].palette);
  const std::string index =
      std::to_string(!info.images.empty() && info.images[0].trans >= 0 ? info.images[0].trans : 0);
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));

  for (const bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "transparent index " + index : "no transparent index");
    remove_outputs(dir);
    std::vector<std::string> args = {gif};
    if (transparent) args.push_back(index);
    const auto r = run_brundal(args, dir);
    expect_orderly_end(r, dir);
    // A file without images writes nothing, and the run fails saying so.
    ASSERT_EQ(r.status, info.images.empty() ? 1 : 0) << r.out << r.err;

    const size_t n = info.images.size();
    ASSERT_EQ(output_files(dir).size(), n);
    const auto sizes = reported_sizes(r.out);
    ASSERT_EQ(sizes.size(), n);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back(dir + "/" + frame_file_name(static_cast<int>(i)));
    const auto images = pillow_read(paths);
    ASSERT_EQ(images.size(), n);
    std::set<int> in_files;
    bool empty_frame = false;
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      if (sizes[i].first == 0 || sizes[i].second == 0) {
        // No PCX file can hold an image without pixels; the file is written
        // all the same and claims a size no reader accepts. gifsicle shows
        // such a frame with the screen's size.
        empty_frame = true;
        EXPECT_TRUE(fs::is_regular_file(paths[i]));
        continue;
      }
      const image_data &im = images[i];
      ASSERT_EQ(im.error, "");
      EXPECT_EQ(im.format, "PCX");
      EXPECT_EQ(im.mode, "P");
      EXPECT_EQ(im.width, info.images[i].w);
      EXPECT_EQ(im.height, info.images[i].h);
      EXPECT_EQ(im.palette, palette);
      ASSERT_EQ(im.pixels.size(), pixel_count(im.width, im.height));
      in_files.insert(im.pixels.begin(), im.pixels.end());
      // Without a transparent colour every frame's content box is the whole
      // frame and the direction box starts at (0, 0).
      if (!transparent) {
        EXPECT_LE(most_colours_in_a_cell(im), 4);
      }
    }
    // No reserved colour (225-254) is ever written.
    for (int c : in_files) EXPECT_FALSE(c >= 225 && c <= 254) << c;
    // The colours-used report against the colours in the files: without a
    // transparent colour every pixel is written by the grid walk; with one,
    // the 0s of the margins are not, so 0 may be in the files alone.
    std::set<int> reported;
    ASSERT_TRUE(parse_colours_report(r.out, &reported));
    if (!empty_frame) {
      if (transparent) {
        if (reported.count(0)) {
          EXPECT_TRUE(in_files.count(0));
        }
        in_files.erase(0);
        reported.erase(0);
      }
      EXPECT_EQ(reported, in_files);
    }
  }
}

// Every GIF cut at 64 evenly spaced lengths, from 0 bytes up: each run ends
// in one of the program's orderly ways, never by a signal or a hang, and
// what it writes is whole.
TEST_P(CorpusCut, EveryCutEndsInAnOrderlyWay) {
  const std::vector<unsigned char> bytes = test_support::read_file(GetParam());
  ASSERT_FALSE(bytes.empty());
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  constexpr size_t CUTS = 64;
  for (size_t k = 0; k < CUTS; ++k) {
    const size_t length = bytes.size() * k / CUTS;
    SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(bytes.size()));
    remove_outputs(dir);
    test_support::write_file(dir + "/cut.gif", std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    std::vector<std::string> args = {"cut.gif"};
    if (k % 2 == 1) args.push_back("0");
    // The slowest whole file takes well under a second, sanitized; a run
    // that needs 20 s has hung.
    expect_orderly_end(run_brundal(args, dir, false, 20), dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRun, testing::ValuesIn(corpus_gifs()), param_name);
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCut, testing::ValuesIn(corpus_gifs()), param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusRun);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusCut);

// Every file of the folder of hand-made damaged and unusual files, their
// descriptions included, as the GIF argument.
TEST(Corpus, EveryArtificialFileEndsInAnOrderlyWay) {
  REQUIRE_CORPUS();
  const std::string folder = test_support::corpus_dir() + "/wuffs/artificial-gif";
  ASSERT_TRUE(fs::is_directory(folder));
  std::vector<std::string> files;
  for (const auto &e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  for (const std::string &file : files) {
    // The descriptions are text read as GIFs: screens of thousands of pixels
    // each way and no image, slow to set up, so they run once.
    const bool gif = fs::path(file).extension() == ".gif";
    for (const char *index : {"", "1"}) {
      if (!gif && *index) continue;
      SCOPED_TRACE(file + (*index ? " with index 1" : ""));
      remove_outputs(dir);
      std::vector<std::string> args = {file};
      if (*index) args.push_back(index);
      expect_orderly_end(run_brundal(args, dir, false, 60), dir);
    }
  }
}
