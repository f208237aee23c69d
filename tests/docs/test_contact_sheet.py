#!/usr/bin/python3
"""The contact sheet of tools/contact-sheet.py, checked against facts that
do not come from the script: the layout its help text promises, Pillow's own
composited GIF frames, the PCX files' palette colours, a hand-worked grid,
and the committed docs/example-sheet.png against a fresh run of brundal.

    /usr/bin/python3 test_contact_sheet.py --source DIR --brundal PATH
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from PIL import Image, ImageFile, ImageSequence

GAP, LABEL = 8, 14
WHITE, LIGHT, DARK = (255, 255, 255), (204, 204, 204), (153, 153, 153)
ARGS = None


def checker(x, y):
    return LIGHT if (x + y) % 2 == 0 else DARK


def run(argv, cwd, timeout=180):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def contact_sheet(gif, pcx_dir, output, *options):
    script = ARGS.source / "tools" / "contact-sheet.py"
    return run(["/usr/bin/python3", str(script), str(gif), "--pcx-dir", str(pcx_dir),
                "-o", str(output), *options], cwd=pcx_dir)


def composited_frames(gif):
    with Image.open(gif) as im:
        return [f.convert("RGBA") for f in ImageSequence.Iterator(im)]


def read_pcx(path):
    with Image.open(path) as im:
        im.load()
        return im.copy()


def visible_box(pcx_list):
    """Smallest x and y of a non-zero pixel in any frame, and one past the
    largest, by a plain scan."""
    xs, ys = [], []
    for im in pcx_list:
        data = im.load()
        for y in range(im.height):
            for x in range(im.width):
                if data[x, y]:
                    xs.append(x)
                    ys.append(y)
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def most_colours_per_cell(pcx_list, x0, y0):
    """The most colours that any 4x4 cell of the grid starting at (x0, y0)
    holds within any frame's box of visible pixels. Each such part of a cell
    lies inside one of brundal's cells (a lone last column or row joins the
    cell before it there), so with brundal's grid it is never above four."""
    most = 0
    for im in pcx_list:
        px = im.load()
        bx0, by0, bx1, by1 = visible_box([im])
        for cy in range(y0 % 4 - 4, im.height, 4):
            for cx in range(x0 % 4 - 4, im.width, 4):
                cell = {px[x, y] for x in range(max(cx, bx0), min(cx + 4, bx1))
                        for y in range(max(cy, by0), min(cy + 4, by1))}
                most = max(most, len(cell))
    return most


def tile_origin(index, columns, pane_w, pane_h):
    return (GAP + (index % columns) * (2 * pane_w + 2 * GAP),
            GAP + (index // columns) * (LABEL + pane_h + GAP) + LABEL)


class SheetChecks:
    """Pixel checks of one sheet against its inputs."""

    def check_size(self, sheet, frames, columns, zoom, w, h):
        cols = min(columns, frames)
        rows = -(-frames // cols)
        self.assertEqual(sheet.size, (GAP + cols * (2 * zoom * w + GAP + GAP),
                                      GAP + rows * (LABEL + zoom * h + GAP)))

    def check_original(self, sheet, origin, frame, zoom, pane):
        """Every sheet pixel of the left pane: Pillow's frame, the
        checkerboard where it is transparent, white beyond the image."""
        px, ox, oy = sheet.load(), origin[0], origin[1]
        src = frame.load()
        for y in range(pane[1] * zoom):
            for x in range(pane[0] * zoom):
                sx, sy = x // zoom, y // zoom
                if sx >= frame.width or sy >= frame.height:
                    want = WHITE
                else:
                    r, g, b, a = src[sx, sy]
                    want = (r, g, b) if a == 255 else checker(sx, sy)
                if px[ox + x, oy + y] != want:
                    self.fail(f"left pane pixel {(x, y)}: {px[ox + x, oy + y]}, expected {want}")

    def recoloured_differences(self, sheet, origin, pcx, zoom, pane):
        """The sheet pixels of the right pane that differ from the PCX's
        palette colour (checkerboard for 0, white beyond the image), after
        checking that each is a faint mix of the colour towards black or
        white."""
        px, ox, oy = sheet.load(), origin[0], origin[1]
        src, palette = pcx.load(), pcx.getpalette()
        differ = set()
        for y in range(pane[1] * zoom):
            for x in range(pane[0] * zoom):
                sx, sy = x // zoom, y // zoom
                if sx >= pcx.width or sy >= pcx.height:
                    want = WHITE
                elif src[sx, sy] == 0:
                    want = checker(sx, sy)
                else:
                    want = tuple(palette[3 * src[sx, sy]:3 * src[sx, sy] + 3])
                got = px[ox + x, oy + y]
                if got != want:
                    darker = all(g <= c for g, c in zip(got, want))
                    lighter = all(g >= c for g, c in zip(got, want))
                    self.assertTrue(darker or lighter, f"pixel {(x, y)}: {got} for {want}")
                    towards = 0 if darker else 255
                    for g, c in zip(got, want):
                        self.assertLessEqual(abs(g - c), 0.35 * abs(towards - c) + 1,
                                             f"right pane pixel {(x, y)}: {got} for {want}")
                    differ.add((x, y))
        return differ


def lines(columns, rows, left, right, top, bottom):
    """Sheet pixels of vertical lines at `columns` from row top to bottom and
    horizontal lines at `rows` from column left to right (all inclusive)."""
    return ({(x, y) for x in columns for y in range(top, bottom + 1)} |
            {(x, y) for y in rows for x in range(left, right + 1)})


class ExampleSheet(SheetChecks, unittest.TestCase):
    """The bundled example, run through brundal in a scratch folder."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="brundal-sheet-")
        cls.dir = Path(cls.tmp.name)
        for name in ("anim.gif", "pal.pcx"):
            shutil.copy(ARGS.source / "example" / name, cls.dir / name)
        r = run([str(ARGS.brundal), "anim.gif", "0"], cwd=cls.dir)
        assert r.returncode == 0, r.stderr
        r = contact_sheet(cls.dir / "anim.gif", cls.dir, cls.dir / "sheet.png")
        assert r.returncode == 0, r.stderr
        cls.sheet = Image.open(cls.dir / "sheet.png").convert("RGB")
        cls.frames = composited_frames(cls.dir / "anim.gif")
        cls.pcx = [read_pcx(cls.dir / f"gif_frame{i:03d}.pcx") for i in range(len(cls.frames))]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_layout(self):
        self.assertEqual(len(self.frames), 8)
        self.check_size(self.sheet, 8, columns=2, zoom=4, w=64, h=48)

    def test_left_is_pillows_frame_and_right_the_pcx_colours_off_the_grid(self):
        zoom, pane = 4, (64, 48)
        x0, y0, x1, y1 = visible_box(self.pcx)
        drawn = set()
        for i, (frame, pcx) in enumerate(zip(self.frames, self.pcx)):
            with self.subTest(frame=i):
                left = tile_origin(i, 2, zoom * 64, zoom * 48)
                right = (left[0] + zoom * 64 + GAP, left[1])
                self.check_original(self.sheet, left, frame, zoom, pane)
                differ = self.recoloured_differences(self.sheet, right, pcx, zoom, pane)
                # Grid lines only on the columns and rows of cell boundaries
                # x0 + 4k, y0 + 4k, drawn on a boundary's first sheet pixel,
                # or on the last one before the box's far edge.
                on_grid = {(x, y) for x, y in differ
                           if (x % zoom == 0 and (x // zoom - x0) % 4 == 0)
                           or (y % zoom == 0 and (y // zoom - y0) % 4 == 0)
                           or x == zoom * (x0 + 4 * -(-(x1 - x0) // 4)) - 1
                           or y == zoom * (y0 + 4 * -(-(y1 - y0) // 4)) - 1}
                self.assertEqual(differ - on_grid, set())
                self.assertGreater(len(differ), 10 * zoom * 16)
                drawn.add((min(x for x, _ in differ) // zoom, min(y for _, y in differ) // zoom))
        # The grid drawn is the one brundal kept to: no cell of it holds more
        # than four colours in any frame, and shifted by a pixel it would.
        self.assertEqual(drawn, {(x0, y0)})
        self.assertLessEqual(most_colours_per_cell(self.pcx, x0, y0), 4)
        for dx, dy in [(1, 0), (0, 1), (2, 2)]:
            self.assertGreater(most_colours_per_cell(self.pcx, x0 + dx, y0 + dy), 4)

    def test_committed_sheet_matches_a_fresh_run(self):
        committed = Image.open(ARGS.source / "docs" / "example-sheet.png").convert("RGB")
        self.assertEqual(committed.size, self.sheet.size)
        self.assertTrue(committed.tobytes() == self.sheet.tobytes(),
                        "docs/example-sheet.png is stale: run ./run-example.sh and commit it")

    def test_same_bytes_every_run(self):
        again = self.dir / "again.png"
        r = contact_sheet(self.dir / "anim.gif", self.dir, again)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(again.read_bytes(), (self.dir / "sheet.png").read_bytes())


class CoalescedSheets(SheetChecks, unittest.TestCase):
    """The README's before and after: an optimised animation of the corpus
    whose frames are small rectangles with tables of their own, run in the
    default mode and with --coalesce. Coalesced, both sides of every tile are
    the screen's size, the left Pillow's frame and the right the PCX's
    colours off the grid, which shows through the same transparency."""

    GIF = "animated_transparent_frame_restorebackground_loop.gif"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="brundal-coalesce-sheet-")
        cls.dir = Path(cls.tmp.name)
        cls.gif = ARGS.source / "tests" / "corpus" / "gif-test-suite" / cls.GIF
        shutil.copy(ARGS.source / "example" / "pal.pcx", cls.dir / "pal.pcx")
        cls.sheets, cls.pcx = {}, {}
        for side, options in (("before", []), ("after", ["--coalesce"])):
            for old in cls.dir.glob("gif_frame*.pcx"):
                old.unlink()
            r = run([str(ARGS.brundal), *options, str(cls.gif)], cwd=cls.dir)
            assert r.returncode == 0, r.stderr
            output = cls.dir / f"{side}.png"
            r = contact_sheet(cls.gif, cls.dir, output, "--zoom", "2")
            assert r.returncode == 0, r.stderr
            cls.sheets[side] = Image.open(output).convert("RGB")
            cls.pcx[side] = [read_pcx(cls.dir / f"gif_frame{i:03d}.pcx") for i in range(4)]
        cls.frames = composited_frames(cls.gif)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_coalesced_files_are_the_screens_size(self):
        self.assertEqual(len(self.frames), 4)
        self.assertEqual({im.size for im in self.pcx["after"]}, {(100, 100)})
        # Without the option, the frames after the first are their images.
        self.assertEqual([im.size for im in self.pcx["before"]][1:], [(30, 30), (40, 40), (30, 30)])

    def test_both_sides_show_the_same_frame(self):
        zoom, pane = 2, (100, 100)
        self.check_size(self.sheets["after"], 4, columns=2, zoom=zoom, w=100, h=100)
        for i, (frame, pcx) in enumerate(zip(self.frames, self.pcx["after"])):
            with self.subTest(frame=i):
                left = tile_origin(i, 2, zoom * 100, zoom * 100)
                right = (left[0] + zoom * 100 + GAP, left[1])
                self.check_original(self.sheets["after"], left, frame, zoom, pane)
                self.recoloured_differences(self.sheets["after"], right, pcx, zoom, pane)
                alpha = frame.getchannel("A").load()
                px = pcx.load()
                self.assertEqual({(x, y) for y in range(100) for x in range(100) if alpha[x, y] == 0},
                                 {(x, y) for y in range(100) for x in range(100) if px[x, y] == 0})

    def test_committed_sheets_match_a_fresh_run(self):
        for side in ("before", "after"):
            with self.subTest(side=side):
                committed = Image.open(ARGS.source / "docs" / f"coalesce-{side}.png").convert("RGB")
                self.assertTrue(committed.tobytes() == self.sheets[side].tobytes(),
                                f"docs/coalesce-{side}.png is stale: run ./run-example.sh and commit it")


def pcx_frame(size, colour, box):
    """A palette image of `size`, colour 0 but `colour` in the box (inclusive
    corners), with a palette whose colours are mid-tones."""
    im = Image.new("P", size, 0)
    im.putpalette([v for i in range(256) for v in (i, 255 - i, 128)])
    im.paste(colour, (box[0], box[1], box[2] + 1, box[3] + 1))
    return im


class HandWorkedGrid(SheetChecks, unittest.TestCase):
    """Two frames whose visible boxes give the grid's phase in x from the
    first frame and in y from the second, the second frame smaller than the
    screen, one tile per row."""

    def test_grid_and_panes(self):
        zoom = 3
        with tempfile.TemporaryDirectory(prefix="brundal-sheet-") as tmp:
            d = Path(tmp)
            # Frame 0 visible at x 3-8, y 5-7; frame 1 (7x6) at x 5-6, y 2-4:
            # the box is x 3-8, y 2-7, so cells start at (3, 2).
            pcx = [pcx_frame((10, 9), 100, (3, 5, 8, 7)), pcx_frame((7, 6), 200, (5, 2, 6, 4))]
            for i, im in enumerate(pcx):
                im.save(d / f"gif_frame{i:03d}.pcx")
            gif = [Image.new("RGB", (10, 9), (40 * i, 90, 200)) for i in range(2)]
            gif[0].save(d / "a.gif", save_all=True, append_images=gif[1:], duration=50)
            r = contact_sheet(d / "a.gif", d, d / "s.png", "--zoom", str(zoom), "--columns", "1")
            self.assertEqual(r.returncode, 0, r.stderr)
            sheet = Image.open(d / "s.png").convert("RGB")
            frames = composited_frames(d / "a.gif")

        self.check_size(sheet, 2, columns=1, zoom=zoom, w=10, h=9)
        pane_w, pane_h = 10 * zoom, 9 * zoom
        # Boundaries of the cells over the box: x 3, 7 and the far edge 11,
        # clipped to the frame's width; y 2, 6 and 10, clipped to its height.
        want = [lines([3 * zoom, 7 * zoom, 10 * zoom - 1], [2 * zoom, 6 * zoom, 9 * zoom - 1],
                      3 * zoom, 10 * zoom - 1, 2 * zoom, 9 * zoom - 1),
                lines([3 * zoom, 7 * zoom - 1], [2 * zoom, 6 * zoom - 1],
                      3 * zoom, 7 * zoom - 1, 2 * zoom, 6 * zoom - 1)]
        for i in range(2):
            with self.subTest(frame=i):
                left = tile_origin(i, 1, pane_w, pane_h)
                self.check_original(sheet, left, frames[i], zoom, (10, 9))
                right = (left[0] + pane_w + GAP, left[1])
                differ = self.recoloured_differences(sheet, right, pcx[i], zoom, (10, 9))
                self.assertEqual(differ, want[i])


def truncated_frames(gif):
    """Pillow's frames of a damaged GIF, decoded as far as they go: up to
    the frame it cannot seek to."""
    keep = ImageFile.LOAD_TRUNCATED_IMAGES
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    frames = []
    try:
        with Image.open(gif) as im:
            for i in range(10 ** 6):
                try:
                    im.seek(i)
                except Exception:  # noqa: BLE001 (EOFError at the end, others on damage)
                    break
                frames.append(im.convert("RGBA"))
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = keep
    return frames


class DamagedGifs(SheetChecks, unittest.TestCase):
    """GIFs whose data ends early are drawn as far as Pillow decodes them,
    with one note on standard error."""

    def check_sheet(self, d, gif, pcx, damaged):
        r = contact_sheet(gif, d, d / "s.png", "--zoom", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"contact-sheet: {gif}: damaged from frame {damaged} on; "
                                   "drawn as far as it decodes\n")
        sheet = Image.open(d / "s.png").convert("RGB")
        frames = truncated_frames(gif)
        w, h = frames[0].size
        self.check_size(sheet, len(frames), columns=2, zoom=2, w=w, h=h)
        for i, (frame, image) in enumerate(zip(frames, pcx)):
            with self.subTest(frame=i):
                left = tile_origin(i, 2, 2 * w, 2 * h)
                self.check_original(sheet, left, frame, 2, (w, h))
                self.recoloured_differences(sheet, (left[0] + 2 * w + GAP, left[1]), image, 2, (w, h))

    def test_truncated_corpus_file_after_brundal(self):
        with tempfile.TemporaryDirectory(prefix="brundal-sheet-") as tmp:
            d = Path(tmp)
            gif = ARGS.source / "tests" / "corpus" / "wuffs" / "hippopotamus.interlaced.truncated.gif"
            shutil.copy(ARGS.source / "example" / "pal.pcx", d / "pal.pcx")
            r = run([str(ARGS.brundal), str(gif)], cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            with self.assertRaises(OSError):
                composited_frames(gif)  # Pillow refuses it whole
            self.check_sheet(d, gif, [read_pcx(d / "gif_frame000.pcx")], damaged=0)

    def test_frames_before_the_damage_are_whole(self):
        with tempfile.TemporaryDirectory(prefix="brundal-sheet-") as tmp:
            d = Path(tmp)
            frames = [Image.effect_noise((16, 12), 60 + 40 * i).convert("RGB") for i in range(3)]
            frames[0].save(d / "whole.gif", save_all=True, append_images=frames[1:], duration=50)
            data = (d / "whole.gif").read_bytes()
            whole = composited_frames(d / "whole.gif")
            pcx = [pcx_frame((16, 12), 1 + i, (i, i, 15, 11)) for i in range(3)]
            start, data_start, end = image_data_span(data, 2)
            # Cut halfway into the last image's data: Pillow decodes part of
            # it. Cut inside its descriptor: Pillow gets no further.
            for cut, drawn in [((data_start + end) // 2, 3), (start + 5, 2)]:
                with self.subTest(cut=cut):
                    for name in d.glob("gif_frame*.pcx"):
                        name.unlink()
                    for i, im in enumerate(pcx[:drawn]):
                        im.save(d / f"gif_frame{i:03d}.pcx")
                    (d / "cut.gif").write_bytes(data[:cut])
                    got = truncated_frames(d / "cut.gif")
                    self.assertEqual(len(got), drawn)
                    for i in range(2):
                        self.assertEqual(got[i].tobytes(), whole[i].tobytes())
                    if drawn == 3:
                        self.assertNotEqual(got[2].tobytes(), whole[2].tobytes())
                    self.check_sheet(d, d / "cut.gif", pcx[:drawn], damaged=2)


def image_data_span(data, index):
    """Where image `index` of a GIF file starts (its descriptor), where its
    image data starts and where it ends (after the data's terminator), by a
    walk over the blocks."""
    pos = 13 + (3 * (2 << (data[10] & 7)) if data[10] & 0x80 else 0)
    images = 0
    while data[pos] != 0x3B:
        start = pos
        if data[pos] == 0x21:
            pos += 2
        else:
            packed = data[pos + 9]
            pos += 10 + (3 * (2 << (packed & 7)) if packed & 0x80 else 0) + 1
        data_start = pos
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
        if data[start] == 0x2C:
            if images == index:
                return start, data_start, pos
            images += 1
    raise ValueError("no such image")


class Unreadable(unittest.TestCase):
    """A file that cannot be read ends the run with one line on standard
    error naming it, status 1 and no sheet."""

    def test_one_line_and_status_1(self):
        with tempfile.TemporaryDirectory(prefix="brundal-sheet-") as tmp:
            d = Path(tmp)
            gif = [Image.new("RGB", (4, 4), (0, 0, 100 * i)) for i in range(2)]
            gif[0].save(d / "a.gif", save_all=True, append_images=gif[1:])
            good = d / "good.pcx"
            pcx_frame((4, 4), 1, (0, 0, 3, 3)).save(good)
            rgb = d / "rgb.pcx"
            Image.new("RGB", (4, 4), (9, 9, 9)).save(rgb)

            def frame0(how):
                def setup():
                    target = d / "gif_frame000.pcx"
                    if target.is_dir():
                        target.rmdir()
                    elif target.exists():
                        target.unlink()
                    how(target)
                return setup

            cases = [
                ("missing PCX", frame0(lambda t: None), "gif_frame000.pcx: missing (2 frames in the GIF)"),
                ("PCX of text", frame0(lambda t: t.write_text("not a picture\n")),
                 "gif_frame000.pcx: cannot be read as a PCX image: not an image Pillow can read"),
                ("PCX cut short", frame0(lambda t: t.write_bytes(good.read_bytes()[:140])),
                 "gif_frame000.pcx: cannot be read as a PCX image: damaged or cut short"),
                ("PCX without a palette", frame0(lambda t: shutil.copy(rgb, t)),
                 "gif_frame000.pcx: not a palette PCX image"),
                ("PCX a directory", frame0(lambda t: t.mkdir()),
                 "gif_frame000.pcx: cannot be read as a PCX image: Is a directory"),
            ]
            for name, setup, message in cases:
                with self.subTest(name):
                    setup()
                    shutil.copy(good, d / "gif_frame001.pcx")
                    r = contact_sheet(d / "a.gif", d, d / "s.png")
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, f"contact-sheet: {d / message}\n")
                    self.assertFalse((d / "s.png").exists())
            for name, gif_path, message in [
                    ("no GIF", d / "none.gif", "cannot be read as a GIF: No such file or directory"),
                    ("GIF of text", d / "gif_frame001.pcx", "cannot be read as a GIF: "
                                                            "not an image Pillow can read")]:
                with self.subTest(name):
                    if name == "GIF of text":
                        gif_path = d / "text.gif"
                        gif_path.write_text("plain text\n")
                    r = contact_sheet(gif_path, d, d / "s.png")
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, f"contact-sheet: {gif_path}: {message}\n")
                    self.assertFalse((d / "s.png").exists())


class Refusals(unittest.TestCase):
    def test_refused_runs(self):
        with tempfile.TemporaryDirectory(prefix="brundal-sheet-") as tmp:
            d = Path(tmp)
            gif = [Image.new("RGB", (4, 4), (0, 0, 100 * i)) for i in range(2)]
            gif[0].save(d / "a.gif", save_all=True, append_images=gif[1:])
            pcx_frame((4, 4), 1, (0, 0, 3, 3)).save(d / "gif_frame000.pcx")
            cases = [([], "gif_frame001.pcx"), (["--zoom", "0"], "--zoom"),
                     (["--columns", "0"], "--columns")]
            for options, message in cases:
                with self.subTest(options=options):
                    r = contact_sheet(d / "a.gif", d, d / "s.png", *options)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                    self.assertFalse((d / "s.png").exists())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--brundal", type=Path, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source, ARGS.brundal = ARGS.source.resolve(), ARGS.brundal.resolve()
    unittest.main(argv=[sys.argv[0]] + rest)
