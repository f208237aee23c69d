// The program's 10 ms timer: the library's, or a thread of its own.
#include <allegro.h>

#include <chrono>

#include "platform.h"
#include "ticker.h"

std::atomic<uint32_t> tick_count{0};

void timer_tick() { tick_count.fetch_add(1, std::memory_order_relaxed); }

brundal_ticker::brundal_ticker(bool library_timer) : library_timer_(library_timer) {
  if (library_timer_) {
    install_timer();
    install_int(timer_tick, 10);
  } else {
    // The thread never takes an interrupt, whose handler ends the process.
    brundal_hold_interrupts();
    thread_ = std::thread([this] { run_fallback(); });
    brundal_release_interrupts();
  }
}

brundal_ticker::~brundal_ticker() {
  if (library_timer_) {
    remove_int(timer_tick);
    return;
  }
  // An interrupt between the thread's end and its join would end the
  // process with a thread finished but not joined: it waits for the join.
  brundal_hold_interrupts();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  brundal_release_interrupts();
}

// Ticks at fixed 10 ms steps from the start, so that a late wake-up is made
// up by the next steps rather than lost; the wait ends early only to stop.
void brundal_ticker::run_fallback() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(10);
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    timer_tick();
  }
}
