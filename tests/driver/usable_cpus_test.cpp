// The CPUs the process may use: the control groups' quota files and paths
// as the kernel writes them, and the count on threads pinned to one and to
// two CPUs.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

TEST(UsableCpus, QuotaOfAVersion2Group) {
  struct quota_case {
    const char *text;
    uint32_t cpus;  // 0: no quota
  };
  const quota_case cases[] = {
      {"max 100000\n", 0},       {"200000 100000\n", 2}, {"150000 100000\n", 2},
      {"100000 100000\n", 1},    {"50000 100000\n", 1},  {"1 100000\n", 1},
      {"800000 100000", 8},      {"300000 200000\n", 2}, {"max\n", 0},
      {"", 0},                   {"100000\n", 0},        {"abc 100000\n", 0},
      {"100000 0\n", 0},         {"-1 100000\n", 0},     {"100000 10x\n", 0},
  };
  for (const quota_case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(brundal_cpus_of_cpu_max(c.text), c.cpus);
  }
}

TEST(UsableCpus, QuotaOfAVersion1Group) {
  struct quota_case {
    const char *quota, *period;
    uint32_t cpus;
  };
  const quota_case cases[] = {
      {"-1\n", "100000\n", 0},    {"200000\n", "100000\n", 2}, {"250000\n", "100000\n", 3},
      {"1000\n", "100000\n", 1},  {"400000", "100000", 4},     {"", "100000\n", 0},
      {"100000\n", "", 0},        {"100000\n", "0\n", 0},      {"x\n", "100000\n", 0},
  };
  for (const quota_case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.quota << "\" / \"" << c.period << '"');
    EXPECT_EQ(brundal_cpus_of_cfs_quota(c.quota, c.period), c.cpus);
  }
}

TEST(UsableCpus, GroupPathsOfTheProcess) {
  struct paths_case {
    const char *text;
    const char *v2, *v1, *controllers;
  };
  const paths_case cases[] = {
      // A version 2 system, and one in a container with its own namespace.
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", "", ""},
      {"0::/\n", "/", "", ""},
      // Version 1 beside version 2's empty hierarchy, as systemd's hybrid
      // set-up has it; cpu alone, or with cpuacct.
      {"12:pids:/a\n4:cpu,cpuacct:/docker/42\n1:name=systemd:/x\n0::/y\n", "/y", "/docker/42",
       "cpu,cpuacct"},
      {"3:cpuset:/\n2:cpuacct:/b\n1:cpu:/c\n", "", "/c", "cpu"},
      // cpuset and cpuacct are not the cpu controller.
      {"3:cpuset:/s\n2:cpuacct:/t\n", "", "", ""},
      {"", "", "", ""},
      {"garbage without colons\n", "", "", ""},
  };
  for (const paths_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string v2 = "stale", v1 = "stale", controllers = "stale";
    brundal_cgroup_paths(c.text, &v2, &v1, &controllers);
    EXPECT_EQ(v2, c.v2);
    EXPECT_EQ(v1, c.v1);
    EXPECT_EQ(controllers, c.controllers);
  }
}

// The affinity mask is the thread's: a thread pinned to some CPUs counts
// those, or fewer where a quota is lower.
TEST(UsableCpus, ThreadsPinnedToOneAndTwoCpus) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  const uint32_t unpinned = brundal_usable_cpus();
  EXPECT_GE(unpinned, 1u);
  EXPECT_LE(unpinned, cpus.size());
  for (const size_t count : {size_t{1}, size_t{2}}) {
    if (count > cpus.size()) continue;
    SCOPED_TRACE(testing::Message() << count << " CPUs");
    uint32_t pinned = 0;
    std::thread probe([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (size_t i = 0; i < count; ++i) CPU_SET(cpus[cpus.size() - 1 - i], &mask);
      if (sched_setaffinity(0, sizeof mask, &mask) == 0) pinned = brundal_usable_cpus();
    });
    probe.join();
    EXPECT_EQ(pinned, std::min<uint32_t>(static_cast<uint32_t>(count), unpinned));
  }
}

TEST(UsableCpus, EachThreadStartedApartGetsTheNextCpuInTurn) {
  struct apart_case {
    std::vector<uint32_t> cpus;
    int32_t beside;
    uint32_t k;
    uint32_t cpu;
  };
  const apart_case cases[] = {
      {{0, 1}, 0, 1, 1},          {{0, 1}, 1, 1, 0},          {{0, 1}, 0, 2, 0},
      {{2, 5, 7}, 5, 1, 7},       {{2, 5, 7}, 5, 2, 2},       {{2, 5, 7}, 5, 3, 5},
      {{2, 5, 7}, 7, 1, 2},       {{2, 5, 7}, 7, 4, 2},       {{2, 5, 7}, 3, 1, 5},
      {{2, 5, 7}, -1, 2, 7},      {{4}, 4, 1, 4},             {{4}, 0, 9, 4},
      {{0, 1, 2, 3}, 2, 15, 1},
  };
  for (const apart_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "beside " << c.beside << ", thread " << c.k);
    EXPECT_EQ(brundal_cpu_apart(c.cpus, c.beside, c.k), c.cpu);
  }
}

// A thread placed apart goes back to the whole mask it had: it is placed,
// not pinned.
TEST(UsableCpus, AThreadPlacedApartKeepsItsWholeMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to start apart";
  for (const size_t count : {size_t{2}, cpus.size()}) {
    SCOPED_TRACE(testing::Message() << count << " CPUs");
    cpu_set_t mask, after;
    CPU_ZERO(&mask);
    CPU_ZERO(&after);
    for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &mask);
    // The maker's mask, which the thread it makes takes.
    bool pinned = false;
    std::thread maker([&] {
      pinned = sched_setaffinity(0, sizeof mask, &mask) == 0;
      if (!pinned) return;
      std::atomic<bool> placed{false};
      std::thread made([&] {
        while (!placed.load()) std::this_thread::yield();
        (void)sched_getaffinity(0, sizeof after, &after);
      });
      brundal_place_thread_apart(made, 1);
      placed = true;
      made.join();
    });
    maker.join();
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(CPU_EQUAL(&mask, &after));
  }
}

}  // namespace
