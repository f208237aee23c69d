#!/usr/bin/env bash
# Builds the seed corpora of the four fuzz targets into OUT_DIR (made anew):
#   OUT_DIR/gif_reader  the GIF files of the third-party corpus, the test
#                       fixtures, the example and the fuzz regression inputs
#   OUT_DIR/pipeline    the smaller of those GIFs (at most 32 KB), each after
#                       a transparent-index prefix of -1 and of 0, and of
#                       16384 + 300 and 16384 (coalesced, without an index
#                       and with 0)
#   OUT_DIR/encoder     jobs written by make_encoder_seeds from crops of the
#                       smaller GIFs' frames, and its made-up jobs
#   OUT_DIR/palette     the example's pal.pcx and the PCX files of
#                       make_palette_seeds.py: palettes, and the files that
#                       crashed or fooled the graphics library
# The seeds are generated, never committed.
#
#   fuzz/make-seeds.sh OUT_DIR [BUILD_DIR]   (BUILD_DIR holds fuzz/make_encoder_seeds)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: make-seeds.sh OUT_DIR [BUILD_DIR]}"
build="${2:-$repo/build-fuzz}"
seed_writer="$build/fuzz/make_encoder_seeds"
[ -x "$seed_writer" ] || { echo "make-seeds.sh: no $seed_writer (build the fuzz tree first)" >&2; exit 1; }

corpus="${BRUNDAL_CORPUS_DIR:-$repo/tests/corpus}"

gifs=()
while IFS= read -r f; do gifs+=("$f"); done < <(find "$corpus" -name '*.gif' -type f | sort)
while IFS= read -r f; do gifs+=("$f"); done < <(find "$repo/tests/fixtures" -name '*.gif' -type f | sort)
gifs+=("$repo/example/anim.gif")

rm -rf "$out"
mkdir -p "$out/gif_reader" "$out/pipeline" "$out/encoder" "$out/palette"
small=()
n=0
for f in "${gifs[@]}"; do
  n=$((n + 1))
  name="$(printf '%03d' "$n")-$(basename "$f")"
  cp "$f" "$out/gif_reader/$name"
  if [ "$(stat -c %s "$f")" -le 32768 ]; then
    small+=("$f")
    { printf '\377\377'; cat "$f"; } > "$out/pipeline/$name.notrans"
    { printf '\000\000'; cat "$f"; } > "$out/pipeline/$name.trans0"
    { printf '\054\101'; cat "$f"; } > "$out/pipeline/$name.coalesce"
    { printf '\000\100'; cat "$f"; } > "$out/pipeline/$name.coalesce0"
  fi
done
# Regression inputs of earlier findings (tests/fixtures/fuzz/<target>/).
for target in gif_reader pipeline encoder palette; do
  dir="$repo/tests/fixtures/fuzz/$target"
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do [ -f "$f" ] && cp "$f" "$out/$target/regression-$(basename "$f")"; done
done
"$seed_writer" "$out/encoder" "$repo/example/pal.pcx" "${small[@]}"
cp "$repo/example/pal.pcx" "$out/palette/example-pal.pcx"
python3 "$repo/fuzz/make_palette_seeds.py" "$out/palette"
for target in gif_reader pipeline encoder palette; do
  echo "seeds: $target $(find "$out/$target" -type f | wc -l) files"
done
