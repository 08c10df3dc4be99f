#!/usr/bin/env python3
"""Draws the application icon: a staircase of degree keys rising to the right
with a note above the low end, 32x32 in a 16-colour palette.

The icon is pixel art, so it is drawn here cell by cell and written as an
indexed PNG with nothing but the standard library; run it again after changing
the drawing and commit the PNG it writes.

    python3 desktop/make_icon.py app/icons/ondrapel.png
"""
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.png")
    with open(sys.argv[1], "wb") as out:
        out.write(png(draw()))
