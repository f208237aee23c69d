// The frame report's pointer line: "0x" and the bitmap's address in
// lower-case hexadecimal, once, whatever the C library's own form of a
// pointer would be.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"

namespace {

using gif_test::gif_builder;
using gif_test::make_image;

// Keeps what follows the key on each line that starts with it, in printed order, so that values[i]
// can be set against frame i. Searching backwards from position 0 matches only at the start of a
// line.
std::vector<std::string> pointer_lines(const std::string &text) {
  static const std::string key = "   .bmp   = ";
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) values.push_back(line.substr(key.size()));
  return values;
}

TEST(FrameReport, PointerLinePrintsOneHexPrefixAndTheAddress) {
  gif_builder b(3, 2, gif_test::test_colours(4, 0));
  // The fills are colours 0, 1, 2, 3 and 0, so the first and last frames have equal pixels and yet
  // must print different addresses.
  for (int i = 0; i < 5; ++i) b.image(make_image(0, 0, 3, 2, std::vector<uint8_t>(6, static_cast<uint8_t>(i % 4))));
  const gif_test::load_result r = gif_test::load_bytes(b.trailer().bytes());
  ASSERT_NE(r.anim, nullptr);
  const std::vector<std::string> values = pointer_lines(r.out);
  ASSERT_EQ(values.size(), 5u);
  std::set<uintptr_t> seen;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string &v = values[i];
    SCOPED_TRACE(v);
    // Stops the test when nothing follows the prefix, because digits[0] below needs a character to
    // read.
    ASSERT_GT(v.size(), 2u);
    EXPECT_EQ(v.compare(0, 2, "0x"), 0);
    const std::string digits = v.substr(2);
    EXPECT_LE(digits.size(), 2 * sizeof(uintptr_t));
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos)
        << "lower-case hexadecimal digits only, no second prefix";
    EXPECT_NE(digits[0], '0') << "no padding: a bitmap's address is not small";
    const uintptr_t value = std::strtoull(digits.c_str(), nullptr, 16);
    EXPECT_EQ(value, reinterpret_cast<uintptr_t>(r.anim->frames[i].bmp));
    seen.insert(value);
  }
  // All five bitmaps are alive at once, so an address printed twice would shrink the set.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
