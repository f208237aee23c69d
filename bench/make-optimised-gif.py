#!/usr/bin/python3
"""Writes the benchmark's optimised animation with local colour tables: 40
frames of 480x320, a noise-and-gradient background reduced once to 200
colours, and three discs moving over it whose three colours change every
frame. Pillow stores each frame after the first as the rectangle that
changed, at its offset, with a local colour table (the discs' colours); the
frames show about 300 colours in all, so --coalesce also runs its quantiser.
A fixed seed: the same bytes on every run of the same Pillow.

    /usr/bin/python3 bench/make-optimised-gif.py out.gif
"""
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

WIDTH, HEIGHT, FRAMES, BACKGROUND_COLOURS = 480, 320, 40, 200


def main(path):
    random.seed(7)
    noise = Image.effect_noise((WIDTH, HEIGHT), 64)
    background = Image.merge("RGB", [noise.point(lambda v: v // 2 + 40),
                                     Image.linear_gradient("L").resize((WIDTH, HEIGHT)),
                                     noise.filter(ImageFilter.GaussianBlur(3))])
    reduced = background.quantize(colors=BACKGROUND_COLOURS, method=Image.Quantize.MEDIANCUT,
                                  dither=Image.Dither.NONE)
    base = reduced.getpalette()[:3 * BACKGROUND_COLOURS]
    frames = []
    for i in range(FRAMES):
        frame = reduced.copy()
        draw = ImageDraw.Draw(frame)
        discs = []
        for k in range(3):
            x = (37 * i + 90 * k) % (WIDTH - 60)
            y = 40 + 80 * k + 30 * ((i + k) % 5)
            draw.ellipse((x, y, x + 50, y + 50), fill=BACKGROUND_COLOURS + k)
            discs += [random.randrange(256) for _ in range(3)]
        frame.putpalette(base + discs + [0] * (768 - len(base) - len(discs)))
        frames.append(frame)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=50, loop=0, disposal=1)


if __name__ == "__main__":
    main(sys.argv[1])
