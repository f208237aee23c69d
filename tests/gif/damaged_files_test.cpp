// gif_load_anim on damaged and unusual files: the loader returns null or a
// record whose every frame up to num_frames has its w x h bitmap, and never
// reads or writes outside its buffers (the suite also runs under
// AddressSanitizer). Where the outcome is decided, the test says what it is.
#include <allegro.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;
using gif_test::gif_builder;
using gif_test::image_def;
using gif_test::make_image;
using gif_test::rgb;
using gif_test::test_colours;

using gif_test::load_bytes;

std::vector<uint8_t> bmp_of(const gif_anim *anim, int frame) {
  return gif_test::pixels(anim->frames[frame].bmp);
}

int frame_blocks(const std::string &report) {
  int count = 0;
  for (size_t at = report.find("\nframe "); at != std::string::npos; at = report.find("\nframe ", at + 1))
    ++count;
  return count;
}

// ---- the third-party edge cases -------------------------------------------

std::string artificial_dir() { return test_support::corpus_dir() + "/wuffs/artificial-gif"; }

struct expected_frame {
  int left, top, width, height;
  int pal, trans, delay;
  std::vector<uint8_t> bmp;
};

struct artificial_case {
  const char *file;
  int num_palettes;
  std::vector<expected_frame> frames;
};

// From each file's .make-artificial.txt: the frames, their pixels (the lzw
// lines) and the graphic controls. Frames here have no transparent pixels
// unless stated, so their bitmaps hold their own pixels, inside the screen
// or not.
const std::vector<artificial_case> &artificial_cases() {
  static const std::vector<artificial_case> all = {
      {"background-color.gif", 1,
       {{0, 0, 2, 1, 0, -1, 10, {0, 1}}, {2, 0, 1, 1, 0, -1, 20, {2}}}},
      {"empty-palette.gif", 2, {{0, 0, 1, 1, 0, -1, 0, {0}}, {0, 0, 1, 1, -1, -1, 0, {0}}}},
      {"frame-out-of-bounds.gif", 1,
       {{1, 0, 3, 1, 0, -1, 0, {1, 2, 3}},
        {0, 1, 2, 2, 0, -1, 0, {8, 9, 10, 11}},
        {0, 4, 1, 1, 0, -1, 0, {14}},
        {2, 0, 4, 3, 0, -1, 0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}},
      {"metadata-full.gif", 1, {{1, 0, 1, 1, 0, -1, 0, {1}}}},
      {"multiple-graphic-controls.gif", 1, {{0, 0, 1, 1, 0, -1, 30, {0}}}},
      {"no-frames.gif", 1, {}},
      {"pixel-data-too-much-good-lzw.gif", 1, {{0, 0, 2, 2, 0, -1, 0, {0, 0, 0, 0}}}},
      {"small-frame-interlaced.gif", 1, {{3, 2, 1, 1, 0, -1, 0, {0}}}},
      // Frame 1's middle pixel (0x1A) is transparent: frame 0's pixel at
      // (2, 1) shows, 0x0E.
      {"transparent-index.gif", 1,
       {{0, 0, 4, 2, 0, -1, 10, {8, 9, 10, 11, 12, 13, 14, 15}},
        {1, 1, 3, 1, 0, 0x1A, 20, {0x1F, 0x0E, 0x15}}}},
      {"zero-width-frame.gif", 1, {{0, 0, 0, 0, 0, -1, 0, {}}}},
  };
  return all;
}

TEST(DamagedFiles, EveryArtificialFileLoadsWellFormed) {
  REQUIRE_CORPUS();
  const auto files = test_support::gif_files(artificial_dir());
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const gif_test::load_result r = gif_test::load(path);
    EXPECT_TRUE(gif_test::well_formed(r.anim.get()));
  }
}

TEST(DamagedFiles, ArtificialFilesGiveTheirFrames) {
  REQUIRE_CORPUS();
  for (const artificial_case &c : artificial_cases()) {
    SCOPED_TRACE(c.file);
    const gif_test::load_result r = gif_test::load(artificial_dir() + "/" + c.file);
    ASSERT_NE(r.anim, nullptr);
    ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
    EXPECT_EQ(r.anim->num_palettes, c.num_palettes);
    ASSERT_EQ(r.anim->num_frames, static_cast<int>(c.frames.size()));
    if (c.frames.empty()) {
      EXPECT_EQ(r.anim->frames, nullptr);
    }
    for (size_t k = 0; k < c.frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      const gif_frame &f = r.anim->frames[k];
      const expected_frame &e = c.frames[k];
      EXPECT_EQ(f.pos[0], e.left);
      EXPECT_EQ(f.pos[1], e.top);
      EXPECT_EQ(f.w, e.width);
      EXPECT_EQ(f.h, e.height);
      EXPECT_EQ(f.pal, e.pal);
      EXPECT_EQ(f.trans, e.trans);
      EXPECT_EQ(f.delay, e.delay);
      EXPECT_EQ(bmp_of(r.anim.get(), static_cast<int>(k)), e.bmp);
    }
  }
}

// The global table of no-frames.gif is 0x11, 0x22, 0x33, 0x44 greys.
TEST(DamagedFiles, FileWithoutFramesKeepsItsGlobalTable) {
  REQUIRE_CORPUS();
  const gif_test::load_result r = gif_test::load(artificial_dir() + "/no-frames.gif");
  ASSERT_NE(r.anim, nullptr);
  for (int c = 0; c < 4; ++c)
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_EQ(r.anim->palettes[0][3 * c + channel], 0x11 * (c + 1));
  EXPECT_EQ(frame_blocks(r.out), 0);
}

// ---- truncated files -------------------------------------------------------

// Each GIF cut at 16 evenly spaced lengths (0 included). Frames whose data
// lies wholly before the cut come out as they do from the whole file.
void check_truncations(const std::string &path) {
  SCOPED_TRACE(path);
  const byte_vector file = test_support::read_file(path);
  const gif_test::load_result whole = gif_test::load(path);
  const std::vector<gif_test::image_location> images = gif_test::find_images(file);
  for (int k = 0; k < 16; ++k) {
    const size_t length = file.size() * static_cast<size_t>(k) / 16;
    SCOPED_TRACE("cut at " + std::to_string(length));
    const byte_vector cut(file.begin(), file.begin() + static_cast<long>(length));
    const gif_test::load_result r = load_bytes(cut);
    ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
    if (!r.anim || !whole.anim) continue;
    EXPECT_LE(r.anim->num_frames, whole.anim->num_frames);
    for (int i = 0; i < r.anim->num_frames && i < static_cast<int>(images.size()); ++i) {
      if (images[static_cast<size_t>(i)].end > length) break;
      EXPECT_EQ(bmp_of(r.anim.get(), i), bmp_of(whole.anim.get(), i)) << "frame " << i;
    }
  }
}

TEST(DamagedFiles, TruncatedCorpusFiles) {
  REQUIRE_CORPUS();
  for (const std::string &path : test_support::gif_files(test_support::corpus_dir())) check_truncations(path);
}

TEST(DamagedFiles, TruncatedFixtures) {
  for (const std::string &path : test_support::gif_files(test_support::fixture_dir()))
    check_truncations(path);
}

// ---- the pre-scan and the block walk disagreeing ---------------------------

// A graphic control extension with block size 0 and no data: the pre-scan
// reads the terminator and counts both images; the walk takes 4 data bytes
// as always (the terminator, 0x2C and the first image's left position), so
// the first image is read as stray bytes and the pending delay is 0x2C.
TEST(DamagedFiles, ControlBlockSizeZeroMakesTheWalkMeetFewerImages) {
  const byte_vector first = gif_builder(4, 2).image(make_image(0, 0, 4, 2, {1, 2, 3, 0, 0, 1, 2, 3})).bytes();
  const byte_vector first_image(first.begin() + 13, first.end());
  // The premise: nothing in the first image after its left position starts a block.
  for (size_t i = 3; i < first_image.size(); ++i)
    ASSERT_TRUE(first_image[i] != 0x21 && first_image[i] != 0x2C && first_image[i] != 0x3B) << i;

  gif_builder b(4, 2, test_colours(4, 0));
  b.raw({0x21, 0xF9, 0x00, 0x00}).raw(first_image);
  b.image(make_image(1, 1, 2, 1, {3, 3})).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(r.out.rfind("num_frames   = 2\n", 0), 0u) << "the pre-scan counts both";
  ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
  // Only the frames made are kept: no record without its bitmap.
  ASSERT_EQ(r.anim->num_frames, 1);
  EXPECT_EQ(frame_blocks(r.out), 1);
  const gif_frame &f = r.anim->frames[0];
  EXPECT_EQ(f.pos[0], 1);
  EXPECT_EQ(f.pos[1], 1);
  EXPECT_EQ(f.w, 2);
  EXPECT_EQ(f.h, 1);
  EXPECT_EQ(f.delay, 0x2C);
  EXPECT_EQ(f.trans, -1);
  EXPECT_EQ(bmp_of(r.anim.get(), 0), (std::vector<uint8_t>{3, 3}));
}

// A graphic control extension whose block size byte says 3 for its 4 data
// bytes: the pre-scan skips 3, reads the index byte (0) as a terminator, then
// the real terminator as a stray byte and the first image's 0x2C as a
// sub-block length of 44, which ends exactly on that image's terminator (its
// data is one sub-block of 21 bytes). So it counts only the second image and
// its table, while the walk reads both images with their local tables.
TEST(DamagedFiles, ControlBlockSizeThreeMakesTheWalkMeetMoreImages) {
  const std::vector<rgb> table_a = test_colours(4, 1), table_b = test_colours(4, 2);
  byte_vector data_a = gif_test::encode_literals({0, 1, 2, 3}, 2);
  data_a.resize(21, 0);  // zeros after the end code
  image_def a = make_image(0, 0, 2, 2, {}, table_a);
  a.data = gif_test::sub_blocks(data_a);
  gif_builder b(2, 2, test_colours(4, 0));
  b.control(0, 0, -1, 3).image(a).image(make_image(0, 0, 2, 2, {3, 3, 3, 3}, table_b)).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(r.out.rfind("num_frames   = 1\nnum_palettes = 2\n", 0), 0u) << "the pre-scan misses image 0";
  ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
  ASSERT_EQ(r.anim->num_frames, 1);
  ASSERT_EQ(r.anim->num_palettes, 2);
  const gif_frame &f = r.anim->frames[0];
  EXPECT_EQ(f.pal, 1);
  EXPECT_EQ(bmp_of(r.anim.get(), 0), (std::vector<uint8_t>{0, 1, 2, 3}));
  for (int c = 0; c < 4; ++c) {
    const uint8_t *p = r.anim->palettes[1] + 3 * c;
    EXPECT_EQ((rgb{p[0], p[1], p[2]}), table_a[static_cast<size_t>(c)]);
  }
}

// Minimum code size 3: the first image's data is clear 1 | 2 3 and then its
// terminator, with no end code. Its pixels so far are kept and the walk goes
// on with the next image.
TEST(DamagedFiles, DataEndingWithoutEndCodeKeepsPixelsAndTheWalkGoesOn) {
  image_def a = make_image(0, 0, 4, 1, {}, {}, 3);
  a.data = {0x02, 0x18, 0x32, 0x00};
  gif_builder b(4, 1, test_colours(8, 0), 5);
  b.image(a).image(make_image(1, 0, 2, 1, {4, 6}, {}, 3)).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 2);
  EXPECT_EQ(bmp_of(r.anim.get(), 0), (std::vector<uint8_t>{1, 2, 3, 5}));
  EXPECT_EQ(bmp_of(r.anim.get(), 1), (std::vector<uint8_t>{4, 6}));
}

// ---- images not inside the logical screen ----------------------------------

// A 4x3 screen (8 colours, background 5) filled with 7 by frame 0. What lies
// beyond the screen is decoded into the frame's bitmap all the same, with the
// clear colour (the background) where the image is transparent; nothing of
// it reaches the canvas, as the wholly transparent frames show.
TEST(DamagedFiles, ImagesNotInsideTheScreen) {
  gif_builder b(4, 3, test_colours(8, 0), 5);
  b.image(make_image(0, 0, 4, 3, std::vector<uint8_t>(12, 7), {}, 3));
  b.control(0, 0, 0).image(make_image(2, 1, 3, 3, {1, 2, 3, 4, 0, 6, 1, 0, 3}, {}, 3));
  b.control(0, 0, 0).image(make_image(0, 0, 4, 3, std::vector<uint8_t>(12, 0), {}, 3));
  b.control(2, 0, -1).image(make_image(65535, 65535, 2, 1, {1, 2}, {}, 3));
  b.control(2, 0, -1).image(make_image(3, 2, 2, 2, {6, 6, 6, 6}, {}, 3));
  b.control(0, 0, 0).image(make_image(0, 0, 4, 3, std::vector<uint8_t>(12, 0), {}, 3)).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
  ASSERT_EQ(r.anim->num_frames, 6);
  EXPECT_EQ(bmp_of(r.anim.get(), 1), (std::vector<uint8_t>{1, 2, 3, 4, 7, 6, 1, 5, 3}));
  EXPECT_EQ(bmp_of(r.anim.get(), 2), (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 1, 2, 7, 7, 4, 7}));
  EXPECT_EQ(r.anim->frames[3].pos[0], 65535);
  EXPECT_EQ(bmp_of(r.anim.get(), 3), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(bmp_of(r.anim.get(), 4), (std::vector<uint8_t>{6, 6, 6, 6}));
  // Frame 4's disposal cleared only the screen pixel (3, 2).
  EXPECT_EQ(bmp_of(r.anim.get(), 5), (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 1, 2, 7, 7, 4, 5}));
}

// ---- zero sizes --------------------------------------------------------------

TEST(DamagedFiles, ZeroWidthAndHeightImages) {
  const byte_vector one_pixel = gif_test::sub_blocks(gif_test::encode_literals({1}, 2));
  gif_builder b(4, 1, test_colours(4, 0), 3);
  for (auto size : {std::pair<int, int>{0, 0}, {0, 1}, {3, 0}}) {
    image_def empty = make_image(0, 0, size.first, size.second, {});
    empty.data = one_pixel;
    b.control(2, 0, -1).image(empty);
  }
  b.control(0, 0, 0).image(make_image(0, 0, 4, 1, {0, 0, 0, 0})).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
  ASSERT_EQ(r.anim->num_frames, 4);
  EXPECT_EQ(r.anim->frames[1].w, 0);
  EXPECT_EQ(r.anim->frames[1].h, 1);
  EXPECT_EQ(r.anim->frames[2].w, 3);
  EXPECT_EQ(r.anim->frames[2].h, 0);
  // Nothing was drawn: the canvas still holds the background.
  EXPECT_EQ(bmp_of(r.anim.get(), 3), (std::vector<uint8_t>{3, 3, 3, 3}));
}

TEST(DamagedFiles, ZeroWidthAndHeightScreens) {
  for (auto size : {std::pair<int, int>{0, 0}, {0, 3}, {3, 0}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    gif_builder b(size.first, size.second, test_colours(4, 0), 3);
    b.image(make_image(0, 0, 2, 1, {1, 2})).control(2, 0, 1).image(make_image(1, 0, 2, 1, {1, 2})).trailer();
    const gif_test::load_result r = load_bytes(b.bytes());
    ASSERT_NE(r.anim, nullptr);
    ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
    EXPECT_EQ(r.anim->width, size.first);
    EXPECT_EQ(r.anim->height, size.second);
    ASSERT_EQ(r.anim->num_frames, 2);
    // Wholly outside the screen: the frames hold their own pixels, and the
    // clear colour where transparent.
    EXPECT_EQ(bmp_of(r.anim.get(), 0), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(bmp_of(r.anim.get(), 1), (std::vector<uint8_t>{3, 2}));
  }
}

}  // namespace
