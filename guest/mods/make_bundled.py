#!/usr/bin/env python3
"""Lays out the sample's own mods as the catalog's bundled packages: for each package folder beside
this script, <out>/<id>/<version>/ with its manifest, and the pictures the packages carry, drawn here
(PNG written with zlib): the bezel's artwork and the HD pack's replacement of the sample's square.
Usage: make_bundled.py <out folder (mods/bundled)>"""
import os
import re
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    """An RGB PNG of pixel(x, y) -> (r, g, b)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(pixel(x, y))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def square_texels():
    """The sample's square picture as it uploads it (guest/sample/main.c, make_picture): 64x64 15-bit
    texels, little-endian (its CRC-32 names the replacement)."""
    data = bytearray()
    for y in range(64):
        for x in range(64):
            r, g, b = x >> 1, y >> 1, 31 if ((x >> 3) + (y >> 3)) & 1 else 6
            data += struct.pack("<H", r | (g << 5) | (b << 10) | 0x8000)
    return bytes(data)


def hd_square(x, y):
    """The square at four times its size: the same gradient under the same checkerboard, each cell
    drawn with a light rim and a dot in its middle that the 64x64 picture has no room for."""
    u, v = x / 4.0, y / 4.0
    r, g = int(u / 2) * 255 // 31, int(v / 2) * 255 // 31
    cx, cy = x % 32, y % 32
    blue = 255 if ((x // 32) + (y // 32)) & 1 else 50
    if cx in (0, 31) or cy in (0, 31):
        return (230, 230, 230)
    if (cx - 15.5) ** 2 + (cy - 15.5) ** 2 <= 16:
        return (255, 255, 255)
    return (r, g, blue)


def bezel(x, y):
    """A dark green frame with a lighter inner edge: the bars beside the 4:3 picture."""
    edge = min(x, y, 639 - x, 359 - y)
    return (20, 110, 60) if edge < 12 else (10, 60, 35)


def main():
    out = os.path.abspath(sys.argv[1])
    shutil.rmtree(out, ignore_errors=True)
    for pid in sorted(os.listdir(HERE)):
        manifest = os.path.join(HERE, pid, "manifest.toml")
        if not os.path.isfile(manifest):
            continue
        text = open(manifest, encoding="utf-8").read()
        version = re.search(r'^version = "([^"]+)"', text, re.M).group(1)
        folder = os.path.join(out, pid, version)
        os.makedirs(folder)
        shutil.copy(manifest, os.path.join(folder, "manifest.toml"))
        if pid == "sample-bezel":
            with open(os.path.join(folder, "bezel.png"), "wb") as f:
                f.write(png(640, 360, bezel))
        if pid == "sample-hd-textures":
            os.makedirs(os.path.join(folder, "pack"))
            name = "%08X-00000000.png" % (zlib.crc32(square_texels()) & 0xFFFFFFFF)
            with open(os.path.join(folder, "pack", name), "wb") as f:
                f.write(png(256, 256, hd_square))


if __name__ == "__main__":
    main()
