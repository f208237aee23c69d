// The nearest-colour index and its cache against a plain scan of the target
// colours, on palettes built so that colours tie exactly where the index
// decides which colours a block lists: a colour A whose smallest distance to
// a block equals the block's bound (the smallest largest distance of any
// colour to it), tied with the colour B that sets the bound. A is the mirror
// image of B through a corner t of the block: t is the block's point nearest
// to A and farthest from B, at the same distance from both, so at t the
// lower index, A, is the answer, and an index that left A out of the block's
// list would answer B.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder_helpers.h"
#include "target_search.h"

namespace {

constexpr int SIDE = 1 << quorvel_target_search::BLOCK_SHIFT;
constexpr uint32_t WEIGHTS[3] = {76, 150, 28};

struct rgb {
  int c[3];
};

// The plain scan, written out here: through the context's squared tables,
// ties to the lowest index, 0 when nothing is usable.
uint8_t scan_nearest(const quorvel_context &ctx, const rgb &v) {
  uint64_t best = UINT64_MAX;
  uint8_t choice = 0;
  for (int j = 1; j < 256; ++j) {
    if (!ctx.usable[j]) continue;
    const uint8_t *t = ctx.dst_palette[j];
    const uint64_t d = uint64_t{ctx.sq_red[v.c[0]][t[0]]} + ctx.sq_green[v.c[1]][t[1]] +
                       ctx.sq_blue[v.c[2]][t[2]];
    if (d < best) {
      best = d;
      choice = static_cast<uint8_t>(j);
    }
  }
  return choice;
}

uint32_t weighted(const rgb &a, const rgb &b) {
  uint32_t d = 0;
  for (int c = 0; c < 3; ++c) d += WEIGHTS[c] * static_cast<uint32_t>((a.c[c] - b.c[c]) * (a.c[c] - b.c[c]));
  return d;
}

rgb target_of(const quorvel_context &ctx, int j) {
  return {{ctx.dst_palette[j][0], ctx.dst_palette[j][1], ctx.dst_palette[j][2]}};
}

// A block's bound, and a colour's smallest distance to the block, from the
// block's points nearest to and farthest from the colour, channel by channel.
struct block {
  int low[3];
  rgb nearest_point(const rgb &v) const {
    rgb p;
    for (int c = 0; c < 3; ++c) p.c[c] = std::clamp(v.c[c], low[c], low[c] + SIDE - 1);
    return p;
  }
  rgb farthest_point(const rgb &v) const {
    rgb p;
    for (int c = 0; c < 3; ++c)
      p.c[c] = (v.c[c] - low[c] > low[c] + SIDE - 1 - v.c[c]) ? low[c] : low[c] + SIDE - 1;
    return p;
  }
  uint32_t bound(const quorvel_context &ctx) const {
    uint32_t b = UINT32_MAX;
    for (int j = 1; j < 256; ++j)
      if (ctx.usable[j]) b = std::min(b, weighted(target_of(ctx, j), farthest_point(target_of(ctx, j))));
    return b;
  }
};

// A mirrored pair through a corner of a block: B on the far side of the
// block's middle from the corner in every channel, A as far beyond the corner.
struct mirrored_pair {
  block where;
  rgb corner, a, b;
};

mirrored_pair make_pair(std::mt19937 &rng) {
  std::uniform_int_distribution<int> block_of(0, 255 / SIDE), coin(0, 1), reach(SIDE / 2, 40);
  mirrored_pair p{};
  for (int c = 0; c < 3; ++c) {
    const int low = block_of(rng) * SIDE, high = low + SIDE - 1;
    p.where.low[c] = low;
    // The corner's side must leave room for A beyond it.
    const bool low_side = low >= SIDE / 2 && (high > 255 - SIDE / 2 || coin(rng) == 0);
    const int corner = low_side ? low : high;
    // Room for A beyond the corner and for B on the other side.
    const int room = low_side ? std::min(corner, 255 - corner) : std::min(255 - corner, corner);
    const int offset = std::min(reach(rng), room);
    const int away = low_side ? -1 : 1;
    p.corner.c[c] = corner;
    p.a.c[c] = corner + away * offset;
    p.b.c[c] = corner - away * offset;
  }
  return p;
}

// A palette of mirrored pairs (A at the lower index), a few duplicates of
// their colours, and random colours, some of them not usable.
struct tie_palette {
  std::vector<mirrored_pair> pairs;
  std::vector<std::pair<int, int>> indices;  // of A and B
};

tie_palette make_tie_palette(quorvel_context *ctx, std::mt19937 &rng, int num_pairs,
                             int num_random) {
  std::vector<int> order(255);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), rng);
  for (int j = 0; j < 256; ++j) ctx->usable[j] = 0;
  std::uniform_int_distribution<int> byte(0, 255), chance(0, 9);
  tie_palette palette;
  size_t next = 0;
  auto place = [&](const rgb &v) {
    const int j = order[next++];
    enc::set_rgb(ctx->dst_palette[j], v.c[0], v.c[1], v.c[2]);
    ctx->usable[j] = 1;
    return j;
  };
  for (int i = 0; i < num_pairs; ++i) {
    const mirrored_pair p = make_pair(rng);
    int ja = place(p.a), jb = place(p.b);
    if (ja > jb) {
      std::swap(ja, jb);
      enc::set_rgb(ctx->dst_palette[ja], p.a.c[0], p.a.c[1], p.a.c[2]);
      enc::set_rgb(ctx->dst_palette[jb], p.b.c[0], p.b.c[1], p.b.c[2]);
    }
    palette.pairs.push_back(p);
    palette.indices.emplace_back(ja, jb);
    if (chance(rng) == 0) place(chance(rng) < 5 ? p.a : p.b);  // the same colour twice
  }
  for (int i = 0; i < num_random && next < order.size(); ++i) {
    const int j = place({{byte(rng), byte(rng), byte(rng)}});
    ctx->usable[j] = chance(rng) < 8;
  }
  return palette;
}

// The pair's tie is exactly at the block's bound and A answers the corner.
bool ties_at_bound(const quorvel_context &ctx, const mirrored_pair &p, int ja) {
  return ctx.usable[ja] && weighted(p.a, p.where.nearest_point(p.a)) == p.where.bound(ctx) &&
         scan_nearest(ctx, p.corner) == ja;
}

struct search_and_cache {
  quorvel_target_colors colors;
  std::unique_ptr<quorvel_target_search> search{new quorvel_target_search};
  std::unique_ptr<quorvel_nearest_cache> cache{new quorvel_nearest_cache};
  uint32_t misses = 0;
  explicit search_and_cache(const quorvel_context *ctx) {
    quorvel_target_colors_init(&colors, ctx);
    quorvel_target_search_init(search.get(), &colors);
    quorvel_nearest_cache_init(cache.get(), false);
    quorvel_nearest_cache_open(cache.get());
    EXPECT_NE(table(), nullptr);
  }
  const quorvel_cache_table *table() const { return quorvel_nearest_cache_table(cache.get()); }
  ~search_and_cache() { quorvel_nearest_cache_close(cache.get()); }
  search_and_cache(const search_and_cache &) = delete;
  search_and_cache &operator=(const search_and_cache &) = delete;
  uint8_t find(const rgb &v) {
    return quorvel_target_search_nearest(search.get(), static_cast<uint8_t>(v.c[0]),
                                         static_cast<uint8_t>(v.c[1]), static_cast<uint8_t>(v.c[2]));
  }
  uint8_t find_cached(const rgb &v) {
    return quorvel_nearest_cached(search.get(), *table(), &misses, static_cast<uint8_t>(v.c[0]),
                                  static_cast<uint8_t>(v.c[1]), static_cast<uint8_t>(v.c[2]));
  }
};

std::string text(const rgb &v) {
  return "(" + std::to_string(v.c[0]) + ", " + std::to_string(v.c[1]) + ", " +
         std::to_string(v.c[2]) + ")";
}

// Every triple of each pair's block, and random triples, through the index
// and through the cache (each triple asked twice, the second time from the
// cache, in shuffled order), must get the plain scan's answer.
void expect_plain_answers(const quorvel_context &ctx, const tie_palette &palette,
                          std::mt19937 &rng, const std::string &where) {
  std::vector<rgb> triples;
  for (const mirrored_pair &p : palette.pairs)
    for (int r = 0; r < SIDE; ++r)
      for (int g = 0; g < SIDE; ++g)
        for (int b = 0; b < SIDE; ++b)
          triples.push_back({{p.where.low[0] + r, p.where.low[1] + g, p.where.low[2] + b}});
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 4000; ++i) triples.push_back({{byte(rng), byte(rng), byte(rng)}});
  std::vector<uint8_t> expected;
  for (const rgb &v : triples) expected.push_back(scan_nearest(ctx, v));

  search_and_cache index(&ctx);
  int wrong = 0;
  for (size_t i = 0; i < triples.size() && wrong < 5; ++i) {
    const uint8_t got = index.find(triples[i]);
    if (got != expected[i]) {
      ++wrong;
      ADD_FAILURE() << where << ": index answers " << int{got} << " for " << text(triples[i])
                    << ", the plain scan " << int{expected[i]};
    }
  }
  std::vector<size_t> order(triples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int pass = 0; pass < 2; ++pass) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      const uint8_t got = index.find_cached(triples[i]);
      if (got != expected[i] && wrong++ < 10)
        ADD_FAILURE() << where << ", cached pass " << pass << ": " << int{got} << " for "
                      << text(triples[i]) << ", the plain scan " << int{expected[i]};
    }
  }
}

TEST(TargetSearch, AnswersAsThePlainScanWithTiesAtBlockBounds) {
  std::mt19937 rng(5150);
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  const int shapes[][2] = {{1, 0}, {4, 0}, {12, 3}, {30, 10}, {40, 60}};
  int ties_at_bounds = 0;
  for (int round = 0; round < 20; ++round) {
    const int *shape = shapes[round % 5];
    const tie_palette palette = make_tie_palette(ctx.get(), rng, shape[0], shape[1]);
    for (size_t i = 0; i < palette.pairs.size(); ++i)
      ties_at_bounds += ties_at_bound(*ctx, palette.pairs[i], palette.indices[i].first);
    expect_plain_answers(*ctx, palette, rng, "round " + std::to_string(round));
  }
  // The palettes do put ties exactly at the bound of their blocks (a lone
  // pair always does; other colours may cover some).
  EXPECT_GE(ties_at_bounds, 40);
}

TEST(TargetSearch, LoneMirroredPairAnswersTheLowerIndexAtTheCorner) {
  // Block (16-31, 32-47, 0-15), corner t = (31, 32, 15); B = (21, 42, 5) is
  // 10 from t in every channel, on the far side of the block's middle, and
  // A = (41, 22, 25) as far beyond t. Both are 254 * 100 = 25400 from t;
  // B's largest distance to the block is at t, so the bound is 25400, and
  // A's smallest distance to the block, also at t, is 25400.
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  for (int j = 0; j < 256; ++j) ctx->usable[j] = 0;
  enc::set_rgb(ctx->dst_palette[7], 41, 22, 25);   // A
  enc::set_rgb(ctx->dst_palette[9], 21, 42, 5);    // B
  ctx->usable[7] = ctx->usable[9] = 1;
  search_and_cache index(ctx.get());
  EXPECT_EQ(index.find({{31, 32, 15}}), 7);
  EXPECT_EQ(index.find_cached({{31, 32, 15}}), 7);
  EXPECT_EQ(index.find_cached({{31, 32, 15}}), 7);
  EXPECT_EQ(index.find({{30, 32, 15}}), 9);  // one step into the block: B
}

TEST(TargetSearch, PlainScanWhenTheTablesAreNotWeightedSquaresOrNothingIsUsable) {
  std::mt19937 rng(77);
  auto ctx = enc::new_context();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
    const tie_palette palette = make_tie_palette(ctx.get(), rng, 10, 30);
    if (round == 0) ctx->sq_green[3][200] += 1;  // one cell off: no block may be trusted
    if (round == 1)
      for (auto &row : ctx->sq_blue)
        for (uint32_t &d : row) d = 0;
    if (round == 2)
      for (int j = 0; j < 256; ++j) ctx->usable[j] = 0;
    expect_plain_answers(*ctx, palette, rng, "round " + std::to_string(round));
  }
}

// One index and one cache searched by four threads at once, each in its own
// order, the cache grown by one of them halfway: every answer is the plain
// scan's, and the index lists exactly the blocks, with exactly the lists, of
// an index searched by one thread (a block listed by two threads at once is
// published once).
TEST(TargetSearch, ThreadsShareOneIndexAndOneCache) {
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  std::mt19937 rng(4242);
  make_tie_palette(ctx.get(), rng, 30, 60);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<rgb> triples;
  for (int i = 0; i < 20000; ++i) triples.push_back({{byte(rng), byte(rng), byte(rng)}});
  std::vector<uint8_t> expected;
  for (const rgb &v : triples) expected.push_back(scan_nearest(*ctx, v));

  search_and_cache alone(ctx.get());
  for (const rgb &v : triples) alone.find(v);
  quorvel_target_colors colors;
  quorvel_target_colors_init(&colors, ctx.get());
  std::unique_ptr<quorvel_target_search> search{new quorvel_target_search};
  quorvel_target_search_init(search.get(), &colors);
  quorvel_nearest_cache cache;
  quorvel_nearest_cache_init(&cache, true);
  quorvel_nearest_cache_open(&cache);
  ASSERT_NE(quorvel_nearest_cache_table(&cache), nullptr);

  constexpr int THREADS = 4;
  std::vector<std::vector<size_t>> orders(THREADS, std::vector<size_t>(triples.size()));
  for (std::vector<size_t> &order : orders) {
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
  }
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      uint32_t misses = 0;
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t n = 0; n < triples.size(); ++n) {
          if (t == 0 && pass == 0 && n == triples.size() / 2) quorvel_nearest_cache_grow(&cache);
          const size_t i = orders[static_cast<size_t>(t)][n];
          const auto r = static_cast<uint8_t>(triples[i].c[0]);
          const auto g = static_cast<uint8_t>(triples[i].c[1]);
          const auto b = static_cast<uint8_t>(triples[i].c[2]);
          const uint8_t got =
              (n + static_cast<size_t>(t)) % 3 == 0
                  ? quorvel_target_search_nearest(search.get(), r, g, b)
                  : quorvel_nearest_cached(search.get(), *quorvel_nearest_cache_table(&cache),
                                           &misses, r, g, b);
          wrong[static_cast<size_t>(t)] += got != expected[i];
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(quorvel_nearest_cache_table(&cache)->bits, quorvel_nearest_cache::LAST_BITS);
  quorvel_nearest_cache_close(&cache);

  using search_type = quorvel_target_search;
  const auto quads_of = [](const search_type &index, int block) {
    const uint32_t word = index.block_list[block].load();
    const search_type::quad *first = index.listed + (word >> search_type::COUNT_BITS);
    std::vector<search_type::quad> quads(first, first + (word & ((1u << search_type::COUNT_BITS) - 1)));
    return quads;
  };
  int blocks_listed = 0;
  for (int block = 0; block < search_type::NUM_BLOCKS; ++block) {
    const bool listed = alone.search->block_list[block].load() != search_type::NOT_LISTED;
    ASSERT_EQ(search->block_list[block].load() != search_type::NOT_LISTED, listed) << block;
    if (!listed) continue;
    ++blocks_listed;
    const std::vector<search_type::quad> own = quads_of(*alone.search, block),
                                         shared = quads_of(*search, block);
    ASSERT_EQ(own.size(), shared.size()) << block;
    ASSERT_EQ(std::memcmp(own.data(), shared.data(), own.size() * sizeof own[0]), 0) << block;
  }
  EXPECT_GT(blocks_listed, 1000);
}

// A pool with no room left (which only races of threads listing the same
// blocks could bring about) lists nothing more, and its searches still get
// the plain scan's answers, from lists of their own.
TEST(TargetSearch, FullPoolAnswersWithoutListing) {
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  std::mt19937 rng(99);
  make_tie_palette(ctx.get(), rng, 20, 40);
  search_and_cache index(ctx.get());
  using search_type = quorvel_target_search;
  index.search->num_listed.store(search_type::POOL_QUADS);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 500; ++i) {
    const rgb v{{byte(rng), byte(rng), byte(rng)}};
    ASSERT_EQ(index.find(v), scan_nearest(*ctx, v)) << text(v);
  }
  for (int block = 0; block < search_type::NUM_BLOCKS; ++block)
    ASSERT_EQ(index.search->block_list[block].load(), search_type::NOT_LISTED) << block;
}

// The cache keeps one answer per slot, told apart by a tag; triples that
// share a slot, asked in turn, must each get their own answer, in the first
// slots and in the grown ones.
TEST(NearestCache, TriplesSharingASlotKeepTheirOwnAnswers) {
  using cache_type = quorvel_nearest_cache;
  // The inverse of the multiplier modulo 2^24 (Newton's iteration doubles the
  // correct low bits each step), to find the triples of one slot.
  uint32_t inverse = cache_type::MULTIPLIER;
  for (int i = 0; i < 5; ++i) inverse *= 2 - cache_type::MULTIPLIER * inverse;
  inverse &= 0xFFFFFFu;
  ASSERT_EQ(cache_type::mix(inverse), 1u);

  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  std::mt19937 rng(31);
  make_tie_palette(ctx.get(), rng, 20, 100);
  for (const bool grown : {false, true}) {
    search_and_cache index(ctx.get());
    if (grown) quorvel_nearest_cache_grow(index.cache.get());
    const int bits = index.table()->bits;
    ASSERT_EQ(bits, grown ? cache_type::LAST_BITS : cache_type::FIRST_BITS);
    const int tag_bits = 24 - bits;
    std::uniform_int_distribution<uint32_t> slot_of(0, (1u << bits) - 1);
    for (int round = 0; round < 20; ++round) {
      const uint32_t slot = slot_of(rng);
      std::vector<rgb> triples;
      for (uint32_t tag = 0; tag < (1u << tag_bits); ++tag) {
        const uint32_t key = (((slot << tag_bits) | tag) * inverse) & 0xFFFFFFu;
        ASSERT_EQ(cache_type::mix(key) >> tag_bits, slot);
        triples.push_back({{static_cast<int>(key >> 16), static_cast<int>((key >> 8) & 0xFF),
                            static_cast<int>(key & 0xFF)}});
      }
      for (int pass = 0; pass < 3; ++pass) {
        std::shuffle(triples.begin(), triples.end(), rng);
        for (const rgb &v : triples) {
          const uint8_t got = index.find_cached(v);
          ASSERT_EQ(got, scan_nearest(*ctx, v)) << text(v) << ", slot " << slot << ", " << bits;
          // Asked again at once, from the slot itself.
          const uint32_t misses = index.misses;
          ASSERT_EQ(index.find_cached(v), got) << text(v);
          ASSERT_EQ(index.misses, misses) << text(v) << " was not kept";
        }
      }
    }
  }
}

// Growing moves every answer kept into the larger slots: triples of distinct
// first slots, asked once before the move, are all found after it.
TEST(NearestCache, GrowingKeepsEveryAnswer) {
  using cache_type = quorvel_nearest_cache;
  auto ctx = enc::new_context();
  ASSERT_EQ(quorvel_init_sq_tables(ctx.get()), 0);
  std::mt19937 rng(32);
  make_tie_palette(ctx.get(), rng, 30, 60);
  search_and_cache index(ctx.get());
  std::vector<bool> slot_taken(1u << cache_type::FIRST_BITS);
  std::vector<rgb> triples;
  std::uniform_int_distribution<int> byte(0, 255);
  while (triples.size() < slot_taken.size() / 2) {
    const rgb v{{byte(rng), byte(rng), byte(rng)}};
    const uint32_t slot =
        cache_type::mix(static_cast<uint32_t>(v.c[0] << 16 | v.c[1] << 8 | v.c[2])) >>
        (24 - cache_type::FIRST_BITS);
    if (slot_taken[slot]) continue;
    slot_taken[slot] = true;
    triples.push_back(v);
  }
  for (const rgb &v : triples) ASSERT_EQ(index.find_cached(v), scan_nearest(*ctx, v)) << text(v);
  ASSERT_EQ(index.misses, triples.size());
  quorvel_nearest_cache_grow(index.cache.get());
  ASSERT_EQ(index.table()->bits, cache_type::LAST_BITS);
  std::shuffle(triples.begin(), triples.end(), rng);
  for (const rgb &v : triples) ASSERT_EQ(index.find_cached(v), scan_nearest(*ctx, v)) << text(v);
  EXPECT_EQ(index.misses, triples.size()) << "answers lost in the move";
}

}  // namespace
