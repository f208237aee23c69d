// The program's 10 ms clock, which times the dithering.
#ifndef BRUNDAL_TICKER_H
#define BRUNDAL_TICKER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Hundredths of a second, advanced by timer_tick every 10 ms. A global: the
// library's timer calls its callback with no argument to pass a record in.
extern std::atomic<uint32_t> tick_count;
void timer_tick();

// Calls timer_tick every 10 ms while it lives: through the library's timer
// where that can run (a real system driver), else from a thread of its own.
// Destroying it stops the ticks, and joins the thread, before it returns;
// the thread waits on a condition variable, so the stop wakes it at once
// rather than at its next tick.
class brundal_ticker {
 public:
  explicit brundal_ticker(bool library_timer);
  ~brundal_ticker();
  brundal_ticker(const brundal_ticker &) = delete;
  brundal_ticker &operator=(const brundal_ticker &) = delete;

 private:
  void run_fallback();
  bool library_timer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

#endif
