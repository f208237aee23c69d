// What every system shares of the platform layer: the start of the graphics
// library, once per process, and the names of temporary files.
#include <allegro.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace {

// A second allegro_init() tears the library down, so the start is done once
// and remembered. Without a display automatic detection fails (or is not
// tried); the no-display system driver still gives memory bitmaps and PCX
// files, but not the library's timer.
bool start_once() {
  if (!brundal_display_absent() && allegro_init() == 0) return true;
  install_allegro(SYSTEM_NONE, &errno, atexit);
  return false;
}

}  // namespace

bool brundal_start_library() {
  static const bool has_timer = start_once();
  return has_timer;
}

// Six letters or digits for a temporary name, drawn from a seed that differs
// between processes and between attempts.
std::string brundal_temp_name_suffix(uint64_t seed) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One splitmix64 step spreads the seed's bits over the whole word.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  std::string suffix(6, 'X');
  for (char &c : suffix) {
    c = letters[z % 62];
    z /= 62;
  }
  return suffix;
}

const char *const BRUNDAL_FOLDER_BUSY_CAUSE = "another run is writing frames in this folder";
