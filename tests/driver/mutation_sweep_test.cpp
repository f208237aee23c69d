// The program on 1,000 seeded random mutations of the corpus GIFs: bit flips,
// changed bytes in the screen descriptor, image descriptors and graphic
// control extensions, and image data sub-blocks cut or repeated. Every run
// must end in one of the program's orderly ways, and what it writes is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;

namespace {

using bytes_t = std::vector<unsigned char>;

// Where a GIF's fields lie, found by a tolerant walk of its blocks.
struct gif_layout {
  std::vector<size_t> fields;  // screen descriptor, image descriptor and control bytes
  struct span {
    size_t at, size;  // a data sub-block, its length byte included
  };
  std::vector<span> sub_blocks;  // of image data
};

// Walks the sub-blocks from `at`; returns the offset after the terminator.
size_t walk_sub_blocks(const bytes_t &b, size_t at, std::vector<gif_layout::span> *spans,
                       std::vector<size_t> *fields) {
  while (at < b.size() && b[at] != 0) {
    const size_t size = 1u + b[at];
    if (spans != nullptr) spans->push_back({at, size});
    if (fields != nullptr)
      for (size_t i = at + 1; i < at + size && i < b.size(); ++i) fields->push_back(i);
    at += size;
  }
  return at + 1;
}

gif_layout layout_of(const bytes_t &b) {
  gif_layout layout;
  if (b.size() < 13) return layout;
  for (size_t i = 6; i < 13; ++i) layout.fields.push_back(i);
  size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  while (at < b.size() && b[at] != 0x3B) {
    if (b[at] == 0x21 && at + 1 < b.size()) {
      const bool control = b[at + 1] == 0xF9;
      at = walk_sub_blocks(b, at + 2, nullptr, control ? &layout.fields : nullptr);
    } else if (b[at] == 0x2C && at + 10 < b.size()) {
      for (size_t i = at + 1; i <= at + 9; ++i) layout.fields.push_back(i);
      const unsigned char packed = b[at + 9];
      at += 10;
      if (packed & 0x80) at += 3u << ((packed & 7) + 1);
      if (at < b.size()) layout.fields.push_back(at);  // the minimum code size
      at = walk_sub_blocks(b, at + 1, &layout.sub_blocks, nullptr);
    } else {
      break;
    }
  }
  return layout;
}

// Raw outputs of the seeded engine, which the standard fixes, so that every
// machine makes the same mutations.
struct dice {
  std::mt19937 engine;
  explicit dice(uint32_t seed) : engine(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : engine() % n; }
};

bytes_t mutate(bytes_t b, uint32_t seed) {
  dice d(seed);
  const gif_layout layout = layout_of(b);
  switch (d.below(4)) {
    case 0:  // flip a few bits anywhere
      for (size_t n = 1 + d.below(8); n > 0 && !b.empty(); --n) b[d.below(b.size())] ^= static_cast<uint8_t>(1u << d.below(8));
      break;
    case 1:  // change header, descriptor or control bytes
      for (size_t n = 1 + d.below(3); n > 0 && !layout.fields.empty(); --n) {
        const size_t at = layout.fields[d.below(layout.fields.size())];
        const unsigned char values[] = {0x00, 0xFF, static_cast<unsigned char>(b[at] + 1),
                                        static_cast<unsigned char>(b[at] - 1),
                                        static_cast<unsigned char>(d.below(256))};
        b[at] = values[d.below(5)];
      }
      break;
    case 2:  // cut a sub-block, whole or part of its data
      if (!layout.sub_blocks.empty()) {
        const gif_layout::span s = layout.sub_blocks[d.below(layout.sub_blocks.size())];
        const size_t from = d.below(2) ? s.at : s.at + 1 + d.below(s.size);
        const size_t to = std::min(s.at + s.size, b.size());
        if (from < to) b.erase(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
      }
      break;
    default:  // repeat a sub-block
      if (!layout.sub_blocks.empty()) {
        const gif_layout::span s = layout.sub_blocks[d.below(layout.sub_blocks.size())];
        const bytes_t copy(b.begin() + static_cast<long>(s.at),
                           b.begin() + static_cast<long>(std::min(s.at + s.size, b.size())));
        for (size_t n = 1 + d.below(3); n > 0; --n)
          b.insert(b.begin() + static_cast<long>(s.at), copy.begin(), copy.end());
      }
      break;
  }
  return b;
}

constexpr int MUTATIONS = 1000;
constexpr int SHARDS = 20;

class MutationSweep : public testing::TestWithParam<int> {};

TEST_P(MutationSweep, EveryMutationEndsInAnOrderlyWay) {
  REQUIRE_CORPUS();
  const std::vector<std::string> gifs = test_support::gif_files(test_support::corpus_dir());
  ASSERT_FALSE(gifs.empty());
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  for (int i = GetParam(); i < MUTATIONS; i += SHARDS) {
    const std::string &source = gifs[static_cast<size_t>(i) % gifs.size()];
    SCOPED_TRACE("mutation " + std::to_string(i) + " of " + source);
    remove_outputs(dir);
    test_support::write_file(dir + "/m.gif", mutate(test_support::read_file(source), static_cast<uint32_t>(i)));
    std::vector<std::string> args = {"m.gif"};
    if (i % 2 == 1) args.push_back("0");
    // The slowest whole file takes well under a second, sanitized; a run
    // that needs 20 s has hung.
    expect_orderly_end(run_brundal(args, dir, false, 20), dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, MutationSweep, testing::Range(0, SHARDS));

// The walk finds what the mutations aim at, on a file of known layout.
TEST(MutationSweep, LayoutFindsFieldsAndSubBlocks) {
  gif_file gif;
  gif.width = 2;
  gif.height = 1;
  gif.global_table = {{0, 0, 0}, {255, 255, 255}};
  gif_image image = full_image(2, 1, [](int x, int) { return x; });
  image.delay = 5;
  gif.images.push_back(image);
  const bytes_t b = build_gif(gif);
  const gif_layout layout = layout_of(b);
  // 7 screen bytes, 4 control data bytes, 9 descriptor bytes and the code size.
  EXPECT_EQ(layout.fields.size(), 7u + 4u + 10u);
  ASSERT_FALSE(layout.sub_blocks.empty());
  size_t data = 0;
  for (const auto &s : layout.sub_blocks) {
    EXPECT_EQ(b[s.at] + 1u, s.size);
    data += s.size;
  }
  // The image's sub-blocks end right before the terminator and the trailer.
  const auto &last = layout.sub_blocks.back();
  EXPECT_EQ(last.at + last.size + 2, b.size());
  EXPECT_GT(data, 1u);
}

}  // namespace
