// libFuzzer target: the whole pipeline as the program runs it. The bytes
// after the first two are a GIF file, read by gif_load_anim from a file; the
// first two are the transparent index, an int16 little-endian, as the
// program takes it from its command line (outside 0-255: none), but that
// 16384 to 32767, which mean no index there anyway, ask for the frames
// coalesced (--coalesce) with the index of their value less 16384. The
// animation then goes through the three encoder stages by brundal_encode on
// the target palette of example/pal.pcx. Every animation read must be well
// formed, and after the stages every pixel must be a target colour that the
// program may choose (not 225-254); coalesced, target colour 0 exactly where
// the frames were transparent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_encoding.h"
#include "fuzz_support.h"
#include "platform.h"

namespace {
// Canvas plus frames read, in pixels, and images (see declared_size_of), and
// the frames' pixels given to the encoder: the caps only keep each run fast,
// the encoder's work being linear in the frames' pixels.
constexpr uint64_t MAX_READ_PIXELS = uint64_t{1} << 16;
constexpr uint64_t MAX_IMAGES = 64;
constexpr uint64_t MAX_ENCODED_PIXELS = uint64_t{1} << 12;
// Coalesced frames allocate more than their pixels (gif_anim.h); files past
// this limit try the refusal.
constexpr uint64_t MAX_COALESCED_PIXELS = uint64_t{1} << 20;

PALETTE g_target;

// The encoder's work is fixed by the animation it is given (frames, first
// colour table) and the transparent index. Many mutations leave what the
// reader returns unchanged (bytes it skips, data past the image), so an
// animation that was encoded before is not encoded again: its outcome is
// known. The digests of encoded animations are kept in a table of 2^20
// slots made once, so that no input allocates what it does not free (which
// would make libFuzzer run it again to look for a leak); a digest found in
// its slot or the next 7 counts as seen, a new one replaces the slot's.
constexpr size_t DIGEST_SLOTS = size_t{1} << 20;
constexpr size_t DIGEST_PROBES = 8;
uint64_t *g_digests;

uint64_t digest(const gif_anim &anim, int16_t transparent) {
  uint64_t hash = 14695981039346656037u;
  auto add = [&hash](const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
  };
  add(reinterpret_cast<const uint8_t *>(&transparent), sizeof transparent);
  add(anim.coalesced ? anim.source.colors : anim.palettes[0], sizeof anim.palettes[0]);
  for (int32_t i = 0; i < anim.num_frames; ++i) {
    const BITMAP *bmp = anim.frames[i].bmp;
    const int size[2] = {bmp->w, bmp->h};
    add(reinterpret_cast<const uint8_t *>(size), sizeof size);
    for (int y = 0; y < bmp->h; ++y) add(bmp->line[y], static_cast<size_t>(bmp->w));
  }
  return hash | 1;  // 0 marks an empty slot
}

// True the first time an animation (with this transparent index) is seen.
bool first_encoding(const gif_anim &anim, int16_t transparent) {
  const uint64_t d = digest(anim, transparent);
  const size_t home = static_cast<size_t>(d >> 44) % DIGEST_SLOTS;
  for (size_t k = 0; k < DIGEST_PROBES; ++k) {
    uint64_t &slot = g_digests[(home + k) % DIGEST_SLOTS];
    if (slot == d) return false;
    if (slot == 0) {
      slot = d;
      return true;
    }
  }
  g_digests[home] = d;
  return true;
}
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
  g_digests = new uint64_t[DIGEST_SLOTS]();
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

// The bytes that make the encoder's colour set-up: the transparent index,
// then the GIF's header, screen descriptor and global colour table.
size_t setup_bytes(const uint8_t *data, size_t size) {
  constexpr size_t screen_end = 2 + 13;
  if (size < screen_end) return size;
  const uint8_t flags = data[2 + 10];
  const size_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
  return screen_end + table < size ? screen_end + table : size;
}

}  // namespace

// A new colour set-up costs the table stage (kept_tables.cpp), so one round
// in 16 mutates the whole input, the others only what follows the set-up:
// the blocks and images. The reader's own target mutates its header as
// often as anything else.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  const size_t head = setup_bytes(data, size);
  if (seed % 16 == 0 || head >= max_size) return LLVMFuzzerMutate(data, size, max_size);
  return head + LLVMFuzzerMutate(data + head, size - head, max_size - head);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int16_t argument = static_cast<int16_t>(data[0] | (data[1] << 8));
  const bool coalesce = argument >= 0x4000;
  const int16_t index = coalesce ? static_cast<int16_t>(argument - 0x4000) : argument;
  const uint8_t *gif = data + 2;
  const size_t gif_size = size - 2;
  const fuzz_support::declared_size declared = fuzz_support::declared_size_of(gif, gif_size);
  if (declared.pixels > MAX_READ_PIXELS || declared.images > MAX_IMAGES) return 0;
  static fuzz_support::input_file file;
  if (!file.hold(gif, gif_size)) return 0;
  gif_anim *anim = nullptr;
  gif_read_options options = brundal_reader_options(coalesce, index);
  options.max_pixels = MAX_COALESCED_PIXELS;
  gif_load_anim_file(file.path(), &anim, options);
  if (anim == nullptr) return 0;
  fuzz_support::check_anim(*anim);
  const int16_t transparent = brundal_source_transparent(*anim, index);
  uint64_t pixels = 0;
  std::vector<bool> clear;  // coalesced: the pixels of the transparent entry
  for (int32_t i = 0; i < anim->num_frames; ++i) {
    const BITMAP *bmp = anim->frames[i].bmp;
    pixels += uint64_t(bmp->w) * uint64_t(bmp->h);
    if (!coalesce || pixels > MAX_ENCODED_PIXELS) continue;
    for (int y = 0; y < bmp->h; ++y)
      for (int x = 0; x < bmp->w; ++x) clear.push_back(bmp->line[y][x] == transparent);
  }
  if (pixels <= MAX_ENCODED_PIXELS && first_encoding(*anim, transparent) &&
      brundal_encode(*anim, g_target, transparent,
                     brundal_thread_count(std::getenv("BRUNDAL_THREADS")))) {
    size_t at = 0;
    for (int32_t i = 0; i < anim->num_frames; ++i) {
      const BITMAP *bmp = anim->frames[i].bmp;
      for (int y = 0; y < bmp->h; ++y)
        for (int x = 0; x < bmp->w; ++x) {
          const uint8_t p = bmp->line[y][x];
          FUZZ_CHECK(p < BRUNDAL_FIRST_RESERVED_COLOR || p > BRUNDAL_LAST_RESERVED_COLOR);
          if (coalesce) FUZZ_CHECK((p == 0) == clear[at++]);
        }
    }
  }
  gif_free_anim(anim);
  return 0;
}
