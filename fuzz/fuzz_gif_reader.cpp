// libFuzzer target: the GIF reader alone on arbitrary bytes, through the
// program's own path (the bytes are written to a file that gif_load_anim
// reads). Every animation it returns must be well formed (fuzz_support.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform.h"

namespace {
// Canvas plus frames, in pixels, and images; see declared_size_of for why
// there are caps.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 16;
constexpr uint64_t MAX_IMAGES = 256;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_support::quiet_stdout();
  brundal_start_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_support::declared_size declared = fuzz_support::declared_size_of(data, size);
  if (declared.pixels > MAX_PIXELS || declared.images > MAX_IMAGES) return 0;
  static fuzz_support::input_file file;
  if (!file.hold(data, size)) return 0;
  gif_anim *anim = nullptr;
  gif_load_anim_file(file.path(), &anim);
  if (anim == nullptr) return 0;
  fuzz_support::check_anim(*anim);
  gif_free_anim(anim);
  return 0;
}
