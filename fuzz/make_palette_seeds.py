"""Writes seed inputs for fuzz_palette into a folder: PCX files made from
their header fields. Some are palettes the program takes (one line, an odd
width, a long run, padded lines); the others are the files that crashed the
graphics library or fooled it before pal.pcx was checked: extents that wrap
its bitmap size, 3-plane images, a header without a palette, a header cut
short, image data that swallows the marker, headers that declare far more
than their data holds.

    python3 make_palette_seeds.py OUT_DIR
"""
import os
import struct
import sys

GREYS = bytes(v for i in range(256) for v in (i, i, i))


def header(width, height, bytes_per_line, planes=1, bits=8, manufacturer=10, encoding=1):
    h = bytearray(128)
    h[0], h[1], h[2], h[3] = manufacturer, 5, encoding, bits
    struct.pack_into("<HHHH", h, 4, 0, 0, (width - 1) & 0xFFFF, (height - 1) & 0xFFFF)
    h[65] = planes
    struct.pack_into("<H", h, 66, bytes_per_line)
    return bytes(h)


def pcx(head, data, palette=GREYS):
    return head + bytes(data) + b"\x0c" + palette


SEEDS = {
    # Palettes the program takes.
    "one-line": pcx(header(2, 1, 2), [5, 6]),
    "odd-width": pcx(header(5, 3, 5), [1, 2, 3, 4, 5] * 3),
    "long-run": pcx(header(63, 2, 64), [0xFF, 7, 0xC1, 9] * 2),
    "padded-lines": pcx(header(7, 5, 8), [0xC8, 0x20] * 5),
    "zero-count-runs": pcx(header(2, 1, 2), [0xC0, 1, 0xC0, 2, 0xC2, 3]),
    # Files that crashed the library, or passed for palettes without one.
    "extents-0-65535": header(65536, 65536, 65535),
    "extents-0-65535-three-planes": header(65536, 65536, 65535, planes=3),
    "three-planes-65536x21846": pcx(header(65536, 21846, 65535, planes=3), [1, 2]),
    "header-cut-to-127": header(1, 1, 2)[:127],
    "header-alone": header(1, 1, 2),
    "data-swallows-marker": pcx(header(2, 2, 2), [0xC2, 5, 0xC2]),
    "three-planes": pcx(header(2, 1, 2, planes=3), [1, 2, 3, 4, 5, 6]),
    # Headers that declared seconds of decoding.
    "one-wide-three-planes": pcx(header(1, 65536, 65535, planes=3), []),
    "declares-more-than-data": pcx(header(1, 65536, 4096), [0xC1] * 100),
    "marker-before-palette": pcx(header(2, 1, 2), [5, 6, 0x0C]),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, content in SEEDS.items():
    with open(os.path.join(out, name + ".pcx"), "wb") as f:
        f.write(content)
