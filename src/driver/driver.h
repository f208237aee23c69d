// Program driver: reads the command line, loads the target palette and the
// GIF animation, runs the three encoder stages and writes every frame.
#ifndef DRIVER_H
#define DRIVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Hundredths of a second, advanced by timer_tick every 10 ms.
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

// The source colour the command line's index names: the low 16 bits, as a
// two's-complement number, of the decimal value that atoi would read.
int16_t parse_transparent_index(const char *text);

// The dithering threads that the value of BRUNDAL_THREADS asks for: a
// positive decimal number (1 for one thread; larger than 2^32 - 1 counts as
// that). Unset (null), empty or anything else: the machine's hardware
// threads, at least 1. The encoder caps the count by the work.
uint32_t brundal_thread_count(const char *value);

// The first argument that asks for the frames as the GIF shows them.
constexpr const char *BRUNDAL_COALESCE_OPTION = "--coalesce";

// Exit statuses of a run.
constexpr int BRUNDAL_SUCCESS = 0;
constexpr int BRUNDAL_FAILURE = 1;

struct gif_anim;
struct quorvel_context;
struct RGB;

// Target colours the program never chooses, whatever the palette holds there.
constexpr int BRUNDAL_FIRST_RESERVED_COLOR = 225;
constexpr int BRUNDAL_LAST_RESERVED_COLOR = 254;

// The usable flags of the 256 target colours: all but the reserved range.
void brundal_fill_usable(uint8_t *usable);

// The context's colour set-up as the program makes it: the target palette
// (6-bit channels) scaled to 8 bits, the animation's first colour table as
// the source palette (coalesced frames: the source palette the reader built),
// the transparent source colour and the usable flags.
void brundal_fill_colors(quorvel_context *context, const RGB *target, const gif_anim &anim,
                         int16_t transparent);

// Runs the three encoder stages in place over the animation's frames, with
// the target palette as the library loads it (256 colours of 6-bit
// channels) and the given source transparent colour. A failure is reported
// on standard output, as the program does, and its cause, for a report on
// standard error, goes to `why` when given; tick_count counts the dithering.
// The frames' bitmaps are rewritten, so the animation is not const.
bool brundal_encode(gif_anim &anim, const RGB *target, int16_t transparent,
                    std::string *why = nullptr);

// One diagnostic line on standard error, "brundal: <file>: <cause>", after
// what standard output holds so far.
void brundal_report(const char *file, const char *cause);

// Runs the whole job; returns the process exit status.
int brundal_main(int argc, char **argv);

#endif
