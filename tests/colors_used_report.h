// The colours-used report that the dithering stage prints, built for a set of
// target colours and read back from a run's output.
#ifndef COLORS_USED_REPORT_H
#define COLORS_USED_REPORT_H

#include <set>
#include <string>

namespace test_support {

// The report for these target colours, built from its layout rules: a
// heading, then 16 lines of 16 four-character columns after three spaces,
// " %03d" for a colour used and " ..." for one not used, then a newline.
std::string colors_used_report(const std::set<int> &used);

// The colours marked in the first report found in `text`; false when the text
// holds no well-formed report.
bool parse_colors_used_report(const std::string &text, std::set<int> *used);

}  // namespace test_support

#endif
