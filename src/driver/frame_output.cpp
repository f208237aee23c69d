#include "frame_output.h"

#include <allegro.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"

namespace {

// The bytes of one PCX file. The storage is kept from frame to frame: it
// grows to the worst case of the largest frame, of which only the bytes
// written are ever touched.
struct pcx_bytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;
};

// Room for the worst case of a `width` x `height` frame.
bool make_room(pcx_bytes *bytes, int32_t width, int32_t height) {
  const uint64_t bound = quorvel_pcx_bound(width, height);
  if (bound <= bytes->capacity) return true;
  if (bound > SIZE_MAX) return false;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(bound)]);
  if (!grown) return false;
  bytes->data = std::move(grown);
  bytes->capacity = static_cast<size_t>(bound);
  return true;
}

// The palette as the file holds it: each 6-bit channel v as the 8-bit value
// v << 2 | v >> 4, which is how the graphics library's own writer scales
// it, so that a frame file's palette is the one "pal.pcx" gave.
void fill_file_palette(const RGB *target, uint8_t *palette) {
  for (int i = 0; i < 256; ++i) {
    for (const unsigned char v : {target[i].r, target[i].g, target[i].b}) {
      const unsigned channel = v & 63u;
      *palette++ = static_cast<uint8_t>(channel << 2 | channel >> 4);
    }
  }
}

// The whole PCX file of a frame, in `bytes`; false without the memory.
bool encode_pcx(pcx_bytes *bytes, const BITMAP *bmp, const uint8_t *palette) {
  bytes->size = 0;
  // The storage holds the worst case before the first byte: the pages the
  // frame does not fill are never touched.
  if (!make_room(bytes, bmp->w, bmp->h)) return false;
  bytes->size = static_cast<size_t>(quorvel_encode_pcx(bmp->line, bmp->w, bmp->h, palette,
                                                       bytes->data.get()));
  return true;
}

// Where a test of interrupts has the run stop itself (see
// brundal_stop_for_test), read once from the environment: after the file of
// frame BRUNDAL_TEST_STOP_AFTER_FRAME is in place, and inside the writing of
// frame BRUNDAL_TEST_STOP_INSIDE_FRAME, half its bytes in its temporary
// file. Frames count from 0; -1 is no stop.
struct test_stops {
  int32_t after_frame = -1;
  int32_t inside_frame = -1;
};

int32_t frame_number_of_environment(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  char *end = nullptr;
  const long frame = std::strtol(value, &end, 10);
  return *end == '\0' && frame <= INT32_MAX ? static_cast<int32_t>(frame) : -1;
}

test_stops test_stops_of_environment() {
  test_stops stops;
  stops.after_frame = frame_number_of_environment("BRUNDAL_TEST_STOP_AFTER_FRAME");
  stops.inside_frame = frame_number_of_environment("BRUNDAL_TEST_STOP_INSIDE_FRAME");
  return stops;
}

// The frame is made whole in memory first, then goes to a new temporary file
// beside its final name, which it replaces only once written and closed
// without error: a failed or interrupted run never leaves a partial frame
// where a good one was.
bool save_frame(pcx_bytes *bytes, const std::string &name, const BITMAP *bmp,
                const uint8_t *palette, bool stop_inside) {
  if (!encode_pcx(bytes, bmp, palette)) return false;
  std::string temp_name;
  const int fd = brundal_create_temp_file(name, &temp_name);
  if (fd < 0) return false;
  bool ok = brundal_set_default_mode(fd);
  const size_t before_stop = stop_inside ? bytes->size / 2 : bytes->size;
  ok = brundal_write_all(fd, bytes->data.get(), before_stop) && ok;
  if (stop_inside) brundal_stop_for_test();
  ok = brundal_write_all(fd, bytes->data.get() + before_stop, bytes->size - before_stop) && ok;
  ok = brundal_close(fd) && ok;
  if (ok && brundal_replace_file(temp_name, name)) return true;
  brundal_remove_temp_file(temp_name);
  return false;
}

}  // namespace

bool brundal_save_frames(const gif_anim &anim, const RGB *target) {
  uint8_t palette[QUORVEL_PCX_PALETTE_BYTES];
  fill_file_palette(target, palette);
  pcx_bytes bytes;
  const test_stops stops = test_stops_of_environment();
  bool all_saved = true;
  for (int32_t l = 0; l < anim.num_frames; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "gif_frame%03i.pcx", static_cast<int>(l));
    if (!save_frame(&bytes, name, anim.frames[l].bmp, palette, l == stops.inside_frame)) {
      std::fprintf(stderr, "can't save \"%s\"\n", name);
      all_saved = false;
    }
    if (l == stops.after_frame) brundal_stop_for_test();
  }
  return all_saved;
}
