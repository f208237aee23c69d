#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing (clang, its
# libFuzzer and sanitizer runtimes, llvm's symbolizer for the reports),
# Valgrind's memcheck, the manual page and benchmarking (hyperfine) need.
set -euo pipefail
packages=(build-essential cmake liballegro4-dev libgtest-dev googletest libbenchmark-dev
          libgif-dev gifsicle imagemagick python3-pil xvfb xauth clang libclang-rt-14-dev
          man-db groff-base llvm valgrind hyperfine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
