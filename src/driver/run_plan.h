// The run plan: the command line and the environment, read once at the start
// into one record that the run then follows step by step, and the record
// every step of the run ends with.
#ifndef BRUNDAL_RUN_PLAN_H
#define BRUNDAL_RUN_PLAN_H

#include <cstdint>
#include <string>
#include <utility>

// What the command line asks of the program.
enum class brundal_mode {
  run,           // convert the GIF the first argument names
  help,          // "-h" or "--help" as the first argument
  version,       // "--version" as the first argument
  no_gif_given,  // no argument at all
};

// The first argument that asks for the frames as the GIF shows them.
constexpr const char *BRUNDAL_COALESCE_OPTION = "--coalesce";

// Where a test of interrupts has the run stop itself (brundal_stop_for_test):
// after the file of frame `after_frame` is in place, and inside the writing
// of frame `inside_frame`, half its bytes in its temporary file; and where a
// test of a failed run has the dithering fail: at frame `failing_frame`,
// which then never reaches its file (see brundal_dither). Frames count from
// 0; -1 is no stop.
struct brundal_test_stops {
  int32_t after_frame = -1;
  int32_t inside_frame = -1;
  int32_t failing_frame = -1;
};

struct brundal_run_plan {
  brundal_mode mode = brundal_mode::run;
  // Run mode: every frame written as the GIF shows it, the whole screen in
  // each image's own colours (--coalesce as the first argument), rather than
  // each image's own rectangle through the first colour table.
  bool coalesce = false;
  // The first argument, in run mode; the second after --coalesce.
  std::string gif_path;
  // The source colour that becomes transparent (target colour 0), as the run
  // uses it: -1 (none) unless exactly one index argument follows the path.
  // Coalesced, the GIF colour whose pixels become transparent, in whichever
  // table they are drawn.
  int16_t transparent = -1;
  // Exactly one index argument is there, even one that means no colour (-1,
  // 300); more than one is no index at all.
  bool index_given = false;
  // The dithering threads BRUNDAL_THREADS asks for; 0 for the CPUs the
  // process may use, which the run looks up only when its work can use
  // more than one thread.
  uint32_t threads = 0;
  // BRUNDAL_THREADS when it is set but gives no count; the run reports it
  // when it starts the dithering. Empty when the value gives a count or none
  // is set.
  std::string refused_threads_value;
  // BRUNDAL_TEST_STOP_AFTER_FRAME, BRUNDAL_TEST_STOP_INSIDE_FRAME and
  // BRUNDAL_TEST_FAIL_AT_FRAME.
  brundal_test_stops test_stops;
  // BRUNDAL_TEST_NAMED_FILES set: every frame file made under a temporary
  // name, as where the system makes no unnamed files, for the tests of
  // that way.
  bool named_frame_files = false;
};

// Reads the command line and the value of BRUNDAL_THREADS (null when unset).
brundal_run_plan brundal_read_run_plan(int argc, const char *const *argv,
                                       const char *threads_value);

// The stops that the values of BRUNDAL_TEST_STOP_AFTER_FRAME,
// BRUNDAL_TEST_STOP_INSIDE_FRAME and BRUNDAL_TEST_FAIL_AT_FRAME (null when
// unset) ask for: a frame number in decimal digits alone, else no stop.
brundal_test_stops brundal_read_test_stops(const char *after_value, const char *inside_value,
                                           const char *failing_value);

// The source colour the command line's index names: the low 16 bits, as a
// two's-complement number, of the decimal value that atoi would read.
int16_t parse_transparent_index(const char *text);

// The dithering threads that the value of BRUNDAL_THREADS asks for: a
// positive decimal number (1 for one thread; larger than 2^32 - 1 counts as
// that). Unset (null), empty or anything else: the CPUs the process may use
// (brundal_usable_cpus). The encoder caps the count by the work.
uint32_t brundal_thread_count(const char *value);

// The count of BRUNDAL_THREADS's value, or 0 when it gives none.
uint32_t brundal_parse_thread_count(const char *value);

// How a step of the run ended: the run goes on, or it ends with status 1
// and, when `cause` is set, the report "brundal: <file>: <cause>" on
// standard error (none when the step has said all there is itself).
struct brundal_step {
  bool failed = false;
  std::string file;
  std::string cause;
};

inline brundal_step brundal_step_failed(std::string file, std::string cause) {
  return brundal_step{true, std::move(file), std::move(cause)};
}

#endif
