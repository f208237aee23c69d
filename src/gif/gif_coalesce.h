// The coalescing compositor: every frame the whole logical screen as a
// browser shows it, in the indices of one source palette built from the
// colours the frames show.
//
// It walks the blocks twice. The tally walk composites every image onto a
// canvas of paints (which table and index drew a pixel, or nothing) and
// counts how many pixels of all frames show each paint. The source palette is
// then chosen from those counts: the global table itself when it is the only
// table and no pixel is transparent but through the caller's index; else one
// entry per shown colour while they fit, else the quantiser's 255 colours
// (gif_quantize.h), in the entries but the one the options keep for
// transparency. The drawing walk composites again,
// onto a canvas of source indices, and copies it into each frame's bitmap.
//
// What it allocates, charged to the load's budget as it goes, one unit a
// byte: the tally walk's canvas of paints, the frame each pixel's paint was
// first shown in and the copy of a rectangle that disposal 3 restores (4
// bytes a screen pixel each), the drawing walk's canvas and copy (1 byte
// each) and 256 pixel counts for each palette slot. The block walk charges
// the rest to the same budget: a screen-sized bitmap per frame, which it
// makes, and the largest image's decoding buffer, once for both walks.
#ifndef GIF_COALESCE_H
#define GIF_COALESCE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gif_anim.h"
#include "gif_internal.h"

// The pixels gif_coalesce_* charge for a screen of `screen_pixels`, `images`
// frames, a largest image of `largest_image` pixels and `table_slots`
// palette slots; saturates at UINT64_MAX.
uint64_t gif_coalesced_pixels(uint64_t screen_pixels, uint64_t images, uint64_t largest_image,
                              uint64_t table_slots);

struct gif_coalescer;
struct gif_coalescer_deleter {
  void operator()(gif_coalescer *coalescer) const;
};
using gif_coalescer_ptr = std::unique_ptr<gif_coalescer, gif_coalescer_deleter>;

// Every step below fails with too_large when what it allocates does not fit
// the budget, and with no_memory when it cannot be allocated.

// A compositor for the screen of `descriptor` and images drawing with
// `table_slots` palette slots, ready for the tally walk, into
// `*coalescer`, with the options' transparent index and entry.
gif_load_status gif_coalesce_begin(const gif_screen &descriptor, const gif_read_options &options,
                                   int32_t table_slots, gif_pixel_budget *budget,
                                   gif_coalescer_ptr *coalescer);

// The tally walk's step, in frame order: draws the image's `count` decoded
// pixels onto the canvas of paints, counts what the frame shows and applies
// the disposal.
gif_load_status gif_coalesce_tally(gif_coalescer *coalescer, const gif_image_block &image,
                                   const uint8_t *decoded, size_t count);

// Between the walks: counts what the last of the `frames` frames leaves
// shown, chooses the source palette from the colours of the tables in
// `anim`, and makes the drawing walk's canvas.
gif_load_status gif_coalesce_choose_palette(gif_coalescer *coalescer, const gif_anim &anim,
                                            int32_t frames, gif_source_palette *source);

// The drawing walk's step, in frame order: draws the image's `count`
// decoded pixels onto the canvas of source indices, copies what the frame
// shows into its screen-sized bitmap, and applies the disposal.
gif_load_status gif_coalesce_draw(gif_coalescer *coalescer, const gif_image_block &image,
                                  const uint8_t *decoded, size_t count, BITMAP *frame_bitmap);

#endif
