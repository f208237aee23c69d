// Nearest usable target colour of an RGB triple, the search at the heart of
// the cell colour reduction. The answer is always that of a plain scan of
// target colours 1-255 in ascending order through the squared-difference
// tables (the smallest distance, ties to the lowest index, 0 when no colour
// is usable); this index only finds it sooner.
#ifndef QUORVEL_TARGET_SEARCH_H
#define QUORVEL_TARGET_SEARCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quorvel.h"

// The usable target colours 1-255 as the searches of one call see them,
// built once and then only read, by any number of threads at once.
struct quorvel_target_colors {
  struct candidate {
    uint8_t index, red, green, blue;
  };
  const quorvel_context *context;
  // The squared tables hold exactly the weighted squares, so distances can be
  // bounded per block; otherwise every search is a plain scan.
  bool exact_weights;
  int num_usable;
  candidate usable[255];  // ascending
  // The same colours four at a time, for the bounds of a block: the red and
  // green, and the blue and green, of each as 16-bit pairs; a last quad that
  // is not full repeats its last colour.
  struct channel_quad {
    int16_t red_green[8];
    int16_t blue_green[8];
  };
  int num_quads;
  alignas(16) channel_quad quads[(255 + 3) / 4];
};

// The RGB cube cut into 16x16x16 blocks. For each block, the usable colours
// that can be nearest to some triple in it: those whose smallest distance to
// the block is no more than the smallest largest distance of any colour to
// it. The true nearest colour, and every colour tied with it, is always among
// them, and they are listed in ascending index order.
//
// A block's list is made the first time a triple falls in it, by whichever
// thread asks first: one index serves all the threads of a call, so that
// each block is listed once rather than once a thread. The thread that
// lists a block takes room for it at the end of the pool, fills it and
// then publishes the block's word with a release store, which every reader
// loads with acquire; a list is never changed once published. Two threads
// that list the same block at once make the same list: the one that loses
// the race reads the published one, and its own room in the pool stays
// unused.
struct quorvel_target_search {
  static constexpr int BLOCK_SHIFT = 4;
  static constexpr int BLOCKS_PER_AXIS = 256 >> BLOCK_SHIFT;
  static constexpr int NUM_BLOCKS = BLOCKS_PER_AXIS * BLOCKS_PER_AXIS * BLOCKS_PER_AXIS;
  // Four listed colours, laid out for the distances of all four at once: the
  // red and green, and the blue and green, of each as 16-bit pairs. A list
  // that does not fill its last quad repeats its last colour, which changes
  // no smallest distance.
  struct quad {
    int16_t red_green[8];
    int16_t blue_green[8];
    uint32_t index[4];
  };
  static constexpr int MOST_QUADS = (255 + 3) / 4;
  static constexpr uint32_t POOL_QUADS = uint32_t{NUM_BLOCKS} * MOST_QUADS;
  // A block's word: its first quad in the pool << COUNT_BITS | how many
  // quads, or NOT_LISTED.
  static constexpr int COUNT_BITS = 7;
  static_assert(MOST_QUADS < (1 << COUNT_BITS), "a list's length must fit in its word");
  static_assert(POOL_QUADS < (1u << (32 - COUNT_BITS)), "a pool place must fit in its word");
  static constexpr uint32_t NOT_LISTED = 0xFFFFFFFFu;
  const quorvel_target_colors *colors;
  std::atomic<uint32_t> block_list[NUM_BLOCKS];
  std::atomic<uint32_t> num_listed;  // quads of the pool taken
  alignas(16) quad listed[POOL_QUADS];
};

// Direct-mapped memory of earlier answers, of 2^bits slots. A triple's 24
// bits are mixed by a multiplication with an odd number modulo 2^24, which
// maps triples to mixes one to one: the mix's upper bits choose the slot and
// its low 24 - bits bits, kept in the slot as its tag, tell which triple of
// that slot's the answer belongs to. A slot holds its tag in the upper byte
// and the answer in the lower; a slot of 0 is empty, so that an answer 0
// under tag 0 is never kept and only asked again.
//
// One memory serves all the threads of a call. A slot is one atomic word,
// read and written without order: whatever a thread reads is an answer with
// its own tag, which some thread found for that triple, and an answer lost
// to another thread's write is only asked again.
struct quorvel_cache_table {
  int bits;
  std::atomic<uint16_t> *slot;  // 2^bits
  void *block;                  // the memory of the slots
};
static_assert(sizeof(std::atomic<uint16_t>) == sizeof(uint16_t), "a slot is one 16-bit word");

// The memory starts with 2^16 slots, what a run of few colours needs, and
// grows to 2^18 when a thread finds it missing too often (see
// quorvel_nearest_cache_grow): the slots of the larger memory are then
// filled from the smaller's (a slot's place and tag give back the mix), so
// that nothing known is lost. The first thread to ask opens it, and grows
// it; the tables are published with a release store of `current`, which
// every search loads with acquire, and both stay until the cache is closed,
// after the last search.
struct quorvel_nearest_cache {
  static constexpr int FIRST_BITS = 16;
  static constexpr int LAST_BITS = 18;
  static_assert(24 - FIRST_BITS <= 8, "a tag must fit in a slot's upper byte");
  static constexpr uint32_t MULTIPLIER = 0x9E3779u;
  static_assert(MULTIPLIER % 2 == 1, "only an odd multiplier maps triples one to one");
  static uint32_t mix(uint32_t triple) { return (triple * MULTIPLIER) & 0xFFFFFFu; }
  bool touch;  // write every page of new slots at once (see quorvel_cache_memory)
  std::atomic<const quorvel_cache_table *> current;  // null: not open
  std::atomic<int> tables_taken;  // of `tables`, by the threads that open and grow it
  quorvel_cache_table tables[2];  // the first slots and the grown ones
};

// Memory for a cache: zero, starting on a cache line, and with `touch` each
// page written once by the calling thread, so that no page is first read as
// the system's shared zero page and then replaced under all the threads.
// Null when there is none; what to free is put in `block`.
void *quorvel_cache_memory(size_t size, bool touch, void **block);

// A closed cache, with no slots.
void quorvel_nearest_cache_init(quorvel_nearest_cache *cache, bool touch);
// Opens the cache with 2^FIRST_BITS empty slots, unless a thread did
// already; without the memory for them it stays closed.
void quorvel_nearest_cache_open(quorvel_nearest_cache *cache);
// The move to 2^LAST_BITS slots, unless a thread did already; without the
// memory for them the slots stay.
void quorvel_nearest_cache_grow(quorvel_nearest_cache *cache);
// Once no thread searches it any more.
void quorvel_nearest_cache_close(quorvel_nearest_cache *cache);
// The slots to search, null while the cache is closed.
inline const quorvel_cache_table *quorvel_nearest_cache_table(const quorvel_nearest_cache *cache) {
  return cache->current.load(std::memory_order_acquire);
}

// The plain scan itself, through the context's squared tables.
uint8_t quorvel_plain_nearest(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b);

void quorvel_target_colors_init(quorvel_target_colors *colors, const quorvel_context *context);
// The same for a context whose squared tables are known to hold the
// weighted squares, which are then not read.
void quorvel_target_colors_init_with_squares(quorvel_target_colors *colors,
                                             const quorvel_context *context);
// An empty index over the colours, which must outlive it; any number of
// threads may then search it at once.
void quorvel_target_search_init(quorvel_target_search *search,
                                const quorvel_target_colors *colors);
uint8_t quorvel_target_search_nearest(quorvel_target_search *search, uint8_t r, uint8_t g,
                                      uint8_t b);

// The answer through the cache's slots, searched and kept there on a miss,
// which is counted in `misses`.
inline uint8_t quorvel_nearest_cached(quorvel_target_search *search,
                                      const quorvel_cache_table &table, uint32_t *misses,
                                      uint8_t r, uint8_t g, uint8_t b) {
  using cache_type = quorvel_nearest_cache;
  const uint32_t mixed = cache_type::mix((uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
  const int tag_bits = 24 - table.bits;
  const uint32_t tag = mixed & ((1u << tag_bits) - 1);
  std::atomic<uint16_t> &slot = table.slot[mixed >> tag_bits];
  const uint16_t kept = slot.load(std::memory_order_relaxed);
  if ((kept >> 8) == tag && kept != 0) return static_cast<uint8_t>(kept);
  const uint8_t nearest = quorvel_target_search_nearest(search, r, g, b);
  slot.store(static_cast<uint16_t>((tag << 8) | nearest), std::memory_order_relaxed);
  ++*misses;
  return nearest;
}

#endif
