// What the program needs of the machine, on POSIX systems: whether a display
// can be there, the file-system steps of writing a frame, the check of an
// input path, the cleanup on an interrupt and the lock of the working folder.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The temporary file being written, for the interrupt handler, which may run
// on any thread at any moment. The name is written only while `exists` is 0
// and no handler has started; the handler reads it only once it has seen
// `exists` at 1, so it always finds a whole name. A file whose creation is
// under way counts as existing: the handler removes the name it was being
// created under, which at worst is a file of the same name that an earlier,
// killed run left there (no live run writes frames in this folder: see the
// folder lock).
// The handler cannot allocate, so the name has storage of its own: 4096
// bytes, Linux's PATH_MAX, hold any path the system's calls take (a frame's
// temporary name is far shorter); a longer one is refused before the file
// is made.
struct temp_file_registry {
  char name[4096] = {};
  std::atomic<int> exists{0};
  std::atomic<int> handling{0};  // an interrupt handler has started
};
temp_file_registry g_temp_file;

// The working folder's descriptor while it is locked.
int g_folder_lock = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the handler's atomics are lock-free");

// Once a handler has started, the main thread changes nothing it may read:
// the handler is about to end the process.
void wait_for_handler_if_any() {
  if (g_temp_file.handling.load() == 0) return;
  for (;;) pause();
}

bool register_temp_name(const std::string &name) {
  if (name.size() >= sizeof g_temp_file.name) return false;
  std::memcpy(g_temp_file.name, name.c_str(), name.size() + 1);
  g_temp_file.exists.store(1);
  return true;
}

void forget_temp_name() {
  g_temp_file.exists.store(0);
  wait_for_handler_if_any();
}

void remove_temp_file_and_exit(int signal_number) {
  // A second signal, on this thread or another, waits for the first to end
  // the process.
  if (g_temp_file.handling.exchange(1) != 0) {
    for (;;) pause();
  }
  if (g_temp_file.exists.load() != 0) unlink(g_temp_file.name);
  _exit(128 + signal_number);
}

uint64_t attempt_seed(uint32_t attempt) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return (static_cast<uint64_t>(getpid()) << 32) ^ nanoseconds ^
         (uint64_t{attempt} * 0xD1B54A32D192ED03ull);
}

}  // namespace

bool brundal_display_absent() {
  const char *display = std::getenv("DISPLAY");
  return display == nullptr || *display == '\0';
}

// The name is made here rather than by mkstemp, so that it is registered for
// the interrupt handler before the file can exist. The file is private
// (0600) until brundal_set_default_mode, as mkstemp would make it.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name) {
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    *temp_name = final_name + "." + brundal_temp_name_suffix(attempt_seed(attempt));
    if (!register_temp_name(*temp_name)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(temp_name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const int error = errno;
    forget_temp_name();
    errno = error;
    if (error != EEXIST) return -1;
  }
  return -1;
}

// The file was made private; it gets the mode a plain create gives.
bool brundal_set_default_mode(int fd) {
  return fchmod(fd, 0666 & ~current_umask()) == 0;
}

bool brundal_replace_file(const std::string &temp_name, const std::string &final_name) {
  const bool moved = std::rename(temp_name.c_str(), final_name.c_str()) == 0;
  // An interrupt before this line removes a name that no longer exists.
  if (moved) forget_temp_name();
  return moved;
}

void brundal_remove_temp_file(const std::string &temp_name) {
  unlink(temp_name.c_str());
  forget_temp_name();
}

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one;
// fstat then tells what was opened. A regular file reads as usual.
int brundal_open_regular_file(const char *path, uint64_t *size, std::string *cause) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *cause = std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *cause = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *cause = S_ISDIR(info.st_mode) ? "Is a directory" : "Not a regular file";
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

std::FILE *brundal_open_regular_stream(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return nullptr;
  std::FILE *stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    *cause = std::strerror(errno);
    close(fd);
  }
  return stream;
}

int64_t brundal_read(int fd, unsigned char *buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool brundal_rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }

bool brundal_close(int fd) { return close(fd) == 0; }

bool brundal_check_regular_file(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return false;
  close(fd);
  return true;
}

namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void brundal_hold_interrupts() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void brundal_release_interrupts() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Stopped like a job under a shell's control, until a SIGCONT.
void brundal_stop_for_test() { raise(SIGSTOP); }

// The handler replaces the library's own for these signals (the library
// installs one for SIGINT and SIGTERM on some of its system drivers), but
// not a signal the process was started ignoring (nohup, a background job).
void brundal_install_interrupt_cleanup() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_file_and_exit;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

// An exclusive advisory lock (flock) on the working folder itself: nothing
// is made in the folder, so nothing can be left behind, and the lock goes
// with the process however it ends. The lock is tried, not waited for, as
// on Windows.
bool brundal_lock_work_folder(std::string *cause) {
  if (g_folder_lock >= 0) return true;
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder this process cannot even read takes no frames from it either.
    if (errno == EACCES || errno == EPERM) return true;
    *cause = std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    g_folder_lock = fd;
    return true;
  }
  const int error = errno;
  close(fd);
  if (error == EWOULDBLOCK) {
    *cause = BRUNDAL_FOLDER_BUSY_CAUSE;
    return false;
  }
  // A file system without flock (some network ones) has no lock to take.
  if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return true;
  *cause = std::strerror(error);
  return false;
}

void brundal_unlock_work_folder() {
  if (g_folder_lock < 0) return;
  close(g_folder_lock);
  g_folder_lock = -1;
}
