// The colour quantiser of coalesced frames: against a plain rewriting of its
// rule on small inputs, and its total squared error against Pillow's median
// cut on the same weighted colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gif_quantize.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using colour = std::array<uint8_t, 3>;

uint32_t packed(const colour &c) { return uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2]; }

uint64_t squared_distance(const colour &a, const colour &b) {
  uint64_t d = 0;
  for (size_t c = 0; c < 3; ++c) d += static_cast<uint64_t>((a[c] - b[c]) * (a[c] - b[c]));
  return d;
}

gif_colour_sums sums_of(const std::vector<gif_counted_colour> &colours, const std::vector<size_t> &members) {
  gif_colour_sums sums;
  for (size_t i : members) gif_add_colour(&sums, colours[i]);
  return sums;
}

// The rule written plainly: every sum recomputed from the colours whenever
// it is needed, every cut tried from scratch.
gif_quantized plain_quantize(const std::vector<gif_counted_colour> &colours, size_t entries) {
  std::vector<std::vector<size_t>> boxes(1);
  for (size_t i = 0; i < colours.size(); ++i) boxes[0].push_back(i);
  while (boxes.size() < entries) {
    size_t worst = boxes.size();
    for (size_t b = 0; b < boxes.size(); ++b) {
      const double error = gif_sums_error(sums_of(colours, boxes[b]));
      if (boxes[b].size() >= 2 && error > 0 &&
          (worst == boxes.size() || error > gif_sums_error(sums_of(colours, boxes[worst]))))
        worst = b;
    }
    if (worst == boxes.size()) break;
    std::vector<size_t> box = boxes[worst];
    const gif_colour_sums sums = sums_of(colours, box);
    int channel = 0;
    for (int c = 1; c < 3; ++c)
      if (gif_sums_channel_error(sums, c) > gif_sums_channel_error(sums, channel)) channel = c;
    std::sort(box.begin(), box.end(), [&](size_t a, size_t b) {
      const size_t ch = static_cast<size_t>(channel);
      if (colours[a].rgb[ch] != colours[b].rgb[ch]) return colours[a].rgb[ch] < colours[b].rgb[ch];
      return packed(colours[a].rgb) < packed(colours[b].rgb);
    });
    size_t best_cut = 1;
    double best = 0;
    for (size_t cut = 1; cut < box.size(); ++cut) {
      const std::vector<size_t> lower(box.begin(), box.begin() + static_cast<long>(cut));
      const std::vector<size_t> upper(box.begin() + static_cast<long>(cut), box.end());
      const double error = gif_sums_error(sums_of(colours, lower)) + gif_sums_error(sums_of(colours, upper));
      if (cut == 1 || error < best) {
        best = error;
        best_cut = cut;
      }
    }
    boxes[worst].assign(box.begin(), box.begin() + static_cast<long>(best_cut));
    boxes.emplace_back(box.begin() + static_cast<long>(best_cut), box.end());
  }
  gif_quantized result;
  for (const std::vector<size_t> &box : boxes) {
    const gif_colour_sums sums = sums_of(colours, box);
    colour mean{};
    for (size_t c = 0; c < 3; ++c) mean[c] = static_cast<uint8_t>((sums.sum[c] + sums.weight / 2) / sums.weight);
    result.palette.push_back(mean);
  }
  for (const gif_counted_colour &c : colours) {
    size_t nearest = 0;
    for (size_t e = 1; e < result.palette.size(); ++e)
      if (squared_distance(c.rgb, result.palette[e]) < squared_distance(c.rgb, result.palette[nearest])) nearest = e;
    result.entry_of.push_back(static_cast<uint16_t>(nearest));
  }
  return result;
}

// `count` distinct colours with weights 1 to `most`: spread over the cube,
// or in a few tight clusters.
std::vector<gif_counted_colour> random_colours(size_t count, uint32_t seed, bool clustered, uint64_t most) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> channel(0, 255), offset(-12, 12);
  std::uniform_int_distribution<uint64_t> weight(1, most);
  std::vector<colour> centres;
  for (int i = 0; i < 6; ++i) centres.push_back({uint8_t(channel(random)), uint8_t(channel(random)), uint8_t(channel(random))});
  std::set<uint32_t> seen;
  std::vector<gif_counted_colour> colours;
  while (colours.size() < count) {
    colour c;
    if (clustered) {
      const colour &centre = centres[static_cast<size_t>(channel(random)) % centres.size()];
      for (size_t k = 0; k < 3; ++k) c[k] = static_cast<uint8_t>(std::clamp(centre[k] + offset(random), 0, 255));
    } else {
      for (size_t k = 0; k < 3; ++k) c[k] = static_cast<uint8_t>(channel(random));
    }
    if (seen.insert(packed(c)).second) colours.push_back({c, weight(random)});
  }
  return colours;
}

uint64_t total_error(const std::vector<gif_counted_colour> &colours, const gif_quantized &q) {
  uint64_t error = 0;
  for (size_t i = 0; i < colours.size(); ++i)
    error += colours[i].count * squared_distance(colours[i].rgb, q.palette[q.entry_of[i]]);
  return error;
}

TEST(Quantizer, FollowsThePlainRuleOnSmallInputs) {
  struct size_case {
    size_t colours, entries;
  };
  const size_case sizes[] = {{1, 1}, {2, 1}, {2, 4}, {3, 2}, {10, 3}, {40, 8}, {120, 16}, {300, 255}};
  int splits = 0;
  for (const size_case &s : sizes)
    for (uint32_t seed = 1; seed <= 6; ++seed)
      for (const bool clustered : {false, true}) {
        SCOPED_TRACE(std::to_string(s.colours) + " colours to " + std::to_string(s.entries) + ", seed " +
                     std::to_string(seed) + (clustered ? ", clustered" : ""));
        const auto colours = random_colours(s.colours, seed, clustered, 40);
        const gif_quantized ours = gif_quantize_colours(colours, s.entries);
        const gif_quantized plain = plain_quantize(colours, s.entries);
        EXPECT_EQ(ours.palette, plain.palette);
        EXPECT_EQ(ours.entry_of, plain.entry_of);
        EXPECT_EQ(ours.palette.size(), std::min(s.colours, s.entries));
        splits += static_cast<int>(ours.palette.size()) - 1;
      }
  EXPECT_GT(splits, 1000);
}

// Hand-worked: two pairs far apart split first between the pairs, then the
// heavier pair's spread (weights 3 and 1 at 0 and 8: error 48 against 2 for
// the other pair) splits; entries are the rounded weighted means.
TEST(Quantizer, HandWorkedSplits) {
  const std::vector<gif_counted_colour> colours = {
      {{0, 0, 0}, 3}, {{8, 0, 0}, 1}, {{200, 0, 0}, 1}, {{202, 0, 0}, 1}};
  const gif_quantized two = gif_quantize_colours(colours, 2);
  EXPECT_EQ(two.palette, (std::vector<colour>{{2, 0, 0}, {201, 0, 0}}));
  EXPECT_EQ(two.entry_of, (std::vector<uint16_t>{0, 0, 1, 1}));
  const gif_quantized three = gif_quantize_colours(colours, 3);
  EXPECT_EQ(three.palette, (std::vector<colour>{{0, 0, 0}, {201, 0, 0}, {8, 0, 0}}));
  EXPECT_EQ(three.entry_of, (std::vector<uint16_t>{0, 2, 1, 1}));
}

// Pillow's median cut on an image in which each colour shows as many pixels
// as its weight; its total squared error over those pixels.
uint64_t pillow_median_cut_error(const std::vector<gif_counted_colour> &colours, size_t entries) {
  std::string pixels;
  for (const gif_counted_colour &c : colours)
    for (uint64_t k = 0; k < c.count; ++k) pixels.append(reinterpret_cast<const char *>(c.rgb.data()), 3);
  const size_t count = pixels.size() / 3;
  const std::string path = test_support::make_temp_dir() + "/colours.ppm";
  const std::string header = "P6\n" + std::to_string(count) + " 1\n255\n";
  std::vector<unsigned char> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  test_support::write_file(path, bytes);
  const char *script = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
q = im.quantize(colors=int(sys.argv[2]), method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).convert("RGB")
print(sum((a - b) ** 2 for p, r in zip(im.getdata(), q.getdata()) for a, b in zip(p, r)))
)PY";
  std::fflush(stdout);
  const auto r = test_support::run_program({"/usr/bin/python3", "-c", script, path, std::to_string(entries)}, "/", 300);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoull(r.out);
}

// Our total error may pass Pillow's by at most 2%: both are median cuts, and
// ours splits by least squared error where Pillow splits at the median, so it
// should come out lower; the margin only allows for an input where the two
// rules' first cuts happen to fall so that Pillow's does better.
TEST(Quantizer, TotalErrorIsNoWorseThanPillowsMedianCut) {
  constexpr double MARGIN = 0.02;
  struct input {
    const char *name;
    std::vector<gif_counted_colour> colours;
  };
  const input inputs[] = {
      {"spread", random_colours(2000, 11, false, 8)},
      {"clustered", random_colours(1500, 12, true, 8)},
      {"few heavy", random_colours(400, 13, false, 60)},
  };
  for (const input &in : inputs) {
    SCOPED_TRACE(in.name);
    const uint64_t ours = total_error(in.colours, gif_quantize_colours(in.colours, 255));
    const uint64_t pillow = pillow_median_cut_error(in.colours, 255);
    std::printf("%s: ours %llu, Pillow %llu (%.3f)\n", in.name, static_cast<unsigned long long>(ours),
                static_cast<unsigned long long>(pillow), static_cast<double>(ours) / static_cast<double>(pillow));
    std::fflush(stdout);  // before the next child copies the buffer
    EXPECT_GT(pillow, 0u);
    EXPECT_LE(static_cast<double>(ours), static_cast<double>(pillow) * (1 + MARGIN));
  }
}

}  // namespace
