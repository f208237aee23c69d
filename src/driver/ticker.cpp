// The program's 10 ms timer: the library's, or the steady clock.
#include "ticker.h"

#include <allegro.h>

#include <atomic>
#include <chrono>

namespace {

using steady = std::chrono::steady_clock;

// The count of the library's timer, or the count a stopped clock left. A
// global: the library calls its timer's callback with no argument to pass a
// record in, and the count is read where the ticker is not at hand.
std::atomic<uint32_t> g_counted{0};

// The clock's count while a ticker without the library's timer lives:
// whole 10 ms steps since `start`, less those passed at the last restart.
// The ticker lives on the run's thread, which also restarts and reads the
// count, and the library's callback never runs meanwhile.
struct clock_count {
  std::atomic<bool> running{false};
  steady::time_point start;
  int64_t steps_at_restart = 0;
};
clock_count g_clock;

void timer_tick() { g_counted.fetch_add(1, std::memory_order_relaxed); }

int64_t steps_since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - g_clock.start)
             .count() /
         10;
}

}  // namespace

uint32_t brundal_ticks() {
  if (g_clock.running.load())
    return static_cast<uint32_t>(steps_since_start() - g_clock.steps_at_restart);
  return g_counted.load();
}

void brundal_restart_ticks() {
  if (g_clock.running.load()) g_clock.steps_at_restart = steps_since_start();
  g_counted.store(0);
}

brundal_ticker::brundal_ticker(bool library_timer) : library_timer_(library_timer) {
  if (library_timer_) {
    install_timer();
    install_int(timer_tick, 10);
    return;
  }
  // The count goes on from where it stands, as the library's timer would.
  g_clock.start = steady::now();
  g_clock.steps_at_restart = -static_cast<int64_t>(g_counted.load());
  g_clock.running.store(true);
}

brundal_ticker::~brundal_ticker() {
  if (library_timer_) {
    remove_int(timer_tick);
    return;
  }
  g_counted.store(brundal_ticks());
  g_clock.running.store(false);
}
