// The whole console text of a run, on each stream and interleaved, against
// what the report formats give for facts that gifsicle and Pillow find.
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

struct example_run {
  std::string dir;
  int frames = 0;
  std::string head;  // expected stdout up to the colours-used report
};

example_run prepare_example() {
  example_run e;
  e.dir = work_dir_with_palette(test_support::read_file(example_palette()));
  e.head = expected_head_from_gifsicle(example_gif(), example_gif(), &e.frames);
  return e;
}

}  // namespace

TEST(ConsoleText, ExampleRunPrintsExactlyTheReportsOnEachStream) {
  const example_run e = prepare_example();
  ASSERT_FALSE(e.head.empty()) << "gifsicle could not read the example";
  ASSERT_GT(e.frames, 1);
  const auto r = run_brundal({example_gif()}, e.dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The report lists exactly the colours in the written files: no colour
  // is transparent, so the walk writes every pixel of every frame.
  std::set<int> colours;
  ASSERT_TRUE(colours_in_outputs(e.dir, e.frames, &colours));
  EXPECT_EQ(mask_run_text(r.out), e.head + colours_report(colours) + masked_timing_line());
  // The example marks colour 0 transparent and the run gives no index: one
  // warning before the progress lines.
  const diagnostic_lines lines = split_diagnostics(r.err);
  EXPECT_EQ(lines.warnings.size(), 1u) << r.err;
  EXPECT_TRUE(lines.reports.empty()) << r.err;
  EXPECT_EQ(r.err.find("brundal: "), 0u) << r.err;
  EXPECT_EQ(mask_run_text(lines.rest), progress_text(e.frames));
  // The same tick count on both streams, and whole seconds rounded down.
  const auto out_times = timing_values(r.out), err_times = timing_values(r.err);
  ASSERT_EQ(out_times.size(), 1u);
  EXPECT_EQ(out_times, err_times);
  EXPECT_EQ(out_times[0].second, out_times[0].first / 100);
}

// Standard output is flushed after the driver's line, so the progress lines
// follow it; the colours-used report and the timing line reach standard
// output before the timing line reaches standard error.
TEST(ConsoleText, ExampleRunInterleavesStreamsInFlushOrder) {
  const example_run e = prepare_example();
  ASSERT_FALSE(e.head.empty());
  const auto r = run_brundal({example_gif()}, e.dir, /*merge_stderr=*/true);
  ASSERT_EQ(r.status, 0) << r.out;
  // The warning about the transparent index stands between the reader's
  // report and the driver's line.
  const diagnostic_lines lines = split_diagnostics(r.out);
  ASSERT_EQ(lines.warnings.size(), 1u) << r.out;
  const std::string reader_report = e.head.substr(0, e.head.size() - dcc_line(example_gif()).size());
  EXPECT_EQ(mask_run_text(r.out).substr(0, reader_report.size() + lines.warnings[0].size() + 1),
            reader_report + lines.warnings[0] + "\n");
  std::set<int> colours;
  ASSERT_TRUE(colours_in_outputs(e.dir, e.frames, &colours));
  std::string progress = progress_text(e.frames);
  progress.resize(progress.size() - masked_timing_line().size());
  EXPECT_EQ(mask_run_text(lines.rest),
            e.head + progress + colours_report(colours) + masked_timing_line() + masked_timing_line());
  const auto times = timing_values(r.out);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], times[1]);
}

// The GIF path is printed as given, whatever characters it holds.
TEST(ConsoleText, GifPathIsPrintedUnchanged) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  fs::create_directory(dir + "/odd dir %s");
  const std::string arg = "./odd dir %s/../odd dir %s/a %n%s%d.gif";
  fs::copy_file(example_gif(), dir + "/odd dir %s/a %n%s%d.gif");
  int frames = 0;
  const std::string head = expected_head_from_gifsicle(example_gif(), arg, &frames);
  ASSERT_FALSE(head.empty());
  const auto r = run_brundal({arg}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(mask_run_text(r.out).substr(0, head.size()), head);
  EXPECT_EQ(mask_run_text(split_diagnostics(r.err).rest), progress_text(frames));
}
