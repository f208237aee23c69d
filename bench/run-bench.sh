#!/usr/bin/env bash
# Benchmarks, side by side in one run, as ratios of medians over interleaved
# runs, on three inputs: the corpus's muybridge animation and harvesters
# photo, and a noisy plasma animation made here with a fixed seed.
#   1. The whole program against `gifsicle --use-colormap` with the same
#      palette, and against ImageMagick's `-coalesce -remap`, each writing
#      into an empty folder; and the peak memory of each run.
#   1b. --coalesce (full frames as the GIF shows them) against
#      `gifsicle --unoptimize --use-colormap` and ImageMagick's
#      `-coalesce -remap`, on muybridge and on an optimised animation with
#      local colour tables made here with a fixed seed
#      (bench/make-optimised-gif.py).
#   2. Fixed costs: the program on a one-pixel GIF against an empty C++
#      program and /bin/true.
#   3. bench_brundal: per-run costs, the dithering stage against the
#      straightforward reference and over thread counts, the write path
#      against its floor.
#   4. Decoding against giflib and wuffs (bench_decode), where it is built.
#
#   bench/run-bench.sh           the figures
#   bench/run-bench.sh --quick   one run of each, to check that it all works
set -euo pipefail

usage() { sed -n '2,16s/^# \{0,1\}//p' "$0"; }

rounds=10        # interleaved whole runs of the program and gifsicle
im_rounds=3      # of them, those that run ImageMagick too (a minute on muybridge)
fixed_rounds=10  # rounds of the fixed-cost runs, 5 runs of each command a round
fixed_runs=5
repeat=5         # in-process runs of each stage measurement
case "${1:-}" in
  "") ;;
  --quick) rounds=1 im_rounds=1 fixed_rounds=1 fixed_runs=1 repeat=1 ;;
  -h | --help) usage; exit 0 ;;
  *) echo "run-bench.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
jobs="${BRUNDAL_BUILD_JOBS:-$(nproc)}"

# What the benchmark needs beyond the build: the yardsticks, hyperfine, GNU
# time for peak memory, Python for the tables.
packages=(build-essential cmake liballegro4-dev libgif-dev gifsicle imagemagick hyperfine time
          python3 python3-pil)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_log="$(mktemp)"
  if ! { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           "${missing[@]}"; } >"$apt_log" 2>&1; then
    echo "run-bench.sh: installing ${missing[*]} failed; apt's output is in $apt_log" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRUNDAL_TESTS=OFF -DBRUNDAL_BENCH=ON \
  >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The noisy animation: 24 frames of 640x400 fractal plasma with Gaussian
# noise, reduced together to 256 colours; about 91% of its cells hold more
# than four target colours. Made once per build tree, again when the recipe
# changes.
inputs="$build/bench-inputs"
noisy="$inputs/noisy-plasma.gif"
plasma=()
for _ in $(seq 24); do plasma+=(plasma:fractal); done
recipe=(convert -size 640x400 -seed 11 "${plasma[@]}" -attenuate 0.6 +noise Gaussian
        -set delay 10 -colors 256)
if [ ! -s "$noisy" ] || [ "$(cat "$noisy.recipe" 2>/dev/null)" != "${recipe[*]}" ]; then
  mkdir -p "$inputs"
  "${recipe[@]}" "$noisy.tmp.gif"
  mv "$noisy.tmp.gif" "$noisy"
  echo "${recipe[*]}" >"$noisy.recipe"
fi
gifs=("$root/tests/corpus/wuffs/gifplayer-muybridge.gif" "$root/tests/corpus/wuffs/harvesters.gif"
      "$noisy")

# The optimised animation with local colour tables, for --coalesce; made
# again when its script changes.
optimised="$inputs/optimised-local-tables.gif"
maker="$root/bench/make-optimised-gif.py"
if [ ! -s "$optimised" ] || ! cmp -s "$maker" "$optimised.maker"; then
  mkdir -p "$inputs"
  /usr/bin/python3 "$maker" "$optimised.tmp.gif"
  mv "$optimised.tmp.gif" "$optimised"
  cp "$maker" "$optimised.maker"
fi
coalesce_gifs=("$root/tests/corpus/wuffs/gifplayer-muybridge.gif" "$optimised")

# The target palette for every tool: pal.pcx, and for gifsicle the same 256
# colours as a text colormap (the PCX file's last 768 bytes).
cp "$root/example/pal.pcx" "$work/pal.pcx"
tail -c 768 "$work/pal.pcx" | od -An -v -tu1 -w3 >"$work/pal.txt"
convert -size 1x1 xc:gray "$work/one-pixel.gif"

q() { printf '%q' "$1"; }
# hyperfine, its notes about outliers kept out of the way unless it fails.
timed() {
  hyperfine "$@" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; return 1; }
}
brundal="$(q "$build/brundal")"

echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads," \
  "$(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Tools: $(gifsicle --version | head -1); $(convert -version | head -1 | cut -d' ' -f2-3);" \
  "$(hyperfine --version)"
echo "Command: bench/run-bench.sh $*"
echo

# One round: each command once, in turn, each into an empty folder.
cd "$work"
for r in $(seq "$rounds"); do
  for gif in "${gifs[@]}"; do
    name="$(basename "$gif" .gif)"
    commands=(--prepare "sh -c 'rm -f gif_frame*.pcx'" -n brundal "$brundal $(q "$gif")"
              --prepare "rm -f gifsicle-out.gif"
              -n gifsicle "gifsicle --use-colormap pal.txt $(q "$gif") -o gifsicle-out.gif")
    if [ "$r" -le "$im_rounds" ]; then
      commands+=(--prepare "sh -c 'rm -rf im && mkdir im'"
                 -n imagemagick "convert $(q "$gif") -coalesce -remap pal.pcx im/out%03d.pcx")
    fi
    timed -N --runs 1 --style none --export-json "whole-$name-$r.json" "${commands[@]}"
  done
done
rm -rf gif_frame*.pcx gifsicle-out.gif im

# --coalesce: full frames against the two peers that write full frames too,
# interleaved the same way. gifsicle declines to unoptimize frames with local
# colour tables (it says so and writes them as they are stored), so on such
# a file it does less than the others.
for r in $(seq "$rounds"); do
  for gif in "${coalesce_gifs[@]}"; do
    name="$(basename "$gif" .gif)"
    commands=(--prepare "sh -c 'rm -f gif_frame*.pcx'" -n brundal "$brundal --coalesce $(q "$gif")"
              --prepare "rm -f gifsicle-out.gif"
              -n gifsicle "gifsicle --unoptimize --use-colormap pal.txt $(q "$gif") -o gifsicle-out.gif")
    if [ "$r" -le "$im_rounds" ]; then
      commands+=(--prepare "sh -c 'rm -rf im && mkdir im'"
                 -n imagemagick "convert $(q "$gif") -coalesce -remap pal.pcx im/out%03d.pcx")
    fi
    timed -N --runs 1 --style none --export-json "coalesce-$name-$r.json" "${commands[@]}"
  done
done
for gif in "${coalesce_gifs[@]}"; do
  name="$(basename "$gif" .gif)"
  rm -f gif_frame*.pcx
  /usr/bin/time -f %M -o "peak-coalesce-$name" "$build/brundal" --coalesce "$gif" >/dev/null 2>&1
done
rm -rf gif_frame*.pcx gifsicle-out.gif im

# Peak memory: one more run of each under GNU time, into an empty folder.
for gif in "${gifs[@]}"; do
  name="$(basename "$gif" .gif)"
  /usr/bin/time -f %M -o "peak-brundal-$name" "$build/brundal" "$gif" >/dev/null 2>&1
  rm -f gif_frame*.pcx
  /usr/bin/time -f %M -o "peak-gifsicle-$name" gifsicle --use-colormap pal.txt "$gif" \
    -o gifsicle-out.gif
  gifsicle --info "$gif" >"info-$name"
done
rm -f gifsicle-out.gif

for r in $(seq "$fixed_rounds"); do
  timed -N --runs "$fixed_runs" --style none --export-json "fixed-$r.json" \
    --prepare "rm -f gif_frame000.pcx" -n "brundal one-pixel.gif" "$brundal one-pixel.gif" \
    --prepare "true" -n "empty C++ program" "$(q "$build/bench/bench_bare")" \
    --prepare "true" -n "/bin/true" "/bin/true"
done
rm -f gif_frame000.pcx

python3 - "$work" "$rounds" "$im_rounds" "${#gifs[@]}" "${gifs[@]}" "${coalesce_gifs[@]}" <<'EOF'
import glob, json, os, re, statistics, sys

work, rounds, im_rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
gifs, coalesce_gifs = sys.argv[5:5 + count], sys.argv[5 + count:]

def times(pattern):
    by_command = {}
    for path in glob.glob(os.path.join(work, pattern)):
        for result in json.load(open(path))["results"]:
            by_command.setdefault(result["command"], []).extend(result["times"])
    return {c: statistics.median(t) * 1e3 for c, t in by_command.items()}

def frame_mib(info_path):
    text = open(info_path).read()
    screen = re.search(r"logical screen (\d+)x(\d+)", text)
    pixels = int(screen[1]) * int(screen[2])
    pixels += sum(int(w) * int(h) for w, h in re.findall(r"\+ image #\d+ (\d+)x(\d+)", text))
    return pixels / 2**20

print(f"Whole run (ms, medians of {rounds} interleaved runs; ImageMagick {im_rounds}),"
      " output to an empty folder; peak resident memory (MiB)")
print("| input | brundal | gifsicle | ImageMagick | gifsicle / brundal | ImageMagick / brundal"
      " | brundal peak | gifsicle peak | frames + canvas |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for gif in gifs:
    name = os.path.basename(gif)[:-4]
    t = times(f"whole-{name}-*.json")
    peak = {tool: int(open(os.path.join(work, f"peak-{tool}-{name}")).read().split()[-1]) / 1024
            for tool in ("brundal", "gifsicle")}
    print(f"| {name}.gif | {t['brundal']:.1f} | {t['gifsicle']:.1f} | {t['imagemagick']:.0f}"
          f" | {t['gifsicle'] / t['brundal']:.2f} | {t['imagemagick'] / t['brundal']:.0f}"
          f" | {peak['brundal']:.1f} | {peak['gifsicle']:.1f}"
          f" | {frame_mib(os.path.join(work, 'info-' + name)):.1f} |")

print()
print(f"--coalesce, whole run (ms, medians of {rounds} interleaved runs; ImageMagick {im_rounds}):"
      " gifsicle --unoptimize --use-colormap, ImageMagick -coalesce -remap; brundal's peak (MiB)")
print("| input | brundal --coalesce | gifsicle | ImageMagick | gifsicle / brundal"
      " | ImageMagick / brundal | brundal peak |")
print("|---|---:|---:|---:|---:|---:|---:|")
for gif in coalesce_gifs:
    name = os.path.basename(gif)[:-4]
    t = times(f"coalesce-{name}-*.json")
    peak = int(open(os.path.join(work, f"peak-coalesce-{name}")).read().split()[-1]) / 1024
    print(f"| {name}.gif | {t['brundal']:.1f} | {t['gifsicle']:.1f} | {t['imagemagick']:.0f}"
          f" | {t['gifsicle'] / t['brundal']:.2f} | {t['imagemagick'] / t['brundal']:.0f}"
          f" | {peak:.1f} |")

t = times("fixed-*.json")
run, bare, true = t["brundal one-pixel.gif"], t["empty C++ program"], t["/bin/true"]
print()
print("Fixed costs (ms, medians): a whole run on a one-pixel GIF, against a bare process")
print("| brundal one-pixel.gif | empty C++ program | /bin/true | beyond the empty program |")
print("|---:|---:|---:|---:|")
print(f"| {run:.2f} | {bare:.2f} | {true:.2f} | {run - bare:.2f} |")
EOF

echo
"$build/bench/bench_brundal" --repeat "$repeat" --palette "$work/pal.pcx" "${gifs[@]}"

echo
if [ -x "$build/bench/bench_decode" ]; then
  "$build/bench/bench_decode" --repeat "$repeat" "${gifs[@]}"
else
  echo "Decoding: bench_decode is not built in this tree."
fi
