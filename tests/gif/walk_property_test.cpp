// The block walk's compositing against a model written here from the rules,
// on random animations: images inside and reaching past the logical screen,
// with and without a transparent index, every disposal method, plain and
// interlaced, and image data that ends before the image is full. Each
// frame's bitmap must be its region of the canvas as it stood right after
// the image was drawn: transparent pixels, and pixels the data ends before,
// show what lay beneath (the screen's clear colour outside the screen).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"

namespace {

using gif_test::byte_vector;
using gif_test::gif_builder;
using gif_test::image_def;

struct frame_def {
  int left, top, width, height;
  bool interlace;
  int disposal, trans;          // trans -1: none
  bool control;                 // whether a graphic control extension comes first
  std::vector<uint8_t> stored;  // the pixels in the order the data holds them
};

struct anim_def {
  int width, height;
  bool global_table;
  int background;
  std::vector<frame_def> frames;
};

std::vector<int> line_order(int height, bool interlace) {
  std::vector<int> lines;
  if (!interlace) {
    for (int y = 0; y < height; ++y) lines.push_back(y);
    return lines;
  }
  for (int y = 0; y < height; y += 8) lines.push_back(y);
  for (int y = 4; y < height; y += 8) lines.push_back(y);
  for (int y = 2; y < height; y += 4) lines.push_back(y);
  for (int y = 1; y < height; y += 2) lines.push_back(y);
  return lines;
}

// Each frame's bitmap, by the rules, in row order.
std::vector<std::vector<uint8_t>> model_frames(const anim_def &a) {
  const int clear = a.global_table ? a.background : 0;
  std::vector<uint8_t> canvas(static_cast<size_t>(a.width * a.height), static_cast<uint8_t>(clear));
  const auto on_screen = [&](int x, int y) { return x < a.width && y < a.height; };
  std::vector<std::vector<uint8_t>> frames;
  for (const frame_def &f : a.frames) {
    std::vector<uint8_t> bmp(static_cast<size_t>(f.width * f.height));
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const int cx = f.left + x, cy = f.top + y;
        bmp[static_cast<size_t>(y * f.width + x)] =
            on_screen(cx, cy) ? canvas[static_cast<size_t>(cy * a.width + cx)]
                              : static_cast<uint8_t>(clear);
      }
    const std::vector<int> lines = line_order(f.height, f.interlace);
    for (size_t i = 0; i < f.stored.size(); ++i) {
      const int x = static_cast<int>(i) % f.width;
      const int y = lines[i / static_cast<size_t>(f.width)];
      if (f.stored[i] != f.trans) bmp[static_cast<size_t>(y * f.width + x)] = f.stored[i];
    }
    if (f.disposal != 3)
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
          const int cx = f.left + x, cy = f.top + y;
          if (!on_screen(cx, cy)) continue;
          canvas[static_cast<size_t>(cy * a.width + cx)] =
              f.disposal == 2 ? static_cast<uint8_t>(clear) : bmp[static_cast<size_t>(y * f.width + x)];
        }
    frames.push_back(bmp);
  }
  return frames;
}

byte_vector write_anim(const anim_def &a) {
  gif_builder b(a.width, a.height, a.global_table ? gif_test::test_colours(16, 0) : std::vector<gif_test::rgb>{},
                a.background);
  for (const frame_def &f : a.frames) {
    if (f.control) b.control(f.disposal, 3, f.trans);
    image_def image = gif_test::make_image(f.left, f.top, f.width, f.height, {}, {}, 4);
    image.interlace = f.interlace;
    image.data = gif_test::sub_blocks(gif_test::encode_literals(f.stored, 4));
    b.image(image);
  }
  return b.trailer().bytes();
}

anim_def random_anim(std::mt19937 *rng) {
  const auto uniform = [rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  anim_def a;
  a.width = uniform(1, 40);
  a.height = uniform(1, 24);
  a.global_table = uniform(0, 3) != 0;
  a.background = uniform(0, 15);
  const int count = uniform(1, 6);
  for (int i = 0; i < count; ++i) {
    frame_def f;
    const bool beyond = uniform(0, 5) == 0;
    f.width = uniform(1, a.width + (beyond ? 6 : 0));
    f.height = uniform(1, a.height + (beyond ? 6 : 0));
    f.left = beyond ? uniform(0, a.width + 2) : uniform(0, a.width - std::min(f.width, a.width));
    f.top = beyond ? uniform(0, a.height + 2) : uniform(0, a.height - std::min(f.height, a.height));
    if (!beyond) {
      f.width = std::min(f.width, a.width - f.left);
      f.height = std::min(f.height, a.height - f.top);
    }
    f.interlace = uniform(0, 3) == 0;
    f.control = uniform(0, 4) != 0;
    f.disposal = f.control ? uniform(0, 7) : 0;
    f.trans = f.control && uniform(0, 2) != 0 ? uniform(0, 15) : -1;
    const int pixels = f.width * f.height;
    const int stored = uniform(0, 3) == 0 ? uniform(0, pixels) : pixels;
    for (int p = 0; p < stored; ++p)
      f.stored.push_back(static_cast<uint8_t>(uniform(0, 5) == 0 && f.trans >= 0 ? f.trans : uniform(0, 15)));
    a.frames.push_back(f);
  }
  return a;
}

// The same frames on every thread count: the images are decoded on other
// threads, several at a time, and composited in order.
TEST(WalkProperty, RandomAnimationsCompositeAsTheRulesSay) {
  std::mt19937 rng(7);
  int beyond = 0, cut = 0, transparent = 0, interlaced = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const anim_def a = random_anim(&rng);
    const std::vector<std::vector<uint8_t>> expected = model_frames(a);
    const std::string path = gif_test::write_temp_file(write_anim(a));
    for (const uint32_t threads : gif_test::thread_counts()) {
      const gif_test::load_result r = gif_test::load(path, gif_test::on_threads(threads));
      ASSERT_NE(r.anim, nullptr) << "trial " << trial << ", " << threads << " threads";
      ASSERT_EQ(r.anim->num_frames, static_cast<int>(a.frames.size())) << "trial " << trial;
      for (size_t i = 0; i < a.frames.size(); ++i) {
        const frame_def &f = a.frames[i];
        SCOPED_TRACE(testing::Message()
                     << "trial " << trial << ", " << threads << " threads, frame " << i
                     << ": screen " << a.width << "x" << a.height << ", image " << f.width << "x"
                     << f.height << " at " << f.left << "," << f.top << ", disposal " << f.disposal
                     << ", trans " << f.trans << ", interlace " << f.interlace << ", pixels "
                     << f.stored.size());
        const gif_frame &got = r.anim->frames[i];
        EXPECT_EQ(got.trans, f.trans);
        ASSERT_EQ(gif_test::pixels(got.bmp), expected[i]);
      }
    }
    for (const frame_def &f : a.frames) {
      beyond += f.left + f.width > a.width || f.top + f.height > a.height;
      cut += f.stored.size() < static_cast<size_t>(f.width * f.height);
      transparent += f.trans >= 0;
      interlaced += f.interlace;
    }
  }
  // The cases the walk treats apart all came up.
  EXPECT_GT(beyond, 50);
  EXPECT_GT(cut, 50);
  EXPECT_GT(transparent, 100);
  EXPECT_GT(interlaced, 50);
}

}  // namespace
