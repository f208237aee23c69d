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
#include "frame_encoding.h"
#include "frame_output.h"
#include "gif_anim.h"
#include "platform.h"
#include "run_plan.h"
#include "target_palette.h"
#include "ticker.h"

namespace {

struct anim_deleter {
  void operator()(gif_anim *anim) const { gif_free_anim(anim); }
};
struct file_closer {
  // The GIF is only read: a failed close loses nothing.
  void operator()(std::FILE *file) const { (void)std::fclose(file); }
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
  // A lock that could not be had ends the run, in the name of its GIF.
  brundal_step step(const brundal_run_plan &plan) const {
    return held_ ? brundal_step{} : brundal_step_failed(plan.gif_path, cause_);
  }

 private:
  std::string cause_;  // made before held_, whose lock call writes it
  bool held_;
};

brundal_step load_palette(RGB *target) {
  std::string cause;
  if (brundal_load_target_palette("pal.pcx", target, &cause) == brundal_palette_outcome::loaded)
    return brundal_step{};
  std::printf("can't load \"pal.pcx\"\n");
  (void)std::fflush(stdout);
  return brundal_step_failed("pal.pcx", cause);
}

// The first frame's file, made before anything is read, and removed at the
// end of the run if no frame took it.
class first_frame_file {
 public:
  first_frame_file() = default;
  ~first_frame_file() { brundal_drop_first_frame_file(&file_); }
  first_frame_file(const first_frame_file &) = delete;
  first_frame_file &operator=(const first_frame_file &) = delete;
  // A folder that takes no file ends the run, in the folder's name.
  brundal_step make() {
    std::string cause;
    return brundal_make_first_frame_file(&file_, &cause) ? brundal_step{}
                                                         : brundal_step_failed(".", cause);
  }
  brundal_first_frame_file *get() { return &file_; }

 private:
  brundal_first_frame_file file_;
};

// What the reader gives the later steps: the animation and what the file's
// header said.
struct read_gif {
  std::unique_ptr<gif_anim, anim_deleter> anim;
  gif_header_facts header;
  gif_walk_facts walk;
};

// The CPUs the process may use, looked up at most once a run: by the reader
// when the file has images enough for several decoding threads, and by the
// dithering's set-up when its work takes several.
struct usable_cpus_answer {
  uint32_t cpus = 0;  // 0: not yet looked up
};

uint32_t usable_cpus(void *answer) {
  usable_cpus_answer *known = static_cast<usable_cpus_answer *>(answer);
  if (known->cpus == 0) known->cpus = brundal_usable_cpus();
  return known->cpus;
}

// The reader would wait forever on a FIFO and read a device without end: the
// GIF is opened once, without blocking, checked on that open file and read
// from it.
brundal_step read_animation(const brundal_run_plan &plan, usable_cpus_answer *cpus,
                            read_gif *gif) {
  std::string cause;
  const std::unique_ptr<std::FILE, file_closer> file(
      brundal_open_regular_stream(plan.gif_path.c_str(), &cause));
  if (!file) return brundal_step_failed(plan.gif_path, cause);
  gif_read_options options = brundal_reader_options(plan.coalesce, plan.transparent);
  // The images are decoded on as many threads as the dithering may take;
  // the reader asks for the CPUs only when the file has work for several.
  options.threads = plan.threads;
  options.cpu_count = usable_cpus;
  options.cpu_count_user = cpus;
  gif_anim *anim = nullptr;
  const gif_load_status status = gif_load_anim(file.get(), &anim, options);
  gif->anim.reset(anim);
  gif->header = status.header;
  gif->walk = status.walk;
  if (!status.ok()) return brundal_step_failed(plan.gif_path, brundal_load_failure_cause(status));
  return brundal_step{};
}

void warn_about_input(const brundal_run_plan &plan, const read_gif &gif) {
  brundal_input_facts facts;
  facts.gif_signature = gif.header.gif_signature;
  facts.bare_screen_colour = gif.header.bare_screen_colour;
  facts.transparent = plan.transparent;
  facts.index_given = plan.index_given;
  facts.images_announced = gif.walk.images_announced;
  facts.cut_frame = gif.walk.cut_frame;
  facts.coalesce = plan.coalesce;
  brundal_warn_about_input(plan.gif_path.c_str(), *gif.anim, facts);
}

// The dithering's threads and CPUs: BRUNDAL_THREADS's count, else the CPUs
// the process may use. A refused value is reported with the count used
// instead. A run whose work takes one thread whatever the count (a small
// GIF) does not look up the CPUs, which costs more than such a run's
// dithering.
quorvel_dither_options dither_options(const brundal_run_plan &plan,
                                      const quorvel_context *context,
                                      usable_cpus_answer *known_cpus) {
  const bool many_threads = quorvel_dither_threads_wanted(context, 0) > 1;
  const bool refused = !plan.refused_threads_value.empty();
  const uint32_t cpus = many_threads || refused ? usable_cpus(known_cpus) : 0;
  if (refused) brundal_report_refused_threads(plan.refused_threads_value, cpus);
  if (!many_threads) return {1, 0, {}, {}};
  return {plan.threads > 0 ? plan.threads : cpus, cpus, {}, {}};
}

// What the dithering's hooks work on: the frame files, and the animation
// whose frames' bitmaps go back as soon as their files are written, on the
// threads that wrote them. Freeing a large frame's pages takes a good part
// of a millisecond, which at the run's end would come after all the work,
// one frame after another.
struct frame_sink {
  brundal_frame_files *files;
  gif_anim *anim;
};

void write_frame_file(void *user, uint32_t frame, uint32_t worker) {
  const frame_sink &sink = *static_cast<const frame_sink *>(user);
  brundal_write_frame_file(sink.files, frame, worker);
  gif_release_frame_bitmap(sink.anim, static_cast<int32_t>(frame));
}

bool begin_frame_bands(void *user, uint32_t frame, uint32_t bands) {
  return brundal_begin_frame_bands(static_cast<const frame_sink *>(user)->files, frame, bands);
}

void encode_frame_band(void *user, uint32_t frame, uint32_t band, int32_t first_row,
                       int32_t end_row, uint32_t worker) {
  brundal_encode_frame_band(static_cast<const frame_sink *>(user)->files, frame, band, first_row,
                            end_row, worker);
}

// Each of the dithering's threads starts on a CPU of its own beside the
// calling thread's.
void place_thread_apart(void *, uint32_t worker, std::thread &thread) {
  brundal_place_thread_apart(thread, worker);
}

// The frames' files are written as the frames are finished, on the
// dithering's threads, the first into `first_file`; without the memory for
// that, after the dithering (`files` is then left unopened).
brundal_step encode(const brundal_run_plan &plan, usable_cpus_answer *cpus, gif_anim &anim,
                    const RGB *target, brundal_first_frame_file *first_file,
                    brundal_encoding *encoding, brundal_frame_files *files) {
  std::printf("\ndcc dithering the gif <%s>\n", plan.gif_path.c_str());
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  brundal_step step = brundal_prepare_encoding(encoding, anim, target,
                                                brundal_source_transparent(anim, plan.transparent));
  if (!step.failed) {
    quorvel_dither_options options = dither_options(plan, encoding->context.get(), cpus);
    frame_sink sink{files, &anim};
    if (brundal_open_frame_files(files, anim, target,
                                 std::min(options.threads, QUORVEL_MOST_THREADS), plan.test_stops)) {
      files->first_file = first_file;
      options.done = {write_frame_file, &sink, begin_frame_bands, encode_frame_band};
    }
    if (options.threads > 1) options.start = {place_thread_apart, nullptr};
    step = brundal_dither(encoding, options, plan.test_stops.failing_frame);
  }
  step.file = plan.gif_path;
  return step;
}

void report_timing() {
  const unsigned long t = brundal_ticks();
  std::printf("timing of dithering = %lu 1/100th of a second = %lu seconds\n", t, t / 100);
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "timing of dithering = %lu 1/100th of a second = %lu seconds\n", t,
                     t / 100);
}

// The frames that could not be written are reported; a file without images
// has written none, which the report says.
brundal_step save_frames(const brundal_run_plan &plan, const gif_anim &anim, const RGB *target,
                         brundal_frame_files *files) {
  const bool saved = files->anim != nullptr ? brundal_report_frame_files(files)
                                            : brundal_save_frames(anim, target, plan.test_stops);
  (void)std::fflush(stdout);
  if (anim.num_frames == 0) return brundal_step_failed(plan.gif_path, BRUNDAL_NO_IMAGE_CAUSE);
  return saved ? brundal_step{} : brundal_step_failed("", "");
}

int exit_status(const brundal_step &step) {
  if (!step.failed) return BRUNDAL_SUCCESS;
  if (!step.cause.empty()) brundal_report(step.file.c_str(), step.cause.c_str());
  return BRUNDAL_FAILURE;
}

// The run mode, step by step: each step ends the run when it fails.
int run(const brundal_run_plan &plan) {
  const brundal_ticker ticker(brundal_start_library());
  // After the library's start, which installs handlers of its own.
  brundal_install_interrupt_cleanup();
  if (plan.named_frame_files) brundal_allow_unnamed_frame_files(false);

  const folder_lock lock;
  brundal_step step = lock.step(plan);
  if (step.failed) return exit_status(step);

  PALETTE target = {};
  step = load_palette(target);
  if (step.failed) return exit_status(step);

  // A folder that takes no file would take no frame either: found before
  // any reading or dithering is done for nothing.
  first_frame_file first_file;
  step = first_file.make();
  if (step.failed) return exit_status(step);

  usable_cpus_answer cpus;
  read_gif gif;
  step = read_animation(plan, &cpus, &gif);
  if (step.failed) return exit_status(step);

  warn_about_input(plan, gif);

  brundal_encoding encoding;
  brundal_frame_files files;
  step = encode(plan, &cpus, *gif.anim, target, first_file.get(), &encoding, &files);
  if (step.failed) return exit_status(step);
  report_timing();

  return exit_status(save_frames(plan, *gif.anim, target, &files));
}

// The run plan, with what the environment says. The environment is read
// here once, on the calling thread before the run starts any other, and the
// program never changes it.
brundal_run_plan plan_of(int argc, char **argv) {
  // NOLINTBEGIN(concurrency-mt-unsafe)
  brundal_run_plan plan = brundal_read_run_plan(argc, argv, std::getenv("BRUNDAL_THREADS"));
  plan.test_stops = brundal_read_test_stops(std::getenv("BRUNDAL_TEST_STOP_AFTER_FRAME"),
                                            std::getenv("BRUNDAL_TEST_STOP_INSIDE_FRAME"),
                                            std::getenv("BRUNDAL_TEST_FAIL_AT_FRAME"));
  plan.named_frame_files = std::getenv("BRUNDAL_TEST_NAMED_FILES") != nullptr;
  // NOLINTEND(concurrency-mt-unsafe)
  return plan;
}

int run_mode(const brundal_run_plan &plan) {
  switch (plan.mode) {
    case brundal_mode::help:
      brundal_print_help();
      return BRUNDAL_SUCCESS;
    case brundal_mode::version:
      brundal_print_version();
      return BRUNDAL_SUCCESS;
    case brundal_mode::no_gif_given:
      brundal_report_missing_argument();
      return BRUNDAL_FAILURE;
    case brundal_mode::run:
      break;
  }
  return run(plan);
}

// Standard output is a side channel: losing it (its reader gone, a full
// disk, a descriptor closed at the start) costs no frame, but the run then
// fails, saying so as its last line.
int with_standard_output_checked(const brundal_standard_streams &streams, int status) {
  const int error = brundal_standard_output_error(streams);
  if (error == 0) return status;
  brundal_report("standard output", brundal_error_text(error).c_str());
  return BRUNDAL_FAILURE;
}

}  // namespace

int brundal_main(int argc, char **argv) {
  const brundal_standard_streams streams = brundal_guard_standard_streams();
  const brundal_run_plan plan = plan_of(argc, argv);
  return with_standard_output_checked(streams, run_mode(plan));
}
