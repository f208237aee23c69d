// The program's own lines on standard error, "brundal: <file>: <cause>",
// told apart from the reports of the run (progress lines, timing line).
#ifndef DIAGNOSTIC_LINES_H
#define DIAGNOSTIC_LINES_H

#include <string>
#include <vector>

namespace drv {

struct diagnostic_lines {
  std::vector<std::string> warnings;  // "brundal: <file>: warning: ..." lines, without newline
  std::vector<std::string> reports;   // every other "brundal: ..." line, without newline
  std::string rest;                   // standard error without those lines
};

// Splits standard error into the program's warnings, its other diagnostic
// lines and everything else, in order.
diagnostic_lines split_diagnostics(const std::string &err);

// "brundal: <file>: <cause>" without the newline.
std::string report_line(const std::string &file, const std::string &cause);

// The cause the program gives when a file holds no image, so that no frame
// file is written.
extern const char *const NO_IMAGE_CAUSE;

}  // namespace drv

#endif
