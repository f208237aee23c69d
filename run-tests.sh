#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need, then
# builds and runs the whole test suite in trees of its own (CMakePresets.json):
# an optimised build whose targets must all build without a warning
# (build-tests), a build under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize), the driver's and the encoder's suites under
# ThreadSanitizer (build-tsan) and
# the encoder's suite with its vector code compiled out (build-scalar). Each
# ctest run fails when it finds no test. BRUNDAL_JOBS caps the parallel jobs
# (default: the number of processors). A suite that fails to build or pass
# does not stop the others: every one runs, the failed ones are named at the
# end, and the status is then 1.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
jobs="${BRUNDAL_JOBS:-$(nproc)}"
failed=()
suite() {
  if ! { cmake --preset "$1" --log-level=WARNING &&
         cmake --build --preset "$1" -j"$jobs" &&
         ctest --preset "$1" -j"$jobs"; }; then
    echo "run-tests.sh: the $1 suite failed" >&2
    failed+=("$1")
  fi
}
suite tests
suite sanitize
# The program's threads (the run and the dithering pool) under ThreadSanitizer: the driver's suite, whose runs start the
# instrumented program, and the encoder's, which drives the pool directly. The long sweeps are left to the two builds above, and the runs
# under a display, where the uninstrumented graphics library owns the timer.
suite tsan
# The encoder's portable paths, which x86-64 builds replace by vector code.
suite scalar
if [ "${#failed[@]}" -gt 0 ]; then
  echo "run-tests.sh: failed suites: ${failed[*]}" >&2
  exit 1
fi
