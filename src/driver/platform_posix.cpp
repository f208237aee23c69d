// What the program needs of the machine, on POSIX systems: the file-system
// steps of writing a frame and the check of an input path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

int brundal_create_temp_file(const std::string &final_name, std::string *temp_name) {
  *temp_name = final_name + ".XXXXXX";
  return mkstemp(temp_name->data());
}

// mkstemp makes the file private; it gets the mode a plain create gives.
bool brundal_set_default_mode(int fd) {
  return fchmod(fd, 0666 & ~current_umask()) == 0;
}

bool brundal_replace_file(const std::string &temp_name, const std::string &final_name) {
  return std::rename(temp_name.c_str(), final_name.c_str()) == 0;
}

void brundal_remove_temp_file(const std::string &temp_name) { std::remove(temp_name.c_str()); }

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

bool brundal_check_regular_file(const char *path, std::string *cause) {
  uint64_t size = 0;
  const int fd = brundal_open_regular_file(path, &size, cause);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void brundal_install_interrupt_cleanup() {}

bool brundal_lock_work_folder(std::string *) { return true; }
void brundal_unlock_work_folder() {}
