#!/usr/bin/env bash
# Builds the graphics library, Allegro 4.4, as a static library from its
# upstream source, and prints the folder it is installed in (include/ and
# lib/liballeg.a) on standard output; what it does goes to standard error.
#
#   tools/build-allegro.sh linux     for this machine, with its C compiler
#                                    (cc, whatever compiler builds the
#                                    program: the library is C), as the
#                                    Linux build links it
#   tools/build-allegro.sh windows   for 64-bit Windows, with mingw-w64, as
#                                    tools/build-windows.sh links it
#
# The source comes from the Debian archive the machine already uses:
# `apt-get source` of the source package allegro4.4, at the version of the
# installed liballegro4-dev (the archive's current one when it is not
# installed), through a sources list and state folders of its own, so the
# machine's apt configuration is left as it is; apt checks the files against
# the archive's signed index. Only the upstream tarball is used. The library
# is built once per source version, target and compiler into a cache outside
# the build trees (${XDG_CACHE_HOME:-$HOME/.cache}/brundal), which later runs
# reuse without asking the archive anything. Nothing else is downloaded.
#
# On Linux the library keeps its X11 system driver (automatic detection and
# the timer on a desktop) and its no-display one, and leaves out what the
# program never uses: sound and MIDI drivers, the drivers loaded as modules
# at start-up, and the add-ons. The X libraries it calls are linked
# statically by the program too (CMakeLists.txt), from Debian's -dev
# packages, which liballegro4-dev brings.
#
# It needs cmake, make, a C compiler, dpkg-dev (for `apt-get source`) and
# debian-archive-keyring; tools/install-deps.sh installs them.
# BRUNDAL_JOBS sets the number of parallel compile jobs (default: nproc).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source_dir=$PWD
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/brundal
jobs=${BRUNDAL_JOBS:-$(nproc)}
source_package=allegro4.4
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

say() { echo "build-allegro: $*" >&2; }
die() { say "$*"; exit 1; }

case "${1:-}" in
  linux)
    compiler=cc
    command -v "$compiler" >/dev/null || die "no C compiler (cc)"
    build_name=$("$compiler" -dumpmachine)-cc$("$compiler" -dumpfullversion)
    ;;
  windows)
    compiler=x86_64-w64-mingw32-gcc-posix
    command -v "$compiler" >/dev/null || die "no $compiler: tools/build-windows.sh installs it"
    build_name=x86_64-w64-mingw32-gcc$("$compiler" -dumpfullversion)
    ;;
  *) echo "usage: tools/build-allegro.sh linux|windows" >&2; exit 2 ;;
esac
target=$1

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

# The source version of the installed liballegro4-dev (epoch included), or
# nothing when it is not installed.
installed_source_version() {
  dpkg-query -W -f='${db:Status-Status} ${source:Version}\n' liballegro4-dev 2>/dev/null |
    awk '$1 == "installed" { print $2 }'
}

# The .dsc file's name for a source version: allegro4.4_<version>.dsc, the
# epoch left out as the archive's file names do.
dsc_name_of_version() { echo "${source_package}_${1#*:}.dsc"; }

# The package to ask apt for: the installed version's, else the current.
source_request() {
  if [ -n "$1" ]; then echo "$source_package=$1"; else echo "$source_package"; fi
}

# The .dsc file's name, as apt would fetch it now.
source_dsc_name() {
  apt-get "${apt_options[@]}" -qq source --print-uris "$(source_request "$1")" |
    awk '$2 ~ /\.dsc$/ { print $2; exit }'
}

# Fetches the .dsc and the upstream tarball (not the Debian changes, which
# the builds do not use) into $1; apt checks both against the index.
fetch_source() {
  local into=$1 dsc=$2 request=$3 tarball expected
  mkdir -p "$into"
  (cd "$into" &&
     apt-get "${apt_options[@]}" -qq source --download-only --dsc-only "$request" &&
     apt-get "${apt_options[@]}" -qq source --download-only --tar-only "$request") >&2 \
    || die "apt-get source $request failed"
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

# The library's configuration for the target: static, without the add-ons,
# examples, tools, tests or documents; for Linux also without sound, MIDI
# or driver modules (the X11 and no-display system drivers stay).
configure_options() {
  local options=(-DCMAKE_BUILD_TYPE=Release -DSHARED=OFF -DWANT_ALLEGROGL=OFF
                 -DWANT_LOADPNG=OFF -DWANT_LOGG=OFF -DWANT_JPGALLEG=OFF -DWANT_EXAMPLES=OFF
                 -DWANT_TOOLS=OFF -DWANT_TESTS=OFF -DWANT_DOCS=OFF)
  if [ "$target" = windows ]; then
    options+=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake")
  else
    options+=(-DCMAKE_C_COMPILER="$compiler" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
              -DWANT_MODULES=OFF -DWANT_OSS=OFF -DWANT_ALSA=OFF -DWANT_JACK=OFF
              -DWANT_SGIAUDIO=OFF -DWANT_LINUX_CONSOLE=OFF -DWANT_X11=ON)
  fi
  printf '%s\n' "${options[@]}"
}

# Builds the static library from the upstream tarball $1 into the prefix $2.
build_library() {
  local tarball=$1 prefix=$2 work tree options
  work=$(mktemp -d "$cache_dir/library-build.XXXXXX")
  tar -xzf "$tarball" -C "$work"
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  say "building the library (static, for $target)"
  local start=$SECONDS
  mapfile -t options < <(configure_options)
  cmake -S "$tree" -B "$work/build" -Wno-dev -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    "${options[@]}" >"$work/configure.log" 2>&1 \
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

# The cached library for the source version, built if missing; its prefix on
# standard output. With liballegro4-dev installed, a cached build of its
# version is used without asking the archive. One run at a time works in
# the cache.
library_prefix() {
  mkdir -p "$cache_dir"
  exec 9>"$cache_dir/lock"
  flock 9
  local version dsc prefix
  version=$(installed_source_version)
  if [ -n "$version" ]; then
    dsc=$(dsc_name_of_version "$version")
    prefix=$cache_dir/${dsc%.dsc}-$build_name
    if [ -f "$prefix/lib/liballeg.a" ]; then
      exec 9>&-
      echo "$prefix"
      return
    fi
  fi
  refresh_source_index
  dsc=$(source_dsc_name "$version")
  [ -n "$dsc" ] || die "the archive has no source package $(source_request "$version")"
  prefix=$cache_dir/${dsc%.dsc}-$build_name
  if [ -f "$prefix/lib/liballeg.a" ]; then
    say "library cached: $prefix"
  else
    build_library "$(fetch_source "$cache_dir/source" "$dsc" "$(source_request "$version")")" \
      "$prefix"
  fi
  exec 9>&-
  echo "$prefix"
}

library_prefix
