#!/usr/bin/env bash
# Benchmarks, side by side in one run, as ratios of medians over interleaved
# runs, on six inputs: the corpus's muybridge animation and harvesters
# photo, a noisy plasma animation made here with a fixed seed, a generated
# 1920x1080 x 30 animation and a 2000-frame 160x120 one (fixed seeds), and
# a small real-world animation from the corpus (wuffs/muybridge.gif).
#   1. The whole program against `gifsicle --use-colormap` with the same
#      palette, both pinned (taskset) to 1, 2, 4 and 8 cores, each writing
#      into an empty folder: the ratios, the program's scaling from 1 core
#      to 8, and on 2 cores its default thread count against
#      BRUNDAL_THREADS=2. ImageMagick's `-coalesce -remap` on the first
#      three inputs, unpinned; and the peak memory of each run.
#   1b. --coalesce (full frames as the GIF shows them) against
#      `gifsicle --unoptimize --use-colormap` and ImageMagick's
#      `-coalesce -remap`, on muybridge and on an optimised animation with
#      local colour tables made here with a fixed seed
#      (bench/make-optimised-gif.py).
#   2. Fixed costs: the program on a one-pixel GIF against an empty C++
#      program, /bin/true and gifsicle on the same GIF; and the small
#      real-world animation against the least a run of it must do on the
#      file system (bench/bench_files_floor.cpp), pinned to 2 and 4 cores.
#   3. bench_brundal: per-run costs, the dithering stage against the
#      straightforward reference and over thread counts, the write path
#      against its floor, the PCX encoding against the library's writer.
#   4. Decoding against giflib and wuffs (bench_decode), where it is built,
#      then again with our reader on 8 threads.
#
#   bench/run-bench.sh           the figures
#   bench/run-bench.sh --quick   one run of each, ImageMagick and the reference
#                                dithering left out, to check that it all works
set -euo pipefail

usage() { sed -n '2,30s/^# \{0,1\}//p' "$0"; }

rounds=5         # interleaved whole runs of the program and gifsicle, per core count
im_rounds=1      # runs of ImageMagick (a minute on muybridge)
fixed_rounds=10  # rounds of the fixed-cost runs, 5 runs of each command a round
fixed_runs=5
repeat=5         # in-process runs of each stage measurement
reference=()     # bench_brundal times the straightforward dithering too
case "${1:-}" in
  "") ;;
  --quick) rounds=1 im_rounds=0 fixed_rounds=1 fixed_runs=1 repeat=1 reference=(--skip-reference) ;;
  -h | --help) usage; exit 0 ;;
  *) echo "run-bench.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
jobs="${BRUNDAL_BUILD_JOBS:-$(nproc)}"

# What the benchmark needs beyond the build: the yardsticks, hyperfine, GNU
# time for peak memory, Python for the tables; dpkg-dev and the archive's
# keyring fetch the graphics library's source (tools/build-allegro.sh).
packages=(build-essential cmake liballegro4-dev dpkg-dev debian-archive-keyring libgif-dev gifsicle
          imagemagick hyperfine time python3 python3-pil util-linux)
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
# The generated animations: drifting waves with noise in a 256-colour
# table (bench/make_bench_gif.cpp), made once per build tree.
make_input() {  # name width height frames seed
  local out="$inputs/$1.gif" recipe="make_bench_gif $2 $3 $4 $5"
  if [ ! -s "$out" ] || [ "$(cat "$out.recipe" 2>/dev/null)" != "$recipe" ]; then
    mkdir -p "$inputs"
    "$build/bench/make_bench_gif" "$2" "$3" "$4" "$5" "$out.tmp.gif"
    mv "$out.tmp.gif" "$out"
    echo "$recipe" >"$out.recipe"
  fi
}
make_input hd-1920x1080x30 1920 1080 30 1
make_input small-160x120x2000 160 120 2000 2
corpus="$root/tests/corpus/wuffs"
# ImageMagick's share: the first three.
im_gifs=("$corpus/gifplayer-muybridge.gif" "$corpus/harvesters.gif" "$noisy")
gifs=("${im_gifs[@]}" "$inputs/hd-1920x1080x30.gif" "$inputs/small-160x120x2000.gif"
      "$corpus/muybridge.gif")
# The core counts to pin to, as far as the machine has them.
core_counts=()
for n in 1 2 4 8; do [ "$n" -le "$(nproc)" ] && core_counts+=("$n"); done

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
# hyperfine, its notes about outliers kept out of the way unless it fails;
# timed_on n: the same, pinned to the first n cores.
timed() {
  hyperfine "$@" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; return 1; }
}
timed_on() {
  local n="$1"
  shift
  taskset -c "0-$((n - 1))" hyperfine "$@" >"$work/hyperfine.log" 2>&1 ||
    { cat "$work/hyperfine.log" >&2; return 1; }
}
brundal="$(q "$build/brundal")"

echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads," \
  "$(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Tools: $(gifsicle --version | head -1); $(convert -version | head -1 | cut -d' ' -f2-3);" \
  "$(hyperfine --version)"
echo "Command: bench/run-bench.sh $*"
echo

# One round: each command once, in turn, each into an empty folder, the
# whole hyperfine pinned to the first n cores so that every command it
# starts runs there. On 2 cores the program also runs with BRUNDAL_THREADS=2.
cd "$work"
for r in $(seq "$rounds"); do
  for n in "${core_counts[@]}"; do
    for gif in "${gifs[@]}"; do
      name="$(basename "$gif" .gif)"
      commands=(--prepare "sh -c 'rm -f gif_frame*.pcx'" -n brundal "$brundal $(q "$gif")"
                --prepare "rm -f gifsicle-out.gif"
                -n gifsicle "gifsicle --use-colormap pal.txt $(q "$gif") -o gifsicle-out.gif")
      if [ "$n" -eq 2 ]; then
        with_two=(--prepare "sh -c 'rm -f gif_frame*.pcx'"
                  -n brundal-2 "env BRUNDAL_THREADS=2 $brundal $(q "$gif")")
        # Every other round runs it first, so that neither of the two
        # thread settings always follows the same run's files.
        if [ $((r % 2)) -eq 0 ]; then commands=("${with_two[@]}" "${commands[@]}")
        else commands+=("${with_two[@]}"); fi
      fi
      timed_on "$n" -N --runs 1 --style none --export-json "pinned-$n-$name-$r.json" \
        "${commands[@]}"
    done
  done
done
for r in $(seq "$im_rounds"); do
  for gif in "${im_gifs[@]}"; do
    name="$(basename "$gif" .gif)"
    timed -N --runs 1 --style none --export-json "im-$name-$r.json" \
      --prepare "sh -c 'rm -rf im && mkdir im'" \
      -n imagemagick "convert $(q "$gif") -coalesce -remap pal.pcx im/out%03d.pcx"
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
    --prepare "rm -f gifsicle-out.gif" \
    -n "gifsicle one-pixel.gif" "gifsicle --use-colormap pal.txt one-pixel.gif -o gifsicle-out.gif" \
    --prepare "true" -n "empty C++ program" "$(q "$build/bench/bench_bare")" \
    --prepare "true" -n "/bin/true" "/bin/true"
done
rm -f gif_frame000.pcx gifsicle-out.gif

# The small real-world animation against the least work on the file system
# that a run of it must do (bench_files_floor: its two inputs read and one
# file per frame made, of the sizes the program writes, each whole before
# its name appears), pinned to 2 and 4 cores as for the whole runs.
tiny="$corpus/muybridge.gif"
"$build/brundal" "$tiny" >/dev/null 2>&1
mapfile -t tiny_sizes < <(stat -c %s gif_frame*.pcx)
for r in $(seq "$fixed_rounds"); do
  for n in 2 4; do
    [ "$n" -le "$(nproc)" ] || continue
    timed_on "$n" -N --runs "$fixed_runs" --style none --export-json "files-floor-$n-$r.json" \
      --prepare "sh -c 'rm -f gif_frame*.pcx'" -n brundal "$brundal $(q "$tiny")" \
      --prepare "rm -f gifsicle-out.gif" \
      -n gifsicle "gifsicle --use-colormap pal.txt $(q "$tiny") -o gifsicle-out.gif" \
      --prepare "sh -c 'rm -f gif_frame*.pcx'" -n "file steps alone" \
      "$(q "$build/bench/bench_files_floor") pal.pcx $(q "$tiny") ${tiny_sizes[*]}" \
      --prepare "true" -n "empty C++ program" "$(q "$build/bench/bench_bare")"
  done
done
rm -f gif_frame*.pcx gifsicle-out.gif

python3 - "$work" "$rounds" "$im_rounds" "${#im_gifs[@]}" "${core_counts[*]}" "${#gifs[@]}" \
  "${gifs[@]}" "${coalesce_gifs[@]}" <<'EOF'
import glob, json, os, re, statistics, sys

work, rounds, im_rounds, num_im = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cores, count = [int(n) for n in sys.argv[5].split()], int(sys.argv[6])
gifs, coalesce_gifs = sys.argv[7:7 + count], sys.argv[7 + count:]

def times(pattern):
    by_command = {}
    for path in glob.glob(os.path.join(work, pattern)):
        for result in json.load(open(path))["results"]:
            by_command.setdefault(result["command"], []).extend(result["times"])
    return {c: statistics.median(t) * 1e3 for c, t in by_command.items()}

def info(name):
    return open(os.path.join(work, "info-" + name)).read()

def frame_mib(name):
    text = info(name)
    screen = re.search(r"logical screen (\d+)x(\d+)", text)
    pixels = int(screen[1]) * int(screen[2])
    pixels += sum(int(w) * int(h) for w, h in re.findall(r"\+ image #\d+ (\d+)x(\d+)", text))
    return pixels / 2**20

def describe(name):
    text = info(name)
    images = re.search(r"(\d+) images?", text)
    screen = re.search(r"logical screen (\d+)x(\d+)", text)
    return f"{name}.gif ({images[1]} × {screen[1]}×{screen[2]})"

names = [os.path.basename(g)[:-4] for g in gifs]
pinned = {(n, name): times(f"pinned-{n}-{name}-*.json") for n in cores for name in names}

print(f"Whole run pinned to n cores (taskset), default thread count: gifsicle / brundal"
      f" (medians of {rounds} interleaved runs, each into an empty folder; above 1 brundal"
      " is faster), and brundal's time")
print("| input | " + " | ".join(f"{n} core{'s' if n > 1 else ''}" for n in cores) + " |")
print("|---|" + "---:|" * len(cores))
for name in names:
    cells = [f"{pinned[(n, name)]['gifsicle'] / pinned[(n, name)]['brundal']:.2f}"
             f" ({pinned[(n, name)]['brundal']:.1f} ms)" for n in cores]
    print(f"| {describe(name)} | " + " | ".join(cells) + " |")

top = max(cores)
if 1 in cores and top > 1:
    print()
    print(f"brundal on {top} cores against 1 (time on 1 / time on {top}), and on 2 cores the"
          " default thread count against BRUNDAL_THREADS=2 (time with 2 / default time)")
    print(f"| input | {top} cores / 1 | default / BRUNDAL_THREADS=2, 2 cores |")
    print("|---|---:|---:|")
    for name in names:
        one, many = pinned[(1, name)]["brundal"], pinned[(top, name)]["brundal"]
        two = pinned.get((2, name), {})
        versus = f"{two['brundal-2'] / two['brundal']:.3f}" if "brundal-2" in two else "-"
        print(f"| {name}.gif | {one / many:.2f} | {versus} |")

print()
print("Peak resident memory (MiB, /usr/bin/time -f %M), all cores, default thread count"
      + (f"; ImageMagick's time (s, median of {im_rounds}, unpinned) against brundal's on"
         f" {top} cores" if im_rounds > 0 else ""))
print("| input | brundal peak | gifsicle peak | frames + canvas |"
      + (" ImageMagick | ImageMagick / brundal |" if im_rounds > 0 else ""))
print("|---|---:|---:|---:|" + ("---:|---:|" if im_rounds > 0 else ""))
for i, name in enumerate(names):
    peak = {tool: int(open(os.path.join(work, f"peak-{tool}-{name}")).read().split()[-1]) / 1024
            for tool in ("brundal", "gifsicle")}
    row = f"| {name}.gif | {peak['brundal']:.1f} | {peak['gifsicle']:.1f} | {frame_mib(name):.1f} |"
    if im_rounds > 0:
        if i < num_im:
            im = times(f"im-{name}-*.json")["imagemagick"]
            row += f" {im / 1e3:.2f} | {im / pinned[(top, name)]['brundal']:.0f} |"
        else:
            row += " - | - |"
    print(row)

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
    im = t.get("imagemagick")
    im_cells = (f"{im:.0f}", f"{im / t['brundal']:.0f}") if im else ("-", "-")
    print(f"| {name}.gif | {t['brundal']:.1f} | {t['gifsicle']:.1f} | {im_cells[0]}"
          f" | {t['gifsicle'] / t['brundal']:.2f} | {im_cells[1]} | {peak:.1f} |")

t = times("fixed-*.json")
run, gifsicle, bare, true = (t["brundal one-pixel.gif"], t["gifsicle one-pixel.gif"],
                             t["empty C++ program"], t["/bin/true"])
print()
print("Fixed costs (ms, medians): a whole run on a one-pixel GIF, against a bare process")
print("| brundal one-pixel.gif | gifsicle one-pixel.gif | empty C++ program | /bin/true"
      " | brundal beyond the empty program | gifsicle beyond it |")
print("|---:|---:|---:|---:|---:|---:|")
print(f"| {run:.2f} | {gifsicle:.2f} | {bare:.2f} | {true:.2f} | {run - bare:.2f}"
      f" | {gifsicle - bare:.2f} |")

print()
print("muybridge.gif against the file steps alone (ms, medians): the least a run of it must do"
      " on the file system, its two inputs read and its frame files made, each whole before"
      " its name appears; the target, 1.5 times gifsicle's speed, is gifsicle's time / 1.5")
print("| cores | brundal | gifsicle | file steps alone | empty C++ program | gifsicle / brundal"
      " | target | file steps alone / target |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|")
for n in (2, 4):
    t = times(f"files-floor-{n}-*.json")
    if not t:
        continue
    target = t["gifsicle"] / 1.5
    print(f"| {n} | {t['brundal']:.2f} | {t['gifsicle']:.2f} | {t['file steps alone']:.2f}"
          f" | {t['empty C++ program']:.2f} | {t['gifsicle'] / t['brundal']:.2f} | {target:.2f}"
          f" | {t['file steps alone'] / target:.2f} |")
EOF

echo
"$build/bench/bench_brundal" --repeat "$repeat" --palette "$work/pal.pcx" ${reference[@]+"${reference[@]}"} \
  "${im_gifs[@]}"
# The reference dithering would take minutes on the generated animations.
echo
"$build/bench/bench_brundal" --repeat "$repeat" --palette "$work/pal.pcx" --skip-reference \
  "${gifs[@]:${#im_gifs[@]}}"

echo
if [ -x "$build/bench/bench_decode" ]; then
  "$build/bench/bench_decode" --repeat "$repeat" "${gifs[@]}"
  # Our reader again with its images decoded on 8 threads, where there are 8.
  if [ "$(nproc)" -ge 8 ]; then
    echo
    "$build/bench/bench_decode" --repeat "$repeat" --threads 8 "${gifs[@]}"
  fi
else
  echo "Decoding: bench_decode is not built in this tree."
fi
