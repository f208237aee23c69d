// Cell colour reduction: a candidate set of at most four target colours from
// the cell's sorted, group-averaged channels, the error of a set, and the
// remap of the cell's pixels to a set.
#include "cell_work.h"

namespace {

bool is_transparent(const quorvel_context *context, uint8_t pixel) {
  return int32_t{pixel} == int32_t{context->transparent};
}

// Group bounds and divisions, worked out once: group g of n groups over k
// sorted values starts at begin[k][n][g] = g*k/n (and begin[k][n][n] = k),
// and a sum of d values divided by d, remainder discarded, is
// (sum * reciprocal[d]) >> 32 for every sum a cell can hold.
struct group_tables {
  uint8_t begin[QUORVEL_MAX_CELL_PIXELS + 1][QUORVEL_MAX_CELL_PIXELS + 1]
               [QUORVEL_MAX_CELL_PIXELS + 1];
  uint64_t reciprocal[QUORVEL_MAX_CELL_PIXELS + 1];
};

constexpr group_tables make_group_tables() {
  group_tables t{};
  for (int k = 0; k <= QUORVEL_MAX_CELL_PIXELS; ++k)
    for (int n = 1; n <= k; ++n)
      for (int g = 0; g <= n; ++g) t.begin[k][n][g] = static_cast<uint8_t>(g * k / n);
  for (uint64_t d = 1; d <= QUORVEL_MAX_CELL_PIXELS; ++d)
    t.reciprocal[d] = ((uint64_t{1} << 32) + d - 1) / d;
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

// Integer average of sorted positions [begin, end), remainder discarded.
uint8_t group_average(const uint16_t *sum, int32_t begin, int32_t end) {
  const uint64_t total = static_cast<uint64_t>(sum[end] - sum[begin]);
  return static_cast<uint8_t>((total * GROUPS.reciprocal[end - begin]) >> 32);
}

// Sums from the front of one channel of the cell's pixels in ascending order.
// Each distinct value's pixel count goes into a table indexed by the value,
// with a bit per value present; walking the bits upwards then spreads the
// values out in sorted order, which gives the same sums as sorting every
// pixel's value. The walk leaves the table all zero again.
thread_local uint8_t t_pixels_at[256];

void sum_sorted_channel(const quorvel_context *context, const quorvel_cell_samples &samples,
                        int channel, uint16_t *sum) {
  uint64_t present[4] = {0, 0, 0, 0};
  for (int i = 0; i < samples.num_colours; ++i) {
    const uint8_t v = context->src_palette[samples.colour[i]][channel];
    present[v >> 6] |= uint64_t{1} << (v & 63);
    t_pixels_at[v] = static_cast<uint8_t>(t_pixels_at[v] + samples.pixels_of[i]);
  }
  int pos = 0;
  sum[0] = 0;
  for (int word = 0; word < 4; ++word) {
    for (uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
      const int value = word * 64 + __builtin_ctzll(bits);
      const int pixels = t_pixels_at[value];
      t_pixels_at[value] = 0;
      sum[pos + 1] = static_cast<uint16_t>(sum[pos] + value);
      ++pos;
      for (int t = 1; t < pixels; ++t, ++pos) sum[pos + 1] = static_cast<uint16_t>(sum[pos] + value);
    }
  }
}

// Where each source colour stands in the cell's list of distinct colours.
// An entry counts only when the list agrees with it, so whatever earlier
// cells left in the table never needs clearing.
thread_local uint8_t t_slot_of[256];

void count_colour(quorvel_cell_samples *samples, uint8_t p) {
  const uint8_t slot = t_slot_of[p];
  if (slot < samples->num_colours && samples->colour[slot] == p) {
    ++samples->pixels_of[slot];
    return;
  }
  t_slot_of[p] = static_cast<uint8_t>(samples->num_colours);
  samples->colour[samples->num_colours] = p;
  samples->pixels_of[samples->num_colours++] = 1;
}

}  // namespace

bool quorvel_cell_fits(const quorvel_cell *cell) {
  return cell->width <= QUORVEL_MAX_CELL_SIDE && cell->height <= QUORVEL_MAX_CELL_SIDE;
}

// Ascending order by insertion, which never moves equal bytes past each other.
void quorvel_sort_bytes(uint8_t *bytes, uint16_t count) {
  if (bytes == nullptr || count <= 1) return;
  for (uint16_t i = 1; i < count; ++i) {
    const uint8_t v = bytes[i];
    uint16_t j = i;
    for (; j > 0 && bytes[j - 1] > v; --j) bytes[j] = bytes[j - 1];
    bytes[j] = v;
  }
}

void quorvel_collect_samples(const quorvel_cell *cell, quorvel_cell_samples *samples) {
  const quorvel_context *context = cell->context;
  int16_t k = 0;
  samples->has_transparent = false;
  samples->num_colours = 0;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      const uint8_t p = cell->rows[y][x];
      if (is_transparent(context, p)) {
        samples->has_transparent = true;
        continue;
      }
      count_colour(samples, p);
      ++k;
    }
  }
  samples->count = k;
  for (int channel = 0; channel < 3; ++channel)
    sum_sorted_channel(context, *samples, channel, samples->sum[channel]);
}

int16_t quorvel_candidates_from_samples(quorvel_cell *cell, const quorvel_cell_samples &samples,
                                        int32_t size, const quorvel_nearest_finder &finder) {
  for (uint8_t &c : cell->colors) c = 0;
  cell->num_colors = 0;
  const int32_t k = samples.count;
  const int32_t groups = size > k ? k : size;
  int16_t count = samples.has_transparent ? 1 : 0;
  uint64_t placed[4] = {0, 0, 0, 0};  // the entries placed, one bit each
  const uint8_t *bounds = GROUPS.begin[k][groups];
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t begin = bounds[g];
    const int32_t end = bounds[g + 1];
    const uint8_t candidate =
        finder.find(cell->context, group_average(samples.sum[0], begin, end),
                    group_average(samples.sum[1], begin, end),
                    group_average(samples.sum[2], begin, end));
    // Target colour 0 is never taken for a duplicate.
    const uint64_t bit = uint64_t{1} << (candidate & 63);
    if (candidate != 0 && (placed[candidate >> 6] & bit)) continue;
    if (count == 4) {
      cell->num_colors = 4;
      return -1;
    }
    placed[candidate >> 6] |= bit;
    cell->colors[count++] = candidate;
  }
  cell->num_colors = count;
  return count;
}

int16_t quorvel_cell_candidates(quorvel_cell *cell, int32_t size) {
  if (cell == nullptr || size < 1 || size > QUORVEL_MAX_CELL_PIXELS || cell->context == nullptr ||
      cell->direction == nullptr || cell->frame == nullptr || !quorvel_cell_fits(cell))
    return -1;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  return quorvel_candidates_from_samples(cell, samples, size, quorvel_nearest_finder{});
}

namespace {

// The member of the record's set for each of the cell's distinct colours.
void members_of_colours(const quorvel_cell *cell, const quorvel_cell_samples &samples,
                        uint8_t *member) {
  const quorvel_context *context = cell->context;
  // The entries a pixel may take, in set order.
  uint8_t entries[4];
  int num_entries = 0;
  const int count = cell->num_colors < 4 ? cell->num_colors : 4;
  for (int i = 0; i < count; ++i)
    if (int32_t{cell->colors[i]} != int32_t{context->transparent})
      entries[num_entries++] = cell->colors[i];
  for (int i = 0; i < samples.num_colours; ++i) {
    const uint32_t *row = context->dist[samples.colour[i]];
    uint32_t best = QUORVEL_NO_DIST;
    uint8_t choice = 0;
    for (int m = 0; m < num_entries; ++m) {
      if (row[entries[m]] < best) {
        best = row[entries[m]];
        choice = entries[m];
      }
    }
    member[i] = choice;
  }
}

}  // namespace

uint32_t quorvel_samples_error(const quorvel_cell *cell, const quorvel_cell_samples &samples) {
  uint8_t member[QUORVEL_MAX_CELL_PIXELS];
  members_of_colours(cell, samples, member);
  uint32_t error = 0;
  for (int i = 0; i < samples.num_colours; ++i)
    error += samples.pixels_of[i] * cell->context->absdist[samples.colour[i]][member[i]];
  return error;
}

void quorvel_samples_remap(quorvel_cell *cell, const quorvel_cell_samples &samples) {
  const quorvel_context *context = cell->context;
  uint8_t member[QUORVEL_MAX_CELL_PIXELS];
  members_of_colours(cell, samples, member);
  uint8_t *colors_used = cell->direction->colors_used;
  for (int i = 0; i < samples.num_colours; ++i) colors_used[member[i]] = 255;
  if (samples.has_transparent) colors_used[0] = 255;
  for (int32_t y = 0; y < cell->height; ++y) {
    uint8_t *row = cell->rows[y];
    for (int32_t x = 0; x < cell->width; ++x)
      row[x] = is_transparent(context, row[x]) ? 0 : member[t_slot_of[row[x]]];
  }
}

// The pixel-level operations measure and remap through the cell's distinct
// colours, as the direction walk does.
uint32_t quorvel_cell_error(const quorvel_cell *cell) {
  if (cell == nullptr || cell->context == nullptr || !quorvel_cell_fits(cell)) return 0xFFFFFFFFu;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  return quorvel_samples_error(cell, samples);
}

int16_t quorvel_cell_remap(quorvel_cell *cell) {
  if (cell == nullptr) return -1;
  if (cell->height <= 0) return 0;
  if (cell->context == nullptr || cell->direction == nullptr || !quorvel_cell_fits(cell)) return -1;
  quorvel_cell_samples samples;
  quorvel_collect_samples(cell, &samples);
  quorvel_samples_remap(cell, samples);
  return 0;
}
