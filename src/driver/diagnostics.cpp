/*
 * Turns facts gathered elsewhere about a run into sentences for the person at the console. The
 * load failure path maps a status to one cause string. The warning path runs from
 * brundal_warn_about_input through brundal_input_warnings, which asks one helper per kind of
 * problem and keeps the non-empty answers. An empty string from a helper therefore means there is
 * nothing to say. Building the text is kept apart from printing it, and the warnings leave through
 * brundal_report. Frame numbers in the texts count from 0, as the frames array does.
 */
#include "diagnostics.h"

#include <allegro.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "gif_anim.h"
#include "platform.h"

#ifndef BRUNDAL_VERSION
#error "BRUNDAL_VERSION must be defined by the build (the project's version)"
#endif

// Worded to follow the file's name and a colon. The extern declaration in the header gives this
// constant external linkage, which a const at namespace scope would otherwise lack.
const char *const BRUNDAL_NO_IMAGE_CAUSE = "holds no image, so no frame file was written";

// Console text: a console that takes no more of it has nowhere to be told
// so, and the run's outcome does not depend on it, so write and flush
// failures are let go.
void brundal_report(const char *file, const char *cause) {
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "brundal: %s: %s\n", file, cause);
  (void)std::fflush(stderr);
}

void brundal_print_version() {
  std::printf("brundal %s\n", BRUNDAL_VERSION);
  (void)std::fflush(stdout);
}

void brundal_print_help() {
  // This text is printf's format string, so a percent sign added to it must be doubled.
  std::printf(
      "syntaxe : brundal.exe <file.gif>\n"
      "  <file.gif>           the GIF; its frames become gif_frameNNN.pcx in pal.pcx's colours\n"
      "  [transparent index]  the GIF colour that becomes transparent (target colour 0)\n"
      "  --coalesce           before <file.gif>: every frame as the GIF shows it, the whole\n"
      "                       screen in each image's own colours, its transparency kept\n"
      "  -h, --help           print this help and exit\n"
      "  --version            print the version and exit\n"
      "The manual: man brundal (or man -l man/brundal.1 in the source folder)\n");
  (void)std::fflush(stdout);
}

// The usage line is flushed before the report is written, so the two keep their order when both
// streams go to the same console.
void brundal_report_missing_argument() {
  std::printf("syntaxe : brundal.exe <file.gif>\n");
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "brundal: no GIF file given (brundal --help lists the arguments)\n");
  (void)std::fflush(stderr);
}

void brundal_report_refused_threads(const std::string &value, uint32_t threads) {
  const std::string cause = "\"" + value + "\" is not a positive whole number; the machine's " +
                            std::to_string(threads) +
                            (threads == 1 ? " thread is" : " threads are") + " used";
  brundal_report("BRUNDAL_THREADS", cause.c_str());
}

namespace {

// An os_error of 0 means the system gave no reason, and the caller's own wording is used.
std::string os_reason(int os_error, const char *without_one) {
  return os_error != 0 ? brundal_error_text(os_error) : without_one;
}

}  // namespace

std::string brundal_load_failure_cause(const gif_load_status &status) {
  switch (status.error) {
    case gif_load_error::none:
      return "cannot be read as a GIF";
    case gif_load_error::cannot_open:
      return os_reason(status.os_error, "cannot be opened");
    case gif_load_error::cannot_read:
      return os_reason(status.os_error, "cannot be read");
    case gif_load_error::truncated_header:
      // The tests run from least to most data: no bytes at all, then bytes without a signature,
      // and only then a real GIF start that breaks off.
      if (status.header.bytes_read == 0) return "the file is empty";
      if (!status.header.gif_signature)
        return "not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"), and too short "
               "to be read as one";
      return "cut short: it ends inside its GIF header, screen descriptor or global colour table";
    case gif_load_error::too_large:
      // A zero in either number means the figures are not there to quote, so the sentence goes
      // without them.
      if (status.pixels_needed == 0 || status.pixel_limit == 0)
        return "too large: its logical screen and images need more pixels than the reader's "
               "limit";
      return "too large: its logical screen and images need " +
             std::to_string(status.pixels_needed) + " pixels, more than the limit of " +
             std::to_string(status.pixel_limit);
    case gif_load_error::no_memory:
      return "not enough memory to read it";
  }
  // Reached only by a value that is none of the cases above; it also gives the function a result
  // on every path.
  return "cannot be read as a GIF";
}

std::string brundal_shell_word(const std::string &text) {
  // Characters outside this list cause quoting, including spaces, the tilde and non-ASCII bytes. A
  // character the shell treats specially must not be added here.
  static const char plain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+./,:=@%";
  // An empty word needs quotes too, since the shell would otherwise drop the argument. It comes
  // out as two single quotes.
  bool needs_quotes = text.empty();
  // strchr also finds the terminating zero of the list, so a zero byte in the text is tested for
  // separately.
  for (char c : text)
    if (c == '\0' || std::strchr(plain, c) == nullptr) needs_quotes = true;
  if (!needs_quotes) return text;
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
  // escaped quote and opens it again: it's.gif becomes 'it'\''s.gif'.
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

namespace {

constexpr size_t LISTED_FRAMES = 5;

std::string frames_phrase(int32_t count) {
  return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

// "frames 1, 2, 3" or "frames 1, 2, 3, 4, 5 and 7 more".
std::string frame_list(const std::vector<int32_t> &frames) {
  std::string text = frames.size() == 1 ? "frame " : "frames ";
  for (size_t i = 0; i < frames.size() && i < LISTED_FRAMES; ++i)
    text += (i ? ", " : "") + std::to_string(frames[i]);
  if (frames.size() > LISTED_FRAMES)
    text += " and " + std::to_string(frames.size() - LISTED_FRAMES) + " more";
  return text;
}

// Whether frame's own table gives any colour index its bitmap shows another
// colour than the first table does: only then does re-colouring it through
// the first table change what it shows.
bool own_table_changes_colours(const gif_anim &anim, const gif_frame &frame) {
  // Index 0 is the first table itself and a negative one names no table. Past this line there are
  // at least two tables, so both lookups below stay in range.
  if (frame.pal <= 0 || frame.pal >= anim.num_palettes) return false;
  const uint8_t *own = anim.palettes[frame.pal];
  const uint8_t *first = anim.palettes[0];
  // 768 bytes are 256 colours of 3 bytes; identical tables need no look at the pixels.
  if (std::memcmp(own, first, 768) == 0) return false;
  // Without a bitmap the colours shown can't be known, so tables that differ are taken to matter.
  if (frame.bmp == nullptr) return true;
  bool shown[256] = {};
  for (int y = 0; y < frame.bmp->h; ++y)
    for (int x = 0; x < frame.bmp->w; ++x) shown[frame.bmp->line[y][x]] = true;
  for (size_t i = 0; i < 256; ++i)
    if (shown[i] && std::memcmp(own + 3 * i, first + 3 * i, 3) != 0) return true;
  return false;
}

std::string own_table_warning(const gif_anim &anim) {
  std::vector<int32_t> frames;
  for (int32_t i = 0; i < anim.num_frames; ++i)
    if (own_table_changes_colours(anim, anim.frames[i])) frames.push_back(i);
  if (frames.empty()) return "";
  const bool one = frames.size() == 1;
  return "warning: " + frames_phrase(static_cast<int32_t>(frames.size())) +
         (one ? " carries its" : " carry their") + " own colour table (" + frame_list(frames) +
         ") but " + (one ? "is" : "are") +
         " re-coloured through the first table, so colours come out wrong where the tables "
         "differ";
}

// Counts the images that do not cover the screen exactly and describes the first of them. A 20x10
// image at (0,0) on a 40x30 screen counts, and so does a 40x30 image at (1,0).
std::string placement_warning(const gif_anim &anim) {
  int32_t count = 0;
  const gif_frame *example = nullptr;
  for (int32_t i = 0; i < anim.num_frames; ++i) {
    const gif_frame &f = anim.frames[i];
    if (f.pos[0] == 0 && f.pos[1] == 0 && f.w == anim.width && f.h == anim.height) continue;
    if (example == nullptr) example = &f;
    ++count;
  }
  if (count == 0) return "";
  const gif_frame &f = *example;
  // The example points into the frames array, so its distance from the start is the frame's
  // number.
  const std::string number = std::to_string(example - anim.frames);
  return "warning: " + std::to_string(count) + (count == 1 ? " image is" : " images are") +
         " not the logical screen's " + std::to_string(anim.width) + "x" +
         std::to_string(anim.height) + " at (0,0) (frame " + number + ": " +
         std::to_string(f.w) + "x" + std::to_string(f.h) + " at (" + std::to_string(f.pos[0]) +
         "," + std::to_string(f.pos[1]) + ")); each is written at its own size from (0,0), not " +
         "where it sits on the screen";
}

struct marked_transparency {
  int32_t frames = 0;        // frames that mark a transparent colour
  int colour = -1;           // the colour most of them mark
  int32_t colour_frames = 0; // how many mark that one
  std::vector<bool> marked = std::vector<bool>(256, false);
};

// The map runs through the colours in ascending order and only a strictly larger count replaces
// the best, so a tie goes to the lowest index: colours 3 and 7 in two frames each give 3.
marked_transparency marked_colours(const gif_anim &anim) {
  marked_transparency m;
  std::map<int, int32_t> count;
  for (int32_t i = 0; i < anim.num_frames; ++i) {
    const int t = anim.frames[i].trans;
    // Values outside 0 to 255 mark no colour; skipping them also keeps the index into marked in
    // range.
    if (t < 0 || t > 255) continue;
    ++m.frames;
    ++count[t];
    m.marked[static_cast<size_t>(t)] = true;
  }
  for (const auto &c : count)
    if (c.second > m.colour_frames) {
      m.colour = c.first;
      m.colour_frames = c.second;
    }
  return m;
}

// A frame's transparent pixels leave the screen as it was: over an earlier
// frame that frame shows, as it should; where no image has drawn, the bare
// screen's colour. That colour, not the marked one, is the index that makes
// those pixels target colour 0, so it is the one proposed.
std::string transparency_warning(const gif_anim &anim, const brundal_input_facts &facts,
                                 const char *gif_path) {
  const marked_transparency m = marked_colours(anim);
  if (m.frames == 0) return "";
  const bool index_used = facts.transparent >= 0 && facts.transparent <= 255;
  // An index that means no colour (-1, 300) asks for none on purpose.
  if (facts.index_given && !index_used) return "";
  const bool bare_known = facts.bare_screen_colour >= 0;
  const int proposed = bare_known ? facts.bare_screen_colour : m.colour;
  // With the bare colour known, only that index silences the warning: if it is 0 and the frames
  // mark 5, a run given 5 is still told to use 0. With it unknown, any index that some frame marks
  // is accepted.
  if (index_used && (facts.transparent == proposed ||
                     (!bare_known && m.marked[static_cast<size_t>(facts.transparent)])))
    return "";

  const std::string marked = "colour " + std::to_string(m.colour);
  std::string marks = frames_phrase(m.frames) + (m.frames == 1 ? " marks " : " mark ");
  // When the frames disagree, the commonest colour is named with its share, as in "3 frames mark a
  // transparent colour (colour 5 in 2 of them)".
  if (m.colour_frames == m.frames)
    marks += marked + " as transparent";
  else
    marks += "a transparent colour (" + marked + " in " + std::to_string(m.colour_frames) +
             " of them)";
  std::string text = "warning: ";
  if (!index_used)
    text += marks + ", but no transparent index was given, so no pixel is transparent";
  else if (facts.transparent == m.colour)
    text += "transparent index " + std::to_string(facts.transparent) + " is the colour " +
            frames_phrase(m.colour_frames) + (m.colour_frames == 1 ? " marks" : " mark") +
            " as transparent";
  else
    text += "transparent index " + std::to_string(facts.transparent) + " was given, but " + marks;

  const std::string command =
      "brundal " + brundal_shell_word(gif_path) + " " + std::to_string(proposed);
  // Past this line the bare screen's colour is known and differs from the commonest marked one, so
  // the text must explain why another index is proposed.
  if (proposed == m.colour) return text + "; to make those pixels transparent: " + command;
  const std::string bare = "colour " + std::to_string(proposed);
  return text + (index_used && facts.transparent == m.colour ? ", but" : ";") +
         " where they leave the screen bare it shows " + bare + ", not " + marked +
         "; to make that transparent, with every opaque pixel of " + bare + ": " + command;
}

}  // namespace

namespace {

// A damaged file is read as far as it goes; what that cost is said once.
std::string cut_data_warning(const brundal_input_facts &facts) {
  if (facts.cut_frame < 0) return std::string();
  const std::string frame = std::to_string(facts.cut_frame);
  return "warning: the file ends inside frame " + frame + "'s image data; frames from " + frame +
         " on are drawn as far as the data goes";
}

std::string unreached_images_warning(const gif_anim &anim, const brundal_input_facts &facts) {
  // Numbering from 0 makes the count reached also the first missing frame: 10 announced and 7
  // reached gives "frames from 7 on are missing".
  if (facts.images_announced <= anim.num_frames) return std::string();
  const std::string reached = std::to_string(anim.num_frames);
  return "warning: the file announces " + std::to_string(facts.images_announced) +
         " images, but only " + reached + (anim.num_frames == 1 ? " is" : " are") +
         " reached; frames from " + reached + " on are missing";
}

}  // namespace

// Signature and damage warnings come first and apply to both kinds of run. gif_path must not be
// null, as a run without coalescing makes a std::string of it.
std::vector<std::string> brundal_input_warnings(const gif_anim &anim,
                                                const brundal_input_facts &facts,
                                                const char *gif_path) {
  std::vector<std::string> warnings;
  if (!facts.gif_signature)
    warnings.push_back(
        "warning: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"); read as "
        "one all the same");
  for (const std::string &w : {cut_data_warning(facts), unreached_images_warning(anim, facts)})
    if (!w.empty()) warnings.push_back(w);
  if (facts.coalesce) {
    // The frames are what the GIF shows: nothing of its tables, places or
    // transparency is lost, only colours beyond what one palette holds.
    if (anim.coalesced && anim.source.reduced)
      warnings.push_back("warning: the frames show " + std::to_string(anim.source.shown_colours) +
                         " colours; reduced to 255 source colours before re-colouring");
    // Leaving here keeps the advice to use --coalesce out of a run that already does.
    return warnings;
  }
  const std::string remedy = "; brundal --coalesce " + brundal_shell_word(gif_path) +
                             " shows the frames as the GIF shows them";
  // The braces build the three texts in the order written, which is the order they are printed in.
  for (const std::string &w : {own_table_warning(anim), placement_warning(anim),
                               transparency_warning(anim, facts, gif_path)})
    if (!w.empty()) warnings.push_back(w + remedy);
  return warnings;
}

void brundal_warn_about_input(const char *gif_path, const gif_anim &anim,
                              const brundal_input_facts &facts) {
  for (const std::string &warning : brundal_input_warnings(anim, facts, gif_path))
    brundal_report(gif_path, warning.c_str());
}
