// The temporary files of the platform layer, several at once: each one
// made is removed by the interrupt cleanup, whether it was made first or
// last and whatever was replaced or removed in between; a create past the
// files reserved fails rather than go unregistered. Each case runs in a
// child process of its own, which the cleanup ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_fixtures.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

// In a child working in `dir`: reserves `reserved` more files, makes
// `made` temporary files beside "gif_frame%03i.pcx" names (replacing the
// ones listed in `replaced` and removing those in `removed` as it goes),
// then sends itself SIGTERM. Its exit status: 128 + SIGTERM from the
// cleanup; 1 when a create failed that should not; 2 when one past the
// reserve did not fail with EMFILE.
int run_child(const std::string &dir, uint32_t reserved, int made, const std::vector<int> &replaced,
              const std::vector<int> &removed) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    brundal_install_interrupt_cleanup();
    if (!brundal_reserve_temp_files(reserved)) _exit(3);
    std::vector<std::string> names(static_cast<size_t>(made));
    int open_now = 0;
    for (int i = 0; i < made; ++i) {
      const std::string final_name = drv::frame_file_name(i);
      const int fd = brundal_create_temp_file(final_name, &names[static_cast<size_t>(i)]);
      if (open_now == static_cast<int>(reserved) + 1) {
        // Every slot is taken: this one must fail, and say so.
        if (fd >= 0 || errno != EMFILE) _exit(2);
        continue;
      }
      if (fd < 0) _exit(1);
      close(fd);
      ++open_now;
      for (int r : replaced)
        if (r == i && brundal_replace_file(names[static_cast<size_t>(i)], final_name)) --open_now;
      for (int r : removed)
        if (r == i) {
          brundal_remove_temp_file(names[static_cast<size_t>(i)]);
          --open_now;
        }
    }
    kill(getpid(), SIGTERM);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFiles, TheCleanupRemovesEveryFileInFlight) {
  struct slots_case {
    uint32_t reserved;
    int made;
    std::vector<int> replaced, removed;
    std::vector<std::string> left;  // the files the cleanup leaves: those renamed
  };
  const slots_case cases[] = {
      {0, 1, {}, {}, {}},
      {4, 5, {}, {}, {}},
      // Slots freed by a rename or a removal are taken again.
      {2, 6, {0, 3}, {1}, {"gif_frame000.pcx", "gif_frame003.pcx"}},
      {7, 8, {7}, {}, {"gif_frame007.pcx"}},
      // One past the reserve fails with EMFILE; the others still go.
      {1, 3, {}, {}, {}},
  };
  for (const slots_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.reserved << " reserved, " << c.made << " made");
    const std::string dir = test_support::make_temp_dir();
    EXPECT_EQ(run_child(dir, c.reserved, c.made, c.replaced, c.removed), 128 + SIGTERM);
    EXPECT_EQ(entries(dir), c.left);
  }
}

// The probe of the working folder is the first frame's file: without a
// name where the folder's file system makes such files, else a temporary
// file beside its name as the others are; left to its maker, and a folder
// that takes no file says why, either way.
TEST(TempFiles, TheFolderProbeIsUnnamedOrATemporaryFileBesideItsName) {
  const std::string dir = test_support::make_temp_dir();
  const std::string here = fs::current_path().string();
  fs::current_path(dir);
  for (const bool unnamed_allowed : {true, false}) {
    SCOPED_TRACE(unnamed_allowed ? "unnamed files allowed" : "named files only");
    brundal_allow_unnamed_frame_files(unnamed_allowed);
    std::string cause, temp_name = "left over";
    const int fd = brundal_create_folder_probe("gif_frame000.pcx", &temp_name, &cause);
    ASSERT_GE(fd, 0) << cause;
    if (unnamed_allowed && drv::folder_takes_unnamed_files(dir)) {
      EXPECT_EQ(temp_name, "");
      EXPECT_TRUE(fs::is_empty(dir));
      EXPECT_EQ(drv::unnamed_files_held(getpid(), dir).size(), 1u);
    } else {
      EXPECT_EQ(temp_name.rfind("gif_frame000.pcx.", 0), 0u) << temp_name;
      EXPECT_EQ(entries(dir), std::vector<std::string>{temp_name});
    }
    EXPECT_TRUE(brundal_close(fd));
    brundal_remove_temp_file(temp_name);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(drv::unnamed_files_held(getpid(), dir).empty());
    EXPECT_LT(brundal_create_folder_probe("no-such-folder/gif_frame000.pcx", &temp_name, &cause),
              0);
    EXPECT_EQ(cause, "No such file or directory");
  }
  brundal_allow_unnamed_frame_files(true);
  fs::current_path(here);
}

}  // namespace
