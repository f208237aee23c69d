#!/usr/bin/env bash
# Installs what building and running brundal and drawing the contact sheet
# need, builds the release build (build-release/, the one the README
# installs) and runs it on the bundled example; the re-coloured frames land
# in example/gif_frame*.pcx, and the contact sheet of the run (each frame
# beside its re-coloured PCX) in docs/example-sheet.png. Then the README's
# before and after: the contact sheets of an optimised animation of the
# corpus in the default mode and with --coalesce, docs/coalesce-before.png
# and docs/coalesce-after.png.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh example
cmake --preset release --log-level=WARNING
cmake --build --preset release -j"${BRUNDAL_JOBS:-$(nproc)}"
cd example
../build-release/brundal anim.gif 0
/usr/bin/python3 ../tools/contact-sheet.py anim.gif -o ../docs/example-sheet.png
echo "contact sheet: docs/example-sheet.png"
cd ..

root="$(pwd)"
optimised="$root/tests/corpus/gif-test-suite/animated_transparent_frame_restorebackground_loop.gif"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp example/pal.pcx "$work/"
for side in before after; do
  rm -f "$work"/gif_frame*.pcx
  option=()
  [ "$side" = after ] && option=(--coalesce)
  (cd "$work" && "$root/build-release/brundal" "${option[@]}" "$optimised" >/dev/null 2>&1)
  /usr/bin/python3 tools/contact-sheet.py "$optimised" --pcx-dir "$work" --zoom 2 \
    -o "docs/coalesce-$side.png"
done
echo "contact sheets: docs/coalesce-before.png, docs/coalesce-after.png"
