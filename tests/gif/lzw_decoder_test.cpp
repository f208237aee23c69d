// gif_decode_image on code streams written by hand. Every expected picture is
// worked out from the LZW rules of GIF: the clear code 2^n and the end code
// 2^n + 1 for minimum code size n, the first free entry 2^n + 2, codes n + 1
// bits wide, one bit wider right after entry 2^width - 1 is defined.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gif_internal.h"
#include "gif_test_util.h"

namespace {

using gif_test::byte_vector;

constexpr int SENTINEL = 0xEE;   // what the bitmaps hold before decoding
constexpr int UNDRAWN = -1;      // expected: the pixel keeps SENTINEL
constexpr uint8_t MARKER = 0x3B; // the byte after the data's terminator

struct code {
  int value;
  int width;
};

struct stream_case {
  const char *name;
  int min_code_size;
  int width, height;  // the region
  bool interlace;
  int trans;
  std::vector<code> codes;
  size_t block;                // sub-block size the codes are cut into
  std::vector<int> expected;   // region pixels in display row order
};

byte_vector pack(const std::vector<code> &codes) {
  gif_test::code_writer w;
  for (const code &c : codes) w.put(c.value, c.width);
  return w.bytes();
}

// Decodes `stream` into a region that is a sub-bitmap in the middle of a
// larger bitmap, as the block walk's regions are, so that a pixel written
// beside the region shows. Returns the byte that follows in the stream.
int decode(const byte_vector &stream, int min_code_size, int width, int height, bool interlace,
           int trans, std::vector<uint8_t> *region_pixels, bool *outside_untouched) {
  gif_test::bitmap_ptr parent = gif_test::make_bitmap(width + 4, height + 4, SENTINEL);
  BITMAP *region = create_sub_bitmap(parent.get(), 2, 2, width, height);
  byte_vector bytes = stream;
  FILE *f = fmemopen(bytes.data(), bytes.size(), "rb");
  gif_decode_image(f, min_code_size, region, interlace ? 1 : 0, trans);
  const int next = std::fgetc(f);
  std::fclose(f);
  *region_pixels = gif_test::pixels(region);
  destroy_bitmap(region);
  *outside_untouched = true;
  for (int y = 0; y < height + 4; ++y)
    for (int x = 0; x < width + 4; ++x) {
      const bool inside = x >= 2 && x < width + 2 && y >= 2 && y < height + 2;
      if (!inside && gif_test::pixel(parent.get(), x, y) != SENTINEL) *outside_untouched = false;
    }
  return next;
}

std::vector<int> as_expected(const std::vector<uint8_t> &pixels) {
  std::vector<int> out;
  for (uint8_t p : pixels) out.push_back(p == SENTINEL ? UNDRAWN : p);
  return out;
}

void check_case(const stream_case &c) {
  SCOPED_TRACE(c.name);
  byte_vector stream = gif_test::sub_blocks(pack(c.codes), c.block);
  stream.push_back(MARKER);
  std::vector<uint8_t> region;
  bool outside_untouched = false;
  const int next = decode(stream, c.min_code_size, c.width, c.height, c.interlace, c.trans, &region,
                          &outside_untouched);
  EXPECT_EQ(as_expected(region), c.expected);
  EXPECT_TRUE(outside_untouched) << "a pixel was written beside the region";
  EXPECT_EQ(next, MARKER) << "the stream should stand right after the data's terminator";
}

// Minimum code size 2: clear 4, end 5, first free entry 6.
const std::vector<stream_case> &cases() {
  static const std::vector<stream_case> all = {
      {"clear 1 2 end draws 1 then 2", 2, 4, 1, false, -1,
       {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, 255, {1, 2, UNDRAWN, UNDRAWN}},
      {"clear then end draws nothing", 2, 2, 1, false, -1,
       {{4, 3}, {5, 3}}, 255, {UNDRAWN, UNDRAWN}},
      {"two clear codes act as one", 2, 4, 1, false, -1,
       {{4, 3}, {4, 3}, {1, 3}, {2, 3}, {5, 3}}, 255, {1, 2, UNDRAWN, UNDRAWN}},
      // After the second clear, 6 is undefined again: it is the next code (3 3).
      {"a clear code restarts the definitions", 2, 5, 1, false, -1,
       {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {6, 3}, {5, 3}}, 255, {1, 2, 3, 3, 3}},
      // 6 is the entry about to be defined: the previous string 1 and its own
      // first pixel 1; then 7 is again: 1 1 and 1.
      {"the code equal to the next entry", 2, 6, 1, false, -1,
       {{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}}, 255, {1, 1, 1, 1, 1, 1}},
      // Entry 7 (2 3) is defined by the code 3, after which codes are 4 bits:
      // 0 defines 8 as 3 0, then 8 and 7 draw their strings.
      {"the width grows right after entry 7", 2, 8, 1, false, -1,
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {8, 4}, {7, 4}, {5, 4}}, 255, {1, 2, 3, 0, 3, 0, 2, 3}},
      {"codes spanning one-byte sub-blocks", 2, 8, 1, false, -1,
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {8, 4}, {7, 4}, {5, 4}}, 1, {1, 2, 3, 0, 3, 0, 2, 3}},
      // Minimum code size 8: clear 256, end 257; entry 258 is 255 0.
      {"minimum code size 8", 8, 4, 1, false, -1,
       {{256, 9}, {255, 9}, {0, 9}, {258, 9}, {257, 9}}, 255, {255, 0, 255, 0}},
      {"a first code with no entry yet stands for 0", 2, 2, 1, false, -1,
       {{4, 3}, {7, 3}, {1, 3}, {5, 3}}, 255, {0, 1}},
      {"the column and row run on across a clear code", 2, 3, 2, false, -1,
       {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {0, 3}, {5, 3}}, 255,
       {1, 2, 3, 0, UNDRAWN, UNDRAWN}},
      {"transparent index -1 draws every pixel", 2, 4, 1, false, -1,
       {{4, 3}, {1, 3}, {0, 3}, {0, 3}, {2, 4}, {5, 4}}, 255, {1, 0, 0, 2}},
      {"transparent 0 pixels are undrawn but keep their columns", 2, 4, 1, false, 0,
       {{4, 3}, {1, 3}, {0, 3}, {0, 3}, {2, 4}, {5, 4}}, 255, {1, UNDRAWN, UNDRAWN, 2}},
      // Entry 6 is 0 1, drawn inside one string.
      {"transparent pixels inside a string", 2, 4, 1, false, 0,
       {{4, 3}, {0, 3}, {1, 3}, {6, 3}, {5, 4}}, 255, {UNDRAWN, 1, UNDRAWN, 1}},
      // Minimum code size 3 (clear 8, end 9): rows 0..4 receive 1..5 in the
      // order 0, 4, 2, 1, 3.
      {"interlaced height 5 fills lines 0 4 2 1 3", 3, 1, 5, true, -1,
       {{8, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {9, 4}}, 255, {1, 4, 3, 5, 2}},
      // Minimum code size 4 (clear 16, end 17): lines 0 8 4 2 6 1 3 5 7 9.
      {"interlaced height 10", 4, 1, 10, true, -1,
       {{16, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}, {10, 5},
        {17, 5}},
       255, {1, 6, 4, 7, 3, 8, 5, 9, 2, 10}},
      {"interlaced height 1 fills only line 0", 2, 2, 1, true, -1,
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 4}}, 255, {1, 2}},
      // Read as if a clear code came first: 1 is one pixel and defines
      // nothing, 2 defines 6 as 1 2.
      {"data that does not start with a clear code", 2, 4, 1, false, -1,
       {{1, 3}, {2, 3}, {6, 3}, {5, 4}}, 255, {1, 2, 1, 2}},
      // Minimum code size 3: clear 8, then 1 2 3 fill two bytes exactly, and
      // the terminator comes where the end code should.
      {"data that ends before the end code keeps its pixels", 3, 4, 1, false, -1,
       {{8, 4}, {1, 4}, {2, 4}, {3, 4}}, 255, {1, 2, 3, UNDRAWN}},
      {"pixels beyond the region are dropped", 3, 2, 2, false, -1,
       {{8, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {9, 4}}, 255, {1, 2, 3, 4}},
      // 1, then 6 (1 1), then the string of 7 (1 1 1) overruns the region.
      {"a string that overruns the region", 2, 4, 1, false, -1,
       {{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}}, 255, {1, 1, 1, 1}},
      // 7 lies beyond the next entry (6): damaged data, decoding stops there.
      {"a code above the next entry stops the image", 2, 3, 1, false, -1,
       {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {5, 3}}, 255, {1, UNDRAWN, UNDRAWN}},
  };
  return all;
}

TEST(LzwDecoder, HandMadeCodeStreams) {
  gif_test::start_library();
  for (const stream_case &c : cases()) check_case(c);
}

TEST(LzwDecoder, DataCutOffByTheEndOfTheFileKeepsWhatItHas) {
  gif_test::start_library();
  // A sub-block that announces 10 bytes, of which 2 are there: minimum code
  // size 3, codes clear 1 | 2 3.
  const byte_vector stream = {10, 0x18, 0x32};
  std::vector<uint8_t> region;
  bool outside_untouched = false;
  const int next = decode(stream, 3, 4, 1, false, -1, &region, &outside_untouched);
  EXPECT_EQ(as_expected(region), (std::vector<int>{1, 2, 3, UNDRAWN}));
  EXPECT_TRUE(outside_untouched);
  EXPECT_EQ(next, EOF);
}

// Minimum code size 2, all literals L(i) = i % 4: the first after the clear
// defines nothing, literal i >= 1 defines entry 5 + i as L(i-1) L(i), so
// literal 4090 defines entry 4095. The width reading a code is the bit length
// of the entry to define next, at most 12.
TEST(LzwDecoder, FullTableKeepsTwelveBitCodesAndDefinesNothing) {
  gif_test::start_library();
  auto literal = [](int i) { return i % 4; };
  auto width_for = [](int next_code) {
    int bits = 0;
    while ((1 << bits) <= next_code) ++bits;
    return bits < 12 ? bits : 12;
  };
  std::vector<code> codes = {{4, 3}};
  std::vector<int> expected;
  for (int i = 0; i <= 4090; ++i) {
    codes.push_back({literal(i), width_for(i == 0 ? 6 : 5 + i)});
    expected.push_back(literal(i));
  }
  // Full: the entries keep their strings, and every code is 12 bits.
  codes.push_back({6, 12});
  expected.insert(expected.end(), {literal(0), literal(1)});
  codes.push_back({4095, 12});
  expected.insert(expected.end(), {literal(4089), literal(4090)});
  codes.push_back({3, 12});
  expected.push_back(3);
  // A clear code returns to 3-bit codes.
  codes.push_back({4, 12});
  codes.insert(codes.end(), {{1, 3}, {2, 3}, {6, 3}, {5, 4}});
  expected.insert(expected.end(), {1, 2, 1, 2});
  ASSERT_EQ(expected.size(), 4100u);

  byte_vector stream = gif_test::sub_blocks(pack(codes));
  stream.push_back(MARKER);
  std::vector<uint8_t> region;
  bool outside_untouched = false;
  EXPECT_EQ(decode(stream, 2, 410, 10, false, -1, &region, &outside_untouched), MARKER);
  EXPECT_EQ(as_expected(region), expected);
  EXPECT_TRUE(outside_untouched);
}

// clear 1 6 7 8 ... 4095: each code is the entry about to be defined, so
// entry k is a run of k - 4 ones and the last string is 4091 pixels long,
// close to the 4096 the table can hold. 4091 * 4092 / 2 pixels in all.
TEST(LzwDecoder, LongestStringsOfAFullTable) {
  gif_test::start_library();
  gif_test::code_writer w;
  w.put(4, 3);
  w.put(1, 3);
  int width = 3;
  for (int k = 6; k <= 4095; ++k) {
    w.put(k, width);
    if (k + 1 == (1 << width) && width < 12) ++width;
  }
  w.put(5, 12);
  byte_vector stream = gif_test::sub_blocks(w.bytes());
  stream.push_back(MARKER);
  std::vector<uint8_t> region;
  bool outside_untouched = false;
  EXPECT_EQ(decode(stream, 2, 4091, 2046, false, -1, &region, &outside_untouched), MARKER);
  size_t ones = 0;
  for (uint8_t p : region) ones += p == 1;
  EXPECT_EQ(ones, region.size());
  EXPECT_TRUE(outside_untouched);
}

// Pixel values are 8 bits, so no encoder writes these; the image's data is
// read past and nothing is drawn.
TEST(LzwDecoder, MinimumCodeSizesOutsideTwoToEightDrawNothing) {
  gif_test::start_library();
  const byte_vector data = {0x00, 0x51, 0xFC, 0x1B, 0x28, 0x70, 0xA0, 0xC1, 0x83, 0x01, 0x01};
  for (int min_code_size : {0, 1, 9, 11, 12, 13, 255}) {
    SCOPED_TRACE(min_code_size);
    byte_vector stream = gif_test::sub_blocks(data, 4);
    stream.push_back(MARKER);
    std::vector<uint8_t> region;
    bool outside_untouched = false;
    EXPECT_EQ(decode(stream, min_code_size, 3, 2, false, -1, &region, &outside_untouched), MARKER);
    EXPECT_EQ(as_expected(region), std::vector<int>(6, UNDRAWN));
    EXPECT_TRUE(outside_untouched);
  }
}

TEST(LzwDecoder, EmptyRegionsReadTheDataPast) {
  gif_test::start_library();
  const byte_vector codes = pack({{4, 3}, {1, 3}, {2, 3}, {5, 3}});
  for (auto size : {std::pair<int, int>{0, 3}, {3, 0}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    byte_vector stream = gif_test::sub_blocks(codes);
    stream.push_back(MARKER);
    std::vector<uint8_t> region;
    bool outside_untouched = false;
    EXPECT_EQ(decode(stream, 2, size.first, size.second, false, -1, &region, &outside_untouched), MARKER);
    EXPECT_TRUE(region.empty());
    EXPECT_TRUE(outside_untouched);
  }
}

}  // namespace
