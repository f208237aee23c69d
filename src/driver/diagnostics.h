// What the program tells the person running it beyond its reports: the
// answers to --help and --version, why a run failed, and where the way the
// program re-colours an animation will not give what the GIF shows. Every
// line goes to standard error as "brundal: <file>: <cause>" (brundal_report),
// except the answers to --help and --version, which go to standard output.
#ifndef BRUNDAL_DIAGNOSTICS_H
#define BRUNDAL_DIAGNOSTICS_H

#include <cstdint>
#include <string>
#include <vector>

struct gif_anim;
struct gif_load_status;

// A first argument that asks about the program instead of naming a GIF.
enum class brundal_info_request { none, help, version };

// "-h" and "--help" ask for the help, "--version" for the version; any other
// text is a GIF path.
brundal_info_request brundal_info_request_of(const char *first_argument);

// Prints the usage line, one line per argument and where the manual is, or
// "brundal X.Y.Z", on standard output; returns the exit status (success).
int brundal_answer_info_request(brundal_info_request request);

// Why the reader could not load a file, in words: the operating system's
// reason where there is one, the pixels needed and the limit for a file over
// the limit; for a file cut short, whether it was empty or starts as a GIF,
// from the header facts of the status.
std::string brundal_load_failure_cause(const gif_load_status &status);

// Reports on standard error that the command line names no GIF file.
void brundal_report_missing_argument();

// Reports a failed load of `gif_path` on standard error.
void brundal_report_load_failure(const char *gif_path, const gif_load_status &status);

// What the warnings look at besides the animation: how the file begins and
// the transparent index the run uses.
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
  // The run shows the frames as the GIF shows them (--coalesce).
  bool coalesce = false;
};

// The warnings, one line per kind (without the "brundal: <file>: " prefix),
// in the order they are printed:
// - the file does not start with a GIF signature;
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

// Prints brundal_input_warnings on standard error for the run's animation
// and command line (`index_argument` null when the run uses no index).
void brundal_warn_about_input(const char *gif_path, const gif_anim &anim,
                              const gif_load_status &status, const char *index_argument,
                              bool coalesce = false);

// The cause reported when the file holds no image, so no frame is written.
extern const char *const BRUNDAL_NO_IMAGE_CAUSE;

// `text` as one word of a POSIX shell command line: unchanged when it holds
// only characters that need no quoting, else in single quotes.
std::string brundal_shell_word(const std::string &text);

#endif
