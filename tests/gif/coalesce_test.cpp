// Coalesced frames against a browser's rules. The tests' own compositor works
// in RGBA over giflib's decoding: the screen starts transparent, an image's
// transparent index is not drawn, pixels drawn with the run's transparent
// index cover what lay beneath and show as transparent, disposal 2 clears the
// image's rectangle to transparent, 3 restores what it covered. It is checked
// against the gif-test-suite frames (each frame as a browser shows it), then
// the reader's coalesced frames are checked against it on those animations
// and on files made with the builder.
#include <allegro.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;
using gif_test::reference_gif;
using gif_test::reference_image;
using gif_test::rgb;
using test_support::gif_file;
using test_support::gif_image;

// ---- the model -------------------------------------------------------------

using rgba = std::array<uint8_t, 4>;
constexpr rgba CLEAR = {0, 0, 0, 0};
using rgba_frame = std::vector<rgba>;  // screen width x height, row by row

rgba colour_in(const reference_image &image, int index) {
  // Entries past the table are black, as the reader's zeroed tables give.
  if (index >= static_cast<int>(image.colours.size())) return {0, 0, 0, 255};
  const rgb &c = image.colours[static_cast<size_t>(index)];
  return {c.r, c.g, c.b, 255};
}

// Each frame as a browser shows it once its image is drawn, before its
// disposal; `run_index` is the transparent index of the run (-1 for none).
std::vector<rgba_frame> browser_frames(const reference_gif &ref, int run_index) {
  std::vector<rgba_frame> frames;
  rgba_frame canvas(static_cast<size_t>(ref.width) * static_cast<size_t>(ref.height), CLEAR);
  for (const reference_image &image : ref.images) {
    const rgba_frame before = canvas;
    auto each_on_screen = [&](auto &&visit) {
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          const int sx = image.left + x, sy = image.top + y;
          if (sx < ref.width && sy < ref.height)
            visit(static_cast<size_t>(sy) * static_cast<size_t>(ref.width) + static_cast<size_t>(sx),
                  image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)]);
        }
    };
    each_on_screen([&](size_t at, int index) {
      if (index == image.trans) return;
      canvas[at] = index == run_index ? CLEAR : colour_in(image, index);
    });
    frames.push_back(canvas);
    if (image.disposal == 2) each_on_screen([&](size_t at, int) { canvas[at] = CLEAR; });
    if (image.disposal == 3) canvas = before;
  }
  return frames;
}

std::set<std::array<uint8_t, 3>> shown_colours(const std::vector<rgba_frame> &frames) {
  std::set<std::array<uint8_t, 3>> colours;
  for (const rgba_frame &f : frames)
    for (const rgba &p : f)
      if (p[3] != 0) colours.insert({p[0], p[1], p[2]});
  return colours;
}

// ---- the reader ------------------------------------------------------------

gif_test::load_result load_coalesced(const std::string &path, int transparent_index = -1,
                                     uint64_t max_pixels = GIF_MAX_PIXELS,
                                     gif_load_status *status = nullptr, int transparent_entry = 255,
                                     uint32_t threads = 1) {
  gif_test::start_library();
  gif_read_options options = gif_test::on_threads(threads);
  options.mode = gif_frame_mode::coalesced;
  options.transparent_index = transparent_index;
  options.transparent_entry = transparent_entry;
  options.max_pixels = max_pixels;
  gif_test::load_result result;
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  const gif_load_status loaded = gif_load_anim_file(path.c_str(), &anim, options);
  result.anim.reset(anim);
  result.out = testing::internal::GetCapturedStdout();
  if (status != nullptr) *status = loaded;
  return result;
}

std::array<uint8_t, 3> source_colour(const gif_anim &anim, uint8_t entry) {
  const uint8_t *c = anim.source.colors + 3 * entry;
  return {c[0], c[1], c[2]};
}

uint32_t squared_distance(const std::array<uint8_t, 3> &a, const std::array<uint8_t, 3> &b) {
  uint32_t d = 0;
  for (size_t c = 0; c < 3; ++c) d += static_cast<uint32_t>((a[c] - b[c]) * (a[c] - b[c]));
  return d;
}

// The reader's frames against the model's: the same size and count, the
// transparent entry exactly where the model is transparent, and elsewhere the
// model's colour; when the colours were reduced, the source entry nearest to
// the model's colour (the quantiser maps each colour to its nearest entry).
void expect_model_frames(const gif_anim &anim, const std::vector<rgba_frame> &model,
                         int width, int height) {
  ASSERT_TRUE(anim.coalesced);
  ASSERT_TRUE(gif_test::well_formed(&anim));
  ASSERT_EQ(anim.num_frames, static_cast<int>(model.size()));
  const int transparent = anim.source.transparent;
  for (size_t k = 0; k < model.size(); ++k) {
    const BITMAP *bmp = anim.frames[k].bmp;
    ASSERT_EQ(bmp->w, width);
    ASSERT_EQ(bmp->h, height);
    int wrong = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const rgba &want = model[k][static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        const uint8_t ours = gif_test::pixel(bmp, x, y);
        const std::array<uint8_t, 3> colour = {want[0], want[1], want[2]};
        std::string problem;
        if (want[3] == 0) {
          if (ours != transparent) problem = "not transparent";
        } else if (ours == transparent) {
          problem = "transparent";
        } else if (!anim.source.reduced) {
          if (source_colour(anim, ours) != colour) problem = "colour";
        } else {
          const uint32_t d = squared_distance(source_colour(anim, ours), colour);
          for (int e = 0; e < 256; ++e)
            if (e != transparent && squared_distance(source_colour(anim, static_cast<uint8_t>(e)), colour) < d)
              problem = "not the nearest entry";
        }
        if (!problem.empty() && wrong++ == 0)
          ADD_FAILURE() << "frame " << k << " at " << x << "," << y << ": " << problem << " (entry "
                        << int(ours) << ")";
      }
    EXPECT_EQ(wrong, 0) << "frame " << k;
  }
}

// On every thread count of the suite: the two walks decode their images on
// other threads and composite them in order.
void expect_matches_model(const std::string &path, int run_index = -1) {
  SCOPED_TRACE(path + ", transparent index " + std::to_string(run_index));
  const reference_gif ref = gif_test::giflib_read(path);
  ASSERT_TRUE(ref.complete);
  const std::vector<rgba_frame> model = browser_frames(ref, run_index);
  for (const uint32_t threads : gif_test::thread_counts()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const gif_test::load_result loaded =
        load_coalesced(path, run_index, GIF_MAX_PIXELS, nullptr, 255, threads);
    ASSERT_NE(loaded.anim, nullptr);
    expect_model_frames(*loaded.anim, model, ref.width, ref.height);
    EXPECT_EQ(loaded.anim->source.shown_colours, shown_colours(model).size());
  }
}

std::string frame_png(const std::string &folder, const std::string &name, size_t k, size_t count) {
  const std::string numbered = folder + "/" + name + "-" + std::to_string(k) + ".png";
  if (count == 1 && !std::filesystem::exists(numbered)) return folder + "/" + name + ".png";
  return numbered;
}

std::vector<std::string> test_suite_gifs() {
  return test_support::gif_files(test_support::corpus_dir() + "/gif-test-suite", false);
}

// ---- the model against the browser's frames --------------------------------

TEST(CoalesceModel, MatchesTheBrowsersFramesOfTheGifTestSuite) {
  REQUIRE_CORPUS();
  const std::string folder = test_support::corpus_dir() + "/gif-test-suite";
  const auto files = test_suite_gifs();
  ASSERT_FALSE(files.empty());
  int transparent_pixels = 0, opaque_pixels = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const reference_gif ref = gif_test::giflib_read(path);
    ASSERT_TRUE(ref.complete);
    const std::vector<rgba_frame> model = browser_frames(ref, -1);
    const std::string name = std::filesystem::path(path).stem().string();
    for (size_t k = 0; k < model.size(); ++k) {
      gif_test::rgba_image png;
      const std::string png_path = frame_png(folder + "/frames", name, k, model.size());
      ASSERT_TRUE(gif_test::read_png(png_path, &png)) << png_path;
      ASSERT_EQ(png.width, ref.width);
      ASSERT_EQ(png.height, ref.height);
      int wrong = 0;
      for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
          const uint8_t *p = png.at(x, y);
          const rgba &m = model[k][static_cast<size_t>(y) * static_cast<size_t>(ref.width) + static_cast<size_t>(x)];
          ASSERT_TRUE(p[3] == 0 || p[3] == 255) << "partly transparent PNG pixel";
          const bool same = p[3] == m[3] && (p[3] == 0 || (p[0] == m[0] && p[1] == m[1] && p[2] == m[2]));
          if (!same && wrong++ == 0) ADD_FAILURE() << "frame " << k << " differs at " << x << "," << y;
          (p[3] == 0 ? transparent_pixels : opaque_pixels) += 1;
        }
    }
  }
  EXPECT_GT(transparent_pixels, 0);
  EXPECT_GT(opaque_pixels, 0);
}

// ---- the reader against the model ------------------------------------------

TEST(Coalesce, GifTestSuiteFramesAreTheModelsFrames) {
  REQUIRE_CORPUS();
  const auto files = test_suite_gifs();
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) expect_matches_model(path);
}

// The fixtures with ImageMagick's frames: disposal over one global table,
// and a second graphic control extension replacing the first.
TEST(Coalesce, FixturesAreTheModelsFrames) {
  for (const char *name : {"disposal.gif", "second_control.gif"})
    expect_matches_model(test_support::fixture_dir() + "/" + name);
}

// A 6x4 screen whose first image covers it with the global table's
// colours 1 (left half) and 2 (right half).
gif_file striped_screen() {
  gif_file gif;
  gif.width = 6;
  gif.height = 4;
  gif.global_table = gif_test::test_colours(4, 0);
  gif.images.push_back(test_support::full_image(6, 4, [](int x, int) { return x < 3 ? 1 : 2; }));
  return gif;
}

gif_image patch(uint16_t left, uint16_t top, uint16_t width, uint16_t height, uint8_t index) {
  gif_image image;
  image.left = left;
  image.top = top;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height, index);
  return image;
}

struct builder_case {
  const char *name;
  gif_file gif;
  int run_index;
};

std::vector<builder_case> builder_cases() {
  std::vector<builder_case> cases;
  {
    // Every frame with a table of its own: colours come from the image's
    // table, and frames shown through keep the colours of theirs.
    gif_file gif = striped_screen();
    gif.global_table.clear();
    gif.images[0].local_table = gif_test::test_colours(4, 1);
    gif_image second = patch(1, 1, 2, 2, 3);
    second.local_table = gif_test::test_colours(4, 2);
    gif.images.push_back(second);
    cases.push_back({"local tables", gif, -1});
  }
  {
    // Small images at offsets, over the screen's start (transparent) and
    // over the first frame.
    gif_file gif;
    gif.width = 8;
    gif.height = 6;
    gif.global_table = gif_test::test_colours(4, 0);
    gif.images = {patch(2, 1, 3, 2, 1), patch(5, 3, 3, 3, 2), patch(0, 5, 8, 1, 3)};
    cases.push_back({"offsets", gif, -1});
  }
  {
    // Disposal 2 clears to transparent, never to the background colour,
    // over what earlier frames drew.
    gif_file gif = striped_screen();
    gif.background = 3;
    gif_image cleared = patch(1, 0, 4, 3, 3);
    cleared.disposal = 2;
    gif.images.push_back(cleared);
    gif.images.push_back(patch(4, 3, 2, 1, 1));
    cases.push_back({"disposal 2 over earlier frames", gif, -1});
  }
  {
    // Disposal 3 restores what the image covered: earlier frames' pixels,
    // and the transparency of a rectangle cleared before.
    gif_file gif = striped_screen();
    gif.images[0].disposal = 1;
    gif_image hole = patch(0, 0, 2, 2, 3);
    hole.disposal = 2;
    gif.images.push_back(hole);
    gif_image restored = patch(1, 1, 4, 3, 0);
    restored.disposal = 3;
    gif.images.push_back(restored);
    gif.images.push_back(patch(5, 0, 1, 1, 3));
    cases.push_back({"disposal 3 over earlier frames", gif, -1});
  }
  {
    // An image partly off the screen is clipped; its disposal clears only
    // what lies on the screen.
    gif_file gif = striped_screen();
    gif_image beyond = patch(4, 2, 5, 4, 3);
    beyond.pixels[1] = 0;
    beyond.disposal = 2;
    gif.images.push_back(beyond);
    gif.images.push_back(patch(0, 3, 1, 1, 3));
    cases.push_back({"partly off the screen", gif, -1});
  }
  {
    // The run's index 3 drawn from two tables, red in the global one and
    // blue in the second image's: both show as transparent, and cover what
    // was beneath them until a later image draws there.
    gif_file gif = striped_screen();
    gif.global_table = {{0, 0, 0}, {10, 200, 10}, {10, 10, 200}, {255, 0, 0}};
    gif.images[0].pixels[0] = 3;
    gif_image blue = patch(2, 1, 3, 2, 3);
    blue.local_table = {{90, 90, 90}, {200, 200, 0}, {0, 200, 200}, {0, 0, 255}};
    blue.pixels[0] = 1;
    gif.images.push_back(blue);
    gif.images.push_back(patch(3, 1, 1, 1, 2));
    cases.push_back({"run's index from two tables", gif, 3});
  }
  {
    // The image's own transparent index is not drawn, with and without
    // disposal; the screen shows through where no frame has drawn.
    gif_file gif;
    gif.width = 5;
    gif.height = 5;
    gif.global_table = gif_test::test_colours(4, 0);
    gif_image first = test_support::full_image(5, 5, [](int x, int y) { return (x + y) % 3; });
    first.transparent = 0;
    first.disposal = 3;
    gif.images.push_back(first);
    gif_image second = patch(1, 1, 3, 3, 2);
    second.pixels[4] = 1;
    second.transparent = 1;
    gif.images.push_back(second);
    cases.push_back({"the image's own transparent index", gif, -1});
  }
  {
    // 4 images of 8x8 pixels in the four quarters of the screen, each with
    // a table of 256 colours of its own and 64 of them drawn: 256 colours
    // shown, reduced to 255.
    gif_file gif;
    gif.width = 16;
    gif.height = 16;
    for (int k = 0; k < 4; ++k) {
      gif_image image = patch(static_cast<uint16_t>(8 * (k % 2)), static_cast<uint16_t>(8 * (k / 2)), 8, 8, 0);
      for (int i = 0; i < 64; ++i) image.pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(4 * i + k % 4);
      for (int i = 0; i < 256; ++i)
        image.local_table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i / 2),
                                     static_cast<uint8_t>(64 * k + i / 4)});
      gif.images.push_back(image);
    }
    cases.push_back({"more than 255 colours", gif, -1});
  }
  return cases;
}

TEST(Coalesce, BuilderFilesAreTheModelsFrames) {
  for (const builder_case &c : builder_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = gif_test::write_temp_file(test_support::build_gif(c.gif));
    expect_matches_model(path, c.run_index);
  }
}

// Transparency takes the entry asked for; the shown colours fill the others
// in order, reduced or not.
TEST(Coalesce, TransparencyTakesTheEntryAskedFor) {
  for (const size_t which : {size_t{1}, builder_cases().size() - 1}) {
    const builder_case c = builder_cases()[which];
    const std::string path = gif_test::write_temp_file(test_support::build_gif(c.gif));
    const reference_gif ref = gif_test::giflib_read(path);
    const std::vector<rgba_frame> model = browser_frames(ref, c.run_index);
    for (int entry : {0, 2, 254, 255}) {
      SCOPED_TRACE(std::string(c.name) + ", entry " + std::to_string(entry));
      const gif_test::load_result loaded = load_coalesced(path, c.run_index, GIF_MAX_PIXELS, nullptr, entry);
      ASSERT_NE(loaded.anim, nullptr);
      EXPECT_EQ(loaded.anim->source.transparent, entry);
      expect_model_frames(*loaded.anim, model, ref.width, ref.height);
    }
  }
}

TEST(Coalesce, MoreThan255ColoursAreReducedTo255) {
  const builder_case c = builder_cases().back();
  const std::string path = gif_test::write_temp_file(test_support::build_gif(c.gif));
  const gif_test::load_result loaded = load_coalesced(path);
  ASSERT_NE(loaded.anim, nullptr);
  const gif_source_palette &source = loaded.anim->source;
  // Each image draws 64 colours of its table's 256, none of them another's.
  EXPECT_EQ(source.shown_colours, 256u);
  EXPECT_TRUE(source.reduced);
  EXPECT_EQ(source.transparent, 255);
  std::set<std::array<uint8_t, 3>> entries;
  for (int e = 0; e < 255; ++e) entries.insert(source_colour(*loaded.anim, static_cast<uint8_t>(e)));
  EXPECT_EQ(entries.size(), 255u);
}

// On a GIF whose images all cover the screen at (0, 0) with the global table
// and mark no transparency, the coalesced frames are the default mode's, in
// the global table's indices; a run's index is then the transparent entry.
TEST(Coalesce, PlainGifsKeepTheGlobalTableAndItsIndices) {
  gif_file gif = striped_screen();
  gif.global_table = gif_test::test_colours(8, 0);
  gif.global_table[5] = gif.global_table[1];  // a repeated colour keeps its own index
  gif.images.push_back(test_support::full_image(6, 4, [](int x, int y) { return (x * y) % 6; }));
  gif.images.back().disposal = 2;
  gif.images.push_back(test_support::full_image(6, 4, [](int x, int) { return 7 - x; }));
  const std::string path = gif_test::write_temp_file(test_support::build_gif(gif));
  for (int run_index : {-1, 5, 300}) {
    SCOPED_TRACE(run_index);
    const gif_test::load_result plain = gif_test::load(path);
    const gif_test::load_result coalesced = load_coalesced(path, run_index);
    ASSERT_NE(plain.anim, nullptr);
    ASSERT_NE(coalesced.anim, nullptr);
    ASSERT_EQ(coalesced.anim->num_frames, plain.anim->num_frames);
    EXPECT_EQ(std::vector<uint8_t>(coalesced.anim->source.colors, coalesced.anim->source.colors + 768),
              std::vector<uint8_t>(plain.anim->palettes[0], plain.anim->palettes[0] + 768));
    EXPECT_EQ(coalesced.anim->source.transparent, run_index == 5 ? 5 : -1);
    EXPECT_FALSE(coalesced.anim->source.reduced);
    for (int k = 0; k < plain.anim->num_frames; ++k)
      EXPECT_EQ(gif_test::pixels(coalesced.anim->frames[k].bmp), gif_test::pixels(plain.anim->frames[k].bmp))
          << "frame " << k;
  }
}

// The frame records keep the file's own positions, sizes, slots and
// transparent indices; the report is the default mode's but for the
// bitmaps' addresses.
TEST(Coalesce, FrameRecordsKeepTheFilesPlaces) {
  const builder_case c = builder_cases()[1];
  const std::string path = gif_test::write_temp_file(test_support::build_gif(c.gif));
  const gif_test::load_result plain = gif_test::load(path);
  const gif_test::load_result coalesced = load_coalesced(path);
  ASSERT_NE(plain.anim, nullptr);
  ASSERT_NE(coalesced.anim, nullptr);
  ASSERT_EQ(coalesced.anim->num_frames, 3);
  for (int k = 0; k < 3; ++k) {
    const gif_frame &a = plain.anim->frames[k], &b = coalesced.anim->frames[k];
    EXPECT_EQ(a.pos[0], b.pos[0]);
    EXPECT_EQ(a.pos[1], b.pos[1]);
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.h, b.h);
    EXPECT_EQ(a.pal, b.pal);
    EXPECT_EQ(a.trans, b.trans);
    EXPECT_EQ(a.delay, b.delay);
  }
  const auto without_addresses = [](std::string text) {
    for (size_t at = text.find(".bmp   = "); at != std::string::npos; at = text.find(".bmp   = ", at + 1))
      text.erase(at, text.find('\n', at) - at);
    return text;
  };
  EXPECT_EQ(without_addresses(coalesced.out), without_addresses(plain.out));
}

// ---- limits and damaged files ----------------------------------------------

// A 10x10 screen and three 4x4 images: a bitmap of 100 pixels a frame, 14
// bytes a screen pixel of working copies (the tally's paints, first-shown
// frames and saved rectangle, 4 bytes each; the drawing's canvas and saved
// rectangle, 1 each), one 16-pixel decoding buffer, and for the global table
// and for no table 256 counts of 8 bytes and a pointer:
// 100 x (3 + 14) + 16 + 2 x 2056.
TEST(CoalesceLimit, ThePreScanCountsFramesCanvasesAndBuffer) {
  gif_file gif;
  gif.width = 10;
  gif.height = 10;
  gif.global_table = gif_test::test_colours(4, 0);
  gif.images = {patch(0, 0, 4, 4, 1), patch(3, 3, 4, 4, 2), patch(6, 6, 4, 4, 3)};
  const std::string path = gif_test::write_temp_file(test_support::build_gif(gif));
  constexpr uint64_t NEEDED = 100 * (3 + 14) + 16 + 2 * (256 * 8 + sizeof(void *));
  {
    gif_load_status status;
    const gif_test::load_result r = load_coalesced(path, -1, NEEDED, &status);
    ASSERT_NE(r.anim, nullptr);
    EXPECT_EQ(r.anim->num_frames, 3);
  }
  gif_load_status status;
  const gif_test::load_result r = load_coalesced(path, -1, NEEDED - 1, &status);
  EXPECT_EQ(r.anim, nullptr);
  EXPECT_EQ(status.error, gif_load_error::too_large);
  EXPECT_EQ(status.pixels_needed, NEEDED);
  EXPECT_EQ(status.pixel_limit, NEEDED - 1);
  // Refused by the pre-scan: nothing was decoded, only the size report of
  // the three frames' records printed.
  EXPECT_EQ(r.out, "num_frames   = 3\nnum_palettes = 1\ntotal size   = 24 + 72 + 768 = 864\n");
  // The default mode needs the canvas and the three images only.
  EXPECT_NE(gif_test::load(path, 100 + 3 * 16).anim, nullptr);
}

// Every cut of a file with local tables, offsets and disposals: the load
// fails in an orderly way or gives well-formed frames, and every frame whose
// image data the cut leaves whole is the whole file's frame.
TEST(CoalesceDamaged, EveryCutKeepsWhatWasDrawn) {
  const builder_case c = builder_cases()[3];
  const byte_vector whole = test_support::build_gif(c.gif);
  const gif_test::load_result full = load_coalesced(gif_test::write_temp_file(whole));
  ASSERT_NE(full.anim, nullptr);
  const std::vector<gif_test::image_location> images = gif_test::find_images(whole);
  ASSERT_EQ(images.size(), c.gif.images.size());
  int compared = 0;
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    const byte_vector cut(whole.begin(), whole.begin() + static_cast<long>(length));
    const gif_test::load_result r = load_coalesced(gif_test::write_temp_file(cut));
    if (!r.anim) continue;
    ASSERT_TRUE(gif_test::well_formed(r.anim.get()));
    size_t whole_images = 0;
    while (whole_images < images.size() && images[whole_images].end <= length) ++whole_images;
    ASSERT_GE(static_cast<size_t>(r.anim->num_frames), whole_images);
    // The colours are those the cut file shows, so compare them, not indices.
    for (size_t k = 0; k < whole_images; ++k) {
      const BITMAP *ours = r.anim->frames[k].bmp, *theirs = full.anim->frames[k].bmp;
      for (int y = 0; y < ours->h; ++y)
        for (int x = 0; x < ours->w; ++x) {
          const uint8_t a = gif_test::pixel(ours, x, y), b = gif_test::pixel(theirs, x, y);
          ASSERT_EQ(a == r.anim->source.transparent, b == full.anim->source.transparent) << x << "," << y;
          if (a != r.anim->source.transparent) {
            ASSERT_EQ(source_colour(*r.anim, a), source_colour(*full.anim, b)) << x << "," << y;
          }
          ++compared;
        }
    }
  }
  EXPECT_GT(compared, 0);
}

// An image whose data ends early draws the pixels it holds; the rest of the
// frame shows what lay beneath (here the screen's start: transparent).
TEST(CoalesceDamaged, DataEndingEarlyDrawsWhatItHolds) {
  gif_test::gif_builder b(4, 2, gif_test::test_colours(4, 0));
  gif_test::image_def image = gif_test::make_image(0, 0, 4, 2, {});
  // Clear code (4), then the literals 1, 2, 3, 1 at 3 bits each: 15 bits, so
  // the padding makes no further code, and the data ends.
  gif_test::code_writer codes;
  for (int code : {4, 1, 2, 3, 1}) codes.put(code, 3);
  image.data = gif_test::sub_blocks(codes.bytes());
  b.image(image).trailer();
  const gif_test::load_result r = load_coalesced(gif_test::write_temp_file(b.bytes()));
  ASSERT_NE(r.anim, nullptr);
  ASSERT_EQ(r.anim->num_frames, 1);
  const gif_anim &anim = *r.anim;
  const std::vector<uint8_t> px = gif_test::pixels(anim.frames[0].bmp);
  ASSERT_EQ(px.size(), 8u);
  const std::vector<rgb> colours = gif_test::test_colours(4, 0);
  for (size_t i = 0; i < 4; ++i) {
    const rgb &want = colours[i % 3 + 1];
    EXPECT_EQ(source_colour(anim, px[i]), (std::array<uint8_t, 3>{want.r, want.g, want.b})) << i;
  }
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(px[i], anim.source.transparent) << i;
  EXPECT_EQ(anim.source.shown_colours, 3u);
}

// Screens without pixels, with images on and beyond them: frames of the
// screen's size, nothing drawn (the sanitizers watch the canvases).
TEST(CoalesceDamaged, ScreensWithoutPixels) {
  for (const auto &size : {std::pair<int, int>{0, 3}, {3, 0}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    gif_file gif;
    gif.width = static_cast<uint16_t>(size.first);
    gif.height = static_cast<uint16_t>(size.second);
    gif.global_table = gif_test::test_colours(4, 0);
    gif_image first = patch(0, 0, 2, 2, 1);
    first.disposal = 3;
    gif_image second = patch(1, 1, 2, 2, 2);
    second.disposal = 2;
    gif.images = {first, second};
    const gif_test::load_result r = load_coalesced(gif_test::write_temp_file(test_support::build_gif(gif)));
    ASSERT_NE(r.anim, nullptr);
    EXPECT_TRUE(gif_test::well_formed(r.anim.get()));
    EXPECT_EQ(r.anim->num_frames, 2);
    EXPECT_EQ(r.anim->source.shown_colours, 0u);
  }
}

}  // namespace
