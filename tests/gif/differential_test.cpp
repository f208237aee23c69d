// gif_decode_image against giflib: every image of every corpus GIF and of the
// fixtures made by tools/make_gif_fixtures.sh, decoded into a region of the
// image's own size, must give giflib's pixel indices, for every image whose
// data giflib reads whole. The tests' own block walk finds each image's data.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gif_internal.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;

constexpr int SENTINEL = 0xEE;

// What the compared images covered, so that a case cannot silently vanish.
struct coverage {
  int images_compared = 0;
  int interlaced = 0;
  int local_tables = 0;
  int full_tables = 0;            // images whose code table reached 4096 entries
  int codes_with_full_table = 0;  // codes read while it stayed full, before a clear
  int no_leading_clear = 0;       // data whose first code is not a clear code
  std::set<int> min_code_sizes;
};

struct table_use {
  bool leading_clear = false;
  bool filled = false;
  int codes_while_full = 0;
};

// Follows only the code widths and the count of defined entries of an image's
// data (no pixels): does it start with a clear code, does its code table fill
// up, and how many codes are read while it stays full?
table_use scan_code_table(const byte_vector &data, int min_code_size) {
  table_use use;
  if (min_code_size < 2 || min_code_size > 8) return use;
  const int clear = 1 << min_code_size;
  use.leading_clear = data.size() >= 2 && ((data[0] | (data[1] << 8)) & ((clear << 1) - 1)) == clear;
  int width = min_code_size + 1, next = clear + 2;
  bool first = true;
  const size_t bits = data.size() * 8;
  for (size_t at = 0; at + static_cast<size_t>(width) <= bits;) {
    int c = 0;
    for (int k = 0; k < width; ++k, ++at) c |= ((data[at / 8] >> (at % 8)) & 1) << k;
    if (c == clear) {
      width = min_code_size + 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (c == clear + 1) break;
    if (next == 4096) ++use.codes_while_full;
    if (first) {
      first = false;
    } else if (next < 4096) {
      ++next;
      if (next == (1 << width) && width < 12) ++width;
      if (next == 4096) use.filled = true;
    }
  }
  return use;
}

// Decodes one image with our decoder into a fresh region of its own size.
std::vector<uint8_t> decode_image(const std::string &path, const gif_test::image_location &image) {
  gif_test::bitmap_ptr region = gif_test::make_bitmap(image.width, image.height, SENTINEL);
  if (!region) return {};
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::fseek(f, static_cast<long>(image.data), SEEK_SET);
  gif_decode_image(f, image.min_code_size, region.get(), image.interlace ? 1 : 0, -1);
  std::fclose(f);
  return gif_test::pixels(region.get());
}

void compare_file(const std::string &path, coverage *cov) {
  SCOPED_TRACE(path);
  const byte_vector file = test_support::read_file(path);
  const std::vector<gif_test::image_location> images = gif_test::find_images(file);
  const gif_test::reference_gif ref = gif_test::giflib_read(path);
  ASSERT_TRUE(ref.opened);
  ASSERT_LE(ref.images.size(), images.size());
  // Only what giflib calls damaged is left out of the comparison.
  if (ref.complete) {
    ASSERT_EQ(ref.images.size(), images.size());
  }
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const gif_test::image_location &image = images[i];
    if (image.width == 0 || image.height == 0) continue;
    const std::vector<uint8_t> ours = decode_image(path, image);
    if (i >= ref.images.size()) continue;  // damaged: decoded above, not compared
    const gif_test::reference_image &theirs = ref.images[i];
    ASSERT_EQ(theirs.width, image.width);
    ASSERT_EQ(theirs.height, image.height);
    ASSERT_EQ(theirs.interlace, image.interlace);
    size_t differing = 0, first_difference = 0;
    for (size_t k = 0; k < ours.size(); ++k)
      if (ours[k] != theirs.pixels.at(k) && differing++ == 0) first_difference = k;
    EXPECT_EQ(differing, 0u) << "first at pixel " << first_difference << " of " << ours.size();
    ++cov->images_compared;
    cov->interlaced += image.interlace;
    cov->local_tables += image.local_table;
    cov->min_code_sizes.insert(image.min_code_size);
    const table_use use = scan_code_table(gif_test::gather_data(file, image.data), image.min_code_size);
    cov->full_tables += use.filled;
    cov->codes_with_full_table += use.codes_while_full;
    cov->no_leading_clear += !use.leading_clear;
  }
}

void expect_basic_coverage(const coverage &cov) {
  EXPECT_GT(cov.images_compared, 0);
  EXPECT_GT(cov.interlaced, 0);
  EXPECT_GT(cov.local_tables, 0);
  EXPECT_GT(cov.full_tables, 0);
  for (int size = 2; size <= 8; ++size) EXPECT_EQ(cov.min_code_sizes.count(size), 1u) << size;
}

TEST(Differential, FixturesDecodeAsGiflibDecodesThem) {
  gif_test::start_library();
  coverage cov;
  const auto files = test_support::gif_files(test_support::fixture_dir());
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) compare_file(path, &cov);
  expect_basic_coverage(cov);
}

TEST(Differential, CorpusDecodesAsGiflibDecodesIt) {
  REQUIRE_CORPUS();
  gif_test::start_library();
  coverage cov;
  for (const std::string &path : test_support::gif_files(test_support::corpus_dir()))
    compare_file(path, &cov);
  expect_basic_coverage(cov);
  // Data that goes on with a full table instead of clearing it at once (the
  // encoders the fixtures come from always clear it), and data that does not
  // start with a clear code.
  EXPECT_GT(cov.codes_with_full_table, 0);
  EXPECT_GT(cov.no_leading_clear, 0);
}

}  // namespace
