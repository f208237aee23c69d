// The images in flight between the block walk and its compositor: those
// whose data the walk has gathered and whose pixels are not yet composited.
// The walk fills them one after the other, in the file's order; their LZW
// data is decoded by whichever thread comes to it first, the window's own
// decoding threads or the walk's when it needs an image that no other
// thread has begun; the walk then composites them in the same order.
//
// Images are handed to the decoding threads in batches of consecutive
// images of at least a given number of pixels, so that small images do not
// cost a thread's wake-up each. The window holds a fixed number of images,
// so that what is in flight stays bounded: the walk composites the oldest
// before it gathers one more. With one thread it starts none: each image
// is decoded on the walk's thread when composited.
#ifndef GIF_WINDOW_H
#define GIF_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gif_internal.h"

// One image as the walk hands it over: where the decoder writes its pixels
// and what the compositor needs, filled by the walk; `count` by the decoder.
// The storage of `data` and `buffer` is kept from one image to the next in
// the same place of the window.
struct gif_image_in_flight {
  gif_image_block block;
  BITMAP *bitmap = nullptr;       // the frame's bitmap, when the walk made it
  std::vector<uint8_t> data;      // the LZW data, padded for the decoder
  std::vector<uint8_t> buffer;    // the pixels, when not decoded into `bitmap`
  uint8_t *pixels = nullptr;      // where the decoder writes, in stored row order
  size_t capacity = 0;            // at most this many; 0 decodes nothing
  size_t count = 0;               // the pixels decoded
};

struct gif_window;
struct gif_window_deleter {
  void operator()(gif_window *window) const;
};
using gif_window_ptr = std::unique_ptr<gif_window, gif_window_deleter>;

// A window of `images` places (at least one) decoded by `threads` threads,
// the walk's among them: threads - 1 of them are started. A batch ends at
// the image that brings its pixels to `batch_pixels`. Null when it cannot
// be made. Destroying it waits for the images being decoded and drops
// those that no thread has begun.
gif_window_ptr gif_window_open(uint32_t threads, size_t images, uint64_t batch_pixels);

// The place of the next image to gather, or null when the window is full.
gif_image_in_flight *gif_window_next(gif_window *window);
// The image of gif_window_next is filled: it may be decoded, once its
// batch is full or the walk waits for an image.
void gif_window_submit(gif_window *window);
// The oldest image in flight once decoded (on this thread when no other has
// begun it), or null when none is in flight.
gif_image_in_flight *gif_window_oldest(gif_window *window);
// The oldest image if it is in flight and already decoded, else null.
gif_image_in_flight *gif_window_oldest_if_decoded(gif_window *window);
// The oldest image is composited: its place is free again.
void gif_window_retire(gif_window *window);

#endif
