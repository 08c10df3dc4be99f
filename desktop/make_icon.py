#!/usr/bin/env python3
"""Draws the application icon: a staircase of degree keys rising to the right
with a note above the low end.

The 32x32 window icon is pixel art in a 16-colour palette, drawn here cell by
cell and written as an indexed PNG; it is committed as app/icons/ondrapel.png
(the window's own icon resource), and the tests check that it is what this
script draws. The same picture is also described as shapes on the 32-unit
grid: that description is the scalable SVG icon, and larger PNG sizes for
icon themes are rendered from it with 4x4 supersampling. Only the standard
library is used, so the build can run it anywhere.

    python3 desktop/make_icon.py app/icons/ondrapel.png        # 32x32 pixel art
    python3 desktop/make_icon.py --size 48 ondrapel-48.png      # rendered shapes
    python3 desktop/make_icon.py --svg ondrapel.svg             # scalable
"""
import argparse
import math
import struct
import sys
import zlib

SIZE = 32

# Index 0 is transparent; the rest is the whole palette (at most 16 entries).
PALETTE = [
    (0, 0, 0),        # 0 transparent
    (32, 36, 52),     # 1 outline
    (255, 255, 255),  # 2 key face highlight
    (236, 232, 220),  # 3 key face
    (190, 184, 170),  # 4 key shade
    (38, 86, 168),    # 5 step blue
    (52, 120, 200),   # 6 step blue light
    (26, 60, 120),    # 7 step blue dark
    (232, 120, 32),   # 8 note orange
    (250, 170, 70),   # 9 note highlight
    (150, 70, 16),    # 10 note dark
]


def draw():
    px = [[0] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(max(y0, 0), min(y1, SIZE - 1) + 1):
            for x in range(max(x0, 0), min(x1, SIZE - 1) + 1):
                px[y][x] = colour

    # Six steps, each a column one unit higher than the one before, with a
    # key cap on top: the degree buttons of the window seen as a staircase.
    steps = 6
    width = 5
    for k in range(steps):
        x0 = 1 + k * width
        x1 = x0 + width
        top = 26 - k * 4
        rect(x0, top, x1, 30, 1)                      # outline
        rect(x0 + 1, top + 4, x1 - 1, 29, 6 if k % 2 else 5)
        rect(x1 - 1, top + 4, x1 - 1, 29, 7)          # right-hand shade
        rect(x0 + 1, top + 1, x1 - 1, top + 3, 3)     # key cap
        rect(x0 + 1, top + 1, x1 - 1, top + 1, 2)
        rect(x0 + 1, top + 3, x1 - 1, top + 3, 4)

    # An eighth note above the lower steps: an outlined, slightly tilted head,
    # a stem on its right and one flag.
    head = [
        "..1111..",
        ".198881.",
        "19888881",
        "18888801",
        ".188001.",
        "..1111..",
    ]
    colours = {"1": 1, "8": 8, "9": 9, "0": 10}
    hx, hy = 1, 12
    for dy, line in enumerate(head):
        for dx, c in enumerate(line):
            if c != ".":
                px[hy + dy][hx + dx] = colours[c]
    stem_x = hx + 7
    rect(stem_x, 2, stem_x, hy + 2, 1)
    for x, y in [(9, 3), (10, 4), (11, 5), (12, 6), (12, 7), (12, 8), (11, 9)]:
        px[y][x] = 1
    return px


# The picture as shapes on the 32-unit grid, painted in order. A cell rectangle
# (x0, y0, x1, y1) of the pixel art covers [x0, x1 + 1) x [y0, y1 + 1) here.
def shapes():
    out = []

    def rect(x0, y0, x1, y1, colour):
        if x1 >= x0 and y1 >= y0:  # the lowest step has no room for a face
            out.append(("rect", (x0, y0, x1 + 1, y1 + 1), colour))

    for k in range(6):
        x0 = 1 + k * 5
        x1 = x0 + 5
        top = 26 - k * 4
        rect(x0, top, x1, 30, 1)
        rect(x0 + 1, top + 4, x1 - 1, 29, 6 if k % 2 else 5)
        rect(x1 - 1, top + 4, x1 - 1, 29, 7)
        rect(x0 + 1, top + 1, x1 - 1, top + 3, 3)
        rect(x0 + 1, top + 1, x1 - 1, top + 1, 2)
        rect(x0 + 1, top + 3, x1 - 1, top + 3, 4)

    # The note: a tilted head with an outline, a light and a dark side, the
    # stem on its right and one flag.
    tilt = -20.0
    out.append(("ellipse", (5.0, 15.0, 4.1, 3.0, tilt), 1))
    out.append(("ellipse", (5.0, 15.0, 3.1, 2.0, tilt), 8))
    out.append(("ellipse", (6.2, 15.9, 1.6, 0.9, tilt), 10))
    out.append(("ellipse", (3.8, 14.2, 1.3, 0.7, tilt), 9))
    out.append(("rect", (8.0, 2.0, 9.0, 15.0), 1))
    out.append(("polygon", ((9.0, 3.0), (10.0, 3.0), (13.0, 6.2), (13.0, 8.8),
                            (11.6, 10.4), (11.0, 9.9), (12.0, 8.4), (12.0, 7.0),
                            (9.0, 4.3)), 1))
    return out


def inside(shape, x, y):
    kind, geometry, _ = shape
    if kind == "rect":
        x0, y0, x1, y1 = geometry
        return x0 <= x < x1 and y0 <= y < y1
    if kind == "ellipse":
        cx, cy, rx, ry, degrees = geometry
        a = math.radians(degrees)
        dx, dy = x - cx, y - cy
        u = dx * math.cos(a) + dy * math.sin(a)
        v = -dx * math.sin(a) + dy * math.cos(a)
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0
    # polygon: even-odd rule
    points = geometry
    hit = False
    for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
        if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
            hit = not hit
    return hit


def render(size, samples=4):
    """The shapes at size x size pixels as RGBA rows, each pixel the mean of
    samples x samples points."""
    picture = shapes()
    scale = SIZE / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px_ in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px_ + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    for shape in reversed(picture):
                        if inside(shape, x, y):
                            cr, cg, cb = PALETTE[shape[2]]
                            r, g, b, a = r + cr, g + cg, b + cb, a + 1
                            break
            n = samples * samples
            if a:
                # Colour averaged over the covered points only (straight alpha).
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def svg():
    def colour(index):
        return "#%02x%02x%02x" % PALETTE[index]

    def number(value):
        return ("%.2f" % value).rstrip("0").rstrip(".")

    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
             f'viewBox="0 0 {SIZE} {SIZE}">',
             '  <title>Ondrapel</title>']
    for kind, geometry, index in shapes():
        if kind == "rect":
            x0, y0, x1, y1 = geometry
            lines.append(f'  <rect x="{number(x0)}" y="{number(y0)}" width="{number(x1 - x0)}" '
                         f'height="{number(y1 - y0)}" fill="{colour(index)}"/>')
        elif kind == "ellipse":
            cx, cy, rx, ry, degrees = geometry
            lines.append(f'  <ellipse cx="{number(cx)}" cy="{number(cy)}" rx="{number(rx)}" '
                         f'ry="{number(ry)}" transform="rotate({number(degrees)} {number(cx)} '
                         f'{number(cy)})" fill="{colour(index)}"/>')
        else:
            points = " ".join(f"{number(x)},{number(y)}" for x, y in geometry)
            lines.append(f'  <polygon points="{points}" fill="{colour(index)}"/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(px):
    raw = b"".join(b"\x00" + bytes(row) for row in px)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
            + chunk(b"tRNS", b"\x00")
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def png_rgba(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the Ondrapel icon.")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--size", type=int, default=SIZE,
                      help="PNG size in pixels; 32 is the pixel art, others are rendered")
    kind.add_argument("--svg", action="store_true", help="write the scalable SVG icon")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    if args.svg:
        data = svg().encode("utf-8")
    elif args.size == SIZE:
        data = png(draw())
    elif 16 <= args.size <= 512:
        data = png_rgba(render(args.size))
    else:
        parser.error("--size must be between 16 and 512")
    with open(args.output, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
