// Start-up of the graphics library, once per process.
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

const char *const BRUNDAL_FOLDER_BUSY_CAUSE = "another run is writing frames in this folder";

bool brundal_start_library() {
  static const bool has_timer = start_once();
  return has_timer;
}
