#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "gif_anim.h"
#include "test_support.h"

namespace {

// The example animation, loaded with the loader's reports kept off the
// test's output; null if it could not be loaded.
gif_anim *load_example() {
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  gif_load_anim_file((test_support::example_dir() + "/anim.gif").c_str(), &anim);
  testing::internal::GetCapturedStdout();
  return anim;
}

}  // namespace

TEST(LoadAnim, ExampleHasEightFullFrames) {
  gif_anim *anim = load_example();
  ASSERT_NE(anim, nullptr);
  EXPECT_EQ(anim->num_frames, 8);
  EXPECT_EQ(anim->num_palettes, 1);
  for (int i = 0; i < anim->num_frames; ++i) {
    ASSERT_NE(anim->frames[i].bmp, nullptr);
    EXPECT_EQ(anim->frames[i].bmp->w, 64);
    EXPECT_EQ(anim->frames[i].bmp->h, 48);
    EXPECT_EQ(anim->frames[i].trans, 0);
  }
  gif_free_anim(anim);
}

TEST(LoadAnim, MissingFileGivesNullAndNoOutput) {
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  EXPECT_EQ(gif_load_anim_file("/nonexistent/file.gif", &anim).error, gif_load_error::cannot_open);
  EXPECT_EQ(anim, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Frames released on several threads at once leave the others as they were,
// and the animation is then freed without freeing a released frame again
// (which the sanitizers' runs of this test would catch).
TEST(LoadAnim, FramesReleasedOnThreadsLeaveTheOthers) {
  gif_anim *anim = load_example();
  ASSERT_NE(anim, nullptr);
  ASSERT_EQ(anim->num_frames, 8);
  std::vector<std::vector<uint8_t>> pixels(8);
  for (int i = 0; i < 8; ++i) {
    const BITMAP *bmp = anim->frames[i].bmp;
    for (int y = 0; y < bmp->h; ++y)
      pixels[static_cast<size_t>(i)].insert(pixels[static_cast<size_t>(i)].end(), bmp->line[y],
                                            bmp->line[y] + bmp->w);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([anim, t] {
      gif_release_frame_bitmap(anim, 2 * t);
      gif_release_frame_bitmap(anim, 2 * t + 4);
    });
  for (std::thread &thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) {
    const BITMAP *bmp = anim->frames[i].bmp;
    if (i % 2 == 0) {
      EXPECT_EQ(bmp, nullptr) << "frame " << i;
      continue;
    }
    ASSERT_NE(bmp, nullptr) << "frame " << i;
    for (int y = 0; y < bmp->h; ++y)
      ASSERT_EQ(std::memcmp(bmp->line[y],
                            pixels[static_cast<size_t>(i)].data() + static_cast<size_t>(y * bmp->w),
                            static_cast<size_t>(bmp->w)),
                0)
          << "frame " << i << ", row " << y;
  }
  gif_free_anim(anim);
}
