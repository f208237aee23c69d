// libFuzzer target: the GIF reader alone on arbitrary bytes, through the
// program's own path (the bytes are written to a file that gif_load_anim
// reads), in both of its modes: the frames as regions, then coalesced with a
// transparent index taken from the input. Every animation it returns must be
// well formed (fuzz_support.h), and the two modes make the same frames; each
// mode then again with the images decoded on three threads, which must make
// the same animation.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform.h"

namespace {
// Canvas plus frames, in pixels, and images; see declared_size_of for why
// there are caps.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 16;
constexpr uint64_t MAX_IMAGES = 256;
// Coalesced frames: a screen-sized bitmap each and the working copies, so
// far more than the regions' pixels; a limit of their own keeps each run
// fast, and files past it try the refusal.
constexpr uint64_t MAX_COALESCED_PIXELS = uint64_t{1} << 20;

// The run's transparent index: none for one input size in three, else the
// input's last byte, so that mutations try every index.
int32_t transparent_index_of(const uint8_t *data, size_t size) {
  if (size == 0 || size % 3 == 0) return -1;
  return data[size - 1];
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_support::quiet_stdout();
  brundal_start_library();
  return 0;
}

// The same load with its images decoded on three threads however few
// pixels the file has.
gif_anim *load_on_threads(const char *path, gif_read_options options) {
  options.threads = 3;
  options.pixels_per_thread = 1;
  gif_anim *anim = nullptr;
  gif_load_anim_file(path, &anim, options);
  return anim;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_support::declared_size declared = fuzz_support::declared_size_of(data, size);
  if (declared.pixels > MAX_PIXELS || declared.images > MAX_IMAGES) return 0;
  static fuzz_support::input_file file;
  if (!file.hold(data, size)) return 0;
  gif_anim *regions = nullptr;
  gif_load_anim_file(file.path(), &regions);
  if (regions != nullptr) fuzz_support::check_anim(*regions);

  gif_read_options options;
  options.mode = gif_frame_mode::coalesced;
  options.transparent_index = transparent_index_of(data, size);
  options.max_pixels = MAX_COALESCED_PIXELS;
  gif_anim *coalesced = nullptr;
  gif_load_anim_file(file.path(), &coalesced, options);
  if (coalesced != nullptr) {
    FUZZ_CHECK(coalesced->coalesced);
    fuzz_support::check_anim(*coalesced);
    if (regions != nullptr) FUZZ_CHECK(coalesced->num_frames == regions->num_frames);
  }
  gif_anim *threaded = load_on_threads(file.path(), gif_read_options{});
  fuzz_support::check_same_anim(regions, threaded);
  gif_free_anim(threaded);
  threaded = load_on_threads(file.path(), options);
  fuzz_support::check_same_anim(coalesced, threaded);
  gif_free_anim(threaded);
  gif_free_anim(coalesced);
  gif_free_anim(regions);
  return 0;
}
