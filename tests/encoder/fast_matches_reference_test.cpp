// The program's dithering against the straightforward reference: identical
// pixels, colours used and console text on seeded random animations built to
// hit ties, duplicates, transparent cells and failing group counts, and on
// every GIF of the corpus; and the same dithering on 2, 3 and 8 threads
// against one thread.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dither_work.h"
#include "pixel_index.h"
#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"
#include "quorvel_reference.h"
#include "test_support.h"

namespace {

quorvel_context g_context;

struct frame_data {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t *> rows;
  int x_offset = 0, y_offset = 0;
};

// One direction's frames, copied so that each implementation gets its own.
struct animation {
  std::vector<frame_data> frames;

  struct direction_copy {
    std::vector<frame_data> frames;
    std::vector<quorvel_frame> records;
    quorvel_direction direction{};
  };

  void make_copy(direction_copy *copy) const {
    copy->frames = frames;
    copy->records.assign(frames.size() + 1, quorvel_frame{});
    for (size_t i = 0; i < frames.size(); ++i) {
      frame_data &f = copy->frames[i];
      f.rows.clear();
      for (int y = 0; y < f.height; ++y) f.rows.push_back(f.pixels.data() + pixel_index(0, y, f.width));
      copy->records[i].width = f.width;
      copy->records[i].height = f.height;
      copy->records[i].rows = f.height > 0 ? f.rows.data() : nullptr;
      copy->records[i].x_offset = f.x_offset;
      copy->records[i].y_offset = f.y_offset;
    }
    copy->direction.frames = copy->records.data();
  }
};

struct dither_outcome {
  animation::direction_copy copy;
  std::string out, err;
  int16_t status = 0;
};

// The reference, quorvel_dither_direction, or the stage on a thread count
// with every frame shared out, however small.
enum implementation : uint32_t { REFERENCE = 0xFFFFFFFFu, FAST = 0 };

void dither(const animation &anim, uint32_t implementation, dither_outcome *result) {
  anim.make_copy(&result->copy);
  g_context.num_directions = 1;
  g_context.num_frames = static_cast<uint32_t>(anim.frames.size());
  g_context.directions = &result->copy.direction;
  ASSERT_EQ(quorvel_find_boxes(&g_context), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  result->status = implementation == REFERENCE ? quorvel_reference::dither_direction(&g_context, 0)
                   : implementation == FAST
                       ? quorvel_dither_direction(&g_context, 0)
                       : quorvel_dither_direction_sharing(&g_context, 0, implementation, 0);
  result->out = testing::internal::GetCapturedStdout();
  result->err = testing::internal::GetCapturedStderr();
}

void expect_same_outcome(const dither_outcome &got, const dither_outcome &expected,
                         const std::string &what) {
  ASSERT_EQ(got.status, expected.status) << what;
  for (size_t i = 0; i < expected.copy.frames.size(); ++i)
    ASSERT_EQ(got.copy.frames[i].pixels, expected.copy.frames[i].pixels)
        << what << ", frame " << i;
  EXPECT_EQ(std::memcmp(got.copy.direction.colors_used, expected.copy.direction.colors_used, 256),
            0)
      << what;
  EXPECT_EQ(got.out, expected.out) << what;
  EXPECT_EQ(got.err, expected.err) << what;
}

constexpr uint32_t THREAD_COUNTS[] = {2, 3, 8};

// The fast dithering on one thread against the reference, then on more
// threads against one.
void expect_same_dithering(const animation &anim, const std::string &what) {
  dither_outcome reference, fast;
  dither(anim, REFERENCE, &reference);
  dither(anim, FAST, &fast);
  expect_same_outcome(fast, reference, what);
  for (uint32_t threads : THREAD_COUNTS) {
    dither_outcome threaded;
    dither(anim, threads, &threaded);
    expect_same_outcome(threaded, fast, what + ", " + std::to_string(threads) + " threads");
  }
}

// Target palettes that make ties likely: few levels per channel, duplicated
// entries, or colours placed symmetrically around grey levels.
void random_palettes(std::mt19937 &rng, int kind) {
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 1);
  const int levels[4] = {0, 85, 170, 255};
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) {
      g_context.src_palette[i][c] = static_cast<uint8_t>(byte(rng));
      switch (kind) {
        case 0: g_context.dst_palette[i][c] = static_cast<uint8_t>(byte(rng)); break;
        case 1: g_context.dst_palette[i][c] = static_cast<uint8_t>(levels[byte(rng) & 3]); break;
        case 2:  // pairs of equal entries
          g_context.dst_palette[i][c] = (i & 1) ? g_context.dst_palette[i - 1][c]
                                                : static_cast<uint8_t>(byte(rng));
          break;
        default:  // grey levels and their mirror images: equal distances
          g_context.dst_palette[i][c] = static_cast<uint8_t>(
              (i % 2 == 0) ? 128 + (i % 17) * (c == 0 ? 1 : -1) : 128 - (i % 17) * (c == 0 ? 1 : -1));
          g_context.src_palette[i][c] = static_cast<uint8_t>(coin(rng) ? 128 : byte(rng));
          break;
      }
    }
  }
}

void random_usable(std::mt19937 &rng, int kind) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 256; ++i) {
    switch (kind) {
      case 0: g_context.usable[i] = (i >= 225 && i <= 254) ? 0 : 1; break;
      case 1: g_context.usable[i] = byte(rng) < 20; break;   // a handful
      case 2: g_context.usable[i] = byte(rng) & 1; break;
      default: g_context.usable[i] = 0; break;               // nothing usable
    }
  }
}

animation random_animation(std::mt19937 &rng, int colors, bool repeat_frames, bool offsets) {
  std::uniform_int_distribution<int> size(0, 40), pick(0, colors - 1), margin(0, 6),
      offset(-20, 20), coin(0, 3);
  animation anim;
  const int count = 1 + size(rng) % 5;
  for (int f = 0; f < count; ++f) {
    if (repeat_frames && f > 0 && coin(rng) != 0) {
      anim.frames.push_back(anim.frames.back());
      continue;
    }
    frame_data frame;
    frame.width = size(rng);
    frame.height = size(rng);
    if (offsets) {
      frame.x_offset = offset(rng);
      frame.y_offset = offset(rng);
    }
    frame.pixels.resize(pixel_count(frame.width, frame.height));
    const int left = margin(rng), top = margin(rng), right = margin(rng), bottom = margin(rng);
    const int16_t transparent = g_context.transparent;
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        const bool outside = x < left || y < top || x >= frame.width - right ||
                             y >= frame.height - bottom;
        uint8_t v = static_cast<uint8_t>(pick(rng));
        if (outside && transparent >= 0 && transparent <= 255) v = static_cast<uint8_t>(transparent);
        frame.pixels[pixel_index(x, y, frame.width)] = v;
      }
    }
    anim.frames.push_back(frame);
  }
  return anim;
}

TEST(FastDithering, MatchesReferenceOnRandomAnimations) {
  std::mt19937 rng(20261222);
  const int16_t transparents[] = {-1, 0, 5, 255, 300, -7};
  for (int round = 0; round < 240; ++round) {
    std::uniform_int_distribution<int> kinds(0, 3);
    const int palette_kind = kinds(rng), usable_kind = round % 17 == 0 ? 3 : kinds(rng) % 3;
    random_palettes(rng, palette_kind);
    random_usable(rng, usable_kind);
    g_context.transparent = transparents[round % 6];
    std::memset(g_context.dist, 0, sizeof g_context.dist);  // unwritten cells start at zero
    std::memset(g_context.absdist, 0, sizeof g_context.absdist);
    ASSERT_EQ(quorvel_map_img2dcc(&g_context), 0);
    const int colors = (round % 3 == 0) ? 6 : (round % 3 == 1) ? 24 : 256;
    const animation anim = random_animation(rng, colors, round % 2 == 0, round % 5 == 0);
    expect_same_dithering(anim, "round " + std::to_string(round) + " palette " +
                                    std::to_string(palette_kind) + " usable " +
                                    std::to_string(usable_kind));
  }
}

// Frames large enough that each thread's caches change while it works: a
// thread opens its answer cache once it has reduced a hundred or so cells,
// moves the answers into a larger one when they miss often (smooth colours
// with noise, in many colours), and moves its remembered cells into a
// larger memo once they are found again (a frame repeated) or it has
// reduced some hundreds of cells. Smooth frames of few colours keep the
// first caches. Every count of threads walks the frames in rows of cells
// shared out, so that each thread meets these moves at its own point.
TEST(FastDithering, MatchesReferenceWhileTheCachesGrow) {
  std::mt19937 rng(20261225);
  random_palettes(rng, 0);
  random_usable(rng, 0);
  for (const int16_t transparent : {int16_t{-1}, int16_t{9}}) {
    g_context.transparent = transparent;
    std::memset(g_context.dist, 0, sizeof g_context.dist);
    std::memset(g_context.absdist, 0, sizeof g_context.absdist);
    ASSERT_EQ(quorvel_map_img2dcc(&g_context), 0);
    for (const int noise : {4, 40}) {
      std::uniform_int_distribution<int> jitter(-noise, noise);
      animation anim;
      for (int f = 0; f < 4; ++f) {
        if (f == 2) {  // a frame seen again: its reduced cells are found in the memo
          anim.frames.push_back(anim.frames[1]);
          continue;
        }
        frame_data frame;
        frame.width = 203;
        frame.height = 131;
        frame.pixels.resize(pixel_count(frame.width, frame.height));
        for (int y = 0; y < frame.height; ++y)
          for (int x = 0; x < frame.width; ++x)
            frame.pixels[pixel_index(x, y, frame.width)] =
                static_cast<uint8_t>((x + 2 * y + 17 * f + jitter(rng)) & 0xFF);
        anim.frames.push_back(frame);
      }
      expect_same_dithering(anim, "noise " + std::to_string(noise) + " transparent " +
                                      std::to_string(transparent));
    }
  }
}

// Tables and palettes outside what the distance stage makes from ordinary
// colours, each at a limit of a fast path: squared tables that are not the
// plain weighted squares (the search must then go by the tables), error sums
// that wrap around 32 bits (no error may then be cut short), error sums as
// large as can be without wrapping, member distances around the "no member"
// value 2147483647, and usable colours so far from every source colour that
// the nearest distances need the whole 24 bits.
struct unusual_tables {
  const char *name;
  void (*alter)(std::mt19937 &rng);
};

// Every source colour's green is near 0 and every target colour's near 255,
// so that each distance exceeds 150 * 240^2 > 2^23, while red and blue, spread
// out on both sides, still give neighbouring pixels different nearest colours.
void far_usable_colors(std::mt19937 &rng) {
  std::uniform_int_distribution<int> byte(0, 255), low(0, 10), high(250, 255), coin(0, 7);
  for (int i = 0; i < 256; ++i) {
    const uint8_t src[3] = {static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(low(rng)),
                            static_cast<uint8_t>(byte(rng))};
    const uint8_t dst[3] = {static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(high(rng)),
                            static_cast<uint8_t>(byte(rng))};
    for (int c = 0; c < 3; ++c) {
      g_context.src_palette[i][c] = src[c];
      g_context.dst_palette[i][c] = dst[c];
    }
    g_context.usable[i] = coin(rng) == 0;
  }
  ASSERT_EQ(quorvel_map_img2dcc(&g_context), 0);
}

const unusual_tables UNUSUAL_TABLES[] = {
    {"green squares by exclusive or",
     [](std::mt19937 &) {
       for (int a = 0; a < 256; ++a)
         for (int b = 0; b < 256; ++b) g_context.sq_green[a][b] = static_cast<uint32_t>(a ^ b) * 97u;
     }},
    {"error sums that wrap",
     [](std::mt19937 &rng) {
       std::uniform_int_distribution<uint32_t> high(0xC0000000u, 0xFFFFFFFFu);
       for (auto &row : g_context.absdist)
         for (uint32_t &d : row) d = high(rng);
     }},
    {"error sums up to the largest without wrapping",
     [](std::mt19937 &rng) {
       // Few distinct values, so that different sets often tie.
       std::uniform_int_distribution<uint32_t> step(0, 3);
       const uint32_t largest = 0xFFFFFFFFu / 25;
       for (auto &row : g_context.absdist)
         for (uint32_t &d : row) d = largest - step(rng) * (largest / 3);
     }},
    {"member distances around the no-member value",
     [](std::mt19937 &rng) {
       const uint32_t values[] = {5, 5, 6, QUORVEL_NO_DIST - 1, QUORVEL_NO_DIST,
                                  QUORVEL_NO_DIST + 1, 0xFFFFFFFFu};
       std::uniform_int_distribution<int> pick(0, 6);
       for (auto &row : g_context.dist)
         for (uint32_t &d : row) d = values[pick(rng)];
     }},
    {"usable colours far from every source", far_usable_colors},
};

TEST(FastDithering, MatchesReferenceWithUnusualTables) {
  for (const unusual_tables &tables : UNUSUAL_TABLES) {
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
      random_palettes(rng, 0);
      random_usable(rng, 0);
      g_context.transparent = round % 2 == 0 ? 3 : -1;
      ASSERT_EQ(quorvel_map_img2dcc(&g_context), 0);
      tables.alter(rng);
      expect_same_dithering(random_animation(rng, round < 2 ? 256 : 24, false, false),
                            std::string(tables.name) + ", round " + std::to_string(round));
    }
  }
  ASSERT_EQ(quorvel_init_sq_tables(&g_context), 0);
}

void fill_from_gif(const gif_anim &gif, animation *anim) {
  for (int i = 0; i < gif.num_frames; ++i) {
    const BITMAP *bmp = gif.frames[i].bmp;
    frame_data f;
    f.width = bmp->w;
    f.height = bmp->h;
    f.pixels.resize(pixel_count(bmp->w, bmp->h));
    for (int y = 0; y < bmp->h; ++y)
      std::memcpy(f.pixels.data() + pixel_index(0, y, bmp->w), bmp->line[y],
                  static_cast<size_t>(bmp->w));
    anim->frames.push_back(std::move(f));
  }
}

TEST(FastDithering, MatchesReferenceOnCorpus) {
  REQUIRE_CORPUS();
  brundal_start_library();
  PALETTE target;
  BITMAP *pal = load_pcx((test_support::example_dir() + "/pal.pcx").c_str(), target);
  ASSERT_NE(pal, nullptr);
  destroy_bitmap(pal);
  int files = 0;
  for (const std::string &path : test_support::gif_files(test_support::corpus_dir())) {
    testing::internal::CaptureStdout();
    gif_anim *gif = nullptr;
    gif_load_anim_file(path.c_str(), &gif);
    testing::internal::GetCapturedStdout();
    if (gif == nullptr) continue;
    animation anim;
    fill_from_gif(*gif, &anim);
    for (int i = 0; i < 256; ++i) {
      for (int c = 0; c < 3; ++c) {
        g_context.dst_palette[i][c] = static_cast<uint8_t>((&target[i].r)[c] * 4);
        g_context.src_palette[i][c] = gif->palettes[0][i * 3 + c];
      }
      g_context.usable[i] = (i >= 225 && i <= 254) ? 0 : 1;
    }
    const int16_t first_trans =
        gif->num_frames > 0 ? static_cast<int16_t>(gif->frames[0].trans) : int16_t{-1};
    for (int16_t transparent : {int16_t{-1}, first_trans}) {
      g_context.transparent = transparent;
      std::memset(g_context.dist, 0, sizeof g_context.dist);
      std::memset(g_context.absdist, 0, sizeof g_context.absdist);
      ASSERT_EQ(quorvel_map_img2dcc(&g_context), 0);
      expect_same_dithering(anim, path + " transparent " + std::to_string(transparent));
      if (first_trans == -1) break;
    }
    gif_free_anim(gif);
    ++files;
  }
  EXPECT_GT(files, 20);
}

}  // namespace
