// Frame compositing against what browsers show: the gif-test-suite
// animations with their frames as a browser composites them (RGBA PNG), and
// two fixtures with ImageMagick's composited frames.
//
// A frame's bmp holds palette indices, some of them drawn by earlier frames
// with other colour tables, so a pixel's colour is its index looked up in the
// table of the frame that drew it. The test finds that frame with a small
// compositing model of its own over giflib's decoding (transparency and
// disposal as GIF89a gives them), checks the model against the PNGs, then
// checks our indices against the model, our colour tables against giflib's,
// and each pixel's colour against the PNG wherever the PNG is opaque, with
// the images decoded on every thread count of the suite.
#include <allegro.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::reference_gif;
using gif_test::reference_image;
using gif_test::rgb;

struct model_pixel {
  bool drawn = false;  // false: the canvas's starting state, shown transparent
  uint8_t index = 0;
  int painter = -1;    // the frame that drew it
};
using model_canvas = std::vector<model_pixel>;

// The canvas right after each frame is drawn, before its disposal.
std::vector<model_canvas> composite(const reference_gif &ref) {
  std::vector<model_canvas> shown;
  model_canvas canvas(static_cast<size_t>(ref.width) * static_cast<size_t>(ref.height));
  for (size_t k = 0; k < ref.images.size(); ++k) {
    const reference_image &image = ref.images[k];
    const model_canvas before = canvas;
    auto each_inside = [&](auto &&visit) {
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          const int cx = image.left + x, cy = image.top + y;
          if (cx < ref.width && cy < ref.height)
            visit(pixel_index(cx, cy, ref.width), pixel_index(x, y, image.width));
        }
    };
    each_inside([&](size_t at, size_t own) {
      const uint8_t index = image.pixels[own];
      if (index != image.trans) canvas[at] = {true, index, static_cast<int>(k)};
    });
    shown.push_back(canvas);
    if (image.disposal == 2) each_inside([&](size_t at, size_t) { canvas[at] = model_pixel{}; });
    if (image.disposal == 3) canvas = before;
  }
  return shown;
}

// What the files covered, so that no case vanishes unnoticed.
struct coverage {
  std::set<int> disposals;        // of frames that another frame follows
  int transparent_frames = 0;     // frames with a transparent colour
  int shown_through = 0;          // pixels of a frame's bmp drawn by an earlier frame
  int outside_screen = 0;         // bmp pixels beyond the logical screen
  int replaced_controls = 0;      // frames with two graphic control extensions
  int opaque_compared = 0;
};

std::string frame_png(const std::string &folder, const std::string &name, size_t k, size_t count) {
  const std::string numbered = folder + "/" + name + "-" + std::to_string(k) + ".png";
  if (count == 1 && !std::filesystem::exists(numbered)) return folder + "/" + name + ".png";
  return numbered;
}

rgb slot_colour(const gif_anim *anim, int slot, uint8_t index) {
  const uint8_t *c = anim->palettes[slot] + 3 * index;
  return {c[0], c[1], c[2]};
}

void check_palettes(const gif_anim *anim, const reference_gif &ref) {
  for (int i = 0; i < anim->num_frames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const int slot = anim->frames[i].pal;
    ASSERT_GE(slot, 0);
    const std::vector<rgb> &colours = ref.images[static_cast<size_t>(i)].colours;
    for (size_t c = 0; c < colours.size(); ++c)
      EXPECT_EQ(slot_colour(anim, slot, static_cast<uint8_t>(c)), colours[c]) << "colour " << c;
  }
}

// The model against the browser's picture: the same opaque pixels, the same colours.
void check_model(const reference_gif &ref, const model_canvas &canvas, const gif_test::rgba_image &png) {
  ASSERT_EQ(png.width, ref.width);
  ASSERT_EQ(png.height, ref.height);
  int wrong = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const model_pixel &m = canvas[pixel_index(x, y, ref.width)];
      const uint8_t *p = png.at(x, y);
      const bool opaque = p[3] == 255;
      bool ok = opaque == m.drawn && (p[3] == 0 || p[3] == 255);
      if (ok && m.drawn) ok = ref.images[static_cast<size_t>(m.painter)].colours.at(m.index) == rgb{p[0], p[1], p[2]};
      if (!ok && wrong++ == 0) ADD_FAILURE() << "the test's model differs from the PNG at " << x << "," << y;
    }
}

void check_frame(const gif_anim *anim, const reference_gif &ref, size_t k, const model_canvas &canvas,
                 const gif_test::rgba_image &png, coverage *cov) {
  const gif_frame &frame = anim->frames[k];
  const reference_image &image = ref.images[k];
  const int clear_colour = ref.global_table ? ref.background : 0;
  int wrong = 0;
  for (int y = 0; y < frame.h; ++y)
    for (int x = 0; x < frame.w; ++x) {
      const int cx = frame.pos[0] + x, cy = frame.pos[1] + y;
      const uint8_t ours = gif_test::pixel(frame.bmp, x, y);
      std::string problem;
      if (cx >= ref.width || cy >= ref.height) {
        // Beyond the screen the frame holds its own pixels, and the clear
        // colour where they are transparent.
        ++cov->outside_screen;
        const uint8_t own = image.pixels[pixel_index(x, y, frame.w)];
        if (ours != (own != image.trans ? own : clear_colour)) problem = "outside the screen";
      } else {
        const model_pixel &m = canvas[pixel_index(cx, cy, ref.width)];
        const uint8_t *p = png.at(cx, cy);
        if (!m.drawn) {
          if (ours != clear_colour) problem = "not the clear colour";
        } else if (ours != m.index) {
          problem = "index";
        } else if (slot_colour(anim, anim->frames[m.painter].pal, ours) != rgb{p[0], p[1], p[2]}) {
          problem = "colour";
        }
        cov->opaque_compared += m.drawn;
        cov->shown_through += m.drawn && m.painter != static_cast<int>(k);
      }
      if (!problem.empty() && wrong++ == 0)
        ADD_FAILURE() << "frame " << k << " pixel " << x << "," << y << ": " << problem << " (ours "
                      << int(ours) << ")";
    }
  EXPECT_EQ(wrong, 0) << "frame " << k;
}

void check_animation(const std::string &path, const std::string &png_folder, coverage *cov,
                     uint32_t threads) {
  SCOPED_TRACE(path + ", " + std::to_string(threads) + " threads");
  const reference_gif ref = gif_test::giflib_read(path);
  ASSERT_TRUE(ref.complete);
  const gif_test::load_result loaded = gif_test::load(path, gif_test::on_threads(threads));
  const gif_anim *anim = loaded.anim.get();
  ASSERT_NE(anim, nullptr);
  ASSERT_EQ(anim->num_frames, static_cast<int>(ref.images.size()));
  ASSERT_TRUE(gif_test::well_formed(anim));
  for (size_t k = 0; k < ref.images.size(); ++k) {
    const gif_frame &frame = anim->frames[k];
    const reference_image &image = ref.images[k];
    EXPECT_EQ(frame.pos[0], image.left);
    EXPECT_EQ(frame.pos[1], image.top);
    ASSERT_EQ(frame.w, image.width);
    ASSERT_EQ(frame.h, image.height);
    EXPECT_EQ(frame.trans, image.trans) << "frame " << k;
    EXPECT_EQ(frame.delay, image.delay) << "frame " << k;
  }
  check_palettes(anim, ref);

  const std::string name = std::filesystem::path(path).stem().string();
  const std::vector<model_canvas> shown = composite(ref);
  for (size_t k = 0; k < ref.images.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    gif_test::rgba_image png;
    const std::string png_path = frame_png(png_folder, name, k, ref.images.size());
    ASSERT_TRUE(gif_test::read_png(png_path, &png)) << png_path;
    check_model(ref, shown[k], png);
    check_frame(anim, ref, k, shown[k], png, cov);
    const reference_image &image = ref.images[k];
    if (k + 1 < ref.images.size()) cov->disposals.insert(image.disposal);
    cov->transparent_frames += image.trans >= 0;
    cov->replaced_controls += image.controls >= 2;
  }
}

// On every thread count of the suite, what it covered counted once.
void check_animation(const std::string &path, const std::string &png_folder, coverage *cov) {
  for (const uint32_t threads : gif_test::thread_counts()) {
    coverage counted_once;
    check_animation(path, png_folder, threads == 1 ? cov : &counted_once, threads);
  }
}

TEST(Compositing, GifTestSuiteFramesMatchTheBrowsersFrames) {
  REQUIRE_CORPUS();
  const std::string folder = test_support::corpus_dir() + "/gif-test-suite";
  coverage cov;
  const auto files = test_support::gif_files(folder, false);
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) check_animation(path, folder + "/frames", &cov);
  EXPECT_TRUE(cov.disposals.count(0) || cov.disposals.count(1));
  EXPECT_EQ(cov.disposals.count(2), 1u);
  EXPECT_EQ(cov.disposals.count(3), 1u);
  EXPECT_GT(cov.transparent_frames, 0);
  EXPECT_GT(cov.shown_through, 0);
  EXPECT_GT(cov.outside_screen, 0);
  EXPECT_GT(cov.opaque_compared, 0);
}

// In gif-test-suite every frame after the first has its own two-colour table,
// so a pixel shown through from an earlier frame often has the same index
// either way; disposal.gif keeps all its frames in one global table, where a
// disposal mistake changes the indices. second_control.gif has the two
// graphic control extensions.
TEST(Compositing, FixtureFramesMatchImageMagicksFrames) {
  const std::string folder = test_support::fixture_dir();
  coverage cov;
  for (const char *name : {"disposal.gif", "second_control.gif"})
    check_animation(folder + "/" + name, folder, &cov);
  EXPECT_EQ(cov.disposals.count(1), 1u);
  EXPECT_EQ(cov.disposals.count(2), 1u);
  EXPECT_EQ(cov.disposals.count(3), 1u);
  EXPECT_GT(cov.shown_through, 0);
  EXPECT_EQ(cov.replaced_controls, 1);
}

// Frame 1 has two graphic control extensions: "dispose to background, delay
// 7, no transparent colour", then "dispose none, delay 9, transparent
// colour" (tools/make_gif_fixtures.sh). The second one's values hold.
TEST(Compositing, SecondGraphicControlReplacesTheFirst) {
  const std::string path = test_support::fixture_dir() + "/second_control.gif";
  const reference_gif ref = gif_test::giflib_read(path);
  const gif_test::load_result loaded = gif_test::load(path);
  ASSERT_NE(loaded.anim, nullptr);
  ASSERT_EQ(loaded.anim->num_frames, 3);
  const gif_frame &frame = loaded.anim->frames[1];
  EXPECT_EQ(frame.delay, 9);
  ASSERT_GE(frame.trans, 0);
  EXPECT_EQ(frame.trans, ref.images[1].trans);
  // Frame 2 is wholly transparent, so it shows the canvas: frame 1 kept there
  // as it was drawn, where the first extension would have cleared its region.
  const gif_frame &last = loaded.anim->frames[2];
  for (int y = 0; y < frame.h; ++y)
    for (int x = 0; x < frame.w; ++x)
      EXPECT_EQ(gif_test::pixel(last.bmp, x + frame.pos[0], y + frame.pos[1]),
                gif_test::pixel(frame.bmp, x, y))
          << x << "," << y;
}

}  // namespace
