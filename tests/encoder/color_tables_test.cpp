// Colour distance tables: the weighted squared channel tables, the source to
// target distances with the transparent row and target column 0, and the
// nearest usable target colour of every source colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <random>
#include <vector>

#include "cell_work.h"
#include "encoder_helpers.h"

namespace {

using enc::set_rgb;

constexpr uint32_t NO_DIST = 2147483647u;
constexpr uint32_t NO_ABSDIST = 65535u;
// Written into the tables before the stage, to see which cells it leaves alone.
constexpr uint32_t UNTOUCHED = 0xDEADBEEFu;
constexpr uint8_t UNTOUCHED_NEAREST = 0xAB;

TEST(SquareTables, WorkedValuesAndEveryCell) {
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  // 28 * (5 - 3)^2 = 112; 150 * 255^2 = 9753750; 76 * 255^2 = 4941900.
  EXPECT_EQ(ctx->sq_blue[3][5], 112u);
  EXPECT_EQ(ctx->sq_blue[5][3], 112u);
  EXPECT_EQ(ctx->sq_red[9][9], 0u);
  EXPECT_EQ(ctx->sq_green[0][255], 9753750u);
  EXPECT_EQ(ctx->sq_red[255][0], 4941900u);
  EXPECT_EQ(ctx->sq_blue[0][255], 1820700u);
  int wrong = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const uint32_t d2 = static_cast<uint32_t>((a - b) * (a - b));
      wrong += ctx->sq_red[a][b] != 76 * d2;
      wrong += ctx->sq_green[a][b] != 150 * d2;
      wrong += ctx->sq_blue[a][b] != 28 * d2;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(quorvel_init_sq_tables(nullptr), -1);
  EXPECT_EQ(quorvel_map_img2dcc(nullptr), -1);
}

// The context the compiler builds holds the stage's squared tables and
// zeros elsewhere; the stage then leaves it as it is, and still mends rows
// that were changed.
quorvel_context g_prefilled = quorvel_context_with_squares();

TEST(SquareTables, ThePrefilledContextHoldsTheStagesTables) {
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  EXPECT_EQ(std::memcmp(ctx->sq_red, g_prefilled.sq_red, sizeof ctx->sq_red), 0);
  EXPECT_EQ(std::memcmp(ctx->sq_green, g_prefilled.sq_green, sizeof ctx->sq_green), 0);
  EXPECT_EQ(std::memcmp(ctx->sq_blue, g_prefilled.sq_blue, sizeof ctx->sq_blue), 0);
  const auto zeros = enc::new_context();
  EXPECT_EQ(std::memcmp(zeros.get(), &g_prefilled, offsetof(quorvel_context, sq_red)), 0);
  EXPECT_EQ(std::memcmp(&zeros->dist, &g_prefilled.dist,
                        sizeof(quorvel_context) - offsetof(quorvel_context, dist)),
            0);
  g_prefilled.sq_green[7][9] = 1;
  g_prefilled.sq_blue[255][0] = 0;
  ASSERT_EQ(quorvel_init_sq_tables(&g_prefilled), 0);
  EXPECT_EQ(g_prefilled.sq_green[7][9], 600u);
  EXPECT_EQ(g_prefilled.sq_blue[255][0], 1820700u);
  EXPECT_EQ(std::memcmp(ctx->sq_red, g_prefilled.sq_red, 3 * sizeof ctx->sq_red), 0);
}

TEST(DistanceTables, WorkedPair) {
  // (10,20,30) against (11,19,32): dist 76 + 150 + 28*4 = 338,
  // absdist 76 + 150 + 28*2 = 282.
  auto ctx = enc::new_context();
  ctx->transparent = -1;
  set_rgb(ctx->src_palette[4], 10, 20, 30);
  set_rgb(ctx->dst_palette[9], 11, 19, 32);
  ctx->usable[9] = 1;
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  EXPECT_EQ(ctx->dist[4][9], 338u);
  EXPECT_EQ(ctx->absdist[4][9], 282u);
  EXPECT_EQ(ctx->nearest[4], 9);
}

// A context whose tables are pre-filled with a marker, with random palettes
// and about half of the target colours usable.
std::unique_ptr<quorvel_context> marked_context(int16_t transparent, unsigned seed) {
  auto ctx = enc::new_context();
  std::mt19937 rng(seed);
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) {
      ctx->src_palette[i][c] = static_cast<uint8_t>(rng());
      ctx->dst_palette[i][c] = static_cast<uint8_t>(rng());
    }
    ctx->usable[i] = static_cast<uint8_t>(rng() % 2 ? 0 : 1 + rng() % 255);
    for (int k = 0; k < 256; ++k) ctx->dist[i][k] = ctx->absdist[i][k] = UNTOUCHED;
    ctx->nearest[i] = UNTOUCHED_NEAREST;
  }
  ctx->usable[0] = 1;
  ctx->transparent = transparent;
  return ctx;
}

uint32_t weighted_square(const uint8_t *a, const uint8_t *b) {
  uint32_t d = 0;
  const uint32_t w[3] = {76, 150, 28};
  for (int c = 0; c < 3; ++c) d += w[c] * static_cast<uint32_t>((a[c] - b[c]) * (a[c] - b[c]));
  return d;
}

uint32_t weighted_abs(const uint8_t *a, const uint8_t *b) {
  uint32_t d = 0;
  const uint32_t w[3] = {76, 150, 28};
  for (int c = 0; c < 3; ++c) d += w[c] * static_cast<uint32_t>(std::abs(a[c] - b[c]));
  return d;
}

// Checks every cell of dist and absdist and every nearest entry against the
// rules, for a context whose source colour `t` (or none, when t is outside
// 0-255) is transparent; with `mapped`, only the rows and entries of the
// source colours it flags, and the other rows are to be left untouched.
void expect_tables(const quorvel_context &c, int t, const std::vector<bool> *mapped = nullptr) {
  int wrong_cells = 0, wrong_nearest = 0, touched = 0;
  for (int s = 0; s < 256; ++s) {
    if (mapped != nullptr && !(*mapped)[static_cast<size_t>(s)]) {
      for (int k = 0; k < 256; ++k)
        touched += c.dist[s][k] != UNTOUCHED || c.absdist[s][k] != UNTOUCHED;
      touched += c.nearest[s] != UNTOUCHED_NEAREST;
      continue;
    }
    uint32_t best = NO_DIST;
    int choice = 0;
    for (int k = 0; k < 256; ++k) {
      uint32_t d, a;
      if (s == t) {
        d = k == 0 ? 0 : NO_DIST;
        a = k == 0 ? 0 : NO_ABSDIST;
      } else if (k == 0) {
        d = t >= 0 && t <= 255 ? NO_DIST : UNTOUCHED;
        a = t >= 0 && t <= 255 ? NO_ABSDIST : UNTOUCHED;
      } else if (!c.usable[k]) {
        d = a = UNTOUCHED;
      } else {
        d = weighted_square(c.src_palette[s], c.dst_palette[k]);
        a = weighted_abs(c.src_palette[s], c.dst_palette[k]);
        if (d < best) best = d, choice = k;
      }
      if (c.dist[s][k] != d || c.absdist[s][k] != a) {
        if (++wrong_cells <= 5)
          ADD_FAILURE() << "cell [" << s << "][" << k << "]: dist " << c.dist[s][k] << " want "
                        << d << ", absdist " << c.absdist[s][k] << " want " << a;
      }
    }
    if (s == t) choice = 0;
    if (c.nearest[s] != choice && ++wrong_nearest <= 5)
      ADD_FAILURE() << "nearest[" << s << "] = " << int{c.nearest[s]} << " want " << choice;
  }
  EXPECT_EQ(wrong_cells, 0);
  EXPECT_EQ(wrong_nearest, 0);
  EXPECT_EQ(touched, 0);
}

TEST(DistanceTables, TransparentRowAndColumnZero) {
  // -1, 300 and -32768 make no colour transparent; 0, 7 and 255 put the
  // sentinels in their row and in column 0. Cells of unusable colours and,
  // without transparency, column 0 are never written.
  const int16_t settings[] = {-1, 300, -32768, 256, 0, 7, 255};
  unsigned seed = 100;
  for (int16_t t : settings) {
    SCOPED_TRACE(testing::Message() << "transparent " << t);
    auto ctx = marked_context(t, seed++);
    ctx->usable[7] = 1;  // column 7 then holds ordinary distances in the other rows
    ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
    expect_tables(*ctx, t);
  }
}

TEST(DistanceTables, TransparentSevenWorked) {
  auto ctx = enc::new_context();
  ctx->transparent = 7;
  for (int i = 1; i < 256; ++i) ctx->usable[i] = 1;
  set_rgb(ctx->src_palette[3], 1, 2, 3);
  set_rgb(ctx->dst_palette[7], 2, 2, 5);
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  EXPECT_EQ(ctx->nearest[7], 0);
  EXPECT_EQ(ctx->dist[7][0], 0u);
  EXPECT_EQ(ctx->absdist[7][0], 0u);
  EXPECT_EQ(ctx->dist[7][7], NO_DIST);
  EXPECT_EQ(ctx->absdist[7][200], NO_ABSDIST);
  EXPECT_EQ(ctx->dist[3][0], NO_DIST);
  EXPECT_EQ(ctx->absdist[255][0], NO_ABSDIST);
  // Column 7 in row 3: 76*1 + 0 + 28*4 = 188; absolute 76 + 0 + 56 = 132.
  EXPECT_EQ(ctx->dist[3][7], 188u);
  EXPECT_EQ(ctx->absdist[3][7], 132u);
}

// A frame's pixels in one block, row after row, as a bitmap holds them.
struct bitmap_rows {
  int32_t width;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t *> rows;
  bitmap_rows(int32_t w, std::vector<uint8_t> values) : width(w), pixels(std::move(values)) {
    for (size_t at = 0; w > 0 && at < pixels.size(); at += static_cast<size_t>(w))
      rows.push_back(pixels.data() + at);
  }
  quorvel_frame frame() {
    quorvel_frame f{};
    f.width = width;
    f.height = static_cast<int32_t>(rows.size());
    f.rows = rows.empty() ? nullptr : rows.data();
    return f;
  }
};

// The stage for one direction's frames: on small frames the rows of the
// colours their pixels hold (and of the transparent colour, whose mapping
// also writes column 0 of every mapped row), nothing else; on frames past
// the limit, or frames the boxes stage refuses, every row.
TEST(DirectionColors, SmallFramesMapTheColoursTheyHold) {
  struct held_case {
    const char *name;
    int16_t transparent;
    bool transparent_held;
  };
  const held_case cases[] = {
      {"no transparency", -1, false},
      {"transparent colour held", 9, true},
      {"transparent colour not held", 200, false},
  };
  unsigned seed = 300;
  for (const held_case &c : cases) {
    SCOPED_TRACE(c.name);
    enc::scene scene;
    scene.ctx = marked_context(c.transparent, seed++);
    // Colours 3, 9, 77 and 255 in two frames and an empty one, each frame's
    // rows side by side in one block, as in a bitmap.
    std::vector<bitmap_rows> bitmaps;
    bitmaps.emplace_back(3, std::vector<uint8_t>{3, 9, 3, 77, 3, 9});
    bitmaps.emplace_back(0, std::vector<uint8_t>{});
    bitmaps.emplace_back(1, std::vector<uint8_t>{255});
    for (bitmap_rows &b : bitmaps) scene.frames.push_back(b.frame());
    scene.attach();
    std::vector<bool> mapped(256, false);
    for (int s : {3, 9, 77, 255}) mapped[static_cast<size_t>(s)] = true;
    if (c.transparent >= 0) mapped[static_cast<size_t>(c.transparent)] = true;
    // The rows the stage will fill, told before it fills them, over flags
    // that all start set.
    bool rows[256];
    std::fill(std::begin(rows), std::end(rows), true);
    ASSERT_EQ(quorvel_direction_rows(scene.ctx.get(), 0, rows), 0);
    for (int s = 0; s < 256; ++s) EXPECT_EQ(rows[s], mapped[static_cast<size_t>(s)]) << s;
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, c.transparent, &mapped);
    // The squared tables are left as they were (all zero here).
    EXPECT_EQ(scene.ctx->sq_green[0][255], 0u);
  }
}

TEST(DirectionColors, LargeOrRefusedFramesMapEveryColour) {
  // One pixel past the limit, in one frame or over two.
  const int64_t limit = static_cast<int64_t>(QUORVEL_HELD_COLORS_MOST_PIXELS);
  {
    SCOPED_TRACE("one frame past the limit");
    enc::scene scene;
    scene.ctx = marked_context(7, 400);
    scene.add(enc::image(static_cast<int>(limit / 256 + 1), 256, 5));
    scene.attach();
    bool rows[256] = {};
    ASSERT_EQ(quorvel_direction_rows(scene.ctx.get(), 0, rows), 0);
    EXPECT_EQ(std::count(std::begin(rows), std::end(rows), true), 256);
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, 7);
  }
  {
    SCOPED_TRACE("two frames past the limit together");
    enc::scene scene;
    scene.ctx = marked_context(-1, 401);
    scene.add(enc::image(256, static_cast<int>(limit / 256), 5));
    scene.add(enc::image(1, 1, 6));
    scene.attach();
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, -1);
  }
  {
    SCOPED_TRACE("a frame of negative width");
    enc::scene scene;
    scene.ctx = marked_context(-1, 402);
    scene.add(enc::image(2, 2, 5));
    scene.attach();
    scene.frames[0].width = -2;
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, -1);
  }
  {
    SCOPED_TRACE("two frames in the same memory");
    enc::scene scene;
    scene.ctx = marked_context(-1, 404);
    scene.add(enc::image(2, 2, 5));
    scene.attach();
    scene.frames.push_back(scene.frames[0]);
    scene.ctx->num_frames = 2;
    scene.direction.frames = scene.frames.data();
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, -1);
  }
  {
    SCOPED_TRACE("two rows of a frame less than its width apart");
    enc::scene scene;
    scene.ctx = marked_context(-1, 405);
    scene.add(enc::image(4, 2, 5));
    scene.attach();
    scene.frames[0].rows[1] = scene.frames[0].rows[0] + 2;
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, -1);
  }
  {
    SCOPED_TRACE("more than 256 frames");
    enc::scene scene;
    scene.ctx = marked_context(-1, 406);
    for (int f = 0; f < 257; ++f) scene.add(enc::image(1, 1, 5));
    scene.attach();
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 0), 0);
    expect_tables(*scene.ctx, -1);
  }
  {
    SCOPED_TRACE("a direction the context does not have");
    enc::scene scene;
    scene.ctx = marked_context(-1, 403);
    scene.add(enc::image(2, 2, 5));
    scene.attach();
    ASSERT_EQ(quorvel_map_direction_colors(scene.ctx.get(), 1), 0);
    expect_tables(*scene.ctx, -1);
  }
  EXPECT_EQ(quorvel_map_direction_colors(nullptr, 0), -1);
  bool rows[256] = {};
  EXPECT_EQ(quorvel_direction_rows(nullptr, 0, rows), -1);
  EXPECT_EQ(quorvel_map_rows(nullptr, rows), -1);
}

// The check that no cell's error sum can wrap reads the rows of the colours
// the pixels hold on small frames, and every row otherwise: an entry too
// large counts only in a row it reads.
TEST(DirectionColors, WrapCheckReadsTheRowsItNeeds) {
  const uint32_t largest_safe = 0xFFFFFFFFu / QUORVEL_MAX_CELL_PIXELS;
  const int64_t limit = static_cast<int64_t>(QUORVEL_HELD_COLORS_MOST_PIXELS);
  struct wrap_case {
    const char *name;
    int large_row;  // the row given the entry, -1 for none
    int column;
    uint32_t value;
    bool small_frames;
    bool attached;
    bool cannot_wrap;
  };
  // Entries on either side of the bound, and with the top bit set (which an
  // unsigned comparison must still see as large), in the first and last
  // columns as well as inside the row.
  const wrap_case cases[] = {
      {"nothing too large", -1, 5, 0, true, true, true},
      {"in a row no pixel holds", 200, 5, largest_safe + 1, true, true, true},
      {"in a row a pixel holds", 9, 5, largest_safe + 1, true, true, false},
      {"the largest safe entry", 9, 5, largest_safe, true, true, true},
      {"all ones in the last column", 9, 255, 0xFFFFFFFFu, true, true, false},
      {"the top bit alone in the first column", 3, 0, 0x80000000u, true, true, false},
      {"frames past the limit", 200, 5, largest_safe + 1, false, true, false},
      {"no direction to look at", 200, 5, largest_safe + 1, true, false, false},
  };
  for (const wrap_case &c : cases) {
    SCOPED_TRACE(c.name);
    enc::scene scene;
    if (c.small_frames)
      scene.add(enc::image::from_rows({{3, 9}, {9, 3}}));
    else
      scene.add(enc::image(256, static_cast<int>(limit / 256 + 1), 3));
    if (c.attached) scene.attach();
    if (c.large_row >= 0) scene.ctx->absdist[c.large_row][c.column] = c.value;
    EXPECT_EQ(quorvel_errors_cannot_wrap(scene.ctx.get()), c.cannot_wrap);
  }
}

TEST(NearestColor, TiesAndFlags) {
  struct nearest_case {
    const char *name;
    int src[3];
    std::vector<std::pair<int, std::array<int, 3>>> targets;  // usable target colours
    int expected;
  };
  const nearest_case cases[] = {
      // Equal targets 10 and 20: distance 0 to both, the lower index wins.
      {"duplicate entries", {40, 50, 60}, {{20, {40, 50, 60}}, {10, {40, 50, 60}}}, 10},
      // (100,0,0) is 76*50^2 from both (50,0,0) at 30 and (150,0,0) at 6.
      {"equal distances", {100, 0, 0}, {{30, {50, 0, 0}}, {6, {150, 0, 0}}}, 6},
      // Green weighs most: a green step of 10 (15000) loses to a red step of
      // 14 (14896) and a blue step of 23 (14812).
      {"weights", {100, 100, 100}, {{1, {100, 110, 100}}, {2, {114, 100, 100}}}, 2},
      {"blue weight", {100, 100, 100}, {{2, {114, 100, 100}}, {3, {100, 100, 123}}}, 3},
      {"nothing usable", {1, 2, 3}, {}, 0},
      {"index 255 alone", {1, 2, 3}, {{255, {200, 200, 200}}}, 255},
  };
  for (const nearest_case &c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = enc::new_context();
    ctx->transparent = -1;
    for (int i = 0; i < 256; ++i) set_rgb(ctx->dst_palette[i], 255, 255, 255);
    // Target colour 0 matches exactly and is flagged usable, yet is never chosen.
    set_rgb(ctx->dst_palette[0], c.src[0], c.src[1], c.src[2]);
    ctx->usable[0] = 1;
    for (const auto &t : c.targets) {
      set_rgb(ctx->dst_palette[t.first], t.second[0], t.second[1], t.second[2]);
      ctx->usable[t.first] = 1;
    }
    // An exact match that is not usable is never chosen either.
    set_rgb(ctx->dst_palette[99], c.src[0], c.src[1], c.src[2]);
    set_rgb(ctx->src_palette[5], c.src[0], c.src[1], c.src[2]);
    ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
    EXPECT_EQ(ctx->nearest[5], c.expected);
  }
}

TEST(NearestColor, NoUsableColorGivesZeroEverywhere) {
  auto ctx = marked_context(-1, 7);
  for (int i = 1; i < 256; ++i) ctx->usable[i] = 0;
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  int nonzero = 0, written = 0;
  for (int s = 0; s < 256; ++s) {
    nonzero += ctx->nearest[s] != 0;
    for (int k = 0; k < 256; ++k) written += ctx->dist[s][k] != UNTOUCHED;
  }
  EXPECT_EQ(nonzero, 0);
  EXPECT_EQ(written, 0);
}

}  // namespace
