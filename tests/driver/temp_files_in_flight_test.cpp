// The signal cleanup removes every temporary file in flight, made on any
// thread, as frame writers on several threads leave them: a child process
// makes them through the platform layer, keeps them open and unrenamed, and
// is sent SIGTERM. Renamed and removed files leave the registry, which
// takes up to BRUNDAL_MOST_TEMP_FILES names at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixtures.h"
#include "platform.h"

using namespace drv;

namespace {

constexpr int THREADS = 4;
constexpr int FILES_PER_THREAD = 6;

// In the child: each thread makes its files, renames one over a final
// name and removes another, and leaves the rest in flight; then the
// process signals itself. Exit 0 would mean the signal did not end it.
[[noreturn]] void make_files_and_signal(const std::string &dir) {
  if (chdir(dir.c_str()) != 0) _exit(90);
  brundal_install_interrupt_cleanup();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < FILES_PER_THREAD; ++i) {
        std::string temp_name;
        const std::string final_name = "frame" + std::to_string(t) + "_" + std::to_string(i);
        const int fd = brundal_create_temp_file(final_name, &temp_name);
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        if (i == 0 && !brundal_replace_file(temp_name, final_name)) failures.fetch_add(1);
        if (i == 1) brundal_remove_temp_file(temp_name);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  if (failures.load() != 0) _exit(91);
  kill(getpid(), SIGTERM);
  _exit(0);
}

}  // namespace

TEST(TempFilesInFlight, ASignalRemovesEveryOneOnEveryThread) {
  const std::string dir = test_support::make_temp_dir();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) make_files_and_signal(dir);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // Left: the renamed files, one per thread; no temporary file.
  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) expected.push_back("frame" + std::to_string(t) + "_0");
  EXPECT_EQ(folder_entries(dir), expected);
}

// More files in flight than the registry has names for: the next create
// fails with EMFILE and makes nothing; once one is renamed, a create works.
TEST(TempFilesInFlight, TheRegistryIsFullAtItsLimit) {
  const std::string dir = test_support::make_temp_dir();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(90);
    std::vector<std::string> names(BRUNDAL_MOST_TEMP_FILES);
    for (int i = 0; i < BRUNDAL_MOST_TEMP_FILES; ++i) {
      const int fd = brundal_create_temp_file("f" + std::to_string(i), &names[static_cast<size_t>(i)]);
      if (fd < 0) _exit(91);
      close(fd);
    }
    std::string one_more;
    errno = 0;
    if (brundal_create_temp_file("extra", &one_more) >= 0 || errno != EMFILE) _exit(92);
    if (!brundal_replace_file(names[0], "f0")) _exit(93);
    const int fd = brundal_create_temp_file("extra", &one_more);
    if (fd < 0) _exit(94);
    close(fd);
    for (int i = 1; i < BRUNDAL_MOST_TEMP_FILES; ++i) brundal_remove_temp_file(names[static_cast<size_t>(i)]);
    brundal_remove_temp_file(one_more);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"f0"});
}
