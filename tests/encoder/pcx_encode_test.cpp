// The PCX encoder against the graphics library's own writer (save_pcx_pf),
// byte for byte: every frame of the corpus as decoded and as dithered,
// random frames of many widths and kinds of content, the run lengths around
// the count byte's limit, values that need a count byte, and frames whose
// margins are cleared to colour 0. The library's writer is the oracle; a
// hand-worked file checks the oracle's reading of the format as well.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "encoder_helpers.h"
#include "gif_anim.h"
#include "quorvel.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------- oracle

// A packfile that appends every byte to a vector.
std::vector<uint8_t> &sink_of(void *userdata) { return *static_cast<std::vector<uint8_t> *>(userdata); }
int sink_close(void *) { return 0; }
int sink_getc(void *) { return EOF; }
int sink_ungetc(int, void *) { return EOF; }
long sink_read(void *, long, void *) { return 0; }
int sink_putc(int c, void *userdata) {
  sink_of(userdata).push_back(static_cast<uint8_t>(c));
  return c & 0xFF;
}
long sink_write(const void *p, long n, void *userdata) {
  const uint8_t *bytes = static_cast<const uint8_t *>(p);
  sink_of(userdata).insert(sink_of(userdata).end(), bytes, bytes + n);
  return n;
}
int sink_seek(void *, int) { return -1; }
int sink_eof(void *) { return 1; }
int sink_error(void *) { return 0; }
PACKFILE_VTABLE sink_vtable = {sink_close, sink_getc,  sink_ungetc, sink_read, sink_putc,
                               sink_write, sink_seek,  sink_eof,    sink_error};

// A frame's pixels, row by row.
struct pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;
  uint8_t &at(int x, int y) { return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// A palette of 6-bit channels, as the library keeps one.
struct palette6 {
  RGB colors[256];
};

palette6 random_palette(uint32_t seed) {
  std::mt19937 random(seed);
  palette6 p{};
  for (RGB &c : p.colors) {
    c.r = static_cast<unsigned char>(random() % 64);
    c.g = static_cast<unsigned char>(random() % 64);
    c.b = static_cast<unsigned char>(random() % 64);
  }
  return p;
}

// The 768 file bytes of a 6-bit palette, scaled as the library's writer
// scales them: v << 2 | v >> 4.
std::vector<uint8_t> file_palette(const palette6 &p) {
  std::vector<uint8_t> bytes;
  for (const RGB &c : p.colors)
    for (const unsigned char v : {c.r, c.g, c.b}) bytes.push_back(static_cast<uint8_t>(v << 2 | v >> 4));
  return bytes;
}

std::vector<uint8_t> library_file(const pixels &frame, const palette6 &palette) {
  BITMAP *bmp = create_bitmap_ex(8, frame.width, frame.height);
  if (bmp == nullptr) {
    ADD_FAILURE() << "no bitmap of " << frame.width << "x" << frame.height;
    return {};
  }
  for (int y = 0; y < frame.height; ++y)
    if (frame.width > 0)
      std::memcpy(bmp->line[y], frame.px.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.width),
                  static_cast<size_t>(frame.width));
  std::vector<uint8_t> bytes;
  PACKFILE *f = pack_fopen_vtable(&sink_vtable, &bytes);
  errno = 0;  // the writer's result is errno at its end
  const int result = save_pcx_pf(f, bmp, palette.colors);
  pack_fclose(f);
  destroy_bitmap(bmp);
  EXPECT_EQ(result, 0);
  return bytes;
}

// Our file, in storage of exactly the promised bound, so that the address
// sanitizer sees any byte written past it.
std::vector<uint8_t> our_file(const pixels &frame, const std::vector<uint8_t> &palette) {
  std::vector<const uint8_t *> rows;
  for (int y = 0; y < frame.height; ++y)
    rows.push_back(frame.px.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.width));
  const uint64_t bound = quorvel_pcx_bound(frame.width, frame.height);
  std::unique_ptr<uint8_t[]> out(new uint8_t[bound]);
  const uint64_t size =
      quorvel_encode_pcx(frame.height > 0 ? rows.data() : nullptr, frame.width, frame.height,
                         palette.data(), out.get());
  EXPECT_LE(size, bound);
  return std::vector<uint8_t>(out.get(), out.get() + size);
}

// The first byte where the two files differ, or "" when they are the same.
std::string difference(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &library) {
  const size_t common = std::min(ours.size(), library.size());
  for (size_t i = 0; i < common; ++i)
    if (ours[i] != library[i])
      return "byte " + std::to_string(i) + ": ours " + std::to_string(ours[i]) + ", library's " +
             std::to_string(library[i]);
  if (ours.size() != library.size())
    return "sizes: ours " + std::to_string(ours.size()) + ", library's " + std::to_string(library.size());
  return "";
}

void expect_same_file(const pixels &frame, const palette6 &palette) {
  SCOPED_TRACE(testing::Message() << frame.width << "x" << frame.height);
  EXPECT_EQ(difference(our_file(frame, file_palette(palette)), library_file(frame, palette)), "");
}

// ----------------------------------------------------------- frame makers

pixels frame_of(int width, int height, uint8_t fill = 0) {
  pixels f;
  f.width = width;
  f.height = height;
  f.px.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
  return f;
}

// Every pixel drawn from all 256 values: a quarter need a count byte, and
// equal neighbours are rare.
pixels uniform_noise(int width, int height, std::mt19937 &random) {
  pixels f = frame_of(width, height);
  for (uint8_t &p : f.px) p = static_cast<uint8_t>(random());
  return f;
}

// Runs of random lengths (1 to 140, across row ends too) of a few values,
// half of them from 0xC0 up.
pixels random_runs(int width, int height, std::mt19937 &random) {
  static const uint8_t values[] = {0, 1, 0x3F, 0x40, 0xBF, 0xC0, 0xC1, 0xE1, 0xFE, 0xFF};
  pixels f = frame_of(width, height);
  size_t i = 0;
  while (i < f.px.size()) {
    const uint8_t v = values[random() % sizeof values];
    for (size_t n = 1 + random() % 140; n > 0 && i < f.px.size(); --n) f.px[i++] = v;
  }
  return f;
}

// Four colours per 4x4 cell, as the dithering leaves most frames.
pixels cell_colours(int width, int height, std::mt19937 &random) {
  pixels f = frame_of(width, height);
  for (int cy = 0; cy < height; cy += 4)
    for (int cx = 0; cx < width; cx += 4) {
      uint8_t set[4];
      for (uint8_t &c : set) c = static_cast<uint8_t>(random() % 3 == 0 ? 0xC0 + random() % 64 : random() % 0xC0);
      for (int y = cy; y < std::min(height, cy + 4); ++y)
        for (int x = cx; x < std::min(width, cx + 4); ++x) f.at(x, y) = set[random() % 4];
    }
  return f;
}

// Colour 0 everywhere outside a box, as the dithering clears a frame
// outside its visible pixels.
void clear_margins(pixels *f, int left, int top, int right, int bottom) {
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x)
      if (x < left || y < top || x >= f->width - right || y >= f->height - bottom) f->at(x, y) = 0;
}

// ------------------------------------------------------------------ tests

TEST(PcxEncoder, HandWorkedFile) {
  // Rows 05 05 C1 and 07 08 08: a run of two, a lone value that needs a
  // count byte, a lone plain value and a run of two.
  pixels f = frame_of(3, 2);
  f.px = {0x05, 0x05, 0xC1, 0x07, 0x08, 0x08};
  std::vector<uint8_t> palette(768);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> want = {10, 5, 1, 8, 0, 0, 0, 0, 2, 0, 1, 0, 64, 1, 200, 0};
  want.insert(want.end(), palette.begin(), palette.begin() + 48);
  want.insert(want.end(), {0, 1, 3, 0, 1, 0, 3, 0, 2, 0});
  want.resize(128, 0);
  want.insert(want.end(), {0xC2, 0x05, 0xC1, 0xC1, 0x07, 0xC2, 0x08, 0x0C});
  want.insert(want.end(), palette.begin(), palette.end());
  EXPECT_EQ(difference(our_file(f, palette), want), "");
}

TEST(PcxEncoder, RunsAroundTheCountLimit) {
  const palette6 palette = random_palette(1);
  for (const uint8_t value : std::initializer_list<uint8_t>{0x00, 0x05, 0xBF, 0xC0, 0xC5, 0xFF})
    for (const int run : {1, 2, 15, 16, 17, 31, 32, 33, 62, 63, 64, 65, 126, 127, 128, 189, 190}) {
      SCOPED_TRACE(testing::Message() << "value " << int{value} << ", run " << run);
      // The run alone; after a different byte; and followed by one.
      for (const int before : {0, 1, 17})
        for (const int after : {0, 1, 20}) {
          pixels f = frame_of(before + run + after, 2, static_cast<uint8_t>(value ^ 0x11));
          for (int y = 0; y < 2; ++y)
            for (int x = before; x < before + run; ++x) f.at(x, y) = value;
          for (int x = 0; x < before; x += 2) f.at(x, 1) = static_cast<uint8_t>(x);
          expect_same_file(f, palette);
        }
    }
}

TEST(PcxEncoder, RandomFramesOfOddAndEvenWidths) {
  std::mt19937 random(20);
  for (const int width : {1, 2, 3, 4, 5, 15, 16, 17, 18, 33, 63, 64, 65, 127, 128, 129, 320, 641})
    for (const int height : {1, 2, 7}) {
      const palette6 palette = random_palette(static_cast<uint32_t>(width * 10 + height));
      expect_same_file(uniform_noise(width, height, random), palette);
      expect_same_file(random_runs(width, height, random), palette);
      expect_same_file(cell_colours(width, height, random), palette);
      expect_same_file(frame_of(width, height, 0xC0), palette);
      expect_same_file(frame_of(width, height, 0x3F), palette);
    }
}

TEST(PcxEncoder, FramesWithColourZeroMargins) {
  std::mt19937 random(7);
  const palette6 palette = random_palette(3);
  struct margins {
    int left, top, right, bottom;
  };
  for (const margins m : {margins{1, 0, 0, 0}, margins{0, 3, 0, 2}, margins{5, 5, 5, 5},
                          margins{63, 1, 64, 1}, margins{62, 0, 1, 0}, margins{100, 10, 1, 30}})
    for (const int width : {130, 131, 200}) {
      SCOPED_TRACE(testing::Message() << "margins " << m.left << " " << m.top << " " << m.right
                                      << " " << m.bottom);
      pixels f = cell_colours(width, 48, random);
      clear_margins(&f, m.left, m.top, m.right, m.bottom);
      expect_same_file(f, palette);
      pixels g = uniform_noise(width, 48, random);
      clear_margins(&g, m.left, m.top, m.right, m.bottom);
      expect_same_file(g, palette);
    }
  // All colour 0: a frame with nothing visible.
  expect_same_file(frame_of(301, 3, 0), palette);
}

TEST(PcxEncoder, FramesWithoutRowsOrColumns) {
  const palette6 palette = random_palette(5);
  for (const int height : {0, 1, 4}) expect_same_file(frame_of(0, height), palette);
  expect_same_file(frame_of(9, 0), palette);
}

// Every frame of every corpus GIF, as decoded (any of the 256 values) and
// as the three stages leave it (at most four colours a cell, colour 0
// outside each frame's visible box).
pixels frame_pixels(const BITMAP *bmp) {
  pixels f = frame_of(bmp->w, bmp->h);
  for (int y = 0; y < bmp->h; ++y)
    if (bmp->w > 0) std::memcpy(&f.at(0, y), bmp->line[y], static_cast<size_t>(bmp->w));
  return f;
}

void dither_in_place(gif_anim *anim) {
  auto ctx = enc::new_context();
  quorvel_direction direction{};
  std::vector<quorvel_frame> frames(static_cast<size_t>(std::max(1, anim->num_frames)));
  for (int f = 0; f < anim->num_frames; ++f) {
    frames[static_cast<size_t>(f)].width = anim->frames[f].bmp->w;
    frames[static_cast<size_t>(f)].height = anim->frames[f].bmp->h;
    frames[static_cast<size_t>(f)].rows = anim->frames[f].bmp->line;
  }
  direction.frames = frames.data();
  ctx->num_directions = 1;
  ctx->num_frames = static_cast<uint32_t>(anim->num_frames);
  ctx->directions = &direction;
  for (int i = 0; i < 256; ++i)
    enc::set_rgb(ctx->src_palette[i], anim->palettes[0][3 * i], anim->palettes[0][3 * i + 1],
                 anim->palettes[0][3 * i + 2]);
  for (int i = 0; i < 256; ++i) {
    enc::set_rgb(ctx->dst_palette[i], (i * 37) % 256, (i * 91) % 256, (i * 13) % 256);
    ctx->usable[i] = i < 225 || i > 254;
  }
  ctx->transparent = static_cast<int16_t>(anim->num_frames > 0 ? anim->frames[0].trans : -1);
  ASSERT_EQ(quorvel_find_boxes(ctx.get()), 0);
  ASSERT_EQ(quorvel_map_img2dcc(ctx.get()), 0);
  ASSERT_EQ(enc::dither_captured(ctx.get(), 0).status, 0);
}

TEST(PcxEncoder, EveryCorpusFrameDecodedAndDithered) {
  REQUIRE_CORPUS();
  const std::vector<std::string> files = test_support::gif_files(test_support::corpus_dir());
  ASSERT_FALSE(files.empty());
  const palette6 palette = random_palette(9);
  int frames_compared = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    gif_anim *anim = nullptr;
    gif_load_anim_file(path.c_str(), &anim);
    testing::internal::GetCapturedStdout();
    if (anim == nullptr || anim->num_palettes == 0) {
      gif_free_anim(anim);
      continue;
    }
    for (int f = 0; f < anim->num_frames; ++f, ++frames_compared)
      expect_same_file(frame_pixels(anim->frames[f].bmp), palette);
    dither_in_place(anim);
    for (int f = 0; f < anim->num_frames; ++f, ++frames_compared)
      expect_same_file(frame_pixels(anim->frames[f].bmp), palette);
    gif_free_anim(anim);
  }
  EXPECT_GT(frames_compared, 500);
}

}  // namespace
