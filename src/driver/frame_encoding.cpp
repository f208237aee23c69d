#include "frame_encoding.h"

#include <allegro.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "gif_anim.h"
#include "platform.h"
#include "ticker.h"

namespace {

void fill_frames(gif_anim &anim, quorvel_frame *frames) {
  for (int32_t j = 0; j < anim.num_frames; ++j) {
    BITMAP *bmp = anim.frames[j].bmp;
    frames[j].width = bmp->w;
    frames[j].height = bmp->h;
    frames[j].rows = bmp->line;
    frames[j].x_offset = 0;
    frames[j].y_offset = 0;
  }
}

// Prints the failed stage's line on standard output and gives its cause, for
// the report on standard error.
brundal_step stage_failed(const char *stage) {
  std::printf("error in %s()\n", stage);
  (void)std::fflush(stdout);
  return brundal_step_failed("", std::string("the encoder stage ") + stage + "() failed");
}

}  // namespace

void brundal_free_deleter::operator()(void *p) const { std::free(p); }

namespace {

// The squared tables are the same for every run: the compiler builds them
// into the program, and the process's first run reads them from the
// program's file instead of writing 768 KB of fresh pages. Later runs in
// the same process (tests, fuzz targets) get fresh contexts, all zeros.
quorvel_context g_prefilled_context = quorvel_context_with_squares();
std::atomic<bool> g_prefilled_context_taken{false};

quorvel_context *new_context() {
  if (!g_prefilled_context_taken.exchange(true)) return &g_prefilled_context;
  // Value-initialised: all zeros.
  return new (std::nothrow) quorvel_context();
}

}  // namespace

namespace {

// Rows of the distance tables (a row is 1 KiB of each) below which their
// pages are left to come at their first writes: renewing the pages takes
// one call that costs about as much as 15 of them.
constexpr int LEAST_ROWS_MADE_AT_ONCE = 32;

static_assert(offsetof(quorvel_context, absdist) ==
                  offsetof(quorvel_context, dist) + sizeof(quorvel_context::dist),
              "the distance tables lie end to end");

// Calls `make(first, end)` for each run of rows flagged in `rows`.
template <typename F>
void for_each_run(const bool *rows, F make) {
  for (int s = 0; s < 256;) {
    if (!rows[s]) {
      ++s;
      continue;
    }
    int end = s;
    while (end < 256 && rows[end]) ++end;
    make(s, end);
    s = end;
  }
}

// The prefilled context's distance tables are zeros in the program's file,
// so that the first write of each of their pages copied a page of it: 117
// such faults, about 3 us each, were a fifth of a small animation's run.
// Renewed as the process's own zero pages, the pages that the rows about
// to be filled take are made in one call a run of rows, for about two
// thirds of that. Another context's tables were written by a run before,
// or are the process's own pages already.
void make_row_pages(quorvel_context *context, const bool *rows) {
  if (context != &g_prefilled_context) return;
  int count = 0;
  for (int s = 0; s < 256; ++s) count += rows[s] ? 1 : 0;
  if (count < LEAST_ROWS_MADE_AT_ONCE) return;
  if (!brundal_renew_zero_pages(context->dist, sizeof context->dist + sizeof context->absdist))
    return;
  for (uint32_t(*table)[256] : {context->dist, context->absdist})
    for_each_run(rows, [table](int first, int end) {
      brundal_fault_in_pages(table[first], static_cast<size_t>(end - first) * sizeof table[0]);
    });
}

}  // namespace

void brundal_context_deleter::operator()(quorvel_context *context) const {
  if (context != &g_prefilled_context) delete context;
}

void brundal_fill_usable(uint8_t *usable) {
  for (int i = 0; i < 256; ++i)
    usable[i] = (i >= BRUNDAL_FIRST_RESERVED_COLOR && i <= BRUNDAL_LAST_RESERVED_COLOR) ? 0 : 1;
}

gif_read_options brundal_reader_options(bool coalesce, int16_t transparent) {
  gif_read_options options;
  if (coalesce) {
    options.mode = gif_frame_mode::coalesced;
    options.transparent_index = transparent;
    // The cell rule passes over a candidate target colour whose number is
    // the transparent source entry's; no candidate is ever a reserved colour.
    options.transparent_entry = BRUNDAL_LAST_RESERVED_COLOR;
  }
  return options;
}

int16_t brundal_source_transparent(const gif_anim &anim, int16_t transparent) {
  return anim.coalesced ? static_cast<int16_t>(anim.source.transparent) : transparent;
}

void brundal_fill_colors(quorvel_context *context, const RGB *target, const gif_anim &anim,
                         int16_t transparent) {
  for (int i = 0; i < 256; ++i) {
    context->dst_palette[i][0] = static_cast<uint8_t>(target[i].r * 4);
    context->dst_palette[i][1] = static_cast<uint8_t>(target[i].g * 4);
    context->dst_palette[i][2] = static_cast<uint8_t>(target[i].b * 4);
  }
  // Coalesced frames index the one palette the reader built for them;
  // otherwise every frame is re-coloured through the first colour table.
  const uint8_t *source = anim.coalesced ? anim.source.colors : anim.palettes[0];
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) context->src_palette[i][c] = source[i * 3 + c];
  context->transparent = transparent;
  brundal_fill_usable(context->usable);
}

brundal_step brundal_prepare_encoding(brundal_encoding *encoding, gif_anim &anim,
                                      const RGB *target, int16_t transparent) {
  const uint32_t num_frames = static_cast<uint32_t>(anim.num_frames);
  encoding->context.reset(new_context());
  // At least one record, so that an animation without frames still has a
  // frame array for the stages to accept.
  encoding->frames.reset(static_cast<quorvel_frame *>(
      std::calloc(num_frames > 0 ? num_frames : 1, sizeof(quorvel_frame))));
  if (!encoding->context)
    return brundal_step_failed("", "not enough memory for the encoder's tables");
  if (!encoding->frames) {
    std::printf("can't allocate enough memory for %i frames\n", anim.num_frames);
    (void)std::fflush(stdout);
    return brundal_step_failed("", "not enough memory for the encoder's records of " +
                                       std::to_string(num_frames) + " frames");
  }
  quorvel_context *context = encoding->context.get();
  context->num_directions = 1;
  context->num_frames = num_frames;
  context->directions = &encoding->direction;
  brundal_fill_colors(context, target, anim, transparent);
  encoding->direction.frames = encoding->frames.get();
  fill_frames(anim, encoding->frames.get());

  if (quorvel_find_boxes(context) != 0) return stage_failed("quorvel_find_boxes");
  // The prefilled context holds the squared tables already.
  if (context != &g_prefilled_context && quorvel_init_sq_tables(context) != 0)
    return stage_failed("quorvel_map_img2dcc");
  bool rows[256];
  if (quorvel_direction_rows(context, 0, rows) != 0) return stage_failed("quorvel_map_img2dcc");
  make_row_pages(context, rows);
  if (quorvel_map_rows(context, rows) != 0) return stage_failed("quorvel_map_img2dcc");
  return brundal_step{};
}

brundal_step brundal_dither(brundal_encoding *encoding, uint32_t threads) {
  return brundal_dither(encoding, quorvel_dither_options{threads, 0, {}, {}});
}

brundal_step brundal_dither(brundal_encoding *encoding, const quorvel_dither_options &options) {
  // brundal_prepare_encoding left the squared tables as the table stage
  // writes them (the prefilled context holds them from the compiler), and
  // nothing writes them after it.
  quorvel_dither_options stage = options;
  stage.squares_as_written = true;
  brundal_restart_ticks();
  if (quorvel_dither_direction_run(encoding->context.get(), 0, stage) != 0)
    return stage_failed("quorvel_dither_direction");
  return brundal_step{};
}

namespace {

// The caller's hook, but for the frame a test has the stage fail at.
struct failing_hook {
  quorvel_frame_hook caller;
  uint32_t failing_frame;
};

void frame_done_but_failing(void *user, uint32_t frame, uint32_t worker) {
  const failing_hook &hook = *static_cast<const failing_hook *>(user);
  if (frame != hook.failing_frame && hook.caller.frame_done != nullptr)
    hook.caller.frame_done(hook.caller.user, frame, worker);
}

bool callers_bands_begin(void *user, uint32_t frame, uint32_t bands) {
  const quorvel_frame_hook &caller = static_cast<const failing_hook *>(user)->caller;
  return caller.bands_begin(caller.user, frame, bands);
}

void callers_band_done(void *user, uint32_t frame, uint32_t band, int32_t first_row,
                       int32_t end_row, uint32_t worker) {
  const quorvel_frame_hook &caller = static_cast<const failing_hook *>(user)->caller;
  caller.band_done(caller.user, frame, band, first_row, end_row, worker);
}

}  // namespace

brundal_step brundal_dither(brundal_encoding *encoding, const quorvel_dither_options &options,
                            int32_t failing_frame) {
  if (failing_frame < 0 || static_cast<uint32_t>(failing_frame) >= encoding->context->num_frames)
    return brundal_dither(encoding, options);
  // The failing frame's bands are still handed on: a file its bands began
  // is left as the stage leaves it.
  failing_hook hook{options.done, static_cast<uint32_t>(failing_frame)};
  const bool bands = options.done.bands_begin != nullptr && options.done.band_done != nullptr;
  quorvel_dither_options stage = options;
  stage.done = {frame_done_but_failing, &hook, bands ? callers_bands_begin : nullptr,
                bands ? callers_band_done : nullptr};
  const brundal_step step = brundal_dither(encoding, stage);
  return step.failed ? step : stage_failed("quorvel_dither_direction");
}

bool brundal_encode(gif_anim &anim, const RGB *target, int16_t transparent, uint32_t threads,
                    std::string *why) {
  brundal_encoding encoding;
  brundal_step step = brundal_prepare_encoding(&encoding, anim, target, transparent);
  if (!step.failed) step = brundal_dither(&encoding, threads);
  if (step.failed && why != nullptr) *why = step.cause;
  return !step.failed;
}
