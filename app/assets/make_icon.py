#!/usr/bin/env python3
"""Draws Velmorath's window icon: a gold V over a disc on a dark rounded square, 64x64 RGBA PNG.

Usage: make_icon.py <output.png>
"""
import math
import struct
import sys
import zlib

SIZE = 64
BACKGROUND = (38, 24, 66)
DISC = (70, 52, 112)
GOLD = (232, 184, 74)


def inside_rounded_square(x, y, radius=12):
    cx = min(max(x, radius), SIZE - radius)
    cy = min(max(y, radius), SIZE - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    if not inside_rounded_square(px, py):
        return (0, 0, 0, 0)
    colour = BACKGROUND
    if math.hypot(px - 32, py - 33) <= 24:
        colour = DISC
    # The V: two strokes meeting at the bottom centre.
    stroke = min(distance_to_segment(px, py, 16, 14, 32, 50), distance_to_segment(px, py, 48, 14, 32, 50))
    if stroke <= 4.5:
        colour = GOLD
    return colour + (255,)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py <output.png>")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = sys.argv[1]
    import os
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
