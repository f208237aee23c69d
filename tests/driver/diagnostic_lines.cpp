#include "diagnostic_lines.h"

namespace drv {

const char *const NO_IMAGE_CAUSE = "holds no image, so no frame file was written";

diagnostic_lines split_diagnostics(const std::string &err) {
  diagnostic_lines lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (line.rfind("brundal: ", 0) == 0) {
      const std::string text = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
      // The file name may hold anything but the first ": warning: " after it
      // is the warning's mark; a report's cause never starts so.
      if (text.find(": warning: ") != std::string::npos)
        lines.warnings.push_back(text);
      else
        lines.reports.push_back(text);
    } else {
      lines.rest += line;
    }
    at = end;
  }
  return lines;
}

std::string report_line(const std::string &file, const std::string &cause) {
  return "brundal: " + file + ": " + cause;
}

}  // namespace drv
