// Inputs kept from fuzzing (tests/fixtures/fuzz/gif_reader: GIF files;
// tests/fixtures/fuzz/pipeline: a 2-byte little-endian int16 transparent
// index, then a GIF file), each run through the program in a folder of its
// own with the example's pal.pcx: every run must end in one of the ways the
// program may end.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

std::string fuzz_dir(const std::string &target) {
  return test_support::fixture_dir() + "/fuzz/" + target;
}

std::vector<std::string> saved_inputs(const std::string &target) {
  std::vector<std::string> files;
  const std::string dir = fuzz_dir(target);
  if (!fs::is_directory(dir)) return files;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  return files;
}

// Runs the program on a saved input; returns the folder it ran in.
std::string run_saved(const std::string &target, const std::string &path,
                      test_support::run_result *result) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  std::vector<unsigned char> bytes = test_support::read_file(path);
  std::vector<std::string> args = {"in.gif"};
  if (target == "pipeline" && bytes.size() >= 2) {
    args.push_back(std::to_string(static_cast<int16_t>(bytes[0] | (bytes[1] << 8))));
    bytes.erase(bytes.begin(), bytes.begin() + 2);
  }
  test_support::write_file(dir + "/in.gif", bytes);
  *result = run_brundal(args, dir, false, 60);
  return dir;
}

}  // namespace

TEST(FuzzRegression, EverySavedInputEndsInOrder) {
  int inputs = 0;
  for (const char *target : {"gif_reader", "pipeline"}) {
    for (const std::string &path : saved_inputs(target)) {
      SCOPED_TRACE(path);
      test_support::run_result r;
      const std::string dir = run_saved(target, path, &r);
      expect_orderly_end(r, dir);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0);
}

// A 5x2 image of colour 1 coded as 1, then the codes 6, 7 and 8 while each
// is the next to be defined (1 1, 1 1 1, 1 1 1 1): every string is copied
// from right before its destination, the copy that overlapped itself when it
// was made with memcpy (found by the fuzz targets' AddressSanitizer). The
// run succeeds and all ten pixels come out as one target colour.
TEST(FuzzRegression, StringsCopiedFromRightBeforeThemselvesDecode) {
  test_support::run_result r;
  const std::string dir = run_saved("gif_reader", fuzz_dir("gif_reader") + "/run-strings.gif", &r);
  expect_orderly_end(r, dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<image_data> frames = pillow_read({dir + "/" + frame_file_name(0)});
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].error, "");
  EXPECT_EQ(frames[0].width, 5);
  EXPECT_EQ(frames[0].height, 2);
  ASSERT_EQ(frames[0].pixels.size(), 10u);
  EXPECT_EQ(std::set<uint8_t>(frames[0].pixels.begin(), frames[0].pixels.end()).size(), 1u);
}
