// What the program needs of the machine it runs on, behind one header: the
// start of the graphics library and the file-system steps of writing a frame
// safely. Everything that differs between operating systems lives behind
// these declarations.
#ifndef BRUNDAL_PLATFORM_H
#define BRUNDAL_PLATFORM_H

#include <string>

// Starts the graphics library once for the whole process: automatic system
// detection, or the no-display system driver where detection fails. Returns
// true when the library's own timer can run (a real system driver). Later
// calls only return the first call's answer.
bool brundal_start_library();

// Creates a new, private file beside `final_name` (its name plus a unique
// suffix) and returns its descriptor, with the name in `temp_name`; -1 on
// failure.
int brundal_create_temp_file(const std::string &final_name, std::string *temp_name);

// Gives a file made by brundal_create_temp_file the permissions a plain
// create would have given it (the process's umask applied to 0666).
bool brundal_set_default_mode(int fd);

// Moves `temp_name` over `final_name`, replacing a file of that name.
bool brundal_replace_file(const std::string &temp_name, const std::string &final_name);

#endif
