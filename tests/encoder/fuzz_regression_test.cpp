// Findings of the encoder fuzz target (fuzz/fuzz_encoder.cpp), kept as
// tests: the cases worked out by hand, and every input saved under
// tests/fixtures/fuzz/encoder replayed through the fuzz target's own layout
// (fuzz/encoder_input.h) and the stages in the program's order.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "encoder_helpers.h"
#include "encoder_input.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const quorvel_box MARKER{11, 22, 33, 44, 55, 66};

void expect_marker(const quorvel_box &b) {
  const quorvel_box &m = MARKER;
  EXPECT_EQ(std::tie(b.xmin, b.ymin, b.xmax, b.ymax, b.width, b.height),
            std::tie(m.xmin, m.ymin, m.xmax, m.ymax, m.width, m.height));
}

std::string fuzz_fixture(const std::string &name) {
  return test_support::fixture_dir() + "/fuzz/encoder/" + name;
}

}  // namespace

// A negative height other than -1 made the search for the last row with
// content start at row height - 1, before the frame's rows (found by
// fuzz_encoder: a heap read before the row table). Every negative size now
// fails as -1 does, before any row is read: the row table here is a
// zero-sized allocation, so the address sanitizer would report any read.
TEST(FuzzRegression, NegativeSizesFailWithoutReadingRows) {
  auto ctx = enc::new_context();
  ctx->transparent = -1;
  const int32_t sizes[][2] = {{3, -2}, {121, -27}, {1, INT_MIN}, {-2, 3}, {-300, 4}, {INT_MIN, 1}};
  for (const auto &size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    // Rows for the non-negative side only, as a caller could hold them.
    const int32_t rows = size[1] > 0 ? size[1] : 0;
    std::unique_ptr<uint8_t *[]> table(new uint8_t *[static_cast<size_t>(rows)]);
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    for (int32_t y = 0; y < rows; ++y) {
      storage.emplace_back(new uint8_t[1]{7});
      table[static_cast<size_t>(y)] = storage.back().get();
    }
    quorvel_frame f{};
    f.width = size[0];
    f.height = size[1];
    f.rows = table.get();
    f.content = MARKER;
    EXPECT_EQ(quorvel_frame_box(ctx.get(), &f), -1);
    expect_marker(f.content);

    // The stage fails on that frame as well.
    quorvel_direction direction{};
    direction.frames = &f;
    ctx->num_directions = 1;
    ctx->num_frames = 1;
    ctx->directions = &direction;
    EXPECT_EQ(quorvel_find_boxes(ctx.get()), -1);
  }
}

// The input fuzz_encoder saved for that finding: one frame 121 wide whose
// height is -27, at offsets (8392450, 0).
TEST(FuzzRegression, NegativeHeightInputFailsTheBoxStage) {
  const auto bytes = test_support::read_file(fuzz_fixture("negative-height.bin"));
  ASSERT_FALSE(bytes.empty());
  const encoder_input::job_desc job = encoder_input::parse(bytes.data(), bytes.size());
  ASSERT_EQ(job.frames.size(), 1u);
  EXPECT_EQ(job.frames[0].flags & encoder_input::NEGATIVE_HEIGHT, encoder_input::NEGATIVE_HEIGHT);
  auto ctx = enc::new_context();
  encoder_input::job_records records;
  encoder_input::lay_out(job, ctx.get(), &records);
  EXPECT_EQ(ctx->directions[0].frames[0].height, -27);
  EXPECT_EQ(quorvel_find_boxes(ctx.get()), -1);
}

// Every saved input runs through the stages as fuzz_encoder runs them: the
// box stage succeeds or fails, and after it succeeds the other two succeed.
TEST(FuzzRegression, EverySavedEncoderInputRunsThroughTheStages) {
  const std::string dir = test_support::fixture_dir() + "/fuzz/encoder";
  ASSERT_TRUE(fs::is_directory(dir));
  int inputs = 0;
  for (const auto &entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    const auto bytes = test_support::read_file(entry.path().string());
    const encoder_input::job_desc job = encoder_input::parse(bytes.data(), bytes.size());
    auto ctx = enc::new_context();
    encoder_input::job_records records;
    encoder_input::lay_out(job, ctx.get(), &records);
    ++inputs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int16_t boxes = quorvel_find_boxes(ctx.get());
    int16_t map = 0;
    std::vector<int16_t> dither;
    if (boxes == 0) {
      map = quorvel_map_img2dcc(ctx.get());
      for (uint32_t d = 0; d < ctx->num_directions; ++d)
        dither.push_back(quorvel_dither_direction(ctx.get(), d));
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(boxes == 0 || boxes == -1) << boxes;
    EXPECT_EQ(map, 0);
    for (int16_t s : dither) EXPECT_EQ(s, 0);
  }
  EXPECT_GT(inputs, 0);
}
