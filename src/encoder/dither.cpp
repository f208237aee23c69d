// Direction dithering: walks every frame of a direction over the 4x4 cell grid
// aligned to the direction's box, reduces every cell to at most four target
// colours and clears everything outside the frame's content box to 0. The
// rows of cells of a frame may be shared out over a pool of threads: every
// cell reads and writes only its own pixels, and what a cell's outcome
// depends on is either read-only for the call or in its thread's workspace.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_lanes.h"
#include "cell_work.h"
#include "dither_work.h"
#include "row_pool.h"

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr int CELL_SIDE = 4;

// Copies one row of a cell; rows of 4, nearly all of them, in one move.
void copy_cell_row(uint8_t *to, const uint8_t *from, int32_t width) {
  if (width == 4)
    std::memcpy(to, from, 4);
  else
    std::memcpy(to, from, static_cast<size_t>(width));
}

// A 4x4 cell's pixels, row by row, as two words.
struct cell_pixels {
  uint64_t low, high;
};

cell_pixels pixels_of(const quorvel_cell &cell) {
  uint32_t row[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&row[i], cell.rows[i], 4);
  return {uint64_t{row[0]} | (uint64_t{row[1]} << 32), uint64_t{row[2]} | (uint64_t{row[3]} << 32)};
}

quorvel_cell_memo::entry &memo_slot(const quorvel_cell_memo &memo, const cell_pixels &pixels) {
  return memo.entries[quorvel_memo_index(pixels.low, pixels.high, memo.bits)];
}

bool holds(const quorvel_cell_memo::entry &entry, const cell_pixels &pixels) {
  uint64_t low, high;
  std::memcpy(&low, entry.pixels, 8);
  std::memcpy(&high, entry.pixels + 8, 8);
  return low == pixels.low && high == pixels.high;
}

// Writes a remembered outcome into the 4x4 cell and marks its colours used.
void apply_outcome(quorvel_cell *cell, const uint8_t *result, uint8_t *colors_used) {
  for (int32_t i = 0; i < 4; ++i, result += 4) {
    std::memcpy(cell->rows[i], result, 4);
    for (int32_t j = 0; j < 4; ++j) colors_used[result[j]] = 255;
  }
}

void remember_outcome(const quorvel_cell &cell, quorvel_cell_memo::entry *entry,
                      const cell_pixels &pixels) {
  std::memcpy(entry->pixels, &pixels.low, 8);
  std::memcpy(entry->pixels + 8, &pixels.high, 8);
  for (size_t i = 0; i < 4; ++i) std::memcpy(entry->result + 4 * i, cell.rows[i], 4);
}

uint8_t next_cell_mark(quorvel_cell_marks *marks) {
  if (++marks->mark == 0) {
    std::memset(marks->marked, 0, sizeof marks->marked);
    marks->mark = 1;
  }
  return marks->mark;
}

// Maps the cell's pixels through `nearest` into `mapped`, row by row, and
// counts the distinct mapped colours.
int count_mapped_by_marks(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                          bool *has_color_zero, quorvel_cell_marks *marks) {
  const uint8_t mark = next_cell_mark(marks);
  uint8_t *marked = marks->marked;
  int num_distinct = 0;
  for (int32_t i = 0; i < cell.height; ++i) {
    const uint8_t *row = cell.rows[i];
    for (int32_t j = 0; j < cell.width; ++j) {
      const uint8_t target = nearest[row[j]];
      *mapped++ = target;
      num_distinct += marked[target] != mark ? 1 : 0;
      marked[target] = mark;
    }
  }
  *has_color_zero = marked[0] == mark;
  return num_distinct;
}

#if defined(__SSE2__)
int bits_set_16(uint32_t bits) {
  bits = bits - ((bits >> 1) & 0x5555u);
  bits = (bits & 0x3333u) + ((bits >> 2) & 0x3333u);
  bits = (bits + (bits >> 4)) & 0x0F0Fu;
  return static_cast<int>((bits + (bits >> 8)) & 0x1Fu);
}

// The same for a 4x4 cell, its sixteen mapped colours in one vector: a lane
// counts unless an earlier lane holds the same colour.
int count_mapped(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                 bool *has_color_zero, quorvel_cell_marks *marks) {
  if (cell.width != 4 || cell.height != 4)
    return count_mapped_by_marks(cell, nearest, mapped, has_color_zero, marks);
  // Each row's four colours packed into a word, and the words into the
  // vector: loading the vector back from sixteen byte stores would wait for
  // them to reach the cache.
  uint32_t row_of[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t *row = cell.rows[i];
    row_of[i] = uint32_t{nearest[row[0]]} | (uint32_t{nearest[row[1]]} << 8) |
                (uint32_t{nearest[row[2]]} << 16) | (uint32_t{nearest[row[3]]} << 24);
  }
  const __m128i v = _mm_set_epi32(static_cast<int>(row_of[3]), static_cast<int>(row_of[2]),
                                  static_cast<int>(row_of[1]), static_cast<int>(row_of[0]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(mapped), v);
  *has_color_zero = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0;
  return 16 - bits_set_16(quorvel_lanes::repeated_lanes(v));
}
#else
int count_mapped(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                 bool *has_color_zero, quorvel_cell_marks *marks) {
  return count_mapped_by_marks(cell, nearest, mapped, has_color_zero, marks);
}
#endif

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Position of the content's first column (or row) within its grid cell. The
// direction box encloses the content of every frame that has some, so the
// offset is never negative there; an empty frame may see a negative one,
// which is folded into 0-3 so that no cell can grow past 5 pixels.
int32_t phase(int32_t content_min, int32_t cel_min, int32_t box_min) {
  const int64_t offset = int64_t{content_min} + cel_min - box_min;
  return static_cast<int32_t>((offset % CELL_SIDE + CELL_SIDE) % CELL_SIDE);
}

// Width (or height) of the first column (or row) of cells. An empty frame's
// content is 0 wide; its single 1x1 cell comes out the same from a span of 1.
int32_t first_span(int32_t phase, int32_t extent) {
  const int32_t span = min32(CELL_SIDE - phase, extent);
  return span < 1 ? 1 : span;
}

// The walk reads and writes only inside the frame; boxes that the bounding box
// stage cannot produce leave the frame untouched.
bool content_inside_frame(const quorvel_frame &frame) {
  const quorvel_box &c = frame.content;
  return c.xmin >= 0 && c.ymin >= 0 && c.xmin <= c.xmax && c.ymin <= c.ymax &&
         c.xmax < frame.width && c.ymax < frame.height;
}

// Tries 3 or 4, then more, groups and keeps the set of smallest error; the
// first count that cannot be held in four colours ends the search. The
// cell's samples are the same for every count, so they are collected once.
void reduce_cell(quorvel_cell *cell, bool has_color_zero, quorvel_dither_workspace *workspace,
                 const quorvel_dither_shared &shared) {
  const quorvel_nearest_finder finder{workspace->search, quorvel_workspace_cache(workspace),
                                      &workspace->cache_misses};
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  const int32_t pixels = cell->width * cell->height;
  const int32_t first = has_color_zero ? 3 : 4;
  quorvel_group_tries tries;
  tries.start(first);
  // From k groups on (k the non-transparent pixels) every count makes the
  // same k groups and so the same set, which cannot do strictly better.
  const int32_t last = std::min(pixels - 1, std::max<int32_t>(samples.count, first));
  uint32_t best_error = 0xFFFFFFFFu;
  // The members of the best set so far (each of its colours' member), and of
  // the set being measured. With no set at all every pixel would take 0.
  uint8_t members[2][QUORVEL_MAX_CELL_PIXELS] = {};
  int best = 0;
  // A set already measured cannot do strictly better a second time, so its
  // error is not measured again.
  uint64_t measured[QUORVEL_MAX_CELL_PIXELS];
  int num_measured = 0;
  for (int32_t s = first; s <= last; ++s) {
    const int16_t count = tries.build(cell, samples, s, finder);
    if (count == -1) break;
    uint32_t packed_set;
    std::memcpy(&packed_set, cell->colors, sizeof packed_set);
    const uint64_t set_key = (uint64_t{static_cast<uint16_t>(count)} << 32) | packed_set;
    if (std::find(measured, measured + num_measured, set_key) != measured + num_measured) continue;
    measured[num_measured++] = set_key;
    // With sums that only grow, a set's error is measured only until it
    // reaches the best so far: from there it cannot be strictly smaller.
    // A set that becomes the best was measured in full, members and all.
    uint8_t *trial = members[1 - best];
    const uint32_t error = shared.errors_cannot_wrap
                               ? quorvel_samples_error_below(cell, samples, best_error, trial)
                               : quorvel_samples_error(cell, samples, trial);
    if (error < best_error) {
      best_error = error;
      best = 1 - best;
    }
  }
  quorvel_samples_remap_to(cell, samples, members[best], workspace->colors_used);
}

// A cell whose pixels map to at most four target colours takes those colours;
// any other cell is reduced. Target colour 0 among the mapped colours makes
// the reduction start at three groups.
void process_cell(quorvel_cell *cell, int32_t x, int32_t y, int32_t w, int32_t h,
                  quorvel_dither_workspace *workspace, const quorvel_dither_shared &shared) {
  const uint8_t *nearest = cell->context->nearest;
  cell->width = w;
  cell->height = h;
  for (int32_t i = 0; i < h; ++i) cell->rows[i] = cell->frame->rows[y + i] + x;

  // The mapped colour of every pixel, row by row, and how many differ.
  uint8_t mapped[QUORVEL_MAX_CELL_PIXELS];
  bool has_color_zero;
  const int num_distinct = count_mapped(*cell, nearest, mapped, &has_color_zero, &workspace->marks);
  if (num_distinct > 4) {
    cell_pixels pixels{};
    quorvel_cell_memo::entry *entry = nullptr;
    if (workspace->memo.entries != nullptr && w == 4 && h == 4) {
      pixels = pixels_of(*cell);
      entry = &memo_slot(workspace->memo, pixels);
      if (holds(*entry, pixels)) {
        apply_outcome(cell, entry->result, workspace->colors_used);
        quorvel_workspace_memo_hit(workspace);
        return;
      }
    }
    reduce_cell(cell, has_color_zero, workspace, shared);
    if (entry != nullptr) remember_outcome(*cell, entry, pixels);
    quorvel_workspace_cell_reduced(workspace);
    return;
  }
  uint8_t *colors_used = workspace->colors_used;
  for (int32_t i = 0; i < w * h; ++i) colors_used[mapped[i]] = 255;
  for (int32_t i = 0; i < h; ++i) copy_cell_row(cell->rows[i], mapped + std::ptrdiff_t{i} * w, w);
}

// A frame's cell grid, row by row. Every row of cells starts at content.xmin
// with a cell first_width wide. The first row is first_height high; each
// later one is 4 high but the last, which takes what is left (2 to 5 rows:
// a row that would leave a single pixel row below it takes it in).
struct frame_grid {
  quorvel_frame *frame;
  int32_t first_width;
  int32_t first_height;
  uint32_t num_rows;
};

frame_grid grid_of(quorvel_frame *frame, const quorvel_box &box) {
  const quorvel_box &content = frame->content;
  frame_grid grid{};
  grid.frame = frame;
  grid.first_width = first_span(phase(content.xmin, frame->cel.xmin, box.xmin), content.width);
  grid.first_height = first_span(phase(content.ymin, frame->cel.ymin, box.ymin), content.height);
  if (content.ymin + grid.first_height == content.ymax) ++grid.first_height;
  // Pixel rows below the first row of cells; never exactly 1, as that row
  // would have taken it in.
  const int64_t rest = int64_t{content.ymax} - content.ymin - grid.first_height + 1;
  grid.num_rows = rest <= 0 ? 1 : static_cast<uint32_t>(2 + (rest - 2) / CELL_SIDE);
  return grid;
}

void cell_row_of(const frame_grid &grid, uint32_t row, int32_t *y, int32_t *h) {
  const quorvel_box &content = grid.frame->content;
  if (row == 0) {
    *y = content.ymin;
    *h = grid.first_height;
    return;
  }
  *y = static_cast<int32_t>(int64_t{content.ymin} + grid.first_height +
                            int64_t{CELL_SIDE} * (row - 1));
  *h = min32(content.ymax - *y + 1, CELL_SIDE);
  if (*y + *h == content.ymax) ++*h;
}

// The pixel rows a row of cells leaves final once it is walked and its
// rows are cleared outside the content: its own rows, and for the first row
// of cells the rows above the content, for the last those below it. The
// bands of a frame's rows of cells so cover its rows 0 to height, in order.
void band_of(const frame_grid &grid, uint32_t row, int32_t *first, int32_t *end) {
  int32_t y, h;
  cell_row_of(grid, row, &y, &h);
  *first = row == 0 ? 0 : y;
  *end = row + 1 == grid.num_rows ? grid.frame->height : y + h;
}

// Whether rows first to end - 1 of the frame go up (or down) in memory by at
// least `span` bytes each, so that spans of that many bytes from their
// starts share no byte.
bool rows_apart_by(const quorvel_frame &frame, int32_t first, int32_t end, uintptr_t span) {
  bool up = true, down = true;
  for (int32_t y = first; y + 1 < end; ++y) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(frame.rows[y]);
    const uintptr_t b = reinterpret_cast<uintptr_t>(frame.rows[y + 1]);
    up = up && b >= a && b - a >= span;
    down = down && a >= b && a - b >= span;
  }
  return up || down;
}

// Whether whole rows of the frame share no byte, so that a row's pixels
// outside the content can be cleared while other rows are walked: as in
// any bitmap. Otherwise the frame is cleared once all of it is walked.
bool whole_rows_apart(const quorvel_frame &frame) {
  return rows_apart_by(frame, 0, frame.height, static_cast<uintptr_t>(frame.width));
}

// Colour 0 in rows first to end - 1 wherever they are outside the content
// box; a frame whose content box is its whole rectangle keeps its pixels.
void clear_rows_outside_content(quorvel_frame &frame, int32_t first, int32_t end) {
  const quorvel_box &c = frame.content;
  if (c.xmin == 0 && c.ymin == 0 && c.xmax == frame.cel.xmax && c.ymax == frame.cel.ymax) return;
  for (int32_t y = first; y < end; ++y) {
    uint8_t *row = frame.rows[y];
    if (y < c.ymin || y > c.ymax) {
      std::memset(row, 0, static_cast<size_t>(frame.width));
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(c.xmin));
    std::memset(row + c.xmax + 1, 0, static_cast<size_t>(frame.width - c.xmax - 1));
  }
}

void clear_outside_content(quorvel_frame &frame) { clear_rows_outside_content(frame, 0, frame.height); }

// One frame's walk: the grid, and what every row of it needs.
struct frame_walk {
  const quorvel_dither_shared *shared;
  quorvel_dither_workspace *workspaces;  // one for each worker
  frame_grid grid;
  uint32_t frame_index;
  // Each row of cells, once walked, clears its band outside the content
  // (see whole_rows_apart), and then hands the band to `bands` when that
  // is not null.
  bool clears_rows;
  const quorvel_frame_hook *bands;
};

// The cells of one row of the grid, from left to right.
void walk_cell_row(const frame_walk &walk, quorvel_dither_workspace *workspace, uint32_t row) {
  const quorvel_dither_shared &shared = *walk.shared;
  if (!workspace->opened) quorvel_workspace_open(workspace, shared);
  const quorvel_box &content = walk.grid.frame->content;
  quorvel_cell cell{};
  cell.context = shared.context;
  cell.direction = shared.direction;
  cell.frame = walk.grid.frame;
  int32_t y, h;
  cell_row_of(walk.grid, row, &y, &h);
  int32_t x = content.xmin, w = walk.grid.first_width;
  for (;;) {
    if (x + w == content.xmax) ++w;
    process_cell(&cell, x, y, w, h, workspace, shared);
    x += w;
    if (x > content.xmax) return;
    w = min32(content.xmax - x + 1, CELL_SIDE);
  }
}

void walk_row_job(const void *job, uint32_t worker, uint32_t row) {
  const frame_walk &walk = *static_cast<const frame_walk *>(job);
  walk_cell_row(walk, &walk.workspaces[worker], row);
  if (!walk.clears_rows) return;
  int32_t first, end;
  band_of(walk.grid, row, &first, &end);
  clear_rows_outside_content(*walk.grid.frame, first, end);
  if (walk.bands != nullptr)
    walk.bands->band_done(walk.bands->user, walk.frame_index, row, first, end, worker);
}

}  // namespace

// Frames whose rows share pixels are walked on one thread, as such a
// frame's cells see what the cells before them wrote.
bool quorvel_rows_apart(const quorvel_frame &frame) {
  const quorvel_box &c = frame.content;
  const uintptr_t span = static_cast<uintptr_t>(c.xmax) - static_cast<uintptr_t>(c.xmin) + 1;
  return rows_apart_by(frame, c.ymin, c.ymax + 1, span);
}

namespace {

// The report's 256 entries, " %03i" for a colour used and " ..." for one
// not, 16 to a line, made here and written at once: a formatted print per
// entry took longer than the rest of the report's work on a small run.
void print_colors_used(const quorvel_direction &direction) {
  constexpr char heading[] = "\nColors used in direction :";
  char text[sizeof heading + size_t{16} * (4 + 16 * 4) + 1];
  char *p = text;
  std::memcpy(p, heading, sizeof heading - 1);
  p += sizeof heading - 1;
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) {
      std::memcpy(p, "\n   ", 4);
      p += 4;
    }
    if (direction.colors_used[i]) {
      p[0] = ' ';
      p[1] = static_cast<char>('0' + i / 100);
      p[2] = static_cast<char>('0' + i / 10 % 10);
      p[3] = static_cast<char>('0' + i % 10);
    } else {
      std::memcpy(p, " ...", 4);
    }
    p += 4;
  }
  *p++ = '\n';
  (void)std::fwrite(text, 1, static_cast<size_t>(p - text), stdout);
}

// A frame without pixels is neither walked nor cleared: it has nothing to
// read or write.
bool walked(const quorvel_frame &frame) {
  return frame.width > 0 && frame.height > 0 && frame.rows != nullptr &&
         content_inside_frame(frame);
}

uint64_t content_pixels(const quorvel_frame &frame) {
  return static_cast<uint64_t>(std::max(0, frame.content.width)) *
         static_cast<uint64_t>(std::max(0, frame.content.height));
}

uint64_t direction_pixels(const quorvel_context &context, const quorvel_direction &direction) {
  uint64_t pixels = 0;
  for (uint32_t f = 0; f < context.num_frames; ++f)
    if (walked(direction.frames[f])) pixels += content_pixels(direction.frames[f]);
  return pixels;
}

// Frames smaller than two threads' share are walked whole, each on one
// thread.
bool worth_sharing(const quorvel_frame &frame, uint64_t pixels_per_thread) {
  return content_pixels(frame) >= 2 * pixels_per_thread;
}

// The threads worth having: for the large frames no more than the rows of
// cells of the largest, nor one per `measure.pixels_per_thread` of it; for
// the small ones, walked whole, no more than their count, nor one per
// `measure.small_pixels_per_thread` of them together; never more than the
// library's limit.
uint32_t threads_for(const quorvel_context *context, const quorvel_direction &direction,
                     uint32_t threads, const quorvel_work_measure &measure) {
  const uint64_t pixels_per_thread = measure.pixels_per_thread;
  uint32_t most_rows = 1;
  uint64_t most_pixels = 0, small_frames = 0, small_pixels = 0;
  for (uint32_t f = 0; f < context->num_frames; ++f) {
    quorvel_frame frame = direction.frames[f];
    if (!walked(frame)) continue;
    most_rows = std::max(most_rows, grid_of(&frame, direction.box).num_rows);
    most_pixels = std::max(most_pixels, content_pixels(frame));
    if (!worth_sharing(frame, pixels_per_thread)) {
      ++small_frames;
      small_pixels += content_pixels(frame);
    }
  }
  const uint64_t by_pixels =
      std::max<uint64_t>(1, pixels_per_thread > 0 ? most_pixels / pixels_per_thread : most_pixels);
  const uint64_t by_rows = std::min<uint64_t>(most_rows, by_pixels);
  const uint64_t by_small_frames = std::min<uint64_t>(
      small_frames, measure.small_pixels_per_thread > 0
                        ? small_pixels / measure.small_pixels_per_thread
                        : small_frames);
  const uint32_t by_work =
      static_cast<uint32_t>(std::min<uint64_t>(std::max(by_rows, by_small_frames), UINT32_MAX));
  return std::max(1u, std::min({threads, by_work, QUORVEL_MOST_THREADS}));
}

// The bytes a frame's rows span, from the lowest row start to the end of
// the highest row; empty for a frame without pixels.
struct memory_span {
  uintptr_t begin, end;
};

memory_span span_of(const quorvel_frame &frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.rows == nullptr) return {0, 0};
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int32_t y = 0; y < frame.height; ++y) {
    const uintptr_t row = reinterpret_cast<uintptr_t>(frame.rows[y]);
    low = std::min(low, row);
    high = std::max(high, row);
  }
  return {low, high + static_cast<uintptr_t>(frame.width)};
}

// Whether no two frames of the direction share a pixel, so that frames may
// be walked, and handed to the caller's hook, at the same time.
bool frames_apart(const quorvel_context &context, const quorvel_direction &direction) {
  std::unique_ptr<memory_span[]> spans(new (std::nothrow) memory_span[context.num_frames + 1]);
  if (!spans) return false;
  uint32_t count = 0;
  for (uint32_t f = 0; f < context.num_frames; ++f) {
    const memory_span span = span_of(direction.frames[f]);
    if (span.end > span.begin) spans[count++] = span;
  }
  std::sort(spans.get(), spans.get() + count,
            [](const memory_span &a, const memory_span &b) { return a.begin < b.begin; });
  for (uint32_t i = 1; i < count; ++i)
    if (spans[i].begin < spans[i - 1].end) return false;
  return true;
}

// What a finished frame still needs: its clearing outside the content box,
// then the caller's hook.
struct frame_finishing {
  quorvel_direction *direction;
  quorvel_frame_hook hook;
};

// `rows_cleared`: the rows of cells cleared their bands already.
void finish_frame(const frame_finishing &finishing, uint32_t worker, uint32_t f,
                  bool rows_cleared) {
  quorvel_frame &frame = finishing.direction->frames[f];
  if (walked(frame) && !rows_cleared) clear_outside_content(frame);
  if (finishing.hook.frame_done != nullptr) finishing.hook.frame_done(finishing.hook.user, f, worker);
}

// The finish of a frame shared out by rows.
void finish_task(const void *tasks, uint32_t worker, uint32_t f) {
  const frame_finishing &finishing = *static_cast<const frame_finishing *>(tasks);
  finish_frame(finishing, worker, f, whole_rows_apart(finishing.direction->frames[f]));
}

// A frame walked whole by one worker, then finished there.
void walk_whole_frame(const quorvel_dither_shared &shared, quorvel_dither_workspace *workspaces,
                      const frame_finishing &finishing, uint32_t worker, uint32_t f) {
  quorvel_frame &frame = shared.direction->frames[f];
  if (walked(frame)) {
    const frame_walk walk{&shared, workspaces, grid_of(&frame, shared.direction->box), f, false,
                          nullptr};
    for (uint32_t row = 0; row < walk.grid.num_rows; ++row)
      walk_cell_row(walk, &workspaces[worker], row);
  }
  finish_frame(finishing, worker, f, false);
}

// A run of consecutive small frames, one per row of a job.
struct frame_batch {
  const quorvel_dither_shared *shared;
  quorvel_dither_workspace *workspaces;
  const frame_finishing *finishing;
  uint32_t first;
};

void walk_batch_job(const void *job, uint32_t worker, uint32_t row) {
  const frame_batch &batch = *static_cast<const frame_batch *>(job);
  walk_whole_frame(*batch.shared, batch.workspaces, *batch.finishing, worker, batch.first + row);
}

void print_progress(uint32_t f, uint32_t num_frames) {
  (void)std::fprintf(stderr, "dithering frame %3i / %3i\n", static_cast<int>(f + 1),
                     static_cast<int>(num_frames));
  (void)std::fflush(stderr);
}

}  // namespace

namespace {

bool direction_can_be_dithered(const quorvel_context *context, uint32_t direction_index) {
  return context != nullptr && context->directions != nullptr &&
         context->num_directions != ALL_ONES && context->num_frames != ALL_ONES &&
         direction_index < context->num_directions &&
         context->directions[direction_index].frames != nullptr;
}

}  // namespace

uint32_t quorvel_dither_threads_wanted(const quorvel_context *context, uint32_t direction_index) {
  if (!direction_can_be_dithered(context, direction_index)) return 0;
  return threads_for(context, context->directions[direction_index], ALL_ONES,
                     QUORVEL_PROGRAM_MEASURE);
}

int16_t quorvel_dither_direction(quorvel_context *context, uint32_t direction_index) {
  return quorvel_dither_direction_threads(context, direction_index, 1);
}

int16_t quorvel_dither_direction_threads(quorvel_context *context, uint32_t direction_index,
                                         uint32_t threads) {
  return quorvel_dither_direction_run(context, direction_index, {threads, 0, {}, {}});
}

int16_t quorvel_dither_direction_run(quorvel_context *context, uint32_t direction_index,
                                     const quorvel_dither_options &options) {
  return quorvel_dither_direction_measured(context, direction_index, options,
                                           QUORVEL_PROGRAM_MEASURE);
}

int16_t quorvel_dither_direction_sharing(quorvel_context *context, uint32_t direction_index,
                                         uint32_t threads, uint64_t pixels_per_thread) {
  return quorvel_dither_direction_run_sharing(context, direction_index, {threads, 0, {}, {}},
                                              pixels_per_thread);
}

int16_t quorvel_dither_direction_run_sharing(quorvel_context *context, uint32_t direction_index,
                                             const quorvel_dither_options &options,
                                             uint64_t pixels_per_thread) {
  return quorvel_dither_direction_measured(
      context, direction_index, options,
      {pixels_per_thread, pixels_per_thread * QUORVEL_SMALL_FRAME_SHARES});
}

int16_t quorvel_dither_direction_measured(quorvel_context *context, uint32_t direction_index,
                                          const quorvel_dither_options &options,
                                          const quorvel_work_measure &measure) {
  const uint32_t threads = options.threads;
  const uint64_t pixels_per_thread = measure.pixels_per_thread;
  if (!direction_can_be_dithered(context, direction_index)) return -1;
  quorvel_direction &direction = context->directions[direction_index];
  // Progress lines: a console that takes no text has nowhere to be told so.
  (void)std::fprintf(stderr, "\nAnimation is %i frames\n", static_cast<int>(context->num_frames));
  (void)std::fflush(stderr);
  std::memset(direction.colors_used, 0, sizeof direction.colors_used);

  quorvel_dither_shared shared{};
  shared.context = context;
  shared.direction = &direction;
  if (options.squares_as_written)
    quorvel_target_colors_init_with_squares(&shared.target_colors, context);
  else
    quorvel_target_colors_init(&shared.target_colors, context);
  // One search index for all the threads; its pool of lists is touched only
  // as far as the lists fill it.
  const std::unique_ptr<quorvel_target_search> search(new (std::nothrow) quorvel_target_search);
  if (search) quorvel_target_search_init(search.get(), &shared.target_colors);
  shared.search = search.get();
  shared.errors_cannot_wrap = quorvel_errors_cannot_wrap(context);
  shared.answers_cached = direction_pixels(*context, direction) >= measure.least_pixels_cached;

  // The pool's threads beside this one, each with a workspace of its own;
  // with no memory for the workspaces, this thread alone.
  uint32_t workers = threads_for(context, direction, threads, measure) - 1;
  std::unique_ptr<quorvel_dither_workspace[]> workspaces(
      new (std::nothrow) quorvel_dither_workspace[workers + 1]());
  quorvel_dither_workspace single{};
  if (!workspaces) workers = 0;
  // Frames that share pixels are walked and finished one after another.
  if (workers > 0 && !frames_apart(*context, direction)) workers = 0;
  quorvel_dither_workspace *workspace = workspaces ? workspaces.get() : &single;
  shared.many_threads = workers > 0;
  quorvel_nearest_cache nearest_cache;
  quorvel_nearest_cache_init(&nearest_cache, shared.many_threads);
  shared.nearest_cache = &nearest_cache;
  const frame_finishing finishing{&direction, options.done};
  const quorvel_row_tasks tasks{finish_task, &finishing, context->num_frames};
  quorvel_row_pool pool;
  // Threads that outnumber the CPUs do not wait on the spot.
  const bool spin = options.cpus == 0 || workers + 1 <= options.cpus;
  workers = quorvel_row_pool_start(&pool, workers, spin, &tasks, options.start);

  // A large frame's rows of cells are shared out over the threads, and the
  // frame is finished by one of the pool's threads while this one goes on
  // with the next; consecutive small frames are walked whole, a few for
  // each thread at a time. Alone, this thread walks and finishes every
  // frame in turn.
  const uint32_t most_in_batch = 4 * (workers + 1);
  uint32_t f = 0;
  while (f < context->num_frames) {
    quorvel_frame &frame = direction.frames[f];
    const bool shared_out = workers > 0 && walked(frame) && quorvel_rows_apart(frame) &&
                            worth_sharing(frame, pixels_per_thread);
    if (shared_out) {
      print_progress(f, context->num_frames);
      const frame_grid grid = grid_of(&frame, direction.box);
      const bool clears_rows = whole_rows_apart(frame);
      const quorvel_frame_hook &hook = options.done;
      const bool bands = clears_rows && hook.bands_begin != nullptr && hook.band_done != nullptr &&
                         hook.bands_begin(hook.user, f, grid.num_rows);
      const frame_walk walk{&shared, workspace, grid, f, clears_rows, bands ? &hook : nullptr};
      quorvel_row_pool_run(&pool, {walk_row_job, &walk, walk.grid.num_rows});
      quorvel_row_pool_push_task(&pool, f);
      ++f;
      continue;
    }
    uint32_t end = f + 1;
    if (workers > 0) {
      while (end < context->num_frames && end - f < most_in_batch) {
        const quorvel_frame &next = direction.frames[end];
        if (walked(next) && quorvel_rows_apart(next) && worth_sharing(next, pixels_per_thread)) break;
        ++end;
      }
    }
    for (uint32_t b = f; b < end; ++b) print_progress(b, context->num_frames);
    const frame_batch batch{&shared, workspace, &finishing, f};
    quorvel_row_pool_run(&pool, {walk_batch_job, &batch, end - f});
    f = end;
  }
  quorvel_row_pool_finish_tasks(&pool);
  quorvel_row_pool_stop(&pool);

  for (uint32_t i = 0; i <= workers; ++i) {
    for (int c = 0; c < 256; ++c) direction.colors_used[c] |= workspace[i].colors_used[c];
    quorvel_workspace_close(&workspace[i]);
  }
  quorvel_nearest_cache_close(&nearest_cache);
  print_colors_used(direction);
  return 0;
}
