#include <allegro.h>
#include <gtest/gtest.h>

#include "gif_anim.h"
#include "test_support.h"

TEST(LoadAnim, ExampleHasEightFullFrames) {
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  gif_load_anim_file((test_support::example_dir() + "/anim.gif").c_str(), &anim);
  testing::internal::GetCapturedStdout();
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
