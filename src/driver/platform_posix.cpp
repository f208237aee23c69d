// What the program needs of the machine, on POSIX systems: whether a display
// can be there, the file-system steps of writing a frame, the check of an
// input path, the cleanup on an interrupt, the lock of the working folder
// and the CPUs the process may use.
#include <fcntl.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// The signals whose default action ends the process and that can be caught,
// but SIGPIPE, which the run ignores (see brundal_guard_standard_streams),
// and the faults of a running instruction (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS), which are left to the system and to the sanitizers'
// reports. Those whose default action dumps core are raised again after
// the cleanup; the others end the process with 128 + their number.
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
constexpr int CORE_DUMPING_SIGNALS[] = {SIGQUIT, SIGABRT, SIGXCPU, SIGXFSZ};

// What each signal did before the cleanup took it over, for the handler to
// give back to a signal whose end is a core dump.
struct earlier_actions {
  struct sigaction of[NSIG] = {};
};
earlier_actions g_earlier_actions;

bool dumps_core(int signal_number) {
  for (const int s : CORE_DUMPING_SIGNALS)
    if (s == signal_number) return true;
  return false;
}

// Every signal the cleanup takes, the real-time ones as well.
template <typename F>
void for_each_cleanup_signal(F f) {
  for (const int s : ENDING_SIGNALS) f(s);
  for (const int s : CORE_DUMPING_SIGNALS) f(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
}

// The process ends as the signal would have ended it without the cleanup:
// with 128 + its number, or, for a signal whose default dumps core, by the
// signal itself under its earlier action (the default, or a sanitizer's).
[[noreturn]] void end_as_the_signal_would(int signal_number) {
  if (dumps_core(signal_number)) {
    sigaction(signal_number, &g_earlier_actions.of[signal_number], nullptr);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    (void)raise(signal_number);
  }
  _exit(128 + signal_number);
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The temporary files being written, for the interrupt handler, which may
// run on any thread at any moment: one slot always, and the slots
// brundal_reserve_temp_files adds for files written at the same time. A
// slot is claimed (state 1) before its name is written; the name is
// written only while no handler has started, and the handler reads it only
// once it has seen the slot at 2, so it always finds a whole name. A file
// whose creation is under way counts as existing: the handler removes the
// name it was being created under, which at worst is a file of the same
// name that an earlier, killed run left there (no live run writes frames in
// this folder: see the folder lock).
// The handler cannot allocate, so each name has storage of its own: 4096
// bytes, Linux's PATH_MAX, hold any path the system's calls take (a frame's
// temporary name is far shorter); a longer one is refused before the file
// is made.
constexpr size_t TEMP_NAME_SIZE = 4096;
using temp_name_storage = char[TEMP_NAME_SIZE];

// A slot as the registry's code sees it: its state (0 free, 1 claimed, 2
// named) and its name's storage.
struct temp_slot {
  std::atomic<int> *state;
  char *name;
};

// The slots beyond the first, with their count, read by the handler through
// one pointer: their states side by side, and their names' storage apart,
// untouched until a name is written into it, so that room for many files
// costs a page of states rather than a page for every slot. A larger
// reserve replaces them when no file is in flight; the blocks replaced are
// kept, as a handler may still be reading one.
struct temp_slot_block {
  uint32_t count;
  std::unique_ptr<std::atomic<int>[]> states;
  std::unique_ptr<temp_name_storage[]> names;
};

struct temp_file_registry {
  std::atomic<int> first_state{0};
  temp_name_storage first_name = {};
  std::atomic<temp_slot_block *> more{nullptr};
  std::atomic<int> handling{0};  // an interrupt handler has started
  std::atomic<int> creating{0};
  // The process's id for the names' seeds, asked once (0: not yet): it is
  // the same for the whole run, and asking is a system call a file.
  std::atomic<uint32_t> process_id{0};
};
temp_file_registry g_temp_files;
// Whether this thread is one of those creating: the handler may have
// interrupted it there. (The program's own variable, in the executable's
// static storage for threads, which a handler may read.)
thread_local bool t_creating = false;

// The working folder's descriptor while it is locked.
int g_folder_lock = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the handler's atomics are lock-free");
static_assert(std::atomic<temp_slot_block *>::is_always_lock_free,
              "the handler's atomics are lock-free");

// Once a handler has started, no thread changes anything it may read: the
// handler is about to end the process.
void wait_for_handler_if_any() {
  if (g_temp_files.handling.load() == 0) return;
  for (;;) pause();
}

// The slots as they stand: the first, then those of `more`.
struct slot_list {
  temp_slot_block *more = g_temp_files.more.load();
  uint32_t count() const { return 1 + (more != nullptr ? more->count : 0); }
  temp_slot at(uint32_t i) const {
    if (i == 0) return {&g_temp_files.first_state, g_temp_files.first_name};
    return {&more->states[i - 1], more->names[i - 1]};
  }
};

// The state of a free slot now holding the name; null when every slot is
// taken. Inside a creation (see creation).
std::atomic<int> *register_temp_name(const std::string &name) {
  const slot_list slots;
  for (uint32_t i = 0; i < slots.count(); ++i) {
    const temp_slot slot = slots.at(i);
    int free_state = 0;
    if (!slot.state->compare_exchange_strong(free_state, 1)) continue;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state->store(2);
    return slot.state;
  }
  return nullptr;
}

// The span in which a thread names a slot and opens its file; `creating`
// counts the threads inside one. The handler, which may run on one thread
// while others go on, waits for them before it removes what is named: a
// file opened after its removals would stay. They call nothing that could
// wait for the thread the handler interrupted (no allocation), and one that
// finds a handler started stops before it names anything.
class creation {
 public:
  creation() {
    g_temp_files.creating.fetch_add(1);
    t_creating = true;
    if (g_temp_files.handling.load() != 0) {
      leave();
      for (;;) pause();
    }
  }
  ~creation() { leave(); }
  creation(const creation &) = delete;
  creation &operator=(const creation &) = delete;

 private:
  static void leave() {
    t_creating = false;
    g_temp_files.creating.fetch_sub(1);
  }
};

void forget_slot(std::atomic<int> *state) {
  state->store(0);
  wait_for_handler_if_any();
}

// The slot of a name this thread registered.
void forget_temp_name(const std::string &name) {
  const slot_list slots;
  for (uint32_t i = 0; i < slots.count(); ++i) {
    const temp_slot slot = slots.at(i);
    if (slot.state->load() == 2 && name == slot.name) {
      forget_slot(slot.state);
      return;
    }
  }
}

void remove_temp_file_and_exit(int signal_number) {
  // A second signal, on this thread or another, waits for the first to end
  // the process.
  if (g_temp_files.handling.exchange(1) != 0) {
    for (;;) pause();
  }
  // The files other threads are opening exist, named, once they are out.
  const int own = t_creating ? 1 : 0;
  while (g_temp_files.creating.load() > own) {
  }
  const slot_list slots;
  for (uint32_t i = 0; i < slots.count(); ++i) {
    const temp_slot slot = slots.at(i);
    if (slot.state->load() == 2) unlink(slot.name);
  }
  end_as_the_signal_would(signal_number);
}

uint64_t attempt_seed(uint32_t attempt) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  uint32_t process_id = g_temp_files.process_id.load(std::memory_order_relaxed);
  if (process_id == 0) {
    process_id = static_cast<uint32_t>(getpid());
    g_temp_files.process_id.store(process_id, std::memory_order_relaxed);
  }
  return (uint64_t{process_id} << 32) ^ nanoseconds ^ (uint64_t{attempt} * 0xD1B54A32D192ED03ull);
}

}  // namespace

const char *const BRUNDAL_NULL_DEVICE = "/dev/null";

namespace {

uintptr_t page_size() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

// A private anonymous mapping over the pages: they read as zeros, as the
// program's file had them, and a first write gives a zero page rather than
// a copy of the file's. Linux checks the limits that refuse a mapping (the
// number of mappings, the address space) before the old pages go, so the
// call fails with the old mapping in place, short of the kernel lacking
// memory for its own records.
bool brundal_renew_zero_pages(void *begin, size_t size) {
#if defined(__linux__)
  const uintptr_t page = page_size();
  const uintptr_t at = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (end <= first) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the pages' own address
  void *const pages = reinterpret_cast<void *>(first);
  return mmap(pages, end - first, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == pages;
#else
  (void)begin;
  (void)size;
  return false;
#endif
}

void brundal_fault_in_pages(void *begin, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  const uintptr_t page = page_size();
  const uintptr_t at = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = at & ~(page - 1);
  const uintptr_t end = (at + size + page - 1) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the pages' own address
  (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)size;
#endif
}

// The library's start asks once for the whole process, and the program never
// changes its environment, so no other thread can be changing it meanwhile.
bool brundal_display_absent() {
  const char *display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return display == nullptr || *display == '\0';
}

namespace {

// A temporary name beside `final_name`, registered for the interrupt
// handler before `make` gives a file that name: `make(name)` returns a
// descriptor, or 0 once it has given an open file the name, or -1 (errno
// says why, EEXIST for a name taken, which another name is tried for).
template <typename F>
int make_temp_name(const std::string &final_name, std::string *temp_name, F make) {
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    *temp_name = final_name + "." + brundal_temp_name_suffix(attempt_seed(attempt));
    if (temp_name->size() >= TEMP_NAME_SIZE) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd, error;
    {
      const creation span;
      std::atomic<int> *state = register_temp_name(*temp_name);
      if (state == nullptr) {
        errno = EMFILE;  // more files at once than were reserved
        return -1;
      }
      fd = make(temp_name->c_str());
      error = errno;
      if (fd < 0) state->store(0);
    }
    if (fd >= 0) return fd;
    wait_for_handler_if_any();
    errno = error;
    if (error != EEXIST) return -1;
  }
  return -1;
}

// Frame files are made without a name (O_TMPFILE) and linked to their names
// once whole, until a file system or kernel is found that makes none; then
// they are made under temporary names, as brundal_create_temp_file makes
// them.
std::atomic<bool> g_unnamed_files{true};

// How an unnamed file is linked to a name: by its descriptor (which Linux
// allows every caller from 6.10 on, and privileged ones before), else
// through its entry in /proc, the way found to work first kept.
enum link_way : int { NOT_YET_KNOWN, BY_DESCRIPTOR, THROUGH_PROC };
std::atomic<int> g_link_way{NOT_YET_KNOWN};

// 0, or -1 with errno: ENOENT when the system has no way to link it.
int link_unnamed(int fd, const char *name) {
  const int way = g_link_way.load(std::memory_order_relaxed);
  if (way != THROUGH_PROC) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) {
      if (way == NOT_YET_KNOWN) g_link_way.store(BY_DESCRIPTOR, std::memory_order_relaxed);
      return 0;
    }
    if (errno != ENOENT || way == BY_DESCRIPTOR) return -1;
  }
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) return -1;
  g_link_way.store(THROUGH_PROC, std::memory_order_relaxed);
  return 0;
}

// The folder a file of this name goes in.
std::string folder_of(const std::string &name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Every byte of `from`, which is open for reading and writing, into `to`;
// false (errno says why) when a read or write fails.
bool copy_file_bytes(int from, int to) {
  unsigned char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!brundal_write_all(to, buffer, static_cast<size_t>(n))) return false;
    at += n;
  }
}

// After a failure: the file closed, and false, errno kept as it was.
bool close_after_failure(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return false;
}

// After a failure: the temporary file removed, and false, errno kept as
// it was.
bool remove_after_failure(const std::string &temp_name) {
  const int error = errno;
  brundal_remove_temp_file(temp_name);
  errno = error;
  return false;
}

// An unnamed file given a temporary name beside `final_name`: true, with
// the name in `temp_name`. Where the system cannot link it, its bytes and
// mode go into a file made under a temporary name, whose descriptor then
// replaces *fd (the unnamed one closed), and frame files are made named
// from then on. False (errno says why), *fd still the unnamed file's.
bool name_unnamed(int *fd, const std::string &final_name, std::string *temp_name) {
  const int linked = make_temp_name(final_name, temp_name,
                                    [fd](const char *name) { return link_unnamed(*fd, name); });
  if (linked == 0) return true;
  if (errno != ENOENT) return false;
  g_unnamed_files.store(false);
  struct stat info {};
  if (fstat(*fd, &info) != 0) return false;
  const int named = brundal_create_temp_file(final_name, temp_name);
  if (named < 0) return false;
  if (!brundal_set_file_mode(named, info.st_mode & 07777) || !copy_file_bytes(*fd, named)) {
    (void)close_after_failure(named);
    return remove_after_failure(*temp_name);
  }
  close(*fd);  // unnamed: its bytes go with it
  *fd = named;
  return true;
}

// Closes a named file, then moves it over `final_name`; false (errno says
// why) with its temporary name removed.
bool close_and_replace(int fd, const std::string &temp_name, const std::string &final_name) {
  if (close(fd) == 0 && brundal_replace_file(temp_name, final_name)) return true;
  return remove_after_failure(temp_name);
}

}  // namespace

// The name is made here rather than by mkstemp, so that it is registered for
// the interrupt handler before the file can exist. The file is private
// (0600) until brundal_set_default_mode, as mkstemp would make it.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name) {
  return make_temp_name(final_name, temp_name, [](const char *name) {
    return open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
}

// An unnamed file is private until it is linked (no other process can open
// it), and leaves nothing behind when the process ends before that, however
// it ends. A folder that refuses it for its permissions, a read-only file
// system or a lack of room would refuse a named file as well; a file
// system or kernel without such files says so with one of the other
// errors, and the file is then made under a temporary name.
int brundal_create_frame_file(const std::string &final_name, std::string *temp_name) {
#if defined(O_TMPFILE)
  if (g_unnamed_files.load(std::memory_order_relaxed)) {
    const int fd = open(folder_of(final_name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_name->clear();
      return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    g_unnamed_files.store(false, std::memory_order_relaxed);
  }
#endif
  return brundal_create_temp_file(final_name, temp_name);
}

void brundal_allow_unnamed_frame_files(bool allowed) { g_unnamed_files.store(allowed); }

// An unnamed file is linked to the final name where none exists, and
// closed: the name then holds the file whole, with its mode. A close that
// fails takes the name away again. Where the name exists, the file takes
// a temporary name and replaces it by a rename, as a named file does.
bool brundal_place_open_file(int fd, std::string *temp_name, const std::string &final_name) {
  if (temp_name->empty()) {
    if (link_unnamed(fd, final_name.c_str()) == 0) {
      if (close(fd) == 0) return true;
      const int error = errno;
      unlink(final_name.c_str());
      errno = error;
      return false;
    }
    if ((errno != EEXIST && errno != ENOENT) || !name_unnamed(&fd, final_name, temp_name))
      return close_after_failure(fd);
  }
  return close_and_replace(fd, *temp_name, final_name);
}

bool brundal_close_temp_file(int fd, const std::string &final_name, std::string *temp_name) {
  if (temp_name->empty() && !name_unnamed(&fd, final_name, temp_name))
    return close_after_failure(fd);
  if (close(fd) == 0) return true;
  return remove_after_failure(*temp_name);
}

uint64_t brundal_most_open_files() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

bool brundal_reserve_temp_files(uint32_t count) {
  if (slot_list().count() > count) return true;
  std::unique_ptr<temp_slot_block> more(
      new (std::nothrow) temp_slot_block{count, nullptr, nullptr});
  if (!more) return false;
  more->states.reset(new (std::nothrow) std::atomic<int>[count]());
  more->names.reset(new (std::nothrow) temp_name_storage[count]);
  if (!more->states || !more->names) return false;
  g_temp_files.more.store(more.release());
  return true;
}

uint32_t brundal_default_file_mode() { return 0666 & ~static_cast<uint32_t>(current_umask()); }

bool brundal_set_file_mode(int fd, uint32_t mode) {
  return fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

int brundal_create_folder_probe(const std::string &final_name, std::string *temp_name,
                                std::string *cause) {
  const int fd = brundal_create_frame_file(final_name, temp_name);
  if (fd < 0) *cause = brundal_error_text(errno);
  return fd;
}

bool brundal_replace_file(const std::string &temp_name, const std::string &final_name) {
  const bool moved = std::rename(temp_name.c_str(), final_name.c_str()) == 0;
  // An interrupt before this line removes a name that no longer exists.
  if (moved) forget_temp_name(temp_name);
  return moved;
}

void brundal_remove_temp_file(const std::string &temp_name) {
  if (temp_name.empty()) return;  // an unnamed file: it goes with its descriptor
  unlink(temp_name.c_str());
  forget_temp_name(temp_name);
}

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one;
// fstat then tells what was opened. A regular file reads as usual.
int brundal_open_regular_file(const char *path, uint64_t *size, std::string *cause) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *cause = brundal_error_text(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *cause = brundal_error_text(errno);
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
    *cause = brundal_error_text(errno);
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

// At most IOV_MAX pieces and 1 GiB a call; a write cut short goes on from
// the byte it stopped at, within its piece.
bool brundal_write_pieces(int fd, const brundal_bytes *pieces, size_t count) {
  constexpr size_t MOST_PER_WRITE = size_t{1} << 30;
  constexpr size_t MOST_PIECES = std::min<size_t>(IOV_MAX, 1024);
  size_t done_in_first = 0;  // bytes of pieces[0] already written
  while (count > 0) {
    iovec vectors[MOST_PIECES];
    size_t n = 0, total = 0;
    for (; n < count && n < MOST_PIECES && total < MOST_PER_WRITE; ++n) {
      const size_t skip = n == 0 ? done_in_first : 0;
      size_t size = pieces[n].size - skip;
      if (size > MOST_PER_WRITE - total) size = MOST_PER_WRITE - total;
      vectors[n].iov_base = const_cast<unsigned char *>(pieces[n].data + skip);
      vectors[n].iov_len = size;
      total += size;
    }
    if (total == 0) {  // only empty pieces
      pieces += n;
      count -= n;
      done_in_first = 0;
      continue;
    }
    const ssize_t written = writev(fd, vectors, static_cast<int>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= pieces[0].size - done_in_first) {
      left -= pieces[0].size - done_in_first;
      done_in_first = 0;
      ++pieces;
      --count;
    }
    done_in_first += left;
  }
  return true;
}

bool brundal_rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }

bool brundal_close(int fd) { return close(fd) == 0; }

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns 0
// on success, the GNU one returns the text, in the buffer or not. The
// C library declares one of them; the other overload goes unused.
[[maybe_unused]] const char *strerror_r_text(int status, const char *buffer) {
  return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char *strerror_r_text(const char *text, const char *) { return text; }

}  // namespace

std::string brundal_error_text(int error) {
  char buffer[256] = "";
  const char *text = strerror_r_text(strerror_r(error, buffer, sizeof buffer), buffer);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(error);
}

bool brundal_check_regular_file(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return false;
  close(fd);
  return true;
}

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
  (void)setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  (void)std::fflush(stdout);
  stdout = watched;
#endif
}

}  // namespace

brundal_standard_streams brundal_guard_standard_streams() {
  brundal_standard_streams streams;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    streams.closed[fd] = true;
    // The lowest free descriptor: `fd` itself, as the ones below are open.
    const int null_fd = open(BRUNDAL_NULL_DEVICE, fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  (void)signal(SIGPIPE, SIG_IGN);
  watch_standard_output();
  return streams;
}

int brundal_standard_output_error(const brundal_standard_streams &streams) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (streams.closed[STDOUT_FILENO]) return EBADF;
  if (g_standard_output_error.load() != 0) return g_standard_output_error.load();
  if (!flushed || std::ferror(stdout) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

// Stopped like a job under a shell's control, until a SIGCONT.
void brundal_stop_for_test() { (void)raise(SIGSTOP); }

// The handler replaces the library's own for these signals (the library
// installs some on some of its system drivers), but not a signal the
// process was started ignoring (nohup, a background job). What a signal did
// before is kept, for those whose end is a core dump.
// Each signal's handler is set and its earlier action read in one call, and
// a signal found ignored is given its earlier action back: half the calls
// of asking first. Meanwhile this thread blocks every signal, and the
// library's threads block them all from their start, so none is taken in
// between; an ignored signal that came is dropped as its action goes back
// to ignoring it, and another is handled once the mask is restored.
void brundal_install_interrupt_cleanup() {
  sigset_t all, kept;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  struct sigaction action {};
  action.sa_handler = remove_temp_file_and_exit;
  sigfillset(&action.sa_mask);
  for_each_cleanup_signal([&action](int signal_number) {
    struct sigaction earlier {};
    if (sigaction(signal_number, &action, &earlier) != 0) return;
    if (earlier.sa_handler == SIG_IGN)
      sigaction(signal_number, &earlier, nullptr);
    else
      g_earlier_actions.of[signal_number] = earlier;
  });
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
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
    *cause = brundal_error_text(errno);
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
  *cause = brundal_error_text(error);
  return false;
}

void brundal_unlock_work_folder() {
  if (g_folder_lock < 0) return;
  close(g_folder_lock);
  g_folder_lock = -1;
}

namespace {

// The text of a small file of the kernel's (at most 4 KiB); false when it
// cannot be read.
bool read_small_file(const std::string &path, std::string *text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
    if (size == sizeof buffer) break;
  }
  close(fd);
  text->assign(buffer, size);
  return size > 0;
}

#if defined(__linux__)
// A CPU set of its own size, freed with it.
struct cpu_mask {
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t *)> set{nullptr, [](cpu_set_t *s) { CPU_FREE(s); }};
  size_t size = 0;
};

cpu_mask new_cpu_mask(int cpus) {
  cpu_mask mask;
  mask.set.reset(CPU_ALLOC(static_cast<size_t>(cpus)));
  mask.size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
  return mask;
}

// The mask `read(size, set)` gives (0, or an error number: EINVAL when the
// set is smaller than the kernel's), in a set large enough for the
// machine's CPUs; a null set if the mask cannot be had.
template <typename Read>
cpu_mask read_cpu_mask(Read read) {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_mask mask = new_cpu_mask(cpus);
    if (!mask.set) break;
    const int error = read(mask.size, mask.set.get());
    if (error == 0) return mask;
    if (error != EINVAL) break;
  }
  return cpu_mask{};
}

// The CPUs of the process's affinity mask; 0 if the mask cannot be had.
uint32_t affinity_cpus() {
  const cpu_mask mask = read_cpu_mask(
      [](size_t size, cpu_set_t *set) { return sched_getaffinity(0, size, set) == 0 ? 0 : errno; });
  return mask.set ? static_cast<uint32_t>(CPU_COUNT_S(mask.size, mask.set.get())) : 0;
}

// The path of the group above `path` ("/a/b" gives "/a", "/a" gives "");
// false at the top.
bool parent_group(std::string *path) {
  if (path->empty() || *path == "/") return false;
  path->erase(path->find_last_of('/'));
  return true;
}

uint32_t least_of(uint32_t least, uint32_t cpus) {
  return cpus > 0 && (least == 0 || cpus < least) ? cpus : least;
}

// The least quota of the group and of the groups above it: a quota holds
// for everything below it. The hierarchies are looked for where systems
// mount them, under /sys/fs/cgroup; a group of this process that is not
// there (another mount namespace's path) has its quota at the top, as in
// a container.
uint32_t quota_cpus_v2(std::string path) {
  uint32_t least = 0;
  do {
    std::string text;
    if (read_small_file("/sys/fs/cgroup" + path + "/cpu.max", &text))
      least = least_of(least, brundal_cpus_of_cpu_max(text));
  } while (parent_group(&path));
  return least;
}

uint32_t quota_cpus_v1(std::string path, const std::string &controllers) {
  std::string root = "/sys/fs/cgroup/" + controllers;
  if (access(root.c_str(), F_OK) != 0) root = "/sys/fs/cgroup/cpu";
  uint32_t least = 0;
  do {
    std::string quota, period;
    if (read_small_file(root + path + "/cpu.cfs_quota_us", &quota) &&
        read_small_file(root + path + "/cpu.cfs_period_us", &period))
      least = least_of(least, brundal_cpus_of_cfs_quota(quota, period));
  } while (parent_group(&path));
  return least;
}

// The CPUs the control groups' quotas give the process; 0 for no quota.
uint32_t quota_cpus() {
  std::string text, v2_path, v1_path, v1_controllers;
  if (!read_small_file("/proc/self/cgroup", &text)) return 0;
  brundal_cgroup_paths(text, &v2_path, &v1_path, &v1_controllers);
  uint32_t least = 0;
  if (!v2_path.empty()) least = least_of(least, quota_cpus_v2(v2_path));
  if (!v1_path.empty()) least = least_of(least, quota_cpus_v1(v1_path, v1_controllers));
  return least;
}
#endif

}  // namespace

void brundal_place_thread_apart(std::thread &thread, uint32_t k) {
#if defined(__linux__)
  // The thread's mask (its maker's).
  const pthread_t handle = thread.native_handle();
  const cpu_mask mask = read_cpu_mask(
      [handle](size_t size, cpu_set_t *set) { return pthread_getaffinity_np(handle, size, set); });
  if (!mask.set) return;
  std::vector<uint32_t> cpus;
  for (size_t cpu = 0; cpu < 8 * mask.size; ++cpu)
    if (CPU_ISSET_S(cpu, mask.size, mask.set.get())) cpus.push_back(static_cast<uint32_t>(cpu));
  if (cpus.size() < 2) return;
  const cpu_mask one = new_cpu_mask(static_cast<int>(8 * mask.size));
  if (!one.set) return;
  CPU_ZERO_S(one.size, one.set.get());
  CPU_SET_S(brundal_cpu_apart(cpus, sched_getcpu(), k), one.size, one.set.get());
  if (pthread_setaffinity_np(handle, one.size, one.set.get()) == 0)
    (void)pthread_setaffinity_np(handle, mask.size, mask.set.get());
#else
  (void)thread;
  (void)k;
#endif
}

uint32_t brundal_usable_cpus() {
  uint32_t cpus = 0;
#if defined(__linux__)
  cpus = affinity_cpus();
  if (cpus != 1) cpus = least_of(cpus, quota_cpus());
#endif
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return cpus > 0 ? cpus : 1;
}
