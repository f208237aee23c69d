/*
 * Starts a program as a child process with a prepared environment, working folder and limits,
 * captures its output in files and reports how it ended. start_program forks and returns at once
 * with the pid and capture paths; finish_program polls for the end, kills on timeout and reads
 * those files back. A test may call wait_until_stopped between the two, which leaves an end
 * uncollected for finish_program. Temporary folders go on one process-wide list that is emptied
 * when the test process exits, so capture files and program copies last until then.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

extern char **environ;

namespace test_support {

std::string corpus_dir() {
  const std::string dir = BRUNDAL_CORPUS_DIR;
  return !dir.empty() && fs::exists(dir) ? dir : std::string();
}

// The extension is matched exactly, so "a.GIF" is left out. Directory iteration has no set order;
// the sort keeps runs comparable.
std::vector<std::string> gif_files(const std::string &folder, bool recursive) {
  std::vector<std::string> files;
  auto take = [&](const fs::directory_entry &e) {
    if (e.is_regular_file() && e.path().extension() == ".gif") files.push_back(e.path().string());
  };
  if (recursive)
    for (const auto &e : fs::recursive_directory_iterator(folder)) take(e);
  else
    for (const auto &e : fs::directory_iterator(folder)) take(e);
  std::sort(files.begin(), files.end());
  return files;
}

std::string fixture_dir() { return BRUNDAL_FIXTURE_DIR; }
std::string example_dir() { return BRUNDAL_EXAMPLE_DIR; }
std::string brundal_binary() { return BRUNDAL_BINARY; }

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
struct temp_dirs {
  std::vector<std::string> dirs;
  ~temp_dirs() {
    // The error_code overload keeps remove_all from reporting a failure by exception, which would
    // end the process if it left a destructor.
    std::error_code ec;
    for (const auto &d : dirs) fs::remove_all(d, ec);
  }
};
temp_dirs g_temp_dirs;

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

std::string reachable_copy(const std::string &program) {
  const std::string dir = make_temp_dir();
  const std::string copy = dir + "/" + fs::path(program).filename().string();
  fs::copy_file(program, copy);
  // mkdtemp creates the folder with mode 0700, so without this another user could not enter it to
  // run the copy.
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(copy, fs::perms(0755));
  return copy;
}

std::string make_temp_dir() {
  // mkdtemp overwrites the X's in place, so the pattern has to be a modifiable string that
  // outlives `dir`, which points into it.
  std::string pattern = (fs::temp_directory_path() / "brundal-test-XXXXXX").string();
  const char *dir = mkdtemp(pattern.data());
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  g_temp_dirs.dirs.push_back(dir);
  return dir;
}

run_result run_program(const std::vector<std::string> &argv, const std::string &work_dir,
                       int timeout_seconds, bool merge_stderr) {
  run_options options;
  options.timeout_seconds = timeout_seconds;
  options.merge_stderr = merge_stderr;
  return run_program(argv, work_dir, options);
}

namespace {
// The child's environment: ours, less the removed names, with the set ones
// replaced or added. Built before fork, so the child only calls execve.
std::vector<std::string> child_environment(const run_options &options) {
  std::vector<std::string> env;
  // "HOME=/root" gives "HOME"; an entry without '=' gives the whole entry, as find returns npos.
  auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](const std::string &name) {
    for (const auto &u : options.unset_env)
      if (u == name) return true;
    for (const auto &s : options.set_env)
      if (s.first == name) return true;
    return false;
  };
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!dropped(name_of(entry))) env.push_back(entry);
  }
  // Added after the filtering, so a name both unset and set ends up set.
  for (const auto &s : options.set_env) env.push_back(s.first + "=" + s.second);
  return env;
}
}  // namespace

run_result run_program(const std::vector<std::string> &argv, const std::string &work_dir,
                       const run_options &options) {
  return finish_program(start_program(argv, work_dir, options), options.timeout_seconds);
}

started_program start_program(const std::vector<std::string> &argv, const std::string &work_dir,
                              const run_options &options) {
  started_program program;
  const std::string capture = make_temp_dir();
  program.out_path = capture + "/stdout";
  program.err_path = capture + "/stderr";
  program.merge_stderr = options.merge_stderr;
  std::vector<std::string> env = child_environment(options);
  std::vector<char *> envp;
  // These pointers lead into the strings of `env`, which must stay unchanged until execve.
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool drop_to_nobody = options.unprivileged && geteuid() == 0;
  std::vector<std::string> command = argv;
  // Done before the pointers in `args` are taken and before the fork, while we still have the
  // rights to read the program.
  if (drop_to_nobody) command[0] = reachable_copy(argv[0]);
  std::vector<char *> args;
  for (const auto &a : command) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const bool merge_stderr = options.merge_stderr;
  const pid_t pid = fork();
  // The child leaves through _exit: a plain exit would run the destructor of g_temp_dirs and
  // delete the parent's folders. The capture files are opened before the switch to nobody, who
  // could not enter their 0700 folder.
  if (pid == 0) {
    if (chdir(work_dir.c_str()) != 0) _exit(127);
    if (!freopen(program.out_path.c_str(), "w", stdout)) _exit(127);
    if (merge_stderr) {
      // Sharing one open file means one write position, so both streams appear in the order
      // written.
      dup2(fileno(stdout), fileno(stderr));
    } else if (!freopen(program.err_path.c_str(), "w", stderr)) {
      _exit(127);
    }
    // Comes after the merge, so with merge_stderr standard error still goes to the capture file.
    if (options.stdout_fd >= 0 && dup2(options.stdout_fd, STDOUT_FILENO) < 0) _exit(127);
    // A process group of its own lets a timeout also kill processes the child has started.
    setpgid(0, 0);
    if (options.no_core_dump) {
      const rlimit none{0, 0};
      if (setrlimit(RLIMIT_CORE, &none) != 0) _exit(127);
    }
    if (options.file_size_limit >= 0) {
      // An ignored signal stays ignored across execve, so the program gets a write error instead
      // of being ended.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    for (const int s : options.ignored_signals) signal(s, SIG_IGN);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    if (drop_to_nobody) {
      const gid_t nobody_group = 65534;
      const uid_t nobody = 65534;
      // The order matters: once setuid has given up root, the groups can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(nobody_group) != 0 || setuid(nobody) != 0)
        _exit(127);
    }
    // Last before execve, since the steps above still need descriptors 1 and 2.
    for (const int fd : options.closed_fds) close(fd);
    execve(args[0], args.data(), envp.data());
    // Said where the test shows it, instead of a bare status 127.
    const char *cause = std::strerror(errno);
    const char *lines[] = {"test_support: cannot execute ", args[0], ": ", cause, "\n"};
    for (const char *text : lines)
      if (write(STDERR_FILENO, text, std::strlen(text)) < 0) break;
    _exit(127);
  }
  program.pid = pid;
  return program;
}

bool wait_until_stopped(const started_program &program, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    int wstatus = 0;
    // WNOWAIT: an end is left for finish_program to collect.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(program.pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program.pid) {
      if (info.si_code != CLD_STOPPED) return false;
      // Collect the stop itself, so that the next wait sees what follows.
      waitpid(program.pid, &wstatus, WUNTRACED);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The killed child is not collected here; finish_program then reports signal 9 with
      // timed_out false.
      kill(-program.pid, SIGKILL);
      kill(program.pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

run_result finish_program(const started_program &program, int timeout_seconds) {
  run_result result;
  const pid_t pid = program.pid;
  // The time counts from this call, not from the start of the child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int wstatus = 0;
  rusage usage{};
  for (;;) {
    const pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The second kill covers a child that has not yet reached setpgid, when the group does not
      // exist.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &usage);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After a timeout status stays -1 and signal 0, although SIGKILL was sent; timed_out alone tells
  // the case.
  if (!result.timed_out && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (!result.timed_out && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.max_rss_kb = usage.ru_maxrss;
  result.out = read_all(program.out_path);
  result.err = program.merge_stderr ? std::string() : read_all(program.err_path);
  return result;
}

std::string find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    // For "/bin:/usr/bin" the pieces end at 4 and 13; the last find returns npos, cut to the size,
    // and start = 14 ends the loop. Empty pieces are skipped.
    const size_t end = std::min(all.find(':', start), all.size());
    const std::string dir = all.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      // X_OK also holds for a folder that may be searched, hence the second test.
      if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace test_support
