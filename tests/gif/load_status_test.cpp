// Why a load fails, as gif_load_status tells it: files that cannot be opened
// or read, streams that cannot be walked twice, headers cut short, and files
// over the pixel limit, which the pre-scan refuses before it allocates or
// decodes anything (after the size report of what they declare), and what
// the header said, whatever the outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gif_anim.h"
#include "gif_internal.h"
#include "gif_test_util.h"
#include "test_support.h"

namespace {

using gif_test::byte_vector;
using gif_test::gif_builder;
using gif_test::image_def;
using gif_test::make_image;
using gif_test::test_colours;

struct status_result {
  gif_test::anim_ptr anim;
  gif_load_status status;
  std::string out;
};

status_result load_with_status(const std::string &path, uint64_t max_pixels = GIF_MAX_PIXELS) {
  gif_test::start_library();
  status_result r;
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  r.status = gif_load_anim_file(path.c_str(), &anim, max_pixels);
  r.anim.reset(anim);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

status_result load_bytes_with_status(const byte_vector &bytes,
                                     uint64_t max_pixels = GIF_MAX_PIXELS) {
  return load_with_status(gif_test::write_temp_file(bytes), max_pixels);
}

// Images that declare a size and carry no data at all (the minimum code size
// byte, then the terminator): 12 bytes each, the least a file can spend on
// asking for a bitmap.
byte_vector declared_images(int screen_w, int screen_h, int image_w, int image_h, int count) {
  gif_builder b(screen_w, screen_h, test_colours(2, 0));
  image_def image = make_image(0, 0, image_w, image_h, {});
  image.data = {0x00};
  for (int i = 0; i < count; ++i) b.image(image);
  return b.trailer().bytes();
}

// A 4x4 screen with a 4x4 and a 2x2 image: 16 + 16 + 4 = 36 pixels.
byte_vector screen_and_two_images() {
  gif_builder b(4, 4, test_colours(4, 0));
  b.image(make_image(0, 0, 4, 4, std::vector<uint8_t>(16, 1)));
  b.image(make_image(1, 1, 2, 2, {2, 3, 2, 3})).trailer();
  return b.bytes();
}

void expect_failure(const status_result &r, gif_load_error error, int os_error) {
  EXPECT_EQ(r.anim, nullptr);
  EXPECT_EQ(r.status.error, error);
  EXPECT_EQ(r.status.os_error, os_error) << std::strerror(r.status.os_error);
  EXPECT_EQ(r.out, "") << "nothing is printed before the failure";
}

// A file refused by the pre-scan: the size report of what it declares is
// printed first, and nothing else.
void expect_refused_by_the_pre_scan(const status_result &r, const std::string &size_report) {
  EXPECT_EQ(r.anim, nullptr);
  EXPECT_EQ(r.status.error, gif_load_error::too_large);
  EXPECT_EQ(r.status.os_error, 0);
  EXPECT_EQ(r.out, size_report);
}

// Two images and the global table, as the size report gives them.
const char TWO_IMAGES_REPORT[] = "num_frames   = 2\nnum_palettes = 1\ntotal size   = 24 + 48 + 768 = 840\n";

TEST(LoadStatus, SuccessSaysNone) {
  const status_result r = load_bytes_with_status(screen_and_two_images());
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(r.status.error, gif_load_error::none);
  EXPECT_EQ(r.status.os_error, 0);
  EXPECT_EQ(r.status.pixels_needed, 0u);
  EXPECT_TRUE(r.status.header.gif_signature);
}

TEST(LoadStatus, FilesThatCannotBeOpened) {
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/plain.gif", screen_and_two_images());
  const struct {
    std::string path;
    int os_error;
  } cases[] = {
      {dir + "/missing.gif", ENOENT},
      {dir + "/plain.gif/inside.gif", ENOTDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    expect_failure(load_with_status(c.path), gif_load_error::cannot_open, c.os_error);
  }
  gif_anim *anim = nullptr;
  EXPECT_EQ(gif_load_anim_file(nullptr, &anim).error, gif_load_error::cannot_open);
  EXPECT_EQ(anim, nullptr);
}

// A folder opens for reading on this system; its first read fails.
TEST(LoadStatus, FolderCannotBeRead) {
  expect_failure(load_with_status(test_support::make_temp_dir()), gif_load_error::cannot_read,
                 EISDIR);
}

// The loader walks the file twice (the pre-scan, then the frames). A stream
// that cannot go back must fail, not give an animation without its frames.
TEST(LoadStatus, PipeCannotBeWalkedTwice) {
  const byte_vector file = screen_and_two_images();
  ASSERT_LT(file.size(), 4096u) << "one atomic write, so the test never blocks";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fds[1]);
  const status_result r = load_with_status("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  expect_failure(r, gif_load_error::cannot_read, ESPIPE);
}

TEST(LoadStatus, FifoCannotBeWalkedTwice) {
  const byte_vector file = screen_and_two_images();
  ASSERT_LT(file.size(), 4096u);
  const std::string path = test_support::make_temp_dir() + "/fifo.gif";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // The writer's open waits for the loader's; its one write fits the pipe
  // whole, so it never waits for the loader to read.
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const ssize_t written = write(fd, file.data(), file.size());
    (void)written;
    close(fd);
  });
  const status_result r = load_with_status(path);
  writer.join();
  expect_failure(r, gif_load_error::cannot_read, ESPIPE);
}

TEST(LoadStatus, HeaderCutShort) {
  const byte_vector whole = gif_builder(2, 2, test_colours(4, 0)).bytes();  // 13 + 12 bytes
  ASSERT_EQ(whole.size(), 25u);
  for (size_t length : {size_t{0}, size_t{5}, size_t{6}, size_t{12}, size_t{13}, size_t{24}}) {
    SCOPED_TRACE(length);
    const byte_vector cut(whole.begin(), whole.begin() + static_cast<long>(length));
    expect_failure(load_bytes_with_status(cut), gif_load_error::truncated_header, 0);
  }
  // Header and table whole, and nothing after them: an animation of no frame.
  const status_result r = load_bytes_with_status(whole);
  ASSERT_NE(r.anim, nullptr);
  EXPECT_EQ(r.anim->num_frames, 0);
  EXPECT_EQ(r.status.error, gif_load_error::none);
}

// The header facts come from the bytes the file holds, whatever the outcome,
// so that the caller's reports need not read the file again.
TEST(LoadStatus, HeaderFactsTellWhatTheFileBeganWith) {
  const byte_vector with_table = gif_builder(2, 2, test_colours(4, 0), 3).bytes();
  const byte_vector without_table = gif_builder(2, 2, {}, 3).bytes();
  const struct {
    const char *name;
    byte_vector bytes;
    size_t length;
    size_t bytes_read;
    bool gif_signature;
    int bare_screen_colour;
  } cases[] = {
      {"empty", with_table, 0, 0, false, -1},
      {"signature cut", with_table, 5, 5, false, -1},
      {"signature whole", with_table, 6, 6, true, -1},
      {"before the background index", with_table, 11, 11, true, -1},
      {"at the background index", with_table, 12, 12, true, 3},
      {"table cut", with_table, 20, 13, true, 3},
      {"no global table: colour 0", without_table, without_table.size(), 13, true, 0},
      {"whole, with a table", with_table, with_table.size(), 13, true, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const byte_vector cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.length));
    const status_result r = load_bytes_with_status(cut);
    EXPECT_EQ(r.status.header.bytes_read, c.bytes_read);
    EXPECT_EQ(r.status.header.gif_signature, c.gif_signature);
    EXPECT_EQ(r.status.header.bare_screen_colour, c.bare_screen_colour);
  }
  // A failure after the header keeps what the header said.
  const status_result refused = load_bytes_with_status(with_table, 3);
  EXPECT_EQ(refused.status.error, gif_load_error::too_large);
  EXPECT_EQ(refused.status.header.bytes_read, 13u);
  EXPECT_EQ(refused.status.header.bare_screen_colour, 3);
}

TEST(LoadStatus, SignatureIsToldButNotRequired) {
  const struct {
    const char *header;
    bool gif;
  } cases[] = {{"GIF89a", true}, {"GIF87a", true}, {"GIF88a", false}, {"gif89a", false},
               {"PNG89a", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    byte_vector file = screen_and_two_images();
    std::memcpy(file.data(), c.header, 6);
    const status_result r = load_bytes_with_status(file);
    ASSERT_NE(r.anim, nullptr);
    EXPECT_EQ(r.anim->num_frames, 2);
    EXPECT_EQ(r.status.header.gif_signature, c.gif);
  }
}

// 258 full-HD frames and their screen: 259 x 1920 x 1080 pixels, past 2^29,
// declared in about 3 KiB. The pre-scan refuses them before any allocation,
// once it has printed the size report of the 258 frames' records.
TEST(LoadStatus, HostileFrameCountIsRefusedByThePreScan) {
  const byte_vector file = declared_images(1920, 1080, 1920, 1080, 258);
  EXPECT_LT(file.size(), 3200u);
  const status_result r = load_bytes_with_status(file);
  // 24 * 258 = 6192 bytes of frame records, one palette slot of 768.
  expect_refused_by_the_pre_scan(
      r, "num_frames   = 258\nnum_palettes = 1\ntotal size   = 24 + 6192 + 768 = 6984\n");
  EXPECT_EQ(r.status.pixels_needed, 259ull * 1920 * 1080);
  EXPECT_EQ(r.status.pixel_limit, GIF_MAX_PIXELS);
  EXPECT_EQ(GIF_MAX_PIXELS, uint64_t{1} << 29);
}

TEST(LoadStatus, PixelLimitBoundary) {
  const byte_vector file = screen_and_two_images();
  const struct {
    uint64_t limit;
    bool loads;
  } cases[] = {{36, true}, {35, false}, {16, false}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    const status_result r = load_bytes_with_status(file, c.limit);
    if (c.loads) {
      ASSERT_NE(r.anim, nullptr);
      EXPECT_EQ(r.anim->num_frames, 2);
      EXPECT_EQ(r.status.error, gif_load_error::none);
      continue;
    }
    expect_refused_by_the_pre_scan(r, TWO_IMAGES_REPORT);
    EXPECT_EQ(r.status.pixels_needed, 36u);
    EXPECT_EQ(r.status.pixel_limit, c.limit);
  }
}

// What the pre-scan counts is what the block walk would make bitmaps for: an
// image cut before its minimum code size byte gets none, so a huge
// declaration there does not refuse the file, while one cut just after that
// byte does.
TEST(LoadStatus, ImageCutShortCountsOnlyOnceTheWalkWouldMakeItsBitmap) {
  byte_vector file = screen_and_two_images();
  file.pop_back();  // the trailer
  const byte_vector huge_descriptor = {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  file.insert(file.end(), huge_descriptor.begin(), huge_descriptor.end());
  status_result r = load_bytes_with_status(file);
  ASSERT_NE(r.anim, nullptr) << "the cut image makes no bitmap";
  EXPECT_EQ(r.anim->num_frames, 2);

  file.push_back(0x02);  // its minimum code size: the walk would now make its bitmap
  r = load_bytes_with_status(file);
  expect_refused_by_the_pre_scan(
      r, "num_frames   = 3\nnum_palettes = 1\ntotal size   = 24 + 72 + 768 = 864\n");
  EXPECT_EQ(r.status.pixels_needed, 36u + 65535ull * 65535);
}

// The walk keeps its own limit for files where it meets other images than
// the pre-scan. A graphic control extension whose block size byte says 3 for
// its 4 data bytes: the pre-scan skips 3, takes the index byte (0) for a
// terminator, the real terminator for a stray byte, and the 0x2C of the first
// image for a sub-block of 44 bytes that ends exactly on that image's
// terminator (9 descriptor bytes, 12 of local table, the minimum code size,
// one sub-block of 21 bytes). It counts only the second image, 2x2, while
// the walk makes the first, 16x16, and stops at the limit.
TEST(LoadStatus, BlockWalkKeepsItsOwnLimit) {
  byte_vector data = gif_test::encode_literals({0, 1, 2, 3}, 2);
  data.resize(21, 0);
  image_def hidden = make_image(0, 0, 16, 16, {}, test_colours(4, 1));
  hidden.data = gif_test::sub_blocks(data);
  gif_builder b(2, 2, test_colours(4, 0));
  b.control(0, 0, -1, 3).image(hidden).image(make_image(0, 0, 2, 2, {3, 3, 3, 3})).trailer();

  // The pre-scan's view: 4 + 4 pixels.
  const status_result fits = load_bytes_with_status(b.bytes(), 8 + 256);
  ASSERT_NE(fits.anim, nullptr);
  ASSERT_EQ(fits.anim->num_frames, 1);
  EXPECT_EQ(fits.anim->frames[0].w, 16);

  const status_result r = load_bytes_with_status(b.bytes(), 100);
  EXPECT_EQ(r.anim, nullptr);
  EXPECT_EQ(r.status.error, gif_load_error::too_large);
  EXPECT_EQ(r.status.pixels_needed, 4u + 256);
  EXPECT_EQ(r.status.pixel_limit, 100u);
  EXPECT_EQ(r.out.rfind("num_frames   = 1\n", 0), 0u) << "the pre-scan let it through";
}

}  // namespace
