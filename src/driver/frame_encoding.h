// The encoder's part of a run: the context's colour set-up as the program
// makes it, and the three encoder stages over the animation's frames.
#ifndef BRUNDAL_FRAME_ENCODING_H
#define BRUNDAL_FRAME_ENCODING_H

#include <cstdint>
#include <memory>
#include <string>

#include "quorvel.h"
#include "run_plan.h"

struct gif_anim;
struct gif_read_options;
struct RGB;

// Target colours 225 to 254 are never chosen, whatever the palette holds
// there: the program's fixed rule, for every palette. Colour 255 stays
// usable.
constexpr int BRUNDAL_FIRST_RESERVED_COLOR = 225;
constexpr int BRUNDAL_LAST_RESERVED_COLOR = 254;

// The usable flags of the 256 target colours: all but the reserved range.
void brundal_fill_usable(uint8_t *usable);

// How the reader makes the frames for the encoder: as stored, or coalesced
// with `transparent` (the command line's index) made transparent in every
// table, and transparency in a source entry the cell rule never mistakes
// for a candidate target colour.
gif_read_options brundal_reader_options(bool coalesce, int16_t transparent);

// The transparent source colour of the encoding: the command line's index,
// or for coalesced frames the entry the reader chose.
int16_t brundal_source_transparent(const gif_anim &anim, int16_t transparent);

// The context's colour set-up as the program makes it: the target palette
// (6-bit channels) scaled to 8 bits, the animation's first colour table as
// the source palette (coalesced frames: the source palette the reader built),
// the transparent source colour and the usable flags.
void brundal_fill_colors(quorvel_context *context, const RGB *target, const gif_anim &anim,
                         int16_t transparent);

struct brundal_free_deleter {
  void operator()(void *p) const;
};

// Frees a context unless it is the process's prefilled one.
struct brundal_context_deleter {
  void operator()(quorvel_context *context) const;
};

// The encoder's records for one run: the context, which starts all zeros as
// the stages expect but for the squared tables (the first run of a process
// takes a context of static storage whose tables the compiler built: see
// quorvel_context_with_squares), its one direction, and the frame records
// of that direction.
struct brundal_encoding {
  std::unique_ptr<quorvel_context, brundal_context_deleter> context;
  quorvel_direction direction{};
  std::unique_ptr<quorvel_frame, brundal_free_deleter> frames;
};

// Sets up the records over the animation's frames, with the target palette
// as the library loads it (256 colours of 6-bit channels) and the given
// source transparent colour, and runs the first two stages (bounding boxes,
// colour distances). The third stage, the dithering, follows with
// brundal_dither. A failure is told on standard output, as the program
// does, and the step's cause is for the report on standard error.
brundal_step brundal_prepare_encoding(brundal_encoding *encoding, gif_anim &anim,
                                      const RGB *target, int16_t transparent);

// The dithering over `threads` threads; brundal_ticks counts it from 0. The
// frames' bitmaps are rewritten in place.
brundal_step brundal_dither(brundal_encoding *encoding, uint32_t threads);
// The same with the encoder's options: the CPUs, and the hook that gets
// each frame once it is final.
brundal_step brundal_dither(brundal_encoding *encoding, const quorvel_dither_options &options);
// The same, for the tests of a run whose dithering fails part-way: frame
// `failing_frame` never reaches the hook, as if the stage had failed on it,
// and the stage then fails. The frames after it are still dithered and
// handed on, as those under way on the other threads would be. -1, or a
// frame past the last: no failure.
brundal_step brundal_dither(brundal_encoding *encoding, const quorvel_dither_options &options,
                            int32_t failing_frame);

// The three stages in one call, for tests, benchmarks and fuzz targets:
// brundal_prepare_encoding, then brundal_dither. The frames' bitmaps are
// rewritten, so the animation is not const. The cause of a failure goes to
// `why` when given.
bool brundal_encode(gif_anim &anim, const RGB *target, int16_t transparent, uint32_t threads,
                    std::string *why = nullptr);

#endif
