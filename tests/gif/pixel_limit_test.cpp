// The reader's pixel limit: the canvas plus every frame's bitmap must fit in
// it, or the load fails before the bitmap that would pass it is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"

namespace {

using gif_test::byte_vector;
using gif_test::gif_builder;
using gif_test::load_bytes;
using gif_test::make_image;
using gif_test::test_colours;

// A 4x4 screen with a 4x4 and a 2x2 image: 16 + 16 + 4 = 36 pixels.
byte_vector screen_and_two_images() {
  gif_builder b(4, 4, test_colours(4, 0));
  b.image(make_image(0, 0, 4, 4, std::vector<uint8_t>(16, 1)));
  b.image(make_image(1, 1, 2, 2, {2, 3, 2, 3})).trailer();
  return b.bytes();
}

// Image descriptors with no pixel data, each declaring a `side` x `side`
// image: a few bytes that ask for a lot of memory.
byte_vector declared_images(int screen_side, int image_side, int count) {
  gif_builder b(screen_side, screen_side, test_colours(2, 0));
  gif_test::image_def image = make_image(0, 0, image_side, image_side, {});
  image.data = {0x01, 0x04, 0x00};  // just the clear code's byte, then the terminator
  for (int i = 0; i < count; ++i) b.image(image);
  b.trailer();
  return b.bytes();
}

TEST(PixelLimit, CanvasAndEveryFrameCountTowardsTheLimit) {
  struct limit_case {
    uint64_t limit;
    bool loads;
  };
  const limit_case cases[] = {
      {36, true},    // exactly the canvas and both frames
      {1000, true},
      {35, false},   // the second frame's bitmap would pass the limit
      {32, false},   // room for the canvas and the first frame only
      {16, false},   // room for the canvas only
      {15, false},   // not even the canvas fits
      {0, false},
  };
  const byte_vector file = screen_and_two_images();
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.limit);
    const gif_test::load_result r = load_bytes(file, c.limit);
    EXPECT_EQ(r.anim != nullptr, c.loads);
    if (r.anim) {
      EXPECT_EQ(r.anim->num_frames, 2);
      EXPECT_TRUE(gif_test::well_formed(r.anim.get()));
    }
  }
}

TEST(PixelLimit, HostileDeclarationsAreRefusedAtTheDefaultLimit) {
  struct hostile_case {
    const char *what;
    int screen_side, image_side, count;
  };
  const hostile_case cases[] = {
      {"huge screen and images", 40000, 40000, 300},
      {"tiny screen, huge images", 1, 40000, 300},
      {"images each within the limit, together over it", 1, 16384, 3},
  };
  for (const hostile_case &c : cases) {
    SCOPED_TRACE(c.what);
    const byte_vector file = declared_images(c.screen_side, c.image_side, c.count);
    EXPECT_LT(file.size(), 5000u);
    EXPECT_EQ(load_bytes(file).anim, nullptr);
  }
}

}  // namespace
