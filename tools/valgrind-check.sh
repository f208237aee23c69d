#!/usr/bin/env bash
# Runs the program, built normally (RelWithDebInfo, no sanitizers), under
# Valgrind's memcheck on a handful of GIF files of the third-party corpus, the
# example, and the GIF inputs of earlier fuzzing findings
# (tests/fixtures/fuzz/gif_reader and .../pipeline), each in a scratch folder
# of its own with the example's pal.pcx; then the example GIF with each
# pal.pcx that fuzz/make_palette_seeds.py writes (palettes the program takes,
# files that crashed or fooled the graphics library before pal.pcx was
# checked) and those of tests/fixtures/fuzz/palette. Fails when memcheck
# reports any error (an invalid read or write, a conditional jump or a system
# call on an uninitialised value, with the value's origin tracked, or a
# definite leak), or when the program ends other than with status 0 or 1.
# Installs nothing (tools/install-deps.sh does).
#
#   tools/valgrind-check.sh [BUILD_DIR]     (default build-valgrind)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-valgrind}"
command -v valgrind >/dev/null || { echo "valgrind-check.sh: valgrind is not installed" >&2; exit 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUNDAL_SANITIZE=OFF \
      -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BRUNDAL_JOBS:-$(nproc)}" --target brundal >/dev/null

corpus="${BRUNDAL_CORPUS_DIR:-$repo/tests/corpus}"

# file|transparent index argument ("" for none)
runs=("$repo/example/anim.gif|0" "$repo/tests/fixtures/noise_table_full.gif|")
runs+=(
    "$corpus/wuffs/animated-red-blue.gif|"                              # small animation
    "$corpus/wuffs/muybridge.gif|0"                                     # small animation
    "$corpus/gif-test-suite/animated_transparent_frame_restoreprev_loop.gif|0"  # disposal, transparency
    "$corpus/wuffs/hippopotamus.interlaced.truncated.gif|"              # interlaced, data ends early
    "$corpus/wuffs/artificial-gif/frame-out-of-bounds.gif|"             # image outside the screen
    "$corpus/wuffs/harvesters.gif|"                                     # one 1165x859 frame
  )
for dir in "$repo/tests/fixtures/fuzz/gif_reader" "$repo/tests/fixtures/fuzz/pipeline"; do
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do [ -f "$f" ] && runs+=("$f|fuzz"); done
done

scratch="$build/valgrind-runs"
rm -rf "$scratch"
mkdir -p "$scratch"
python3 "$repo/fuzz/make_palette_seeds.py" "$scratch/palettes"
for f in "$scratch/palettes"/* "$repo/tests/fixtures/fuzz/palette"/*; do
  [ -f "$f" ] && runs+=("$f|palette")
done
failed=0
n=0
for entry in "${runs[@]}"; do
  file="${entry%|*}"
  arg="${entry##*|}"
  n=$((n + 1))
  dir="$scratch/$n"
  mkdir -p "$dir"
  cp "$repo/example/pal.pcx" "$dir/pal.pcx"
  args=(in.gif)
  if [ "$arg" = palette ]; then
    cp "$file" "$dir/pal.pcx"
    cp "$repo/example/anim.gif" "$dir/in.gif"
  elif [ "$arg" = fuzz ]; then
    # A pipeline input is a 2-byte int16 transparent index, then the GIF.
    if [ "$(basename "$(dirname "$file")")" = pipeline ]; then
      tail -c +3 "$file" > "$dir/in.gif"
      args+=("$(od -An -td2 -N2 --endian=little "$file" | tr -d ' ')")
    else
      cp "$file" "$dir/in.gif"
    fi
  else
    cp "$file" "$dir/in.gif"
    [ -n "$arg" ] && args+=("$arg")
  fi
  status=0
  (cd "$dir" && valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes \
      --leak-check=full --errors-for-leak-kinds=definite \
      --suppressions="$repo/tools/valgrind.supp" --log-file=memcheck.log \
      "$build/brundal" "${args[@]}" >stdout.txt 2>stderr.txt) || status=$?
  summary="$(grep -h 'ERROR SUMMARY' "$dir/memcheck.log" | sed 's/^==[0-9]*== //')"
  label="$(basename "$file") ${args[*]:1}"
  [ "$arg" = palette ] && label="pal.pcx $(basename "$file")"
  echo "valgrind: $label: status $status, $summary"
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    failed=1
    sed -n '1,200p' "$dir/memcheck.log"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "valgrind-check.sh: memcheck found errors (logs under $scratch)" >&2
  exit 1
fi
echo "valgrind-check.sh: $n runs, no memcheck errors"
