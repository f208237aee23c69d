// Cell colour reduction: a candidate set of at most four target colours from
// the cell's sorted, group-averaged channels, the error of a set, and the
// remap of the cell's pixels to a set, all worked out from the cell's
// samples (cell_samples.cpp).
#include "cell_work.h"

#include <cstring>

#include "byte_lanes.h"
#include "held_colors.h"
#include "transparency.h"

namespace {

// Group bounds and divisions, worked out once: group g of n groups over k
// sorted values starts at begin[k][n][g] = g*k/n (and begin[k][n][n] = k),
// and a sum of d values divided by d, remainder discarded, is
// (sum * reciprocal[d]) >> 32 for every sum a cell can hold.
struct group_tables {
  uint8_t begin[QUORVEL_MAX_CELL_PIXELS + 1][QUORVEL_MAX_CELL_PIXELS + 1]
               [QUORVEL_MAX_CELL_PIXELS + 1];
  uint64_t reciprocal[QUORVEL_MAX_CELL_PIXELS + 1];
  uint8_t in_order[QUORVEL_MAX_CELL_PIXELS];  // 0, 1, 2, ...: group g is span g
};

constexpr group_tables make_group_tables() {
  group_tables t{};
  for (int k = 0; k <= QUORVEL_MAX_CELL_PIXELS; ++k)
    for (int n = 1; n <= k; ++n)
      for (int g = 0; g <= n; ++g) t.begin[k][n][g] = static_cast<uint8_t>(g * k / n);
  for (uint64_t d = 1; d <= QUORVEL_MAX_CELL_PIXELS; ++d)
    t.reciprocal[d] = ((uint64_t{1} << 32) + d - 1) / d;
  for (int g = 0; g < QUORVEL_MAX_CELL_PIXELS; ++g) t.in_order[g] = static_cast<uint8_t>(g);
  return t;
}

constexpr group_tables GROUPS = make_group_tables();
constexpr uint32_t MAX_CELL_SUM = 255 * QUORVEL_MAX_CELL_PIXELS;

constexpr bool reciprocals_divide_exactly() {
  for (uint64_t d = 1; d <= QUORVEL_MAX_CELL_PIXELS; ++d)
    for (uint64_t sum = 0; sum <= MAX_CELL_SUM; ++sum)
      if (((sum * GROUPS.reciprocal[d]) >> 32) != sum / d) return false;
  return true;
}
static_assert(reciprocals_divide_exactly(), "group averages must truncate exactly");

// The direction walk tries the group counts of a cell in a row, from a first
// count (3 or 4) upwards, and the counts share many group spans [begin, end)
// of the sorted values. For every first count and every number k of values,
// the spans are numbered in the order the tries meet them: group g of n groups
// is span id[f][k][n][g] (f = first count - 3), running from begin[f][k][id]
// to end[f][k][id], and the tries up to n groups have met the spans numbered
// below met[f][k][n]. The tries start at min(first count, k) groups.
struct try_plan_tables {
  static constexpr int K = QUORVEL_MAX_CELL_PIXELS;
  uint8_t id[2][K + 1][K + 1][K];
  uint8_t begin[2][K + 1][QUORVEL_MAX_GROUP_SPANS];
  uint8_t end[2][K + 1][QUORVEL_MAX_GROUP_SPANS];
  uint8_t met[2][K + 1][K + 1];
  int most_spans;
};

constexpr try_plan_tables make_try_plan_tables() {
  try_plan_tables t{};
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k <= try_plan_tables::K; ++k) {
      uint8_t id_of[try_plan_tables::K + 1][try_plan_tables::K + 1]{};
      int spans = 0;
      const int start = (f + 3) < k ? f + 3 : k;
      for (int n = start < 1 ? 1 : start; n <= k; ++n) {
        for (int g = 0; g < n; ++g) {
          const int begin = GROUPS.begin[k][n][g], end = GROUPS.begin[k][n][g + 1];
          if (id_of[begin][end] == 0) {
            if (spans < QUORVEL_MAX_GROUP_SPANS) {
              t.begin[f][k][spans] = static_cast<uint8_t>(begin);
              t.end[f][k][spans] = static_cast<uint8_t>(end);
            }
            id_of[begin][end] = static_cast<uint8_t>(++spans);
          }
          t.id[f][k][n][g] = static_cast<uint8_t>(id_of[begin][end] - 1);
        }
        t.met[f][k][n] = static_cast<uint8_t>(spans);
      }
      if (spans > t.most_spans) t.most_spans = spans;
    }
  }
  return t;
}

constexpr try_plan_tables PLANS = make_try_plan_tables();
static_assert(PLANS.most_spans <= QUORVEL_MAX_GROUP_SPANS, "every span needs its own slot");

// Integer average of sorted positions [begin, end) of one channel, remainder
// discarded.
uint8_t group_average(const quorvel_cell_samples &samples, int channel, int32_t begin,
                      int32_t end) {
  const uint64_t total =
      static_cast<uint64_t>(samples.sum[end][channel] - samples.sum[begin][channel]);
  return static_cast<uint8_t>((total * GROUPS.reciprocal[end - begin]) >> 32);
}

// Places the candidates of groups 0 to groups-1, in order, into the record's
// set: a candidate already placed adds nothing unless it is target colour 0,
// and a fifth entry fails the set (-1, with the four placed kept).
template <typename CandidateOf>
int16_t place_candidates(quorvel_cell *cell, bool has_transparent, int32_t groups,
                         CandidateOf candidate_of) {
  int16_t count = has_transparent ? 1 : 0;
  // The entries placed, a byte each from the lowest; the transparent slot's
  // 0 is already there.
  uint32_t placed = 0;
  for (int32_t g = 0; g < groups; ++g) {
    const uint32_t candidate = candidate_of(g);
    // Bytes past the entry count are 0, so they never match a candidate that
    // is not 0; a zero byte of placed ^ candidate marks an equal entry.
    const uint32_t diff = placed ^ (candidate * 0x01010101u);
    const uint32_t zero_bytes = (diff - 0x01010101u) & ~diff & 0x80808080u;
    // 1 when some byte is zero, and 1 when the candidate is not 0, by carries.
    const uint32_t equal_entry = static_cast<uint32_t>((uint64_t{zero_bytes} + 0xFFFFFFFFu) >> 32);
    const uint32_t not_zero = (candidate + 255) >> 8;
    const uint32_t adds = 1 - (equal_entry & not_zero);
    if (adds & (count == 4)) {
      std::memcpy(cell->colors, &placed, sizeof placed);
      cell->num_colors = 4;
      return -1;
    }
    const uint32_t shift = 8u * static_cast<uint32_t>(count);
    placed |= static_cast<uint32_t>(uint64_t{candidate} * adds << shift);
    count = static_cast<int16_t>(count + static_cast<int16_t>(adds));
  }
  std::memcpy(cell->colors, &placed, sizeof placed);
  cell->num_colors = count;
  return count;
}

#if defined(__SSE2__)
// The same placing for at most 16 groups at once, their candidates in the
// bytes of `low` (groups 0-7) and `high` (8-15): an entry is placed for every
// group whose candidate is 0 or not held by an earlier group, in group order.
int16_t place_candidate_lanes(quorvel_cell *cell, bool has_transparent, int32_t groups,
                              uint64_t low, uint64_t high) {
  const __m128i lanes = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  const uint32_t zeros =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128())));
  uint32_t entries = (~quorvel_lanes::repeated_lanes(lanes) | zeros) & ((1u << groups) - 1);
  int16_t count = has_transparent ? 1 : 0;
  uint32_t placed = 0;
  for (; entries != 0; entries &= entries - 1) {
    if (count == 4) {
      std::memcpy(cell->colors, &placed, sizeof placed);
      cell->num_colors = 4;
      return -1;
    }
    const uint32_t lane = static_cast<uint32_t>(__builtin_ctz(entries));
    const uint64_t word = lane < 8 ? low : high;
    const uint32_t candidate = static_cast<uint32_t>(word >> (8 * (lane & 7))) & 0xFF;
    placed |= candidate << (8 * count);
    ++count;
  }
  std::memcpy(cell->colors, &placed, sizeof placed);
  cell->num_colors = count;
  return count;
}
#endif

// The spans of one candidate set's groups: group g covers span ids[g], the
// sorted positions from begin[ids[g]] up to but not including end[ids[g]];
// the spans numbered below `count` are this set's and those met before it.
struct group_spans {
  const uint8_t *begin, *end, *ids;
  int count;
};

// The one way a candidate set is built, for a single group count and for
// the walk's counts in a row alike: the nearest colours of the spans from
// `known` on (those below are in `candidate` already), then the groups'
// candidates placed in order.
int16_t build_candidate_set(quorvel_cell *cell, const quorvel_cell_samples &samples,
                            int32_t groups, const group_spans &spans, int known,
                            uint8_t *candidate, const quorvel_nearest_finder &finder) {
  uint32_t rgb[QUORVEL_MAX_CELL_PIXELS];  // the new spans are some of the groups
  for (int id = known; id < spans.count; ++id) {
    const int32_t begin = spans.begin[id], end = spans.end[id];
    rgb[id - known] = (uint32_t{group_average(samples, 0, begin, end)} << 16) |
                      (uint32_t{group_average(samples, 1, begin, end)} << 8) |
                      group_average(samples, 2, begin, end);
  }
  finder.find_all(cell->context, rgb, spans.count - known, candidate + known);
#if defined(__SSE2__)
  if (groups <= 16) {
    uint64_t low = 0, high = 0;
    for (int32_t g = 0; g < groups && g < 8; ++g)
      low |= uint64_t{candidate[spans.ids[g]]} << (8 * g);
    for (int32_t g = 8; g < groups; ++g)
      high |= uint64_t{candidate[spans.ids[g]]} << (8 * (g - 8));
    return place_candidate_lanes(cell, samples.has_transparent, groups, low, high);
  }
#endif
  return place_candidates(cell, samples.has_transparent, groups,
                          [&](int32_t g) { return uint32_t{candidate[spans.ids[g]]}; });
}

// The member choice without branches on the distances: each entry's distance
// is shifted left three bits with the entry's place (1 to 4) below it, so that
// the least key is the least distance and, among equal distances, the
// earliest entry. The search starts from 2147483647 with place 0, which
// stands for target colour 0: an entry beats it only at a smaller distance.
// Places of entries a pixel may not take hold the largest key.
struct member_chooser {
  uint8_t entries[4] = {0, 0, 0, 0};
  uint64_t unused[4] = {0, 0, 0, 0};
  uint8_t choice_at[5] = {0, 0, 0, 0, 0};  // the target colour of each place

  explicit member_chooser(const quorvel_cell *cell) {
    const int count = cell->num_colors < 4 ? cell->num_colors : 4;
    int n = 0;
    for (int i = 0; i < count; ++i)
      if (!quorvel_is_transparent(cell->context, cell->colors[i]))
        entries[n++] = cell->colors[i];
    for (int m = 0; m < 4; ++m) {
      unused[m] = m < n ? 0 : ~uint64_t{0};
      choice_at[m + 1] = entries[m];
    }
  }

  uint8_t member(const uint32_t *dist_row) const {
    uint64_t best = uint64_t{QUORVEL_NO_DIST} << 3;
    for (int m = 0; m < 4; ++m) {
      const uint64_t key = ((uint64_t{dist_row[entries[m]]} << 3) | uint64_t(m + 1)) | unused[m];
      best = key < best ? key : best;
    }
    return choice_at[best & 7];
  }
};

// The member of the record's set for each of the cell's distinct colours.
void members_of_colors(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                        uint8_t *member) {
  const member_chooser chooser(cell);
  for (int i = 0; i < samples.num_colors; ++i)
    member[i] = chooser.member(cell->context->dist[samples.color[i]]);
}

// The error sum over the distinct colours, with each colour's member; with
// `stop_at_bound` it ends once the sum reaches `bound`.
template <bool stop_at_bound>
uint32_t samples_error(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                       uint32_t bound, uint8_t *member) {
  const quorvel_context *context = cell->context;
  const member_chooser chooser(cell);
  uint32_t error = 0;
  for (int i = 0; i < samples.num_colors; ++i) {
    const uint8_t p = samples.color[i];
    member[i] = chooser.member(context->dist[p]);
    error += samples.pixels_of[i] * context->absdist[p][member[i]];
    if (stop_at_bound && error >= bound) break;
  }
  return error;
}

}  // namespace

namespace {

// Whether no entry of the row's 256 exceeds `most`; four at a time, as the
// rows of many colours are read.
bool row_below(const uint32_t *row, uint32_t most) {
#if defined(__SSE2__)
  // Unsigned order is signed order once the top bits are flipped.
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i bound = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(most)), flip);
  __m128i over = _mm_setzero_si128();
  for (int i = 0; i < 256; i += 4) {
    const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
    over = _mm_or_si128(over, _mm_cmpgt_epi32(_mm_xor_si128(entries, flip), bound));
  }
  return _mm_movemask_epi8(over) == 0;
#else
  for (int i = 0; i < 256; ++i)
    if (row[i] > most) return false;
  return true;
#endif
}

}  // namespace

// Only the rows of colours that pixels hold are ever summed: on small frames
// those alone are read, as the others may be pages never touched.
bool quorvel_errors_cannot_wrap(const quorvel_context *context) {
  bool held[256] = {};
  bool every = context->num_directions == 0;
  for (uint32_t d = 0; d < context->num_directions && !every; ++d)
    every = !quorvel_find_held_colors(context, d, held);
  const uint32_t most = 0xFFFFFFFFu / QUORVEL_MAX_CELL_PIXELS;
  for (int s = 0; s < 256; ++s)
    if ((every || held[s]) && !row_below(context->absdist[s], most)) return false;
  return true;
}

bool quorvel_cell_fits(const quorvel_cell *cell) {
  return cell->width <= QUORVEL_MAX_CELL_SIDE && cell->height <= QUORVEL_MAX_CELL_SIDE;
}

void quorvel_group_tries::start(int32_t first_size) {
  plan = first_size == 3 ? 0 : 1;
  met = 0;
}

int16_t quorvel_group_tries::build(quorvel_cell *cell, const quorvel_cell_samples &samples,
                                   int32_t size, const quorvel_nearest_finder &finder) {
  const int k = samples.count;
  const int groups = size > k ? k : size;
  const group_spans spans{PLANS.begin[plan][k], PLANS.end[plan][k], PLANS.id[plan][k][groups],
                          PLANS.met[plan][k][groups]};
  const int16_t result = build_candidate_set(cell, samples, groups, spans, met, candidate, finder);
  met = spans.count;
  return result;
}

// A single group count: its groups are spans 0 to groups-1 in order, and
// span g ends where span g+1 begins.
int16_t quorvel_cell_candidates(quorvel_cell *cell, int32_t size) {
  if (cell == nullptr || size < 1 || size > QUORVEL_MAX_CELL_PIXELS || cell->context == nullptr ||
      cell->direction == nullptr || cell->frame == nullptr || !quorvel_cell_fits(cell))
    return -1;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  const int32_t k = samples.count;
  const int32_t groups = size > k ? k : size;
  const uint8_t *bounds = GROUPS.begin[k][groups];
  const group_spans spans{bounds, bounds + 1, GROUPS.in_order, groups};
  uint8_t candidate[QUORVEL_MAX_CELL_PIXELS];
  return build_candidate_set(cell, samples, groups, spans, 0, candidate, quorvel_nearest_finder{});
}

uint32_t quorvel_samples_error(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                               uint8_t *member) {
  return samples_error<false>(cell, samples, 0, member);
}

uint32_t quorvel_samples_error_below(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                                     uint32_t bound, uint8_t *member) {
  return samples_error<true>(cell, samples, bound, member);
}

void quorvel_samples_remap_to(quorvel_cell *cell, const quorvel_cell_samples &samples,
                              const uint8_t *member, uint8_t *colors_used) {
  const quorvel_context *context = cell->context;
  for (int i = 0; i < samples.num_colors; ++i) colors_used[member[i]] = 255;
  if (samples.has_transparent) colors_used[0] = 255;
  for (int32_t y = 0; y < cell->height; ++y) {
    uint8_t *row = cell->rows[y];
    for (int32_t x = 0; x < cell->width; ++x)
      row[x] = quorvel_is_transparent(context, row[x]) ? 0 : member[samples.slot_of[row[x]]];
  }
}

// The pixel-level operations measure and remap through the cell's distinct
// colours, as the direction walk does.
uint32_t quorvel_cell_error(const quorvel_cell *cell) {
  if (cell == nullptr || cell->context == nullptr || !quorvel_cell_fits(cell)) return 0xFFFFFFFFu;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  uint8_t member[QUORVEL_MAX_CELL_PIXELS];
  return quorvel_samples_error(cell, samples, member);
}

int16_t quorvel_cell_remap(quorvel_cell *cell) {
  if (cell == nullptr) return -1;
  if (cell->height <= 0) return 0;
  if (cell->context == nullptr || cell->direction == nullptr || !quorvel_cell_fits(cell)) return -1;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  uint8_t member[QUORVEL_MAX_CELL_PIXELS];
  members_of_colors(cell, samples, member);
  quorvel_samples_remap_to(cell, samples, member, cell->direction->colors_used);
  return 0;
}
