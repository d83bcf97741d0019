#!/usr/bin/env python3
"""Renders heatspindle-soak's plots as a person sees them, and checks the picture.

  soak_plot_render.py --width 1600 --out DIR [--svg FILE --rows N]...

Each plot is rendered with rsvg-convert (librsvg) to a PNG of the width given,
in DIR, which must succeed without a word on stderr. Where N is not 0, the plot
is of N processors whose rows alternate in shade at the right of the busy
panel (the striped sample): a column of pixels there must cross N rows, each
at least 2 pixels high and all alike, the packages' gaps (white) between them.
Exits 1 with one line per problem.
"""

import argparse
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"


def read_png(path):
    """Width, height and the rows of RGB(A) bytes of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or interlace != 0 or colour not in (2, 6):
        raise ValueError(f"a PNG of depth {depth}, colour type {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + (left + previous[i]) // 2) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b, c = previous[i], previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


def busy_grid(path, scale):
    """The busy panel's blocks in pixels: left, right, top and bottom."""
    root = ET.parse(path).getroot()
    panel = next(g for g in root.iter(SVG + "g") if g.get("data-panel") == "busy")
    blocks = next(g for g in panel.iter(SVG + "g") if g.get("class") == "blocks")
    rects = [[float(rect.get(name)) * scale for name in ("x", "y", "width", "height")]
             for rect in blocks.iter(SVG + "rect")]
    return (rects[0][0], rects[0][0] + rects[0][2], min(r[1] for r in rects), max(r[1] + r[3] for r in rects))


def rows_crossed(image, x, top, bottom):
    """The runs of one colour down column x from top to bottom, white ones left out."""
    _, _, channels, rows = image
    runs = []
    for y in range(int(round(top)), int(round(bottom))):
        colour = tuple(rows[y][x * channels:x * channels + 3])
        if runs and runs[-1][0] == colour:
            runs[-1][1] += 1
        else:
            runs.append([colour, 1])
    return [run for run in runs if run[0] != (255, 255, 255)]


def check(path, rows, width, out):
    png = os.path.join(out, os.path.basename(path).rsplit(".", 1)[0] + f"-{width}.png")
    rendered = subprocess.run(["rsvg-convert", "--width", str(width), "--output", png, path],
                              capture_output=True, text=True, check=False)
    if rendered.returncode != 0 or rendered.stderr.strip():
        return [f"{path}: rsvg-convert failed ({rendered.returncode}): {rendered.stderr.strip()}"]
    try:
        image = read_png(png)
    except (OSError, ValueError, zlib.error) as error:
        return [f"{png}: cannot read the picture: {error}"]
    if image[0] != width:
        return [f"{png}: {image[0]} pixels wide, not {width}"]
    print(f"{png}: {image[0]} x {image[1]}")
    if rows == 0:
        return []
    scale = width / float(ET.parse(path).getroot().get("width"))
    left, right, top, bottom = busy_grid(path, scale)
    x = int(left + 0.95 * (right - left))
    runs = rows_crossed(image, x, top, bottom)
    heights = sorted({run[1] for run in runs})
    problems = []
    if len(runs) != rows:
        problems.append(f"{png}: the busy panel shows {len(runs)} rows at x={x}, not {rows}")
    if heights and (heights[0] < 2 or heights[-1] - heights[0] > 1):
        problems.append(f"{png}: rows of {heights} pixels, not alike and at least 2")
    if len({tuple(run[0]) for run in runs}) != 2:
        problems.append(f"{png}: rows of {len({tuple(run[0]) for run in runs})} colours, not 2")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--width", type=int, required=True)
    parser.add_argument("--out", required=True, help="the folder for the PNG files")
    parser.add_argument("--svg", action="append", default=[])
    parser.add_argument("--rows", action="append", type=int, default=[])
    arguments = parser.parse_args()
    if not arguments.svg or len(arguments.svg) != len(arguments.rows):
        parser.error("give each --svg its --rows")
    problems = []
    for path, rows in zip(arguments.svg, arguments.rows):
        problems += check(path, rows, arguments.width, arguments.out)
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(arguments.svg)} plot(s) rendered, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
