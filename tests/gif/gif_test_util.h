// Helpers of the GIF reader's tests: LZW code streams and GIF files built by
// hand, giflib as the independent decoder, PNG frames read through Pillow, and
// a block walk of the tests' own that finds each image's data in a file.
#ifndef GIF_TEST_UTIL_H
#define GIF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gif_anim.h"

struct BITMAP;
struct gif_anim;

namespace gif_test {

using byte_vector = std::vector<uint8_t>;

// Starts the graphics library once, so that bitmaps can be made.
void start_library();

// ---- LZW code streams ----------------------------------------------------

// Packs codes least significant bit first, as GIF image data holds them.
class code_writer {
 public:
  void put(int code, int width);
  byte_vector bytes() const;  // the codes so far, the last byte zero-padded

 private:
  byte_vector out_;
  uint32_t pending_ = 0;
  int pending_bits_ = 0;
};

// `data` cut into sub-blocks of at most `block` bytes, then the terminator.
byte_vector sub_blocks(const byte_vector &data, size_t block = 255);

// The simplest valid encoding of `pixels` (each below 2^min_code_size): a clear
// code, then the pixels as literal codes, with a new clear code before the
// table would grow the code width, then the end code. Every code is
// min_code_size + 1 bits wide.
byte_vector encode_literals(const std::vector<uint8_t> &pixels, int min_code_size);

// ---- GIF files -----------------------------------------------------------

struct rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const rgb &o) const { return !(*this == o); }
};
std::ostream &operator<<(std::ostream &os, const rgb &c);

// `count` colours, distinct from each other and from other tables' colours.
std::vector<rgb> test_colours(int count, int table);

struct image_def {
  int left = 0, top = 0, width = 1, height = 1;
  bool interlace = false;
  std::vector<rgb> local_table;  // none when empty; 2, 4, ... or 256 colours
  int min_code_size = 2;
  std::vector<uint8_t> pixels;   // in row order; encoded by encode_literals
  byte_vector data;              // image data sub-blocks; used instead when not empty
};

image_def make_image(int left, int top, int width, int height, std::vector<uint8_t> pixels,
                     std::vector<rgb> local = {}, int min_code_size = 2);

// Writes a GIF file block by block, in the order the calls come.
class gif_builder {
 public:
  // No global colour table when `global` is empty.
  gif_builder(int width, int height, const std::vector<rgb> &global = {}, int background = 0);
  // Graphic control extension; trans -1 sets no transparent colour flag.
  gif_builder &control(int disposal, int delay, int trans, int block_size = 4);
  gif_builder &image(const image_def &def);
  gif_builder &raw(const byte_vector &bytes);
  gif_builder &trailer();
  const byte_vector &bytes() const { return bytes_; }

 private:
  void put16(int v);
  void put_table(const std::vector<rgb> &table);
  byte_vector bytes_;
};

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
// Writes the bytes to a temporary file and loads it.
load_result load_bytes(const byte_vector &bytes, uint64_t max_pixels = GIF_MAX_PIXELS);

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
  const uint8_t *at(int x, int y) const { return &rgba[4 * (static_cast<size_t>(y) * width + x)]; }
};
// Reads a PNG with Pillow (/usr/bin/python3); false when that fails.
bool read_png(const std::string &path, rgba_image *image);

}  // namespace gif_test

#endif
