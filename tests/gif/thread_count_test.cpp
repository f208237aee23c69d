// The reader on several threads gives what it gives on one, whatever the
// file: every corpus GIF and fixture in both modes, every cut of files with
// interlaced images, local tables, images beyond the screen and disposals,
// files the pre-scan and the walk read apart, and loads the pixel limit
// stops. One thread is the reference because the other suites check it
// against giflib, browsers' frames and models of the rules; here the
// outcome must not depend on how many threads decoded the images, nor on
// which of them came first. Also how many threads a load takes.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "gif_coalesce.h"
#include "gif_internal.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;

std::string hex(const uint8_t *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Everything a load gives its caller, as text: the status, the record, each
// frame's pixels and the console text, the bitmaps' addresses left out.
std::string outcome_of(const std::string &path, const gif_read_options &options) {
  gif_test::start_library();
  std::ostringstream out;
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  const gif_load_status s = gif_load_anim_file(path.c_str(), &anim, options);
  const gif_test::anim_ptr owned(anim);
  std::string console = testing::internal::GetCapturedStdout();
  for (size_t at = console.find(".bmp   = 0x"); at != std::string::npos;
       at = console.find(".bmp   = 0x", at + 1))
    console.erase(at + 11, console.find('\n', at) - at - 11);
  out << "status " << static_cast<int>(s.error) << " " << s.os_error << " " << s.pixels_needed << " "
      << s.pixel_limit << " header " << s.header.bytes_read << " " << s.header.gif_signature << " "
      << s.header.bare_screen_colour << " walk " << s.walk.images_announced << " "
      << s.walk.cut_frame << "\n"
      << console;
  if (anim == nullptr) return out.str();
  out << "anim " << anim->num_frames << " " << anim->num_palettes << " " << anim->width << "x"
      << anim->height << " coalesced " << anim->coalesced << " source " << anim->source.transparent
      << " " << anim->source.shown_colours << " " << anim->source.reduced << "\n";
  if (anim->coalesced) out << hex(anim->source.colors, sizeof anim->source.colors) << "\n";
  for (int32_t p = 0; p < anim->num_palettes; ++p) out << hex(anim->palettes[p], 768) << "\n";
  for (int32_t i = 0; i < anim->num_frames; ++i) {
    const gif_frame &f = anim->frames[i];
    out << "frame " << i << " " << f.pos[0] << "," << f.pos[1] << " " << f.w << "x" << f.h << " "
        << f.pal << " " << f.trans << " " << f.delay << "\n";
    const std::vector<uint8_t> pixels = gif_test::pixels(f.bmp);
    out << hex(pixels.data(), pixels.size()) << "\n";
  }
  return out.str();
}

// The options of each mode the driver asks for: the frames as stored, and
// coalesced with and without a transparent index.
std::vector<gif_read_options> modes() {
  std::vector<gif_read_options> all(3);
  all[1].mode = all[2].mode = gif_frame_mode::coalesced;
  all[2].transparent_index = 0;
  all[2].transparent_entry = 254;
  return all;
}

// The file's outcome in every mode on every thread count of the suite is
// its outcome on one thread.
void expect_same_on_every_thread_count(const std::string &path,
                                       const std::vector<gif_read_options> &options = modes()) {
  for (const gif_read_options &mode : options) {
    SCOPED_TRACE(path + (mode.mode == gif_frame_mode::coalesced ? ", coalesced" : ", regions"));
    const std::string one = outcome_of(path, gif_test::on_threads(1, mode));
    for (const uint32_t threads : gif_test::thread_counts()) {
      if (threads == 1) continue;
      ASSERT_EQ(outcome_of(path, gif_test::on_threads(threads, mode)), one) << threads << " threads";
    }
  }
}

TEST(ThreadCounts, CorpusFilesLoadAsOnOneThread) {
  REQUIRE_CORPUS();
  const auto files = test_support::gif_files(test_support::corpus_dir());
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) expect_same_on_every_thread_count(path);
}

TEST(ThreadCounts, FixturesLoadAsOnOneThread) {
  const auto files = test_support::gif_files(test_support::fixture_dir());
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) expect_same_on_every_thread_count(path);
}

// An image of `pixels` stored in its data as literal codes of 4 bits,
// `stored` of them (all when -1).
gif_test::image_def image_of(int left, int top, int width, int height, bool interlace,
                             std::vector<uint8_t> pixels, std::vector<gif_test::rgb> local = {},
                             int stored = -1) {
  gif_test::image_def image = gif_test::make_image(left, top, width, height, {}, local, 4);
  image.interlace = interlace;
  if (stored >= 0) pixels.resize(static_cast<size_t>(stored));
  image.data = gif_test::sub_blocks(gif_test::encode_literals(pixels, 4));
  return image;
}

std::vector<uint8_t> pattern(int width, int height, int seed) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(static_cast<uint8_t>((x * seed + y * 3 + seed) % 16));
  return pixels;
}

// Six images: interlaced, with a local table, reaching past the screen,
// stored in fewer pixels than they cover, with every disposal that acts.
byte_vector mixed_animation() {
  gif_test::gif_builder b(12, 9, gif_test::test_colours(16, 0), 3);
  b.image(image_of(0, 0, 12, 9, false, pattern(12, 9, 1)));
  b.control(3, 2, 5).image(image_of(2, 0, 7, 9, true, pattern(7, 9, 2)));
  b.control(2, 2, -1).image(image_of(6, 4, 5, 4, false, pattern(5, 4, 3), gif_test::test_colours(8, 1)));
  b.image(image_of(9, 6, 8, 6, true, pattern(8, 6, 4)));
  b.control(1, 2, 7).image(image_of(0, 2, 10, 5, false, pattern(10, 5, 5), {}, 23));
  b.image(image_of(0, 0, 12, 9, false, pattern(12, 9, 6)));
  return b.trailer().bytes();
}

// Every cut, in both modes: the file's end may fall in any block, image
// data included (the frame it cuts is drawn as far as its data goes).
TEST(ThreadCounts, EveryCutLoadsAsOnOneThread) {
  const byte_vector whole = mixed_animation();
  int cut_inside_data = 0;
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    const std::string path = gif_test::write_temp_file(
        byte_vector(whole.begin(), whole.begin() + static_cast<long>(length)));
    expect_same_on_every_thread_count(path);
    gif_anim *anim = nullptr;
    testing::internal::CaptureStdout();
    const gif_load_status s = gif_load_anim_file(path.c_str(), &anim);
    testing::internal::GetCapturedStdout();
    gif_free_anim(anim);
    cut_inside_data += s.walk.cut_frame >= 0;
  }
  EXPECT_GT(cut_inside_data, 6);
}

// A graphic control extension whose block size byte says 3 for its 4 data
// bytes makes the pre-scan read the first image's descriptor as data (see
// the damaged files' suite): it counts only the 2x2 second image, while the
// walk draws the first, 4x4 on the 2x2 screen. So limits that the
// pre-scan's count fits can stop the walk part way (too_large, with what
// was asked), in both modes.
TEST(ThreadCounts, WalkPastThePreScanAndItsLimitAsOnOneThread) {
  byte_vector data = gif_test::encode_literals(pattern(4, 4, 1), 2);
  ASSERT_LE(data.size(), 21u);
  data.resize(21, 0);  // zeros after the end code
  gif_test::image_def first = gif_test::make_image(0, 0, 4, 4, {}, gif_test::test_colours(4, 1));
  first.data = gif_test::sub_blocks(data);
  gif_test::gif_builder b(2, 2, gif_test::test_colours(4, 0));
  b.control(0, 0, -1, 3).image(first);
  b.image(gif_test::make_image(0, 0, 2, 2, {3, 3, 3, 3}, gif_test::test_colours(4, 2)));
  const std::string path = gif_test::write_temp_file(b.trailer().bytes());
  const uint64_t coalesced = gif_coalesced_pixels(4, 1, 4, 2);
  for (const uint64_t limit : {uint64_t{8}, uint64_t{20}, coalesced, coalesced + 12, GIF_MAX_PIXELS}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<gif_read_options> limited = modes();
    for (gif_read_options &mode : limited) mode.max_pixels = limit;
    expect_same_on_every_thread_count(path, limited);
  }
}

// Many frames, more than a window of images in flight holds, of sizes that
// fill a batch of images or not.
TEST(ThreadCounts, LongAnimationsLoadAsOnOneThread) {
  gif_test::gif_builder b(40, 30, gif_test::test_colours(16, 0));
  for (int k = 0; k < 150; ++k) {
    const int w = 1 + (k * 7) % 40, h = 1 + (k * 5) % 30;
    b.control(k % 5, 1, k % 3 == 0 ? k % 16 : -1);
    b.image(image_of((k * 3) % (41 - w), (k * 11) % (31 - h), w, h, k % 4 == 1, pattern(w, h, k),
                     k % 7 == 2 ? gif_test::test_colours(16, 1) : std::vector<gif_test::rgb>{},
                     k % 9 == 4 ? w * h / 2 : -1));
  }
  expect_same_on_every_thread_count(gif_test::write_temp_file(b.trailer().bytes()));
}

// Six CPUs, counting the questions in the int it is given.
uint32_t six_cpus(void *questions) {
  ++*static_cast<int *>(questions);
  return 6;
}

// What a load decodes on: what the options ask for (0: the CPUs), within
// one thread per image and per pixels_per_thread pixels decoded, and the
// most the reader takes.
TEST(ThreadCounts, ALoadTakesNoMoreThreadsThanItsImagesUse) {
  struct case_row {
    uint32_t threads;
    bool coalesced;
    uint64_t images, pixels;
    uint32_t expected;
    bool asks_cpus;
  };
  const uint64_t unit = GIF_PIXELS_PER_DECODING_THREAD;
  const case_row rows[] = {
      {8, false, 1, 100 * unit, 1, false},        // one image: no thread
      {8, false, 30, unit - 1, 1, false},         // too little to share
      {8, false, 30, 2 * unit, 2, false},         // one per unit of pixels
      {8, true, 30, unit, 2, false},              // coalesced: decoded twice
      {8, false, 3, 100 * unit, 3, false},        // one per image
      {8, false, 30, 100 * unit, 8, false},       // what is asked for
      {15, false, 30, 100 * unit, GIF_MOST_DECODING_THREADS, false},  // at most
      {1, false, 30, 100 * unit, 1, false},       // one asked for
      {0, false, 30, 100 * unit, 6, true},        // the CPUs
      {0, false, 30, unit, 1, false},             // the CPUs not asked for
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.threads << " asked, " << row.images << " images, "
                                    << row.pixels << " pixels, coalesced " << row.coalesced);
    gif_read_options options;
    options.threads = row.threads;
    int questions = 0;
    options.cpu_count = six_cpus;
    options.cpu_count_user = &questions;
    if (row.coalesced) options.mode = gif_frame_mode::coalesced;
    gif_image_totals totals;
    totals.images = row.images;
    totals.pixels = row.pixels;
    EXPECT_EQ(gif_decoding_threads(options, totals), row.expected);
    EXPECT_EQ(questions, row.asks_cpus ? 1 : 0);
  }
  gif_read_options no_cpus;
  no_cpus.threads = 0;
  gif_image_totals many;
  many.images = 30;
  many.pixels = 100 * unit;
  EXPECT_EQ(gif_decoding_threads(no_cpus, many), 1u);
}

}  // namespace
