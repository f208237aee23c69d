// The fallback ticker, in-process: it advances tick_count while it lives and
// not after it is destroyed (its thread is joined by then).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ticker.h"

namespace {

using clock_type = std::chrono::steady_clock;

TEST(Ticker, FallbackTicksWhileAliveAndNeverAfter) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tick_count.store(0);
    {
      const brundal_ticker ticker(false);
      const auto deadline = clock_type::now() + std::chrono::seconds(10);
      while (tick_count.load() < 5 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GE(tick_count.load(), 5u);
    }
    const uint32_t at_stop = tick_count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tick_count.load(), at_stop);
  }
}

}  // namespace
