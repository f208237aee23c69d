// Helpers of the GIF reader's tests: LZW code streams and GIF files built by
// hand (the builder all suites share), giflib as the independent decoder, PNG
// frames read through Pillow, and a block walk of the tests' own that finds
// each image's data in a file.
#ifndef GIF_TEST_UTIL_H
#define GIF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_builder.h"
#include "pixel_index.h"

struct BITMAP;
struct gif_anim;

namespace gif_test {

using test_support::byte_vector;

// Starts the graphics library once, so that bitmaps can be made.
void start_library();

// ---- LZW code streams and GIF files ---------------------------------------
// The shared builder of every suite (gif_builder.h), under the names these
// tests have always used. test_colours is this suite's own.

using test_support::code_writer;
using test_support::encode_literals;
using test_support::sub_blocks;

using test_support::gif_builder;
using test_support::image_def;
using test_support::make_image;
using test_support::rgb;
using test_support::operator<<;

// `count` colours, distinct from each other and from other tables' colours.
std::vector<rgb> test_colours(int count, int table);

// Writes the bytes to a new file in a temporary folder; returns its path.
std::string write_temp_file(const byte_vector &bytes, const std::string &name = "test.gif");

// ---- our loader ----------------------------------------------------------

struct anim_deleter {
  void operator()(gif_anim *anim) const;
};
using anim_ptr = std::unique_ptr<gif_anim, anim_deleter>;

struct load_result {
  anim_ptr anim;
  std::string out;  // what the loader printed on standard output
};
load_result load(const std::string &path, uint64_t max_pixels = GIF_MAX_PIXELS);
load_result load(const std::string &path, const gif_read_options &options);
// Writes the bytes to a temporary file and loads it.
load_result load_bytes(const byte_vector &bytes, uint64_t max_pixels = GIF_MAX_PIXELS);
load_result load_bytes(const byte_vector &bytes, const gif_read_options &options);

// The thread counts the suites load files with, 1 first. Each count above 1
// takes threads even for the smallest file.
const std::vector<uint32_t> &thread_counts();
gif_read_options on_threads(uint32_t threads, gif_read_options options = gif_read_options{});

struct bitmap_deleter {
  void operator()(BITMAP *bmp) const;
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;
bitmap_ptr make_bitmap(int width, int height, int fill);
uint8_t pixel(const BITMAP *bmp, int x, int y);
std::vector<uint8_t> pixels(const BITMAP *bmp);  // row order

// Null, or a record whose frames up to num_frames each hold a w x h bitmap
// and a palette slot that exists (or -1). Reads every pixel of every frame.
testing::AssertionResult well_formed(const gif_anim *anim);

// ---- giflib --------------------------------------------------------------

struct reference_image {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  bool local_table = false;
  std::vector<rgb> colours;     // the image's own table, else the global one
  std::vector<uint8_t> pixels;  // display row order
  int controls = 0;             // graphic control extensions before the image
  int disposal = 0, delay = 0, trans = -1;  // from the last of them
};

struct reference_gif {
  bool opened = false;
  bool complete = false;  // false when giflib stopped at damaged data
  int width = 0, height = 0, background = 0;
  bool global_table = false;
  std::vector<rgb> global_colours;
  std::vector<reference_image> images;  // only images whose data giflib read whole
};

// giflib's DGifSlurp, which de-interlaces into display order. When it reports
// an error, the image it was reading is left out.
reference_gif giflib_read(const std::string &path);

// ---- the tests' own block walk ---------------------------------------------

struct image_location {
  size_t descriptor = 0;  // offset of the 0x2C byte
  size_t data = 0;        // offset of the first data sub-block's length byte
  size_t end = 0;         // offset just past the data's terminator
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false, local_table = false;
  int min_code_size = 0;
};

// Every image descriptor of a file whose blocks are well formed, up to the
// trailer, the first byte that starts no block, or the end of the bytes.
std::vector<image_location> find_images(const byte_vector &file);

// The data bytes of the sub-blocks starting at `offset`, through the terminator.
byte_vector gather_data(const byte_vector &file, size_t offset);

// ---- PNG frames ------------------------------------------------------------

struct rgba_image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t *at(int x, int y) const { return &rgba[4 * pixel_index(x, y, width)]; }
};
// Reads a PNG with Pillow (pillow_reader.h), in RGBA; false when that fails.
bool read_png(const std::string &path, rgba_image *image);

}  // namespace gif_test

#endif
