// What the end-to-end tests of the program share: GIF and palette files built
// byte by byte, the program run headless in a folder of its own, the console
// texts the program must print, and the output files read back by Pillow.
#ifndef DRIVER_FIXTURES_H
#define DRIVER_FIXTURES_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "colors_used_report.h"
#include "gif_builder.h"
#include "pillow_reader.h"
#include "test_support.h"

namespace drv {

// ---------------------------------------------------------------- GIF files
// The shared builder of every suite (gif_builder.h): a file as a record of
// frames, its colour type and build_gif.

using test_support::build_gif;
using test_support::full_image;
using test_support::gif_file;
using test_support::gif_image;
using test_support::rgb;

// ------------------------------------------------------------ the palette

// 256 distinct colours whose channels are multiples of 4, so that the 6-bit
// palette of the graphics library holds them exactly.
std::vector<rgb> test_palette();
// A 1x1 8-bit PCX image with a 256-colour palette (channels as given).
std::vector<unsigned char> palette_pcx(const std::vector<rgb> &palette);
// What a palette channel read from a PCX file becomes in a PCX the library
// writes: it keeps c / 4 and writes v as (v << 2) | (v >> 4).
uint8_t library_round_trip(uint8_t channel);
std::vector<uint8_t> round_trip_palette(const std::vector<uint8_t> &palette768);
std::vector<uint8_t> flatten(const std::vector<rgb> &palette);

// ------------------------------------------------------ running the program

// A fresh folder holding the given pal.pcx bytes (none when empty).
std::string work_dir_with_palette(const std::vector<unsigned char> &pal_pcx);
std::string example_gif();
std::string example_palette();

// Runs the program with these arguments in `dir`, without a display whatever
// the caller's environment holds.
test_support::run_result run_brundal(const std::vector<std::string> &args, const std::string &dir,
                                     bool merge_stderr = false, int timeout_seconds = 120);
// The same with more control over the child; `binary` replaces the program
// under test when not empty.
test_support::run_result run_brundal(const std::vector<std::string> &args, const std::string &dir,
                                     test_support::run_options options,
                                     const std::string &binary = "");
// The program started in `dir` as run_brundal starts it, for a test that acts
// on it while it runs; test_support::finish_program waits for it.
test_support::started_program start_brundal(const std::vector<std::string> &args,
                                            const std::string &dir,
                                            test_support::run_options options = {});
// Why the bytes are not a whole 8-bit PCX file (header, run-length pixel data
// of bytes-per-line times the height, palette marker and 768 palette bytes,
// nothing more), or "" when they are.
std::string pcx_fault(const std::vector<unsigned char> &file);
// Names (not paths) of the gif_frame*.pcx files in `dir`, sorted.
std::vector<std::string> output_files(const std::string &dir);
void remove_outputs(const std::string &dir);
// Every entry name of a folder, sorted.
std::vector<std::string> folder_entries(const std::string &dir);
std::string frame_file_name(int index);  // gif_frame%03i.pcx
// Whether the folder's file system makes files without a name (as the
// program's frame files are made where it can), asked of the system
// directly.
bool folder_takes_unnamed_files(const std::string &dir);
// The files without a name in `dir` that process `pid` holds open, as
// paths through which they can be read (/proc/<pid>/fd/<n>).
std::vector<std::string> unnamed_files_held(int pid, const std::string &dir);

// ------------------------------------------------------------ console text

struct frame_facts {
  int x = 0, y = 0, w = 0, h = 0;
  int pal = 0;
  int trans = -1;
  int delay = 0;
};

// The loader's size report and frame report, with every pointer as "<ptr>".
std::string size_report(int num_frames, int num_palettes);
std::string frame_report(const std::vector<frame_facts> &frames);
std::string dcc_line(const std::string &gif_path);
// The colours-used report (colors_used_report.h).
inline std::string colours_report(const std::set<int> &used) { return test_support::colors_used_report(used); }
// Timing line with both numbers as "<t>" and "<s>".
std::string masked_timing_line();
// Standard error of a run that reached the end: the "Animation is" line,
// one progress line per frame and the masked timing line.
std::string progress_text(int num_frames);

// Replaces the value of every "   .bmp   = 0x%p" line with "<ptr>" and the
// two numbers of every timing line with "<t>" and "<s>"; nothing else.
std::string mask_run_text(const std::string &text);
// The (ticks, seconds) of every timing line, in order.
std::vector<std::pair<unsigned long, unsigned long>> timing_values(const std::string &text);
// The colours marked in the colours-used report; false when the text holds
// no well-formed report (colors_used_report.h).
inline bool parse_colours_report(const std::string &text, std::set<int> *used) {
  return test_support::parse_colors_used_report(text, used);
}

// Checks that a run on input of unknown quality ended as one of the ways
// the program may end: success with its whole console text (warnings
// allowed) and one file per frame; a whole run on a file without images,
// which fails saying so; a loader failure with nothing printed by the driver
// on standard output, one line on standard error and nothing written; or a
// stage failure with its message and its line on standard error.
void expect_orderly_end(const test_support::run_result &r, const std::string &dir);

// The set of colours found in the files gif_frame000.pcx ... of `dir`, read
// by Pillow; false when one of the files cannot be read.
bool colours_in_outputs(const std::string &dir, int num_frames, std::set<int> *colours);

// The standard output that a run on a GIF up to the colours-used report must
// print, worked out from gifsicle's findings about the file at `gif_file`:
// the size report, the frame report and the driver's line with `gif_arg`.
// Empty when gifsicle cannot read the file.
std::string expected_head_from_gifsicle(const std::string &gif_file, const std::string &gif_arg,
                                        int *num_frames);

// ------------------------------------------------------ independent readers

// Pillow's readings (pillow_reader.h).
using test_support::image_data;
using test_support::pillow_gif_frames_rgb;
using test_support::pillow_read;

// What gifsicle --info reports of a GIF file.
struct gif_info {
  bool ok = false;
  int width = 0, height = 0;
  bool global_table = false;
  std::vector<frame_facts> images;  // pal: 1 for a local table, else 0
  std::vector<bool> local_table;
};
gif_info gifsicle_info(const std::string &path);
// The frame facts the loader reports, worked out from gifsicle's findings:
// palette slots are given in file order after the global table.
std::vector<frame_facts> loader_facts(const gif_info &info);
int palette_slots(const gif_info &info);

}  // namespace drv

#endif
