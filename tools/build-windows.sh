#!/usr/bin/env bash
# Builds the 64-bit Windows program on a Debian machine:
#   build-windows/brundal.exe               the program
#   build-windows/brundal-X.Y.Z-win64.zip   the program, README, manual, licences
#   build-windows/tests/windows/platform_checks.exe   for run-wine-checks.sh
#
# It installs what it needs with apt-get (the mingw-w64 cross-compilers, Wine
# for the checks, the Linux build's packages for their reference runs), and
# takes the graphics library's upstream source, Allegro 4.4, from the
# Debian archive the machine already uses: `apt-get source` of the source
# package allegro4.4, through a sources list and state folders of its own, so
# the machine's apt configuration is left as it is; apt checks the files
# against the archive's signed index. The library is built once per source
# version into a cache outside the build tree
# (${XDG_CACHE_HOME:-$HOME/.cache}/brundal), which later runs reuse. Nothing
# else is downloaded.
#
# BRUNDAL_JOBS sets the number of parallel compile jobs (default: nproc).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$source_dir/build-windows
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/brundal
jobs=${BRUNDAL_JOBS:-$(nproc)}
target=x86_64-w64-mingw32
source_package=allegro4.4
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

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

# The machine's Debian mirror and release, as apt itself reads them from its
# sources (either format): the entry whose release is the system's own.
debian_mirror_and_suite() {
  local codename line
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release: not a Debian release?"
  line=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' \
           'Identifier: Packages' "Codename: $codename" 'Origin: Debian' | head -n 1)
  # Lists not downloaded yet: the sources' own suite names.
  [ -n "$line" ] || line=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' \
                             'Identifier: Packages' "Release: $codename" | head -n 1)
  [ -n "$line" ] || die "no Debian '$codename' entry in the machine's apt sources"
  echo "$line"
}

apt_dir=$cache_dir/apt
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
             -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State::Lists=$apt_dir/lists"
             -o "Dir::Cache=$apt_dir/cache")
# The folders are the caller's; as root, apt's download user could not reach
# them in a private home folder and would say so on every run.
[ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)

# Writes the private sources list (the archive's deb-src line) and refreshes
# its index. A failed refresh keeps the index of the last one.
refresh_source_index() {
  local entry mirror suite
  entry=$(debian_mirror_and_suite)
  read -r mirror suite <<<"$entry"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb-src [signed-by=$keyring] $mirror $suite main" > "$apt_dir/sources.list"
  say "library source from: $(cat "$apt_dir/sources.list")"
  apt-get "${apt_options[@]}" -qq update >&2 || say "warning: could not refresh the source index"
}

# The .dsc file's name, as apt would fetch it now: allegro4.4_<version>.dsc.
source_dsc_name() {
  apt-get "${apt_options[@]}" -qq source --print-uris "$source_package" |
    awk '$2 ~ /\.dsc$/ { print $2; exit }'
}

# Fetches the .dsc and the upstream tarball (not the Debian changes, which the
# cross-build does not use) into $1; apt checks both against the index.
fetch_source() {
  local into=$1 dsc=$2 tarball expected
  mkdir -p "$into"
  (cd "$into" &&
     apt-get "${apt_options[@]}" -qq source --download-only --dsc-only "$source_package" &&
     apt-get "${apt_options[@]}" -qq source --download-only --tar-only "$source_package") >&2 \
    || die "apt-get source $source_package failed"
  tarball=$(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                 on && $3 ~ /\.orig\.tar\./ { print $3; exit }' "$into/$dsc")
  [ -n "$tarball" ] && [ -f "$into/$tarball" ] || die "no upstream tarball beside $into/$dsc"
  # The .dsc names its files' sums; apt has checked them, this says which.
  expected=$(awk -v f="$tarball" '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                                   on && $3 == f { print $1; exit }' "$into/$dsc")
  echo "$expected  $into/$tarball" | sha256sum --quiet -c - || die "$tarball: checksum mismatch"
  say "verified $tarball sha256 $expected"
  echo "$into/$tarball"
}

# Builds the static library from the upstream tarball $1 into the prefix $2.
build_library() {
  local tarball=$1 prefix=$2 work
  work=$(mktemp -d "$cache_dir/library-build.XXXXXX")
  tar -xzf "$tarball" -C "$work"
  local tree
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  say "building the library (static, for $target)"
  local start=$SECONDS
  cmake -S "$tree" -B "$work/build" -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DSHARED=OFF -DWANT_ALLEGROGL=OFF -DWANT_LOADPNG=OFF -DWANT_LOGG=OFF -DWANT_JPGALLEG=OFF \
    -DWANT_EXAMPLES=OFF -DWANT_TOOLS=OFF -DWANT_TESTS=OFF -DWANT_DOCS=OFF >"$work/configure.log" 2>&1 \
    || { tail -n 30 "$work/configure.log" >&2; die "library configuration failed"; }
  cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 \
    || { tail -n 30 "$work/build.log" >&2; die "library build failed"; }
  cmake --install "$work/build" >/dev/null
  install -m 644 "$tree/docs/txt/license.txt" "$prefix.partial/LICENSE-Allegro.txt"
  rm -rf "$prefix"
  mv "$prefix.partial" "$prefix"
  rm -rf "$work"
  say "library built in $((SECONDS - start)) s: $prefix/lib/liballeg.a"
}

# The cached library for the current source version, built if missing; its
# prefix on standard output, everything else on standard error. One run at a
# time works in the cache.
library_prefix() {
  mkdir -p "$cache_dir"
  exec 9>"$cache_dir/lock"
  flock 9
  refresh_source_index
  local dsc compiler prefix
  dsc=$(source_dsc_name)
  [ -n "$dsc" ] || die "the archive has no source package $source_package"
  compiler=$("$target-gcc-posix" -dumpfullversion)
  prefix=$cache_dir/${dsc%.dsc}-$target-gcc$compiler
  if [ -f "$prefix/lib/liballeg.a" ]; then
    say "library cached: $prefix"
  else
    build_library "$(fetch_source "$cache_dir/source" "$dsc")" "$prefix"
  fi
  exec 9>&-
  echo "$prefix"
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
prefix=$(library_prefix)
build_program "$prefix"
say "program: $build_dir/brundal.exe"
make_release_archive "$prefix"
