// Cell-palette encoder: re-colours the frames of an animation to a target
// palette so that no 4x4 cell of the direction's grid holds more than four
// target colours. The library sees plain rows of bytes and reports every
// outcome as a signed 16-bit status (0 success, -1 failure).
//
// Memory: the boxes, the tables and the cell operations allocate nothing;
// their working storage is the context and each call's locals. The
// dithering stage takes about 13.5 MB of heap per thread it runs, most of it
// only reserved and touched as the work needs it, and frees it all before it
// returns; should memory or threads run short it works with fewer threads,
// or without its caches, and its output is the same.
//
// Threads: the library keeps nothing between calls, in no file-scope or
// thread-local variable; all state is in the records the caller passes.
// Calls on different contexts whose frames share no pixels may run at the
// same time on different threads. Calls on one context must not overlap,
// but for the cell operations, which read the context and write only their
// own record, their cell's pixels and (the remap) the direction's
// colors_used: they may run at once on records of cells that share no
// pixels, unless two remaps mark the same direction.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <cstdint>
#include <thread>

// A rectangle with inclusive corners. The empty box is
// xmin = ymin = INT_MAX, xmax = ymax = INT_MIN, width = height = 0.
struct quorvel_box {
  int32_t xmin;
  int32_t ymin;
  int32_t xmax;
  int32_t ymax;
  int32_t width;
  int32_t height;
};

// One frame of a direction. The rows belong to the caller.
struct quorvel_frame {
  int32_t width;
  int32_t height;
  uint8_t **rows;
  int32_t x_offset;
  int32_t y_offset;
  quorvel_box cel;      // the frame's rectangle in direction space
  quorvel_box content;  // box of the non-transparent pixels, frame space
};

struct quorvel_direction {
  quorvel_frame *frames;       // the context's num_frames records
  quorvel_box box;             // union of the frames' content, direction space
  uint8_t colors_used[256];    // 255 for every target colour written
};

struct quorvel_context {
  uint32_t num_directions;
  uint32_t num_frames;
  quorvel_direction *directions;
  uint8_t src_palette[256][3];
  int16_t transparent;          // source colour index, or outside 0-255 for none
  uint8_t dst_palette[256][3];
  uint8_t usable[256];
  quorvel_box box;
  uint32_t sq_red[256][256];
  uint32_t sq_green[256][256];
  uint32_t sq_blue[256][256];
  uint32_t dist[256][256];      // [source colour][target colour]
  uint32_t absdist[256][256];
  uint8_t nearest[256];
};

// The work record through which the grid walk hands one cell (at most 5x5)
// to the cell colour reduction.
struct quorvel_cell {
  quorvel_context *context;
  quorvel_direction *direction;
  quorvel_frame *frame;
  int32_t width;
  int32_t height;
  uint8_t *rows[5];
  uint8_t colors[4];
  int16_t num_colors;
};

// The most threads quorvel_dither_direction_threads uses.
constexpr uint32_t QUORVEL_MOST_THREADS = 256;

// Colour weights of every distance, fixed by the design for red, green and
// blue. They match the two-digit luma weights 0.30, 0.59 and 0.11 times 255
// with the fractions dropped (76.5, 150.45, 28.05); 0.299, 0.587 and 0.114
// times 256 would give 76, 150 and 29 instead. They add up to 254, so that a
// weighted squared distance is at most 254 * 255^2, below 2^24, and a
// weighted absolute distance at most 254 * 255, below 65535.
constexpr uint32_t QUORVEL_WEIGHT_RED = 76;
constexpr uint32_t QUORVEL_WEIGHT_GREEN = 150;
constexpr uint32_t QUORVEL_WEIGHT_BLUE = 28;
// Distances of pairs that do not match.
constexpr uint32_t QUORVEL_NO_DIST = 2147483647u;
constexpr uint32_t QUORVEL_NO_ABSDIST = 65535u;

// A context whose squared tables already hold what quorvel_init_sq_tables
// writes there, all else zero, for a context of static storage: the
// compiler builds the tables into the program, and the run's
// quorvel_init_sq_tables finds them in place and writes nothing. Pages of
// the program's file that are only read come at a fraction of the cost of
// fresh pages written.
constexpr quorvel_context quorvel_context_with_squares() {
  quorvel_context context{};
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const uint32_t square = static_cast<uint32_t>((a - b) * (a - b));
      context.sq_red[a][b] = QUORVEL_WEIGHT_RED * square;
      context.sq_green[a][b] = QUORVEL_WEIGHT_GREEN * square;
      context.sq_blue[a][b] = QUORVEL_WEIGHT_BLUE * square;
    }
  return context;
}

// Bounding boxes.
int16_t quorvel_init_box(quorvel_box *box);
// A zero width or height gives the empty box; a negative size, null rows or
// a null context fail (-1) without reading any row.
int16_t quorvel_frame_box(const quorvel_context *context, quorvel_frame *frame);
int16_t quorvel_find_boxes(quorvel_context *context);

// Colour distance tables: quorvel_map_img2dcc fills the rows of every
// source colour.
int16_t quorvel_init_sq_tables(quorvel_context *context);
int16_t quorvel_map_img2dcc(quorvel_context *context);
// The same for what one direction's frames need, once their boxes are
// found, but for the squared tables, which it leaves as they are (for the
// later stages they must hold what quorvel_init_sq_tables writes: a context
// from quorvel_context_with_squares does, and the check of its 768 KB is
// left to the stage that reads them). The later stages read a source
// colour's rows of dist and absdist and its nearest entry only where a
// pixel holds that colour, unless a cell reads pixels that another one
// wrote (in frames that share memory). On up to 256 frames of at most
// QUORVEL_HELD_COLORS_MOST_PIXELS pixels together that share none, only
// the colours they hold are mapped, and the other rows and entries are
// left as they are: a small animation's few colours then touch a few of
// the tables' 128 pages (a row is 1 KB of each table) rather than all of
// them, which took longer than the rest of its work. Other frames, and
// frames the boxes stage refuses, get every row, as from
// quorvel_map_img2dcc.
int16_t quorvel_map_direction_colors(quorvel_context *context, uint32_t direction);
// quorvel_map_direction_colors in two steps, for a caller that prepares the
// rows' memory in between: the source colours whose rows it fills
// (rows[s] set for each of the 256, the others cleared), then the filling
// of the rows flagged in `rows`. -1 without a context.
int16_t quorvel_direction_rows(const quorvel_context *context, uint32_t direction, bool *rows);
int16_t quorvel_map_rows(quorvel_context *context, const bool *rows);
// Finding the colours held reads every pixel once, about a nanosecond
// each, against about 2 microseconds for a row and its fresh pages: past
// this many pixels the reading could cost more than it saves.
constexpr uint64_t QUORVEL_HELD_COLORS_MOST_PIXELS = uint64_t{1} << 17;

// Cell colour reduction, one operation per call. The direction walk does not
// call these: it runs the same steps (cell_work.h) over samples collected
// once per cell, with the same results. quorvel_sort_bytes is interface
// only: nothing in the library calls it.
void quorvel_sort_bytes(uint8_t *bytes, uint16_t count);
int16_t quorvel_cell_candidates(quorvel_cell *cell, int32_t size);
uint32_t quorvel_cell_error(const quorvel_cell *cell);
int16_t quorvel_cell_remap(quorvel_cell *cell);

// Direction dithering: progress on stderr, colours-used report on stdout;
// on the calling thread alone.
int16_t quorvel_dither_direction(quorvel_context *context, uint32_t direction);
// The same stage over `threads` threads: the calling thread and a pool of
// threads of the call's own, started once and joined before it returns (0
// or 1: the calling thread alone; never more than QUORVEL_MOST_THREADS, nor
// than the work can use: the rows of cells of the largest frame, one thread
// per 32768 of its pixels, or for frames of fewer than 65536 pixels one per
// frame and per 8 Mi of their pixels together). A large frame's rows of
// cells are shared out over the threads; small frames are walked whole,
// several at a time, each on one thread. The calling thread prints every
// line, each frame's progress line before that frame's work. Pixels,
// colors_used and console text are the same for every count. A frame whose
// rows share pixels is walked on one thread, and frames that share pixels
// with each other are walked one after the other, in order.
int16_t quorvel_dither_direction_threads(quorvel_context *context, uint32_t direction,
                                         uint32_t threads);

// What the caller does with a frame once its pixels are final (dithered,
// and cleared outside its visible box): `frame_done(user, frame, worker)`,
// called once for every frame of the direction, on whichever of the call's
// threads finished the frame, while other threads go on with later frames.
// Calls for different frames may run at the same time and in any order;
// `worker` is below the call's thread count and no two calls at the same
// time have the same one, so that a caller can keep a workspace per worker.
// Every call has returned when the stage returns. The frame's pixels are
// the call's to read until it returns, and nothing else of the context's;
// the stage reads them no more after the call, which may free them.
//
// A frame whose rows of cells are shared out over the threads can also be
// handed over in bands of rows, each as soon as it is final, on the thread
// that made it, so that the caller's work on the frame (its encoding, say)
// is shared out as well: `bands_begin(user, frame, bands)`, on the calling
// thread before any of the frame's cells is walked, says whether the
// caller wants the frame's bands. If so, `band_done(user, frame, band,
// first_row, end_row, worker)` comes once for each band: band 0 holds rows
// 0 to end_row - 1, each later band starts where the one before it ends,
// and the last ends at the frame's height. Calls for different bands may
// run at the same time and in any order, `worker` as for frame_done; the
// band's rows are the call's to read until it returns. Every band_done of
// a frame has returned before its frame_done is called. Frames walked
// whole, frames whose rows share memory, and a stage on one thread hand
// over no bands.
struct quorvel_frame_hook {
  void (*frame_done)(void *user, uint32_t frame, uint32_t worker);  // null: none
  void *user;
  bool (*bands_begin)(void *user, uint32_t frame, uint32_t bands);  // null: no bands
  void (*band_done)(void *user, uint32_t frame, uint32_t band, int32_t first_row, int32_t end_row,
                    uint32_t worker);  // null: no bands
};

// What becomes of each thread the call starts, as soon as it is made:
// `made(user, worker, thread)`, `worker` from 1 up as for frame_done, on
// the calling thread, so that a caller can place the new thread (on a CPU
// of its own, say) before it takes any work.
struct quorvel_thread_hook {
  void (*made)(void *user, uint32_t worker, std::thread &thread);  // null: none
  void *user;
};

// How quorvel_dither_direction_run shares out its work.
struct quorvel_dither_options {
  uint32_t threads;  // as quorvel_dither_direction_threads takes them
  // The CPUs the threads may run on; 0 when unknown (taken as enough). With
  // more threads than CPUs, a thread that waits for work sleeps at once
  // rather than first waiting on the spot, which would take a CPU from a
  // thread with work.
  uint32_t cpus;
  quorvel_frame_hook done;
  quorvel_thread_hook start;
  // The caller vouches that the context's squared tables hold what
  // quorvel_init_sq_tables writes (a context from
  // quorvel_context_with_squares, or one those tables were written into,
  // left so since): the stage then takes them as such instead of reading
  // their 768 KB to find out, which is most of a small run's set-up. With
  // false, it reads them.
  bool squares_as_written = false;
};

// The most threads quorvel_dither_direction_threads would use on the
// direction, however many it is given (1 for a small animation); 0 when
// the direction cannot be dithered. Call it after the boxes are found.
uint32_t quorvel_dither_threads_wanted(const quorvel_context *context, uint32_t direction);

// quorvel_dither_direction_threads with the options given; the same
// pixels, colors_used and console text.
int16_t quorvel_dither_direction_run(quorvel_context *context, uint32_t direction,
                                     const quorvel_dither_options &options);

// PCX files of 8-bit frames: a 128-byte header, each row run-length coded
// on its own (runs of at most 63 equal bytes; a count byte 0xC0 | n before
// a run longer than one or a value from 0xC0 up; a row of no pixels is one
// byte 0), then 0x0C and the 256-colour palette. The palette is the 768
// bytes of the file, red, green and blue of colour 0 first; the header also
// holds its first 16 colours.
constexpr uint32_t QUORVEL_PCX_PALETTE_BYTES = 768;
// The layout's other sizes, which the program's palette loader checks files
// against too: the header, the marker before the palette and the longest
// run a count byte (0xC0 | n) stands for.
constexpr uint32_t QUORVEL_PCX_HEADER_BYTES = 128;
constexpr uint8_t QUORVEL_PCX_PALETTE_MARKER = 0x0C;
constexpr int32_t QUORVEL_PCX_LONGEST_RUN = 0x3F;

// The most bytes quorvel_encode_pcx writes for a frame of width x height
// (each at most 65535).
uint64_t quorvel_pcx_bound(int32_t width, int32_t height);

// Writes the PCX file of a frame of `height` rows of `width` bytes into
// `out`, which has room for quorvel_pcx_bound(width, height) bytes, and
// returns how many bytes it wrote. No row is read when the width is 0.
uint64_t quorvel_encode_pcx(const uint8_t *const *rows, int32_t width, int32_t height,
                            const uint8_t *palette, uint8_t *out);

// The same file piece by piece, for output in pieces of bounded size: the
// header (QUORVEL_PCX_HEADER_BYTES), each row in turn (at most
// quorvel_pcx_row_bound(width) bytes), then the palette's part
// (QUORVEL_PCX_TRAILER_BYTES). Each returns the bytes it wrote.
constexpr uint32_t QUORVEL_PCX_TRAILER_BYTES = 1 + QUORVEL_PCX_PALETTE_BYTES;
uint64_t quorvel_pcx_row_bound(int32_t width);
uint64_t quorvel_pcx_header(int32_t width, int32_t height, const uint8_t *palette, uint8_t *out);
uint64_t quorvel_pcx_row(const uint8_t *row, int32_t width, uint8_t *out);
uint64_t quorvel_pcx_trailer(const uint8_t *palette, uint8_t *out);

#endif
