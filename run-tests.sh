#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the whole test suite
# twice, an optimised build and a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the driver's suite under ThreadSanitizer;
# the encoder's suite runs once more with its vector code compiled out.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUNDAL_SANITIZE=ON -DBRUNDAL_BENCH=OFF
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")
# The program's threads (the fallback ticker and the run) under
# ThreadSanitizer: the driver's suite, whose runs start the instrumented
# program. The long sweeps are left to the two builds above, and the runs
# under a display, where the uninstrumented graphics library owns the timer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUNDAL_TSAN=ON -DBRUNDAL_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target driver_tests brundal
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  ctest --output-on-failure -j"$jobs" -L driver -E "MutationSweep|CorpusCut|Display")
# The encoder's portable paths, which x86-64 builds replace by vector code:
# the encoder's suite, with the vector code compiled out.
cmake -S . -B build-scalar -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUNDAL_BENCH=OFF -DCMAKE_CXX_FLAGS=-U__SSE2__
cmake --build build-scalar -j"$jobs" --target encoder_tests
(cd build-scalar && ctest --output-on-failure -j"$jobs" -L encoder)
