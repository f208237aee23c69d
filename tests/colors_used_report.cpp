/*
 * Writes a set of colour numbers as a fixed-width text grid and parses one back, both from the
 * same literals and column formatter.
 */
#include "colors_used_report.h"

#include <cstdio>

namespace test_support {

namespace {
const char REPORT_HEAD[] = "\nColors used in direction :";
// Four characters, as is each column: the parser steps over them by a literal 4.
const char LINE_START[] = "\n   ";
const char NOT_USED[] = " ...";

std::string used_column(int colour) {
  char column[8];
  std::snprintf(column, sizeof column, " %03d", colour);
  return column;
}
}  // namespace

std::string colors_used_report(const std::set<int> &used) {
  std::string text = REPORT_HEAD;
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) text += LINE_START;
    text += used.count(i) ? used_column(i) : std::string(NOT_USED);
  }
  return text + "\n";
}

// A mismatch after the heading leaves `used` cleared or partly filled.
bool parse_colors_used_report(const std::string &text, std::set<int> *used) {
  const std::string head = REPORT_HEAD;
  const size_t at = text.find(head);
  if (at == std::string::npos) return false;
  size_t p = at + head.size();
  used->clear();
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) {
      if (text.compare(p, 4, LINE_START) != 0) return false;
      p += 4;
    }
    if (text.compare(p, 4, used_column(i)) == 0)
      used->insert(i);
    else if (text.compare(p, 4, NOT_USED) != 0)
      return false;
    // Reached only after four characters matched, so p never passes the text's end, where compare
    // would throw.
    p += 4;
  }
  return text.compare(p, 1, "\n") == 0;
}

}  // namespace test_support
