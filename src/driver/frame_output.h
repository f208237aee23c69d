// Writing the re-coloured frames as "gif_frame%03i.pcx" files, each as soon
// as the dithering has finished it, on whichever thread finished it.
#ifndef BRUNDAL_FRAME_OUTPUT_H
#define BRUNDAL_FRAME_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "run_plan.h"

struct gif_anim;
struct RGB;

// The frame files of one run. Each frame is encoded by the encoder's PCX
// writer, piece by piece through its worker's buffer, into a new temporary
// file beside its final name, which it replaces only once written and
// closed without error: a failed or interrupted run never leaves a partial
// frame where a good one was. The files take their final names in frame
// order: a frame whole before the one before it waits for it (as a
// temporary file), up to a bound, past which it takes its name at once. A
// frame that cannot be written leaves its cause, and the others are still
// written.
struct brundal_frame_files {
  const gif_anim *anim = nullptr;
  uint8_t palette[768] = {};  // as the files hold it
  uint32_t file_mode = 0;     // brundal_default_file_mode, asked once

  // One output buffer per worker (of the dithering's threads), made when
  // the worker writes its first frame.
  struct worker_buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  std::unique_ptr<worker_buffer[]> buffers;
  uint32_t num_workers = 0;

  // Per frame: 0 once its file is in place, else the system's error number
  // for why it is not (or -1 while it is not yet written). A frame's entry
  // is written by the thread that writes the frame, then under the lock.
  std::unique_ptr<int[]> errors;
  // Frames whole in a temporary file, waiting for the frames before them.
  std::unique_ptr<std::string[]> waiting_names;

  std::mutex lock;  // guards the rest
  uint32_t next_to_place = 0;  // the first frame not yet settled
  uint32_t num_waiting = 0;
  uint32_t most_waiting = 0;
  // The interrupt tests' stops (the run plan's); -1: none.
  int32_t stop_after_frame = -1;
  int32_t stop_inside_frame = -1;
};

// Readies the files of the animation's frames with the target palette (256
// colours of 6-bit channels), for up to `workers` threads writing at once;
// false without the memory (files->anim is set only on success). The run
// stops itself where a test of interrupts asks it to (`stops`): after the
// file of frame stops.after_frame is in place, and inside the writing of
// frame stops.inside_frame, half its rows in its temporary file.
bool brundal_open_frame_files(brundal_frame_files *files, const gif_anim &anim, const RGB *target,
                              uint32_t workers, const brundal_test_stops &stops = {});

// Writes frame `frame`'s file from worker `worker` (below the workers
// given): the dithering's frame hook. Any number of threads may write
// different frames at once, each with a worker of its own.
void brundal_write_frame_file(brundal_frame_files *files, uint32_t frame, uint32_t worker);

// After every frame was written: the frames whose files could not be
// written, in frame order, on standard error as "brundal: <file>: <cause>",
// at most ten of them, then one line with the count of the rest. True when
// every file is in place.
bool brundal_report_frame_files(brundal_frame_files *files);

// Every frame written on this thread, in order, and the failures reported:
// the write path alone, for the benchmarks.
bool brundal_save_frames(const gif_anim &anim, const RGB *target,
                         const brundal_test_stops &stops = {});

// The most lines brundal_report_frame_files gives to single frames.
constexpr uint32_t BRUNDAL_MOST_FRAME_FAILURE_LINES = 10;

#endif
