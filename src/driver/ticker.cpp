// The program's 10 ms timer: the library's, or a thread of its own.
#include <allegro.h>

#include <chrono>

#include "driver.h"

std::atomic<uint32_t> tick_count{0};

void timer_tick() { tick_count.fetch_add(1, std::memory_order_relaxed); }

brundal_ticker::brundal_ticker(bool library_timer) : library_timer_(library_timer) {
  if (library_timer_) {
    install_timer();
    install_int(timer_tick, 10);
  } else {
    thread_ = std::thread([this] { run_fallback(); });
  }
}

brundal_ticker::~brundal_ticker() {
  if (library_timer_) {
    remove_int(timer_tick);
  } else {
    stop_.store(true);
    thread_.join();
  }
}

void brundal_ticker::run_fallback() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    timer_tick();
  }
}
