// The platform's renewal of zero pages in static storage: the bytes around
// the pages renewed and the zeros themselves read as before, and the pages
// take writes; making pages at once keeps their bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace {

// Zeros over several pages between bytes that are not zero, all in the
// program's file (initialised static storage), as the prefilled context's
// distance tables lie between its squared tables and its nearest entries.
struct zero_block {
  uint8_t before[100];
  uint8_t zeros[5 * 4096];
  uint8_t after[100];
};

constexpr zero_block marked_block() {
  zero_block block{};
  for (size_t i = 0; i < sizeof block.before; ++i) block.before[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < sizeof block.after; ++i) block.after[i] = static_cast<uint8_t>(200 - i);
  return block;
}

zero_block g_block = marked_block();

void expect_marks_and_zeros(const zero_block &block, size_t zeros_from) {
  const zero_block marks = marked_block();
  for (size_t i = 0; i < sizeof block.before; ++i) ASSERT_EQ(block.before[i], marks.before[i]) << i;
  for (size_t i = 0; i < sizeof block.after; ++i) ASSERT_EQ(block.after[i], marks.after[i]) << i;
  for (size_t i = zeros_from; i < sizeof block.zeros; ++i) ASSERT_EQ(block.zeros[i], 0) << i;
}

TEST(ZeroPages, RenewedPagesReadAsBeforeAndTakeWrites) {
  const bool renewed = brundal_renew_zero_pages(g_block.zeros, sizeof g_block.zeros);
#if defined(__linux__)
  EXPECT_TRUE(renewed);
#endif
  (void)renewed;
  expect_marks_and_zeros(g_block, 0);
  // A span that starts and ends inside pages, one of them shared with the
  // bytes before: made at once, every byte as it was.
  brundal_fault_in_pages(g_block.zeros + 10, 3 * 4096);
  expect_marks_and_zeros(g_block, 0);
  brundal_fault_in_pages(g_block.before + 50, 100);
  expect_marks_and_zeros(g_block, 0);
  for (size_t i = 0; i < 2 * 4096; ++i) g_block.zeros[i] = static_cast<uint8_t>(i % 251 + 1);
  for (size_t i = 0; i < 2 * 4096; ++i)
    ASSERT_EQ(g_block.zeros[i], static_cast<uint8_t>(i % 251 + 1)) << i;
  expect_marks_and_zeros(g_block, 2 * 4096);
}

}  // namespace
