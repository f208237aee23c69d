// What the program needs of the machine, on Windows: the file-system steps of
// writing a frame, the check of an input path, the cleanup on a console
// interrupt, the lock of the working folder and the processors the process
// may use.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// The program's paths come in the ANSI code page, the one the C runtime's
// narrow functions (fopen, the command line) use; the wide calls below name
// the same files.
std::wstring wide_path(const std::string &path) {
  if (path.empty() || path.size() > INT32_MAX) return std::wstring();
  const int size = static_cast<int>(path.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), size, wide.data(), length);
  return wide;
}

// The system's words for a failure, in the POSIX wording where the error has
// a POSIX counterpart, so that messages read as they do on Linux.
std::string error_text(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    default:
      break;
  }
  char *text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : std::string();
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(error) : message;
}

// A file that may carry the read-only attribute: DeleteFileW refuses those.
bool delete_file(const std::wstring &name) {
  if (DeleteFileW(name.c_str())) return true;
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return false;
  SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return DeleteFileW(name.c_str()) != 0;
}

// The console's interrupt handler runs on a thread of its own at any moment,
// so it finds the temporary files being written here rather than in a
// record passed to it. The file steps hold the lock while they create,
// rename or remove a file, so the handler sees either the file or no name.
struct temp_file_registry {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::wstring> names;  // the temporary files that exist
};
temp_file_registry g_temp_file;

void forget_name(const std::wstring &name) {
  std::vector<std::wstring> &names = g_temp_file.names;
  const auto at = std::find(names.begin(), names.end(), name);
  if (at != names.end()) names.erase(at);
}

// The folder lock lives until unlocked or until the process ends.
HANDLE g_folder_lock = INVALID_HANDLE_VALUE;

uint64_t attempt_seed(uint32_t attempt) {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return (uint64_t{GetCurrentProcessId()} << 32) ^ static_cast<uint64_t>(counter.QuadPart) ^
         (uint64_t{attempt} * 0xD1B54A32D192ED03ull);
}

BOOL WINAPI remove_temp_file_and_exit(DWORD) {
  // The lock is never given back: the main thread writes no further file.
  AcquireSRWLockExclusive(&g_temp_file.lock);
  // The file may still be open in the main thread; it was opened for sharing
  // deletion, so it goes when the process closes it on the way out.
  for (const std::wstring &name : g_temp_file.names) delete_file(name);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

const char *const BRUNDAL_NULL_DEVICE = "NUL";

// Windows is taken to have a display; where it has none (Wine without a
// graphics driver) detection fails and the no-display driver follows.
bool brundal_display_absent() { return false; }

// Frame files always have a name here, so none is kept open unnamed.
uint64_t brundal_most_open_files() { return 0; }

// The pages stay as they are and come at their first writes.
bool brundal_renew_zero_pages(void *, size_t) { return false; }
void brundal_fault_in_pages(void *, size_t) {}

// The C runtime's descriptors 0, 1 and 2 that have no handle behind them
// (a program started without a console, or with them closed) are opened on
// NUL. Windows has no SIGPIPE: a write to a pipe whose reader is gone fails.
brundal_standard_streams brundal_guard_standard_streams() {
  brundal_standard_streams streams;
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    streams.closed[fd] = true;
    const int null_fd = _open(BRUNDAL_NULL_DEVICE, fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
  return streams;
}

int brundal_standard_output_error(const brundal_standard_streams &streams) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (streams.closed[1]) return EBADF;
  if (!flushed || std::ferror(stdout) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

// No other process may open the file while it is written (no read or write
// sharing); deletion is shared so that an interrupt can remove it while open.
// It gets the folder's inherited permissions, as any new file does.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name) {
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    *temp_name = final_name + "." + brundal_temp_name_suffix(attempt_seed(attempt));
    const std::wstring wide = wide_path(*temp_name);
    if (wide.empty()) return -1;
    AcquireSRWLockExclusive(&g_temp_file.lock);
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    int fd = -1;
    if (file != INVALID_HANDLE_VALUE) {
      // Without _O_TEXT the descriptor is binary.
      fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
      bool registered = fd >= 0;
      if (registered) {
        try {
          g_temp_file.names.push_back(wide);
        } catch (const std::bad_alloc &) {
          registered = false;
          _close(fd);
          fd = -1;
        }
      }
      if (!registered) {
        if (fd < 0) CloseHandle(file);
        DeleteFileW(wide.c_str());
      }
    }
    ReleaseSRWLockExclusive(&g_temp_file.lock);
    if (file != INVALID_HANDLE_VALUE) return fd;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return -1;
  }
  return -1;
}

bool brundal_reserve_temp_files(uint32_t count) {
  AcquireSRWLockExclusive(&g_temp_file.lock);
  bool reserved = true;
  try {
    g_temp_file.names.reserve(count + 1);
  } catch (const std::exception &) {
    reserved = false;
  }
  ReleaseSRWLockExclusive(&g_temp_file.lock);
  return reserved;
}

uint32_t brundal_default_file_mode() {
  const int mask = _umask(0);
  _umask(mask);
  return 0666u & ~static_cast<uint32_t>(mask);
}

// Windows files have no mode bits: the permissions a plain create would give
// are the folder's inherited ones, which the file already has. Only the
// write permission means something: without it (the C runtime's umask took
// it away) the file is made read-only.
bool brundal_set_file_mode(int fd, uint32_t mode) {
  if ((mode & _S_IWRITE) != 0) return true;
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  FILE_BASIC_INFO info{};
  if (file == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info))
    return false;
  info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  return SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// Every frame's file is made under a temporary name, closed and then moved
// over its final name.
int brundal_create_frame_file(const std::string &final_name, std::string *temp_name) {
  return brundal_create_temp_file(final_name, temp_name);
}

void brundal_allow_unnamed_frame_files(bool) {}

bool brundal_close_temp_file(int fd, const std::string &, std::string *temp_name) {
  if (brundal_close(fd)) return true;
  const int error = errno;
  brundal_remove_temp_file(*temp_name);
  errno = error;
  return false;
}

bool brundal_place_open_file(int fd, std::string *temp_name, const std::string &final_name) {
  if (!brundal_close_temp_file(fd, final_name, temp_name)) return false;
  if (brundal_replace_file(*temp_name, final_name)) return true;
  const int error = errno;
  brundal_remove_temp_file(*temp_name);
  errno = error;
  return false;
}

// The cause of a failed create is in the system's last error.
int brundal_create_folder_probe(const std::string &final_name, std::string *temp_name,
                                std::string *cause) {
  const int fd = brundal_create_temp_file(final_name, temp_name);
  if (fd < 0) *cause = error_text(GetLastError());
  return fd;
}

// A POSIX rename replaces the file of the final name whatever its mode; the
// read-only attribute would stop MoveFileExW, so a read-only frame is made
// writable for the move, and keeps its attribute if the move still fails.
bool brundal_replace_file(const std::string &temp_name, const std::string &final_name) {
  const std::wstring from = wide_path(temp_name);
  const std::wstring to = wide_path(final_name);
  AcquireSRWLockExclusive(&g_temp_file.lock);
  bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!moved && GetLastError() == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      if (!moved) SetFileAttributesW(to.c_str(), attributes);
    }
  }
  if (moved) forget_name(from);
  ReleaseSRWLockExclusive(&g_temp_file.lock);
  return moved;
}

void brundal_remove_temp_file(const std::string &temp_name) {
  const std::wstring wide = wide_path(temp_name);
  AcquireSRWLockExclusive(&g_temp_file.lock);
  delete_file(wide);
  forget_name(wide);
  ReleaseSRWLockExclusive(&g_temp_file.lock);
}

// Opening the file is the test: it does not block on a pipe or a device, and
// GetFileType then tells a file on disk from a console, a pipe or a device
// such as NUL.
int brundal_open_regular_file(const char *path, uint64_t *size, std::string *cause) {
  const std::wstring wide = wide_path(path);
  if (wide.empty()) {
    *cause = error_text(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *cause = "Is a directory";
    return -1;
  }
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *cause = error_text(GetLastError());
    return -1;
  }
  LARGE_INTEGER length{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *cause = "Not a regular file";
  } else if (!GetFileSizeEx(file, &length)) {
    *cause = error_text(GetLastError());
  } else {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd >= 0) {
      *size = static_cast<uint64_t>(length.QuadPart);
      return fd;
    }
    *cause = "cannot be opened";
  }
  CloseHandle(file);
  return -1;
}

std::FILE *brundal_open_regular_stream(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return nullptr;
  std::FILE *stream = _fdopen(fd, "rb");
  if (stream == nullptr) {
    *cause = "cannot be opened";
    _close(fd);
  }
  return stream;
}

// The C runtime's descriptor calls take an unsigned int count.
int64_t brundal_read(int fd, unsigned char *buffer, size_t size) {
  const unsigned int count = size < INT32_MAX ? static_cast<unsigned int>(size) : INT32_MAX;
  for (;;) {
    const int n = _read(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// At most 1 GiB per call: the C runtime's write takes an unsigned int count.
bool brundal_write_all(int fd, const unsigned char *data, size_t size) {
  constexpr size_t MOST_PER_WRITE = size_t{1} << 30;
  while (size > 0) {
    const unsigned int chunk =
        static_cast<unsigned int>(size < MOST_PER_WRITE ? size : MOST_PER_WRITE);
    const int n = _write(fd, data, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The C runtime has no gathering write: one write a piece.
bool brundal_write_pieces(int fd, const brundal_bytes *pieces, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!brundal_write_all(fd, pieces[i].data, pieces[i].size)) return false;
  return true;
}

bool brundal_rewind(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }

bool brundal_close(int fd) { return _close(fd) == 0; }

// Microsoft's C runtime keeps strerror's text in a buffer of each thread's
// own, so strerror itself is safe on any thread here.
std::string brundal_error_text(int error) { return std::strerror(error); }

bool brundal_check_regular_file(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return false;
  _close(fd);
  return true;
}

// Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting
// down all end the process as the system's own handler would, with
// STATUS_CONTROL_C_EXIT, once the temporary file is gone.
// The console's events come on a thread of the system's own, which ends
// the process; no thread of ours is cut short part way.

// The interrupt tests run on POSIX systems: no stop here.
void brundal_stop_for_test() {}

void brundal_install_interrupt_cleanup() { SetConsoleCtrlHandler(remove_temp_file_and_exit, TRUE); }

// The lock is a file in the working folder opened without any sharing: a
// second run cannot open it while this one holds it. It is deleted when its
// handle closes, so it goes with the process however the process ends.
bool brundal_lock_work_folder(std::string *cause) {
  if (g_folder_lock != INVALID_HANDLE_VALUE) return true;
  const HANDLE file =
      CreateFileW(L"brundal.lock", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                  nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    g_folder_lock = file;
    return true;
  }
  const DWORD error = GetLastError();
  // In a folder that takes no new file no run can write frames either, so
  // there is nothing to keep out; the frames' own failures say what is wrong.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) return true;
  *cause = error == ERROR_SHARING_VIOLATION ? BRUNDAL_FOLDER_BUSY_CAUSE : error_text(error);
  return false;
}

void brundal_unlock_work_folder() {
  if (g_folder_lock == INVALID_HANDLE_VALUE) return;
  CloseHandle(g_folder_lock);
  g_folder_lock = INVALID_HANDLE_VALUE;
}

// The system puts a new thread on an idle processor of its own accord.
void brundal_place_thread_apart(std::thread &thread, uint32_t k) {
  (void)thread;
  (void)k;
}

// The processors of the process's affinity mask. A process that spans
// several processor groups (more than 64 processors) is given the machine's
// count, as its mask covers one group only.
uint32_t brundal_usable_cpus() {
  USHORT groups[4];
  USHORT group_count = 4;
  const bool spans_groups =
      GetProcessGroupAffinity(GetCurrentProcess(), &group_count, groups)
          ? group_count > 1
          : GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!spans_groups && GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    uint32_t cpus = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++cpus;
    return cpus;
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus > 0 ? cpus : 1;
}
