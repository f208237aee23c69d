// libFuzzer target: the GIF reader alone on arbitrary bytes, through the
// program's own path (the bytes are written to a file that gif_load_anim
// reads). Every animation it returns must be well formed (fuzz_support.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform.h"

namespace {
// Canvas plus frames, in pixels; see declared_pixels for why there is a cap.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 18;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_support::quiet_stdout();
  brundal_start_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fuzz_support::declared_pixels(data, size) > MAX_PIXELS) return 0;
  static fuzz_support::input_file file;
  if (!file.hold(data, size)) return 0;
  gif_anim *anim = gif_load_anim(file.path());
  if (anim == nullptr) return 0;
  fuzz_support::check_anim(*anim);
  gif_free_anim(anim);
  return 0;
}
