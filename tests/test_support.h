// Helpers shared by the test suites: fixture paths and running the program.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Folder of the third-party GIF corpus, or "" when it is missing.
std::string corpus_dir();
// Every .gif file below a folder, sorted.
std::vector<std::string> gif_files(const std::string &folder, bool recursive = true);
std::string fixture_dir();
std::string example_dir();
std::string brundal_binary();

std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);

// A fresh empty folder under the system's temporary folder, removed at exit.
std::string make_temp_dir();

struct run_result {
  int status = -1;          // exit status, or -1 when killed (signal or timeout)
  int signal = 0;           // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;          // standard output
  std::string err;          // standard error
  long max_rss_kb = 0;      // the child's peak resident memory
};

// Runs a command (argv[0] is the program) in `work_dir` with a time limit.
run_result run_program(const std::vector<std::string> &argv, const std::string &work_dir,
                       int timeout_seconds = 120, bool merge_stderr = false);

// How run_program starts the child, beyond its command and folder.
struct run_options {
  int timeout_seconds = 120;
  bool merge_stderr = false;                      // standard error into the stdout file
  std::vector<std::string> unset_env;             // variables removed from the child's environment
  std::vector<std::pair<std::string, std::string>> set_env;  // variables set (or replaced)
  // Run as the unprivileged user "nobody" when we are root, so that folder
  // permissions hold for the child as they would for a user. The program
  // then runs from a copy in a folder that user can reach, wherever the
  // build tree lives (a clone under /root is closed to others).
  bool unprivileged = false;
  // The child's umask, -1 to keep ours.
  int umask = -1;
  // A descriptor of ours the child gets as its standard output instead of
  // the capture file, -1 for the capture file.
  int stdout_fd = -1;
  // Descriptors the child starts without (0, 1 or 2 closed).
  std::vector<int> closed_fds;
  // No core file for a child that a signal ends with a dump.
  bool no_core_dump = false;
  // Largest file the child may write (RLIMIT_FSIZE), -1 for no limit; a write
  // beyond it fails as on a full disk (SIGXFSZ is ignored).
  long long file_size_limit = -1;
  // Signals the child starts ignoring, as under nohup.
  std::vector<int> ignored_signals;
};
run_result run_program(const std::vector<std::string> &argv, const std::string &work_dir,
                       const run_options &options);

// A child that runs while the test acts on it (signals it, starts another
// beside it); run_program is start_program then finish_program.
struct started_program {
  int pid = -1;
  std::string out_path, err_path;
  bool merge_stderr = false;
};
started_program start_program(const std::vector<std::string> &argv, const std::string &work_dir,
                              const run_options &options);
// Waits until the child has stopped itself (SIGSTOP), true; false when it
// ended or `timeout_seconds` passed first (then it is killed).
bool wait_until_stopped(const started_program &program, int timeout_seconds);
// Waits for the child to end; after `timeout_seconds` it is killed.
run_result finish_program(const started_program &program, int timeout_seconds);

// A copy of `program` in a fresh folder that every user can reach and run
// from: the temporary folder's own, opened to all.
std::string reachable_copy(const std::string &program);

// The absolute path of a program found on PATH, or "" when there is none.
std::string find_on_path(const std::string &name);

}  // namespace test_support

// Fails the test when the third-party corpus is missing: it is part of the
// repository (tests/corpus), so a test never runs without it.
#define REQUIRE_CORPUS()                                                                \
  do {                                                                                  \
    if (test_support::corpus_dir().empty())                                             \
      FAIL() << "no GIF corpus at " BRUNDAL_CORPUS_DIR " (it belongs in tests/corpus)"; \
  } while (0)

#endif
