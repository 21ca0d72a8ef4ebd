#!/usr/bin/env python3
"""Lays out the sample's own mods as the catalog's bundled packages: for each package folder beside
this script, <out>/<id>/<version>/ with its manifest, and the pictures the packages carry, drawn here
(PNG written with zlib): the bezel's artwork and the HD pack's replacement of the sample's square.
The folder is the player's too (the HD pack's dumps and replacements land in it): a run replaces the
files it lays out and removes only those an earlier run laid out that are no longer made, as listed in
<out>/.laid-out; every other file stays.
Usage: make_bundled.py <out folder (mods/bundled)>"""
import os
import re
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


RECORD = ".laid-out"


def layout():
    """{path below the out folder: bytes} of every file the bundled packages are made of."""
    files = {}
    for pid in sorted(os.listdir(HERE)):
        manifest = os.path.join(HERE, pid, "manifest.toml")
        if not os.path.isfile(manifest):
            continue
        with open(manifest, "rb") as f:
            text = f.read()
        version = re.search(rb'^version = "([^"]+)"', text, re.M).group(1).decode()
        folder = pid + "/" + version
        files[folder + "/manifest.toml"] = text
        if pid == "sample-bezel":
            files[folder + "/bezel.png"] = png(640, 360, bezel)
        if pid == "sample-hd-textures":
            name = "%08X-00000000.png" % (zlib.crc32(square_texels()) & 0xFFFFFFFF)
            files[folder + "/pack/" + name] = png(256, 256, hd_square)
    return files


def earlier(out):
    """The files the last run laid out, from its record (none without one)."""
    try:
        with open(os.path.join(out, RECORD), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    # Only plain paths below the folder: a record never sends a removal outside it.
    return [p for p in lines if p and not os.path.isabs(p) and ".." not in p.split("/")]


def remove_stale(out, path):
    """Removes a file an earlier run laid out, and the folders it leaves empty up to out."""
    full = os.path.join(out, path)
    if os.path.isfile(full) and not os.path.islink(full):
        os.remove(full)
    folder = os.path.dirname(full)
    while os.path.normpath(folder) != os.path.normpath(out):
        try:
            os.rmdir(folder)  # only an empty one: a player's files keep theirs
        except OSError:
            break
        folder = os.path.dirname(folder)


def main():
    out = os.path.abspath(sys.argv[1])
    files = layout()
    for path in earlier(out):
        if path not in files:
            remove_stale(out, path)
    for path, data in sorted(files.items()):
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        # Written beside and renamed over: a reader never meets half a file.
        with open(full + ".new", "wb") as f:
            f.write(data)
        os.replace(full + ".new", full)
    with open(os.path.join(out, RECORD + ".new"), "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in sorted(files)))
    os.replace(os.path.join(out, RECORD + ".new"), os.path.join(out, RECORD))


if __name__ == "__main__":
    main()
