// libFuzzer target: the target palette's path as the program takes it. The
// bytes are a pal.pcx file, checked and, when the check passes, read by the
// graphics library's PCX loader (brundal_load_target_palette). A file the
// check passes must load, to exactly the palette that ends it (each byte
// divided by 4, as the library keeps it); a refused file must say why and
// leave the palette all zeros. The sanitizers watch the library's loader on
// everything the check lets through.
#include <allegro.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform.h"
#include "target_palette.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_support::quiet_stdout();
  brundal_start_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_support::input_file file;
  if (!file.hold(data, size)) return 0;
  PALETTE palette;
  std::string cause;
  const brundal_palette_outcome outcome = brundal_load_target_palette(file.path(), palette, &cause);
  FUZZ_CHECK(outcome != brundal_palette_outcome::library_failed);
  if (outcome == brundal_palette_outcome::refused) {
    FUZZ_CHECK(!cause.empty());
    for (const RGB &c : palette) FUZZ_CHECK(c.r == 0 && c.g == 0 && c.b == 0);
    return 0;
  }
  FUZZ_CHECK(size >= 128 + 1 + 768);
  FUZZ_CHECK(data[size - 769] == 0x0C);
  const uint8_t *end = data + size - 768;
  for (int i = 0; i < PAL_SIZE; ++i) {
    FUZZ_CHECK(palette[i].r == end[3 * i] / 4);
    FUZZ_CHECK(palette[i].g == end[3 * i + 1] / 4);
    FUZZ_CHECK(palette[i].b == end[3 * i + 2] / 4);
  }
  return 0;
}
