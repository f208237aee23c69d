// Colour distance tables: weighted squared channel differences, the distance
// of every source colour to every target colour, and each source colour's
// nearest usable target colour.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_lanes.h"
#include "held_colors.h"
#include "quorvel.h"
#include "transparency.h"
#include "weighted_squares.h"

namespace {

// The transparent source colour maps to target colour 0 at distance 0; every
// other source colour of `mapped` is kept away from target colour 0 by the
// sentinels.
void map_transparent_color(quorvel_context *context, int s, const bool *mapped) {
  context->nearest[s] = 0;
  for (int k = 0; k < 256; ++k) {
    context->dist[s][k] = QUORVEL_NO_DIST;
    context->absdist[s][k] = QUORVEL_NO_ABSDIST;
    if (!mapped[k]) continue;
    context->dist[k][0] = QUORVEL_NO_DIST;
    context->absdist[k][0] = QUORVEL_NO_ABSDIST;
  }
  context->dist[s][0] = 0;
  context->absdist[s][0] = 0;
}

#if defined(__SSE2__)
// The target palette four colours at a time, as the rows are written: the
// red and green, and the blue and green, of each as 16-bit pairs, and a
// mask of the usable colours 1-255 (all ones in a usable colour's lane).
struct target_quads {
  static constexpr int COUNT = 256 / 4;
  struct quad {
    int16_t red_green[8];
    int16_t blue_green[8];
    uint32_t usable[4];
  };
  alignas(16) quad of[COUNT];
};

void split_targets(const quorvel_context *context, target_quads *targets) {
  for (int t = 0; t < 256; ++t) {
    target_quads::quad &quad = targets->of[t / 4];
    const int lane = t % 4;
    const int pair = 2 * lane;
    const uint8_t *dst = context->dst_palette[t];
    quad.red_green[pair] = dst[0];
    quad.red_green[pair + 1] = dst[1];
    quad.blue_green[pair] = dst[2];
    quad.blue_green[pair + 1] = dst[1];
    quad.usable[lane] = t > 0 && context->usable[t] != 0 ? 0xFFFFFFFFu : 0u;
  }
}

// Fills row s for the usable target colours 1-255, four at a time, and
// leaves the other entries as they were; ties go to the lowest index. The
// squared tables were just filled with the weighted squares, so the
// distances are computed from the channels: 76 dr^2 + 150 dg^2 + 28 db^2 as
// (76 dr^2 + 75 dg^2) + (28 db^2 + 75 dg^2), two multiply-adds of 16-bit
// pairs whose products all fit, and 76 |dr| + 150 |dg| + 28 |db| the same
// way. The nearest colour is the least key distance << 8 | index over the
// usable colours (compared as signed numbers after flipping the top bit);
// no key reaches all ones, which stands for none.
void map_opaque_color(quorvel_context *context, const target_quads &targets, int s) {
  const uint8_t *src = context->src_palette[s];
  const auto pairs = [](uint32_t a, uint32_t b) {
    return _mm_set1_epi32(static_cast<int>(a | (b << 16)));
  };
  const __m128i at_rg = pairs(src[0], src[1]), at_bg = pairs(src[2], src[1]);
  const __m128i square_rg = pairs(QUORVEL_WEIGHT_RED, QUORVEL_WEIGHT_GREEN / 2);
  const __m128i square_bg = pairs(QUORVEL_WEIGHT_BLUE, QUORVEL_WEIGHT_GREEN / 2);
  const __m128i abs_rg = pairs(QUORVEL_WEIGHT_RED, QUORVEL_WEIGHT_GREEN);
  const __m128i abs_bg = pairs(QUORVEL_WEIGHT_BLUE, 0);
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i lane_index = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i zero = _mm_setzero_si128();
  __m128i best = _mm_set1_epi32(0x7FFFFFFF);  // all ones, flipped
  __m128i *dist_row = reinterpret_cast<__m128i *>(context->dist[s]);
  __m128i *absdist_row = reinterpret_cast<__m128i *>(context->absdist[s]);
  for (int q = 0; q < target_quads::COUNT; ++q) {
    const target_quads::quad &quad = targets.of[q];
    const __m128i usable = _mm_load_si128(reinterpret_cast<const __m128i *>(quad.usable));
    const __m128i rg =
        _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(quad.red_green)), at_rg);
    const __m128i bg =
        _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(quad.blue_green)), at_bg);
    const __m128i dist = _mm_add_epi32(_mm_madd_epi16(rg, _mm_mullo_epi16(rg, square_rg)),
                                       _mm_madd_epi16(bg, _mm_mullo_epi16(bg, square_bg)));
    const __m128i rg_abs = _mm_max_epi16(rg, _mm_sub_epi16(zero, rg));
    const __m128i bg_abs = _mm_max_epi16(bg, _mm_sub_epi16(zero, bg));
    const __m128i absdist =
        _mm_add_epi32(_mm_madd_epi16(rg_abs, abs_rg), _mm_madd_epi16(bg_abs, abs_bg));
    const auto keep_unusable = [&usable](__m128i *row, __m128i fresh) {
      const __m128i old = _mm_loadu_si128(row);
      _mm_storeu_si128(row,
                       _mm_or_si128(_mm_and_si128(usable, fresh), _mm_andnot_si128(usable, old)));
    };
    keep_unusable(dist_row + q, dist);
    keep_unusable(absdist_row + q, absdist);
    const __m128i index = _mm_add_epi32(lane_index, _mm_set1_epi32(4 * q));
    const __m128i key = _mm_xor_si128(
        _mm_or_si128(_mm_and_si128(usable, _mm_or_si128(_mm_slli_epi32(dist, 8), index)),
                     _mm_andnot_si128(usable, _mm_set1_epi32(-1))),
        flip);
    best = quorvel_lanes::lesser_lanes(key, best);
  }
  const uint32_t key = static_cast<uint32_t>(quorvel_lanes::least_lane(best)) ^ 0x80000000u;
  context->nearest[s] = key == 0xFFFFFFFFu ? 0 : static_cast<uint8_t>(key);
}
#else
// The target palette split by channel, for loops over every target colour.
struct target_quads {
  int32_t red[256], green[256], blue[256];
};

void split_targets(const quorvel_context *context, target_quads *targets) {
  for (int t = 0; t < 256; ++t) {
    targets->red[t] = context->dst_palette[t][0];
    targets->green[t] = context->dst_palette[t][1];
    targets->blue[t] = context->dst_palette[t][2];
  }
}

uint32_t weighted_abs(int32_t delta, uint32_t weight) {
  return weight * static_cast<uint32_t>(delta < 0 ? -delta : delta);
}

// Fills row s for the usable target colours 1-255; ties go to the lowest
// index. The squared tables were just filled with the weighted squares, so
// the distances are computed from the channels, in a loop without branches
// over all 256 target colours, and then kept for the usable ones.
void map_opaque_color(quorvel_context *context, const target_quads &targets, int s) {
  const int32_t r = context->src_palette[s][0];
  const int32_t g = context->src_palette[s][1];
  const int32_t b = context->src_palette[s][2];
  uint32_t dist[256], absdist[256];
  for (int t = 0; t < 256; ++t) {
    dist[t] = quorvel_weighted_square(r - targets.red[t], QUORVEL_WEIGHT_RED) +
              quorvel_weighted_square(g - targets.green[t], QUORVEL_WEIGHT_GREEN) +
              quorvel_weighted_square(b - targets.blue[t], QUORVEL_WEIGHT_BLUE);
    absdist[t] = weighted_abs(r - targets.red[t], QUORVEL_WEIGHT_RED) +
                 weighted_abs(g - targets.green[t], QUORVEL_WEIGHT_GREEN) +
                 weighted_abs(b - targets.blue[t], QUORVEL_WEIGHT_BLUE);
  }
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int t = 1; t < 256; ++t) {
    if (!context->usable[t]) continue;
    context->dist[s][t] = dist[t];
    context->absdist[s][t] = absdist[t];
    if (dist[t] < best) {
      best = dist[t];
      choice = static_cast<uint8_t>(t);
    }
  }
  context->nearest[s] = choice;
}
#endif

}  // namespace

int16_t quorvel_init_sq_tables(quorvel_context *context) {
  if (context == nullptr) return -1;
  const quorvel_weighted_square_line red(QUORVEL_WEIGHT_RED), green(QUORVEL_WEIGHT_GREEN),
      blue(QUORVEL_WEIGHT_BLUE);
  // A row that already holds its squares is not written: a context made by
  // quorvel_context_with_squares keeps its pages as they are.
  const auto fill = [](uint32_t *row, const uint32_t *squares) {
    if (std::memcmp(row, squares, 256 * sizeof *row) != 0)
      std::memcpy(row, squares, 256 * sizeof *row);
  };
  for (int a = 0; a < 256; ++a) {
    fill(context->sq_red[a], red.row(a));
    fill(context->sq_green[a], green.row(a));
    fill(context->sq_blue[a], blue.row(a));
  }
  return 0;
}

namespace {

// The rows and nearest entries of the source colours flagged in `mapped`.
void map_colors(quorvel_context *context, const bool *mapped) {
  target_quads targets;
  split_targets(context, &targets);
  for (int s = 0; s < 256; ++s) {
    if (!mapped[s]) continue;
    if (quorvel_is_transparent(context, static_cast<uint8_t>(s)))
      map_transparent_color(context, s, mapped);
    else
      map_opaque_color(context, targets, s);
  }
}

// The most frames whose memory is checked apart, on the stack.
constexpr uint32_t MOST_FRAMES_CHECKED_APART = 256;

struct memory_span {
  uintptr_t begin, end;
};

// Whether the frame's rows go up (or down) in memory by at least its width
// each, so that no two rows share a pixel; `span` is then the memory they
// lie in.
bool rows_apart(const quorvel_frame &frame, memory_span *span) {
  const uintptr_t width = static_cast<uintptr_t>(frame.width);
  bool up = true, down = true;
  for (int32_t y = 0; y + 1 < frame.height; ++y) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(frame.rows[y]);
    const uintptr_t b = reinterpret_cast<uintptr_t>(frame.rows[y + 1]);
    up = up && b >= a && b - a >= width;
    down = down && a >= b && a - b >= width;
  }
  const uintptr_t first = reinterpret_cast<uintptr_t>(frame.rows[0]);
  const uintptr_t last = reinterpret_cast<uintptr_t>(frame.rows[frame.height - 1]);
  span->begin = up ? first : last;
  span->end = (up ? last : first) + width;
  return up || down;
}

}  // namespace

bool quorvel_find_held_colors(const quorvel_context *context, uint32_t direction, bool *held) {
  if (direction >= context->num_directions || context->directions == nullptr) return false;
  const quorvel_direction &d = context->directions[direction];
  if (context->num_frames > 0 && d.frames == nullptr) return false;
  if (context->num_frames > MOST_FRAMES_CHECKED_APART) return false;
  // The frames' sizes and memory first, so that large frames cost no pixel
  // read.
  uint64_t pixels = 0;
  memory_span spans[MOST_FRAMES_CHECKED_APART];
  uint32_t num_spans = 0;
  for (uint32_t f = 0; f < context->num_frames; ++f) {
    const quorvel_frame &frame = d.frames[f];
    if (frame.width < 0 || frame.height < 0) return false;
    if (frame.width == 0 || frame.height == 0) continue;
    if (frame.rows == nullptr) return false;
    pixels += uint64_t(frame.width) * uint64_t(frame.height);
    if (pixels > QUORVEL_HELD_COLORS_MOST_PIXELS) return false;
    if (!rows_apart(frame, &spans[num_spans++])) return false;
  }
  std::sort(spans, spans + num_spans,
            [](const memory_span &a, const memory_span &b) { return a.begin < b.begin; });
  for (uint32_t i = 1; i < num_spans; ++i)
    if (spans[i].begin < spans[i - 1].end) return false;
  for (uint32_t f = 0; f < context->num_frames; ++f) {
    const quorvel_frame &frame = d.frames[f];
    for (int32_t y = 0; y < frame.height && frame.width > 0; ++y) {
      const uint8_t *row = frame.rows[y];
      for (int32_t x = 0; x < frame.width; ++x) held[row[x]] = true;
    }
  }
  return true;
}

int16_t quorvel_map_img2dcc(quorvel_context *context) {
  if (context == nullptr) return -1;
  if (quorvel_init_sq_tables(context) != 0) return -1;
  bool every[256];
  for (bool &b : every) b = true;
  map_colors(context, every);
  return 0;
}

int16_t quorvel_direction_rows(const quorvel_context *context, uint32_t direction, bool *rows) {
  if (context == nullptr) return -1;
  for (int s = 0; s < 256; ++s) rows[s] = false;
  if (quorvel_find_held_colors(context, direction, rows)) {
    // The transparent colour is mapped whether a pixel holds it or not: its
    // mapping also puts the sentinels in column 0 of the other rows.
    for (int s = 0; s < 256; ++s)
      if (quorvel_is_transparent(context, static_cast<uint8_t>(s))) rows[s] = true;
  } else {
    for (int s = 0; s < 256; ++s) rows[s] = true;
  }
  return 0;
}

int16_t quorvel_map_rows(quorvel_context *context, const bool *rows) {
  if (context == nullptr) return -1;
  map_colors(context, rows);
  return 0;
}

int16_t quorvel_map_direction_colors(quorvel_context *context, uint32_t direction) {
  bool rows[256];
  if (quorvel_direction_rows(context, direction, rows) != 0) return -1;
  return quorvel_map_rows(context, rows);
}
