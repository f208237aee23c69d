// What the program tells the person running it beyond its reports: the
// answers to --help and --version, why a run failed, and where the way the
// program re-colours an animation will not give what the GIF shows. Every
// line goes to standard error as "brundal: <file>: <cause>" (brundal_report),
// except the answers to --help and --version, which go to standard output.
// It only words the facts it is given: it reads no file and parses no
// argument.
#ifndef BRUNDAL_DIAGNOSTICS_H
#define BRUNDAL_DIAGNOSTICS_H

#include <cstdint>
#include <string>
#include <vector>

struct gif_anim;
struct gif_load_status;

// One diagnostic line on standard error, "brundal: <file>: <cause>", after
// what standard output holds so far.
void brundal_report(const char *file, const char *cause);

// The usage line, one line per argument and where the manual is, on
// standard output.
void brundal_print_help();

// "brundal X.Y.Z" on standard output.
void brundal_print_version();

// Why the reader could not load a file, in words: the operating system's
// reason where there is one, the pixels needed and the limit for a file over
// the limit; for a file cut short, whether it was empty or starts as a GIF,
// from the header facts of the status.
std::string brundal_load_failure_cause(const gif_load_status &status);

// Reports that the command line names no GIF file: the usage line on
// standard output, the report on standard error.
void brundal_report_missing_argument();

// Reports a value of BRUNDAL_THREADS that gives no count, with the count the
// run uses instead.
void brundal_report_refused_threads(const std::string &value, uint32_t threads);

// What the warnings look at besides the animation: how the file begins (the
// reader's header facts) and the transparent index the run uses (the run
// plan's).
struct brundal_input_facts {
  bool gif_signature = true;  // the file starts with "GIF87a" or "GIF89a"
  // The colour index the screen shows where no image has drawn (the
  // background index with a global colour table, else 0); -1 when unknown.
  int bare_screen_colour = -1;
  // The transparent index argument as the run uses it; -1 when the command
  // line gives none (no second argument, or more than two arguments).
  // `index_given` is set when exactly one index argument is there, even one
  // that means no colour (-1, 300).
  int16_t transparent = -1;
  bool index_given = false;
  // What the reader met of a damaged file (its walk facts): the images the
  // file announces, and the frame whose data the file ends inside (-1: none).
  int32_t images_announced = 0;
  int32_t cut_frame = -1;
  // The run shows the frames as the GIF shows them (--coalesce).
  bool coalesce = false;
};

// The warnings, one line per kind (without the "brundal: <file>: " prefix),
// in the order they are printed:
// - the file does not start with a GIF signature;
// - the file ends inside a frame's image data;
// - images the file announces are never reached;
// - frames whose own colour table differs from the first table in colours
//   they show are re-coloured through the first table;
// - images that are not the logical screen's size at (0, 0) are written at
//   their own size from (0, 0);
// - the GIF marks a transparent colour and the run makes no pixel, or a
//   different colour, transparent.
// Each of the last three ends by naming --coalesce, which shows the frames
// as the GIF shows them; a --coalesce run (facts.coalesce) has none of
// them, and instead warns when the frames show more colours than one
// source palette holds. `gif_path` goes into the command lines proposed.
std::vector<std::string> brundal_input_warnings(const gif_anim &anim,
                                                const brundal_input_facts &facts,
                                                const char *gif_path);

// Prints brundal_input_warnings on standard error.
void brundal_warn_about_input(const char *gif_path, const gif_anim &anim,
                              const brundal_input_facts &facts);

// The cause reported when the file holds no image, so no frame is written.
extern const char *const BRUNDAL_NO_IMAGE_CAUSE;

// `text` as one word of a POSIX shell command line: unchanged when it holds
// only characters that need no quoting, else in single quotes.
std::string brundal_shell_word(const std::string &text);

#endif
