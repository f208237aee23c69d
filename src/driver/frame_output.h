// Writing the re-coloured frames as "gif_frame%03i.pcx" files, each as soon
// as the dithering has finished it, on whichever thread finished it.
#ifndef BRUNDAL_FRAME_OUTPUT_H
#define BRUNDAL_FRAME_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "run_plan.h"

struct gif_anim;
struct RGB;

// The first frame's temporary file, made before the run reads its GIF: a
// folder that takes no file would take no frame either, and finding that
// first wastes no reading or dithering. The file then becomes the first
// frame's, rather than being removed and made again once the frame is
// dithered (making a file and removing it took about 0.05 ms, a tenth of
// a small run's own work). Until a frame's writer takes it, it is an empty
// file without a name (temp_name empty) where the system makes such
// files, else an empty private file beside the first frame's name,
// removed by an interrupt as every temporary file is.
struct brundal_first_frame_file {
  int fd = -1;  // -1 once taken, or when there is none
  std::string temp_name;
};

// Makes the file; false, with the system's words in `cause` ("Permission
// denied", "Read-only file system"), when the folder takes none.
bool brundal_make_first_frame_file(brundal_first_frame_file *file, std::string *cause);

// Closes and removes the file if no frame's writer took it.
void brundal_drop_first_frame_file(brundal_first_frame_file *file);

// The frame files of one run. Each frame is encoded by the encoder's PCX
// writer, piece by piece through its worker's buffer, into a new file
// without a name where the system makes such files (linked to its final
// name once whole, or given a temporary name to wait for it or to replace
// a file of that name), else into a new temporary file beside its final
// name, which it replaces only once written and closed without error: a
// failed or interrupted run never leaves a partial frame where a good one
// was. The files take their final names in frame
// order: a frame whole before the one before it waits for it (as a
// temporary file), up to a bound, past which it takes its name at once. A
// frame that cannot be written leaves its cause, and the others are still
// written.
//
// A large frame, whose rows the dithering shares out over its threads, is
// encoded in bands of rows instead, each on the thread that dithered it,
// as soon as it is final. PCX runs never cross a row, so the bands end to
// end are the bytes of the frame encoded whole. The bands come in any
// order; the thread of the first band done makes the frame's temporary
// file, and once the bands done from the top hold enough bytes for a
// write, the thread whose band made them so writes them, from the header
// on, into that file while the others go on (and the bands that come
// meanwhile then too, on the same thread, up to a bound); the rest
// and the palette follow when the frame is done, and the bands are freed. At most two
// frames hold bands at once; a frame beyond them, or one whose store
// cannot be had, is encoded whole when it is written.
struct brundal_frame_files {
  const gif_anim *anim = nullptr;
  uint8_t palette[768] = {};  // as the files hold it
  uint32_t file_mode = 0;     // brundal_default_file_mode, asked once

  // One output buffer per worker (of the dithering's threads), made when
  // the worker first writes a frame whole.
  struct worker_buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  std::unique_ptr<worker_buffer[]> buffers;
  uint32_t num_workers = 0;

  // The encoded bands of a frame (see brundal_begin_frame_bands) lie in a
  // store of which only the pages the bands fill are ever touched, and
  // which goes back whole once the file is written. Each worker encodes
  // its bands straight into a region of the store of its own, packed, and
  // once that is full into chunks of the rest, taken in turn, the next one
  // when the most the next band could take does not fit in what is left:
  // no two workers touch the same page, and a band takes no page beyond
  // the store's (a fresh page took 3 to 5 us on this machine, however many
  // threads made them at once). The regions lie apart by the span of
  // memory one page table maps, so that no two workers' first writes of
  // their pages wait for the same page table's lock. The rest is twice the
  // most the frame's rows can take and a chunk for each worker. A band
  // that could take more than a chunk is encoded into room of its own
  // taken from the store's end.
  struct free_deleter {
    void operator()(uint8_t *bytes) const;
  };
  struct encoded_band {
    size_t offset = 0;  // in the frame's store
    size_t size = 0;
    int32_t first_row = 0;
  };
  struct filling_chunk {
    size_t offset = 0;  // of the region's or chunk's next byte in the store
    size_t left = 0;    // bytes left in it
  };
  struct frame_bands {
    std::unique_ptr<uint8_t, free_deleter> bytes;
    size_t capacity = 0;
    size_t chunk_bytes = 0;
    size_t chunks_start = 0;                   // the first chunk's offset, after the regions
    std::unique_ptr<filling_chunk[]> filling;  // per worker, its own
    std::atomic<size_t> chunks_taken{0};
    std::atomic<size_t> own_room{0};           // bytes taken from its end
    std::unique_ptr<encoded_band[]> bands;
    uint32_t count = 0;  // 0: the frame is encoded whole

    // The file, written from the top as the bands come. Under `lock`: the
    // bands done, how many are in the file, whether a thread is writing
    // and whether the file was begun. The file's own fields are the
    // writing thread's alone.
    std::mutex lock;
    std::unique_ptr<bool[]> done;  // per band
    uint32_t written = 0;          // bands in the file, from the first
    bool writing = false;
    bool begun = false;      // the temporary file was asked for
    int fd = -1;             // its descriptor, once made
    std::string temp_name;   // its name, once made
    int error = 0;           // the error number of its first failed step
    bool stop_due = false;   // the interrupt test's stop inside it, not yet made

    frame_bands() = default;
    frame_bands(const frame_bands &) = delete;
    frame_bands &operator=(const frame_bands &) = delete;
    // A file begun whose frame was never done (the run gave up on it) is
    // closed and removed.
    ~frame_bands();
  };
  std::unique_ptr<frame_bands[]> banded;  // per frame
  uint32_t most_banded = 0;               // frames holding bands at once, at most
  std::atomic<uint32_t> frames_banded{0};
  // The stores of frames already written, kept for the next frames' bands
  // (most_banded of them, under the lock): their pages are made once for
  // the run rather than once a frame.
  struct spare_store {
    std::unique_ptr<uint8_t, free_deleter> bytes;
    size_t capacity = 0;
  };
  std::unique_ptr<spare_store[]> spare_stores;
  // The least bytes of bands done from the top that are written before the
  // frame is done: few writes, each of a good size; the most that one
  // band's thread writes; and the sizes of a band store's chunks and of
  // each worker's region (tests set them lower; a region of 0 bytes
  // leaves every band to the chunks).
  size_t least_early_write = 0;
  size_t most_early_write = 0;
  size_t band_chunk_bytes = 0;
  size_t band_region_bytes = 0;

  // Per frame: 0 once its file is in place, else the system's error number
  // for why it is not (or -1 while it is not yet written). A frame's entry
  // is written by the thread that writes the frame, then under the lock.
  std::unique_ptr<int[]> errors;
  // Frames whole, waiting for the frames before them: closed under a
  // temporary name, or, for an unnamed file while descriptors allow, still
  // open without a name, to be linked to its own name in its turn (a link
  // and a rename fewer).
  struct waiting_file {
    int fd = -1;
    std::string temp_name;

    waiting_file() = default;
    waiting_file(const waiting_file &) = delete;
    waiting_file &operator=(const waiting_file &) = delete;
    // A frame still waiting when the files end (the run gave up on a frame
    // before it) is closed and removed, as a failed frame's file is.
    ~waiting_file();
  };
  std::unique_ptr<waiting_file[]> waiting;

  std::mutex lock;  // guards the rest
  uint32_t next_to_place = 0;  // the first frame not yet settled
  uint32_t num_waiting = 0;
  uint32_t most_waiting = 0;
  uint32_t num_waiting_open = 0;   // of them, those held open
  uint32_t most_waiting_open = 0;  // at most, as the descriptor limit leaves room
  // The interrupt tests' stops (the run plan's); -1: none.
  int32_t stop_after_frame = -1;
  int32_t stop_inside_frame = -1;

  // The file the first frame is written into, when one was made
  // beforehand; the first frame's writer takes it (its fd then -1).
  brundal_first_frame_file *first_file = nullptr;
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

// The band hooks of the dithering (see quorvel_frame_hook), for a frame
// whose rows are shared out: begin, on the dithering's calling thread,
// says whether the frame is to be encoded in `bands` bands (false: whole,
// when it is written); each band's rows are then encoded by whichever
// worker made them final, any number of bands at once, each from a worker
// of its own.
bool brundal_begin_frame_bands(brundal_frame_files *files, uint32_t frame, uint32_t bands);
void brundal_encode_frame_band(brundal_frame_files *files, uint32_t frame, uint32_t band,
                               int32_t first_row, int32_t end_row, uint32_t worker);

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
