// libFuzzer target: the three encoder stages alone, on a job decoded from the
// bytes (encoder_input.h): any palettes, usable flags and transparent index,
// one or two directions of one to four frames of any size up to the cap, at
// any offsets, including negative sizes and null rows that the stages must
// refuse. The stages run in the program's order, each only after the one
// before succeeded. After a direction is dithered, every pixel inside a
// walked frame's content box must be 0 or a usable target colour, and every
// such colour other than 0 must be marked in the direction's colours used.
// The same job, dithered again on 2 to 4 threads (one input in 16, every
// frame shared out between them however small), must end with the same
// pixels and colours used.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dither_work.h"
#include "encoder_input.h"
#include "fuzz_check.h"
#include "quorvel.h"

namespace {

// The context is large (about 1.3 MB of tables); it is made once, and all
// of it before the tables is set to zero before every run, as the
// program's static one is at start. The tables are the table stage's own
// (kept_tables.cpp). The run on several threads takes the same context
// again, with records of its own: the table stage then finds its tables
// there already.
quorvel_context g_context;

// Most pixels a job keeps over all its frames: later rows past the budget
// are cut, as encoder_input cuts a frame at its own cap. Only for speed: the
// encoder's work is linear in pixels and 4x4 cells, and what the bytes can
// make it do (sizes, offsets, colours, frame edges) shows on small frames.
// Cutting rather than refusing a larger job keeps every input at work.
constexpr int MAX_JOB_PIXELS = 1024;

void cut_to_budget(encoder_input::job_desc *job) {
  int budget = MAX_JOB_PIXELS;
  for (encoder_input::frame_desc &f : job->frames) {
    if (f.pixels.empty()) continue;  // a negated size: no rows are laid out
    if (f.width * f.height > budget) {
      f.height = budget / f.width;
      f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
    }
    budget -= f.width * f.height;
  }
}

bool walked(const quorvel_frame &f) {
  const quorvel_box &c = f.content;
  return f.width > 0 && f.height > 0 && f.rows != nullptr && c.xmin >= 0 && c.ymin >= 0 &&
         c.xmin <= c.xmax && c.ymin <= c.ymax && c.xmax < f.width && c.ymax < f.height;
}

void check_direction(const quorvel_context &context, const quorvel_direction &direction) {
  for (uint32_t i = 0; i < context.num_frames; ++i) {
    const quorvel_frame &f = direction.frames[i];
    if (!walked(f)) continue;
    for (int32_t y = f.content.ymin; y <= f.content.ymax; ++y) {
      for (int32_t x = f.content.xmin; x <= f.content.xmax; ++x) {
        const uint8_t p = f.rows[y][x];
        FUZZ_CHECK(p == 0 || context.usable[p] != 0);
        FUZZ_CHECK(p == 0 || direction.colors_used[p] == 255);
      }
    }
  }
}

// Whether the job is dithered again on threads: one input in 16, chosen by a
// hash of its bytes. Each thread's workspace costs as much as the rest of a
// small job: every input on threads would cut the inputs run by four.
bool on_threads_too(const uint8_t *data, size_t size) {
  uint64_t hash = 14695981039346656037u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
  return hash >> 60 == 0;
}

// Every pixel of every frame that has pixels, and the colours used, of two
// lay-outs of one job.
void check_same_outcome(const quorvel_context &context, const encoder_input::job_records &one,
                        const encoder_input::job_records &threaded) {
  for (uint32_t d = 0; d < context.num_directions; ++d) {
    const quorvel_direction &a = one.directions[d], &b = threaded.directions[d];
    FUZZ_CHECK(std::memcmp(a.colors_used, b.colors_used, sizeof a.colors_used) == 0);
    for (uint32_t i = 0; i < context.num_frames; ++i) {
      const quorvel_frame &f = a.frames[i], &g = b.frames[i];
      if (f.width <= 0 || f.height <= 0 || f.rows == nullptr) continue;
      for (int32_t y = 0; y < f.height; ++y)
        FUZZ_CHECK(std::memcmp(f.rows[y], g.rows[y], static_cast<size_t>(f.width)) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The colours-used report goes to standard output; libFuzzer never writes
  // there. Run with -close_fd_mask=2 to drop the progress lines as well.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

// The colour set-up is mutated in one round of 128, the frames in the
// others: a new set-up costs the table stage (kept_tables.cpp). The
// first byte (frames and directions) is not part of the set-up and changes
// how the rest is read: one round in 16 mutates it alone. An input shorter
// than the set-up is first padded with the zeros it is read as.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  constexpr size_t head = encoder_input::HEADER_SIZE;
  if (max_size <= head || seed % 128 == 0) return LLVMFuzzerMutate(data, size, max_size);
  if (size < head) {
    std::memset(data + size, 0, head - size);
    size = head;
  }
  if (seed % 16 == 1) {
    LLVMFuzzerMutate(data, 1, 1);
    return size;
  }
  return head + LLVMFuzzerMutate(data + head, size - head, max_size - head);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  encoder_input::job_desc job = encoder_input::parse(data, size);
  cut_to_budget(&job);
  std::memset(&g_context, 0, offsetof(quorvel_context, sq_red));
  encoder_input::job_records records;
  encoder_input::lay_out(job, &g_context, &records);

  if (quorvel_find_boxes(&g_context) != 0) return 0;
  FUZZ_CHECK(quorvel_map_img2dcc(&g_context) == 0);
  for (uint32_t d = 0; d < g_context.num_directions; ++d) {
    FUZZ_CHECK(quorvel_dither_direction(&g_context, d) == 0);
    check_direction(g_context, g_context.directions[d]);
  }
  FUZZ_CHECK(quorvel_dither_direction(&g_context, g_context.num_directions) == -1);

  if (!on_threads_too(data, size)) return 0;
  std::memset(&g_context, 0, offsetof(quorvel_context, sq_red));
  encoder_input::job_records threaded_records;
  encoder_input::lay_out(job, &g_context, &threaded_records);
  FUZZ_CHECK(quorvel_find_boxes(&g_context) == 0);
  FUZZ_CHECK(quorvel_map_img2dcc(&g_context) == 0);
  const uint32_t threads = 2 + static_cast<uint32_t>(size % 3);
  for (uint32_t d = 0; d < g_context.num_directions; ++d)
    FUZZ_CHECK(quorvel_dither_direction_sharing(&g_context, d, threads, 0) == 0);
  check_same_outcome(g_context, records, threaded_records);
  return 0;
}
