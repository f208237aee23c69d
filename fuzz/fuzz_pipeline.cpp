// libFuzzer target: the whole pipeline as the program runs it. The bytes
// after the first two are a GIF file, read by gif_load_anim from a file; the
// first two are the transparent index, an int16 little-endian, as the
// program takes it from its command line (outside 0-255: none). The
// animation then goes through the three encoder stages by brundal_encode on
// the target palette of example/pal.pcx. Every animation read must be well
// formed, and after the stages every pixel must be a target colour that the
// program may choose (not 225-254).
#include <cstddef>
#include <cstdint>

#include "driver.h"
#include "fuzz_support.h"
#include "platform.h"

namespace {
// Canvas plus frames read, in pixels (see declared_pixels), and the frames'
// pixels given to the encoder: both caps only keep each run fast, the
// encoder's work being linear in the frames' pixels.
constexpr uint64_t MAX_READ_PIXELS = uint64_t{1} << 16;
constexpr uint64_t MAX_ENCODED_PIXELS = uint64_t{1} << 14;

PALETTE g_target;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_support::quiet_stdout();
  brundal_start_library();
  BITMAP *image = load_pcx(BRUNDAL_TARGET_PALETTE, g_target);
  if (image == nullptr) {
    std::fprintf(stderr, "fuzz_pipeline: can't load %s\n", BRUNDAL_TARGET_PALETTE);
    std::exit(1);
  }
  destroy_bitmap(image);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int16_t transparent = static_cast<int16_t>(data[0] | (data[1] << 8));
  const uint8_t *gif = data + 2;
  const size_t gif_size = size - 2;
  if (fuzz_support::declared_pixels(gif, gif_size) > MAX_READ_PIXELS) return 0;
  static fuzz_support::input_file file;
  if (!file.hold(gif, gif_size)) return 0;
  gif_anim *anim = gif_load_anim(file.path());
  if (anim == nullptr) return 0;
  fuzz_support::check_anim(*anim);
  uint64_t pixels = 0;
  for (int32_t i = 0; i < anim->num_frames; ++i)
    pixels += uint64_t{anim->frames[i].w} * anim->frames[i].h;
  if (pixels <= MAX_ENCODED_PIXELS && brundal_encode(*anim, g_target, transparent)) {
    for (int32_t i = 0; i < anim->num_frames; ++i) {
      const BITMAP *bmp = anim->frames[i].bmp;
      for (int y = 0; y < bmp->h; ++y)
        for (int x = 0; x < bmp->w; ++x) FUZZ_CHECK(bmp->line[y][x] < BRUNDAL_FIRST_RESERVED_COLOR ||
                                          bmp->line[y][x] > BRUNDAL_LAST_RESERVED_COLOR);
    }
  }
  gif_free_anim(anim);
  return 0;
}
