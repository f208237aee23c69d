#!/usr/bin/python3
"""Draws the bundled example: a small animated GIF (a ball bouncing over a
sunset gradient, on a transparent margin) and a 256-colour target palette
saved as pal.pcx. Needs Debian's python3-pil."""
import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw


def target_palette():
    colours = [(0, 0, 0)]  # target colour 0: the transparent colour of the output
    levels = [0, 51, 102, 153, 204, 255]
    colours += [(r, g, b) for r in levels for g in levels for b in levels]  # 1-216
    colours += [(g, g, g) for g in range(28, 253, 28)][:8]                   # 217-224 greys
    colours += [(255, 64 + 6 * i, 0) for i in range(30)]                     # 225-254 reserved
    colours.append((255, 255, 255))                                          # 255
    assert len(colours) == 256
    return colours


def frame(index, count, width=64, height=48):
    img = Image.new("RGB", (width, height), (255, 0, 255))  # magenta margin: transparent
    draw = ImageDraw.Draw(img)
    for y in range(4, height - 4):
        t = (y - 4) / (height - 9)
        draw.line([(4, y), (width - 5, y)],
                  fill=(int(250 - 120 * t), int(120 + 60 * t), int(60 + 150 * t)))
    phase = index / count
    cx = 10 + int((width - 20) * phase)
    cy = 12 + int(22 * abs(math.sin(math.pi * phase * 2)))
    draw.ellipse([cx - 7, cy - 7, cx + 7, cy + 7], fill=(30, 60, 200), outline=(255, 255, 255))
    draw.rectangle([4, height - 10, width - 5, height - 5], fill=(40, 140, 40))
    return img


def lzw_encode(pixels, min_code_size):
    """Plain GIF LZW: a clear code first, early width change, a clear code
    whenever the table fills."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    put(clear, width)
    current = b""
    for p in pixels:
        candidate = current + bytes([p])
        if candidate in table:
            current = candidate
            continue
        put(table[current], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            put(clear, width)
            table, next_code, width = reset()
        current = bytes([p])
    if current:
        put(table[current], width)
    put(end, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    blocks = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\x00")


def write_gif(path, frames, palette, transparent, delay):
    """Full-screen frames on one global colour table of 64 colours."""
    width, height = frames[0].size
    table = bytes(palette[:64 * 3]).ljust(64 * 3, b"\x00")
    gif = bytearray(b"GIF89a")
    gif += width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes([0xF5, 0, 0])
    gif += table
    gif += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in frames:
        gif += b"\x21\xF9\x04" + bytes([0x05]) + delay.to_bytes(2, "little")
        gif += bytes([transparent, 0])
        gif += b"\x2C\x00\x00\x00\x00" + width.to_bytes(2, "little") + height.to_bytes(2, "little")
        gif += b"\x00\x06" + sub_blocks(lzw_encode(f.tobytes(), 6))
    gif += b"\x3B"
    Path(path).write_bytes(bytes(gif))


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    count = 8
    # One colour table for every frame, taken from the first frame; the
    # magenta margin becomes the transparent colour.
    first = frame(0, count).quantize(colors=64, method=Image.Quantize.MEDIANCUT,
                                     dither=Image.Dither.NONE)
    frames = [first] + [frame(i, count).quantize(palette=first, dither=Image.Dither.NONE)
                        for i in range(1, count)]
    palette = first.getpalette()[:64 * 3]
    magenta = [tuple(palette[i * 3:i * 3 + 3]) for i in range(64)].index((255, 0, 255))
    # Swap magenta into index 0, the transparent index of the example.
    swap = list(range(256))
    swap[0], swap[magenta] = magenta, 0
    palette[0:3], palette[magenta * 3:magenta * 3 + 3] = palette[magenta * 3:magenta * 3 + 3], palette[0:3]
    frames = [f.point(swap) for f in frames]
    write_gif(out / "anim.gif", frames, palette, transparent=0, delay=8)

    pal = Image.new("P", (16, 16))
    pal.putpalette([c for rgb in target_palette() for c in rgb])
    pal.putdata(list(range(256)))
    pal.save(out / "pal.pcx")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "example")
