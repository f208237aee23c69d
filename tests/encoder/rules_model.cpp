/*
 * Recomputes a direction's dithering by direct scans, then checks a finished result. `colors::of`
 * takes a snapshot of the palettes and fills `near`, which the later steps read. `dither` joins
 * the frames' content boxes into one direction box, cuts each frame into cells aligned to that box
 * and recolours the cells in place; `check_invariants` derives the same boxes and cells again from
 * the untouched frames and compares. Lookups write to `rgb_answers` even through a const `colors`,
 * so threads must not share one object without a lock, and its palettes must not change once
 * answers are stored.
 */
#include "rules_model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace rules {

namespace {

// Both sentinels lie above any real distance. The weights sum to 254, so black to white is 254 *
// 255 * 255 = 16516350 squared and 254 * 255 = 64770 absolute.
constexpr uint32_t NO_DIST = 2147483647u;
constexpr uint32_t NO_ABSDIST = 65535u;
const int WEIGHT[3] = {76, 150, 28};

// Inverted limits, so the first min and max against a real box replace them.
quorvel_box empty_box() { return {INT_MAX, INT_MAX, INT_MIN, INT_MIN, 0, 0}; }

}  // namespace

colors colors::of(const quorvel_context &context) {
  colors c;
  std::memcpy(c.src, context.src_palette, sizeof c.src);
  std::memcpy(c.dst, context.dst_palette, sizeof c.dst);
  std::memcpy(c.usable, context.usable, sizeof c.usable);
  c.transparent = context.transparent;
  // Must come last: `nearest_source` reads the palettes, the usable flags and the transparent
  // index copied above.
  for (size_t s = 0; s < 256; ++s) c.near[s] = nearest_source(c, static_cast<uint8_t>(s));
  return c;
}

uint32_t square_distance(const uint8_t *a, const uint8_t *b) {
  uint32_t d = 0;
  for (int i = 0; i < 3; ++i) d += static_cast<uint32_t>(WEIGHT[i] * (a[i] - b[i]) * (a[i] - b[i]));
  return d;
}

uint32_t absolute_distance(const uint8_t *a, const uint8_t *b) {
  uint32_t d = 0;
  for (int i = 0; i < 3; ++i) d += static_cast<uint32_t>(WEIGHT[i] * std::abs(a[i] - b[i]));
  return d;
}

// The scan starts at 1 and replaces only on a strictly smaller distance, so ties go to the lowest
// index and 0 is left to mean that nothing is usable.
uint8_t nearest_rgb(const colors &c, const uint8_t *rgb) {
  const uint32_t key = uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
  const auto known = c.rgb_answers.find(key);
  if (known != c.rgb_answers.end()) return known->second;
  uint32_t best = NO_DIST;
  uint8_t choice = 0;
  for (int j = 1; j < 256; ++j) {
    if (!c.usable[j]) continue;
    const uint32_t d = square_distance(rgb, c.dst[j]);
    if (d < best) best = d, choice = static_cast<uint8_t>(j);
  }
  c.rgb_answers.emplace(key, choice);
  return choice;
}

uint8_t nearest_source(const colors &c, uint8_t s) {
  return c.transparent_pixel(s) ? 0 : nearest_rgb(c, c.src[s]);
}

// An unusable target yields 0, which looks like a perfect match, so a caller choosing the smallest
// distance must pass usable targets only.
uint32_t dist(const colors &c, uint8_t s, uint8_t t) {
  if (c.transparent_pixel(s)) return t == 0 ? 0 : NO_DIST;
  if (t == 0) return c.has_transparent_color() ? NO_DIST : 0;
  return c.usable[t] ? square_distance(c.src[s], c.dst[t]) : 0;
}

uint32_t absdist(const colors &c, uint8_t s, uint8_t t) {
  if (c.transparent_pixel(s)) return t == 0 ? 0 : NO_ABSDIST;
  if (t == 0) return c.has_transparent_color() ? NO_ABSDIST : 0;
  return c.usable[t] ? absolute_distance(c.src[s], c.dst[t]) : 0;
}

quorvel_box content_box(const colors &c, const frame_data &f) {
  int xmin = INT_MAX, ymin = INT_MAX, xmax = INT_MIN, ymax = INT_MIN;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (c.transparent_pixel(f.at(x, y))) continue;
      xmin = std::min(xmin, x);
      ymin = std::min(ymin, y);
      xmax = std::max(xmax, x);
      ymax = std::max(ymax, y);
    }
  }
  // `xmin` still at its start value means no opaque pixel was met; the subtraction below would
  // then overflow.
  if (xmin == INT_MAX) return {0, 0, 0, 0, 0, 0};
  return {xmin, ymin, xmax, ymax, xmax - xmin + 1, ymax - ymin + 1};
}

// In direction space with inclusive ends: offset 10 and width 8 give 10 to 17.
quorvel_box cel_box(const frame_data &f) {
  const bool pixels = f.width != 0 && f.height != 0;
  return {f.x_offset, f.y_offset, pixels ? f.x_offset + f.width - 1 : f.x_offset,
          pixels ? f.y_offset + f.height - 1 : f.y_offset, f.width, f.height};
}

quorvel_box direction_box(const colors &c, const std::vector<frame_data> &frames) {
  quorvel_box b = empty_box();
  bool any = false;
  for (const frame_data &f : frames) {
    const quorvel_box k = content_box(c, f);
    // A fully transparent frame has a box of zeros; joining it would stretch the union to that
    // frame's offset.
    if (k.width == 0) continue;
    any = true;
    b.xmin = std::min(b.xmin, k.xmin + f.x_offset);
    b.ymin = std::min(b.ymin, k.ymin + f.y_offset);
    b.xmax = std::max(b.xmax, k.xmax + f.x_offset);
    b.ymax = std::max(b.ymax, k.ymax + f.y_offset);
  }
  // Without this test the empty box's INT_MIN - INT_MAX would overflow.
  if (any) {
    b.width = b.xmax - b.xmin + 1;
    b.height = b.ymax - b.ymin + 1;
  }
  return b;
}

std::vector<rect> grid(const quorvel_box &content, const quorvel_box &cel, const quorvel_box &box) {
  // Truncating remainder; 64 bits, since an empty frame may face an empty
  // direction box at INT_MAX.
  const int px = static_cast<int>((int64_t{content.xmin} + cel.xmin - box.xmin) % 4);
  const int py = static_cast<int>((int64_t{content.ymin} + cel.ymin - box.ymin) % 4);
  // The first cell is cut short so that later ones fall on the direction's 4-pixel grid. With
  // content at 3, cel at 10 and box at 8 the remainder is 5 % 4 = 1, so the first width is 3. An
  // all-transparent frame starts with width 0, which the steps below widen to a single 1x1 cell.
  const int fw = std::min(4 - px, content.width);
  const int fh = std::min(4 - py, content.height);
  std::vector<rect> cells;
  int y = content.ymin, h = fh, x = content.xmin, w = fw;
  for (;;) {
    // A last column left alone joins this cell, which can so reach 5 wide: for content 0 to 8, the
    // cell at 4 has 4 + 4 == 8 and covers 4 to 8. The row test below fires once per row, as `h`
    // keeps its new value for the cells that follow.
    if (x + w == content.xmax) ++w;
    if (y + h == content.ymax) ++h;
    cells.push_back({x, y, w, h});
    x += w;
    if (x > content.xmax) {
      x = content.xmin;
      w = fw;
      y += h;
      if (y > content.ymax) break;
      h = std::min(content.ymax - y + 1, 4);
    } else {
      w = std::min(content.xmax - x + 1, 4);
    }
  }
  return cells;
}

bool clearing_skipped(const quorvel_box &content, const quorvel_box &cel) {
  return content.xmin == 0 && content.ymin == 0 && content.xmax == cel.xmax &&
         content.ymax == cel.ymax;
}

namespace {

struct cell_set {
  uint8_t colors[4] = {0, 0, 0, 0};
  int count = 0;
};

// The candidate set for `size` groups; count -1 when a fifth entry is needed.
cell_set candidates(const colors &c, const std::vector<uint8_t> &pixels, int size) {
  cell_set set;
  bool transparent = false;
  std::vector<uint8_t> channel[3];
  for (uint8_t p : pixels) {
    if (c.transparent_pixel(p)) {
      transparent = true;
      continue;
    }
    for (int i = 0; i < 3; ++i) channel[i].push_back(c.src[p][i]);
  }
  const int k = static_cast<int>(channel[0].size());
  // Each channel is sorted on its own, so an average may combine red, green and blue values of
  // different pixels.
  for (auto &v : channel) std::sort(v.begin(), v.end());
  // No more groups than opaque pixels, so no group is empty and the division below never meets
  // zero. Five values in two groups split as 0-1 and 2-4: reds 10, 20, 30, 40, 50 average 15 and
  // 40.
  const int n = std::min(size, k);
  // A transparent pixel reserves the first entry, which already holds 0.
  set.count = transparent ? 1 : 0;
  for (int g = 0; g < n; ++g) {
    const int begin = g * k / n, end = (g + 1) * k / n;
    uint8_t average[3];
    for (int i = 0; i < 3; ++i) {
      int sum = 0;
      for (int j = begin; j < end; ++j) sum += channel[i][static_cast<size_t>(j)];
      average[i] = static_cast<uint8_t>(sum / (end - begin));
    }
    const uint8_t candidate = nearest_rgb(c, average);
    bool duplicate = false;
    for (int e = 0; e < set.count; ++e)
      duplicate |= set.colors[e] == candidate && set.colors[e] != 0;
    if (duplicate) continue;
    if (set.count == 4) {
      set.count = -1;
      return set;
    }
    set.colors[set.count++] = candidate;
  }
  return set;
}

// Picks by squared distance, the earlier entry winning a tie. While a transparent colour exists,
// entry 0 cannot win for an opaque pixel.
uint8_t member(const colors &c, const cell_set &set, uint8_t p) {
  uint32_t best = NO_DIST;
  uint8_t choice = 0;
  for (int e = 0; e < set.count; ++e) {
    const uint8_t t = set.colors[e];
    if (int{t} == int{c.transparent}) continue;
    if (dist(c, p, t) < best) best = dist(c, p, t), choice = t;
  }
  return choice;
}

// Sums absolute distances, although `member` chose each colour by the squared ones; the two
// measures are not interchangeable here.
uint32_t error(const colors &c, const cell_set &set, const std::vector<uint8_t> &pixels) {
  uint32_t sum = 0;
  for (uint8_t p : pixels)
    if (!c.transparent_pixel(p)) sum += absdist(c, p, member(c, set, p));
  return sum;
}

}  // namespace

void process_cell(const colors &c, frame_data *f, const rect &r, std::array<bool, 256> *used) {
  std::vector<uint8_t> pixels;
  std::set<uint8_t> mapped;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      pixels.push_back(f->at(x, y));
      mapped.insert(c.near[f->at(x, y)]);
    }
  // Few enough colours already: every pixel takes its nearest one and no search is made.
  if (mapped.size() <= 4) {
    for (uint8_t t : mapped) (*used)[t] = true;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) f->at(x, y) = c.near[f->at(x, y)];
    return;
  }
  uint32_t best_error = 0xFFFFFFFFu;
  cell_set best;
  // Starting at 3 leaves room for the transparent entry, so the first size never needs a fifth
  // colour. More than four mapped colours also imply at least five pixels, so the loop runs at
  // least once and `best` is always set.
  for (int s = mapped.count(0) ? 3 : 4; s < r.w * r.h; ++s) {
    const cell_set set = candidates(c, pixels, s);
    // Larger sizes are not tried after the first that overflows; among equal errors the smallest
    // size stays.
    if (set.count == -1) break;
    const uint32_t e = error(c, set, pixels);
    if (e < best_error) best_error = e, best = set;
  }
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      const uint8_t p = f->at(x, y);
      const uint8_t m = c.transparent_pixel(p) ? 0 : member(c, best, p);
      f->at(x, y) = m;
      (*used)[m] = true;
    }
  }
}

direction_result dither(const colors &c, const std::vector<frame_data> &frames) {
  direction_result result;
  result.frames = frames;
  const quorvel_box box = direction_box(c, frames);
  for (frame_data &f : result.frames) {
    if (f.width <= 0 || f.height <= 0) continue;  // no pixels: nothing to walk or clear
    // Measured before any cell is recoloured, because afterwards the pixels hold target indices
    // that `content_box` would misread as source colours.
    const quorvel_box content = content_box(c, f), cel = cel_box(f);
    for (const rect &r : grid(content, cel, box)) process_cell(c, &f, r, &result.used);
    if (clearing_skipped(content, cel)) continue;
    // Zeros written here do not mark `used[0]`; `check_invariants` likewise collects colours from
    // the cells alone.
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x)
        if (y < content.ymin || y > content.ymax || x < content.xmin || x > content.xmax)
          f.at(x, y) = 0;
  }
  return result;
}

namespace {

// The copy holds 25 values, so callers must keep to cells of at most 5x5.
int distinct(const uint8_t *values, int n) {
  uint8_t copy[25];
  std::copy(values, values + n, copy);
  std::sort(copy, copy + n);
  return static_cast<int>(std::unique(copy, copy + n) - copy);
}

}  // namespace

// `after` must match `before` in frame count and sizes, since it is indexed without a check.
std::string check_invariants(const colors &c, const std::vector<frame_data> &before,
                             const std::vector<frame_data> &after, const uint8_t *colors_used) {
  std::ostringstream faults;
  int count = 0;
  auto fault = [&](size_t frame, int x, int y, const std::string &what) {
    if (++count <= 8) faults << "frame " << frame << " (" << x << "," << y << "): " << what << "\n";
  };
  const quorvel_box box = direction_box(c, before);
  std::array<bool, 256> inside{};
  for (size_t i = 0; i < before.size(); ++i) {
    const frame_data &b = before[i], &a = after[i];
    if (b.width <= 0 || b.height <= 0) continue;
    const quorvel_box content = content_box(c, b), cel = cel_box(b);
    std::vector<bool> in_cell(b.px.size(), false);
    for (const rect &r : grid(content, cel, box)) {
      if (r.w > 5 || r.h > 5) {
        fault(i, r.x, r.y, "cell larger than 5x5");
        // Skipped before the 25-entry arrays below could overrun.
        continue;
      }
      uint8_t out[25], mapped[25];
      int n = 0;
      for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x, ++n) {
          const uint8_t v = a.at(x, y), p = b.at(x, y);
          in_cell[pixel_index(x, y, b.width)] = true;
          out[n] = v;
          mapped[n] = c.near[p];
          inside[v] = true;
          if (v != 0 && !c.usable[v]) fault(i, x, y, "unusable target colour " + std::to_string(v));
          if (c.transparent_pixel(p) && v != 0) fault(i, x, y, "transparent pixel not 0");
        }
      }
      if (distinct(out, n) > 4) fault(i, r.x, r.y, "cell of more than four colours");
      if (distinct(mapped, n) <= 4) {
        // Turns the running index back into a position: in a cell 5 wide, k = 7 is column 2, row
        // 1.
        for (int k = 0; k < n; ++k)
          if (out[k] != mapped[k])
            fault(i, r.x + k % r.w, r.y + k / r.w,
                  "cell of at most four colours does not keep the nearest mapping");
      }
    }
    const bool skipped = clearing_skipped(content, cel);
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        if (in_cell[pixel_index(x, y, b.width)]) continue;
        const uint8_t want = skipped ? b.at(x, y) : 0;
        if (a.at(x, y) != want)
          fault(i, x, y, "outside the content: " + std::to_string(a.at(x, y)));
      }
    }
  }
  // Catches both a colour marked but absent from the cells and one present but unmarked; the
  // position -1,-1 stands for no particular pixel.
  for (size_t t = 0; t < 256; ++t)
    if (inside[t] != (colors_used[t] != 0))
      fault(0, -1, -1, "colors_used[" + std::to_string(t) + "] disagrees with the pixels");
  // With 11 faults, eight are described and this line gives the total.
  if (count > 8) faults << "... " << count << " faults in all\n";
  return faults.str();
}

}  // namespace rules
