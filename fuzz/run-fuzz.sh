#!/usr/bin/env bash
# Smoke run of the fuzz targets, for CI: builds the fuzz tree with clang
# (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer; warnings are
# errors) in build-fuzz, makes the seeds (fuzz/make-seeds.sh) and runs the
# four targets side by side for SECONDS each (default 60) on their seeds.
# Fails on any finding: a crash, a sanitizer report, a failed check of a
# target, a leak, an input slower than 10 s or one past 2 GB; the input is
# left in build-fuzz/fuzz-run/artifacts. Installs nothing (tools/install-deps.sh does).
#
#   fuzz/run-fuzz.sh [SECONDS]
set -euo pipefail
seconds="${1:-60}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRUNDAL_FUZZ_BUILD:-$repo/build-fuzz}"
command -v clang++ >/dev/null || { echo "run-fuzz.sh: clang++ is not installed" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRUNDAL_FUZZ=ON -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=OFF -DBRUNDAL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work/artifacts"
"$repo/fuzz/make-seeds.sh" "$work/seeds" "$build"

# Longest input per target: the reader's and the pipeline's seeds are GIF
# files (longer ones are cut, which the reader must take as well); an
# encoder job is 1795 bytes of palettes and at most 8 frames of 4096 pixels;
# a palette file is its header, image data and 769 bytes of palette.
declare -A max_len=([gif_reader]=32768 [pipeline]=32768 [encoder]=20000 [palette]=16384)
targets=(gif_reader pipeline encoder palette)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$target]}" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" \
    "$work/corpus/$target" "$work/seeds/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
i=0
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  summary="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tail -1 || true)"
  echo "fuzz_$target: exit $status ${summary:-(no final line)}"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 80 "$work/$target.log"
  fi
done
if [ -n "$(ls -A "$work/artifacts")" ]; then
  failed=1
  echo "run-fuzz.sh: artifacts:" && ls -l "$work/artifacts"
fi
if [ "$failed" -ne 0 ]; then
  echo "run-fuzz.sh: the fuzzers found something (logs in $work)" >&2
  exit 1
fi
echo "run-fuzz.sh: no findings in ${seconds} s per target"
