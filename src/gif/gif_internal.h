// The GIF reader's inner steps, shared by its own files and its tests. The
// loader (gif_anim.cpp) calls the block walk (gif_frames.cpp), which hands
// each image's data to the image decoder (gif_lzw.cpp) through the window of
// images in flight (gif_window.h), whose threads decode them; they read
// through gif_stream.h.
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
// What the pre-scan adds up over the images the block walk would make a
// frame for (those it reads as far as the minimum code size byte).
struct gif_image_totals {
  uint64_t images = 0;   // how many
  uint64_t pixels = 0;   // width x height of each, summed
  uint64_t largest = 0;  // width x height of the largest
  // The bytes of each one's data sub-blocks in the file, length bytes and
  // terminator included, in the file's order: what the walk reads for it,
  // unless the two read a damaged file apart.
  std::vector<uint64_t> data_spans;
};

// The pre-scan: adds the images and local colour tables it finds to the two
// counters and what the images declare to `totals`, then puts the stream
// back where it was. cannot_read, with errno in os_error, when the stream
// cannot be read, or cannot tell its position or go back to it (a pipe).
gif_load_status gif_count_blocks(FILE *f, int32_t *num_frames, int32_t *num_palettes,
                                 gif_image_totals *totals = nullptr);
// Reads every image into the frames the pre-scan counted. Fails with
// no_memory when a bitmap cannot be made, too_large when it would take the
// canvas and the frames' bitmaps past `max_pixels`, cannot_read when the
// stream cannot be read.
gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                uint64_t max_pixels = GIF_MAX_PIXELS);
// The same with the frames made as `options` asks, on options.threads
// threads (0 counts as 1: the loader asks for the CPUs and caps the count by
// the file's work, gif_decoding_threads). Coalesced frames walk the blocks
// twice: the stream goes back to where it stood for the second walk.
gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                const gif_read_options &options);
// The same with what the pre-scan found of the images, which shapes the
// window of images in flight.
gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                const gif_read_options &options, const gif_image_totals &images);
// The threads a load decodes images on, the calling thread among them, for
// the images the pre-scan found: what the options ask for, but no more than
// one per image and one per options.pixels_per_thread pixels decoded
// (coalesced frames decode every image twice). 1 starts no thread.
uint32_t gif_decoding_threads(const gif_read_options &options, const gif_image_totals &images);

// The pixels a load may still allocate under its limit. Every allocation is
// charged before it is made; `used` goes on counting past the limit, so that
// a refusal can say how much was asked.
struct gif_pixel_budget {
  uint64_t limit = GIF_MAX_PIXELS;
  uint64_t used = 0;
};
// Charges `pixels`: too_large, with the pixels asked for so far and the
// limit, when they do not fit (the charge still counted).
gif_load_status gif_charge_pixels(gif_pixel_budget *budget, uint64_t pixels);
// An 8-bit bitmap charged to `budget` (too_large when it does not fit,
// no_memory when it cannot be made).
gif_load_status gif_create_limited_bitmap(gif_pixel_budget *budget, int width, int height,
                                          BITMAP **bmp);

// One image as the block walk hands it to a compositor: its descriptor, the
// palette slot of the table it draws with (-1 for none), the minimum code
// size byte and the graphic control values in force. The stream stands at
// its first data sub-block.
struct gif_image_block {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int min_code_size = 0;
  int32_t table_slot = -1;
  int disposal = 0;
  int32_t trans = -1;
};

constexpr int GIF_DISPOSE_TO_BACKGROUND = 2;
constexpr int GIF_DISPOSE_TO_PREVIOUS = 3;
// Decodes one image's LZW data from the stream into `region` and leaves the
// stream right after the image's block terminator.
void gif_decode_image(FILE *f, int min_code_size, BITMAP *region, int interlace, int trans);
// Decodes one image's LZW data from the stream into `pixels`, in the order
// the image stores its rows, and leaves the stream right after the image's
// block terminator. Writes at most `capacity` pixels and returns how many it
// wrote: fewer when the data ends early or is damaged, 0 for a minimum code
// size outside 2 to 8.
size_t gif_decode_pixels(FILE *f, int min_code_size, uint8_t *pixels, size_t capacity);
// The same with the image's data read into `data`, whose storage is kept
// from one image to the next: the block walk's images then grow and fault
// in one buffer, not one of their own each.
size_t gif_decode_pixels(FILE *f, int min_code_size, uint8_t *pixels, size_t capacity,
                         std::vector<uint8_t> *data);
// gif_decode_pixels in two steps, so that the decoding can run apart from
// the walk: the image's data sub-blocks, through the terminator, read into
// `data` (padded for the decoder), then that data decoded.
// `span` is the sub-blocks' bytes in the file as the pre-scan found them,
// which are then read at once (gif_read_sub_blocks_at_once); 0 when unknown.
void gif_read_image_data(FILE *f, std::vector<uint8_t> *data, uint64_t span = 0);
size_t gif_decode_data(const std::vector<uint8_t> &data, int min_code_size, uint8_t *pixels,
                       size_t capacity);
// Draws `count` decoded pixels of an image of the region's size, in the
// order the image stores its rows, into the region, the `trans` index
// undrawn (as gif_draw_row).
void gif_draw_decoded(BITMAP *region, const uint8_t *pixels, size_t count, bool interlace,
                      int trans);
// Entry k is the line of an image of `height` lines that the k-th row of its
// data fills: k itself, or the four passes of interlacing.
std::vector<int32_t> gif_row_table(int height, bool interlace);
// Writes `count` pixels of `src` to `dst`, except that where a pixel equals
// `trans` (0 to 255; anything else marks no colour transparent) the pixel of
// `under` shows instead. `dst` may be `src` or `under`.
void gif_draw_row(uint8_t *dst, const uint8_t *src, const uint8_t *under, size_t count,
                  int trans);

#endif
