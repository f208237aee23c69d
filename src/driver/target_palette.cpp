#include "target_palette.h"

#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_bytes.h"
#include "platform.h"
#include "quorvel.h"

namespace {

// A PCX file: a 128-byte header, the run-length encoded image, and for a
// 256-colour image the marker 0x0C and 768 palette bytes at the end.
//   0 manufacturer (10)  1 version  2 encoding (1: run-length)
//   3 bits per pixel     4 xmin, ymin, xmax, ymax (16 bits each, low first)
//   65 colour planes     66 bytes per line (16 bits)
constexpr uint64_t HEADER_SIZE = QUORVEL_PCX_HEADER_BYTES;
constexpr uint64_t PALETTE_PART = 1 + QUORVEL_PCX_PALETTE_BYTES;  // the marker, the palette
constexpr int PALETTE_MARKER = QUORVEL_PCX_PALETTE_MARKER;
// A count byte 0xC0 | n, then the value.
constexpr uint64_t LONGEST_RUN = QUORVEL_PCX_LONGEST_RUN;

struct pcx_header {
  int manufacturer, encoding, bits_per_pixel, planes;
  int xmin, ymin, xmax, ymax;
  int bytes_per_line;
};

pcx_header parse_header(const unsigned char (&h)[HEADER_SIZE]) {
  const auto u16 = [&h](size_t at) { return h[at] | (h[at + 1] << 8); };
  return {h[0], h[2], h[3], h[65], u16(4), u16(6), u16(8), u16(10), u16(66)};
}

std::string read_fault(const brundal_file_bytes &bytes) {
  if (bytes.error() != 0) return brundal_error_text(bytes.error());
  return "it ended sooner than its size said while it was read";
}

// The faults of the header alone, in the order they are looked for.
std::string header_fault(const pcx_header &h, uint64_t size) {
  if (h.manufacturer != 10)
    return "not a PCX file (its first byte is " + std::to_string(h.manufacturer) + ", not 10)";
  if (h.encoding != 1)
    return "not a run-length encoded PCX file (its encoding byte is " + std::to_string(h.encoding) +
           ", not 1)";
  if (h.bits_per_pixel != 8 || h.planes != 1)
    return "a PCX image of " + std::to_string(h.planes) + (h.planes == 1 ? " plane" : " planes") +
           " of " + std::to_string(h.bits_per_pixel) +
           " bits per pixel: only an 8-bit image of 1 plane holds a 256-colour palette";
  if (h.xmax < h.xmin || h.ymax < h.ymin)
    return "its image is empty (x from " + std::to_string(h.xmin) + " to " + std::to_string(h.xmax) +
           ", y from " + std::to_string(h.ymin) + " to " + std::to_string(h.ymax) + ")";
  const uint64_t width = static_cast<uint64_t>(h.xmax - h.xmin) + 1;
  const uint64_t height = static_cast<uint64_t>(h.ymax - h.ymin) + 1;
  const uint64_t bytes_per_line = static_cast<uint64_t>(h.bytes_per_line);
  const std::string limit = "more than the limit of " + std::to_string(BRUNDAL_PALETTE_MAX_PIXELS);
  if (width * height > BRUNDAL_PALETTE_MAX_PIXELS)
    return "its image is too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels, " + limit;
  if (bytes_per_line < width)
    return "its header gives " + std::to_string(bytes_per_line) + " bytes per line, fewer than the " +
           std::to_string(width) + " pixels of a line";
  const uint64_t image_bytes = bytes_per_line * height;
  if (image_bytes > BRUNDAL_PALETTE_MAX_PIXELS)
    return "its image is too large: " + std::to_string(bytes_per_line) + " bytes per line for " +
           std::to_string(height) + " lines, " + limit;
  if (size < HEADER_SIZE + PALETTE_PART)
    return "no 256-colour palette: the file ends before the 0x0C marker and the 768 palette "
           "bytes that must end it";
  const uint64_t data = size - HEADER_SIZE - PALETTE_PART;
  const uint64_t most = LONGEST_RUN * (data / 2) + data % 2;
  if (image_bytes > most)
    return "its header declares " + std::to_string(image_bytes) + " bytes of image data, more than the " +
           std::to_string(data) + " bytes before its palette can hold (at most " + std::to_string(LONGEST_RUN) +
           " in every 2)";
  return "";
}

// Walks the image data as the library decodes it: each line takes bytes
// until it has bytes_per_line, a byte 0xC0 | n standing for n copies of the
// byte after it (a run may pass the line's end; the rest is dropped). Every
// byte it takes must come before the palette part, and no byte between the
// image data and the palette may be the marker: the library takes the
// first 0x0C after the image data for it.
std::string data_fault(brundal_file_bytes *bytes, const pcx_header &h, uint64_t size) {
  const uint64_t palette_at = size - PALETTE_PART;
  const uint64_t height = static_cast<uint64_t>(h.ymax - h.ymin) + 1;
  const uint64_t bytes_per_line = static_cast<uint64_t>(h.bytes_per_line);
  const auto runs_over = [&] {
    return "its image data runs into the palette at the end of the file (the data decodes to "
           "fewer than the " + std::to_string(bytes_per_line * height) +
           " bytes its header declares)";
  };
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < bytes_per_line;) {
      if (bytes->offset() >= palette_at) return runs_over();
      const int b = bytes->next();
      if (b < 0) return read_fault(*bytes);
      if ((b & 0xC0) != 0xC0) {
        ++x;
        continue;
      }
      if (bytes->offset() >= palette_at) return runs_over();
      if (bytes->next() < 0) return read_fault(*bytes);
      x += static_cast<uint64_t>(b & 0x3F);
    }
  }
  while (bytes->offset() < palette_at) {
    const uint64_t at = bytes->offset();
    const int b = bytes->next();
    if (b < 0) return read_fault(*bytes);
    if (b == PALETTE_MARKER)
      return "a byte 0x0C at offset " + std::to_string(at) +
             ", after its image data and before its palette, which the graphics library would "
             "take for the palette's marker";
  }
  const int marker = bytes->next();
  if (marker < 0) return read_fault(*bytes);
  if (marker != PALETTE_MARKER)
    return "no 256-colour palette: the byte 769 bytes before the end is " + std::to_string(marker) +
           ", not the marker 0x0C";
  return "";
}

struct fd_guard {
  int fd;
  ~fd_guard() { brundal_close(fd); }
};

}  // namespace

std::string brundal_pcx_palette_fault(int fd, uint64_t size) {
  if (!brundal_rewind(fd)) return brundal_error_text(errno);
  if (size < HEADER_SIZE)
    return "too short for a PCX file (" + std::to_string(size) + " bytes, less than its " +
           std::to_string(HEADER_SIZE) + "-byte header)";
  brundal_file_bytes bytes(fd);
  unsigned char raw[HEADER_SIZE];
  for (unsigned char &b : raw) {
    const int c = bytes.next();
    if (c < 0) return read_fault(bytes);
    b = static_cast<unsigned char>(c);
  }
  const pcx_header header = parse_header(raw);
  std::string fault = header_fault(header, size);
  if (!fault.empty()) return fault;
  return data_fault(&bytes, header, size);
}

brundal_palette_outcome brundal_load_target_palette(const char *path, RGB *palette,
                                                    std::string *cause) {
  std::memset(palette, 0, sizeof(RGB) * PAL_SIZE);
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return brundal_palette_outcome::refused;
  const fd_guard guard{fd};
  *cause = brundal_pcx_palette_fault(fd, size);
  if (!cause->empty()) return brundal_palette_outcome::refused;
  if (!brundal_rewind(fd)) {
    *cause = brundal_error_text(errno);
    return brundal_palette_outcome::refused;
  }
  brundal_file_bytes bytes(fd);
  PACKFILE *packfile = brundal_packfile_of(&bytes);
  BITMAP *image = packfile != nullptr ? load_pcx_pf(packfile, palette) : nullptr;
  if (packfile != nullptr) pack_fclose(packfile);
  if (image == nullptr) {
    std::memset(palette, 0, sizeof(RGB) * PAL_SIZE);
    *cause = "the graphics library could not read it";
    return brundal_palette_outcome::library_failed;
  }
  destroy_bitmap(image);
  return brundal_palette_outcome::loaded;
}
