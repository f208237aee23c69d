// Whole cells of more than four colours, run through the dithering stage and
// worked out by hand: the group counts tried, the candidate set and error of
// each, the set kept, and the remapped pixels.
//
// Unless a case says otherwise, only target colours 1-6 are usable:
//   1 = (0,0,0)  2 = (50,0,0)  3 = (100,0,0)  4 = (150,0,0)  5 = (200,0,0)
//   6 = (250,0,0)
// and every source colour has green and blue 0. Between two such colours of
// reds r and R, dist = 76*(r-R)^2 and absdist = 76*|r-R|, so a nearest colour
// is the closest red (ties to the lower index) and an error is 76 times the
// sum of the red differences. Each frame is one cell: its content is the
// whole frame, on phase 0.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "encoder_helpers.h"

namespace {

using enc::image;
using rows = std::vector<std::vector<int>>;

struct color {
  int r, g = 0, b = 0;
};
struct source {
  int index, r, g = 0, b = 0;
};

struct worked_cell {
  const char *name;
  int16_t transparent;
  std::vector<color> targets;  // target colours 1, 2, ...; none: the red ones
  std::vector<int> withdrawn;  // target colours made unusable
  std::vector<source> sources;
  std::vector<rows> frames;
  std::vector<rows> expected;
  std::set<int> used;
  std::vector<std::pair<int, int>> nearest;  // source colour, its nearest target
};

const std::vector<color> RED_TARGETS = {{0}, {50}, {100}, {150}, {200}, {250}};

void set_targets(quorvel_context *ctx, const worked_cell &c) {
  const std::vector<color> &targets = c.targets.empty() ? RED_TARGETS : c.targets;
  for (int j = 0; j < 256; ++j) {
    enc::set_rgb(ctx->dst_palette[j], 255, 255, 255);
    ctx->usable[j] = 0;
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    enc::set_rgb(ctx->dst_palette[i + 1], targets[i].r, targets[i].g, targets[i].b);
    ctx->usable[i + 1] = 1;
  }
  for (int j : c.withdrawn) ctx->usable[j] = 0;
}

const worked_cell WORKED_CELLS[] = {
    // Three counts tried, a better set at 5, an equal error at 6, a failure
    // at 7 that ends the search although 8 would do better.
    //
    // Source reds: 11 = 0, 12 = 70, 13 = 90, 14 = 190, 15 = 250.
    // Nearest: 0 -> 1; 70 -> 2 (50 is 20 away, 100 is 30); 90 -> 3;
    // 190 -> 5; 250 -> 6. Five target colours, no 0: counts from 4 while
    // below 9 pixels. Sorted reds: 0 70 90 90 190 190 190 190 250.
    //
    // 4 groups, bounds 0 2 4 6 9: {0,70} avg 35 -> 2; {90,90} -> 3;
    //   {190,190} -> 5; {190,190,250} avg 210 -> 5 (dup). Set [2,3,5].
    //   Error: 0 -> 50: 3800; 70 -> 50: 1520; 90 x2 -> 100: 1520;
    //   190 x4 -> 200: 3040; 250 -> 200: 3800. Sum 13680, best so far.
    // 5 groups, bounds 0 1 3 5 7 9: {0} -> 1; {70,90} avg 80 -> 3;
    //   {90,190} avg 140 -> 4; {190,190} -> 5; {190,250} avg 220 -> 5 (dup).
    //   Set [1,3,4,5]. Error: 0: 0; 70 -> 100: 2280; 90 x2: 1520;
    //   190 x4: 3040; 250 -> 200: 3800. Sum 10640 < 13680: kept.
    // 6 groups, bounds 0 1 3 4 6 7 9: {0} -> 1; {70,90} -> 3; {90} -> 3;
    //   {190,190} -> 5; {190} -> 5; {190,250} -> 5. Set [1,3,5], error
    //   10640, not smaller: the set of 5 groups stays.
    // 7 groups, bounds 0 1 2 3 5 6 7 9: 1, 2 (70), 3 (90), 4 ({90,190} avg
    //   140), then 5 (190) would be a fifth entry: -1, the search stops.
    //   (8 groups would give [1,2,3,5] with error 9880, putting 70 at 2.)
    // Remap with [1,3,4,5]: 0 -> 1, 70 -> 3, 90 -> 3, 190 -> 5, 250 -> 5.
    // Target 4 is in the set but written nowhere.
    {"search stops at the first failing count",
     -1,
     {},
     {},
     {{11, 0}, {12, 70}, {13, 90}, {14, 190}, {15, 250}},
     {{{12, 15, 11}, {14, 13, 14}, {13, 14, 14}}},
     {{{3, 5, 1}, {5, 3, 5}, {3, 5, 5}}},
     {1, 3, 5},
     {}},

    // Right after the first case, the same cell in a new context where target
    // colour 4 is not usable: nothing of the first call may carry over.
    //
    // Without 4, the nearest colours stay 1, 2, 3, 5, 6 (4 was nobody's).
    // 4 groups: [2,3,5], error 13680 as before.
    // 5 groups: {0} -> 1; {70,90} avg 80 -> 3; {90,190} avg 140 -> 3 now
    //   (100 is 40 away, 200 is 60); {190,190} -> 5; {190,250} -> 5. Set
    //   [1,3,5], error 10640: kept.
    // 6 groups: [1,3,5] again, 10640.
    // 7 groups, bounds 0 1 2 3 5 6 7 9: 1; 2 (70); 3 (90); {90,190} -> 3
    //   (dup); 5 (190); 5; {190,250} avg 220 -> 5. Set [1,2,3,5], no failure.
    //   Error: 0: 0; 70 -> 50: 1520; 90 x2: 1520; 190 x4: 3040; 250: 3800.
    //   Sum 9880 < 10640: kept.
    // 8 groups, bounds 0 1 2 3 4 5 6 7 9: [1,2,3,5] again, 9880.
    // Remap with [1,2,3,5]: 0 -> 1, 70 -> 2, 90 -> 3, 190 -> 5, 250 -> 5.
    {"the first cell again, without target 4",
     -1,
     {},
     {4},
     {{11, 0}, {12, 70}, {13, 90}, {14, 190}, {15, 250}},
     {{{12, 15, 11}, {14, 13, 14}, {13, 14, 14}}},
     {{{2, 5, 1}, {5, 3, 5}, {3, 5, 5}}},
     {1, 2, 3, 5},
     {}},

    // An equal error at a larger count keeps the smaller count's set.
    //
    // Source reds: 21 = 20, 22 = 75, 23 = 100, 24 = 185, 25 = 245.
    // Nearest: 20 -> 1; 75 -> 2 (50 and 100 both 25 away: lower index);
    // 100 -> 3; 185 -> 5; 245 -> 6. Five colours; 6 pixels: counts 4, 5.
    // Sorted reds: 20 75 100 185 185 245.
    //
    // 4 groups, bounds 0 1 3 4 6: {20} -> 1; {75,100} avg 87 -> 3;
    //   {185} -> 5; {185,245} avg 215 -> 5 (dup). Set [1,3,5].
    //   Error: 185 x2 -> 200: 2280; 245 -> 200: 3420; 20 -> 0: 1520;
    //   100: 0; 75 -> 100: 1900. Sum 9120.
    // 5 groups, bounds 0 1 2 3 4 6: {20} -> 1; {75} -> 2; {100} -> 3;
    //   {185} -> 5; {185,245} -> 5 (dup). Set [1,2,3,5]. Error: the same
    //   except 75, now as far from 2 as from 3 (earlier entry 2 chosen):
    //   1900. Sum 9120, not smaller.
    // Remap with [1,3,5]: 185 -> 5, 245 -> 5, 20 -> 1, 100 -> 3, 75 -> 3.
    // (Keeping the 5-group set instead would give 75 -> 2.)
    {"equal error keeps the smaller count",
     -1,
     {},
     {},
     {{21, 20}, {22, 75}, {23, 100}, {24, 185}, {25, 245}},
     {{{24, 25, 24}, {21, 23, 22}}},
     {{{5, 5, 5}, {1, 3, 3}}},
     {1, 3, 5},
     {}},

    // A transparent pixel: its nearest colour is 0, so the counts start at 3.
    //
    // Transparent source 9; source reds: 31 = 20, 32 = 45, 33 = 100, 35 = 240.
    // Nearest: 9 -> 0; 20 -> 1; 45 -> 2; 100 -> 3; 240 -> 6. Five colours,
    // counting 0. The 8 other pixels sort to 20 45 45 100 100 240 240 240.
    // Entry 0 of every set is the transparent slot 0, which is at distance
    // 2147483647 from every other source colour and never chosen.
    //
    // 3 groups, bounds 0 2 5 8: {20,45} avg 32 -> 2; {45,100,100} avg 81
    //   -> 3; {240 x3} -> 6. Set [0,2,3,6]. Error: 45 x2 -> 50: 760;
    //   240 x3 -> 250: 2280; 20 -> 50: 2280; 100 x2: 0. Sum 5320.
    // 4 groups, bounds 0 2 4 6 8: {20,45} -> 2; {45,100} avg 72 -> 2 (dup);
    //   {100,240} avg 170 -> 4; {240,240} -> 6. Set [0,2,4,6]. Error: as
    //   before but 100 x2, equally far from 50 and 150, go to the earlier
    //   entry 2: 3800 each. Sum 12920, not smaller.
    // 5 groups, bounds 0 1 3 4 6 8: 1, 2, 3, then 4 ({100,240}) would be the
    //   fifth entry: -1, stop.
    // Remap with [0,2,3,6]: 9 -> 0, 45 -> 2, 240 -> 6, 20 -> 2, 100 -> 3.
    // (Starting at 4 groups would give [0,2,4,6] and 100 -> 2.)
    {"transparent pixel: counts from 3",
     9,
     {},
     {},
     {{31, 20}, {32, 45}, {33, 100}, {35, 240}},
     {{{9, 32, 32}, {35, 31, 33}, {33, 35, 35}}},
     {{{0, 2, 2}, {6, 2, 3}, {3, 6, 6}}},
     {0, 2, 3, 6},
     {}},

    // The same cell with source colour 3 transparent: target colour 3 is still
    // usable and still the nearest of red 100, but a set entry equal to the
    // transparent index is passed over in the member choice.
    //
    // 3 groups: set [0,2,3,6] as before. Error: 45 x2: 760; 240 x3: 2280;
    //   20 -> 50: 2280; 100 x2 skip 3, nearest of 50 and 250 is 50: 3800
    //   each. Sum 12920.
    // 4 groups: set [0,2,4,6], error 12920 as before: not smaller.
    // 5 groups fail. Remap with [0,2,3,6] passing over 3: 100 -> 2.
    {"entry equal to the transparent index",
     3,
     {},
     {},
     {{31, 20}, {32, 45}, {33, 100}, {35, 240}},
     {{{3, 32, 32}, {35, 31, 33}, {33, 35, 35}}},
     {{{0, 2, 2}, {6, 2, 2}, {2, 6, 6}}},
     {0, 2, 6},
     {}},

    // The transparent index passed over in the error too: it makes a count
    // whose set holds target 3 worse than it looks.
    //
    // Transparent source 3; source reds: 31 = 15, 32 = 105, 33 = 170,
    // 34 = 200. Nearest: 170 -> 4 (150 is 20 away); 200 -> 5; 105 -> 3;
    // 15 -> 1; 3 -> 0. Five colours with 0: counts 3, 4, 5 (6 pixels).
    // The 5 other pixels sort to 15 15 105 170 200.
    //
    // 3 groups, bounds 0 1 3 5: {15} -> 1; {15,105} avg 60 -> 2;
    //   {170,200} avg 185 -> 5. Set [0,1,2,5]. Error: 170 -> 200: 2280;
    //   200: 0; 105 -> 50: 4180; 15 x2 -> 0: 2280. Sum 8740.
    // 4 groups, bounds 0 1 2 3 5: 1; 1 (dup); {105} -> 3; {170,200} -> 5.
    //   Set [0,1,3,5], but entry 3 equals the transparent index: 170 -> 200:
    //   2280; 105 -> 200 (95 away; 0 is 105): 7220; 15 x2: 2280. Sum 11780,
    //   not smaller. (Measured with entry 3, 105 -> 100 would give 4940.)
    // 5 groups: 1, 1, 3, 4, then 5 would be the fifth entry: stop.
    // Remap with [0,1,2,5]: 170 -> 5, 200 -> 5, 105 -> 2, 15 -> 1, 3 -> 0.
    {"entry equal to the transparent index, in the error",
     3,
     {},
     {},
     {{31, 15}, {32, 105}, {33, 170}, {34, 200}},
     {{{33, 34, 32}, {31, 31, 3}}},
     {{{5, 5, 2}, {1, 1, 0}}},
     {0, 1, 2, 5},
     {}},

    // The cell of "entry equal to the transparent index" again, and beside it
    // a frame of one cell with reds 100 and 20, which maps through the
    // nearest colours: 100 -> 3 is written there.
    {"entry equal to the transparent index, beside a cell of few colours",
     3,
     {},
     {},
     {{31, 20}, {32, 45}, {33, 100}, {35, 240}},
     {{{3, 32, 32}, {35, 31, 33}, {33, 35, 35}}, {{33, 31}}},
     {{{0, 2, 2}, {6, 2, 2}, {2, 6, 6}}, {{3, 1}}},
     {0, 1, 2, 3, 6},
     {}},

    // Usable targets: 1 = (0,0,0), 2 = (200,0,0), 3 = (0,200,0),
    // 4 = (200,200,0), 5 = (100,100,0). Sources: 41 R = (200,0,0),
    // 42 G = (0,200,0), 43 Y = (200,200,0), 44 K = (0,0,0),
    // 45 M = (100,100,0), each its own nearest: five colours in a 3x2 cell.
    // Pixels R G Y / K M R. Sorted reds 0 0 100 200 200 200, greens
    // 0 0 0 100 200 200, blues all 0.
    //
    // 4 groups, bounds 0 1 3 4 6:
    //   g0 (0,0,0) -> 1.
    //   g1 reds {0,100} avg 50, greens {0,0}: (50,0,0). dist to 1: 76*50^2 =
    //      190000; to 5: 190000 + 150*100^2 = 1690000; to 2: 76*150^2 =
    //      1710000 -> 1 (dup).
    //   g2 (200,100,0), a colour no pixel has: to 5: 76*100^2 = 760000; to 2
    //      and 4: 150*100^2 = 1500000 -> 5.
    //   g3 (200,200,0) -> 4. Set [1,5,4].
    //   Error: R (200,0,0): to 1 3040000, to 5 760000 + 1500000 = 2260000,
    //   to 4 6000000 -> 5, absdist 7600 + 15000 = 22600. G (0,200,0): to 1
    //   6000000, to 5 2260000, to 4 3040000 -> 5, 22600. Y, K, M: 0.
    //   Sum 22600 * 3 = 67800.
    // 5 groups, bounds 0 1 2 3 4 6: (0,0,0) -> 1; (0,0,0) -> 1;
    //   (100,0,0) is 760000 from both 1 and 2: the lower index, 1 (dup);
    //   (200,100,0) -> 5; (200,200,0) -> 4. Set [1,5,4], error 67800.
    //   (Had the tie gone to 2, [1,2,5,4] with error 22600 would win.)
    // Remap with [1,5,4]: R -> 5, G -> 5, Y -> 4, K -> 1, M -> 5.
    {"independent channels across the cell",
     -1,
     {{0, 0, 0}, {200, 0, 0}, {0, 200, 0}, {200, 200, 0}, {100, 100, 0}},
     {},
     {{41, 200, 0, 0}, {42, 0, 200, 0}, {43, 200, 200, 0}, {44, 0, 0, 0}, {45, 100, 100, 0}},
     {{{41, 42, 43}, {44, 45, 41}}},
     {{{5, 5, 4}, {1, 5, 5}}},
     {1, 4, 5},
     {}},

    // Two targets at the same weighted squared distance from (100,100,100) but
    // at different absolute distances: A = (100,102,102), 150*4 + 28*4 = 712
    // and absolute 300 + 56 = 356; B = (103,100,101), 76*9 + 28 = 712 and
    // absolute 228 + 28 = 256. The order of A and B in a set then decides the
    // error.
    //
    // Usable targets: 1 = A, 2 = B, 3 = (0,0,0), 4 = (200,200,200),
    // 5 = (200,0,0), 6 = (0,0,200). Sources: 11 P = (100,100,100),
    // 12 = (100,0,0), 13 = B's colour, 14 = (200,0,100), 15 = (100,200,100).
    // Nearest: P -> 1 (tie with 2, lower index); 12 -> 3 (760000, tie with 5);
    // 13 -> 2; 14 -> 5 (280000); 15 -> 4 (1040000; A is 1440712). Five
    // colours in a 3x2 cell: counts 4 and 5.
    // Pixels P 12 13 / 13 14 15. Sorted reds 100 100 100 103 103 200, greens
    // 0 0 100 100 100 200, blues 0 100 100 100 101 101.
    //
    // 4 groups, bounds 0 1 3 4 6:
    //   (100,0,0) -> 3. (100,50,100): to B 684 + 375000 + 28 = 375712, to A
    //   150*52^2 + 28*4 = 405712, others above 1415000 -> 2. (103,100,100)
    //   -> 2 (28). (151,150,101): to A 76*51^2 + 150*48^2 + 28 = 543304, to B
    //   76*48^2 + 150*50^2 = 550104, to 4 831904 -> 1. Set [3,2,1].
    //   Error: P ties A and B: the earlier entry, 2, absolute 256.
    //   12 -> 3 (760000): 7600. 13 x2 -> 2: 0. 14 -> B (2215112; A is
    //   2320712): 76*97 + 150*100 + 28 = 22400. 15 -> A (1440712; B is
    //   1500712): 150*98 + 28*2 = 14756. Sum 45012.
    // 5 groups, bounds 0 1 2 3 4 6: (100,0,0) -> 3; (100,0,100) -> 3 (3, 5
    //   and 6 tie at 1040000); (100,100,100) -> 1; (103,100,101) -> 2;
    //   (151,150,101) -> 1. Set [3,1,2]. Error: P now goes to A, the earlier
    //   entry: 356; the rest as before. Sum 45112, not smaller.
    // Remap with [3,2,1]: P -> 2, 12 -> 3, 13 -> 2, 14 -> 2, 15 -> 1.
    // (Taking the later entry on ties in the error would swap the two sums and
    // give P -> 1.)
    {"equal distances in the error go to the earlier entry",
     -1,
     {{100, 102, 102}, {103, 100, 101}, {0, 0, 0}, {200, 200, 200}, {200, 0, 0}, {0, 0, 200}},
     {},
     {{11, 100, 100, 100},
      {12, 100, 0, 0},
      {13, 103, 100, 101},
      {14, 200, 0, 100},
      {15, 100, 200, 100}},
     {{{11, 12, 13}, {13, 14, 15}}},
     {{{2, 3, 2}, {2, 2, 1}}},
     {1, 2, 3},
     {{11, 1}}},

    // A 7x3 frame on phase 0 is two cells, 4x3 and 3x3. The right cell holds
    // reds 150 and 10 only (sources 16, 17) and maps through the nearest
    // colours: 150 -> 4, 10 -> 1. The left cell holds the first worked cell's
    // colours plus three more pixels of red 0 (source 11).
    //
    // Left cell, 12 pixels, sorted reds 0 0 0 0 70 90 90 190 190 190 190 250;
    // nearest colours 1, 2, 3, 5, 6: counts from 4 while below 12.
    // 4 groups, bounds 0 3 6 9 12: {0,0,0} -> 1; {0,70,90} avg 53 -> 2;
    //   {90,190,190} avg 156 -> 4; {190,190,250} avg 210 -> 5. Set [1,2,4,5].
    //   Error: 0 x4: 0; 70 -> 50: 1520; 90 x2 -> 50 (40 away; 150 is 60):
    //   6080; 190 x4 -> 200: 3040; 250 -> 200: 3800. Sum 14440.
    // 5 groups, bounds 0 2 4 7 9 12: 1; 1 (dup); {70,90,90} avg 83 -> 3;
    //   {190,190} -> 5; {190,190,250} avg 210 -> 5 (dup). Set [1,3,5].
    //   Error: 70 -> 100: 2280; 90 x2: 1520; 190 x4: 3040; 250: 3800.
    //   Sum 10640 < 14440: kept.
    // 6 groups, bounds 0 2 4 6 8 10 12: 1; 1; {70,90} avg 80 -> 3;
    //   {90,190} avg 140 -> 4; {190,190} -> 5; {190,250} avg 220 -> 5.
    //   Set [1,3,4,5]; every pixel keeps its member: 10640, not smaller.
    // 7 groups, bounds 0 1 3 5 6 8 10 12: 1; 1; {0,70} avg 35 -> 2; 3; 4
    //   ({90,190}); then 5 ({190,190}) would be the fifth entry: stop.
    // Remap with [1,3,5]: 0 -> 1, 70 -> 3, 90 -> 3, 190 -> 5, 250 -> 5.
    {"cells of one frame are reduced on their own",
     -1,
     {},
     {},
     {{11, 0}, {12, 70}, {13, 90}, {14, 190}, {15, 250}, {16, 150}, {17, 10}},
     {{{11, 12, 15, 11, 16, 16, 17},
       {11, 14, 13, 14, 17, 16, 16},
       {11, 13, 14, 14, 16, 17, 17}}},
     {{{1, 3, 5, 1, 4, 4, 1},
       {1, 5, 3, 5, 1, 4, 4},
       {1, 3, 5, 5, 4, 1, 1}}},
     {1, 3, 4, 5},
     {}},
};

TEST(WorkedCells, ReductionByHand) {
  for (const worked_cell &c : WORKED_CELLS) {
    SCOPED_TRACE(c.name);
    enc::scene s;
    s.ctx->transparent = c.transparent;
    set_targets(s.ctx.get(), c);
    for (const source &p : c.sources) enc::set_rgb(s.ctx->src_palette[p.index], p.r, p.g, p.b);
    for (const rows &pixels : c.frames) s.add(image::from_rows(pixels));
    ASSERT_EQ(s.run().status, 0);
    for (const auto &n : c.nearest) EXPECT_EQ(s.ctx->nearest[n.first], n.second);
    ASSERT_EQ(c.expected.size(), c.frames.size());
    for (size_t f = 0; f < c.frames.size(); ++f)
      EXPECT_EQ(s.frame(f).to_rows(), c.expected[f]) << "frame " << f;
    EXPECT_EQ(enc::used_set(s.direction), c.used);
  }
}

}  // namespace
