// The optional second argument: which source colour is transparent.
#include <gtest/gtest.h>

#include "run_plan.h"
#include "driver_fixtures.h"

using namespace drv;

// atoi's reading (white space, one optional sign, decimal digits, nothing
// read gives 0), then the low 16 bits as a two's-complement number. The
// overflowing values are worked by hand: 10^k is a multiple of 2^16 for
// k >= 16 (10^k = 2^k * 5^k), so 10^20 - 1 leaves 65535, and 2^32 and 2^64
// leave 0.
TEST(TransparentIndex, ParsesLikeAtoiCutToSixteenBits) {
  const struct {
    const char *text;
    int16_t value;
  } cases[] = {
      {"0", 0},
      {"a", 0},
      {"", 0},
      {"65536", 0},
      {"-1", -1},
      {"300", 300},
      {"258", 258},
      {"65535", -1},
      {"65537", 1},
      {"65538", 2},
      {"131071", -1},
      {"-65534", 2},
      {" +12x", 12},
      {"\t-7", -7},
      {"\n\v\f\r 42", 42},
      {"007", 7},
      {"-0", 0},
      {"+", 0},
      {"-", 0},
      {"   ", 0},
      {"+-3", 0},
      {"--3", 0},
      {" - 3", 0},
      {"12 34", 12},
      {"0x1F", 0},
      {"1e3", 1},
      {"32767", 32767},
      {"32768", -32768},
      {"-32768", -32768},
      {"-32769", 32767},
      {"99999999999999999999", -1},
      {"-99999999999999999999", 1},
      {"4294967296", 0},
      {"4294967297", 1},
      {"18446744073709551616", 0},
      {"18446744073709551617", 1},
      {"100000000000000000000000", 0},
      {"1000000000000000000000065", 65},
      {"-1000000000000000000000065", -65},
      {"00000000000000000000000000000000000000000000000000000000000000000000000000000005", 5},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_transparent_index(c.text), c.value) << '"' << c.text << '"';
}

namespace {

// Four source colours, each exactly one target colour; colour 2 fills the
// border and a pixel in the middle, so with it transparent the content box
// shrinks and the middle pixel is transparent inside it.
const uint8_t TARGET_OF[4] = {10, 20, 30, 40};

gif_file bordered_gif() {
  const auto palette = test_palette();
  gif_file gif;
  gif.width = 9;
  gif.height = 7;
  for (uint8_t t : TARGET_OF) gif.global_table.push_back(palette[t]);
  gif.images.push_back(full_image(9, 7, [](int x, int y) {
    if (x == 0 || y == 0 || x == 8 || y == 6 || (x == 4 && y == 3)) return 2;
    return (x + y) % 2 == 0 ? 0 : ((x * y) % 3 == 0 ? 1 : 3);
  }));
  // A second frame without colour 2.
  gif.images.push_back(full_image(5, 4, [](int x, int y) { return (x + 2 * y) % 4 == 2 ? 3 : (x + 2 * y) % 4; }));
  return gif;
}

}  // namespace

// The index given on the command line, when it is the only argument after
// the GIF path, turns that source colour into target colour 0 everywhere;
// with a further argument, or an index outside 0-255, no colour is
// transparent and every pixel becomes its own colour's target.
TEST(TransparentIndex, ChosenColourBecomesTargetZeroInTheOutput) {
  const gif_file gif = bordered_gif();
  const struct {
    std::vector<std::string> extra;
    int transparent;  // source colour, or -1 for none
  } cases[] = {
      {{}, -1},
      {{"2"}, 2},
      {{"2", "x"}, -1},
      {{"2", "2"}, -1},
      {{"0", "0", "0"}, -1},
      {{"65538"}, 2},
      {{"-65534"}, 2},
      {{"  +2 apples"}, 2},
      {{"3"}, 3},
      {{"a"}, 0},
      {{"0"}, 0},
      {{"65536"}, 0},
      {{"-1"}, -1},
      {{"300"}, -1},
      {{"258"}, -1},
      {{"65535"}, -1},
      {{"99999999999999999999"}, -1},
  };
  const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
  test_support::write_file(dir + "/in.gif", build_gif(gif));
  for (const auto &c : cases) {
    std::vector<std::string> args = {"in.gif"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string trace = "args:";
    for (const auto &a : args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    remove_outputs(dir);
    const auto r = run_brundal(args, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto images = pillow_read({dir + "/gif_frame000.pcx", dir + "/gif_frame001.pcx"});
    ASSERT_EQ(images.size(), 2u);
    std::set<int> used;
    for (size_t f = 0; f < 2; ++f) {
      std::vector<uint8_t> expected;
      for (uint8_t p : gif.images[f].pixels) {
        const int target = p == c.transparent ? 0 : TARGET_OF[p];
        expected.push_back(static_cast<uint8_t>(target));
        used.insert(target);
      }
      ASSERT_EQ(images[f].error, "");
      EXPECT_EQ(images[f].pixels, expected) << "frame " << f;
    }
    // Every cell holds at most four colours, so the walk writes each of them.
    std::set<int> reported;
    ASSERT_TRUE(parse_colours_report(r.out, &reported));
    EXPECT_EQ(reported, used);
  }
}
