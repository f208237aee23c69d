// The three stages on many seeded random directions: random frames (1 to 40
// pixels a side, transparent margins, several frames at various offsets, so
// that the direction box differs from the frames' boxes), random or small
// palettes with duplicate entries, a handful of usable target colours or
// most of them, and every kind of transparent setting. Each run is checked
// against the rules as this test computes them (rules_model): the boxes, the
// nearest colours, the invariants of a dithered direction, and the exact
// pixels and colours used.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

#include "encoder_helpers.h"
#include "rules_model.h"

namespace {

using enc::image;

struct generated {
  enc::scene s;
  std::vector<rules::frame_data> before;
};

int pick(std::mt19937 &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

void random_palettes(std::mt19937 &rng, quorvel_context *ctx) {
  // Source colours: anything, a coarse lattice, or a few colours repeated.
  const int src_mode = pick(rng, 0, 2);
  std::vector<std::array<int, 3>> few;
  for (int i = 0, n = pick(rng, 2, 6); i < n; ++i)
    few.push_back({pick(rng, 0, 255), pick(rng, 0, 255), pick(rng, 0, 255)});
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) {
      if (src_mode == 0) ctx->src_palette[i][c] = static_cast<uint8_t>(pick(rng, 0, 255));
      if (src_mode == 1) ctx->src_palette[i][c] = static_cast<uint8_t>(51 * pick(rng, 0, 5));
    }
    if (src_mode == 2) {
      const auto &f = few[static_cast<size_t>(pick(rng, 0, static_cast<int>(few.size()) - 1))];
      enc::set_rgb(ctx->src_palette[i], f[0], f[1], f[2]);
    }
  }
  // Target colours: anything, a small palette spread over the indices with
  // duplicates, a grey ramp, or pairs at equal squared but unequal absolute
  // distance from a few base colours, which the source colours then use.
  const int dst_mode = pick(rng, 0, 3);
  std::vector<std::array<int, 3>> small;
  for (int i = 0, n = pick(rng, 2, 8); i < n; ++i)
    small.push_back({pick(rng, 0, 255), pick(rng, 0, 255), pick(rng, 0, 255)});
  for (int i = 0; i < 256; ++i) {
    if (dst_mode == 0) {
      enc::set_rgb(ctx->dst_palette[i], pick(rng, 0, 255), pick(rng, 0, 255), pick(rng, 0, 255));
    } else if (dst_mode == 1) {
      const auto &c = small[static_cast<size_t>(pick(rng, 0, static_cast<int>(small.size()) - 1))];
      enc::set_rgb(ctx->dst_palette[i], c[0], c[1], c[2]);
    } else {
      enc::set_rgb(ctx->dst_palette[i], i, i, i);
    }
  }
  if (dst_mode == 3) {
    // From b, b + (0,2,2) and b + (3,0,1) are both 712 away (150*4 + 28*4 and
    // 76*9 + 28), at absolute distances 356 and 256.
    for (int k = 0; k < 4; ++k) {
      const int r = pick(rng, 0, 250), g = pick(rng, 0, 250), b = pick(rng, 0, 250);
      for (int copy = 0; copy < 2; ++copy) {
        enc::set_rgb(ctx->dst_palette[pick(rng, 1, 255)], r, g + 2, b + 2);
        enc::set_rgb(ctx->dst_palette[pick(rng, 1, 255)], r + 3, g, b + 1);
      }
      for (int i = 0; i < 256; ++i)
        if (pick(rng, 0, 3) == 0) enc::set_rgb(ctx->src_palette[i], r, g, b);
    }
  }
  // Usable: all but 225-254 as the program sets them, a handful, about a
  // third, or (rarely) none; target colour 0's flag is random throughout.
  const int usable_mode = pick(rng, 0, 9);
  for (int i = 0; i < 256; ++i) {
    if (usable_mode <= 2)
      ctx->usable[i] = i < 225 || i > 254;
    else if (usable_mode <= 5)
      ctx->usable[i] = 0;
    else if (usable_mode <= 8)
      ctx->usable[i] = pick(rng, 0, 2) == 0 ? static_cast<uint8_t>(pick(rng, 1, 255)) : 0;
    else
      ctx->usable[i] = 0;
  }
  if (usable_mode >= 3 && usable_mode <= 5)
    for (int i = 0, n = pick(rng, 3, 6); i < n; ++i) ctx->usable[pick(rng, 1, 255)] = 1;
  ctx->usable[0] = static_cast<uint8_t>(pick(rng, 0, 1));
}

generated random_direction(unsigned seed) {
  std::mt19937 rng(seed);
  generated g;
  quorvel_context *ctx = g.s.ctx.get();
  random_palettes(rng, ctx);
  // Transparent: none (-1, 300, -32768) or a colour, most often one of the
  // frames' colours.
  const int t_mode = pick(rng, 0, 9);
  const int16_t none[3] = {-1, 300, -32768};
  ctx->transparent = t_mode < 3 ? none[t_mode] : static_cast<int16_t>(pick(rng, 0, 255));
  std::vector<int> pool;
  for (int i = 0, n = pick(rng, 2, 10); i < n; ++i) pool.push_back(pick(rng, 0, 255));
  const bool has_t = ctx->transparent >= 0 && ctx->transparent <= 255;
  if (has_t && t_mode != 3) pool[0] = ctx->transparent;
  if (has_t && ctx->transparent > 0 && pick(rng, 0, 1) == 0) {
    // Target colour T, T being the transparent source index, is usable and
    // matches one of the frames' colours, so that sets often hold it.
    const uint8_t *like = ctx->src_palette[pool[1]];
    enc::set_rgb(ctx->dst_palette[ctx->transparent], like[0], like[1], like[2]);
    ctx->usable[ctx->transparent] = 1;
  }
  const bool offsets = pick(rng, 0, 1) == 1;
  const int num_frames = pick(rng, 1, 4);
  for (int f = 0; f < num_frames; ++f) {
    const int small = pick(rng, 0, 2) == 0;
    const int w = pick(rng, 1, small ? 9 : 40), h = pick(rng, 1, small ? 9 : 40);
    image img(w, h);
    // An inner rectangle of pixels from the pool; transparent margins around it.
    const int x0 = pick(rng, 0, w - 1), y0 = pick(rng, 0, h - 1);
    const int x1 = pick(rng, x0, w - 1), y1 = pick(rng, y0, h - 1);
    const bool all_transparent = has_t && pick(rng, 0, 15) == 0;
    const int holes = pick(rng, 0, 3);  // share of transparent pixels inside, in eighths
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool margin = x < x0 || x > x1 || y < y0 || y > y1;
        int v = pool[static_cast<size_t>(pick(rng, 0, static_cast<int>(pool.size()) - 1))];
        if (has_t && (all_transparent || margin || pick(rng, 0, 7) < holes)) v = ctx->transparent;
        img.at(x, y) = static_cast<uint8_t>(v);
      }
    }
    rules::frame_data d;
    d.width = w;
    d.height = h;
    d.x_offset = offsets ? pick(rng, -6, 6) : 0;
    d.y_offset = offsets ? pick(rng, -6, 6) : 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) d.px.push_back(img.at(x, y));
    g.before.push_back(d);
    g.s.add(std::move(img), d.x_offset, d.y_offset);
  }
  return g;
}

void expect_box(const quorvel_box &got, const quorvel_box &want, const char *what) {
  EXPECT_TRUE(got.xmin == want.xmin && got.ymin == want.ymin && got.xmax == want.xmax &&
              got.ymax == want.ymax && got.width == want.width && got.height == want.height)
      << what << ": got (" << got.xmin << "," << got.ymin << ")-(" << got.xmax << "," << got.ymax
      << ") " << got.width << "x" << got.height << ", want (" << want.xmin << "," << want.ymin
      << ")-(" << want.xmax << "," << want.ymax << ") " << want.width << "x" << want.height;
}

TEST(DitherProperties, RandomDirectionsFollowTheRules) {
  for (unsigned seed = 1; seed <= 600; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    generated g = random_direction(seed);
    g.s.attach();
    quorvel_context *ctx = g.s.ctx.get();
    ASSERT_EQ(quorvel_find_boxes(ctx), 0);
    ASSERT_EQ(quorvel_map_img2dcc(ctx), 0);
    const rules::colors c = rules::colors::of(*ctx);

    for (size_t f = 0; f < g.before.size(); ++f) {
      expect_box(g.s.frames[f].content, rules::content_box(c, g.before[f]), "content box");
      expect_box(g.s.frames[f].cel, rules::cel_box(g.before[f]), "cel box");
    }
    expect_box(g.s.direction.box, rules::direction_box(c, g.before), "direction box");
    int wrong_nearest = 0;
    for (size_t s = 0; s < 256; ++s) wrong_nearest += ctx->nearest[s] != c.near[s];
    EXPECT_EQ(wrong_nearest, 0);

    const enc::stage_run run = enc::dither_captured(ctx, 0);
    ASSERT_EQ(run.status, 0);
    std::vector<rules::frame_data> after = g.before;
    for (size_t f = 0; f < after.size(); ++f)
      for (int y = 0; y < after[f].height; ++y)
        for (int x = 0; x < after[f].width; ++x) after[f].at(x, y) = g.s.frame(f).at(x, y);

    EXPECT_EQ(rules::check_invariants(c, g.before, after, g.s.direction.colors_used), "");

    const rules::direction_result want = rules::dither(c, g.before);
    int wrong_pixels = 0;
    for (size_t f = 0; f < after.size(); ++f)
      for (size_t i = 0; i < after[f].px.size(); ++i)
        wrong_pixels += after[f].px[i] != want.frames[f].px[i];
    EXPECT_EQ(wrong_pixels, 0);
    std::set<int> want_used;
    for (int t = 0; t < 256; ++t)
      if (want.used[static_cast<size_t>(t)]) want_used.insert(t);
    EXPECT_EQ(enc::used_set(g.s.direction), want_used);
    EXPECT_EQ(run.out, enc::report_text(want_used));
    if (HasFailure()) break;  // one failing seed tells enough
  }
}

}  // namespace
