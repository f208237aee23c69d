// GIF files built byte by byte for the tests of every suite: the LZW code
// writer and the literal encoder, a writer that puts blocks in the order the
// calls come (damaged and unusual files included), and a whole file described
// as a record of frames, written through that writer.
#ifndef GIF_BUILDER_H
#define GIF_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <vector>

namespace test_support {

using byte_vector = std::vector<uint8_t>;

// ---- colours ---------------------------------------------------------------

// One colour of a GIF colour table or a palette, 8 bits a channel. Besides its
// named channels it reads like an array of three bytes (c[0], a range-for,
// begin() to end()), as the byte layouts of the files hold colours.
struct rgb {
  uint8_t r = 0, g = 0, b = 0;

  uint8_t &operator[](size_t i) { return i == 0 ? r : i == 1 ? g : b; }
  const uint8_t &operator[](size_t i) const { return i == 0 ? r : i == 1 ? g : b; }

  // The channels in the order r, g, b, through operator[]: the members are no
  // array, so pointer steps over them would not be defined.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint8_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint8_t *;
    using reference = const uint8_t &;

    const_iterator() = default;
    const_iterator(const rgb *colour, size_t channel) : colour_(colour), channel_(channel) {}
    reference operator*() const { return (*colour_)[channel_]; }
    const_iterator &operator++() {
      ++channel_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++channel_;
      return before;
    }
    bool operator==(const const_iterator &o) const { return colour_ == o.colour_ && channel_ == o.channel_; }
    bool operator!=(const const_iterator &o) const { return !(*this == o); }

   private:
    const rgb *colour_ = nullptr;
    size_t channel_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, 3); }

  bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const rgb &o) const { return !(*this == o); }
  bool operator<(const rgb &o) const {
    if (r != o.r) return r < o.r;
    if (g != o.g) return g < o.g;
    return b < o.b;
  }
};
std::ostream &operator<<(std::ostream &os, const rgb &c);

// ---- LZW code streams ------------------------------------------------------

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

// ---- GIF files, block by block -----------------------------------------------

// One image block: descriptor, local table and image data.
struct image_def {
  int left = 0, top = 0, width = 1, height = 1;
  bool interlace = false;
  std::vector<rgb> local_table;  // none when empty; padded to a power of two
  int min_code_size = 2;
  std::vector<uint8_t> pixels;   // in row order; encoded by encode_literals
  byte_vector data;              // image data sub-blocks; used instead when not empty
};

image_def make_image(int left, int top, int width, int height, std::vector<uint8_t> pixels,
                     std::vector<rgb> local = {}, int min_code_size = 2);

// Writes a GIF file block by block, in the order the calls come.
class gif_builder {
 public:
  // No global colour table when `global` is empty; a table is padded with
  // black to a power of two.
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

// ---- GIF files as a record of frames -------------------------------------------

struct gif_image {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;    // width * height colour indices, row by row
  std::vector<rgb> local_table;   // empty: none
  int delay = -1;                 // -1: no graphic control extension
  int transparent = -1;           // the extension's transparent index, -1 for none
  int disposal = 0;
};

struct gif_file {
  uint16_t width = 0, height = 0;
  std::vector<rgb> global_table;  // empty: none
  uint8_t background = 0;
  std::vector<gif_image> images;
};

// A whole GIF89a file written by gif_builder: each image after its graphic
// control extension (when it has a delay or a transparent colour), image data
// of literal codes only, whose minimum code size fits the larger of the two
// tables (at least 2), and the trailer. Throws std::logic_error when an
// image's pixel count does not match its size.
byte_vector build_gif(const gif_file &gif);

// One image covering a width x height screen, pixels from a function of (x, y).
template <class F>
gif_image full_image(uint16_t width, uint16_t height, F pixel) {
  gif_image image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.pixels.push_back(static_cast<uint8_t>(pixel(x, y)));
  return image;
}

}  // namespace test_support

#endif
