#!/usr/bin/env bash
# Installs what the build needs, builds brundal and runs it on the bundled
# example; the re-coloured frames land in example/gif_frame*.pcx, and the
# contact sheet of the run (each frame beside its re-coloured PCX) in
# docs/example-sheet.png.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=OFF
cmake --build build -j"$(nproc)" --target brundal
cd example
../build/brundal anim.gif 0
/usr/bin/python3 ../tools/contact-sheet.py anim.gif -o ../docs/example-sheet.png
echo "contact sheet: docs/example-sheet.png"
