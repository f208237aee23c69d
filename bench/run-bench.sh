#!/usr/bin/env bash
# Benchmarks, side by side in one run: the dithering stage and the decoding
# (bench_brundal), then the whole program against the ImageMagick command a
# user would otherwise run for palette PCX frames.
#
#   bench/run-bench.sh           the figures: best of 3 runs of each
#   bench/run-bench.sh --quick   one run of each, to check that it all works
set -euo pipefail
repeat=3
runs=3
warmup=1
if [ "${1:-}" = "--quick" ]; then
  repeat=1
  runs=1
  warmup=0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="${BRUNDAL_CORPUS_DIR:-$root/tests/corpus}"
build="$root/build-bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target brundal bench_brundal >/dev/null

# A noisy photographic animation: 8 frames of fractal plasma with noise.
convert -seed 7 -size 640x480 plasma:fractal plasma:fractal plasma:fractal plasma:fractal \
  plasma:fractal plasma:fractal plasma:fractal plasma:fractal -attenuate 0.5 +noise Gaussian \
  -set delay 10 -colors 256 "$work/photo.gif"

gifs=("$corpus/wuffs/gifplayer-muybridge.gif" "$corpus/wuffs/harvesters.gif")
gifs+=("$work/photo.gif")
"$build/bench/bench_brundal" --repeat "$repeat" --palette "$root/example/pal.pcx" "${gifs[@]}"

cp "$root/example/pal.pcx" "$work/"
cd "$work"
for gif in "${gifs[@]}"; do
  echo
  echo "== whole program on $(basename "$gif")"
  hyperfine --warmup "$warmup" --runs "$runs" --style basic \
    -n brundal "$build/brundal $gif > /dev/null 2>&1" \
    -n imagemagick "convert $gif -coalesce -remap pal.pcx out%03d.pcx"
done
