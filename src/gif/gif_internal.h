// The GIF reader's inner steps, shared by its own files and its tests. The
// loader (gif_anim.cpp) calls the block walk (gif_frames.cpp), which calls
// the image decoder (gif_lzw.cpp); all three read through gif_stream.h.
#ifndef GIF_INTERNAL_H
#define GIF_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gif_anim.h"

// What the block walk needs of the screen descriptor. The colour resolution,
// the sort flag and the pixel aspect ratio change nothing the reader makes,
// so they are not kept; the signature goes to the loader's header facts.
struct gif_screen {
  uint16_t width;
  uint16_t height;
  uint8_t global_flag;
  uint8_t background;
  uint8_t palette[256 * 3];  // the global table, zeros past its colours
};

void gif_free_frame(gif_frame *frame);
// Reads the header, the screen descriptor and the global colour table, and
// tells what they say in the status's header facts. truncated_header when
// the file ends before the end of the global colour table, cannot_read on a
// read error.
gif_load_status gif_read_screen(FILE *f, gif_screen *descriptor);
// The pre-scan: adds the images and local colour tables it finds to the two
// counters and the pixels the images declare (width x height of each image
// the block walk would make a bitmap for) to `image_pixels`, then puts the
// stream back where it was. cannot_read, with errno in os_error, when the
// stream cannot be read, or cannot tell its position or go back to it (a
// pipe).
gif_load_status gif_count_blocks(FILE *f, int32_t *num_frames, int32_t *num_palettes,
                                 uint64_t *image_pixels = nullptr);
// Reads every image into the frames the pre-scan counted. Fails with
// no_memory when a bitmap cannot be made, too_large when it would take the
// canvas and the frames' bitmaps past `max_pixels`, cannot_read when the
// stream cannot be read.
gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                uint64_t max_pixels = GIF_MAX_PIXELS);
// Decodes one image's LZW data from the stream into `region` and leaves the
// stream right after the image's block terminator.
void gif_decode_image(FILE *f, int min_code_size, BITMAP *region, int interlace, int trans);
// Decodes one image's LZW data from the stream into `pixels`, in the order
// the image stores its rows, and leaves the stream right after the image's
// block terminator. Writes at most `capacity` pixels and returns how many it
// wrote: fewer when the data ends early or is damaged, 0 for a minimum code
// size outside 2 to 8.
size_t gif_decode_pixels(FILE *f, int min_code_size, uint8_t *pixels, size_t capacity);
// Entry k is the line of an image of `height` lines that the k-th row of its
// data fills: k itself, or the four passes of interlacing.
std::vector<int32_t> gif_row_table(int height, bool interlace);
// Writes `count` pixels of `src` to `dst`, except that where a pixel equals
// `trans` (0 to 255; anything else marks no colour transparent) the pixel of
// `under` shows instead. `dst` may be `src` or `under`.
void gif_draw_row(uint8_t *dst, const uint8_t *src, const uint8_t *under, size_t count,
                  int trans);

#endif
