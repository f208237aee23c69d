// Feeds arbitrary bytes to the GIF reader as a file, then runs the encoder
// stages on whatever frames come back, the way the program does.
#include <allegro.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "quorvel.h"

namespace {
quorvel_context g_context;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = "/tmp/fuzz_gif_reader." + std::to_string(getpid()) + ".gif";
  // The reader and the encoder report on both streams; only while they run.
  static const int null_fd = [] {
    std::freopen("/dev/null", "w", stdout);
    return fileno(stdout);
  }();
  const int saved_err = dup(2);
  dup2(null_fd, 2);
  struct restore_stderr {
    int fd;
    ~restore_stderr() {
      std::fflush(stderr);
      dup2(fd, 2);
      close(fd);
    }
  } restore{saved_err};
  // Logical screens of more than a million pixels are legal but only slow the
  // search down; they are left out.
  if (size >= 10 && static_cast<long>(data[6] | data[7] << 8) * (data[8] | data[9] << 8) > (1L << 20))
    return 0;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  gif_anim *anim = gif_load_anim(path.c_str());
  if (anim == nullptr) return 0;
  // Keep the encoder's share small: frames of at most 64K pixels in all.
  long long pixels = 0;
  for (int i = 0; i < anim->num_frames; ++i) pixels += 1LL * anim->frames[i].w * anim->frames[i].h;
  if (pixels <= 65536) {
    std::vector<quorvel_frame> frames(anim->num_frames + 1);
    for (int i = 0; i < anim->num_frames; ++i) {
      BITMAP *bmp = anim->frames[i].bmp;
      frames[i] = quorvel_frame{bmp->w, bmp->h, bmp->line, 0, 0, {}, {}};
    }
    quorvel_direction direction{};
    direction.frames = frames.data();
    g_context.num_directions = 1;
    g_context.num_frames = static_cast<uint32_t>(anim->num_frames);
    g_context.directions = &direction;
    for (int i = 0; i < 256; ++i) {
      for (int c = 0; c < 3; ++c) {
        g_context.src_palette[i][c] = anim->palettes[0][i * 3 + c];
        g_context.dst_palette[i][c] = static_cast<uint8_t>((i * (c + 3)) & 0xFC);
      }
      g_context.usable[i] = (i >= 225 && i <= 254) ? 0 : 1;
    }
    g_context.transparent = anim->num_frames > 0 ? static_cast<int16_t>(anim->frames[0].trans) : -1;
    if (quorvel_find_boxes(&g_context) == 0 && quorvel_map_img2dcc(&g_context) == 0)
      quorvel_dither_direction(&g_context, 0);
  }
  gif_free_anim(anim);
  return 0;
}
