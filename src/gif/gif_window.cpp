#include "gif_window.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Images are numbered in the order the walk submits them; image n lies in
// place n % places. Threads begin them in that order too, a batch at a
// time, so that every image numbered below `begun` has a thread on it or
// is done, and none from `begun` on. Images below `released` are the
// decoding threads' to take; each batch among them ends at a place marked
// batch_end.
struct gif_window {
  std::vector<gif_image_in_flight> images;
  std::unique_ptr<bool[]> decoded;    // by place
  std::unique_ptr<bool[]> batch_end;  // by place
  uint64_t batch_pixels = 0;
  uint64_t oldest = 0;  // the oldest image not yet retired
  uint64_t submitted = 0;
  uint64_t released = 0;
  uint64_t begun = 0;
  uint64_t unreleased_pixels = 0;  // of the images from `released` on
  bool closing = false;
  std::mutex lock;
  std::condition_variable work_waiting;    // the decoding threads wait on it
  std::condition_variable oldest_decoded;  // the walk waits on it
  std::vector<std::thread> threads;

  size_t place(uint64_t n) const { return static_cast<size_t>(n % images.size()); }
};

namespace {

uint64_t pixels_of(const gif_image_in_flight &image) {
  return uint64_t{image.block.width} * image.block.height;
}

// Ends a batch at the last image submitted and hands the images so far to
// the decoding threads.
void release(gif_window *w) {
  if (w->released == w->submitted) return;
  w->batch_end[w->place(w->submitted - 1)] = true;
  w->released = w->submitted;
  w->unreleased_pixels = 0;
  if (!w->threads.empty()) w->work_waiting.notify_one();
}

// Takes the batch that starts at `begun`: through its last image, or the
// last one submitted when it is not released. Returns the first image past it.
uint64_t take_batch(gif_window *w) {
  if (w->begun == w->released) release(w);
  uint64_t n = w->begun;
  while (!w->batch_end[w->place(n)]) ++n;
  w->batch_end[w->place(n)] = false;
  w->begun = n + 1;
  return w->begun;
}

// Decodes images first to end - 1, outside the lock, and marks them decoded.
void decode_batch(gif_window *w, std::unique_lock<std::mutex> *hold, uint64_t first,
                  uint64_t end) {
  hold->unlock();
  for (uint64_t n = first; n < end; ++n) {
    gif_image_in_flight *image = &w->images[w->place(n)];
    image->count =
        gif_decode_data(image->data, image->block.min_code_size, image->pixels, image->capacity);
  }
  hold->lock();
  for (uint64_t n = first; n < end; ++n) w->decoded[w->place(n)] = true;
}

// A decoding thread: takes the oldest batch no thread has begun, until the
// window closes.
void decode_images(gif_window *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->work_waiting.wait(hold, [w] { return w->closing || w->begun < w->released; });
    if (w->closing) return;
    const uint64_t first = w->begun;
    const uint64_t end = take_batch(w);
    // Another batch waiting: a sleeping thread may take it meanwhile.
    if (w->begun < w->released) w->work_waiting.notify_one();
    decode_batch(w, &hold, first, end);
    if (first <= w->oldest && w->oldest < end) w->oldest_decoded.notify_one();
  }
}

}  // namespace

void gif_window_deleter::operator()(gif_window *w) const {
  {
    const std::lock_guard<std::mutex> hold(w->lock);
    w->closing = true;
  }
  w->work_waiting.notify_all();
  for (std::thread &thread : w->threads) thread.join();
  delete w;
}

gif_window_ptr gif_window_open(uint32_t threads, size_t images, uint64_t batch_pixels) {
  gif_window_ptr w;
  try {
    w.reset(new gif_window);
    w->images.resize(images > 0 ? images : 1);
    w->decoded.reset(new bool[w->images.size()]());
    w->batch_end.reset(new bool[w->images.size()]());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  w->batch_pixels = batch_pixels;
  // A thread the system refuses leaves its share to the others; the walk's
  // own thread decodes whatever no other has begun.
  try {
    for (uint32_t t = 1; t < threads; ++t) w->threads.emplace_back(decode_images, w.get());
  } catch (const std::system_error &) {
  } catch (const std::bad_alloc &) {
  }
  return w;
}

gif_image_in_flight *gif_window_next(gif_window *w) {
  const std::lock_guard<std::mutex> hold(w->lock);
  if (w->submitted - w->oldest == w->images.size()) return nullptr;
  return &w->images[w->place(w->submitted)];
}

void gif_window_submit(gif_window *w) {
  const std::lock_guard<std::mutex> hold(w->lock);
  w->unreleased_pixels += pixels_of(w->images[w->place(w->submitted)]);
  ++w->submitted;
  if (w->unreleased_pixels >= w->batch_pixels) release(w);
}

gif_image_in_flight *gif_window_oldest(gif_window *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  if (w->oldest == w->submitted) return nullptr;
  const size_t at = w->place(w->oldest);
  // Until the oldest is decoded, the walk decodes what no thread has begun,
  // the oldest's batch first, and waits only when every batch is taken.
  while (!w->decoded[at]) {
    if (w->begun < w->submitted) {
      const uint64_t first = w->begun;
      decode_batch(w, &hold, first, take_batch(w));
    } else {
      w->oldest_decoded.wait(hold, [w, at] { return w->decoded[at]; });
    }
  }
  return &w->images[at];
}

gif_image_in_flight *gif_window_oldest_if_decoded(gif_window *w) {
  const std::lock_guard<std::mutex> hold(w->lock);
  if (w->oldest == w->submitted) return nullptr;
  const size_t at = w->place(w->oldest);
  return w->decoded[at] ? &w->images[at] : nullptr;
}

void gif_window_retire(gif_window *w) {
  const std::lock_guard<std::mutex> hold(w->lock);
  if (w->oldest == w->submitted) return;
  w->decoded[w->place(w->oldest)] = false;
  ++w->oldest;
}
