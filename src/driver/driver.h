// Program driver: reads the command line, loads the target palette and the
// GIF animation, runs the three encoder stages and writes every frame.
#ifndef DRIVER_H
#define DRIVER_H

#include <atomic>
#include <cstdint>

// Hundredths of a second, advanced by timer_tick every 10 ms.
extern std::atomic<uint32_t> tick_count;
void timer_tick();

// The source colour the command line's index names: the low 16 bits, as a
// two's-complement number, of the decimal value that atoi would read.
int16_t parse_transparent_index(const char *text);

// Exit statuses of a run.
constexpr int BRUNDAL_SUCCESS = 0;
constexpr int BRUNDAL_FAILURE = 1;

// Runs the whole job; returns the process exit status.
int brundal_main(int argc, char **argv);

#endif
