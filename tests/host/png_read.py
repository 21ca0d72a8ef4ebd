#!/usr/bin/env python3
"""Independent PNG reader for the host tests, written from the public PNG and zlib formats.

usage: png_read.py <in.png> <out.rgb>

Checks the signature, every chunk CRC (zlib.crc32), IHDR (8-bit RGB, no interlace), inflates the
IDAT stream with zlib, undoes the row filters and writes the pixels as tightly packed R, G, B bytes.
Prints "width height stored_blocks" where stored_blocks counts the deflate blocks when every block
is stored (type 0), else -1.
"""
import struct
import sys
import zlib


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def count_stored_blocks(stream):
    """Walks a zlib stream's deflate blocks; -1 as soon as one is not stored."""
    data = stream[2:]
    pos = 0  # bit position
    blocks = 0
    while True:
        byte = data[pos // 8]
        bfinal = (byte >> (pos % 8)) & 1
        pos += 1
        btype = 0
        for i in range(2):
            btype |= ((data[pos // 8] >> (pos % 8)) & 1) << i
            pos += 1
        if btype != 0:
            return -1
        pos = (pos + 7) // 8 * 8
        length, nlength = struct.unpack_from("<HH", data, pos // 8)
        if length ^ nlength != 0xFFFF:
            fail("stored block LEN/NLEN mismatch")
        pos += 32 + length * 8
        blocks += 1
        if bfinal:
            return blocks


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def main():
    if len(sys.argv) != 3:
        fail("usage: png_read.py in.png out.rgb")
    blob = open(sys.argv[1], "rb").read()
    if blob[:8] != bytes([137, 80, 78, 71, 13, 10, 26, 10]):
        fail("bad signature")
    pos = 8
    idat = b""
    width = height = None
    seen_end = False
    while pos < len(blob):
        (length,) = struct.unpack_from(">I", blob, pos)
        ctype = blob[pos + 4 : pos + 8]
        cdata = blob[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack_from(">I", blob, pos + 8 + length)
        if zlib.crc32(ctype + cdata) & 0xFFFFFFFF != crc:
            fail("bad CRC in chunk " + ctype.decode("latin-1"))
        if ctype == b"IHDR":
            width, height, depth, colour, comp, filt, inter = struct.unpack(">IIBBBBB", cdata)
            if (depth, colour, comp, filt, inter) != (8, 2, 0, 0, 0):
                fail("unexpected IHDR %r" % ((depth, colour, comp, filt, inter),))
        elif ctype == b"IDAT":
            idat += cdata
        elif ctype == b"IEND":
            seen_end = True
        pos += 12 + length
    if width is None or not seen_end:
        fail("missing IHDR or IEND")
    raw = zlib.decompress(idat)
    row = width * 3
    if len(raw) != (row + 1) * height:
        fail("raw size %d, expected %d" % (len(raw), (row + 1) * height))
    out = bytearray()
    prev = bytearray(row)
    for y in range(height):
        ftype = raw[y * (row + 1)]
        line = bytearray(raw[y * (row + 1) + 1 : (y + 1) * (row + 1)])
        for i in range(row):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif ftype != 0:
                fail("bad filter %d" % ftype)
        out += line
        prev = line
    open(sys.argv[2], "wb").write(bytes(out))
    print("%d %d %d" % (width, height, count_stored_blocks(idat)))


if __name__ == "__main__":
    main()
