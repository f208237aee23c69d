/*
 * Has Pillow decode image files in a separate Python process and parses what it prints into
 * image_data records. The script answers with three text lines an image, which run_pillow reads
 * back in the order of the paths. A file Pillow fails on yields a record with its error set, while
 * a failure of the whole run throws.
 */
#include "pillow_reader.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "test_support.h"

namespace test_support {

namespace {

// Three lines an image: "OK format mode width height" (or "ERR why"), the
// palette and the pixel bytes in hexadecimal.
const char *const PILLOW_SCRIPT = R"PY(
import sys
from PIL import Image, ImageSequence
def emit(fmt, im):
    pal = im.getpalette() if im.mode == "P" else None
    pal = bytes(((pal or []) + [0] * 768)[:768])
    sys.stdout.write("OK %s %s %d %d\n%s\n%s\n" % (fmt, im.mode, im.width, im.height, pal.hex(), im.tobytes().hex()))
mode = sys.argv[1]
for path in sys.argv[2:]:
    try:
        im = Image.open(path)
        if mode == "frames":
            for frame in ImageSequence.Iterator(im):
                emit(im.format, frame.convert("RGB"))
        elif mode == "rgba":
            emit(im.format, im.convert("RGBA"))
        else:
            im.load()
            emit(im.format, im)
    except Exception as e:
        sys.stdout.write("ERR %s\n\n\n" % repr(e).replace("\n", " "))
)PY";

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }  // Python writes lower case

std::vector<uint8_t> unhex(const std::string &hex) {
  // Two digits make a byte ("0aff" gives 10 and 255); an odd last digit is dropped.
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  return out;
}

std::vector<image_data> run_pillow(const std::string &mode, const std::vector<std::string> &paths) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", PILLOW_SCRIPT, mode};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const auto r = run_program(argv, "/", 300);
  if (r.status != 0) throw std::runtime_error("Pillow reader failed: " + r.err);
  std::vector<image_data> images;
  std::istringstream in(r.out);
  std::string head, pal, pix;
  // A record's three lines are read together; the script follows an ERR line with two empty ones,
  // so the next record still starts in step.
  while (std::getline(in, head) && std::getline(in, pal) && std::getline(in, pix)) {
    image_data d;
    std::istringstream h(head);
    std::string tag;
    h >> tag;
    if (tag == "OK") {
      h >> d.format >> d.mode >> d.width >> d.height;
      d.palette = unhex(pal);
      d.pixels = unhex(pix);
    } else {
      d.error = head;
    }
    images.push_back(std::move(d));
  }
  return images;
}

// One image a path, in slices to keep each command line short.
std::vector<image_data> first_frames(const std::string &mode, const std::vector<std::string> &paths) {
  std::vector<image_data> all;
  for (size_t at = 0; at < paths.size(); at += 400) {
    const std::vector<std::string> slice(paths.begin() + static_cast<long>(at),
                                         paths.begin() + static_cast<long>(std::min(paths.size(), at + 400)));
    auto part = run_pillow(mode, slice);
    // Both modes that come through here print one record a path, and callers match result i to
    // path i, so a differing count cannot be used.
    if (part.size() != slice.size()) throw std::runtime_error("Pillow reader: output cut short");
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace

// The script has no branch named "first": the mode falls to its else, which keeps the file's own
// pixel mode and palette.
std::vector<image_data> pillow_read(const std::vector<std::string> &paths) { return first_frames("first", paths); }

std::vector<image_data> pillow_read_rgba(const std::vector<std::string> &paths) {
  return first_frames("rgba", paths);
}

// Goes past first_frames, since a GIF gives one record a frame, not one a path. A failure part-way
// adds an error record after the frames already read.
std::vector<image_data> pillow_gif_frames_rgb(const std::string &path) { return run_pillow("frames", {path}); }

}  // namespace test_support
