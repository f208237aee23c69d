// Writes a benchmark animation with giflib: `frames` full-screen images of
// width x height, a colour field of drifting waves with noise on top, in a
// 256-colour table (a 6x7x6 colour cube and four greys), every frame after
// the first changing everywhere. The same arguments give the same
// animation: the noise comes from a seeded generator of its own.
//   make_bench_gif WIDTH HEIGHT FRAMES SEED out.gif
#include <gif_lib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct xorshift {
  uint64_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 32);
  }
};

constexpr int REDS = 6, GREENS = 7, BLUES = 6;

ColorMapObject *cube_colors() {
  GifColorType colors[256];
  int i = 0;
  for (int r = 0; r < REDS; ++r)
    for (int g = 0; g < GREENS; ++g)
      for (int b = 0; b < BLUES; ++b, ++i)
        colors[i] = {static_cast<GifByteType>(r * 255 / (REDS - 1)),
                     static_cast<GifByteType>(g * 255 / (GREENS - 1)),
                     static_cast<GifByteType>(b * 255 / (BLUES - 1))};
  for (int grey = 1; i < 256; ++i, ++grey) {
    const GifByteType v = static_cast<GifByteType>(grey * 51);
    colors[i] = {v, v, v};
  }
  return GifMakeMapObject(256, colors);
}

int level(double value, int levels) {
  const int l = static_cast<int>(value * levels);
  return l < 0 ? 0 : (l >= levels ? levels - 1 : l);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: make_bench_gif WIDTH HEIGHT FRAMES SEED out.gif\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), frames = std::atoi(argv[3]);
  xorshift noise{0x9E3779B97F4A7C15ull ^ std::strtoull(argv[4], nullptr, 10)};
  if (width <= 0 || height <= 0 || frames <= 0 || width > 65535 || height > 65535) {
    std::fprintf(stderr, "make_bench_gif: sizes from 1 to 65535 and at least one frame\n");
    return 2;
  }
  int error = 0;
  GifFileType *gif = EGifOpenFileName(argv[5], false, &error);
  if (gif == nullptr) {
    std::fprintf(stderr, "make_bench_gif: %s: %s\n", argv[5], GifErrorString(error));
    return 1;
  }
  ColorMapObject *colors = cube_colors();
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, colors) == GIF_OK;
  std::vector<GifPixelType> row(static_cast<size_t>(width));
  for (int f = 0; ok && f < frames; ++f) {
    const GifByteType control[4] = {0, 4, 0, 0};  // no disposal, 40 ms, no transparency
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK &&
         EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
    const double t = f * 0.15;
    for (int y = 0; ok && y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double u = x * 6.0 / width, v = y * 6.0 / height;
        const double jitter = (static_cast<int>(noise.next() % 9) - 4) / 64.0;
        const double r = 0.5 + 0.25 * std::sin(u + t) + 0.25 * std::sin(v * 0.7 - t) + jitter;
        const double g = 0.5 + 0.3 * std::sin(u * 0.6 + v + 1.3 * t) + jitter;
        const double b = 0.5 + 0.3 * std::cos(v * 1.3 - u * 0.4 + 0.7 * t) - jitter;
        row[static_cast<size_t>(x)] = static_cast<GifPixelType>(
            (level(r, REDS) * GREENS + level(g, GREENS)) * BLUES + level(b, BLUES));
      }
      ok = EGifPutLine(gif, row.data(), width) == GIF_OK;
    }
  }
  GifFreeMapObject(colors);
  if (EGifCloseFile(gif, &error) != GIF_OK || !ok) {
    std::fprintf(stderr, "make_bench_gif: %s: writing failed\n", argv[5]);
    return 1;
  }
  return 0;
}
