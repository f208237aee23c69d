#!/usr/bin/env bash
# Builds the 64-bit Windows program on a Debian machine:
#   build-windows/brundal.exe               the program
#   build-windows/brundal-X.Y.Z-win64.zip   the program, README, manual, licences
#   build-windows/tests/windows/platform_checks.exe   for run-wine-checks.sh
#
# It installs what it needs with apt-get (the mingw-w64 cross-compilers, Wine
# for the checks, the Linux build's packages for their reference runs), and
# takes the graphics library's upstream source, Allegro 4.4, from the
# Debian archive the machine already uses and builds it statically, once per
# source version, into a cache outside the build tree: tools/build-allegro.sh
# windows, which says how. Nothing else is downloaded.
#
# BRUNDAL_JOBS sets the number of parallel compile jobs (default: nproc).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$source_dir/build-windows
jobs=${BRUNDAL_JOBS:-$(nproc)}
target=x86_64-w64-mingw32

say() { echo "build-windows: $*" >&2; }
die() { say "$*"; exit 1; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

install_packages() {
  local packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
                  binutils-mingw-w64-x86-64 cmake make dpkg-dev debian-archive-keyring
                  wine wine64 zip unzip man-db groff-base bsdextrautils util-linux
                  build-essential liballegro4-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# project(... VERSION X.Y.Z ...) of the top-level CMakeLists.txt; 1.0.0
# while it names none.
project_version() {
  local version
  version=$(tr '\n' ' ' < CMakeLists.txt | grep -o 'project([^)]*)' | head -n 1 |
              grep -o 'VERSION [0-9][0-9.]*' | cut -d' ' -f2 || true)
  echo "${version:-1.0.0}"
}

build_program() {
  local prefix=$1
  # --no-warn-unused-cli: a configured tree no longer reads the toolchain file.
  cmake --no-warn-unused-cli -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=OFF -DBRUNDAL_WERROR=ON \
    -DALLEGRO_LIB="$prefix/lib/liballeg.a" -DALLEGRO_INCLUDE="$prefix/include" >/dev/null
  cmake --build "$build_dir" -j"$jobs" --target brundal platform_checks
}

# Every link of the archive's README to a file of its own (not a web page or
# a heading) finds that file in the archive.
check_readme_links() {
  local stage=$1 target missing=()
  while IFS= read -r target; do
    target=${target%%#*}
    [ -z "$target" ] || [ -e "$stage/$target" ] || missing+=("$target")
  done < <(grep -o '\]([^)]*)' "$stage/README.md" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
  [ ${#missing[@]} -eq 0 ] || die "the archive's README links files it lacks: ${missing[*]}"
}

# The release archive: the program (without its symbol table), the README,
# the manual as plain text, the README's pictures, an example to try, and
# the licences: the project's if it has one, the graphics library's, and
# mingw-w64's (its runtime and thread library are linked into the program).
# Text files get Windows line ends.
make_release_archive() {
  local prefix=$1 version name stage archive
  version=$(project_version)
  name=brundal-$version-win64
  stage=$build_dir/release/$name
  archive=$build_dir/$name.zip
  rm -rf "$build_dir/release" "$archive"
  mkdir -p "$stage/example"
  "$target-strip" -o "$stage/brundal.exe" "$build_dir/brundal.exe"
  cp README.md "$stage/README.md"
  # The README's pictures, at the paths its links give.
  mkdir -p "$stage/docs"
  cp docs/*.png "$stage/docs/"
  LC_ALL=C MANWIDTH=80 man -l man/brundal.1 2>/dev/null | col -bx > "$stage/brundal.txt"
  [ -s "$stage/brundal.txt" ] || die "the manual page did not format"
  cp example/anim.gif example/pal.pcx "$stage/example/"
  local licence
  for licence in LICENSE* COPYING*; do
    [ -f "$licence" ] && cp "$licence" "$stage/$licence.txt"
  done
  cp "$prefix/LICENSE-Allegro.txt" "$stage/"
  check_readme_links "$stage"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/LICENSE-mingw-w64.txt"
  # The same files give the same archive: times of the last commit.
  local stamp
  stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  find "$stage" -exec touch -h -d "@$stamp" {} +
  (cd "$build_dir/release" &&
     find "$name" -type f \( -name '*.txt' -o -name '*.md' \) | LC_ALL=C sort |
       zip -X -q -l "$archive" -@ &&
     find "$name" -type f ! -name '*.txt' ! -name '*.md' | LC_ALL=C sort |
       zip -X -q "$archive" -@)
  say "release archive: $archive"
  (cd "$build_dir" && unzip -l "$(basename "$archive")" | sed 's/^/  /' >&2)
}

install_packages
prefix=$(tools/build-allegro.sh windows)
build_program "$prefix"
say "program: $build_dir/brundal.exe"
make_release_archive "$prefix"
