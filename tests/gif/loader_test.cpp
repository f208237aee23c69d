// gif_load_anim on small files built by hand: the record, the palette slots,
// the two reports, and the compositing rules (graphic control extensions,
// transparency, disposal). Expected pixels are worked out by hand from the
// images drawn.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"

namespace {

using gif_test::byte_vector;
using gif_test::gif_builder;
using gif_test::image_def;
using gif_test::make_image;
using gif_test::rgb;
using gif_test::test_colours;

using gif_test::load_bytes;

std::vector<rgb> slot(const gif_anim *anim, int index) {
  std::vector<rgb> colours;
  for (int c = 0; c < 256; ++c) {
    const uint8_t *p = anim->palettes[index] + 3 * c;
    colours.push_back({p[0], p[1], p[2]});
  }
  return colours;
}

// A table as a slot holds it: its colours, then zeros up to 256.
std::vector<rgb> as_slot(std::vector<rgb> colours) {
  colours.resize(256);
  return colours;
}

// Each pointer line's value replaced by "<pointer>".
std::string mask_pointers(std::string text) {
  const std::string key = ".bmp   = ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t start = at + key.size();
    text.replace(start, text.find('\n', start) - start, "<pointer>");
  }
  return text;
}

TEST(Loader, SizeAndFrameReportsOfThreeFrames) {
  gif_builder b(4, 3, test_colours(4, 0));
  b.image(make_image(0, 0, 4, 3, std::vector<uint8_t>(12, 1)));
  b.control(0, 5, 2).image(make_image(1, 2, 2, 1, {2, 3}));
  b.image(make_image(3, 0, 1, 1, {0})).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(mask_pointers(r.out),
            "num_frames   = 3\n"
            "num_palettes = 1\n"
            "total size   = 24 + 72 + 768 = 864\n"
            "\nframe   0\n   .pos   =   0,   0\n   .w, h  =   4,   3\n   .pal   = 0\n"
            "   .trans = -1\n   .delay = 0\n   .bmp   = <pointer>\n"
            "\nframe   1\n   .pos   =   1,   2\n   .w, h  =   2,   1\n   .pal   = 0\n"
            "   .trans = 2\n   .delay = 5\n   .bmp   = <pointer>\n"
            "\nframe   2\n   .pos   =   3,   0\n   .w, h  =   1,   1\n   .pal   = 0\n"
            "   .trans = -1\n   .delay = 0\n   .bmp   = <pointer>\n");
  // The pointer lines print each frame's bitmap: "0x", then its address in
  // lower-case hexadecimal.
  for (int i = 0; i < 3; ++i) {
    std::ostringstream line;
    line << "   .bmp   = 0x" << std::hex << reinterpret_cast<uintptr_t>(r.anim->frames[i].bmp)
         << "\n";
    EXPECT_NE(r.out.find(line.str()), std::string::npos) << line.str();
  }
  EXPECT_EQ(r.anim->width, 4);
  EXPECT_EQ(r.anim->height, 3);
}

TEST(Loader, FileWithoutImages) {
  const std::vector<rgb> global = test_colours(4, 0);
  const gif_test::load_result r = load_bytes(gif_builder(5, 5, global).trailer().bytes());
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(r.anim->num_frames, 0);
  EXPECT_EQ(r.anim->frames, nullptr);
  EXPECT_EQ(r.anim->num_palettes, 1);
  EXPECT_EQ(slot(r.anim.get(), 0), as_slot(global));
  EXPECT_EQ(r.out, "num_frames   = 0\nnum_palettes = 1\ntotal size   = 24 + 0 + 768 = 792\n");
}

// No global table: the local tables fill slots 0 and 1, slot 2 stays zero,
// a frame without a table has pal -1, and the canvas starts at 0 whatever the
// background byte says (3 here).
TEST(Loader, NoGlobalTableAndTwoLocalTables) {
  const std::vector<rgb> first = test_colours(4, 1), second = test_colours(2, 2);
  gif_builder b(4, 1, {}, 3);
  b.image(make_image(0, 0, 2, 1, {2, 3}, first));
  b.control(0, 0, 1).image(make_image(0, 0, 4, 1, {1, 1, 1, 1}));
  b.image(make_image(3, 0, 1, 1, {1}, second)).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 3);
  EXPECT_EQ(r.anim->num_palettes, 3);
  EXPECT_EQ(slot(r.anim.get(), 0), as_slot(first));
  EXPECT_EQ(slot(r.anim.get(), 1), as_slot(second));
  EXPECT_EQ(slot(r.anim.get(), 2), as_slot({}));
  EXPECT_EQ(r.anim->frames[0].pal, 0);
  EXPECT_EQ(r.anim->frames[1].pal, -1);
  EXPECT_EQ(r.anim->frames[2].pal, 1);
  EXPECT_EQ(gif_test::pixels(r.anim->frames[1].bmp), (std::vector<uint8_t>{2, 3, 0, 0}));
  EXPECT_EQ(gif_test::pixels(r.anim->frames[2].bmp), (std::vector<uint8_t>{1}));
}

// The pre-scan must step over a 256-colour local table as 768 bytes to find
// the image after it.
TEST(Loader, LocalTableOf256Colours) {
  const std::vector<rgb> big = test_colours(256, 1), small = test_colours(2, 2);
  gif_builder b(3, 1, test_colours(2, 0));
  b.image(make_image(0, 0, 3, 1, {255, 0, 128}, big, 8));
  b.image(make_image(0, 0, 1, 1, {1}, small)).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 2);
  ASSERT_EQ(r.anim->num_palettes, 3);
  EXPECT_EQ(slot(r.anim.get(), 1), big);
  EXPECT_EQ(slot(r.anim.get(), 2), as_slot(small));
  EXPECT_EQ(r.anim->frames[0].pal, 1);
  EXPECT_EQ(r.anim->frames[1].pal, 2);
  EXPECT_EQ(gif_test::pixels(r.anim->frames[0].bmp), (std::vector<uint8_t>{255, 0, 128}));
}

// Variations of one two-image file that must all load as it does: the second
// image's bitmap is the same, and so is the frame count.
TEST(Loader, FileVariationsThatReadTheSame) {
  const std::vector<rgb> global = test_colours(4, 0);
  const byte_vector comment = {0x21, 0xFE, 0x04, 0x2C, 0x21, 0x3B, 0x2C, 0x00};
  const byte_vector plain_text = {0x21, 0x01, 0x0C, 0, 0, 0, 0, 4, 0, 1, 0, 8, 8, 1, 0,
                                  0x03, 0x2C, 0x2C, 0x21, 0x00};
  const byte_vector application = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                                   '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00};
  struct variation {
    const char *name;
    byte_vector before, between, after;
    bool trailer;
  };
  const std::vector<variation> variations = {
      {"plain", {}, {}, {}, true},
      {"no trailer", {}, {}, {}, false},
      {"comment, plain text and application extensions", comment, plain_text, application, true},
      {"stray bytes between blocks", {0x07, 0x00}, {0x00, 0x00, 0x99, 0x00}, {}, true},
  };
  for (const variation &v : variations) {
    SCOPED_TRACE(v.name);
    gif_builder b(4, 1, global);
    b.raw(v.before).image(make_image(0, 0, 4, 1, {1, 2, 3, 0}));
    b.raw(v.between).image(make_image(1, 0, 2, 1, {3, 3}));
    b.raw(v.after);
    if (v.trailer) b.trailer();
    const gif_test::load_result r = load_bytes(b.bytes());
    ASSERT_NE(r.anim, nullptr);
    ASSERT_EQ(r.anim->num_frames, 2);
    EXPECT_EQ(gif_test::pixels(r.anim->frames[0].bmp), (std::vector<uint8_t>{1, 2, 3, 0}));
    EXPECT_EQ(gif_test::pixels(r.anim->frames[1].bmp), (std::vector<uint8_t>{3, 3}));
  }
}

// An extension with no data is its label and the terminator at once
// (21 FE 00: a comment that some encoders write empty). It ends there, for
// every label but the graphic control extension's, before the first image,
// between two images and before the trailer: no image is taken for its
// sub-blocks. The tests' own block walk finds the three images the builder
// wrote (giflib 5.2 reads on past such an extension, as the walks used to,
// and Pillow 9.4 ends a frame at a plain text extension).
TEST(Loader, ExtensionsWithoutDataEndAtTheirFirstLengthByte) {
  const std::vector<rgb> global = test_colours(4, 0);
  const std::vector<std::vector<uint8_t>> pixels = {{1, 2, 3, 0}, {3, 3}, {2, 1, 0}};
  struct label_case {
    const char *name;
    uint8_t label;
  };
  const std::vector<label_case> labels = {
      {"comment", 0xFE}, {"plain text", 0x01}, {"application", 0xFF}, {"unknown", 0x99}};
  for (const label_case &l : labels) {
    for (int at = 0; at < 4; ++at) {
      SCOPED_TRACE(testing::Message() << l.name << " extension without data, "
                                      << (at == 0 ? "before the first image"
                                          : at == 3 ? "before the trailer"
                                                    : "after image " + std::to_string(at - 1)));
      const byte_vector empty = {0x21, l.label, 0x00};
      gif_builder b(4, 1, global);
      for (int i = 0; i < 3; ++i) {
        if (at == i) b.raw(empty);
        b.image(make_image(0, 0, static_cast<int>(pixels[static_cast<size_t>(i)].size()), 1,
                           pixels[static_cast<size_t>(i)]));
      }
      if (at == 3) b.raw(empty);
      b.trailer();
      const std::string path = gif_test::write_temp_file(b.bytes());
      ASSERT_EQ(gif_test::find_images(b.bytes()).size(), 3u) << "the tests' own walk";
      const gif_test::load_result r = gif_test::load(path);
      ASSERT_NE(r.anim, nullptr);
      EXPECT_EQ(r.out.rfind("num_frames   = 3\n", 0), 0u) << "the pre-scan counts all three";
      ASSERT_EQ(r.anim->num_frames, 3);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gif_test::pixels(r.anim->frames[i].bmp), pixels[i]) << "frame " << i;
      }
    }
  }
}

TEST(Loader, SignatureAndVersionAreNotChecked) {
  gif_builder b(2, 1, test_colours(4, 0));
  b.image(make_image(0, 0, 2, 1, {3, 1})).trailer();
  byte_vector bytes = b.bytes();
  const char *other = "PNG\r\n\x1a";
  std::copy(other, other + 6, bytes.begin());
  const gif_test::load_result r = load_bytes(bytes);
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 1);
  EXPECT_EQ(gif_test::pixels(r.anim->frames[0].bmp), (std::vector<uint8_t>{3, 1}));
}

// Three frames on a 4x1 screen with a 4-colour global table and background 3:
// frame 0 fills the screen with 1, frame 1 (2x1 at 1,0) is drawn with the
// given extension, and frame 2 is wholly transparent so that its bitmap shows
// the canvas that frame 1's disposal left.
struct disposal_case {
  const char *name;
  bool global_table;
  int disposal;
  int trans;                     // frame 1's transparent index
  std::vector<uint8_t> frame1;   // frame 1's pixels
  std::vector<uint8_t> bmp1;     // expected: frame 1's bitmap
  std::vector<uint8_t> canvas;   // expected: frame 2's bitmap
};

TEST(Loader, DisposalAndTransparency) {
  const std::vector<disposal_case> cases = {
      {"disposal 0 keeps the frame", true, 0, -1, {2, 2}, {2, 2}, {1, 2, 2, 1}},
      {"disposal 1 keeps the frame", true, 1, -1, {2, 0}, {2, 0}, {1, 2, 0, 1}},
      {"disposal 6 keeps the frame", true, 6, -1, {2, 2}, {2, 2}, {1, 2, 2, 1}},
      {"disposal 7 keeps the frame", true, 7, -1, {2, 2}, {2, 2}, {1, 2, 2, 1}},
      {"disposal 2 clears to the background", true, 2, -1, {2, 2}, {2, 2}, {1, 3, 3, 1}},
      {"disposal 2 without a global table clears to 0", false, 2, -1, {2, 2}, {2, 2}, {1, 0, 0, 1}},
      {"disposal 3 restores what was beneath", true, 3, -1, {2, 2}, {2, 2}, {1, 1, 1, 1}},
      {"a transparent pixel shows the canvas", true, 0, 0, {0, 2}, {1, 2}, {1, 1, 2, 1}},
      {"disposal 3 with a transparent pixel", true, 3, 2, {0, 2}, {0, 1}, {1, 1, 1, 1}},
  };
  for (const disposal_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<rgb> colours = test_colours(4, 0);
    gif_builder b(4, 1, c.global_table ? colours : std::vector<rgb>{}, 3);
    const std::vector<rgb> local = c.global_table ? std::vector<rgb>{} : colours;
    b.image(make_image(0, 0, 4, 1, {1, 1, 1, 1}, local));
    b.control(c.disposal, 0, c.trans).image(make_image(1, 0, 2, 1, c.frame1, local));
    b.control(0, 0, 0).image(make_image(0, 0, 4, 1, {0, 0, 0, 0}, local)).trailer();
    const gif_test::load_result r = load_bytes(b.bytes());
    ASSERT_NE(r.anim, nullptr);
    ASSERT_EQ(r.anim->num_frames, 3);
    EXPECT_EQ(r.anim->frames[1].trans, c.trans);
    EXPECT_EQ(gif_test::pixels(r.anim->frames[1].bmp), c.bmp1);
    EXPECT_EQ(gif_test::pixels(r.anim->frames[2].bmp), c.canvas);
  }
}

TEST(Loader, GraphicControlAppliesToTheNextImageOnly) {
  gif_builder b(3, 1, test_colours(4, 0));
  b.control(2, 25, 1).image(make_image(0, 0, 3, 1, {1, 2, 1}));
  b.image(make_image(0, 0, 3, 1, {1, 1, 2}));
  // The flag is off: the index byte (2) names no transparent colour.
  b.raw({0x21, 0xF9, 0x04, 0x00, 0x07, 0x00, 0x02, 0x00}).image(make_image(0, 0, 3, 1, {2, 0, 2})).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 3);
  const gif_frame *f = r.anim->frames;
  EXPECT_EQ(f[0].trans, 1);
  EXPECT_EQ(f[0].delay, 25);
  // Frame 0's pixels of 1 were transparent over the background (0), then its
  // region was cleared to the background.
  EXPECT_EQ(gif_test::pixels(f[0].bmp), (std::vector<uint8_t>{0, 2, 0}));
  EXPECT_EQ(f[1].trans, -1);
  EXPECT_EQ(f[1].delay, 0);
  EXPECT_EQ(gif_test::pixels(f[1].bmp), (std::vector<uint8_t>{1, 1, 2}));
  EXPECT_EQ(f[2].trans, -1);
  EXPECT_EQ(f[2].delay, 7);
  EXPECT_EQ(gif_test::pixels(f[2].bmp), (std::vector<uint8_t>{2, 0, 2}));
}

TEST(Loader, InterlacedImagesAreDrawnInDisplayOrder) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < 10; ++y)
    rows.insert(rows.end(), {static_cast<uint8_t>(y), static_cast<uint8_t>(15 - y)});
  image_def def = make_image(0, 0, 2, 10, rows, {}, 4);
  def.interlace = true;
  gif_builder b(2, 10, test_colours(16, 0));
  b.image(def).trailer();
  const gif_test::load_result r = load_bytes(b.bytes());
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 1);
  EXPECT_EQ(gif_test::pixels(r.anim->frames[0].bmp), rows);
}

// The builder's files, checked by giflib: what these tests build is what
// they mean to build.
TEST(Loader, GiflibReadsTheBuiltFilesAsMeant) {
  const std::vector<uint8_t> pixels = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6};
  image_def interlaced = make_image(1, 0, 3, 5, pixels, test_colours(8, 1), 3);
  interlaced.interlace = true;
  gif_builder b(4, 5, test_colours(4, 0), 2);
  b.control(3, 12, 1).image(make_image(0, 0, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}));
  b.image(interlaced).trailer();
  const gif_test::reference_gif ref = gif_test::giflib_read(gif_test::write_temp_file(b.bytes()));
  ASSERT_TRUE(ref.complete);
  ASSERT_EQ(ref.images.size(), 2u);
  EXPECT_EQ(ref.background, 2);
  EXPECT_EQ(ref.global_colours, test_colours(4, 0));
  EXPECT_EQ(ref.images[0].pixels, (std::vector<uint8_t>{0, 1, 2, 3, 3, 2, 1, 0}));
  EXPECT_EQ(ref.images[0].disposal, 3);
  EXPECT_EQ(ref.images[0].delay, 12);
  EXPECT_EQ(ref.images[0].trans, 1);
  EXPECT_EQ(ref.images[1].left, 1);
  EXPECT_TRUE(ref.images[1].interlace);
  EXPECT_EQ(ref.images[1].colours, test_colours(8, 1));
  EXPECT_EQ(ref.images[1].pixels, interlaced.pixels);
  EXPECT_EQ(ref.images[1].trans, -1);
}

}  // namespace
