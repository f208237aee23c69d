// Checks of the Windows side of platform.h, run under Wine by
// run-wine-checks.sh in an empty folder of their own:
//
//   platform_checks.exe timer|no-timer
//
// The argument says whether the library's timer must be available (a
// graphics driver is there) or not (no display: the program's own ticker).
// Every failed check prints a line; the exit status is the number of failures
// (0 when all pass). The program also starts itself as a second process, to
// hold the folder lock against it and to be interrupted from its console.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ticker.h"
#include "platform.h"

namespace {

struct check_log {
  int failures = 0;
};

void expect(check_log *log, bool ok, const std::string &what) {
  if (ok) return;
  ++log->failures;
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

void expect_text(check_log *log, const std::string &got, const std::string &wanted,
                 const std::string &what) {
  expect(log, got == wanted, what + ": got \"" + got + "\", wanted \"" + wanted + "\"");
}

std::wstring wide(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool exists(const std::string &name) {
  return GetFileAttributesW(wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_read_only(const std::string &name) {
  const DWORD attributes = GetFileAttributesW(wide(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::string read_whole(const std::string &name) {
  std::string text;
  if (FILE *file = std::fopen(name.c_str(), "rb")) {
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

void write_whole(const std::string &name, const std::string &text) {
  if (FILE *file = std::fopen(name.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

// The names in the current folder, sorted as the system lists them.
std::vector<std::string> folder_entries() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA("*", &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// A temporary file holding `text`, closed; its name in `temp_name`.
bool make_temp_with(const std::string &final_name, const std::string &text,
                    std::string *temp_name) {
  const int fd = brundal_create_temp_file(final_name, temp_name);
  if (fd < 0) return false;
  const bool written = _write(fd, text.data(), static_cast<unsigned>(text.size())) ==
                       static_cast<int>(text.size());
  return _close(fd) == 0 && written;
}

void check_temp_files(check_log *log) {
  std::string first, second;
  const int fd1 = brundal_create_temp_file("frame.pcx", &first);
  const int fd2 = brundal_create_temp_file("frame.pcx", &second);
  expect(log, fd1 >= 0 && fd2 >= 0, "two temporary files beside one name");
  expect(log, first != second, "the temporary names differ: " + first);
  for (const std::string &name : {first, second}) {
    expect(log, name.size() == 16 && name.compare(0, 10, "frame.pcx.") == 0,
           "temporary name is the final name plus a six-letter suffix: " + name);
    expect(log, exists(name), "temporary file exists: " + name);
  }
  // Private while written: no other opener gets in.
  const HANDLE other = CreateFileW(wide(first).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  expect(log, other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION,
         "a second open of the temporary file is refused");
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  // Binary: a line feed stays one byte.
  const std::string text = "first\n";
  expect(log, _write(fd1, text.data(), 6) == 6 && _close(fd1) == 0, "write the temporary file");
  expect(log, brundal_replace_file(first, "frame.pcx"), "rename to a new name");
  expect_text(log, read_whole("frame.pcx"), text, "renamed content");
  expect(log, !exists(first), "no temporary file after the rename");

  _close(fd2);
  brundal_remove_temp_file(second);
  expect(log, !exists(second), "removed temporary file is gone");

  std::string temp;
  expect(log, make_temp_with("frame.pcx", "second", &temp), "another temporary file");
  expect(log, brundal_replace_file(temp, "frame.pcx"), "replace an existing file");
  expect_text(log, read_whole("frame.pcx"), "second", "replaced content");

  // As a POSIX rename does, whatever the old file's mode.
  SetFileAttributesW(L"frame.pcx", FILE_ATTRIBUTE_READONLY);
  expect(log, is_read_only("frame.pcx"), "old frame made read-only");
  expect(log, make_temp_with("frame.pcx", "third", &temp), "temporary file for a read-only frame");
  expect(log, brundal_replace_file(temp, "frame.pcx"), "replace a read-only file");
  expect_text(log, read_whole("frame.pcx"), "third", "content replacing a read-only file");
  expect(log, !is_read_only("frame.pcx"), "the new frame has the new file's attributes");

  // A folder in the way: the move fails and leaves both as they were.
  CreateDirectoryW(L"taken.pcx", nullptr);
  expect(log, make_temp_with("taken.pcx", "lost", &temp), "temporary file beside a folder");
  expect(log, !brundal_replace_file(temp, "taken.pcx"), "a folder is not replaced");
  expect(log, (GetFileAttributesW(L"taken.pcx") & FILE_ATTRIBUTE_DIRECTORY) != 0,
         "the folder stays");
  expect(log, exists(temp), "the temporary file stays for its owner to remove");
  brundal_remove_temp_file(temp);
  expect(log, !exists(temp), "temporary file removed after a failed rename");
  RemoveDirectoryW(L"taken.pcx");
}

void check_default_mode(check_log *log) {
  std::string temp;
  int fd = brundal_create_temp_file("mode.pcx", &temp);
  expect(log, fd >= 0 && brundal_set_default_mode(fd), "default mode with the usual umask");
  _close(fd);
  expect(log, !is_read_only(temp), "no read-only attribute with the usual umask");
  brundal_remove_temp_file(temp);

  // A umask without the write permission makes a plain create read-only.
  const int old_mask = _umask(_S_IWRITE);
  fd = brundal_create_temp_file("mode.pcx", &temp);
  expect(log, fd >= 0 && brundal_set_default_mode(fd), "default mode with a read-only umask");
  const char byte = 'x';
  expect(log, _write(fd, &byte, 1) == 1, "the open file stays writable");
  _close(fd);
  _umask(old_mask);
  expect(log, is_read_only(temp), "read-only attribute with a read-only umask");
  brundal_remove_temp_file(temp);
  expect(log, !exists(temp), "a read-only temporary file is removed");
}

// The same name in the ANSI code page, as the command line brings it, when
// the code page has the letter.
std::string in_ansi_code_page(const std::wstring &name) {
  BOOL lossy = FALSE;
  char bytes[MAX_PATH];
  const int n = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, bytes, sizeof bytes, nullptr,
                                    &lossy);
  return n > 0 && !lossy ? std::string(bytes) : std::string();
}

void check_regular_files(check_log *log) {
  write_whole("regular.gif", "GIF89a");
  CreateDirectoryW(L"folder.gif", nullptr);
  const HANDLE busy =
      CreateFileW(L"busy.gif", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  struct path_case {
    const char *path;
    bool regular;
    const char *cause;
  };
  const path_case cases[] = {
      {"regular.gif", true, ""},
      {"missing.gif", false, "No such file or directory"},
      {"no-folder\\missing.gif", false, "No such file or directory"},
      {"", false, "No such file or directory"},
      {"folder.gif", false, "Is a directory"},
      {"NUL", false, "Not a regular file"},
      {"busy.gif", false, "Permission denied"},
  };
  for (const path_case &c : cases) {
    std::string cause;
    const bool regular = brundal_check_regular_file(c.path, &cause);
    expect(log, regular == c.regular, std::string("check of \"") + c.path + "\"");
    if (!c.regular) expect_text(log, cause, c.cause, std::string("cause for \"") + c.path + "\"");
  }
  CloseHandle(busy);
  DeleteFileW(L"busy.gif");
  DeleteFileW(L"regular.gif");
  RemoveDirectoryW(L"folder.gif");

  // The manifest makes UTF-8 the code page: every name has a narrow
  // spelling, which the platform layer and fopen take alike.
  expect(log, GetACP() == CP_UTF8, "UTF-8 is the ANSI code page: " + std::to_string(GetACP()));
  for (const std::wstring &name : {std::wstring(L"caf\u00e9.gif"), std::wstring(L"\u732b.gif")}) {
    const std::string narrow = in_ansi_code_page(name);
    expect(log, !narrow.empty(), "a non-ASCII name in the ANSI code page");
    if (narrow.empty()) continue;
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                    nullptr);
    CloseHandle(file);
    std::string cause;
    expect(log, brundal_check_regular_file(narrow.c_str(), &cause),
           "check of the non-ASCII name " + narrow + ": " + cause);
    std::string temp;
    expect(log, make_temp_with(narrow, "x", &temp) && brundal_replace_file(temp, narrow),
           "replace the non-ASCII name " + narrow);
    expect_text(log, read_whole(narrow), "x", "content under the non-ASCII name " + narrow);
    DeleteFileW(name.c_str());
  }
}

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Runs this program again with `argument`; its exit status, or -1 when it
// could not be started or did not end within a minute.
long run_self(const std::wstring &argument, DWORD flags) {
  std::wstring command = L"\"" + own_path() + L"\" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &startup, &process))
    return -1;
  DWORD status = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &status);
  else
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(status);
}

// The second process's side: 0 when it got the lock, 1 with the cause in
// lock-child.txt when it did not.
int lock_child() {
  std::string cause;
  if (brundal_lock_work_folder(&cause)) return 0;
  write_whole("lock-child.txt", cause);
  return 1;
}

void check_folder_lock(check_log *log) {
  std::string cause;
  expect(log, brundal_lock_work_folder(&cause), "lock the folder: " + cause);
  expect(log, exists("brundal.lock"), "the lock file is there while held");
  expect(log, run_self(L"--lock-child", 0) == 1, "a second process is refused the lock");
  expect_text(log, read_whole("lock-child.txt"), "another run is writing frames in this folder",
              "cause the second process gets");
  DeleteFileW(L"lock-child.txt");
  brundal_unlock_work_folder();
  expect(log, !exists("brundal.lock"), "no lock file once unlocked");
  expect(log, run_self(L"--lock-child", 0) == 0, "a second process gets the lock once it is free");
  expect(log, !exists("brundal.lock"), "no lock file once the second process has ended");
}

// The interrupted process's side: a temporary file open and half written
// when Ctrl+C arrives. It ends with 3 if the interrupt does not end it.
int interrupt_child() {
  brundal_install_interrupt_cleanup();
  std::string temp;
  const int fd = brundal_create_temp_file("interrupted.pcx", &temp);
  if (fd < 0 || _write(fd, "half", 4) != 4) return 2;
  write_whole("interrupt-child.txt", temp);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(30000);
  return 3;
}

void check_interrupt_cleanup(check_log *log) {
  // A console of its own, so that it can be sent Ctrl+C.
  const long status = run_self(L"--interrupt-child", CREATE_NEW_CONSOLE);
  expect(log, status == static_cast<long>(STATUS_CONTROL_C_EXIT),
         "interrupted process ends with STATUS_CONTROL_C_EXIT, not " + std::to_string(status));
  const std::string temp = read_whole("interrupt-child.txt");
  expect(log, temp.compare(0, 16, "interrupted.pcx.") == 0,
         "interrupted process had its temporary file: " + temp);
  expect(log, !temp.empty() && !exists(temp), "the interrupt removed the temporary file");
  DeleteFileW(L"interrupt-child.txt");
}

void check_timer(check_log *log, bool want_library_timer) {
  const bool library_timer = brundal_start_library();
  expect(log, library_timer == want_library_timer,
         want_library_timer ? "the library's timer is available" : "no library timer headless");
  brundal_restart_ticks();
  {
    const brundal_ticker ticker(library_timer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (brundal_ticks() < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  expect(log, brundal_ticks() >= 5, "the ticker counts: " + std::to_string(brundal_ticks()));
  const uint32_t at_stop = brundal_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect(log, brundal_ticks() == at_stop, "no tick once the ticker is gone");
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "--lock-child") return lock_child();
  if (mode == "--interrupt-child") return interrupt_child();
  if (mode != "timer" && mode != "no-timer") {
    std::printf("usage: platform_checks.exe timer|no-timer\n");
    return 100;
  }
  check_log log;
  check_temp_files(&log);
  check_default_mode(&log);
  check_regular_files(&log);
  check_folder_lock(&log);
  check_interrupt_cleanup(&log);
  check_timer(&log, mode == "timer");
  const std::vector<std::string> left = folder_entries();
  const std::vector<std::string> expected = {"frame.pcx"};
  expect(&log, left == expected, "nothing but the renamed frame is left in the folder");
  std::printf("%s: %d failed\n", mode.c_str(), log.failures);
  return log.failures;
}
