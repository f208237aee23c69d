// The one check of the fuzz targets: a failed FUZZ_CHECK is a finding, reported
// with the condition and its place and then ended as a crash, so that
// libFuzzer keeps the input.
#ifndef BRUNDAL_FUZZ_CHECK_H
#define BRUNDAL_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace fuzz_check {

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz_check

#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) ::fuzz_check::fail(#cond, __FILE__, __LINE__);       \
  } while (0)

#endif
