// The program's 10 ms clock, which times the dithering.
#ifndef BRUNDAL_TICKER_H
#define BRUNDAL_TICKER_H

#include <cstdint>

// Hundredths of a second counted since the last brundal_restart_ticks, while
// a brundal_ticker lives; the count stays where it was once it is gone.
uint32_t brundal_ticks();
void brundal_restart_ticks();

// Counts the hundredths while it lives: through the library's timer where
// that can run (a real system driver), whose callback adds one every 10 ms;
// else from the steady clock, as the 10 ms steps since the ticker's start
// that have passed, which takes no thread. Destroying it stops the count
// before it returns.
class brundal_ticker {
 public:
  explicit brundal_ticker(bool library_timer);
  ~brundal_ticker();
  brundal_ticker(const brundal_ticker &) = delete;
  brundal_ticker &operator=(const brundal_ticker &) = delete;

 private:
  bool library_timer_;
};

#endif
