// What the program needs of a POSIX system: whether a display can be there,
// and the file-system steps of writing a frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace {

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

bool brundal_display_absent() {
  const char *display = std::getenv("DISPLAY");
  return display == nullptr || *display == '\0';
}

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

// Not checked yet: every path is taken as it is.
bool brundal_check_regular_file(const char *, std::string *) { return true; }

void brundal_install_interrupt_cleanup() {}

bool brundal_lock_work_folder(std::string *) { return true; }
void brundal_unlock_work_folder() {}
