// Images read by Pillow (Debian's /usr/bin/python3), the tests' independent
// reader of PCX, PNG and GIF files.
#ifndef PILLOW_READER_H
#define PILLOW_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct image_data {
  std::string error;  // non-empty when the reader could not open the file
  std::string format, mode;
  int width = 0, height = 0;
  std::vector<uint8_t> palette;  // 768 bytes
  std::vector<uint8_t> pixels;   // width * height bytes (3 a pixel for RGB, 4 for RGBA)
};

// The first frame of each file as stored (format, mode, size, palette, pixel
// bytes). Throws std::runtime_error when Pillow cannot be run.
std::vector<image_data> pillow_read(const std::vector<std::string> &paths);
// The first frame of each file converted to RGBA.
std::vector<image_data> pillow_read_rgba(const std::vector<std::string> &paths);
// Every frame of a GIF as Pillow composites it, in RGB.
std::vector<image_data> pillow_gif_frames_rgb(const std::string &path);

}  // namespace test_support

#endif
