// The program with --coalesce: its arguments, what it writes against the
// frames a browser shows, the default mode's files on plain GIFs, and its
// warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"
#include "gif_builder.h"
#include "pillow_reader.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

using colour = std::array<int, 3>;

// The encoder's colour distance: squared channel differences weighted 76,
// 150 and 28. Its square root is a weighted Euclidean norm of the
// difference, so the triangle inequality holds for it.
double weighted_squares(const colour &a, const colour &b) {
  const int w[3] = {76, 150, 28};
  double d = 0;
  for (size_t c = 0; c < 3; ++c) d += w[c] * double(a[c] - b[c]) * double(a[c] - b[c]);
  return d;
}

bool usable_target(int t) { return t >= 1 && !(t >= 225 && t <= 254); }

// The target colours as the encoder takes them: pal.pcx read by the
// graphics library (6 bits a channel), times 4.
struct target_palette {
  std::vector<colour> colours;  // 256
  mutable std::map<colour, int> nearest_of;

  explicit target_palette(const std::vector<uint8_t> &pal_pcx) {
    for (size_t i = 0; i < 256; ++i)
      colours.push_back({pal_pcx[3 * i] >> 2 << 2, pal_pcx[3 * i + 1] >> 2 << 2, pal_pcx[3 * i + 2] >> 2 << 2});
  }
  colour at(int t) const { return colours[static_cast<size_t>(t)]; }
  // The usable target colour nearest to `c`, lowest first on ties.
  int nearest(const colour &c) const {
    const auto found = nearest_of.find(c);
    if (found != nearest_of.end()) return found->second;
    int best = 1;
    for (int t = 1; t < 256; ++t)
      if (usable_target(t) && weighted_squares(c, at(t)) < weighted_squares(c, at(best))) best = t;
    nearest_of[c] = best;
    return best;
  }
};

std::vector<std::string> frame_paths(const std::string &dir, size_t count) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back(dir + "/" + frame_file_name(static_cast<int>(i)));
  return paths;
}

std::string browser_frame(const std::string &folder, const std::string &name, size_t k) {
  const std::string numbered = folder + "/" + name + "-" + std::to_string(k) + ".png";
  return fs::exists(numbered) ? numbered : folder + "/" + name + ".png";
}

// What the measure found over a set of frames.
struct colour_measure {
  long visible = 0;
  long nearest = 0;  // visible pixels given the target colour nearest to theirs
  double largest_excess = 0;
};

// One written frame against the browser's: the transparency mask exactly,
// and each visible pixel's target colour T against its expected colour E.
// N(E) is the usable target colour nearest to E. A cell has at most 5x5
// pixels, so the cell of pixel p lies within the 9x9 window W(p) around it.
//  - Where the pixels of W(p) need at most four target colours (their
//    nearest ones, and 0 for any transparent one), so does p's cell, which
//    then takes those colours: T is at N(E)'s distance from E.
//  - Elsewhere the cell rule gives p the nearest of a few candidates, each
//    the nearest target colour of an average of the cell's visible colours,
//    which lies in the box of those colours, so within D(p) of E, D(p) being
//    the box diagonal of the visible colours of W(p) in the same norm. For
//    a candidate c of average a: |E - c| <= |E - a| + |a - c| and
//    |a - c| <= |a - N(E)| <= |E - a| + |E - N(E)|, so
//    |E - T| <= 2 D(p) + |E - N(E)|.
void expect_frame_within_bound(const image_data &pcx, const image_data &png, const target_palette &palette,
                               colour_measure *measure) {
  ASSERT_EQ(pcx.width, png.width);
  ASSERT_EQ(pcx.height, png.height);
  const int w = pcx.width, h = pcx.height;
  auto expected = [&](int x, int y) {
    const uint8_t *p = &png.pixels[4 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x))];
    return std::make_pair(p[3] != 0, colour{p[0], p[1], p[2]});
  };
  // The target colour each pixel needs: its nearest one, 0 for transparent.
  std::vector<int> needs(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto [seen, c] = expected(x, y);
      needs[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = seen ? palette.nearest(c) : 0;
    }
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int t = pcx.pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
      const auto [visible, e] = expected(x, y);
      std::string problem;
      if (!visible) {
        if (t != 0) problem = "not transparent";
      } else if (t == 0) {
        problem = "transparent";
      } else {
        std::set<int> needed;
        colour low{255, 255, 255}, high{0, 0, 0};
        for (int v = std::max(0, y - 4); v <= std::min(h - 1, y + 4); ++v)
          for (int u = std::max(0, x - 4); u <= std::min(w - 1, x + 4); ++u) {
            const auto [seen, c] = expected(u, v);
            needed.insert(needs[static_cast<size_t>(v) * static_cast<size_t>(w) + static_cast<size_t>(u)]);
            if (!seen) continue;
            for (size_t k = 0; k < 3; ++k) {
              low[k] = std::min(low[k], c[k]);
              high[k] = std::max(high[k], c[k]);
            }
          }
        const double best = std::sqrt(weighted_squares(e, palette.at(palette.nearest(e))));
        const double got = std::sqrt(weighted_squares(e, palette.at(t)));
        const double diagonal = std::sqrt(weighted_squares(low, high));
        if (needed.size() <= 4 && got > best + 1e-9) problem = "not the nearest colour in a cell of four";
        if (got > 2 * diagonal + best + 1e-9) problem = "farther than the bound";
        ++measure->visible;
        measure->nearest += got <= best + 1e-9;
        measure->largest_excess = std::max(measure->largest_excess, got - best);
      }
      if (!problem.empty() && wrong++ == 0)
        ADD_FAILURE() << "at " << x << "," << y << ": " << problem << " (target colour " << t << ")";
    }
  EXPECT_EQ(wrong, 0);
}

TEST(CoalesceRun, GifTestSuiteOutputsShowTheBrowsersFrames) {
  REQUIRE_CORPUS();
  const std::string folder = test_support::corpus_dir() + "/gif-test-suite";
  const auto gifs = test_support::gif_files(folder, false);
  ASSERT_FALSE(gifs.empty());
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  const target_palette palette(pillow_read({example_palette()}).at(0).palette);
  colour_measure measure;
  for (const std::string &gif : gifs) {
    SCOPED_TRACE(gif);
    remove_outputs(dir);
    const auto r = run_brundal({"--coalesce", gif}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t n = output_files(dir).size();
    ASSERT_GT(n, 0u);
    const auto pcx = pillow_read(frame_paths(dir, n));
    std::vector<std::string> pngs;
    const std::string name = fs::path(gif).stem().string();
    for (size_t k = 0; k < n; ++k) pngs.push_back(browser_frame(folder + "/frames", name, k));
    const auto png = test_support::pillow_read_rgba(pngs);
    ASSERT_EQ(pcx.size(), n);
    ASSERT_EQ(png.size(), n);
    for (size_t k = 0; k < n; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      ASSERT_EQ(pcx[k].error, "");
      ASSERT_EQ(png[k].error, "") << pngs[k];
      expect_frame_within_bound(pcx[k], png[k], palette, &measure);
    }
  }
  ASSERT_GT(measure.visible, 0);
  std::printf("visible pixels %ld, at their nearest target colour %ld (%.1f%%), largest excess %.1f\n",
              measure.visible, measure.nearest, 100.0 * double(measure.nearest) / double(measure.visible),
              measure.largest_excess);
}

// The GIFs of the corpus and the example whose images all cover the screen
// at (0, 0), with the global table alone and no transparency marked, as
// gifsicle reads them.
std::vector<std::string> plain_gifs() {
  std::vector<std::string> all = test_support::gif_files(test_support::corpus_dir());
  all.push_back(example_gif());
  std::vector<std::string> plain;
  for (const std::string &gif : all) {
    const gif_info info = gifsicle_info(gif);
    if (!info.ok || !info.global_table || info.images.empty()) continue;
    bool covers = true;
    for (size_t i = 0; i < info.images.size(); ++i) {
      const frame_facts &f = info.images[i];
      covers = covers && !info.local_table[i] && f.trans < 0 && f.x == 0 && f.y == 0 &&
               f.w == info.width && f.h == info.height;
    }
    // A damaged file is no plain GIF: Pillow stops at its damage.
    bool whole = true;
    for (const image_data &frame : pillow_gif_frames_rgb(gif)) whole = whole && frame.error.empty();
    if (covers && whole) plain.push_back(gif);
  }
  return plain;
}

// On such GIFs --coalesce writes the default mode's files, byte for byte,
// and the same console text, with and without an index.
TEST(CoalesceRun, PlainGifsWriteTheDefaultModesFiles) {
  REQUIRE_CORPUS();
  const std::vector<std::string> gifs = plain_gifs();
  ASSERT_GE(gifs.size(), 3u);
  const std::string plain_dir = work_dir_with_palette(test_support::read_file(example_palette()));
  const std::string coalesced_dir = work_dir_with_palette(test_support::read_file(example_palette()));
  for (const std::string &gif : gifs) {
    for (const std::vector<std::string> &index : {std::vector<std::string>{}, {"3"}, {"0"}}) {
      SCOPED_TRACE(gif + (index.empty() ? "" : " " + index[0]));
      remove_outputs(plain_dir);
      remove_outputs(coalesced_dir);
      std::vector<std::string> args = {gif};
      args.insert(args.end(), index.begin(), index.end());
      const auto plain = run_brundal(args, plain_dir);
      args.insert(args.begin(), "--coalesce");
      const auto coalesced = run_brundal(args, coalesced_dir);
      ASSERT_EQ(plain.status, 0) << plain.err;
      ASSERT_EQ(coalesced.status, 0) << coalesced.err;
      EXPECT_EQ(mask_run_text(coalesced.out), mask_run_text(plain.out));
      EXPECT_EQ(mask_run_text(coalesced.err), mask_run_text(plain.err));
      const std::vector<std::string> files = output_files(plain_dir);
      ASSERT_FALSE(files.empty());
      ASSERT_EQ(output_files(coalesced_dir), files);
      for (const std::string &file : files)
        EXPECT_TRUE(test_support::read_file(coalesced_dir + "/" + file) ==
                    test_support::read_file(plain_dir + "/" + file))
            << file;
    }
  }
}

// A GIF with every frame full: the files are the screen's size, whichever
// way the arguments come.
std::vector<unsigned char> two_frame_gif() {
  test_support::gif_file gif;
  gif.width = 6;
  gif.height = 4;
  gif.global_table = {{0, 0, 0}, {250, 10, 10}, {10, 250, 10}, {10, 10, 250}};
  gif.images.push_back(test_support::full_image(6, 4, [](int x, int) { return x % 4; }));
  test_support::gif_image small;
  small.left = 2;
  small.top = 1;
  small.width = 2;
  small.height = 2;
  small.pixels = {3, 3, 3, 3};
  gif.images.push_back(small);
  const test_support::byte_vector bytes = test_support::build_gif(gif);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(CoalesceRun, TakenOnlyAsTheFirstArgumentWithTheOthersShifted) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  test_support::write_file(dir + "/in.gif", two_frame_gif());
  test_support::write_file(dir + "/--coalesce", two_frame_gif());
  const struct {
    const char *name;
    std::vector<std::string> args;
    int second_width;     // of gif_frame001.pcx; 0: the run fails, writing nothing
    bool index_used;      // colour 1 (x = 1 and 5 of frame 0) made transparent
    const char *report;   // the failed run's one report
  } cases[] = {
      {"coalesced", {"--coalesce", "in.gif"}, 6, false, ""},
      {"coalesced with an index", {"--coalesce", "in.gif", "1"}, 6, true, ""},
      {"an index that is not the last of exactly three", {"--coalesce", "in.gif", "1", "x"}, 6, false, ""},
      {"after the GIF it is the index argument", {"in.gif", "--coalesce"}, 2, false, ""},
      {"a GIF of that name", {"./--coalesce"}, 2, false, ""},
      {"a GIF of that name, coalesced", {"--coalesce", "./--coalesce", "1"}, 6, true, ""},
      {"no GIF after it", {"--coalesce"}, 0, false,
       "brundal: no GIF file given (brundal --help lists the arguments)"},
      {"--help after it names a GIF", {"--coalesce", "--help"}, 0, false,
       "brundal: --help: No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_outputs(dir);
    const auto r = run_brundal(c.args, dir);
    if (c.second_width == 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(split_diagnostics(r.err).reports, std::vector<std::string>{c.report});
      EXPECT_TRUE(output_files(dir).empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const auto images = pillow_read(frame_paths(dir, 2));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].width, c.second_width);
    const uint8_t first_at_1 = images[0].pixels[1];
    EXPECT_EQ(first_at_1 == 0, c.index_used) << int(first_at_1);
  }
}

// --coalesce has nothing to say about tables, places or transparency, and
// says when the frames show more colours than one palette holds.
TEST(CoalesceRun, WarnsOnlyAboutColoursItReduces) {
  REQUIRE_CORPUS();
  const std::string gif =
      test_support::corpus_dir() + "/gif-test-suite/animated_transparent_frame_restorebackground_loop.gif";
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  EXPECT_EQ(split_diagnostics(run_brundal({gif}, dir).err).warnings.size(), 3u);
  remove_outputs(dir);
  const auto r = run_brundal({"--coalesce", gif}, dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(split_diagnostics(r.err).warnings.empty()) << r.err;

  // Two images of 16x16 side by side, each drawing every colour of a table
  // of its own, none in both: 512 colours shown.
  test_support::gif_file many;
  many.width = 32;
  many.height = 16;
  for (int k = 0; k < 2; ++k) {
    test_support::gif_image image = test_support::full_image(16, 16, [](int x, int y) { return 16 * y + x; });
    image.left = static_cast<uint16_t>(16 * k);
    for (int i = 0; i < 256; ++i)
      image.local_table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(k * 100 + i / 8),
                                   static_cast<uint8_t>(255 - i)});
    many.images.push_back(image);
  }
  const test_support::byte_vector bytes = test_support::build_gif(many);
  test_support::write_file(dir + "/many.gif", std::vector<unsigned char>(bytes.begin(), bytes.end()));
  remove_outputs(dir);
  const auto reduced = run_brundal({"--coalesce", "many.gif"}, dir);
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  EXPECT_EQ(split_diagnostics(reduced.err).warnings,
            std::vector<std::string>{"brundal: many.gif: warning: the frames show 512 colours; reduced to 255 "
                                     "source colours before re-colouring"});
}

}  // namespace
