#!/usr/bin/env bash
# Installs the Debian packages a task needs, with apt-get (through sudo when
# not run as root), and only those that are missing.
#
#   tools/install-deps.sh example   building and running the program (the
#                                   graphics library's -dev package, and
#                                   what fetches its source for the static
#                                   build: dpkg-dev, the archive's keyring),
#                                   drawing the contact sheet, and reading
#                                   the manual page (the README's Install)
#   tools/install-deps.sh           everything: the above, and the tests
#                                   (GoogleTest, giflib, gifsicle, ImageMagick,
#                                   Xvfb, the manual's formatter), fuzzing (clang,
#                                   its libFuzzer and sanitizer runtimes, llvm's
#                                   symbolizer), clang-tidy, Valgrind and benchmarking
#
# Apt's output goes to a log file, which is named, with its last lines shown,
# when the installation fails.
set -euo pipefail
example=(build-essential cmake liballegro4-dev dpkg-dev debian-archive-keyring python3-pil man-db)
rest=(libgtest-dev googletest libbenchmark-dev libgif-dev gifsicle imagemagick xvfb xauth
      man-db groff-base clang clang-tidy libclang-rt-14-dev llvm valgrind hyperfine)
case "${1:-all}" in
  example) packages=("${example[@]}") ;;
  all) packages=("${example[@]}" "${rest[@]}") ;;
  *) echo "usage: tools/install-deps.sh [example]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: not root and no sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
log="$(mktemp "${TMPDIR:-/tmp}/brundal-apt.XXXXXX.log")"
echo "install-deps.sh: installing ${#missing[@]} Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo[@]}" apt-get update -q &&
       "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps.sh: apt-get failed; its output is in $log, ending:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
rm -f "$log"
