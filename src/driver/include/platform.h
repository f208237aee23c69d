// What the program needs of the machine it runs on, behind one header: the
// start of the graphics library and the file-system steps of writing a frame
// safely. Everything that differs between operating systems lives behind
// these declarations.
#ifndef BRUNDAL_PLATFORM_H
#define BRUNDAL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Starts the graphics library once for the whole process: automatic system
// detection, or the no-display system driver where there is no display or
// detection fails. Returns
// true when the library's own timer can run (a real system driver). Later
// calls only return the first call's answer. The library reads no
// configuration file: its settings are its defaults wherever the program
// runs.
bool brundal_start_library();

// The name of the system's null device ("/dev/null", "NUL"): it reads as an
// empty file and takes every write.
extern const char *const BRUNDAL_NULL_DEVICE;

// True where the machine plainly offers the library no display to detect
// (on POSIX systems: DISPLAY unset or empty), so that the start goes straight
// to the no-display system driver instead of spending about 2 ms on
// detection that fails.
bool brundal_display_absent();

// Memory that holds zeros and that nothing has written since the program
// started (zeros in its static storage): its whole pages given over to
// fresh zero pages of the process's own, so that a later write copies no
// page of the program's file. False, with nothing changed, where the
// system has no such call (the pages then stay as they were).
bool brundal_renew_zero_pages(void *begin, size_t size);

// The pages that [begin, begin + size) touches, made at once in one call,
// their bytes kept, as a first write of each would make them one at a
// time; where the system cannot, they come at those writes as before.
void brundal_fault_in_pages(void *begin, size_t size);

// The descriptors 0, 1 and 2 the process was started without, now open on
// the null device, so that no file the run opens takes their place (a
// frame's temporary file as standard error). A reader of standard output
// that goes away (SIGPIPE) no longer ends the process: writes to it fail
// instead (EPIPE), and the run goes on. Called first thing.
struct brundal_standard_streams {
  bool closed[3] = {false, false, false};
};
brundal_standard_streams brundal_guard_standard_streams();

// Flushes standard output and gives the first failure of a write to it, as
// errno gave it (EBADF when descriptor 1 was closed at the start), or 0.
int brundal_standard_output_error(const brundal_standard_streams &streams);

// Creates a new, private file beside `final_name` (its name plus a unique
// suffix) and returns its descriptor, with the name in `temp_name`; -1 on
// failure.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name);

// A frame's file, made to be written and then to take `final_name`:
// without a name where the system makes such files (`temp_name` then
// empty), which no other process can open and which goes with the process
// however it ends, else as brundal_create_temp_file makes one. Its
// descriptor; -1 on failure (errno says why).
int brundal_create_frame_file(const std::string &final_name, std::string *temp_name);

// Whether brundal_create_frame_file may make unnamed files (it may at the
// start; the tests of the other way turn it off, and back on).
void brundal_allow_unnamed_frame_files(bool allowed);

// A frame's file, written, its mode set and still open, takes `final_name`
// (replacing a file of that name) and is closed; the name appears only
// with the whole file. False (errno says why), with nothing left of it.
bool brundal_place_open_file(int fd, std::string *temp_name, const std::string &final_name);

// A frame's file, written and still open, closed to wait for its name: an
// unnamed one first takes a temporary name beside `final_name`, in
// `temp_name`, for brundal_replace_file. False (errno says why), with
// nothing left of it.
bool brundal_close_temp_file(int fd, const std::string &final_name, std::string *temp_name);

// The most files the process may have open at once (its soft limit of
// descriptors), or 0 where no unnamed file is ever kept open.
uint64_t brundal_most_open_files();

// Gives a file made by brundal_create_temp_file the permissions a plain
// create would have given it (the process's umask applied to 0666).
bool brundal_set_default_mode(int fd);

// Writes every byte to `fd`, through as many writes as the system needs and
// again after a signal cut one short; false when a write fails (errno says
// why).
bool brundal_write_all(int fd, const unsigned char *data, size_t size);

// Pieces of bytes that follow one another in a file.
struct brundal_bytes {
  const unsigned char *data;
  size_t size;
};

// Writes the pieces in order, as brundal_write_all writes one, with as few
// calls as the system allows (a gathering write of many pieces at once on
// POSIX systems); false when a write fails (errno says why).
bool brundal_write_pieces(int fd, const brundal_bytes *pieces, size_t count);

// Room for `count` more temporary files at once, beyond the one that is
// always there, for the interrupt cleanup (every file
// brundal_create_temp_file makes counts until it is replaced or removed);
// call it before the threads that write files start, while no temporary
// file exists but perhaps one made while there was none (the folder probe,
// which holds the room that is always there). False without the memory. A
// create beyond the files reserved fails with EMFILE.
bool brundal_reserve_temp_files(uint32_t count);

// The permissions brundal_set_default_mode gives, as a number for
// brundal_set_file_mode; from threads that write files at the same time,
// ask once, beforehand (reading the umask changes it for a moment).
uint32_t brundal_default_file_mode();
bool brundal_set_file_mode(int fd, uint32_t mode);

// Whether a file can be made in the working folder: a temporary file beside
// `final_name`, made as brundal_create_frame_file makes it and left to the
// caller, open: its descriptor, with its name in `temp_name`. On failure
// -1, with the system's words in `cause` ("Permission denied", "Read-only
// file system").
int brundal_create_folder_probe(const std::string &final_name, std::string *temp_name,
                                std::string *cause);

// Moves `temp_name` over `final_name`, replacing a file of that name.
bool brundal_replace_file(const std::string &temp_name, const std::string &final_name);

// Removes a temporary file that will not be renamed (nothing for an
// unnamed one's empty name).
void brundal_remove_temp_file(const std::string &temp_name);

// Checks, without blocking on a FIFO or a device, that `path` names a regular
// file that can be opened for reading. On failure `cause` says why, in the
// operating system's words where it has some ("No such file or directory"),
// "Is a directory" or "Not a regular file".
bool brundal_check_regular_file(const char *path, std::string *cause);

// Opens `path` for reading, in binary mode, as brundal_check_regular_file
// checks it, and returns its descriptor (for read, lseek and close), with
// the file's size in `size`; -1, with the reason in `cause`, when it is not
// a regular file or cannot be opened.
int brundal_open_regular_file(const char *path, uint64_t *size, std::string *cause);

// brundal_open_regular_file as a binary stdio stream, for the GIF reader:
// the file is opened once, checked on that open file and read from it, so
// that no path swapped in between (for a FIFO) is ever opened. Null, with
// the reason in `cause`, as brundal_open_regular_file fails.
std::FILE *brundal_open_regular_stream(const char *path, std::string *cause);

// Reads at most `size` bytes from `fd` into `buffer`, again after a signal
// cut the read short: the bytes read, 0 at the end of the file, -1 on
// failure (errno says why).
int64_t brundal_read(int fd, unsigned char *buffer, size_t size);

// Moves `fd` back to the start of its file; false on failure (errno says
// why).
bool brundal_rewind(int fd);

// Closes `fd`; false when the close fails (errno says why), as it can for
// a file whose last bytes the system could not store.
bool brundal_close(int fd);

// The system's words for the errno value `error` ("No such file or
// directory"), as strerror gives them, but safe on any thread.
std::string brundal_error_text(int error);

// From here on every signal that would end the process and can be caught
// (on POSIX systems SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and the rest,
// the real-time ones too, but SIGPIPE, which the run ignores, and the faults
// of a running instruction; on Windows the console's events) first removes
// the temporary file being written. The process then ends as the signal
// would have ended it: with 128 + the signal's number, or, for a signal
// whose default action dumps core, by that signal raised again. A signal
// the process was started ignoring stays ignored.
void brundal_install_interrupt_cleanup();

// For the tests of interrupts: the run stops itself, as a debugger would
// stop it, until it is let go on (SIGCONT), so that a test can send a
// signal at a moment it knows. Nothing on systems without such a stop.
void brundal_stop_for_test();

// The cause brundal_lock_work_folder gives when another run holds the lock.
extern const char *const BRUNDAL_FOLDER_BUSY_CAUSE;

// Keeps other runs from writing frames into the working folder while this
// one does: a second run does not wait, it is refused the lock at once. False,
// with the reason in `cause`, when the folder cannot be had. A folder that
// cannot take the lock at all (no permission) is not refused: no run can
// write frames there either. The lock goes with the process, or with
// brundal_unlock_work_folder.
bool brundal_lock_work_folder(std::string *cause);
void brundal_unlock_work_folder();

// For the platform files: six letters or digits for a temporary file's name,
// from a seed that differs between processes and attempts; an exclusive
// create then makes the name unique.
std::string brundal_temp_name_suffix(uint64_t seed);

// The CPUs this process may run on: those of its affinity mask and, on
// Linux, no more than its control group's CPU quota allows (a quota of 1.5
// CPUs counts as 2); at least 1.
uint32_t brundal_usable_cpus();

// Moves `thread`, the k-th (from 1) of the threads the calling thread
// makes, onto a CPU of its own among those of its affinity mask: the k-th
// after the calling thread's (see brundal_cpu_apart). It is then let run on
// all of them again: it starts there, rather than where the system first
// put it. Some systems put a new thread on its maker's CPU, where it waits
// for the maker's time slice to end, and leave the two busy threads there
// taking turns while another CPU of the mask stays idle. Nothing where the
// mask holds one CPU, or where the system spreads new threads itself
// (Windows).
void brundal_place_thread_apart(std::thread &thread, uint32_t k);

// For the platform files: the CPU of the k-th thread started beside one on
// CPU `beside`, among `cpus` (the mask's CPUs, in increasing order, at least
// one): the k-th after `beside` in turn, from the first again past the last
// (from the first when `beside` is not among them).
uint32_t brundal_cpu_apart(const std::vector<uint32_t> &cpus, int32_t beside, uint32_t k);

// For the platform files: the CPUs a control group's quota allows, rounded
// up, from the text of a version 2 "cpu.max" file ("150000 100000", or
// "max 100000" for no quota) or from the texts of version 1's
// "cpu.cfs_quota_us" (-1 for no quota) and "cpu.cfs_period_us"; 0 where
// there is no quota or the text does not give one.
uint32_t brundal_cpus_of_cpu_max(const std::string &text);
uint32_t brundal_cpus_of_cfs_quota(const std::string &quota, const std::string &period);

// For the platform files: from the text of /proc/self/cgroup, the path of
// the process's version 2 group ("0::/a/b" gives "/a/b") and of its
// version 1 group of the cpu controller ("4:cpu,cpuacct:/a" gives "/a",
// with the controllers' field in `v1_controllers`); empty where absent.
void brundal_cgroup_paths(const std::string &text, std::string *v2_path, std::string *v1_path,
                          std::string *v1_controllers);

#endif
