// Direction dithering: walks every frame of a direction over the 4x4 cell grid
// aligned to the direction's box, reduces every cell to at most four target
// colours and clears everything outside the frame's content box to 0.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cell_work.h"

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr int CELL_SIDE = 4;

// The nearest-colour search and its answers, kept for one call of the stage.
quorvel_target_colors g_target_colors;
quorvel_target_search g_search;
quorvel_nearest_cache g_nearest_cache;

// Within one call of the stage the outcome of a reduced cell depends only on
// its size and its source pixels, and such cells repeat across the frames of
// an animation (a still background, say), so outcomes are remembered.
struct cell_key {
  uint8_t width, height;
  uint8_t pixels[QUORVEL_MAX_CELL_PIXELS];  // row by row, zero after the last
};

struct cell_memo_entry {
  bool used;
  cell_key key;
  uint8_t result[QUORVEL_MAX_CELL_PIXELS];
};

constexpr int CELL_MEMO_BITS = 13;
cell_memo_entry g_cell_memo[1 << CELL_MEMO_BITS];

// Copies one row of a cell; rows of 4, nearly all of them, in one move.
void copy_cell_row(uint8_t *to, const uint8_t *from, int32_t width) {
  if (width == 4)
    std::memcpy(to, from, 4);
  else
    std::memcpy(to, from, static_cast<size_t>(width));
}

cell_key key_of(const quorvel_cell &cell) {
  cell_key key{};
  key.width = static_cast<uint8_t>(cell.width);
  key.height = static_cast<uint8_t>(cell.height);
  uint8_t *out = key.pixels;
  for (int32_t i = 0; i < cell.height; ++i, out += cell.width)
    copy_cell_row(out, cell.rows[i], cell.width);
  return key;
}

cell_memo_entry &memo_slot(const cell_key &key) {
  static_assert(sizeof key <= 32, "a key is hashed as four words");
  uint64_t words[4] = {0, 0, 0, 0};
  std::memcpy(words, &key, sizeof key);
  uint64_t hash = 0;
  for (uint64_t w : words) hash = (hash ^ w) * 0x9E3779B97F4A7C15ull;
  return g_cell_memo[hash >> (64 - CELL_MEMO_BITS)];
}

// Writes a remembered outcome into the cell and marks its colours used.
void apply_outcome(quorvel_cell *cell, const uint8_t *result) {
  uint8_t *colors_used = cell->direction->colors_used;
  for (int32_t i = 0; i < cell->height; ++i, result += cell->width) {
    copy_cell_row(cell->rows[i], result, cell->width);
    for (int32_t j = 0; j < cell->width; ++j) colors_used[result[j]] = 255;
  }
}

void remember_outcome(const quorvel_cell &cell, cell_memo_entry *entry, const cell_key &key) {
  entry->used = true;
  entry->key = key;
  uint8_t *out = entry->result;
  for (int32_t i = 0; i < cell.height; ++i, out += cell.width)
    copy_cell_row(out, cell.rows[i], cell.width);
}

// Target colours marked by the cell being counted: a colour counts once per
// cell, when its mark is not yet the cell's. Marks run from 1 to 255 and the
// table is cleared when they start over.
uint8_t g_marked[256];
uint8_t g_mark;

uint8_t next_cell_mark() {
  if (++g_mark == 0) {
    std::memset(g_marked, 0, sizeof g_marked);
    g_mark = 1;
  }
  return g_mark;
}

// Maps the cell's pixels through `nearest` into `mapped`, row by row, and
// counts the distinct mapped colours.
int count_mapped_by_marks(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                          bool *has_color_zero) {
  const uint8_t mark = next_cell_mark();
  int num_distinct = 0;
  for (int32_t i = 0; i < cell.height; ++i) {
    const uint8_t *row = cell.rows[i];
    for (int32_t j = 0; j < cell.width; ++j) {
      const uint8_t target = nearest[row[j]];
      *mapped++ = target;
      num_distinct += g_marked[target] != mark ? 1 : 0;
      g_marked[target] = mark;
    }
  }
  *has_color_zero = g_marked[0] == mark;
  return num_distinct;
}

#if defined(__SSE2__)
// Byte lanes of `v` equal to some lane r places before them.
template <int R>
__m128i equal_to_lane_before(__m128i v) {
  const __m128i later = _mm_slli_si128(_mm_set1_epi8(-1), R);  // lanes R to 15
  return _mm_and_si128(_mm_cmpeq_epi8(v, _mm_slli_si128(v, R)), later);
}

template <int... R>
__m128i repeats_of_lanes(__m128i v, std::integer_sequence<int, R...>) {
  __m128i repeats = _mm_setzero_si128();
  ((repeats = _mm_or_si128(repeats, equal_to_lane_before<R + 1>(v))), ...);
  return repeats;
}

int bits_set_16(uint32_t bits) {
  bits = bits - ((bits >> 1) & 0x5555u);
  bits = (bits & 0x3333u) + ((bits >> 2) & 0x3333u);
  bits = (bits + (bits >> 4)) & 0x0F0Fu;
  return static_cast<int>((bits + (bits >> 8)) & 0x1Fu);
}

// The same for a 4x4 cell, its sixteen mapped colours in one vector: a lane
// counts unless an earlier lane holds the same colour.
int count_mapped(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                 bool *has_color_zero) {
  if (cell.width != 4 || cell.height != 4)
    return count_mapped_by_marks(cell, nearest, mapped, has_color_zero);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) mapped[4 * i + j] = nearest[cell.rows[i][j]];
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mapped));
  const __m128i repeats = repeats_of_lanes(v, std::make_integer_sequence<int, 15>{});
  *has_color_zero = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0;
  return 16 - bits_set_16(static_cast<uint32_t>(_mm_movemask_epi8(repeats)));
}
#else
int count_mapped(const quorvel_cell &cell, const uint8_t *nearest, uint8_t *mapped,
                 bool *has_color_zero) {
  return count_mapped_by_marks(cell, nearest, mapped, has_color_zero);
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

// What the reduction of every cell of one call shares.
struct reduction_setup {
  quorvel_nearest_finder finder;
  bool errors_cannot_wrap;
};

// Tries 3 or 4, then more, groups and keeps the set of smallest error; the
// first count that cannot be held in four colours ends the search. The
// cell's samples are the same for every count, so they are collected once.
void reduce_cell(quorvel_cell *cell, bool has_color_zero, const reduction_setup &setup) {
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
    const int16_t count = tries.build(cell, samples, s, setup.finder);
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
    const uint32_t error = setup.errors_cannot_wrap
                               ? quorvel_samples_error_below(cell, samples, best_error, trial)
                               : quorvel_samples_error(cell, samples, trial);
    if (error < best_error) {
      best_error = error;
      best = 1 - best;
    }
  }
  quorvel_samples_remap_to(cell, samples, members[best]);
}

// A cell whose pixels map to at most four target colours takes those colours;
// any other cell is reduced. Target colour 0 among the mapped colours makes
// the reduction start at three groups.
void process_cell(quorvel_cell *cell, quorvel_frame &frame, int32_t x, int32_t y, int32_t w,
                  int32_t h, const reduction_setup &setup) {
  const uint8_t *nearest = cell->context->nearest;
  cell->width = w;
  cell->height = h;
  for (int32_t i = 0; i < h; ++i) cell->rows[i] = frame.rows[y + i] + x;

  // The mapped colour of every pixel, row by row, and how many differ.
  uint8_t mapped[QUORVEL_MAX_CELL_PIXELS];
  bool has_color_zero;
  const int num_distinct = count_mapped(*cell, nearest, mapped, &has_color_zero);
  if (num_distinct > 4) {
    const cell_key key = key_of(*cell);
    cell_memo_entry &entry = memo_slot(key);
    if (entry.used && std::memcmp(&entry.key, &key, sizeof key) == 0) {
      apply_outcome(cell, entry.result);
      return;
    }
    reduce_cell(cell, has_color_zero, setup);
    remember_outcome(*cell, &entry, key);
    return;
  }
  uint8_t *colors_used = cell->direction->colors_used;
  for (int32_t i = 0; i < w * h; ++i) colors_used[mapped[i]] = 255;
  for (int32_t i = 0; i < h; ++i) copy_cell_row(cell->rows[i], mapped + i * w, w);
}

void walk_grid(quorvel_cell *cell, quorvel_frame &frame, const quorvel_box &box,
               const reduction_setup &setup) {
  const quorvel_box &content = frame.content;
  const int32_t px = phase(content.xmin, frame.cel.xmin, box.xmin);
  const int32_t py = phase(content.ymin, frame.cel.ymin, box.ymin);
  const int32_t fw = first_span(px, content.width);
  const int32_t fh = first_span(py, content.height);

  int32_t y = content.ymin, h = fh;
  int32_t x = content.xmin, w = fw;
  for (;;) {
    if (x + w == content.xmax) ++w;
    if (y + h == content.ymax) ++h;
    process_cell(cell, frame, x, y, w, h, setup);
    x += w;
    if (x > content.xmax) {
      x = content.xmin;
      w = fw;
      y += h;
      if (y > content.ymax) return;
      h = min32(content.ymax - y + 1, CELL_SIDE);
    } else {
      w = min32(content.xmax - x + 1, CELL_SIDE);
    }
  }
}

void clear_outside_content(quorvel_frame &frame) {
  const quorvel_box &c = frame.content;
  if (c.xmin == 0 && c.ymin == 0 && c.xmax == frame.cel.xmax && c.ymax == frame.cel.ymax) return;
  for (int32_t y = 0; y < frame.height; ++y) {
    uint8_t *row = frame.rows[y];
    if (y < c.ymin || y > c.ymax) {
      std::memset(row, 0, static_cast<size_t>(frame.width));
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(c.xmin));
    std::memset(row + c.xmax + 1, 0, static_cast<size_t>(frame.width - c.xmax - 1));
  }
}

void print_colors_used(const quorvel_direction &direction) {
  std::printf("\nColors used in direction :");
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) std::printf("\n   ");
    if (direction.colors_used[i])
      std::printf(" %03i", i);
    else
      std::printf(" ...");
  }
  std::printf("\n");
}

}  // namespace

int16_t quorvel_dither_direction(quorvel_context *context, uint32_t direction_index) {
  if (context == nullptr || context->directions == nullptr ||
      context->num_directions == ALL_ONES || context->num_frames == ALL_ONES ||
      direction_index >= context->num_directions ||
      context->directions[direction_index].frames == nullptr)
    return -1;
  quorvel_direction &direction = context->directions[direction_index];
  std::fprintf(stderr, "\nAnimation is %i frames\n", static_cast<int>(context->num_frames));
  std::fflush(stderr);
  std::memset(direction.colors_used, 0, sizeof direction.colors_used);

  quorvel_target_colors_init(&g_target_colors, context);
  quorvel_target_search_init(&g_search, &g_target_colors);
  quorvel_nearest_cache_clear(&g_nearest_cache);
  std::memset(g_cell_memo, 0, sizeof g_cell_memo);
  const reduction_setup setup{{&g_search, &g_nearest_cache}, quorvel_errors_cannot_wrap(context)};

  quorvel_cell cell{};
  cell.context = context;
  cell.direction = &direction;
  for (uint32_t f = 0; f < context->num_frames; ++f) {
    std::fprintf(stderr, "dithering frame %3i / %3i\n", static_cast<int>(f + 1),
                 static_cast<int>(context->num_frames));
    std::fflush(stderr);
    quorvel_frame &frame = direction.frames[f];
    // A frame without pixels is neither walked nor cleared: it has nothing to
    // read or write.
    if (frame.width <= 0 || frame.height <= 0 || frame.rows == nullptr) continue;
    if (!content_inside_frame(frame)) continue;
    cell.frame = &frame;
    walk_grid(&cell, frame, direction.box, setup);
    clear_outside_content(frame);
  }
  print_colors_used(direction);
  return 0;
}

int16_t quorvel_dither_direction_threads(quorvel_context *context, uint32_t direction_index,
                                         uint32_t threads) {
  (void)threads;  // one thread for now
  return quorvel_dither_direction(context, direction_index);
}
