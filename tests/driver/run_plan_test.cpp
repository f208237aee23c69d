// The run plan as the command line and the environment make it: the mode,
// the GIF path, the transparent index and whether one was given, the thread
// count, and where a test of interrupts stops the run, read once before
// anything runs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "run_plan.h"

namespace {

brundal_run_plan plan_of(const std::vector<const char *> &arguments,
                         const char *threads_value = nullptr) {
  std::vector<const char *> argv = {"brundal"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return brundal_read_run_plan(static_cast<int>(argv.size()), argv.data(), threads_value);
}

TEST(RunPlan, OnlyTheExactOptionsAskAboutTheProgram) {
  EXPECT_EQ(plan_of({}).mode, brundal_mode::no_gif_given);
  EXPECT_EQ(plan_of({"-h"}).mode, brundal_mode::help);
  EXPECT_EQ(plan_of({"--help"}).mode, brundal_mode::help);
  EXPECT_EQ(plan_of({"--version"}).mode, brundal_mode::version);
  EXPECT_EQ(plan_of({"--help", "anim.gif"}).mode, brundal_mode::help);
  for (const char *path : {"", "-", "--", "-H", "--Help", "--help=1", "-help", "--versions", "-v",
                           "-V", "help", "anim.gif", " --help"}) {
    SCOPED_TRACE(path);
    const brundal_run_plan plan = plan_of({path});
    EXPECT_EQ(plan.mode, brundal_mode::run);
    EXPECT_EQ(plan.gif_path, path);
  }
}

// The index counts only as the one argument after the path; three or more
// arguments give none, as if there were no index at all.
TEST(RunPlan, TheIndexIsTheSecondOfExactlyTwoArguments) {
  const struct {
    std::vector<const char *> arguments;
    bool index_given;
    int16_t transparent;
  } cases[] = {
      {{"anim.gif"}, false, -1},
      {{"anim.gif", "0"}, true, 0},
      {{"anim.gif", "17"}, true, 17},
      {{"anim.gif", "-1"}, true, -1},
      {{"anim.gif", "300"}, true, 300},
      {{"anim.gif", "65553"}, true, 17},
      {{"anim.gif", "x"}, true, 0},
      {{"anim.gif", "17", "extra"}, false, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
    const brundal_run_plan plan = plan_of(c.arguments);
    EXPECT_EQ(plan.mode, brundal_mode::run);
    EXPECT_EQ(plan.gif_path, "anim.gif");
    EXPECT_EQ(plan.index_given, c.index_given);
    EXPECT_EQ(plan.transparent, c.transparent);
  }
}

// --coalesce counts only as the first argument; the others then follow the
// same rules, shifted by one.
TEST(RunPlan, CoalesceIsTheFirstArgumentOnly) {
  const struct {
    std::vector<const char *> arguments;
    brundal_mode mode;
    bool coalesce;
    const char *gif_path;
    bool index_given;
    int16_t transparent;
  } cases[] = {
      {{"--coalesce"}, brundal_mode::no_gif_given, true, "", false, -1},
      {{"--coalesce", "anim.gif"}, brundal_mode::run, true, "anim.gif", false, -1},
      {{"--coalesce", "anim.gif", "7"}, brundal_mode::run, true, "anim.gif", true, 7},
      {{"--coalesce", "anim.gif", "7", "extra"}, brundal_mode::run, true, "anim.gif", false, -1},
      {{"--coalesce", "--help"}, brundal_mode::run, true, "--help", false, -1},
      {{"--coalesce", "--coalesce"}, brundal_mode::run, true, "--coalesce", false, -1},
      {{"anim.gif", "--coalesce"}, brundal_mode::run, false, "anim.gif", true, 0},
      {{"./--coalesce"}, brundal_mode::run, false, "./--coalesce", false, -1},
      {{"--Coalesce", "anim.gif"}, brundal_mode::run, false, "--Coalesce", true, 0},
      {{"--help", "--coalesce"}, brundal_mode::help, false, "", false, -1},
  };
  for (const auto &c : cases) {
    std::string name;
    for (const char *a : c.arguments) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    const brundal_run_plan plan = plan_of(c.arguments);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.coalesce, c.coalesce);
    EXPECT_EQ(plan.gif_path, c.gif_path);
    EXPECT_EQ(plan.index_given, c.index_given);
    EXPECT_EQ(plan.transparent, c.transparent);
  }
}

// A value of BRUNDAL_THREADS that gives no count is kept for its report; the
// plan then holds 0, as for no value: the CPUs the process may use, which
// the run looks up only if its work can use more than one thread.
TEST(RunPlan, ThreadCountAndTheValueThatGivesNone) {
  const uint32_t machine = 0;
  const struct {
    const char *value;
    uint32_t threads;
    const char *refused;
  } cases[] = {
      {nullptr, machine, ""}, {"", machine, ""},          {"3", 3, ""},
      {"0", machine, "0"},    {"four", machine, "four"}, {"-2", machine, "-2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const brundal_run_plan plan = plan_of({"anim.gif"}, c.value);
    EXPECT_EQ(plan.threads, c.threads);
    EXPECT_EQ(plan.refused_threads_value, c.refused);
  }
}

// A test's stop is a frame number in plain decimal digits; anything else,
// and a number past what a frame count can reach, is no stop (-1).
TEST(RunPlan, TestStopsAreFrameNumbersInDigitsAlone) {
  const struct {
    const char *value;
    int32_t frame;
  } cases[] = {{nullptr, -1},       {"", -1},          {"0", 0},           {"7", 7},
               {"0012", 12},        {"-1", -1},        {"+3", -1},         {" 3", -1},
               {"3 ", -1},          {"3x", -1},        {"2147483647", 2147483647},
               {"2147483648", -1},  {"99999999999999999999", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(brundal_read_test_stops(c.value, nullptr, nullptr).after_frame, c.frame);
    EXPECT_EQ(brundal_read_test_stops(nullptr, c.value, nullptr).inside_frame, c.frame);
    EXPECT_EQ(brundal_read_test_stops(nullptr, nullptr, c.value).failing_frame, c.frame);
  }
  const brundal_test_stops all = brundal_read_test_stops("4", "9", "2");
  EXPECT_EQ(all.after_frame, 4);
  EXPECT_EQ(all.inside_frame, 9);
  EXPECT_EQ(all.failing_frame, 2);
  EXPECT_EQ(plan_of({"anim.gif"}).test_stops.after_frame, -1);
  EXPECT_EQ(plan_of({"anim.gif"}).test_stops.inside_frame, -1);
  EXPECT_EQ(plan_of({"anim.gif"}).test_stops.failing_frame, -1);
}

}  // namespace
