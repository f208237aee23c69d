// Data sub-blocks read in one go from the span a walk of the file found for
// them: the same bytes as reading them one by one, or, when the span does
// not end on their terminator, nothing read and the stream where it stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gif_stream.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;

struct stream_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

// The file: one byte before the sub-blocks, then `blocks`, then 0x3B.
std::unique_ptr<FILE, stream_closer> open_at_blocks(const byte_vector &blocks) {
  byte_vector file(blocks.size() + 2, 0x2C);
  std::copy(blocks.begin(), blocks.end(), file.begin() + 1);
  file.back() = 0x3B;
  std::unique_ptr<FILE, stream_closer> f(std::fopen(gif_test::write_temp_file(file).c_str(), "rb"));
  if (f) std::fgetc(f.get());
  return f;
}

TEST(SubBlocks, ReadAtOnceWhenTheSpanEndsOnTheTerminator) {
  struct case_row {
    const char *name;
    byte_vector blocks;
    size_t span;
    bool at_once;
  };
  const byte_vector three = {3, 'a', 'b', 'c', 2, 'd', 'e', 0};
  const byte_vector full_block = [] {
    byte_vector b = {255};
    for (int i = 0; i < 255; ++i) b.push_back(static_cast<uint8_t>(i));
    b.push_back(1);
    b.push_back(0xC0);
    b.push_back(0);
    return b;
  }();
  const case_row rows[] = {
      {"two sub-blocks", three, three.size(), true},
      {"a whole 255-byte sub-block", full_block, full_block.size(), true},
      {"only the terminator", {0}, 1, true},
      {"span one byte short", three, three.size() - 1, false},
      {"span one byte long", three, three.size() + 1, false},
      {"span past the end of the file", three, three.size() + 5, false},
      {"span ending inside a sub-block", three, 3, false},
      {"no terminator before the end", {3, 'a', 'b', 'c'}, 5, false},
      {"no span", three, 0, false},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto f = open_at_blocks(row.blocks);
    ASSERT_TRUE(f);
    byte_vector kept = {'x'};
    const bool read = gif_read_sub_blocks_at_once(f.get(), row.span, &kept);
    EXPECT_EQ(read, row.at_once);
    if (!read) {
      EXPECT_EQ(kept, byte_vector{'x'});
      EXPECT_EQ(std::ftell(f.get()), 1);
      EXPECT_FALSE(std::feof(f.get()));
      gif_read_sub_blocks(f.get(), &kept);
    }
    // Either way the data is what reading one sub-block after the other
    // gives, and the stream stands after it.
    const auto again = open_at_blocks(row.blocks);
    byte_vector one_by_one = {'x'};
    gif_read_sub_blocks(again.get(), &one_by_one);
    EXPECT_EQ(kept, one_by_one);
    EXPECT_EQ(std::ftell(f.get()), std::ftell(again.get()));
  }
}

}  // namespace
