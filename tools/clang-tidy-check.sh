#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over the program's
# sources (src): every source file that the build tree's
# compile_commands.json compiles, and the headers of src they include. Fails
# on any finding. The build tree is the "clang" preset's (build-clang),
# configured here first so that its list of sources is current;
# BRUNDAL_TIDY_BUILD names another one, configured with
# CMAKE_EXPORT_COMPILE_COMMANDS=ON.
# BRUNDAL_JOBS caps the parallel runs (default: the number of processors).
#
#   tools/clang-tidy-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tidy="$(command -v clang-tidy || command -v clang-tidy-14 || true)"
[ -n "$tidy" ] || { echo "clang-tidy-check.sh: clang-tidy is not installed" >&2; exit 1; }
build="${BRUNDAL_TIDY_BUILD:-build-clang}"
jobs="${BRUNDAL_JOBS:-$(nproc)}"
[ -n "${BRUNDAL_TIDY_BUILD:-}" ] || cmake --preset clang --log-level=WARNING >/dev/null
[ -f "$build/compile_commands.json" ] ||
  { echo "clang-tidy-check.sh: no $build/compile_commands.json" >&2; exit 1; }

# The program's sources that this tree compiles, each once.
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$PWD/src/" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1]))
src = sys.argv[2]
files = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries}
print("\n".join(sorted(f for f in files if f.startswith(src))))
PY
)
[ ${#sources[@]} -gt 0 ] || { echo "clang-tidy-check.sh: no source of src in $build" >&2; exit 1; }

log="$(mktemp "${TMPDIR:-/tmp}/brundal-tidy.XXXXXX")"
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet >"$log" 2>&1 || status=$?
findings="$(grep -cE '(warning|error): ' "$log" || true)"
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -vE '^[0-9]+ (warnings?|errors?) generated\.$' "$log" >&2 || true
  echo "clang-tidy-check.sh: $findings findings in ${#sources[@]} files" >&2
  exit 1
fi
echo "clang-tidy-check.sh: no findings in ${#sources[@]} files"
