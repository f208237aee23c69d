#!/usr/bin/env bash
# Makes the small GIF fixtures of the GIF reader's tests (tests/fixtures/),
# from noise and flat colours drawn here, with ImageMagick and gifsicle as the
# encoders. The tests compare our decoding of these files with giflib's, and
# our compositing with ImageMagick's, so the files must come from encoders
# other than ours. Run from anywhere; the outputs are committed.
#
#   lzw_sizes.gif        8 frames of noise with 2, 4, ..., 256 colours: local
#                        colour tables and every LZW minimum code size 2 to 8
#   interlaced.gif       interlaced frames of heights 1 to 9 and 37, with 4, 16
#                        and 256 colours
#   noise_table_full.gif 80x80 noise of 256 colours: long enough data to fill
#                        the 4096-entry code table
#   disposal.gif         four frames with transparency that dispose none,
#                        to previous, to background, none, all in one global
#                        table, with disposal-K.png, ImageMagick's composited
#                        frames
#   second_control.gif   three frames; the second has two graphic control
#                        extensions, the second replacing the first (see
#                        below), with second_control-K.png, ImageMagick's
#                        composited frames
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/fixtures
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

noise() {  # noise COLOURS WIDTH HEIGHT SEED OUT.gif
  convert -seed "$4" -size "$2x$3" xc: +noise Random -depth 8 +dither -colors "$1" "$5"
}

# Every minimum code size: one frame per colour count, each frame its own table.
frames=()
for bits in 1 2 3 4 5 6 7 8; do
  noise $((1 << bits)) 23 11 "$bits" "$work/size$bits.gif"
  frames+=("$work/size$bits.gif")
done
convert "${frames[@]}" "$out/lzw_sizes.gif"

# Interlace at the small heights where the four passes are partly empty.
frames=()
colours=(4 16 256)
for h in 1 2 3 4 5 6 7 8 9 37; do
  noise "${colours[$((h % 3))]}" 7 "$h" "$((100 + h))" "$work/h$h.gif"
  frames+=("$work/h$h.gif")
done
gifsicle --no-warnings --interlace --logical-screen 7x37 "${frames[@]}" -o "$out/interlaced.gif"

noise 256 80 80 42 "$out/noise_table_full.gif"

# Disposal. ImageMagick writes the frames (red and blue halves, then a green
# bar that disposes to previous, a yellow block that disposes to background,
# and a wholly transparent frame but for one white pixel); gifsicle then puts
# all their colours in one global table, so that a frame's pixels drawn by
# earlier frames keep their colours in its table.
convert -size 12x8 xc:red -fill blue -draw 'rectangle 6,0 11,7' "$work/d0.png"
convert -size 6x4 xc:none -fill lime -draw 'rectangle 1,1 4,2' "$work/d1.png"
convert -size 6x4 xc:none -fill yellow -draw 'point 0,0' -draw 'rectangle 2,1 5,3' "$work/d2.png"
convert -size 12x8 xc:none -fill white -draw 'point 11,7' "$work/d3.png"
convert -dispose none -delay 10 "$work/d0.png" -dispose previous -page +2+2 "$work/d1.png" \
  -dispose background -page +4+3 "$work/d2.png" -dispose none -page +0+0 "$work/d3.png" \
  "$work/disposal.gif"
gifsicle --no-warnings "$work/disposal.gif" -o "$out/disposal.gif"
rm -f "$out"/disposal-*.png
convert "$out/disposal.gif" -coalesce -define png:exclude-chunks=date,time "$out/disposal-%d.png"

# Second graphic control extension. Frame 0 covers the 6x4 screen in green
# with one blue pixel; frame 1 (4x2 at 1,1) is yellow pixels on transparent
# ones, and ImageMagick writes its extension as "dispose none (1), delay 9,
# transparent colour"; frame 2 covers the screen and is wholly transparent,
# so it shows the canvas. Before frame 1's extension another one is inserted:
# "dispose to background (2), delay 7, no transparent colour" (its index byte
# names the same colour all the same). A reader that lets the second
# extension replace the first leaves the transparent pixels undrawn, keeps
# frame 1 on the canvas and reports delay 9; ImageMagick does, and its
# composited frames are kept beside the file.
convert -size 6x4 xc:lime -fill blue -draw 'point 5,3' "$work/c0.png"
convert -size 4x2 xc:none -fill yellow -draw 'point 0,0' -draw 'point 2,1' -draw 'point 3,0' \
  "$work/c1.png"
convert -size 6x4 xc:none "$work/c2.png"
convert -dispose none -delay 0 "$work/c0.png" -delay 9 -page +1+1 "$work/c1.png" \
  -delay 0 -page +0+0 "$work/c2.png" "$work/control.gif"
/usr/bin/python3 - "$work/control.gif" "$out/second_control.gif" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
pos = 13
if data[10] & 0x80:
    pos += 3 * (2 << (data[10] & 7))
images = 0
while data[pos] != 0x3B:
    if data[pos] == 0x21:
        if data[pos + 1] == 0xF9 and images == 1:
            break
        pos += 2
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
    elif data[pos] == 0x2C:
        packed = data[pos + 9]
        pos += 10
        if packed & 0x80:
            pos += 3 * (2 << (packed & 7))
        pos += 1
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
        images += 1
    else:
        sys.exit("unexpected byte in the ImageMagick output")
if data[pos] != 0x21:
    sys.exit("no graphic control extension before frame 1")
if data[pos + 2] != 4 or data[pos + 3] != (1 << 2) | 1 or data[pos + 4] != 9:
    sys.exit("frame 1's own extension should be: dispose none, delay 9, transparent colour")
# packed: disposal 2, no transparent flag; delay 7; index byte: the same colour
data[pos:pos] = bytes([0x21, 0xF9, 0x04, 2 << 2, 7, 0, data[pos + 6], 0])
open(sys.argv[2], "wb").write(data)
PY
rm -f "$out"/second_control-*.png
convert "$out/second_control.gif" -coalesce -define png:exclude-chunks=date,time "$out/second_control-%d.png"
delays="$(identify -format '%T,' "$out/second_control.gif")"
[ "$delays" = "0,9,0," ] || { echo "ImageMagick reads delays $delays, not 0,9,0," >&2; exit 1; }

# The program's warnings about what its way of re-colouring cannot show.
#
#   own_tables.gif          8 full frames of 6x4, each a flat colour with one
#                           grey pixel (lost to the two-colour tables of the
#                           last two); ImageMagick gives frames 1 to 7 local
#                           colour tables of their own
#   offsets.gif             a 12x8 screen, one global table: a full red
#                           frame, a blue 4x3 image at (5,2), a yellow 3x5
#                           image at (0,3), placed by gifsicle
#   transparent.gif         3 full frames of 8x6, red and blue shapes on
#                           black that gifsicle marks transparent, disposed
#                           to background; background index 0 is the
#                           transparent colour
#   transparent_bare3.gif   the same with background index 3, a spare entry
#                           of the table that no frame draws
convert -size 6x4 xc:red -fill gray50 -draw 'point 0,0' "$work/own0.gif"
frames=("$work/own0.gif")
colours=(red blue lime yellow cyan magenta white black)
for i in 1 2 3 4 5 6 7; do
  convert -size 6x4 "xc:${colours[$i]}" -fill gray50 -draw "point $i,0" "$work/own$i.gif"
  frames+=("$work/own$i.gif")
done
convert "${frames[@]}" "$out/own_tables.gif"

convert -size 12x8 xc:red "$work/off0.gif"
convert -size 4x3 xc:blue "$work/off1.gif"
convert -size 3x5 xc:yellow "$work/off2.gif"
gifsicle --no-warnings --logical-screen 12x8 "$work/off0.gif" --position 5,2 "$work/off1.gif" \
  --position 0,3 "$work/off2.gif" -o "$out/offsets.gif"

convert -size 8x6 xc:black -fill red -draw 'rectangle 2,1 5,4' "$work/tr0.gif"
convert -size 8x6 xc:black -fill blue -draw 'rectangle 1,1 4,3' "$work/tr1.gif"
convert -size 8x6 xc:black -fill red -draw 'rectangle 3,2 6,5' -fill blue -draw 'point 0,0' \
  "$work/tr2.gif"
gifsicle --no-warnings --transparent '#000000' --disposal background --delay 10 \
  "$work/tr0.gif" "$work/tr1.gif" "$work/tr2.gif" -o "$out/transparent.gif"
gifsicle --no-warnings -B 3 "$out/transparent.gif" -o "$out/transparent_bare3.gif"
