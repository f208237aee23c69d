// What the reduction of a cell works from: for every cell shape up to 5x5,
// the sums of each channel's lowest values must equal those of the channel
// sorted on its own, and the distinct colours must come with their pixel
// counts, transparent pixels left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "cell_work.h"
#include "encoder_helpers.h"

namespace {

// Pixel values for a cell: random colours, or colours whose channels are all
// 0 or 255 (the inputs that decide whether a sorting network sorts).
enum class values { random, zero_or_full };

void fill_palette(quorvel_context *ctx, values kind, std::mt19937 &rng) {
  std::uniform_int_distribution<int> byte(0, 255), bit(0, 1);
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c)
      ctx->src_palette[i][c] =
          static_cast<uint8_t>(kind == values::random ? byte(rng) : 255 * bit(rng));
}

TEST(CellSamples, SortedSumsAndColorCountsForEveryShape) {
  std::mt19937 rng(99);
  auto ctx = enc::new_context();
  quorvel_direction direction{};
  quorvel_frame frame{};
  for (const values kind : {values::random, values::zero_or_full}) {
    for (int round = 0; round < 40; ++round) {
      fill_palette(ctx.get(), kind, rng);
      // Few source colours make repeats; a transparent index in use on some rounds.
      std::uniform_int_distribution<int> pick(0, round % 2 == 0 ? 7 : 255);
      ctx->transparent = static_cast<int16_t>(round % 3 == 0 ? 2 : -1);
      for (int height = 1; height <= 5; ++height) {
        for (int width = 1; width <= 5; ++width) {
          enc::image img(width, height);
          for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) img.at(x, y) = static_cast<uint8_t>(pick(rng));
          quorvel_cell cell{};
          cell.context = ctx.get();
          cell.direction = &direction;
          cell.frame = &frame;
          cell.width = width;
          cell.height = height;
          for (int y = 0; y < height; ++y) cell.rows[y] = img.rows()[y];
          quorvel_cell_samples samples;
          quorvel_collect_samples(&cell, &samples);

          std::vector<int> channel[3];
          std::map<int, int> pixels_of;
          bool has_transparent = false;
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              const int p = img.at(x, y);
              if (p == ctx->transparent) {
                has_transparent = true;
                continue;
              }
              for (int c = 0; c < 3; ++c) channel[c].push_back(ctx->src_palette[p][c]);
              ++pixels_of[p];
            }
          }
          const std::string where = "shape " + std::to_string(width) + "x" +
                                    std::to_string(height) + ", round " + std::to_string(round);
          ASSERT_EQ(samples.count, static_cast<int>(channel[0].size())) << where;
          EXPECT_EQ(samples.has_transparent, has_transparent) << where;
          for (int c = 0; c < 3; ++c) {
            std::sort(channel[c].begin(), channel[c].end());
            int sum = 0;
            for (int i = 0; i <= samples.count; ++i) {
              EXPECT_EQ(samples.sum[i][c], sum) << where << ", channel " << c << ", position " << i;
              if (i < samples.count) sum += channel[c][static_cast<size_t>(i)];
            }
          }
          std::map<int, int> listed;
          for (int i = 0; i < samples.num_colors; ++i)
            listed[samples.color[i]] += samples.pixels_of[i];
          EXPECT_EQ(listed, pixels_of) << where;
          EXPECT_EQ(samples.num_colors, static_cast<int>(pixels_of.size())) << where;
        }
      }
    }
  }
}

}  // namespace
