/*
 * Manages the lifetime and growth of one thread's dithering caches. Opening allocates a small memo
 * and borrows the call's answer cache; after that, the reports of memo hits and reduced cells
 * drive all growth through counters in the workspace. Closing frees only the memo, because the
 * answer cache is shared and is merely let go of.
 */
#include "dither_work.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// An entry takes 32 bytes, so 8 bits ask for 8 KiB and 13 bits for 256 KiB. The block, not the
// returned pointer, is what must later be freed.
quorvel_cell_memo::entry *new_entries(int bits, bool touch, void **block) {
  return static_cast<quorvel_cell_memo::entry *>(
      quorvel_cache_memory(sizeof(quorvel_cell_memo::entry) << bits, touch, block));
}

void open_memo(quorvel_cell_memo *memo, bool touch) {
  memo->bits = quorvel_cell_memo::FIRST_BITS;
  memo->hits = 0;
  memo->touch = touch;
  memo->entries = new_entries(memo->bits, touch, &memo->block);
}

// Needs a memo that has entries. If the larger table can't be had, the old one stays in use
// unchanged.
void grow_memo(quorvel_cell_memo *memo) {
  constexpr int to_bits = quorvel_cell_memo::LAST_BITS;
  void *block;
  quorvel_cell_memo::entry *entries = new_entries(to_bits, memo->touch, &block);
  if (entries == nullptr) return;
  const quorvel_cell_memo::entry empty{};
  for (uint32_t i = 0; i < (1u << memo->bits); ++i) {
    const quorvel_cell_memo::entry &kept = memo->entries[i];
    if (std::memcmp(kept.pixels, empty.pixels, sizeof kept.pixels) == 0) continue;
    uint64_t low, high;
    std::memcpy(&low, kept.pixels, 8);
    std::memcpy(&high, kept.pixels + 8, 8);
    // The index is the top bits of the hash, so the old 8-bit index is the new 13-bit one shifted
    // right by 5. Entries from different old slots therefore never collide here.
    entries[quorvel_memo_index(low, high, to_bits)] = kept;
  }
  std::free(memo->block);
  memo->block = block;
  memo->entries = entries;
  memo->bits = to_bits;
}

}  // namespace

// The cell memo starts small and the answer cache only once the thread has
// cells enough to reduce (quorvel_workspace_cell_reduced): on a run whose cells
// mostly take the mapped colours, fresh pages would cost more than the
// caches save.
void quorvel_workspace_open(quorvel_dither_workspace *workspace,
                            const quorvel_dither_shared &shared) {
  workspace->opened = true;
  workspace->search = shared.search;
  workspace->nearest_cache =
      shared.search != nullptr && shared.answers_cached ? shared.nearest_cache : nullptr;
  workspace->cache_misses = 0;
  workspace->cells_reduced = 0;
  workspace->cache_window = 0;
  open_memo(&workspace->memo, shared.many_threads);
}

void quorvel_workspace_memo_hit(quorvel_dither_workspace *workspace) {
  quorvel_cell_memo *memo = &workspace->memo;
  // Testing for equality makes hits ask for growth once, at the 64th, so a failed allocation isn't
  // retried on every later hit.
  if (++memo->hits == quorvel_cell_memo::GROW_AFTER_HITS && memo->bits < quorvel_cell_memo::LAST_BITS)
    grow_memo(memo);
}

// A cache still small that misses a few times a cell (cells of many colours
// that vary) grows; one that seldom misses (few colours) stays small.
void measure_cache(quorvel_dither_workspace *workspace) {
  const quorvel_cache_table *table = quorvel_workspace_cache(workspace);
  // The window advances only while there is a table below its full size.
  if (table == nullptr || table->bits == quorvel_nearest_cache::LAST_BITS ||
      ++workspace->cache_window < QUORVEL_CACHE_WINDOW_CELLS)
    return;
  // The threshold is 256 * 4 = 1024 misses in one window.
  if (workspace->cache_misses >= QUORVEL_CACHE_WINDOW_CELLS * QUORVEL_CACHE_MISSES_PER_CELL)
    quorvel_nearest_cache_grow(workspace->nearest_cache);
  workspace->cache_window = 0;
  workspace->cache_misses = 0;
}

void quorvel_workspace_cell_reduced(quorvel_dither_workspace *workspace) {
  // Must precede the return below: cells_reduced stops at 512, but cache windows go on being
  // measured.
  measure_cache(workspace);
  if (workspace->cells_reduced == quorvel_cell_memo::GROW_AFTER_CELLS) return;
  ++workspace->cells_reduced;
  if (workspace->cells_reduced == QUORVEL_CELLS_BEFORE_CACHE && workspace->nearest_cache != nullptr)
    quorvel_nearest_cache_open(workspace->nearest_cache);
  if (workspace->cells_reduced == quorvel_cell_memo::GROW_AFTER_CELLS &&
      workspace->memo.entries != nullptr && workspace->memo.bits < quorvel_cell_memo::LAST_BITS)
    grow_memo(&workspace->memo);
}

void quorvel_workspace_close(quorvel_dither_workspace *workspace) {
  workspace->nearest_cache = nullptr;
  std::free(workspace->memo.block);
  workspace->search = nullptr;
  workspace->memo.entries = nullptr;
  workspace->memo.block = nullptr;
  workspace->opened = false;
}
