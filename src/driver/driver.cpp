#include "driver.h"

#include <allegro.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "frame_output.h"
#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"
#include "target_palette.h"

namespace {

// The one encoder context: static, all zeros at program start.
quorvel_context g_context;
quorvel_direction g_direction;

struct anim_deleter {
  void operator()(gif_anim *anim) const { gif_free_anim(anim); }
};
struct file_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// The working folder's lock, held from its making to its end.
class folder_lock {
 public:
  folder_lock() : held_(brundal_lock_work_folder(&cause_)) {}
  ~folder_lock() {
    if (held_) brundal_unlock_work_folder();
  }
  folder_lock(const folder_lock &) = delete;
  folder_lock &operator=(const folder_lock &) = delete;
  bool held(std::string *cause) const {
    if (!held_) *cause = cause_;
    return held_;
  }

 private:
  std::string cause_;  // made before held_, whose lock call writes it
  bool held_;
};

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

}  // namespace

void brundal_report(const char *file, const char *cause) {
  std::fflush(stdout);
  std::fprintf(stderr, "brundal: %s: %s\n", file, cause);
  std::fflush(stderr);
}

namespace {

bool fail(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  return false;
}

// Prints the failed stage's line on standard output and gives its cause, for
// the report on standard error, to the caller.
bool fail_stage(const char *stage, std::string *why) {
  std::printf("error in %s()\n", stage);
  std::fflush(stdout);
  if (why != nullptr) *why = std::string("the encoder stage ") + stage + "() failed";
  return false;
}

// The positive decimal count `value` gives (at most 2^32 - 1), or 0.
uint32_t parse_thread_count(const char *value) {
  if (value == nullptr) return 0;
  uint64_t count = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; ++p)
    count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(*p - '0'), UINT32_MAX);
  return *p == '\0' ? static_cast<uint32_t>(count) : 0;
}

// The thread count of BRUNDAL_THREADS; a value that is set but gives no
// count is reported, so that a typing slip does not pass for a choice.
uint32_t dither_threads_of_environment() {
  const char *value = std::getenv("BRUNDAL_THREADS");
  const uint32_t threads = brundal_thread_count(value);
  if (value != nullptr && *value != '\0' && parse_thread_count(value) == 0) {
    const std::string cause = "\"" + std::string(value) +
                              "\" is not a positive whole number; the machine's " +
                              std::to_string(threads) + (threads == 1 ? " thread is" : " threads are") +
                              " used";
    brundal_report("BRUNDAL_THREADS", cause.c_str());
  }
  return threads;
}

}  // namespace

void brundal_fill_usable(uint8_t *usable) {
  for (int i = 0; i < 256; ++i)
    usable[i] = (i >= BRUNDAL_FIRST_RESERVED_COLOR && i <= BRUNDAL_LAST_RESERVED_COLOR) ? 0 : 1;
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

int16_t parse_transparent_index(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t value = 0;  // the decimal value modulo 2^16
  for (; *p >= '0' && *p <= '9'; ++p)
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
  if (negative) value = static_cast<uint16_t>(0u - value);
  return static_cast<int16_t>(value);
}

uint32_t brundal_thread_count(const char *value) {
  const uint32_t count = parse_thread_count(value);
  if (count >= 1) return count;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

bool brundal_encode(gif_anim &anim, const RGB *target, int16_t transparent, std::string *why) {
  const uint32_t num_frames = static_cast<uint32_t>(anim.num_frames);
  g_context.num_directions = 1;
  g_context.num_frames = num_frames;
  g_context.directions = &g_direction;
  brundal_fill_colors(&g_context, target, anim, transparent);

  // At least one record, so that an animation without frames still has a
  // frame array for the stages to accept.
  const std::unique_ptr<quorvel_frame, free_deleter> frames(static_cast<quorvel_frame *>(
      std::calloc(num_frames > 0 ? num_frames : 1, sizeof(quorvel_frame))));
  if (!frames) {
    std::printf("can't allocate enough memory for %i frames\n", anim.num_frames);
    std::fflush(stdout);
    if (why != nullptr)
      *why = "not enough memory for the encoder's records of " + std::to_string(num_frames) +
             " frames";
    return false;
  }
  g_direction.frames = frames.get();
  fill_frames(anim, frames.get());

  if (quorvel_find_boxes(&g_context) != 0) return fail_stage("quorvel_find_boxes", why);
  if (quorvel_map_img2dcc(&g_context) != 0) return fail_stage("quorvel_map_img2dcc", why);
  const uint32_t threads = dither_threads_of_environment();
  tick_count.store(0);
  if (quorvel_dither_direction_threads(&g_context, 0, threads) != 0)
    return fail_stage("quorvel_dither_direction", why);
  return true;
}

int brundal_main(int argc, char **argv) {
  // --coalesce is taken only as the first argument; the others follow it,
  // shifted by one.
  const bool coalesce = argc >= 2 && std::strcmp(argv[1], BRUNDAL_COALESCE_OPTION) == 0;
  const int first = coalesce ? 2 : 1;
  if (argc < first + 1) {
    std::printf("syntaxe : brundal.exe <file.gif>\n");
    brundal_report_missing_argument();
    return BRUNDAL_FAILURE;
  }
  if (!coalesce) {
    const brundal_info_request request = brundal_info_request_of(argv[1]);
    if (request != brundal_info_request::none) return brundal_answer_info_request(request);
  }
  const char *gif_path = argv[first];
  // The index is used only when it is the last of exactly one more argument.
  const char *index_argument = argc == first + 2 ? argv[first + 1] : nullptr;
  const int16_t index = index_argument != nullptr ? parse_transparent_index(index_argument)
                                                  : int16_t{-1};
  const brundal_ticker ticker(brundal_start_library());
  // After the library's start, which installs handlers of its own.
  brundal_install_interrupt_cleanup();

  std::string why;
  const folder_lock lock;
  if (!lock.held(&why)) {
    brundal_report(gif_path, why.c_str());
    return BRUNDAL_FAILURE;
  }

  PALETTE target = {};
  if (brundal_load_target_palette("pal.pcx", target, &why) != brundal_palette_outcome::loaded) {
    fail("can't load \"pal.pcx\"\n");
    brundal_report("pal.pcx", why.c_str());
    return BRUNDAL_FAILURE;
  }

  // The reader would wait forever on a FIFO and read a device without end:
  // the GIF is opened once, without blocking, and read from that open file.
  std::unique_ptr<std::FILE, file_closer> gif_file(brundal_open_regular_stream(gif_path, &why));
  if (!gif_file) {
    brundal_report(gif_path, why.c_str());
    return BRUNDAL_FAILURE;
  }
  gif_read_options options;
  if (coalesce) {
    options.mode = gif_frame_mode::coalesced;
    options.transparent_index = index;
    // The cell rule passes over a candidate target colour whose number is
    // the transparent source entry's; no candidate is ever a reserved colour.
    options.transparent_entry = BRUNDAL_LAST_RESERVED_COLOR;
  }
  gif_anim *loaded = nullptr;
  const gif_load_status status = gif_load_anim(gif_file.get(), &loaded, options);
  const std::unique_ptr<gif_anim, anim_deleter> anim(loaded);
  gif_file.reset();
  if (!anim) {
    brundal_report_load_failure(gif_path, status);
    return BRUNDAL_FAILURE;
  }
  brundal_warn_about_input(gif_path, *anim, status, index_argument, coalesce);
  std::printf("\ndcc dithering the gif <%s>\n", gif_path);
  std::fflush(stdout);
  std::fflush(stderr);

  // Coalesced frames hold transparency in the entry the reader chose for it.
  const int16_t transparent =
      anim->coalesced ? static_cast<int16_t>(anim->source.transparent) : index;
  if (!brundal_encode(*anim, target, transparent, &why)) {
    brundal_report(gif_path, why.c_str());
    return BRUNDAL_FAILURE;
  }
  const unsigned long t = tick_count.load();
  std::printf("timing of dithering = %lu 1/100th of a second = %lu seconds\n", t, t / 100);
  std::fflush(stdout);
  std::fprintf(stderr, "timing of dithering = %lu 1/100th of a second = %lu seconds\n", t,
               t / 100);

  const bool saved = brundal_save_frames(*anim, target);
  std::fflush(stdout);
  if (anim->num_frames == 0) {
    brundal_report(gif_path, BRUNDAL_NO_IMAGE_CAUSE);
    return BRUNDAL_FAILURE;
  }
  return saved ? BRUNDAL_SUCCESS : BRUNDAL_FAILURE;
}
