// The target palette from "pal.pcx": the file is checked before the graphics
// library reads it, since the library trusts a PCX header's sizes (its
// bitmap size wraps in an int and it writes past the block), takes a file
// without a palette as one (leaving the palette as it was) and decodes one
// step per byte the header declares, however few the file holds.
#ifndef BRUNDAL_TARGET_PALETTE_H
#define BRUNDAL_TARGET_PALETTE_H

#include <cstdint>
#include <string>

struct RGB;

// The most pixels (width x height) and image bytes (bytes per line x
// height) a palette file may declare: 2^28, an eighth of what an int holds.
constexpr uint64_t BRUNDAL_PALETTE_MAX_PIXELS = uint64_t{1} << 28;

// Why the PCX file open on `fd`, `size` bytes long, is not one the library
// reads safely and whose 256-colour palette is there, in words for a report;
// "" when it is. It must be an 8-bit run-length encoded image of one plane
// (the only kind with such a palette) of at most BRUNDAL_PALETTE_MAX_PIXELS
// pixels and image bytes, with at least its width in bytes per line, whose
// image data, walked as the library walks it, fits in the file and is
// followed by the 0x0C marker and the 768 palette bytes that end the file
// (with no other 0x0C between, which the library would take for the
// marker). The file is read from its start; the position is left anywhere.
std::string brundal_pcx_palette_fault(int fd, uint64_t size);

enum class brundal_palette_outcome {
  loaded,
  refused,         // not a regular file, unreadable, or a fault above
  library_failed,  // the checks passed but the library read no image
};

// Loads the palette of the PCX file at `path` into `palette` (256 colours of
// 6-bit channels, as the library keeps them), which is set to all zeros
// first. The file is opened as a regular file, without waiting on a FIFO or
// a device, checked, and only then read by the library, from the same open
// file. Anything but `loaded` gives the reason in `cause`.
brundal_palette_outcome brundal_load_target_palette(const char *path, RGB *palette,
                                                    std::string *cause);

#endif
