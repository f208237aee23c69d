#!/usr/bin/python3
"""Draws a contact sheet of a brundal run: for every frame, the GIF frame as
Pillow composites it beside the re-coloured gif_frameNNN.pcx that brundal
wrote from it, both enlarged by an integer zoom, with the 4x4 cell grid
drawn faintly over the re-coloured side. Needs Debian's python3-pil.

    /usr/bin/python3 tools/contact-sheet.py anim.gif [--pcx-dir DIR]
        [-o sheet.png] [--zoom 4] [--columns 2]

Layout (every figure in sheet pixels; GAP = 8, LABEL = 14):
  - every pane is zoom * W wide and zoom * H high, where W and H are the
    largest width and height among the GIF's screen and the PCX frames;
  - a tile is a label band of LABEL pixels ("frame N") above the two panes,
    the original on the left, GAP pixels, the re-coloured frame on the right:
    2 * zoom * W + GAP wide, LABEL + zoom * H high;
  - tiles stand in rows of `columns`, GAP pixels around and between them:
    the sheet is GAP + cols * (tile width + GAP) wide and
    GAP + rows * (tile height + GAP) high, cols = min(columns, frames),
    rows = ceil(frames / cols).
Each image sits at the top left of its pane; the rest of the pane is white.
Transparent pixels (alpha 0 on the left, target colour 0 on the right) show
as a checkerboard of two greys, one square per image pixel: light where
x + y is even, dark where it is odd.

The grid: brundal aligns its cells to the box of all frames' visible pixels,
which is the box of every non-zero pixel across the PCX frames (target
colour 0 is transparent or outside). Cell boundaries lie at x0 + 4k and
y0 + 4k, where (x0, y0) is that box's top-left corner; a boundary b is
drawn on the first sheet column (row) of image column (row) b, and the far
edge of the last cell on the last sheet column (row) before it, clipped to
the frame. Lines cover the box's cells only. A grid pixel is the colour
under it mixed 30 % towards black (towards white on dark colours).

The number of frames is the GIF's as Pillow reads it; gif_frame000.pcx to
the last of them must exist. A damaged GIF (data cut short, say) is drawn as
far as Pillow decodes it, with the damaged frame labelled so and a note on
standard error. A file that cannot be read ends the run with one line on
standard error, "contact-sheet: <file>: <why>", and status 1. The output depends only on the input files
(and the Pillow and zlib that write it): no date or other run-dependent
data goes into the PNG, so the same files give the same bytes.
"""
import argparse
import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFile, ImageFont, ImageSequence, UnidentifiedImageError

GAP = 8
LABEL = 14
CELL = 4
BACKGROUND = (255, 255, 255)
CHECKER_LIGHT = (204, 204, 204)
CHECKER_DARK = (153, 153, 153)
LABEL_COLOUR = (0, 0, 0)
GRID_MIX = 0.3


class SheetError(Exception):
    """A file the sheet cannot be drawn from: (path, why)."""


def reason(error):
    """Why Pillow or the system could not read a file, without its name."""
    if isinstance(error, UnidentifiedImageError):
        return "not an image Pillow can read"
    if isinstance(error, OSError) and error.strerror:
        # The system's words about the file itself; otherwise a seek or read
        # inside it failed.
        return error.strerror if error.filename is not None else "damaged or cut short"
    return str(error)




def load_gif_frames(path, truncated):
    """The GIF's frames as Pillow composites them, in RGBA, up to the first
    that fails to decode, and that failure (None when there is none). With
    `truncated`, a frame whose data ends early is decoded as far as it goes.
    A file Pillow cannot open at all raises OSError."""
    keep = ImageFile.LOAD_TRUNCATED_IMAGES
    ImageFile.LOAD_TRUNCATED_IMAGES = truncated
    frames, failure = [], None
    try:
        with Image.open(path) as gif:
            try:
                for frame in ImageSequence.Iterator(gif):
                    frames.append(frame.convert("RGBA"))
            # Damaged data makes Pillow raise errors of many kinds (OSError
            # "image file is truncated", IndexError or struct.error on a
            # descriptor cut short, ...): any of them ends the frames.
            except Exception as e:  # noqa: BLE001
                failure = e
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = keep
    return frames, failure


def gif_frames(path):
    """The GIF's frames, as far as they decode, and the index of the first
    damaged one (None when every frame decodes whole)."""
    try:
        frames, failure = load_gif_frames(path, truncated=False)
        if failure is None:
            return frames, None
        damaged = len(frames)
        frames, _ = load_gif_frames(path, truncated=True)
    except OSError as e:
        raise SheetError(path, f"cannot be read as a GIF: {reason(e)}") from e
    return frames, damaged


def pcx_frames(folder, count):
    """The palette images gif_frame000.pcx ... of the folder, as stored."""
    frames = []
    for i in range(count):
        path = Path(folder) / f"gif_frame{i:03d}.pcx"
        if not path.exists():
            raise SheetError(path, f"missing ({count} frames in the GIF)")
        try:
            with Image.open(path) as pcx:
                if pcx.format != "PCX" or pcx.mode != "P":
                    raise SheetError(path, "not a palette PCX image")
                pcx.load()
                frames.append(pcx.copy())
        except OSError as e:
            raise SheetError(path, f"cannot be read as a PCX image: {reason(e)}") from e
    extra = Path(folder) / f"gif_frame{count:03d}.pcx"
    if extra.exists():
        print(f"contact-sheet: ignoring {extra} and later files (the GIF has {count} frames)",
              file=sys.stderr)
    return frames


def indices(pcx):
    """The palette image's colour indices as a grey image, palette aside."""
    return Image.frombytes("L", pcx.size, pcx.tobytes())


def visible_box(pcx_list):
    """The (x0, y0, x1, y1) box, x1 and y1 exclusive, of every non-zero
    pixel across the frames; None when every pixel is 0."""
    boxes = [indices(pcx).getbbox() for pcx in pcx_list]
    boxes = [b for b in boxes if b is not None]
    if not boxes:
        return None
    return (min(b[0] for b in boxes), min(b[1] for b in boxes),
            max(b[2] for b in boxes), max(b[3] for b in boxes))


def checkerboard(width, height):
    board = Image.new("RGBA", (width, height), CHECKER_LIGHT + (255,))
    px = board.load()
    for y in range(height):
        for x in range(y % 2 ^ 1, width, 2):
            px[x, y] = CHECKER_DARK + (255,)
    return board


def shown_original(frame):
    """The composited frame over the checkerboard, in RGB."""
    return Image.alpha_composite(checkerboard(*frame.size), frame).convert("RGB")


def shown_recoloured(pcx):
    """The PCX in its palette's colours, target colour 0 as the checkerboard."""
    rgb = pcx.convert("RGB")
    mask = indices(pcx).point(lambda v: 0 if v else 255)
    rgb.paste(checkerboard(*pcx.size).convert("RGB"), (0, 0), mask)
    return rgb


def grid_lines(start, end, limit):
    """Image positions of the cell boundaries from `start` to `end`
    (exclusive box edge), and the sheet position each is drawn at, as a
    function of the zoom: (b, last) means the first sheet pixel of b, or the
    last sheet pixel before b when `last` is set."""
    stop = start + CELL * math.ceil((end - start) / CELL)
    lines = [(b, False) for b in range(start, stop, CELL) if b < limit]
    lines.append((min(stop, limit), True))
    return lines


def sheet_position(line, zoom):
    b, last = line
    return b * zoom - 1 if last else b * zoom


def mix(colour):
    dark = 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2] < 96
    target = 255 if dark else 0
    return tuple(round(c + (target - c) * GRID_MIX) for c in colour)


def draw_grid(image, box, zoom):
    """Mixes the grid lines of the box's cells into the zoomed image."""
    width, height = image.size[0] // zoom, image.size[1] // zoom
    x0, y0, x1, y1 = box
    if x0 >= width or y0 >= height:
        return
    columns = [sheet_position(v, zoom) for v in grid_lines(x0, x1, width)]
    rows = [sheet_position(v, zoom) for v in grid_lines(y0, y1, height)]
    top, bottom = y0 * zoom, rows[-1]
    left, right = x0 * zoom, columns[-1]
    px = image.load()
    marked = set()
    for x in columns:
        marked.update((x, y) for y in range(top, bottom + 1))
    for y in rows:
        marked.update((x, y) for x in range(left, right + 1))
    for xy in sorted(marked):
        px[xy] = mix(px[xy])


def zoomed(image, zoom):
    return image.resize((image.width * zoom, image.height * zoom), Image.NEAREST)


def make_sheet(gif_path, pcx_dir, zoom=4, columns=2):
    originals, damaged = gif_frames(gif_path)
    if not originals:
        raise SheetError(gif_path, "has no frame that decodes" if damaged is not None else "has no frames")
    recoloured = pcx_frames(pcx_dir, len(originals))
    box = visible_box(recoloured)
    pane_w = zoom * max(im.width for im in originals + recoloured)
    pane_h = zoom * max(im.height for im in originals + recoloured)
    tile_w, tile_h = 2 * pane_w + GAP, LABEL + pane_h
    cols = min(columns, len(originals))
    rows = math.ceil(len(originals) / cols)
    sheet = Image.new("RGB", (GAP + cols * (tile_w + GAP), GAP + rows * (tile_h + GAP)),
                      BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()
    for i, (original, pcx) in enumerate(zip(originals, recoloured)):
        tx = GAP + (i % cols) * (tile_w + GAP)
        ty = GAP + (i // cols) * (tile_h + GAP)
        label = f"frame {i}" + (" (damaged)" if damaged is not None and i >= damaged else "")
        draw.text((tx, ty + 1), label, fill=LABEL_COLOUR, font=font)
        sheet.paste(zoomed(shown_original(original), zoom), (tx, ty + LABEL))
        right = zoomed(shown_recoloured(pcx), zoom)
        if box is not None:
            draw_grid(right, box, zoom)
        sheet.paste(right, (tx + pane_w + GAP, ty + LABEL))
    return sheet, damaged


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Contact sheet of a GIF beside the gif_frameNNN.pcx files brundal wrote.")
    parser.add_argument("gif", help="the GIF that brundal read")
    parser.add_argument("--pcx-dir", default=".",
                        help="folder holding gif_frame000.pcx ... (default: current folder)")
    parser.add_argument("-o", "--output", default="contact-sheet.png",
                        help="PNG file to write (default: contact-sheet.png)")
    parser.add_argument("--zoom", type=int, default=4, help="integer zoom, 1 or more (default 4)")
    parser.add_argument("--columns", type=int, default=2,
                        help="frames side by side per row, 1 or more (default 2)")
    args = parser.parse_args(argv)
    if args.zoom < 1 or args.columns < 1:
        parser.error("--zoom and --columns must be 1 or more")
    try:
        sheet, damaged = make_sheet(args.gif, args.pcx_dir, args.zoom, args.columns)
        try:
            sheet.save(args.output, format="PNG", optimize=False, compress_level=9)
        except OSError as e:
            raise SheetError(args.output, f"cannot be written: {reason(e)}") from e
    except SheetError as e:
        path, why = e.args
        print(f"contact-sheet: {path}: {why}", file=sys.stderr)
        return 1
    if damaged is not None:
        print(f"contact-sheet: {args.gif}: damaged from frame {damaged} on; drawn as far as it "
              "decodes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
