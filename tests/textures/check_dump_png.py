#!/usr/bin/env python3
"""Checks a dumped PNG's layout independently of the writer: chunks IHDR, one IDAT, IEND with good
CRCs; the IDAT is a zlib stream (header 78 01) of stored blocks only, at most 65,535 bytes each, BFINAL
on the last one alone, ending in the Adler-32 of the filtered rows; every row has filter byte 0.
Prints "ok <width> <height> <blocks>" or the first fault, and exits 1 on a fault.
Usage: check_dump_png.py <file>
"""
import struct
import sys
import zlib


def fail(why):
    print(why)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in " + kind.decode())
        chunks.append((kind, body))
        at += 12 + n
    if [k for k, _ in chunks] != [b"IHDR", b"IDAT", b"IEND"]:
        fail("chunks " + repr([k for k, _ in chunks]))
    w, h, depth, colour, comp, filt, inter = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, comp, filt, inter) != (8, 6, 0, 0, 0):
        fail("not 8-bit RGBA")
    z = chunks[1][1]
    if z[:2] != b"\x78\x01":
        fail("zlib header")
    at, out, blocks, final = 2, b"", 0, False
    while not final:
        head = z[at]
        final = bool(head & 1)
        if head & 6:
            fail("block type not stored")
        ln, nln = struct.unpack("<HH", z[at + 1:at + 5])
        if ln ^ 0xFFFF != nln:
            fail("NLEN")
        out += z[at + 5:at + 5 + ln]
        at += 5 + ln
        blocks += 1
        if not final and ln != 65535:
            fail("short block before the last")
    (adler,) = struct.unpack(">I", z[at:at + 4])
    if at + 4 != len(z) or zlib.adler32(out) != adler:
        fail("Adler-32")
    if len(out) != h * (1 + 4 * w) or any(out[r * (1 + 4 * w)] != 0 for r in range(h)):
        fail("rows")
    print("ok", w, h, blocks)


main()
