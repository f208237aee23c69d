// The fallback ticker, in-process: it advances the count while it lives and
// not after it is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ticker.h"

namespace {

using clock_type = std::chrono::steady_clock;

TEST(Ticker, FallbackTicksWhileAliveAndNeverAfter) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    brundal_restart_ticks();
    {
      const brundal_ticker ticker(false);
      const auto deadline = clock_type::now() + std::chrono::seconds(10);
      while (brundal_ticks() < 5 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GE(brundal_ticks(), 5u);
    }
    const uint32_t at_stop = brundal_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(brundal_ticks(), at_stop);
  }
}

}  // namespace
