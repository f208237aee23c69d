// The three stages on the frames of every GIF of the third-party corpus,
// with the context filled as the program's driver fills it: one direction of
// the frame bitmaps at offset 0, the first colour table as source palette, a
// 256-colour target palette with colours 225-254 reserved, and no transparent
// colour or the first frame's one. Every run must satisfy the invariants of
// a dithered direction (rules_model) and match the rules' own dithering
// pixel for pixel.
#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoder_helpers.h"
#include "gif_anim.h"
#include "rules_model.h"
#include "test_support.h"

namespace {

// A 6x6x6 colour cube and 40 greys, on the 6-bit scale of a PCX palette
// and then times 4, as the driver scales the palette it loads.
void target_palette(quorvel_context *ctx) {
  const int level[6] = {0, 12, 25, 38, 51, 63};
  for (int i = 0; i < 216; ++i)
    enc::set_rgb(ctx->dst_palette[i], 4 * level[i / 36], 4 * level[i / 6 % 6], 4 * level[i % 6]);
  for (int i = 216; i < 256; ++i) {
    const int grey = 4 * ((i - 216) * 63 / 39);
    enc::set_rgb(ctx->dst_palette[i], grey, grey, grey);
  }
  for (int i = 0; i < 256; ++i) ctx->usable[i] = i < 225 || i > 254;
}

std::vector<rules::frame_data> copy_frames(const gif_anim &anim) {
  std::vector<rules::frame_data> frames;
  for (int f = 0; f < anim.num_frames; ++f) {
    const BITMAP *bmp = anim.frames[f].bmp;
    rules::frame_data d;
    d.width = bmp->w;
    d.height = bmp->h;
    for (int y = 0; y < bmp->h; ++y) d.px.insert(d.px.end(), bmp->line[y], bmp->line[y] + bmp->w);
    frames.push_back(std::move(d));
  }
  return frames;
}

void restore_frames(const std::vector<rules::frame_data> &frames, gif_anim *anim) {
  for (size_t f = 0; f < frames.size(); ++f)
    for (int y = 0; y < frames[f].height; ++y)
      std::copy(frames[f].px.begin() + static_cast<long>(y) * frames[f].width,
                frames[f].px.begin() + static_cast<long>(y + 1) * frames[f].width,
                anim->frames[f].bmp->line[y]);
}

void dither_and_check(gif_anim *anim, int16_t transparent) {
  SCOPED_TRACE(testing::Message() << "transparent " << transparent);
  const std::vector<rules::frame_data> before = copy_frames(*anim);
  auto ctx = enc::new_context();
  quorvel_direction direction{};
  const size_t num_frames = static_cast<size_t>(anim->num_frames);
  std::vector<quorvel_frame> frames(std::max<size_t>(1, num_frames));
  for (size_t f = 0; f < num_frames; ++f) {
    frames[f].width = anim->frames[f].bmp->w;
    frames[f].height = anim->frames[f].bmp->h;
    frames[f].rows = anim->frames[f].bmp->line;
  }
  direction.frames = frames.data();
  ctx->num_directions = 1;
  ctx->num_frames = static_cast<uint32_t>(anim->num_frames);
  ctx->directions = &direction;
  for (int i = 0; i < 256; ++i)
    enc::set_rgb(ctx->src_palette[i], anim->palettes[0][3 * i], anim->palettes[0][3 * i + 1],
                 anim->palettes[0][3 * i + 2]);
  ctx->transparent = transparent;
  target_palette(ctx.get());

  ASSERT_EQ(quorvel_find_boxes(ctx.get()), 0);
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  const enc::stage_run run = enc::dither_captured(ctx.get(), 0);
  ASSERT_EQ(run.status, 0);
  const std::vector<rules::frame_data> after = copy_frames(*anim);
  const rules::colors c = rules::colors::of(*ctx);
  EXPECT_EQ(rules::check_invariants(c, before, after, direction.colors_used), "");
  EXPECT_EQ(run.out, enc::report_text(enc::used_set(direction)));

  const rules::direction_result want = rules::dither(c, before);
  int wrong = 0;
  for (size_t f = 0; f < after.size(); ++f) wrong += after[f].px != want.frames[f].px;
  EXPECT_EQ(wrong, 0) << "frames differing from the rules' dithering";
  restore_frames(before, anim);
}

TEST(CorpusInvariants, EveryGifDithersByTheRules) {
  REQUIRE_CORPUS();
  const std::vector<std::string> files = test_support::gif_files(test_support::corpus_dir());
  ASSERT_FALSE(files.empty());
  int loaded = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    gif_anim *anim = nullptr;
    gif_load_anim_file(path.c_str(), &anim);
    testing::internal::GetCapturedStdout();
    if (anim == nullptr) continue;  // files the reader refuses are the reader's tests' concern
    ++loaded;
    bool bitmaps = anim->num_palettes > 0;
    for (int f = 0; f < anim->num_frames; ++f) bitmaps &= anim->frames[f].bmp != nullptr;
    EXPECT_TRUE(bitmaps) << "frame without bitmap or no colour table";
    if (bitmaps) {
      dither_and_check(anim, -1);
      if (anim->num_frames > 0 && anim->frames[0].trans >= 0)
        dither_and_check(anim, static_cast<int16_t>(anim->frames[0].trans));
    }
    gif_free_anim(anim);
  }
  EXPECT_GT(loaded, 20);
}

}  // namespace
