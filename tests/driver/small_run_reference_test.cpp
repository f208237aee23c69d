// A small animation of many colours, as the program writes it, against the
// straightforward reference dithering of the same frames: the program's
// first context (whose distance tables' pages it renews and makes at once
// for the rows its frames hold) gives the pixels of a context whose every
// row was filled.
#include <allegro.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_fixtures.h"
#include "frame_encoding.h"
#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"
#include "quorvel_reference.h"
#include "test_support.h"

using namespace drv;

namespace {

struct anim_deleter {
  void operator()(gif_anim *anim) const { gif_free_anim(anim); }
};

// The reference's frames for the GIF, re-coloured for the target palette
// with the given transparent source colour, row after row.
std::vector<std::vector<uint8_t>> reference_frames(const std::string &gif, const RGB *target,
                                                   int16_t transparent) {
  gif_anim *loaded = nullptr;
  testing::internal::CaptureStdout();
  gif_load_anim_file(gif.c_str(), &loaded);
  testing::internal::GetCapturedStdout();
  const std::unique_ptr<gif_anim, anim_deleter> anim(loaded);
  if (!anim) return {};
  std::vector<quorvel_frame> frames(static_cast<size_t>(anim->num_frames) + 1);
  for (int f = 0; f < anim->num_frames; ++f) {
    BITMAP *bmp = anim->frames[f].bmp;
    quorvel_frame &frame = frames[static_cast<size_t>(f)];
    frame.width = bmp->w;
    frame.height = bmp->h;
    frame.rows = bmp->line;
  }
  const auto context = std::make_unique<quorvel_context>();
  quorvel_direction direction{};
  direction.frames = frames.data();
  context->num_directions = 1;
  context->num_frames = static_cast<uint32_t>(anim->num_frames);
  context->directions = &direction;
  brundal_fill_colors(context.get(), target, *anim, transparent);
  EXPECT_EQ(quorvel_find_boxes(context.get()), 0);
  EXPECT_EQ(quorvel_map_img2dcc(context.get()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(quorvel_reference::dither_direction(context.get(), 0), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  std::vector<std::vector<uint8_t>> pixels;
  for (int f = 0; f < anim->num_frames; ++f) {
    const BITMAP *bmp = anim->frames[f].bmp;
    std::vector<uint8_t> rows;
    for (int y = 0; y < bmp->h; ++y) rows.insert(rows.end(), bmp->line[y], bmp->line[y] + bmp->w);
    pixels.push_back(rows);
  }
  return pixels;
}

TEST(SmallRun, ManyColouredFramesMatchTheReference) {
  REQUIRE_CORPUS();
  // 15 frames of 30x20 holding 233 colours: the rows of nearly every source
  // colour, in runs with gaps between them.
  const std::string gif = test_support::corpus_dir() + "/wuffs/muybridge.gif";
  brundal_start_library();
  PALETTE target;
  BITMAP *pal = load_pcx(example_palette().c_str(), target);
  ASSERT_NE(pal, nullptr);
  destroy_bitmap(pal);
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  for (const int16_t transparent : {int16_t{-1}, int16_t{100}}) {
    SCOPED_TRACE("transparent " + std::to_string(transparent));
    remove_outputs(dir);
    std::vector<std::string> args = {gif};
    if (transparent >= 0) args.push_back(std::to_string(transparent));
    const auto r = run_brundal(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = reference_frames(gif, target, transparent);
    ASSERT_EQ(expected.size(), 15u);
    std::vector<std::string> paths;
    for (size_t i = 0; i < expected.size(); ++i)
      paths.push_back(dir + "/" + frame_file_name(static_cast<int>(i)));
    const auto images = pillow_read(paths);
    ASSERT_EQ(images.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(images[i].error, "") << i;
      EXPECT_EQ(images[i].pixels, expected[i]) << "frame " << i;
    }
  }
}

}  // namespace
