#!/usr/bin/env bash
# Runs the Windows program under Wine, headless, and compares every run with
# the Linux build of the same sources: the same exit status, the same frame
# files byte for byte, nothing else left in the folder, and the same standard
# output and standard error apart from Windows line ends and the pointer
# values of the frame report (and the timing numbers, which no two runs
# share). The runs: the example and every GIF of the corpus, with and without
# index 0 and with --coalesce; the example with --coalesce and index 0, a
# GIF named --coalesce, --coalesce alone; a second run in the same folder; a missing pal.pcx, a missing GIF,
# a folder given as the GIF, a read-only frame file, a GIF of a non-ASCII
# name, no argument, and pal.pcx files that the program takes or refuses. All of it twice: with no display (the program's own
# ticker) and with Wine's null graphics driver (the library's timer), each
# with the platform layer's own checks (platform_checks.exe).
#
#   tests/windows/run-wine-checks.sh [BUILD_DIR]
#
# BUILD_DIR (default build-windows) is where tools/build-windows.sh put
# brundal.exe; it also gets the Wine prefix, the Linux reference build
# (BUILD_DIR/linux, unless BRUNDAL_LINUX_BINARY names one) and the runs
# (BUILD_DIR/wine-checks). BRUNDAL_JOBS sets how many runs go at once.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
source_dir=$PWD
build_dir=$(realpath -m "${1:-build-windows}")
jobs=${BRUNDAL_JOBS:-$(nproc)}
exe=$build_dir/brundal.exe
checks_exe=$build_dir/tests/windows/platform_checks.exe
work=$build_dir/wine-checks

say() { echo "wine-checks: $*" >&2; }
die() { say "$*"; exit 1; }

for f in "$exe" "$checks_exe"; do
  [ -f "$f" ] || die "no $f: run tools/build-windows.sh first"
done
command -v wine >/dev/null || die "no wine: run tools/build-windows.sh first"

linux_binary=${BRUNDAL_LINUX_BINARY:-}
if [ -z "$linux_binary" ]; then
  cmake -S . -B "$build_dir/linux" -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF \
    -DBRUNDAL_BENCH=OFF >/dev/null
  cmake --build "$build_dir/linux" -j"$jobs" --target brundal >/dev/null
  linux_binary=$build_dir/linux/brundal
fi

# Wine: 64-bit, quiet, in a prefix of its own, with no display, and without
# the .NET and HTML engines it would offer to install.
export WINEPREFIX=$build_dir/wine-prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine reads the command line in the locale's encoding: UTF-8, as the
# program's own code page is.
export LC_ALL=C.UTF-8
start=$SECONDS
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix $WINEPREFIX"
  wine wineboot --init >"$build_dir/wineboot.log" 2>&1 || { cat "$build_dir/wineboot.log" >&2; exit 1; }
fi
trap 'wineserver -k 2>/dev/null || true' EXIT

# The graphics driver is chosen when the Wine session starts: the session is
# ended, the setting made, and one server kept for all the runs that follow.
use_graphics_driver() {
  wineserver -k 2>/dev/null || true
  wineserver -w
  if [ "$1" = none ]; then
    wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
  else
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$1" /f >/dev/null
  fi
  wineserver -k
  wineserver -w
  wineserver -p
}

# The text a run printed, for comparison: the frame report's pointers and the
# timing line's numbers replaced by placeholders. The Linux text gets
# Windows line ends first.
masked() {
  perl -pe 's/^(   \.bmp   = ).*?(\r?)$/$1<pointer>$2/;
            s/^timing of dithering = \d+ 1\/100th of a second = \d+ seconds/timing of dithering = <t>/'
}
with_crlf() { perl -pe 's/\n/\r\n/'; }

# One case: a folder set up by $setup (a shell command run in it, once for
# each build), then the program run in it $runs times with the arguments
# given. Prints nothing and succeeds when the two builds agree.
run_case() {
  local name=$1 setup=$2 runs=$3
  shift 3
  local build dir
  for build in linux wine; do
    dir=$work/$name/$build
    rm -rf "$dir"
    mkdir -p "$dir/run"
    if ! (cd "$dir/run" && eval "$setup"); then
      echo "$name: the folder could not be set up: $setup" >"$work/$name/FAILED"
      return 1
    fi
    local i
    for ((i = 1; i <= runs; i++)); do
      local status=0
      if [ "$build" = linux ]; then
        (cd "$dir/run" && timeout 300 "$linux_binary" "$@" >"$dir/out.$i" 2>"$dir/err.$i") ||
          status=$?
      else
        (cd "$dir/run" && timeout 300 wine "$exe" "$@" >"$dir/out.$i" 2>"$dir/err.$i") ||
          status=$?
        # Every way the program fails writes a line, so a failed run that
        # wrote nothing at all and left its folder untouched never started:
        # seen once on a loaded machine. A case of one run is run again
        # once, in a folder set up afresh; the note says it happened.
        if [ "$runs" -eq 1 ] && [ "$status" -ne 0 ] && [ ! -s "$dir/out.$i" ] &&
           [ ! -s "$dir/err.$i" ] && [ -z "$(find "$dir/run" -newer "$dir/out.$i" -print -quit)" ] &&
           [ -z "$(find "$dir/run" -name 'gif_frame*' -print -quit)" ]; then
          say "$name: Wine gave status $status with no output; running it again"
          rm -rf "$dir/run" && mkdir -p "$dir/run" && (cd "$dir/run" && eval "$setup")
          status=0
          (cd "$dir/run" && timeout 300 wine "$exe" "$@" >"$dir/out.$i" 2>"$dir/err.$i") ||
            status=$?
        fi
      fi
      echo "$status" >"$dir/status.$i"
    done
  done
  local linux=$work/$name/linux wine=$work/$name/wine problems=()
  for ((i = 1; i <= runs; i++)); do
    cmp -s "$linux/status.$i" "$wine/status.$i" ||
      problems+=("run $i: exit status $(cat "$linux/status.$i") on Linux, $(cat "$wine/status.$i") under Wine")
    local stream
    for stream in out err; do
      if ! diff <(with_crlf <"$linux/$stream.$i" | masked) <(masked <"$wine/$stream.$i") \
           >"$work/$name/$stream.$i.diff"; then
        problems+=("run $i: standard $([ $stream = out ] && echo output || echo error) differs:
$(head -n 12 "$work/$name/$stream.$i.diff" | cat -A)")
      fi
    done
  done
  # The same files, and the same bytes in each.
  if ! diff <(cd "$linux/run" && find . | LC_ALL=C sort) <(cd "$wine/run" && find . | LC_ALL=C sort) \
       >"$work/$name/listing.diff"; then
    problems+=("the folders differ: $(tr '\n' ' ' <"$work/$name/listing.diff")")
  else
    local f
    while IFS= read -r f; do
      cmp -s "$linux/run/$f" "$wine/run/$f" || problems+=("$f differs")
    done < <(cd "$linux/run" && find . -type f | LC_ALL=C sort)
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    local problem
    for problem in "${problems[@]}"; do echo "$name: $problem"; done >"$work/$name/FAILED"
    return 1
  fi
}

# The cases, one per line: name, setup, number of runs, arguments.
example=$source_dir/example
palettes=$build_dir/wine-palettes
rm -rf "$palettes"
python3 "$source_dir/fuzz/make_palette_seeds.py" "$palettes"
list_cases() {
  local q_example q_pal
  q_example=$(printf '%q' "$example/anim.gif")
  q_pal=$(printf '%q' "$example/pal.pcx")
  local with_both="cp $q_example $q_pal ."
  printf '%s\t%s\t%s\t%s\n' \
    example "$with_both" 1 "anim.gif" \
    example-index-0 "$with_both" 1 "anim.gif 0" \
    second-run "$with_both" 2 "anim.gif 0" \
    read-only-frame "$with_both && cp $q_pal gif_frame000.pcx && chmod a-w gif_frame000.pcx" 1 \
      "anim.gif 0" \
    missing-pal "cp $q_example ." 1 "anim.gif 0" \
    missing-gif "cp $q_pal ." 1 "missing.gif 0" \
    folder-as-gif "cp $q_pal . && mkdir folder.gif" 1 "folder.gif 0" \
    no-argument "cp $q_pal ." 1 "" \
    non-ascii-name "$with_both && mv anim.gif café-猫.gif" 1 "café-猫.gif 0" \
    coalesce "$with_both" 1 "--coalesce anim.gif" \
    coalesce-index-0 "$with_both" 1 "--coalesce anim.gif 0" \
    coalesce-alone "cp $q_pal ." 1 "--coalesce" \
    gif-named-coalesce "$with_both && mv anim.gif ./--coalesce" 1 "--coalesce ./--coalesce 0"
  # pal.pcx files written from their header fields (fuzz/make_palette_seeds.py):
  # palettes the program takes, and ones it must refuse with the same words.
  local seed
  for seed in odd-width padded-lines header-alone three-planes-65536x21846 \
              data-swallows-marker declares-more-than-data; do
    printf '%s\t%s\t%s\t%s\n' \
      "pal-$seed" "cp $q_example . && cp $(printf '%q' "$palettes/$seed.pcx") pal.pcx" 1 "anim.gif 0"
  done
  local gif base
  while IFS= read -r gif; do
    base=$(basename "$gif")
    printf '%s\t%s\t%s\t%s\n' \
      "corpus-$base" "cp $(printf '%q' "$gif") $q_pal ." 1 "$base" \
      "corpus-$base-index-0" "cp $(printf '%q' "$gif") $q_pal ." 1 "$base 0" \
      "corpus-$base-coalesce" "cp $(printf '%q' "$gif") $q_pal ." 1 "--coalesce $base"
  done < <(find "$source_dir/tests/corpus" -name '*.gif' | LC_ALL=C sort)
}

# All the cases, $jobs at a time, then the platform checks; the number of
# failures on standard output.
run_all_cases() {
  local phase=$1 failures=0 total
  rm -rf "${work:?}/$phase"
  mkdir -p "$work/$phase"
  total=$(list_cases | wc -l)
  export -f run_case masked with_crlf
  export work="$work/$phase" linux_binary exe
  # Arguments are plain words, split at their spaces: no case has a space
  # inside one.
  list_cases | tr '\t\n' '\0\0' |
    xargs -0 -n 4 -P "$jobs" bash -c 'run_case "$1" "$2" "$3" $4' _ || true
  local f
  for f in "$work"/*/FAILED; do
    [ -f "$f" ] || continue
    cat "$f" >&2
    failures=$((failures + 1))
  done
  say "$phase: $((total - failures)) of $total runs agree with Linux"
  local checks=$work/platform-checks
  mkdir -p "$checks"
  local timer=no-timer
  [ "$phase" = null-driver ] && timer=timer
  if ! (cd "$checks" && timeout 300 wine "$checks_exe" "$timer" >&2); then
    say "$phase: platform checks failed"
    failures=$((failures + 1))
  fi
  echo "$failures"
}

failed=0
use_graphics_driver none
failed=$((failed + $(run_all_cases no-display)))
use_graphics_driver null
failed=$((failed + $(run_all_cases null-driver)))
say "took $((SECONDS - start)) s"
if [ "$failed" -ne 0 ]; then
  say "$failed failed (runs kept in $work)"
  exit 1
fi
say "all passed"
