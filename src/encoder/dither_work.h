// The working state of one call of the dithering stage, in two kinds of
// record: what every thread of the call shares, built before the first cell
// and then only read, and one workspace per thread, which no other thread
// touches. Nothing of it outlives the call.
#ifndef QUORVEL_DITHER_WORK_H
#define QUORVEL_DITHER_WORK_H

#include <cstdint>

#include "cell_work.h"
#include "quorvel.h"
#include "target_search.h"

// Within one call of the stage the outcome of a reduced cell depends only on
// its size and its source pixels, and such cells repeat across the frames of
// an animation (a still background, say), so the outcomes of 4x4 cells, all
// but the grid's edges, are remembered. An entry is a cell's sixteen pixels,
// row by row, and its outcome, half a cache line; an entry of all zeros is
// empty, as a cell of one colour is never reduced. The memo starts with
// 2^FIRST_BITS entries and grows to 2^LAST_BITS, keeping its entries, once
// it has been of use GROW_AFTER_HITS times or its thread has reduced
// GROW_AFTER_CELLS cells: a thread with few cells to reduce gains little
// from remembering them, and the cells of one frame seen again in the next
// are far apart.
struct quorvel_cell_memo {
  static constexpr int FIRST_BITS = 8;
  static constexpr int LAST_BITS = 13;
  static constexpr uint32_t GROW_AFTER_HITS = 64;
  static constexpr uint32_t GROW_AFTER_CELLS = 512;
  struct entry {
    uint8_t pixels[16];
    uint8_t result[16];
  };
  int bits;
  uint32_t hits;
  bool touch;
  entry *entries;  // 2^bits, null: every cell reduced anew
  void *block;     // the memory of the entries
};

// Where the 4x4 cell of these pixels (row by row, as two words) is kept in
// a memo of 2^bits entries.
inline uint32_t quorvel_memo_index(uint64_t low, uint64_t high, int bits) {
  const uint64_t hash = ((low * 0x9E3779B97F4A7C15ull) ^ high) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(hash >> (64 - bits));
}

// Target colours marked by the cell being counted: a colour counts once per
// cell, when its mark is not yet the cell's. Marks run from 1 to 255 and the
// table is cleared when they start over.
struct quorvel_cell_marks {
  uint8_t marked[256];
  uint8_t mark;
};

// Built once per call, before any cell is walked; then only read, but for
// the search index and the answer cache, which every thread fills as it
// searches (see quorvel_target_search and quorvel_nearest_cache).
struct quorvel_dither_shared {
  quorvel_context *context;
  quorvel_direction *direction;
  quorvel_target_colors target_colors;
  quorvel_target_search *search;  // null: plain scans
  quorvel_nearest_cache *nearest_cache;
  // Every cell's error sum fits in 32 bits, so a measure may stop early.
  bool errors_cannot_wrap;
  // The call runs on more than one thread (see quorvel_workspace_open).
  bool many_threads;
  // The work is large enough for the answer cache (see
  // quorvel_work_measure::least_pixels_cached).
  bool answers_cached;
};

// One thread's own state. The heap parts only make the work faster: one that
// could not be had stays null, and the results are the same without it.
// Workspaces lie side by side, so each starts a cache line of its own: a
// thread marking its colours used must not take the line of another's
// pointers from under it.
struct alignas(64) quorvel_dither_workspace {
  // Opened by its own thread before its first row of cells, so that the
  // threads set up theirs at the same time.
  bool opened;
  quorvel_target_search *search;  // the call's index, null: plain scans
  // The call's answer cache, null when the call's work is too small for
  // one (see quorvel_work_measure::least_pixels_cached). It opens once a
  // thread has reduced QUORVEL_CELLS_BEFORE_CACHE cells: a call with few
  // cells to reduce searches them all rather than take fresh pages for
  // their answers. Grown when this thread's misses in a window of
  // QUORVEL_CACHE_WINDOW_CELLS cells reduced reach
  // QUORVEL_CACHE_MISSES_PER_CELL a cell.
  quorvel_nearest_cache *nearest_cache;
  uint32_t cache_misses;   // in the window
  uint32_t cells_reduced;  // up to the memo's GROW_AFTER_CELLS
  uint32_t cache_window;   // cells reduced in the cache's window
  quorvel_cell_memo memo;
  quorvel_cell_marks marks;
  uint8_t colors_used[256];              // the target colours this thread wrote
};

constexpr uint32_t QUORVEL_CELLS_BEFORE_CACHE = 128;
constexpr uint32_t QUORVEL_CACHE_WINDOW_CELLS = 256;
constexpr uint32_t QUORVEL_CACHE_MISSES_PER_CELL = 4;
static_assert(QUORVEL_CELLS_BEFORE_CACHE < quorvel_cell_memo::GROW_AFTER_CELLS,
              "the count of cells reduced stops at the memo's growth");

// A workspace starts all zero; open gives it its heap parts, close takes
// them back (and leaves the record closed, its colours used kept). When the
// call runs on many threads, the memo's pages are each written once as they
// are taken (see quorvel_cache_memory).
void quorvel_workspace_open(quorvel_dither_workspace *workspace,
                            const quorvel_dither_shared &shared);
// The answer cache's slots, once some thread has opened it.
inline const quorvel_cache_table *quorvel_workspace_cache(const quorvel_dither_workspace *workspace) {
  return workspace->nearest_cache != nullptr ? quorvel_nearest_cache_table(workspace->nearest_cache)
                                             : nullptr;
}
// A cell found in the memo, and a cell reduced: counted, and the memo grown
// when it has been of use often enough or there are cells enough.
void quorvel_workspace_memo_hit(quorvel_dither_workspace *workspace);
void quorvel_workspace_cell_reduced(quorvel_dither_workspace *workspace);
void quorvel_workspace_close(quorvel_dither_workspace *workspace);

// A thread of the pool pays for itself from about this many pixels of a
// frame (2048 cells): on less, handing out the rows costs more than the
// thread saves, and every thread's caches take about a MiB. Frames under
// twice this are walked on the calling thread alone.
constexpr uint64_t QUORVEL_PIXELS_PER_THREAD = 32768;

// Small frames, walked whole, get a thread of their own per this many
// shares of pixels together: each thread's caches take about a MiB, which
// frames of 256 shares (8 Mi pixels for the program) outweigh.
constexpr uint64_t QUORVEL_SMALL_FRAME_SHARES = 256;

// The answer caches pay from about this many pixels of a direction (its
// frames' content together) on. In a fresh process a cache's pages are
// fresh, about 2 microseconds each to fault in, and a cache that misses
// often grows to 128 of them: whole runs on animations of drifting noise
// (one thread, medians of 120 interleaved runs) took 5% less time without
// the caches on 64x64 x 15 frames, 10% less on 160x120 x 15, as long on
// 160x120 x 30 (576 Ki pixels), and 4% more on 160x120 x 60.
constexpr uint64_t QUORVEL_CACHE_LEAST_PIXELS = uint64_t{1} << 19;

// How much work gives a thread: one per `pixels_per_thread` of the largest
// frame shared out by rows (frames of fewer than twice that are small),
// and one per `small_pixels_per_thread` of the small frames together (0:
// one per small frame); and from how many pixels of the direction on the
// threads keep answer caches (0: on any).
struct quorvel_work_measure {
  uint64_t pixels_per_thread;
  uint64_t small_pixels_per_thread;
  uint64_t least_pixels_cached = 0;
};
constexpr quorvel_work_measure QUORVEL_PROGRAM_MEASURE = {
    QUORVEL_PIXELS_PER_THREAD, QUORVEL_PIXELS_PER_THREAD * QUORVEL_SMALL_FRAME_SHARES,
    QUORVEL_CACHE_LEAST_PIXELS};

// The stage with the measure of work per thread given. The output is the
// same on any count and any measure.
int16_t quorvel_dither_direction_measured(quorvel_context *context, uint32_t direction,
                                          const quorvel_dither_options &options,
                                          const quorvel_work_measure &measure);

// Whether the pixels the walk touches in different rows lie apart in memory,
// so that rows of cells may be worked on at once: true when the rows of the
// frame's content go up (or down) in memory by at least the content's width
// each, as the rows of a bitmap do.
bool quorvel_rows_apart(const quorvel_frame &frame);

// quorvel_dither_direction_threads with the measure of work per thread
// given (0: every frame is shared out, whatever its size, as the tests of
// the pool ask). The output is the same on any count and any measure.
int16_t quorvel_dither_direction_sharing(quorvel_context *context, uint32_t direction,
                                         uint32_t threads, uint64_t pixels_per_thread);
int16_t quorvel_dither_direction_run_sharing(quorvel_context *context, uint32_t direction,
                                             const quorvel_dither_options &options,
                                             uint64_t pixels_per_thread);

#endif
