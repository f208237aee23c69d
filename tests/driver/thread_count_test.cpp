// The dithering threads: what BRUNDAL_THREADS asks for, and runs of the
// program on different thread counts, which must write the same frames and
// print the same text.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "run_plan.h"
#include "driver_fixtures.h"
#include "platform.h"

using namespace drv;

namespace {

// The default count: the CPUs this process may use (usable_cpus_test.cpp
// checks that count against the affinity mask).
uint32_t machine_threads() { return brundal_usable_cpus(); }

TEST(ThreadCount, PositiveDecimalOrTheMachinesThreads) {
  struct value_case {
    const char *value;
    uint32_t count;  // 0: the machine's threads
  };
  const value_case cases[] = {
      {"1", 1},
      {"2", 2},
      {"8", 8},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"123456789012345678901234567890", 4294967295u},
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"000", 0},
      {"-3", 0},
      {"+3", 0},
      {" 3", 0},
      {"3 ", 0},
      {"3x", 0},
      {"1.5", 0},
      {"four", 0},
  };
  for (const value_case &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
    EXPECT_EQ(brundal_thread_count(c.value), c.count == 0 ? machine_threads() : c.count);
  }
}

// The example animation and a large noisy frame of many colours, so that
// many rows of cells are reduced, on one thread, a few, more threads than
// the machine has, and the default: the same frames and the same text.
TEST(ThreadCount, EveryCountWritesTheSameFramesAndText) {
  gif_file noisy;
  noisy.width = 200;
  noisy.height = 160;
  for (int i = 0; i < 256; ++i)
    noisy.global_table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7),
                                  static_cast<uint8_t>(255 - i)});
  uint32_t seed = 12345;
  noisy.images.push_back(full_image(200, 160, [&](int, int) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) & 0xFF);
  }));
  const std::string noisy_dir = work_dir_with_palette(test_support::read_file(example_palette()));
  test_support::write_file(noisy_dir + "/noisy.gif", build_gif(noisy));

  for (const std::string &gif : {example_gif(), noisy_dir + "/noisy.gif"}) {
    SCOPED_TRACE(gif);
    std::string out, err;
    std::vector<std::vector<unsigned char>> frames;
    for (const char *threads : {"1", "2", "3", "64", "", "default"}) {
      SCOPED_TRACE(std::string("BRUNDAL_THREADS=") + threads);
      const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
      test_support::run_options options;
      if (std::string(threads) == "default")
        options.unset_env.push_back("BRUNDAL_THREADS");
      else
        options.set_env.emplace_back("BRUNDAL_THREADS", threads);
      const auto r = run_brundal({gif}, dir, options);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      std::vector<std::vector<unsigned char>> written;
      for (const std::string &name : output_files(dir))
        written.push_back(test_support::read_file(dir + "/" + name));
      if (frames.empty()) {
        ASSERT_FALSE(written.empty());
        frames = written;
        out = mask_run_text(r.out);
        err = mask_run_text(r.err);
        continue;
      }
      EXPECT_EQ(written, frames);
      EXPECT_EQ(mask_run_text(r.out), out);
      EXPECT_EQ(mask_run_text(r.err), err);
    }
  }
}

// A value that gives no count is named on standard error with the count the
// run uses instead; the run itself goes on as with the variable unset.
std::string count_used(unsigned threads) {
  return "the machine's " + std::to_string(threads) +
         (threads == 1 ? " thread is used" : " threads are used");
}

TEST(ThreadCount, AValueThatIsNoCountIsReported) {
  const std::string used = count_used(machine_threads());
  for (const char *value : {"four", "0", "-2"}) {
    SCOPED_TRACE(value);
    const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
    test_support::run_options options;
    options.set_env.emplace_back("BRUNDAL_THREADS", value);
    const auto r = run_brundal({example_gif()}, dir, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("brundal: BRUNDAL_THREADS: \"") + value +
                         "\" is not a positive whole number; " + used + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(output_files(dir).size(), 8u);
  }
}

#if defined(__linux__)
// A run started on one or two CPUs of the machine defaults to that many
// threads, whatever the machine has: the count it reports is the mask's.
TEST(ThreadCount, TheDefaultIsTheCpusTheRunMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  for (size_t count = 1; count <= cpus.size(); ++count) {
    SCOPED_TRACE(testing::Message() << count << " CPUs");
    const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
    test_support::run_options options;
    options.set_env.emplace_back("BRUNDAL_THREADS", "none");
    test_support::run_result r;
    // The child takes the mask of the thread that starts it.
    std::thread starter([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &mask);
      if (sched_setaffinity(0, sizeof mask, &mask) == 0) r = run_brundal({example_gif()}, dir, options);
    });
    starter.join();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A CPU quota below the mask lowers the count further.
    const unsigned expected = std::min<unsigned>(static_cast<unsigned>(count), machine_threads());
    EXPECT_NE(r.err.find("\"none\" is not a positive whole number; " + count_used(expected) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(output_files(dir).size(), 8u);
  }
}
#endif

}  // namespace
