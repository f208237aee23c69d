/*
 * Builds inputs for the end-to-end tests, runs the program on them and judges what comes back.
 * Palettes become PCX bytes in a temporary folder, the run starts there without display variables,
 * and its result holds both output streams and the status. Texts are compared after mask_run_text
 * replaces pointers and timings, which differ between runs, with the same placeholders that the
 * expected-text builders print. Expected values come from arithmetic here or from gifsicle and
 * Pillow, not from the program. expect_orderly_end joins these pieces into one verdict on a run.
 */
#include "driver_fixtures.h"

#include "diagnostic_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace drv {

// ------------------------------------------------------------ the palette

std::vector<rgb> test_palette() {
  std::vector<rgb> palette(256);
  // Red holds the low six bits of the index and green its top two, so no two entries are equal.
  // Entry 70 is {4 * 6, 84 * 1, 4 * 30} = {24, 84, 120}, since 70 * 37 = 2590 and 2590 & 63 = 30.
  for (size_t i = 0; i < 256; ++i)
    palette[i] = {static_cast<uint8_t>(4 * (i & 63)), static_cast<uint8_t>(84 * (i >> 6)),
                  static_cast<uint8_t>(4 * ((i * 37) & 63))};
  return palette;
}

std::vector<unsigned char> palette_pcx(const std::vector<rgb> &palette) {
  // The file comes to 128 header bytes, 2 pixel bytes, 1 marker and 768 palette bytes, 899 in all.
  // Fields not set below stay 0.
  std::vector<unsigned char> out(128, 0);
  out[0] = 10;  // manufacturer
  out[1] = 5;   // version 3.0 and later: 256-colour palette at the end
  out[2] = 1;   // run-length encoding
  out[3] = 8;   // bits per pixel
  // xmin, ymin, xmax, ymax all 0: one pixel
  out[12] = 72;  // resolution
  out[14] = 72;
  out[65] = 1;  // planes
  out[66] = 2;  // bytes per line, even
  out[68] = 1;  // colour palette
  // A byte below 0xC0 stands for itself in the run-length coding, so two zeros fill the two bytes
  // per line declared above.
  out.push_back(0);  // the pixel, and the padding byte of the line
  out.push_back(0);
  out.push_back(0x0C);
  for (size_t i = 0; i < 256; ++i) {
    // A short palette is filled up with black and entries past 256 are dropped, because the marker
    // has to sit exactly 769 bytes before the end of the file.
    const rgb c = i < palette.size() ? palette[i] : rgb{0, 0, 0};
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

uint8_t library_round_trip(uint8_t channel) {
  // The top two of the six kept bits are copied into the low two, so a multiple of 4 can still
  // change: 84 gives 21 and comes back as 85, and 252 gives 63 and comes back as 255.
  const unsigned v = channel >> 2;
  return static_cast<uint8_t>((v << 2) | (v >> 4));
}

std::vector<uint8_t> round_trip_palette(const std::vector<uint8_t> &palette768) {
  std::vector<uint8_t> out;
  for (uint8_t c : palette768) out.push_back(library_round_trip(c));
  return out;
}

// Red, green and blue of each colour follow one another, the flat layout round_trip_palette takes.
std::vector<uint8_t> flatten(const std::vector<rgb> &palette) {
  std::vector<uint8_t> out;
  for (const rgb &c : palette) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// ------------------------------------------------------ running the program

std::string work_dir_with_palette(const std::vector<unsigned char> &pal_pcx) {
  const std::string dir = test_support::make_temp_dir();
  // With no bytes given the file is left out altogether, which is not the same test as an empty
  // pal.pcx.
  if (!pal_pcx.empty()) test_support::write_file(dir + "/pal.pcx", pal_pcx);
  return dir;
}

std::string example_gif() { return test_support::example_dir() + "/anim.gif"; }
std::string example_palette() { return test_support::example_dir() + "/pal.pcx"; }

test_support::run_result run_brundal(const std::vector<std::string> &args, const std::string &dir,
                                     bool merge_stderr, int timeout_seconds) {
  test_support::run_options options;
  options.timeout_seconds = timeout_seconds;
  options.merge_stderr = merge_stderr;
  // Passing a run_options selects the other overload, so both forms drop the display variables in
  // one place.
  return run_brundal(args, dir, options);
}

namespace {
std::vector<std::string> brundal_argv(const std::vector<std::string> &args, const std::string &binary) {
  std::vector<std::string> argv = {binary.empty() ? test_support::brundal_binary() : binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
void without_display(test_support::run_options *options) {
  // Appended rather than assigned, so variables the caller already asked to unset stay in the
  // list.
  options->unset_env.insert(options->unset_env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"});
}
}  // namespace

test_support::run_result run_brundal(const std::vector<std::string> &args, const std::string &dir,
                                     test_support::run_options options,
                                     const std::string &binary) {
  // The options were taken by value, so this addition does not reach the caller's copy.
  without_display(&options);
  return test_support::run_program(brundal_argv(args, binary), dir, options);
}

test_support::started_program start_brundal(const std::vector<std::string> &args,
                                            const std::string &dir,
                                            test_support::run_options options) {
  without_display(&options);
  return test_support::start_program(brundal_argv(args, ""), dir, options);
}

// Walks the run-length data as a decoder would, counting pixels without storing them, and returns
// the first fault met.
std::string pcx_fault(const std::vector<unsigned char> &file) {
  constexpr size_t HEADER = 128, PALETTE = 1 + 768;
  // This must come first: the fixed header offsets read below and the subtraction that gives
  // data_end both rely on the file being this long.
  if (file.size() < HEADER + PALETTE) return "shorter than a header and a palette";
  // Low byte first: the bytes 0x05 0x01 read as 261. The shift binds tighter than the |.
  auto u16 = [&](size_t at) { return static_cast<unsigned>(file[at] | file[at + 1] << 8); };
  if (file[0] != 0x0A || file[2] != 1 || file[3] != 8 || file[65] != 1)
    return "not an 8-bit run-length PCX with one plane";
  // A frame 0 pixels high has its bottom edge at -1, that is 65535; no GIF
  // image is 65536 pixels high.
  const size_t height = ((u16(10) - u16(6) + 1u) & 0xFFFF);
  // The library writes one byte for each row of a frame 0 pixels wide.
  const size_t expected = std::max<size_t>(u16(66), 1) * height;
  // The palette block is located from the end of the file, so the pixel data has to fill exactly
  // the space between it and the header.
  const size_t data_end = file.size() - PALETTE;
  size_t at = HEADER, decoded = 0;
  while (at < data_end && decoded < expected) {
    const unsigned char b = file[at++];
    // Two high bits set mean a run: the low six bits are its length and the next byte its value.
    // 0xC5 0x07 counts as 5 pixels in 2 bytes.
    if ((b & 0xC0) == 0xC0) {
      // Without this check a run cut off here would take the palette marker as its value.
      if (at == data_end) return "run without its value";
      ++at;
      decoded += b & 0x3F;
    } else {
      ++decoded;
    }
  }
  // Catches both data that ends early and a last run that overshoots the expected size.
  if (decoded != expected) return "pixel data of the wrong length";
  if (at != data_end) return "bytes between the pixels and the palette";
  if (file[data_end] != 0x0C) return "no palette marker";
  return "";
}

std::vector<std::string> folder_entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no defined order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool folder_takes_unnamed_files(const std::string &dir) {
  // O_TMPFILE creates a file with no entry in the folder, so closing it leaves nothing behind. A
  // failure for another reason, such as a folder that does not exist, also gives false.
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An unnamed file's descriptor reads as "<folder>/#<inode> (deleted)".
std::vector<std::string> unnamed_files_held(int pid, const std::string &dir) {
  // The links in /proc show resolved paths, so a folder reached through a symbolic link would not
  // match without canonical().
  const std::string prefix = std::filesystem::canonical(dir).string() + "/#";
  const std::string mark = " (deleted)";
  std::vector<std::string> held;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds)) {
    // The process may close a descriptor between the listing and this read. The error code turns
    // that into a skipped entry instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind(prefix, 0) != 0 || target.size() < mark.size() ||
        target.compare(target.size() - mark.size(), mark.size(), mark) != 0)
      continue;
    // The /proc path is kept, not the link's target, because the target names nothing that could
    // be opened.
    held.push_back(entry.path().string());
  }
  return held;
}

std::vector<std::string> output_files(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &n : folder_entries(dir))
    if (n.rfind("gif_frame", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".pcx")
      names.push_back(n);
  return names;
}

void remove_outputs(const std::string &dir) {
  // remove_all also takes away a folder that bears a frame's name, even one with content. The
  // names were collected beforehand, so deleting does not disturb a listing in progress.
  for (const std::string &n : output_files(dir)) fs::remove_all(dir + "/" + n);
}

std::string frame_file_name(int index) {
  char name[32];
  // Three digits are a minimum: 7 gives gif_frame007.pcx, 1000 gives gif_frame1000.pcx.
  std::snprintf(name, sizeof name, "gif_frame%03d.pcx", index);
  return name;
}

// ------------------------------------------------------------ console text

namespace {
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer results are cut at 511 characters, so text of unbounded length, such as a path, must
  // not go through here; dcc_line joins strings instead.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Each line keeps its newline and a last piece without one is kept too, so joining the parts gives
// the text back: "a\nb" becomes "a\n" and "b". No part is empty.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));  // with its '\n'
    start = end + 1;
  }
  return lines;
}

// A timing line: its two numbers, when the line is exactly the format's.
bool parse_timing_line(const std::string &line, unsigned long *ticks, unsigned long *seconds) {
  static const std::string head = "timing of dithering = ";
  if (line.rfind(head, 0) != 0 || line.size() > 200) return false;
  unsigned long t = 0, s = 0;
  // sscanf is lenient: it accepts extra blanks and leading zeros, and returns 2 even when the
  // words after the second number differ.
  if (std::sscanf(line.c_str(), "timing of dithering = %lu 1/100th of a second = %lu seconds", &t, &s) != 2)
    return false;
  // Printing the numbers again and comparing makes the match exact: 007 would come back as 7 and
  // be refused, as would a line without its newline.
  if (line != format("timing of dithering = %lu 1/100th of a second = %lu seconds\n", t, s)) return false;
  *ticks = t;
  *seconds = s;
  return true;
}

// Reads the line of `text` at `*at` with `scan` and advances past it when the
// line is exactly `print` applied to the numbers read.
template <class... Ints>
bool take_line(const std::string &text, size_t *at, const char *scan, const char *print, Ints *...values) {
  const size_t end = text.find('\n', *at);
  if (end == std::string::npos) return false;
  const std::string line = text.substr(*at, end - *at + 1);
  if (std::sscanf(line.c_str(), scan, values...) != static_cast<int>(sizeof...(Ints))) return false;
  // The reprint enforces the padding that scanning ignores: "frame 7" scans well but differs from
  // "frame   7". On failure `*at` stays put, though the values may already be overwritten.
  if (line != format(print, *values...)) return false;
  *at = end + 1;
  return true;
}
}  // namespace

std::string size_report(int num_frames, int num_palettes) {
  // Two frames and one palette give 24 + 48 + 768 = 840. The sums are made in long long so that
  // large counts do not overflow an int.
  const long long frames = 24LL * num_frames, palettes = 768LL * num_palettes;
  return format("num_frames   = %d\nnum_palettes = %d\ntotal size   = 24 + %lld + %lld = %lld\n",
                num_frames, num_palettes, frames, palettes, 24 + frames + palettes);
}

std::string frame_report(const std::vector<frame_facts> &frames) {
  std::string text;
  for (size_t i = 0; i < frames.size(); ++i) {
    const frame_facts &f = frames[i];
    // Frames are numbered from 0 here and from 1 in progress_text.
    text += format("\nframe %3d\n", static_cast<int>(i));
    text += format("   .pos   = %3d, %3d\n", f.x, f.y);
    text += format("   .w, h  = %3d, %3d\n", f.w, f.h);
    text += format("   .pal   = %d\n", f.pal);
    text += format("   .trans = %d\n", f.trans);
    text += format("   .delay = %d\n", f.delay);
    // Written in masked form, so the program's output must pass through mask_run_text before it is
    // compared with this.
    text += "   .bmp   = 0x<ptr>\n";
  }
  return text;
}

std::string dcc_line(const std::string &gif_path) {
  return "\ndcc dithering the gif <" + gif_path + ">\n";
}

std::string masked_timing_line() {
  return "timing of dithering = <t> 1/100th of a second = <s> seconds\n";
}

std::string progress_text(int num_frames) {
  // With 0 frames the heading and the timing line still appear, with nothing between them.
  std::string text = format("\nAnimation is %d frames\n", num_frames);
  for (int i = 1; i <= num_frames; ++i) text += format("dithering frame %3d / %3d\n", i, num_frames);
  return text + masked_timing_line();
}

std::string mask_run_text(const std::string &text) {
  static const std::string pointer_prefix = "   .bmp   = 0x";
  std::string out;
  for (const std::string &line : split_lines(text)) {
    // A line cut off before its newline is left as it is, so a truncated report still shows up as
    // a difference.
    if (line.rfind(pointer_prefix, 0) == 0 && line.back() == '\n')
      out += pointer_prefix + "<ptr>\n";
    else if (unsigned long t, s; parse_timing_line(line, &t, &s))
      out += masked_timing_line();
    else
      out += line;
  }
  return out;
}

// Needs the raw text: a line already masked holds no numbers and is passed over.
std::vector<std::pair<unsigned long, unsigned long>> timing_values(const std::string &text) {
  std::vector<std::pair<unsigned long, unsigned long>> values;
  for (const std::string &line : split_lines(text)) {
    unsigned long t = 0, s = 0;
    if (parse_timing_line(line, &t, &s)) values.emplace_back(t, s);
  }
  return values;
}

// Sorts the run into one of three endings by its standard output, then holds status, streams and
// files to that ending. The folder must hold no gif_frame entries before the run, since any found
// are taken as its outputs. A failed ASSERT leaves only this function; the calling test goes on.
void expect_orderly_end(const test_support::run_result &r, const std::string &dir) {
  ASSERT_FALSE(r.timed_out) << "the run did not end in time";
  ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << " (-1: killed)";
  const std::vector<std::string> files = output_files(dir);
  // Whatever was written is whole, and no temporary file is left behind.
  for (const std::string &name : folder_entries(dir))
    EXPECT_FALSE(name.rfind("gif_frame", 0) == 0 &&
                 std::find(files.begin(), files.end(), name) == files.end())
        << "left behind: " << name;
  for (const std::string &name : files)
    EXPECT_EQ(pcx_fault(test_support::read_file(dir + "/" + name)), "") << name;
  const std::string out = mask_run_text(r.out);
  // The size report: the pre-scan's counts.
  size_t at = 0;
  int counted = 0, slots = 0;
  // Only the two counts are read; the report is then rebuilt from them and compared whole, which
  // checks the total line too. `at` is set past the full report afterwards.
  const bool has_size = take_line(out, &at, "num_frames   = %d", "num_frames   = %d\n", &counted) &&
                        take_line(out, &at, "num_palettes = %d", "num_palettes = %d\n", &slots) &&
                        out.compare(0, size_report(counted, slots).size(), size_report(counted, slots)) == 0;
  if (has_size) at = size_report(counted, slots).size();
  // Our own lines on standard error: warnings before the dithering, at most
  // one failure line at the end.
  const diagnostic_lines diagnostics = split_diagnostics(r.err);
  const std::string timing = masked_timing_line();
  // A run counts as complete when the driver's line was printed and the timing line is the very
  // last thing on standard output.
  const bool complete = out.find("\ndcc dithering the gif <") != std::string::npos &&
                        out.size() >= timing.size() &&
                        out.compare(out.size() - timing.size(), timing.size(), timing) == 0;
  if (complete) {
    ASSERT_TRUE(has_size) << out;
    // The frame blocks, the driver's line, the colours report, the timing
    // line. A damaged file may hold fewer images than the pre-scan counted;
    // the animation then has only the frames that were read.
    int n = 0;
    // Each turn consumes one frame block. `p` starts one further on to skip the blank line's
    // newline, and `at` moves only when the whole block has matched.
    while (out.compare(at, 7, "\nframe ") == 0) {
      size_t p = at + 1;
      int index = 0, x = 0, y = 0, w = 0, h = 0, pal = 0, trans = 0, delay = 0;
      ASSERT_TRUE(take_line(out, &p, "frame %d", "frame %3d\n", &index) &&
                  take_line(out, &p, "   .pos   = %d, %d", "   .pos   = %3d, %3d\n", &x, &y) &&
                  take_line(out, &p, "   .w, h  = %d, %d", "   .w, h  = %3d, %3d\n", &w, &h) &&
                  take_line(out, &p, "   .pal   = %d", "   .pal   = %d\n", &pal) &&
                  take_line(out, &p, "   .trans = %d", "   .trans = %d\n", &trans) &&
                  take_line(out, &p, "   .delay = %d", "   .delay = %d\n", &delay) &&
                  out.compare(p, 20, "   .bmp   = 0x<ptr>\n") == 0)
          << out.substr(at, 300);
      ASSERT_EQ(index, n) << out.substr(at, 200);
      // 20 is the length of the masked pointer line, newline included, and 7 above that of
      // "\nframe ".
      at = p + 20;
      ++n;
    }
    EXPECT_LE(n, counted);
    const std::string rest = out.substr(at);
    static const std::string dcc = "\ndcc dithering the gif <";
    ASSERT_EQ(rest.compare(0, dcc.size(), dcc), 0) << rest;
    const size_t close = rest.find(">\n");
    ASSERT_NE(close, std::string::npos) << rest;
    std::set<int> used;
    EXPECT_TRUE(parse_colours_report(rest, &used)) << rest;
    // Parsing yields the set of colours; printing that set again and comparing proves there is
    // nothing extra between the driver's line and the timing line.
    EXPECT_EQ(rest.substr(close + 2), colours_report(used) + masked_timing_line());
    EXPECT_EQ(mask_run_text(diagnostics.rest), progress_text(n));
    if (n == 0) {
      // Nothing to write: the run fails, saying so.
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(diagnostics.reports.size(), 1u) << r.err;
      const std::string &line = diagnostics.reports[0];
      const std::string cause = std::string(": ") + NO_IMAGE_CAUSE;
      EXPECT_TRUE(line.size() > cause.size() &&
                  line.compare(line.size() - cause.size(), cause.size(), cause) == 0)
          << line;
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(diagnostics.reports.empty()) << r.err;
    }
    // Taken from the unmasked streams. Both must report the same pair, with seconds rounded down:
    // 250 ticks go with 2 seconds.
    const auto out_times = timing_values(r.out), err_times = timing_values(r.err);
    EXPECT_EQ(out_times, err_times);
    for (const auto &t : out_times) EXPECT_EQ(t.second, t.first / 100);
    std::vector<std::string> expected_files;
    for (int i = 0; i < n; ++i) expected_files.push_back(frame_file_name(i));
    // By name, gif_frame1000.pcx comes before gif_frame101.pcx, so beyond 999 frames numeric order
    // is not the order output_files returns.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files, expected_files);
  } else if (out.find("\ndcc dithering the gif <") == std::string::npos) {
    // The loader failed: nothing of the driver's on standard output, at most
    // the size report, and one line on standard error that says why.
    EXPECT_EQ(r.status, 1);
    if (!out.empty()) {
      EXPECT_TRUE(has_size && out == size_report(counted, slots)) << out;
    }
    EXPECT_EQ(diagnostics.rest, "");
    EXPECT_TRUE(diagnostics.warnings.empty()) << r.err;
    EXPECT_EQ(diagnostics.reports.size(), 1u) << r.err;
    EXPECT_TRUE(files.empty());
  } else {
    // The driver's line was printed but the run did not complete, so standard output has to end
    // with the message of one of these stages.
    bool stage_message = false;
    for (const char *stage : {"find_boxes", "map_img2dcc", "dither_direction"}) {
      const std::string message = std::string("error in quorvel_") + stage + "()\n";
      if (out.size() >= message.size() && out.compare(out.size() - message.size(), message.size(), message) == 0)
        stage_message = true;
    }
    EXPECT_TRUE(stage_message) << out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(diagnostics.rest, "");
    EXPECT_EQ(diagnostics.reports.size(), 1u) << r.err;
    EXPECT_TRUE(files.empty());
  }
}

// ------------------------------------------------------ independent readers

gif_info gifsicle_info(const std::string &path) {
  // `ok` stays false on each early return, so a missing gifsicle looks the same to callers as a
  // file it rejects.
  gif_info info;
  const std::string gifsicle = test_support::find_on_path("gifsicle");
  if (gifsicle.empty()) return info;
  // gifsicle runs in the root folder, so `path` should be absolute.
  const auto r = test_support::run_program({gifsicle, "--info", path}, "/", 60);
  // Even a warning counts as failure, so the facts are used only for files gifsicle reads without
  // complaint.
  if (r.status != 0 || !r.err.empty()) return info;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    if (w.size() >= 3 && w[0] == "logical" && w[1] == "screen") {
      std::sscanf(w[2].c_str(), "%dx%d", &info.width, &info.height);
    } else if (w.size() >= 3 && w[0] == "global" && w[1] == "color") {
      info.global_table = true;
    } else if (w.size() >= 4 && w[0] == "+" && w[1] == "image") {
      frame_facts f;
      std::sscanf(w[3].c_str(), "%dx%d", &f.w, &f.h);
      // In "+ image #1 3x2 at 1,2" the fourth word is the size and the pair after "at" the
      // position. An image without "at" keeps 0,0, and one without "transparent" keeps -1.
      for (size_t i = 4; i + 1 < w.size(); ++i) {
        if (w[i] == "at") std::sscanf(w[i + 1].c_str(), "%d,%d", &f.x, &f.y);
        if (w[i] == "transparent") f.trans = std::stoi(w[i + 1]);
      }
      f.pal = 0;
      info.images.push_back(f);
      // Grows in step with `images`; loader_facts reads both with the same index.
      info.local_table.push_back(false);
    } else if (w.size() >= 3 && w[0] == "local" && w[1] == "color" && !info.images.empty()) {
      // Lines that follow an image line describe that image, so they change the last entry.
      info.local_table.back() = true;
    } else if (!info.images.empty()) {
      // stod stops at the unit after the number. Rounding matters: 0.29 * 100 falls just below 29
      // in floating point, and truncation would give 28.
      for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "delay") info.images.back().delay = static_cast<int>(std::lround(std::stod(w[i + 1]) * 100));
    }
  }
  info.ok = true;
  return info;
}

std::vector<frame_facts> loader_facts(const gif_info &info) {
  std::vector<frame_facts> facts = info.images;
  // With a global table, images with local flags no, yes, yes get slots 0, 1, 2. Without one, no,
  // yes gives -1 and 0.
  int next_slot = info.global_table ? 1 : 0;
  for (size_t i = 0; i < facts.size(); ++i)
    facts[i].pal = info.local_table[i] ? next_slot++ : (info.global_table ? 0 : -1);
  return facts;
}

int palette_slots(const gif_info &info) {
  // The 1 is counted whether or not a global table exists, so two local tables alone make 3 slots
  // although loader_facts numbers them 0 and 1.
  return 1 + static_cast<int>(std::count(info.local_table.begin(), info.local_table.end(), true));
}

bool colours_in_outputs(const std::string &dir, int num_frames, std::set<int> *colours) {
  std::vector<std::string> paths;
  for (int i = 0; i < num_frames; ++i) paths.push_back(dir + "/" + frame_file_name(i));
  colours->clear();
  for (const image_data &image : pillow_read(paths)) {
    // On false the set may already hold colours from earlier files, so it should not be used.
    if (!image.error.empty()) return false;
    colours->insert(image.pixels.begin(), image.pixels.end());
  }
  return true;
}

std::string expected_head_from_gifsicle(const std::string &gif_file, const std::string &gif_arg,
                                        int *num_frames) {
  // `gif_file` is the path gifsicle opens and `gif_arg` the text the program was given; they
  // differ when the program gets a name relative to its own folder. `*num_frames` is written only
  // on success.
  const gif_info info = gifsicle_info(gif_file);
  if (!info.ok) return std::string();
  *num_frames = static_cast<int>(info.images.size());
  return size_report(*num_frames, palette_slots(info)) + frame_report(loader_facts(info)) +
         dcc_line(gif_arg);
}

}  // namespace drv
