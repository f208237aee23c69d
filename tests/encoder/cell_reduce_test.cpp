// Cell colour reduction, operation by operation: the byte sort, the
// candidate set built from group averages, the error of a set and the remap.
//
// Most cases use "red" colours: source colour i is (i, 0, 0) and target
// colour j is (j, 0, 0), all of 1-255 usable, so that a pixel's value is its
// red and a group whose average red is r (r >= 1) has the nearest target r.
// The candidate set then shows the group averages directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "encoder_helpers.h"

namespace {

using enc::image;
using enc::set_rgb;

constexpr int16_t NONE = -1;

// One cell of a one-frame direction, with the record the walker would fill.
struct cell_bench {
  std::unique_ptr<quorvel_context> ctx = enc::new_context();
  quorvel_direction direction{};
  quorvel_frame frame{};
  image img;
  quorvel_cell cell{};

  cell_bench(const std::vector<std::vector<int>> &pixels, int16_t transparent, bool red = true)
      : img(image::from_rows(pixels)) {
    ctx->transparent = transparent;
    if (red) {
      for (int i = 0; i < 256; ++i) set_rgb(ctx->src_palette[i], i, 0, 0);
      enc::red_ramp_targets(ctx.get());
    }
    frame.width = img.width();
    frame.height = img.height();
    frame.rows = img.rows();
    cell.context = ctx.get();
    cell.direction = &direction;
    cell.frame = &frame;
    cell.width = img.width();
    cell.height = img.height();
    for (int y = 0; y < img.height() && y < 5; ++y) cell.rows[y] = img.rows()[y];
  }
  // The tables the operations read; call after any palette change.
  void tables() { ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0); }
  std::vector<int> colors() const {
    return std::vector<int>(cell.colors, cell.colors + std::max<int>(0, cell.num_colors));
  }
  void set_colors(std::vector<int> set) {
    for (size_t i = 0; i < 4; ++i) cell.colors[i] = static_cast<uint8_t>(i < set.size() ? set[i] : 0);
    cell.num_colors = static_cast<int16_t>(set.size());
  }
};

TEST(SortBytes, AscendingUnsignedAndOnlyTheCount) {
  struct sort_case {
    std::vector<uint8_t> in;
    uint16_t count;
    std::vector<uint8_t> out;
  };
  const sort_case cases[] = {
      {{5, 3}, 0, {5, 3}},
      {{5, 3}, 1, {5, 3}},
      {{200, 3, 255, 0, 3, 128, 1}, 7, {0, 1, 3, 3, 128, 200, 255}},
      {{9, 8, 7, 6, 5, 4}, 4, {6, 7, 8, 9, 5, 4}},
      {{1, 1, 1}, 3, {1, 1, 1}},
  };
  for (const sort_case &c : cases) {
    std::vector<uint8_t> bytes = c.in;
    quorvel_sort_bytes(bytes.data(), c.count);
    EXPECT_EQ(bytes, c.out);
  }
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> bytes(1 + rng() % 25);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng() % (trial % 2 ? 4 : 256));
    std::vector<uint8_t> sorted = bytes;
    std::sort(sorted.begin(), sorted.end());
    quorvel_sort_bytes(bytes.data(), static_cast<uint16_t>(bytes.size()));
    EXPECT_EQ(bytes, sorted);
  }
}

struct candidate_case {
  const char *name;
  std::vector<std::vector<int>> pixels;
  int16_t transparent;
  int size;
  int result;
  std::vector<int> colors;  // the first four entries after the call
};

const candidate_case RED_CANDIDATES[] = {
    // Sorted 10 20 | 100 110 150: 2 groups of 5 values cover positions 0-1 and
    // 2-4, averages 15 and 120.
    {"5 values in 2 groups", {{100, 10, 150, 20, 110}}, NONE, 2, 2, {15, 120, 0, 0}},
    // 7 values (pixel 0 is transparent) sorted 10 20 | 30 40 | 50 60 70:
    // positions 0-1, 2-3 and 4-6, averages 15, 35 and 60, after the
    // transparent slot.
    {"7 values in 3 groups", {{70, 10, 0, 50}, {20, 60, 30, 40}}, 0, 3, 4, {0, 15, 35, 60}},
    // (1+2)/2 = 1 and (200+203)/2 = 201: the remainder is discarded.
    {"averages truncate", {{203, 2}, {1, 200}}, NONE, 2, 2, {1, 201, 0, 0}},
    // 3 non-transparent values and 25 groups: 3 groups of one value each.
    {"count lowered to the values", {{30, 0, 20}, {0, 10, 0}}, 0, 25, 4, {0, 10, 20, 30}},
    {"all transparent", {{7, 7}, {7, 7}}, 7, 4, 1, {0, 0, 0, 0}},
    // Groups 40 and 40 give one entry: four entries, no failure.
    {"duplicate groups", {{40, 10, 30, 40, 20}}, NONE, 5, 4, {10, 20, 30, 40}},
    {"fifth colour fails", {{50, 10, 30, 40, 20}}, NONE, 5, -1, {10, 20, 30, 40}},
    // With the transparent slot taken, the fourth group is the fifth entry.
    {"fifth entry after the slot", {{50, 10, 30}, {40, 0, 50}}, 0, 4, -1, {0, 10, 30, 40}},
    {"three groups after the slot", {{50, 10, 30}, {40, 0, 50}}, 0, 3, 4, {0, 10, 35, 50}},
    // No pixels: no error, an empty set.
    {"zero width", {{}, {}}, NONE, 3, 0, {0, 0, 0, 0}},
};

TEST(CellCandidates, GroupsOfTheSortedChannels) {
  for (const candidate_case &c : RED_CANDIDATES) {
    SCOPED_TRACE(c.name);
    cell_bench b(c.pixels, c.transparent);
    b.tables();
    std::fill(std::begin(b.cell.colors), std::end(b.cell.colors), 99);
    EXPECT_EQ(quorvel_cell_candidates(&b.cell, c.size), c.result);
    EXPECT_EQ(b.cell.num_colors, c.result == -1 ? 4 : c.result);
    EXPECT_EQ(std::vector<int>(b.cell.colors, b.cell.colors + 4), c.colors);
  }
}

TEST(CellCandidates, NegativeHeightHasNoPixels) {
  cell_bench b({{5, 6}}, NONE);
  b.tables();
  b.cell.height = -2;
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 2), 0);
  EXPECT_EQ(b.cell.num_colors, 0);
}

TEST(CellCandidates, ChannelsAreSortedIndependently) {
  // Four pixels (255,0,0) and four (0,0,255) in 2 groups: the red values sort
  // to 0 0 0 0 | 255 255 255 255 and so do the blue ones, giving the group
  // colours (0,0,0) and (255,0,255), which no pixel has.
  cell_bench b({{1, 2, 1, 2}, {2, 1, 2, 1}}, NONE, false);
  set_rgb(b.ctx->src_palette[1], 255, 0, 0);
  set_rgb(b.ctx->src_palette[2], 0, 0, 255);
  set_rgb(b.ctx->dst_palette[1], 255, 0, 0);
  set_rgb(b.ctx->dst_palette[2], 0, 0, 255);
  set_rgb(b.ctx->dst_palette[3], 0, 0, 0);
  set_rgb(b.ctx->dst_palette[4], 255, 0, 255);
  for (int j = 1; j <= 4; ++j) b.ctx->usable[j] = 1;
  b.tables();
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 2), 2);
  EXPECT_EQ(b.colors(), (std::vector<int>{3, 4}));
}

TEST(CellCandidates, NearestSearchTiesAndFlags) {
  // Usable: 30 = (50,0,0), 5 and 9 both (100,0,0). Target 0 is (75,0,0) and
  // flagged usable, target 77 is (75,0,0) and not usable: neither is chosen.
  // One group of 50 and 100 averages 75, at 76*25^2 from 30, 5 and 9: the
  // lowest index, 5. Two groups are 50 -> 30 and 100 -> 5 (not 9).
  cell_bench b({{50, 100}}, NONE);
  for (int j = 0; j < 256; ++j) b.ctx->usable[j] = 0;
  set_rgb(b.ctx->dst_palette[30], 50, 0, 0);
  set_rgb(b.ctx->dst_palette[5], 100, 0, 0);
  set_rgb(b.ctx->dst_palette[9], 100, 0, 0);
  set_rgb(b.ctx->dst_palette[0], 75, 0, 0);
  set_rgb(b.ctx->dst_palette[77], 75, 0, 0);
  b.ctx->usable[30] = b.ctx->usable[5] = b.ctx->usable[9] = b.ctx->usable[0] = 1;
  b.tables();
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 1), 1);
  EXPECT_EQ(b.colors(), (std::vector<int>{5}));
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 2), 2);
  EXPECT_EQ(b.colors(), (std::vector<int>{30, 5}));
}

TEST(CellCandidates, CandidateZeroIsNeverMerged) {
  // Nothing usable: every group's candidate is 0. An entry 0 is no duplicate,
  // so each group takes an entry of its own, after the transparent slot.
  cell_bench b({{0, 50, 60}, {70, 80, 0}}, 0);
  for (int j = 0; j < 256; ++j) b.ctx->usable[j] = 0;
  b.tables();
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 2), 3);
  EXPECT_EQ(std::vector<int>(b.cell.colors, b.cell.colors + 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 3), 4);
  EXPECT_EQ(quorvel_cell_candidates(&b.cell, 4), -1);
  EXPECT_EQ(b.cell.num_colors, 4);
}

TEST(CellCandidates, ArgumentChecksWriteNothing) {
  EXPECT_EQ(quorvel_cell_candidates(nullptr, 1), -1);
  struct check {
    const char *name;
    int size;
    void (*spoil)(quorvel_cell &);
  };
  const check checks[] = {
      {"size 0", 0, [](quorvel_cell &) {}},
      {"size 26", 26, [](quorvel_cell &) {}},
      {"size -1", -1, [](quorvel_cell &) {}},
      {"no context", 1, [](quorvel_cell &c) { c.context = nullptr; }},
      {"no direction", 1, [](quorvel_cell &c) { c.direction = nullptr; }},
      {"no frame", 1, [](quorvel_cell &c) { c.frame = nullptr; }},
      {"width 6", 1, [](quorvel_cell &c) { c.width = 6; }},
      {"height 6", 1, [](quorvel_cell &c) { c.height = 6; }},
  };
  for (const check &c : checks) {
    SCOPED_TRACE(c.name);
    cell_bench b({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6},
                  {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
                 NONE);
    b.tables();
    b.cell.width = b.cell.height = 5;
    b.set_colors({7, 8, 9});
    c.spoil(b.cell);
    EXPECT_EQ(quorvel_cell_candidates(&b.cell, c.size), -1);
    EXPECT_EQ(b.cell.num_colors, 3);
    EXPECT_EQ(std::vector<int>(b.cell.colors, b.cell.colors + 4), (std::vector<int>{7, 8, 9, 0}));
  }
  // Size 25 on a full 5x5 cell is allowed.
  cell_bench full({{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
                  NONE);
  full.tables();
  EXPECT_EQ(quorvel_cell_candidates(&full.cell, 25), -1);  // five distinct colours
  EXPECT_EQ(full.colors(), (std::vector<int>{1, 2, 3, 4}));
}

struct member_case {
  const char *name;
  std::vector<std::vector<int>> pixels;
  int16_t transparent;
  std::vector<int> set;
  uint32_t error;
  std::vector<std::vector<int>> remapped;
  std::vector<int> used;
};

// dist and absdist between red colours p and e are 76*(p-e)^2 and 76*|p-e|.
const member_case MEMBER_CASES[] = {
    // 50 is as far from 60 as from 40: the earlier entry, 60, wins although
    // 40 is the lower index. Errors: 50 -> 60: 760; 41 -> 40: 76; 59 -> 60: 76;
    // 100 -> 60: 3040. Sum 3952.
    {"ties to the earlier entry", {{50, 41}, {59, 100}}, NONE, {60, 40}, 3952,
     {{60, 40}, {60, 60}}, {40, 60}},
    // Entry 40 equals the transparent index and is passed over: 41 -> 60 at
    // 76*19 = 1444, 50 -> 60 at 760; the transparent pixel adds nothing and
    // becomes 0. Sum 2204.
    {"entry equal to transparent", {{41, 50, 40}}, 40, {40, 60}, 2204, {{60, 60, 0}}, {0, 60}},
    // With a transparent index set, target colour 0 is at distance 2147483647
    // from every other colour and is never chosen by distance: 10 -> 30
    // (1520), 35 -> 30 (380). Sum 1900.
    {"slot 0 never taken", {{10, 35}}, 200, {0, 30}, 1900, {{30, 30}}, {30}},
    // A set without entries gives every pixel 0, at the sentinel 65535 each.
    {"empty set", {{10, 20}}, 200, {}, 131070, {{0, 0}}, {0}},
    // Only the slot: chosen by default, not by distance.
    {"slot only", {{10, 200, 20}}, 200, {0}, 131070, {{0, 0, 0}}, {0}},
    {"transparent pixels only", {{9, 9}, {9, 9}}, 9, {0, 4, 5}, 0, {{0, 0}, {0, 0}}, {0}},
};

TEST(CellErrorAndRemap, EqualDistancesWithDifferentErrors) {
  // From (100,100,100), target 1 = (100,102,102) and target 2 =
  // (103,100,101) are both at dist 712 (150*4 + 28*4 and 76*9 + 28), at
  // absdist 356 and 256. The earlier entry is chosen, in the error as in the
  // remap.
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "set [1,2]" : "set [2,1]");
    cell_bench b({{5, 5}}, NONE, false);
    enc::set_rgb(b.ctx->src_palette[5], 100, 100, 100);
    enc::set_rgb(b.ctx->dst_palette[1], 100, 102, 102);
    enc::set_rgb(b.ctx->dst_palette[2], 103, 100, 101);
    b.ctx->usable[1] = b.ctx->usable[2] = 1;
    b.tables();
    b.set_colors(a_first ? std::vector<int>{1, 2} : std::vector<int>{2, 1});
    EXPECT_EQ(quorvel_cell_error(&b.cell), a_first ? 712u : 512u);
    EXPECT_EQ(quorvel_cell_remap(&b.cell), 0);
    const int m = a_first ? 1 : 2;
    EXPECT_EQ(b.img.to_rows(), (std::vector<std::vector<int>>{{m, m}}));
  }
}

TEST(CellErrorAndRemap, MemberChoice) {
  for (const member_case &c : MEMBER_CASES) {
    SCOPED_TRACE(c.name);
    cell_bench b(c.pixels, c.transparent);
    b.tables();
    b.set_colors(c.set);
    EXPECT_EQ(quorvel_cell_error(&b.cell), c.error);
    std::fill(std::begin(b.direction.colors_used), std::end(b.direction.colors_used), 0);
    b.direction.colors_used[250] = 255;  // marks are only ever added
    EXPECT_EQ(quorvel_cell_remap(&b.cell), 0);
    EXPECT_EQ(b.img.to_rows(), c.remapped);
    std::set<int> used(c.used.begin(), c.used.end());
    used.insert(250);
    EXPECT_EQ(enc::used_set(b.direction), used);
  }
}

TEST(CellErrorAndRemap, RecordChecks) {
  EXPECT_EQ(quorvel_cell_error(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(quorvel_cell_remap(nullptr), -1);
  for (int32_t height : {0, -1}) {
    SCOPED_TRACE(height);
    cell_bench b({{10, 20}}, NONE);
    b.tables();
    b.set_colors({50});
    b.cell.height = height;
    EXPECT_EQ(quorvel_cell_error(&b.cell), 0u);
    EXPECT_EQ(quorvel_cell_remap(&b.cell), 0);
    EXPECT_EQ(b.img.to_rows(), (std::vector<std::vector<int>>{{10, 20}}));
    EXPECT_TRUE(enc::used_set(b.direction).empty());
  }
}

}  // namespace
