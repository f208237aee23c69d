#!/usr/bin/env bash
# Installs what building and running brundal and drawing the contact sheet
# need, builds the release build (build-release/, the one the README
# installs) and runs it on the bundled example; the re-coloured frames land
# in example/gif_frame*.pcx, and the contact sheet of the run (each frame
# beside its re-coloured PCX) in docs/example-sheet.png.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh example
cmake --preset release --log-level=WARNING
cmake --build --preset release -j"${BRUNDAL_JOBS:-$(nproc)}"
cd example
../build-release/brundal anim.gif 0
/usr/bin/python3 ../tools/contact-sheet.py anim.gif -o ../docs/example-sheet.png
echo "contact sheet: docs/example-sheet.png"
