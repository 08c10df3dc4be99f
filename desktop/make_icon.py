#!/usr/bin/env python3
"""Draws the application icon: a staircase of degree keys rising to the right
with a note above the low end.

One picture, described as shapes on a 32-unit grid, is the source of every
icon: written out it is the scalable SVG, and each PNG size for icon themes
(16 to 256 px) is rendered from it with the rectangles fitted to the pixel
grid, so the small sizes stay sharp, and the curves antialiased. The window's
own 32x32 icon is the same picture as 16-colour pixel art, drawn here cell by
cell and committed as app/icons/ondrapel.png; the tests check that it is what
this script draws. Only the standard library is used, so the build can run it
anywhere.

    python3 desktop/make_icon.py app/icons/ondrapel.png          # window icon
    python3 desktop/make_icon.py --size 48 ondrapel-48.png        # theme icon
    python3 desktop/make_icon.py --svg ondrapel.svg               # scalable
    python3 desktop/make_icon.py --sheet docs/icons.png           # all sizes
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


# The picture as shapes, painted in order, at size x size pixels; at the
# 32-unit grid's own size (the SVG) a cell rectangle (x0, y0, x1, y1) of the
# pixel art covers [x0, x1 + 1) x [y0, y1 + 1). At other sizes the picture is
# hinted as a font is: every edge of the staircase lands on a pixel boundary,
# and its outline, highlight and shade lines stay whole pixels (one at least),
# so that at 16 and 24 px the steps keep their outline and caps instead of
# blurring into each other. The note's curves are only scaled.
def shapes(size=SIZE):
    s = size / SIZE
    line = max(1, math.floor(s + 0.5))  # the outline's and the caps' lines

    def snap(v):
        return math.floor(v * s + 0.5)

    out = []

    def rect(x0, y0, x1, y1, colour):
        if x1 > x0 and y1 > y0:  # the lowest step has no room for a face
            out.append(("rect", (x0, y0, x1, y1), colour))

    walls = [snap(1 + 5 * k) for k in range(7)]
    walls[-1] = min(walls[-1], size - line)
    floor_ = snap(30)
    cap = max(2, snap(3)) if s < 1 else 3 * line
    for k in range(6):
        left, right = walls[k], walls[k + 1]
        top = snap(26 - 4 * k)
        face = top + line + cap
        rect(left, top, right + line, floor_ + line, 1)
        rect(left + line, face, right, floor_, 6 if k % 2 else 5)
        rect(right - line, face, right, floor_, 7)            # right-hand shade
        rect(left + line, top + line, right, face, 3)         # key cap
        rect(left + line, top + line, right, top + 2 * line, 2)
        if cap > 2 * line:
            rect(left + line, face - line, right, face, 4)

    # The note: a tilted head with an outline, a light and a dark side, the
    # stem on its right and one flag.
    tilt = -20.0
    out.append(("ellipse", (5.0 * s, 15.0 * s, 4.1 * s, 3.0 * s, tilt), 1))
    out.append(("ellipse", (5.0 * s, 15.0 * s, 3.1 * s, 2.0 * s, tilt), 8))
    out.append(("ellipse", (6.2 * s, 15.9 * s, 1.6 * s, 0.9 * s, tilt), 10))
    out.append(("ellipse", (3.8 * s, 14.2 * s, 1.3 * s, 0.7 * s, tilt), 9))
    stem = snap(8)
    rect(stem, snap(2), stem + line, snap(15), 1)
    # The flag hangs from the stem's right-hand edge wherever that landed.
    shift = stem + line - 9.0 * s
    out.append(("polygon", tuple((x * s + shift, y * s) for x, y in (
        (9.0, 3.0), (10.0, 3.0), (13.0, 6.2), (13.0, 8.8), (11.6, 10.4), (11.0, 9.9),
        (12.0, 8.4), (12.0, 7.0), (9.0, 4.3))), 1))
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


def bounds(shape):
    kind, geometry, _ = shape
    if kind == "rect":
        return geometry
    if kind == "ellipse":
        cx, cy, rx, ry, _ = geometry
        r = max(rx, ry)
        return cx - r, cy - r, cx + r, cy + r
    xs, ys = [x for x, _ in geometry], [y for _, y in geometry]
    return min(xs), min(ys), max(xs), max(ys)


def render(size, samples=8):
    """The picture at size x size pixels as RGBA rows. A pixel near a curve
    is the mean of samples x samples points; every other pixel lies wholly
    inside or outside each (grid-fitted) rectangle and takes its colour whole."""
    picture = list(reversed(shapes(size)))
    curves = [bounds(shape) for shape in picture if shape[0] != "rect"]
    rows = []
    for py in range(size):
        row = bytearray()
        for px_ in range(size):
            near_curve = any(x0 - 1 <= px_ <= x1 and y0 - 1 <= py <= y1
                             for x0, y0, x1, y1 in curves)
            n = samples if near_curve else 1
            r = g = b = a = 0
            hits = {}
            for sy in range(n):
                for sx in range(n):
                    x, y = px_ + (sx + 0.5) / n, py + (sy + 0.5) / n
                    for shape in picture:
                        if inside(shape, x, y):
                            cr, cg, cb = PALETTE[shape[2]]
                            r, g, b, a = r + cr, g + cg, b + cb, a + 1
                            hits[shape[2]] = hits.get(shape[2], 0) + 1
                            break
            if size < SIZE:
                # Too few pixels for shades of a curve's edge: each pixel is
                # the colour covering most of it, or clear if most is clear.
                colour = max(hits, key=hits.get) if hits else None
                if colour is None or 2 * a < n * n:
                    row += bytes(4)
                else:
                    row += bytes(PALETTE[colour]) + b"\xff"
            elif a:
                # Colour averaged over the covered points only (straight alpha).
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def sheet(sizes, zoom_to=256):
    """A comparison sheet: each size at its own size on light and dark
    ground, and below it magnified (whole pixels) to zoom_to."""
    pad = 16
    width = pad + sum(max(s, zoom_to) + pad for s in sizes)
    height = pad + 2 * (max(sizes) + pad) + zoom_to + pad
    canvas = [[(250, 250, 250) if y < pad + max(sizes) + pad // 2 or y >= 2 * (pad + max(sizes))
               else (48, 48, 56) for _ in range(width)] for y in range(height)]

    def paste(rows, left, top, zoom=1):
        size = len(rows)
        for y in range(size * zoom):
            row = rows[y // zoom]
            for x in range(size * zoom):
                i = 4 * (x // zoom)
                r, g, b, a = row[i:i + 4]
                br, bg, bb = canvas[top + y][left + x]
                canvas[top + y][left + x] = tuple(
                    (c * a + d * (255 - a)) // 255 for c, d in ((r, br), (g, bg), (b, bb)))

    left = pad
    for size in sizes:
        rows = render(size)
        paste(rows, left, pad)
        paste(rows, left, 2 * pad + max(sizes))
        paste(rows, left, 3 * pad + 2 * max(sizes), max(1, zoom_to // size))
        left += max(size, zoom_to) + pad
    return [b"".join(bytes(c) + b"\xff" for c in row) for row in canvas]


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
    width, height = len(rows[0]) // 4, len(rows)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# The sizes icon themes are given, in pixels.
THEME_SIZES = (16, 24, 32, 48, 64, 128, 256)


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the Ondrapel icon.")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--size", type=int, help="a theme icon of this size in pixels")
    kind.add_argument("--svg", action="store_true", help="write the scalable SVG icon")
    kind.add_argument("--sheet", action="store_true",
                      help="every theme size side by side, and magnified")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    if args.svg:
        data = svg().encode("utf-8")
    elif args.sheet:
        data = png_rgba(sheet(THEME_SIZES))
    elif args.size is None:
        data = png(draw())
    elif 16 <= args.size <= 512:
        data = png_rgba(render(args.size))
    else:
        parser.error("--size must be between 16 and 512")
    with open(args.output, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
