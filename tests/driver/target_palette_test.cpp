// pal.pcx is checked before the graphics library reads it. Hostile files,
// written here from their header fields, are refused quickly with the
// failed check named on standard error and nothing written; among them the
// files that crashed the library (extents that wrap its bitmap size), that
// it took for palettes without one, and that made it decode for seconds.
// Palettes written by the library itself, ImageMagick and Pillow, and the
// example's, still load, each to the colours an independent reader finds.
#include <allegro.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>

#include "driver_fixtures.h"
#include "platform.h"
#include "target_palette.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

// The header fields of a PCX file, as the file stores them.
struct pcx_fields {
  int manufacturer = 10, version = 5, encoding = 1, bits_per_pixel = 8;
  int xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  int planes = 1, bytes_per_line = 2;
};

bytes header_of(const pcx_fields &f) {
  bytes h(128, 0);
  const auto put16 = [&h](size_t at, int v) {
    h[at] = static_cast<unsigned char>(v & 0xFF);
    h[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  };
  h[0] = static_cast<unsigned char>(f.manufacturer);
  h[1] = static_cast<unsigned char>(f.version);
  h[2] = static_cast<unsigned char>(f.encoding);
  h[3] = static_cast<unsigned char>(f.bits_per_pixel);
  put16(4, f.xmin);
  put16(6, f.ymin);
  put16(8, f.xmax);
  put16(10, f.ymax);
  h[65] = static_cast<unsigned char>(f.planes);
  put16(66, f.bytes_per_line);
  return h;
}

// The header, the image data, then the marker and a palette of 256 greys.
bytes pcx_file(const pcx_fields &f, const bytes &data) {
  bytes file = header_of(f);
  file.insert(file.end(), data.begin(), data.end());
  file.push_back(0x0C);
  for (int i = 0; i < 256; ++i) file.insert(file.end(), 3, static_cast<unsigned char>(i));
  return file;
}

pcx_fields sized(int width, int height, int bytes_per_line, int planes = 1, int bits = 8) {
  pcx_fields f;
  f.xmax = width - 1;
  f.ymax = height - 1;
  f.bytes_per_line = bytes_per_line;
  f.planes = planes;
  f.bits_per_pixel = bits;
  return f;
}

// One line of two pixels, as a plain file holds it.
const bytes ONE_LINE = {0x05, 0x06};

struct hostile_case {
  const char *name;
  std::function<void(const std::string &dir)> make;  // writes pal.pcx
  const char *check;  // words the cause on standard error must hold
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

std::function<void(const std::string &)> writes(const bytes &file) {
  return [file](const std::string &dir) { test_support::write_file(dir + "/pal.pcx", file); };
}

std::vector<hostile_case> hostile_cases() {
  const bytes header_1x1 = header_of(sized(1, 1, 2));
  pcx_fields wrong_manufacturer = sized(2, 1, 2);
  wrong_manufacturer.manufacturer = 0;
  pcx_fields not_encoded = sized(2, 1, 2);
  not_encoded.encoding = 0;
  pcx_fields empty_extents = sized(2, 1, 2);
  empty_extents.xmin = 5;
  empty_extents.xmax = 4;
  return {
      // Crashes: the library's bitmap size wraps in an int and it writes past
      // the block it got (SIGSEGV, or heap corruption for 3 planes).
      {"Extents0To65535EightBit", writes(header_of(sized(65536, 65536, 65535))), "too large"},
      {"Extents0To65535ThreePlanes", writes(header_of(sized(65536, 65536, 65535, 3))), "3 planes"},
      {"ThreePlanes65536By21846", writes(pcx_file(sized(65536, 21846, 65535, 3), ONE_LINE)), "3 planes"},
      // Taken for a palette without one: the target palette was whatever the
      // stack held.
      {"HeaderCutTo127Bytes", writes(bytes(header_1x1.begin(), header_1x1.end() - 1)), "too short"},
      {"HeaderAlone", writes(header_1x1), "no 256-colour palette"},
      // The second line's run would take the marker for its value byte.
      {"ImageDataSwallowsTheMarker", writes(pcx_file(sized(2, 2, 2), {0xC2, 0x05, 0xC2})),
       "runs into the palette"},
      {"ThreePlanesOfAPaletteFile", writes(pcx_file(sized(2, 1, 2, 3), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})),
       "only an 8-bit image of 1 plane"},
      // Seconds of decoding: one step per declared byte, however few bytes
      // the file holds.
      {"OnePixelWideThreePlanesLongLines", writes(pcx_file(sized(1, 65536, 65535, 3), {})), "3 planes"},
      {"DeclaresFarMoreThanItsDataHolds", writes(pcx_file(sized(1, 65536, 4096), bytes(100, 0xC1))),
       "more than the 100 bytes before its palette can hold"},
      {"LinesTooLongForAnInt", writes(pcx_file(sized(1, 65536, 65535), ONE_LINE)), "bytes per line for"},
      // The other checks, one each.
      {"ZeroBytes", writes({}), "too short"},
      {"NotAPcxFile", writes(pcx_file(wrong_manufacturer, ONE_LINE)), "first byte is 0, not 10"},
      {"NotRunLengthEncoded", writes(pcx_file(not_encoded, ONE_LINE)), "encoding byte is 0"},
      {"FourBitsPerPixel", writes(pcx_file(sized(2, 1, 2, 1, 4), ONE_LINE)), "4 bits per pixel"},
      {"EmptyExtents", writes(pcx_file(empty_extents, ONE_LINE)), "its image is empty"},
      {"FewerBytesPerLineThanPixels", writes(pcx_file(sized(3, 1, 2), ONE_LINE)), "fewer than the 3 pixels"},
      {"MarkerBeforeThePalette", writes(pcx_file(sized(2, 1, 2), {0x05, 0x06, 0x0C})), "byte 0x0C at offset 130"},
      {"NoMarkerWhereThePaletteStarts",
       [](const std::string &dir) {
         bytes file = pcx_file(sized(2, 1, 2), ONE_LINE);
         file[file.size() - 769] = 0x0D;
         test_support::write_file(dir + "/pal.pcx", file);
       },
       "not the marker 0x0C"},
      // Not regular files: refused without opening them for good, so a FIFO
      // no one writes and a device that never ends cannot hold the run.
      {"ADirectory", [](const std::string &dir) { fs::create_directory(dir + "/pal.pcx"); }, "Is a directory"},
      {"AFifo", [](const std::string &dir) { ASSERT_EQ(mkfifo((dir + "/pal.pcx").c_str(), 0600), 0); },
       "Not a regular file"},
      {"ADevice", [](const std::string &dir) { fs::create_symlink("/dev/zero", dir + "/pal.pcx"); },
       "Not a regular file"},
  };
}

gif_file one_frame_gif() {
  gif_file gif;
  gif.width = 4;
  gif.height = 4;
  gif.global_table = test_palette();
  gif.images.push_back(full_image(4, 4, [](int x, int y) { return 1 + (x + y) % 3; }));
  return gif;
}

class HostilePalette : public testing::TestWithParam<hostile_case> {};

}  // namespace

TEST_P(HostilePalette, RefusedQuicklyWithTheCheckNamed) {
  const hostile_case &c = GetParam();
  const std::string dir = test_support::make_temp_dir();
  c.make(dir);
  test_support::write_file(dir + "/in.gif", build_gif(one_frame_gif()));
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_brundal({"in.gif"}, dir, false, 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(r.out, "can't load \"pal.pcx\"\n");
  const std::string prefix = "brundal: pal.pcx: ";
  EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
  EXPECT_NE(r.err.find(c.check), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_TRUE(output_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, HostilePalette, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case> &test) { return std::string(test.param.name); });

namespace {

// A palette whose 8-bit channels are multiples of 4 and all distinct, so
// that the library keeps them exactly as 6-bit values.
std::vector<rgb> designed_palette() {
  std::vector<rgb> palette;
  for (int i = 0; i < 256; ++i)
    palette.push_back({static_cast<uint8_t>((i * 4) % 256), static_cast<uint8_t>((i * 12 + 4) % 256),
                       static_cast<uint8_t>(252 - (i * 4) % 256)});
  return palette;
}

// The palette the program takes from `path`, loaded in this process.
std::vector<uint8_t> loaded_palette(const std::string &path, std::string *cause) {
  brundal_start_library();
  PALETTE palette;
  std::memset(palette, 0xAB, sizeof palette);
  std::vector<uint8_t> channels;
  if (brundal_load_target_palette(path.c_str(), palette, cause) != brundal_palette_outcome::loaded)
    return channels;
  for (const RGB &c : palette) channels.insert(channels.end(), {c.r, c.g, c.b});
  return channels;
}

// A palette image written by Pillow from a palette and its pixels.
const char PILLOW_WRITER[] = R"(
import sys
from PIL import Image
width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
palette = list(bytes.fromhex(sys.argv[4]))
image = Image.new('P', (width, height))
image.putpalette(palette)
image.putdata([(x * 13 + y * 7) % 256 for y in range(height) for x in range(width)])
image.save(out)
image.convert('RGB').save(out + '.ppm')
)";

std::string hex(const std::vector<uint8_t> &data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : data) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Writes pal.pcx with Pillow (7x5, odd width: Pillow pads its lines) and
// beside it the same image as a PPM for other tools.
bool pillow_palette(const std::string &dir, const std::vector<rgb> &palette) {
  const std::string script = dir + "/write.py";
  test_support::write_file(script, bytes(PILLOW_WRITER, PILLOW_WRITER + sizeof PILLOW_WRITER - 1));
  const auto r = test_support::run_program(
      {"/usr/bin/python3", script, "7", "5", dir + "/pal.pcx", hex(flatten(palette))}, dir, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// Every channel of the independent reader's palette as the library keeps it.
std::vector<uint8_t> six_bit(const std::vector<uint8_t> &palette) {
  std::vector<uint8_t> out;
  for (uint8_t c : palette) out.push_back(static_cast<uint8_t>(c / 4));
  return out;
}

// The file is whole to Pillow, the program loads from it exactly the
// channels Pillow reads divided by 4, and a run with it succeeds.
void expect_usable_palette(const std::string &path) {
  SCOPED_TRACE(path);
  const auto images = pillow_read({path});
  ASSERT_EQ(images.size(), 1u);
  ASSERT_EQ(images[0].error, "");
  ASSERT_EQ(images[0].palette.size(), 768u);
  std::string cause;
  EXPECT_EQ(loaded_palette(path, &cause), six_bit(images[0].palette)) << cause;

  const std::string dir = test_support::make_temp_dir();
  fs::copy_file(path, dir + "/pal.pcx");
  test_support::write_file(dir + "/in.gif", build_gif(one_frame_gif()));
  const auto r = run_brundal({"in.gif"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(output_files(dir), std::vector<std::string>{frame_file_name(0)});
}

}  // namespace

TEST(TargetPalette, TheExamplePaletteLoads) { expect_usable_palette(example_palette()); }

// The library writes lines of exactly the width, odd ones included.
TEST(TargetPalette, APaletteSavedByTheLibraryLoadsToItsColours) {
  brundal_start_library();
  const std::string dir = test_support::make_temp_dir();
  PALETTE palette;
  const std::vector<rgb> designed = designed_palette();
  for (size_t i = 0; i < 256; ++i)
    palette[i] = {static_cast<unsigned char>(designed[i][0] / 4), static_cast<unsigned char>(designed[i][1] / 4),
                  static_cast<unsigned char>(designed[i][2] / 4), 0};
  BITMAP *image = create_bitmap(5, 3);
  ASSERT_NE(image, nullptr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) image->line[y][x] = static_cast<unsigned char>(x * 50 + y);
  const std::string path = dir + "/saved.pcx";
  ASSERT_EQ(save_pcx(path.c_str(), image, palette), 0);
  destroy_bitmap(image);
  std::string cause;
  EXPECT_EQ(loaded_palette(path, &cause), six_bit(flatten(designed))) << cause;
  expect_usable_palette(path);
}

TEST(TargetPalette, APaletteWrittenByPillowLoadsToItsColours) {
  const std::string dir = test_support::make_temp_dir();
  const std::vector<rgb> designed = designed_palette();
  ASSERT_TRUE(pillow_palette(dir, designed));
  std::string cause;
  EXPECT_EQ(loaded_palette(dir + "/pal.pcx", &cause), six_bit(flatten(designed))) << cause;
  expect_usable_palette(dir + "/pal.pcx");
}

TEST(TargetPalette, APaletteWrittenByImageMagickLoads) {
  const std::string convert = test_support::find_on_path("convert");
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const std::string dir = test_support::make_temp_dir();
  ASSERT_TRUE(pillow_palette(dir, designed_palette()));
  // An RGB picture that ImageMagick turns into an 8-bit palette image of its
  // own (7 pixels wide: lines of an odd length).
  const auto r = test_support::run_program({convert, dir + "/pal.pcx.ppm", "-type", "Palette", dir + "/im.pcx"},
                                           dir, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  const bytes file = test_support::read_file(dir + "/im.pcx");
  ASSERT_GT(file.size(), 128u + 769u);
  EXPECT_EQ(file[3], 8);
  EXPECT_EQ(file[65], 1);
  expect_usable_palette(dir + "/im.pcx");
}

// A refused file leaves no colour of what the palette held before.
TEST(TargetPalette, ARefusedFileLeavesThePaletteAllZeros) {
  const std::string dir = test_support::make_temp_dir();
  test_support::write_file(dir + "/pal.pcx", header_of(sized(1, 1, 2)));
  brundal_start_library();
  PALETTE palette;
  std::memset(palette, 0xAB, sizeof palette);
  std::string cause;
  EXPECT_EQ(brundal_load_target_palette((dir + "/pal.pcx").c_str(), palette, &cause),
            brundal_palette_outcome::refused);
  EXPECT_NE(cause, "");
  for (const RGB &c : palette) EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 0);
}
