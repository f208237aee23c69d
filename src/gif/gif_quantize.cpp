/*
 * Reduces weighted colours to a palette and gives each colour an entry of it. One shared array of
 * colour indices is cut into contiguous ranges, one per box, and a split reorders only its own
 * box's range, so the other boxes stay valid. Box sums are kept as integers, so a cut is scored
 * from running sums instead of revisiting its colours. A box's position in the list becomes its
 * palette index, but the final mapping ignores box membership.
 */
#include "gif_quantize.h"

#include <algorithm>
#include <numeric>

namespace {

// `sums` and `error` are cached for exactly the colours in `begin` to `end` (exclusive), so they
// must change whenever the range does.
struct colour_box {
  size_t begin, end;  // a range of the order of colours
  gif_colour_sums sums;
  double error;
};

// `b` must cover a subset of the colours in `a`, or the unsigned fields wrap. Being integer, the
// difference is exact.
gif_colour_sums minus(const gif_colour_sums &a, const gif_colour_sums &b) {
  gif_colour_sums d;
  d.weight = a.weight - b.weight;
  for (int c = 0; c < 3; ++c) {
    d.sum[c] = a.sum[c] - b.sum[c];
    d.squares[c] = a.squares[c] - b.squares[c];
  }
  return d;
}

uint32_t packed(const std::array<uint8_t, 3> &rgb) {
  return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

int widest_channel(const gif_colour_sums &sums) {
  int widest = 0;
  for (int c = 1; c < 3; ++c)
    if (gif_sums_channel_error(sums, c) > gif_sums_channel_error(sums, widest)) widest = c;
  return widest;
}

// Splits `box` in two at its best place along its widest channel: `box`
// keeps the lower part, the upper part is returned.
colour_box split(colour_box *box, const std::vector<gif_counted_colour> &colours,
                 std::vector<size_t> *order) {
  const int channel = widest_channel(box->sums);
  const auto first = order->begin() + static_cast<std::ptrdiff_t>(box->begin);
  const auto last = order->begin() + static_cast<std::ptrdiff_t>(box->end);
  // Equal channel values fall back to the packed colour, so the order of distinct colours does not
  // depend on how std::sort treats ties.
  std::sort(first, last, [&](size_t a, size_t b) {
    const auto &ca = colours[a].rgb, &cb = colours[b].rgb;
    if (ca[static_cast<size_t>(channel)] != cb[static_cast<size_t>(channel)])
      return ca[static_cast<size_t>(channel)] < cb[static_cast<size_t>(channel)];
    return packed(ca) < packed(cb);
  });
  gif_colour_sums lower;
  gif_colour_sums best_lower;
  size_t best_cut = box->begin + 1;
  double best_error = 0;
  // Both halves keep at least one colour, so the box must hold two or more. With single pixels at
  // 0, 10 and 100 in one channel, the cuts score 4050 and 50, and the second wins.
  for (size_t cut = box->begin + 1; cut < box->end; ++cut) {
    gif_add_colour(&lower, colours[(*order)[cut - 1]]);
    const double error = gif_sums_error(lower) + gif_sums_error(minus(box->sums, lower));
    if (cut == box->begin + 1 || error < best_error) {
      best_error = error;
      best_cut = cut;
      best_lower = lower;
    }
  }
  // Built before `box` is narrowed below, since it needs the old end and sums.
  colour_box upper{best_cut, box->end, minus(box->sums, best_lower), 0};
  upper.error = gif_sums_error(upper.sums);
  box->end = best_cut;
  box->sums = best_lower;
  box->error = gif_sums_error(best_lower);
  return upper;
}

// Rounds to nearest by adding half the weight: sum 20 over weight 3 gives 21 / 3 = 7. The weight
// must not be zero.
std::array<uint8_t, 3> box_mean(const gif_colour_sums &sums) {
  std::array<uint8_t, 3> mean{};
  for (int c = 0; c < 3; ++c)
    mean[static_cast<size_t>(c)] =
        static_cast<uint8_t>((sums.sum[c] + sums.weight / 2) / sums.weight);
  return mean;
}

uint32_t squared_distance(const std::array<uint8_t, 3> &a, const std::array<uint8_t, 3> &b) {
  uint32_t d = 0;
  for (size_t c = 0; c < 3; ++c) {
    const int diff = a[c] - b[c];
    d += static_cast<uint32_t>(diff * diff);
  }
  return d;
}

}  // namespace

void gif_add_colour(gif_colour_sums *sums, const gif_counted_colour &colour) {
  sums->weight += colour.count;
  for (size_t c = 0; c < 3; ++c) {
    const uint64_t v = colour.rgb[c];
    sums->sum[c] += colour.count * v;
    sums->squares[c] += colour.count * v * v;
  }
}

// Sum of squares less the squared sum over the weight: 10 once and 20 three times give 1300 - 4900
// / 4 = 75.
double gif_sums_channel_error(const gif_colour_sums &sums, int channel) {
  if (sums.weight == 0) return 0;
  const double sum = static_cast<double>(sums.sum[channel]);
  return static_cast<double>(sums.squares[channel]) - sum * sum / static_cast<double>(sums.weight);
}

double gif_sums_error(const gif_colour_sums &sums) {
  return gif_sums_channel_error(sums, 0) + gif_sums_channel_error(sums, 1) +
         gif_sums_channel_error(sums, 2);
}

gif_quantized gif_quantize_colours(const std::vector<gif_counted_colour> &colours,
                                   size_t entries) {
  gif_quantized result;
  if (colours.empty() || entries == 0) return result;
  std::vector<size_t> order(colours.size());
  std::iota(order.begin(), order.end(), size_t{0});
  colour_box all{0, colours.size(), {}, 0};
  for (const gif_counted_colour &c : colours) gif_add_colour(&all.sums, c);
  all.error = gif_sums_error(all.sums);
  std::vector<colour_box> boxes{all};
  while (boxes.size() < entries) {
    // A box of one colour has no error, but for rounding: it is never split.
    size_t worst = boxes.size();
    // `worst` equal to the box count means no box can be split.
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].end - boxes[i].begin >= 2 && boxes[i].error > 0 &&
          (worst == boxes.size() || boxes[i].error > boxes[worst].error))
        worst = i;
    if (worst == boxes.size()) break;
    const colour_box upper = split(&boxes[worst], colours, &order);
    boxes.push_back(upper);
  }
  for (const colour_box &box : boxes) result.palette.push_back(box_mean(box.sums));
  result.entry_of.resize(colours.size());
  for (size_t i = 0; i < colours.size(); ++i) {
    uint16_t nearest = 0;
    uint32_t nearest_distance = UINT32_MAX;
    for (size_t e = 0; e < result.palette.size(); ++e) {
      // A tie keeps the lower entry.
      const uint32_t d = squared_distance(colours[i].rgb, result.palette[e]);
      if (d < nearest_distance) {
        nearest_distance = d;
        nearest = static_cast<uint16_t>(e);
      }
    }
    result.entry_of[i] = nearest;
  }
  return result;
}
