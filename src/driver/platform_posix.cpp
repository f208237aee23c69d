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

// The temporary files being written, for the signal handler, which may run
// on any thread at any moment and cannot allocate: a slot of its own for
// each file in flight. A slot goes from free to claimed (its name being
// written and its file being made) to made, and back to free once the file
// is renamed or removed. A thread claims a slot, and makes the file, with
// the cleanup's signals held, so the handler never interrupts a claim on its
// own thread; it waits for other threads' claims to end and then removes
// every made file. A claim that starts after a handler has begun goes no
// further. The names' storage is 4096 bytes each, Linux's PATH_MAX (a
// frame's temporary name is far shorter); a longer one is refused before
// the file is made.
enum temp_slot_state : int { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_MADE = 2 };

struct temp_slot {
  char name[4096] = {};
  std::atomic<int> state{SLOT_FREE};
};

struct temp_file_registry {
  temp_slot slots[BRUNDAL_MOST_TEMP_FILES];
  std::atomic<int> handling{0};  // a signal handler has started
  // What each handled signal did before the cleanup took it over, for the
  // signals whose end is a core dump: the handler gives it back and
  // raises the signal again.
  struct sigaction previous[NSIG] = {};
};
temp_file_registry g_temp_files;

// The working folder's descriptor while it is locked.
int g_folder_lock = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the handler's atomics are lock-free");

// The signals whose default action ends the process and that can be caught,
// but SIGPIPE, which the run ignores (see brundal_guard_standard_streams).
// Those whose default ends it with a core dump are raised again after the
// cleanup; the others end it with 128 + their number.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int CORE_DUMPING_SIGNALS[] = {SIGQUIT, SIGABRT, SIGXCPU, SIGXFSZ,
                                        SIGTRAP, SIGSYS,  SIGSEGV, SIGBUS,
                                        SIGILL,  SIGFPE};
// Of those, the faults a running instruction raises: they cannot be held
// off (a held fault ends the process at once), and when the system raised
// one, returning from the handler runs the instruction again.
constexpr int FAULT_SIGNALS[] = {SIGTRAP, SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

template <size_t N>
bool listed(const int (&list)[N], int signal_number) {
  for (const int s : list)
    if (s == signal_number) return true;
  return false;
}

bool dumps_core(int signal_number) { return listed(CORE_DUMPING_SIGNALS, signal_number); }

// Every signal the cleanup takes, the real-time ones as well.
template <typename F>
void for_each_cleanup_signal(F f) {
  for (const int s : ENDING_SIGNALS) f(s);
  for (const int s : CORE_DUMPING_SIGNALS) f(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
}

// The signals a thread can hold off: all of them but the faults.
sigset_t holdable_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_cleanup_signal([&set](int s) {
    if (!listed(FAULT_SIGNALS, s)) sigaddset(&set, s);
  });
  return set;
}

// Once a handler has started, a thread changes nothing it may read: the
// handler is about to end the process.
void wait_for_handler_if_any() {
  if (g_temp_files.handling.load() == 0) return;
  for (;;) pause();
}

// A free slot taken for `name`, or -1 (none free, or the name too long, in
// errno). The caller holds the signals.
int claim_slot(const std::string &name) {
  if (name.size() >= sizeof g_temp_files.slots[0].name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int i = 0; i < BRUNDAL_MOST_TEMP_FILES; ++i) {
    int expected = SLOT_FREE;
    if (!g_temp_files.slots[i].state.compare_exchange_strong(expected, SLOT_CLAIMED)) continue;
    if (g_temp_files.handling.load() != 0) {
      g_temp_files.slots[i].state.store(SLOT_FREE);
      wait_for_handler_if_any();
    }
    std::memcpy(g_temp_files.slots[i].name, name.c_str(), name.size() + 1);
    return i;
  }
  errno = EMFILE;
  return -1;
}

// The slot whose made file has the name, or -1.
int slot_of(const std::string &name) {
  for (int i = 0; i < BRUNDAL_MOST_TEMP_FILES; ++i)
    if (g_temp_files.slots[i].state.load() == SLOT_MADE &&
        std::strcmp(g_temp_files.slots[i].name, name.c_str()) == 0)
      return i;
  return -1;
}

void free_slot(const std::string &name) {
  const int slot = slot_of(name);
  if (slot >= 0) g_temp_files.slots[slot].state.store(SLOT_FREE);
  wait_for_handler_if_any();
}

// Removes every temporary file made, once the claims under way on other
// threads have ended (this thread holds none: it claims with the signals
// held).
void remove_temp_files() {
  for (temp_slot &slot : g_temp_files.slots) {
    int state = slot.state.load();
    while (state == SLOT_CLAIMED) state = slot.state.load();
    if (state == SLOT_MADE) unlink(slot.name);
  }
}

void clean_up_and_end(int signal_number, siginfo_t *info, void *) {
  // A second signal, on this thread or another, waits for the first to end
  // the process.
  if (g_temp_files.handling.exchange(1) != 0) {
    for (;;) pause();
  }
  remove_temp_files();
  if (!dumps_core(signal_number)) _exit(128 + signal_number);
  // The signal's own end, as it would have come without the cleanup: its
  // earlier action (the default, or a sanitizer's report) takes it again.
  sigaction(signal_number, &g_temp_files.previous[signal_number], nullptr);
  if (listed(FAULT_SIGNALS, signal_number) && info != nullptr && info->si_code > 0) return;
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  raise(signal_number);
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

namespace {

// The first failure of a write to standard output, kept where the stream's
// own writes find it: the C library's stream drops its buffer, and with it
// any trace of the cause, after a write that fails.
std::atomic<int> g_standard_output_error{0};

ssize_t write_standard_output(void *, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int none = 0;
      g_standard_output_error.compare_exchange_strong(none, n < 0 ? errno : EIO);
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Standard output as a stream over our own writes to descriptor 1, buffered
// as the C library buffers it (by lines on a terminal). Where the C library
// offers no such stream, stdout stays as it is.
void watch_standard_output() {
#ifdef __GLIBC__
  cookie_io_functions_t functions{};
  functions.write = write_standard_output;
  std::FILE *watched = fopencookie(nullptr, "w", functions);
  if (watched == nullptr) return;
  setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  std::fflush(stdout);
  stdout = watched;
#endif
}

}  // namespace

int brundal_standard_output_error(const brundal_standard_streams &streams) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (streams.closed[STDOUT_FILENO]) return EBADF;
  if (g_standard_output_error.load() != 0) return g_standard_output_error.load();
  if (!flushed || std::ferror(stdout) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

brundal_standard_streams brundal_guard_standard_streams() {
  brundal_standard_streams streams;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    streams.closed[fd] = true;
    // The lowest free descriptor: `fd` itself, as the ones below are open.
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  watch_standard_output();
  return streams;
}

bool brundal_display_absent() {
  const char *display = std::getenv("DISPLAY");
  return display == nullptr || *display == '\0';
}

// The name is made here rather than by mkstemp, so that it is registered for
// the signal handler before the file can exist. The file is private (0600)
// until brundal_set_default_mode, as mkstemp would make it.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name) {
  const sigset_t held = holdable_signals();
  sigset_t before;
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    *temp_name = final_name + "." + brundal_temp_name_suffix(attempt_seed(attempt));
    pthread_sigmask(SIG_BLOCK, &held, &before);
    const int slot = claim_slot(*temp_name);
    int fd = -1;
    if (slot >= 0) {
      fd = open(temp_name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      g_temp_files.slots[slot].state.store(fd >= 0 ? SLOT_MADE : SLOT_FREE);
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd >= 0) return fd;
    errno = error;
    if (slot < 0 || error != EEXIST) return -1;
  }
  return -1;
}

// The file was made private; it gets the mode a plain create gives.
bool brundal_set_default_mode(int fd) {
  return fchmod(fd, 0666 & ~current_umask()) == 0;
}

bool brundal_replace_file(const std::string &temp_name, const std::string &final_name) {
  const bool moved = std::rename(temp_name.c_str(), final_name.c_str()) == 0;
  // A signal before this line removes a name that no longer exists.
  if (moved) free_slot(temp_name);
  return moved;
}

void brundal_remove_temp_file(const std::string &temp_name) {
  unlink(temp_name.c_str());
  free_slot(temp_name);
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

// At most 1 GiB per call, as on Windows, whose write takes an unsigned int
// count. A signal that comes before anything is written (EINTR) costs
// nothing but the call.
bool brundal_write_all(int fd, const unsigned char *data, size_t size) {
  constexpr size_t MOST_PER_WRITE = size_t{1} << 30;
  while (size > 0) {
    const size_t chunk = size < MOST_PER_WRITE ? size : MOST_PER_WRITE;
    const ssize_t n = write(fd, data, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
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

void brundal_hold_interrupts() {
  const sigset_t set = holdable_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void brundal_release_interrupts() {
  const sigset_t set = holdable_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Stopped like a job under a shell's control, until a SIGCONT.
void brundal_stop_for_test() { raise(SIGSTOP); }

// The handler replaces the library's own for these signals (the library
// installs some on some of its system drivers), but not a signal the process
// was started ignoring (nohup, a background job). What a signal did before
// is kept, for those whose end is a core dump.
void brundal_install_interrupt_cleanup() {
  for_each_cleanup_signal([](int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    g_temp_files.previous[signal_number] = current;
    struct sigaction action {};
    action.sa_sigaction = clean_up_and_end;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  });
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
