#!/usr/bin/env bash
# Installs what the build needs, builds brundal and runs it on the bundled
# example; the re-coloured frames land in example/gif_frame*.pcx.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=OFF
cmake --build build -j"$(nproc)" --target brundal
cd example
../build/brundal anim.gif 0
