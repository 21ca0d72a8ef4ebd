#!/usr/bin/env python3
"""Writes the texture tests' fixtures with real tools, never with the code under test.

Images: ImageMagick's convert makes PNG and JPEG files from raw pixels written here, cwebp and img2webp
make lossless and animated WebP files; the pixels a decoder must return are the raw source pixels
(PNG, lossless WebP) or ImageMagick's own decoding (JPEG, paletted and 16-bit PNG). The size-limit
PNGs are written here with zlib. Hash answers: xxhsum (XXH3-64 and, to tell them apart, XXH64) and
zlib.crc32 over word files made here. config.yaml cases are written here as text.
Usage: make_texture_fixtures.py <out dir> <convert> <cwebp> <img2webp> <xxhsum>
"""
import os
import struct
import subprocess
import sys
import zlib


def lcg_bytes(n, seed):
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def png_bytes(width, height, rows, colour_type=6, depth=8):
    """A PNG of the given filtered-free rows (each without its filter byte)."""
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def blank_png(width, height):
    row = bytes(width * 4)
    raw = zlib.compressobj(9)
    data = b""
    for _ in range(height):
        data += raw.compress(b"\x00" + row)
    data += raw.flush()

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, **kw).stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def strip_ac_tables(jpg):
    """The JPEG without its AC Huffman tables (DHT segments keep only their DC tables), so that its
    AC scans name tables the file never defines."""
    out = bytearray(jpg[:2])
    i = 2
    while i + 2 <= len(jpg):
        marker = jpg[i + 1]
        if marker == 0xD9:
            out += jpg[i:i + 2]
            break
        n = struct.unpack(">H", jpg[i + 2:i + 4])[0]
        end = i + 2 + n
        if marker == 0xDA:  # the scan's data runs to the next marker that is not a stuffed 0 or a restart
            while end + 1 < len(jpg) and (jpg[end] != 0xFF or jpg[end + 1] == 0 or 0xD0 <= jpg[end + 1] <= 0xD7):
                end += 1
        if marker == 0xC4:
            seg, keep, p = jpg[i + 4:end], b"", 0
            while p < len(seg):
                size = 17 + sum(seg[p + 1:p + 17])
                if seg[p] >> 4 == 0:
                    keep += seg[p:p + size]
                p += size
            if keep:
                out += b"\xff\xc4" + struct.pack(">H", len(keep) + 2) + keep
        else:
            out += jpg[i:end]
        i = end
    return bytes(out)


def main():
    out, convert, cwebp, img2webp, xxhsum = sys.argv[1:6]
    img = os.path.join(out, "img")
    os.makedirs(img, exist_ok=True)

    # 13 x 7 RGBA with every alpha value class (0, partial, 255).
    w, h = 13, 7
    px = bytearray(lcg_bytes(w * h * 4, 7))
    for i in range(w * h):
        px[i * 4 + 3] = (0, 128, 255, 77)[i % 4]
    write(os.path.join(img, "px.rgba"), bytes(px))
    run([convert, "-size", f"{w}x{h}", "-depth", "8", "rgba:" + os.path.join(img, "px.rgba"),
         "png32:" + os.path.join(img, "px.png")])
    run([cwebp, "-quiet", "-lossless", "-exact", os.path.join(img, "px.png"), "-o", os.path.join(img, "px.webp")])

    # JPEG has no alpha: the reference is ImageMagick's decoding of the file (alpha 255).
    rgb = bytes(b for i, b in enumerate(px) if i % 4 != 3)
    write(os.path.join(img, "px.rgb"), rgb)
    run([convert, "-size", f"{w}x{h}", "-depth", "8", "rgb:" + os.path.join(img, "px.rgb"), "-quality", "100",
         "-sampling-factor", "1x1", os.path.join(img, "px.jpg")])
    write(os.path.join(img, "px_jpg.rgba"), run([convert, os.path.join(img, "px.jpg"), "-depth", "8", "rgba:-"]))

    # A 2 x 1 picture: red-ish left pixel, then a half-transparent right one.
    two = bytes([200, 10, 20, 255, 1, 2, 3, 128])
    write(os.path.join(img, "two.rgba"), two)
    run([convert, "-size", "2x1", "-depth", "8", "rgba:" + os.path.join(img, "two.rgba"),
         "png32:" + os.path.join(img, "two.png")])

    # A JPEG whose first Huffman table states 512 codes (at most 256 exist), then ImageMagick's file.
    jpg = open(os.path.join(img, "px.jpg"), "rb").read()
    write(os.path.join(img, "dht_512_codes.jpg"),
          jpg[:2] + b"\xff\xc4" + struct.pack(">H", 19) + b"\x00" + bytes([32] * 16) + jpg[2:])

    # A progressive JPEG, and the same without its AC tables: its AC scans name tables it never defines.
    run([convert, "-size", f"{w}x{h}", "-depth", "8", "rgb:" + os.path.join(img, "px.rgb"), "-interlace", "JPEG",
         os.path.join(img, "px_progressive.jpg")])
    prog = open(os.path.join(img, "px_progressive.jpg"), "rb").read()
    write(os.path.join(img, "no_ac_tables.jpg"), strip_ac_tables(prog))

    # Other PNG forms: 16-bit grey and paletted; the reference is ImageMagick's decoding.
    run([convert, "-size", "9x5", "gradient:black-white", "-depth", "16", "-colorspace", "Gray",
         "png:" + os.path.join(img, "grey16.png")])
    write(os.path.join(img, "grey16.rgba"), run([convert, os.path.join(img, "grey16.png"), "-depth", "8", "rgba:-"]))
    run([convert, "-size", "8x8", "pattern:checkerboard", "-fill", "red", "-opaque", "black",
         "png8:" + os.path.join(img, "palette.png")])
    write(os.path.join(img, "palette.rgba"), run([convert, os.path.join(img, "palette.png"), "-depth", "8", "rgba:-"]))

    # Animated WebP: two frames.
    run([convert, "-size", "4x4", "xc:red", os.path.join(img, "frame1.png")])
    run([convert, "-size", "4x4", "xc:blue", os.path.join(img, "frame2.png")])
    run([img2webp, "-loop", "0", "-lossless", os.path.join(img, "frame1.png"), os.path.join(img, "frame2.png"),
         "-o", os.path.join(img, "anim.webp")], stderr=subprocess.DEVNULL)

    # Size limits: 16,777,216 pixels pass, one more line fails on the budget, 8193 wide on the side.
    write(os.path.join(img, "big_8192x2048.png"), blank_png(8192, 2048))
    write(os.path.join(img, "big_8192x2049.png"), blank_png(8192, 2049))
    write(os.path.join(img, "wide_8193x1.png"), blank_png(8193, 1))

    # A 16 x 16 PNG whose one IDAT inflates to 64 MiB, and the 13 x 7 picture behind an empty IDAT.
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    sig = b"\x89PNG\r\n\x1a\n"
    write(os.path.join(img, "bomb.png"), sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)) +
          chunk(b"IDAT", zlib.compress(bytes(64 << 20), 9)) + chunk(b"IEND", b""))
    rows = [bytes(px[y * w * 4:(y + 1) * w * 4]) for y in range(h)]
    raw = zlib.compress(b"".join(b"\x00" + r for r in rows), 9)
    write(os.path.join(img, "empty_idat.png"), sig + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
          chunk(b"IDAT", b"") + chunk(b"IDAT", raw) + chunk(b"IEND", b""))
    # A chunk that claims 2 GiB in a file of a few bytes.
    write(os.path.join(img, "liar.png"), sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)) +
          struct.pack(">I", 0x7FFFFFF0) + b"IDAT" + bytes(64))

    # Hash answers over word files: little-endian 16-bit words.
    hashes = []
    words = os.path.join(out, "words")
    os.makedirs(words, exist_ok=True)
    for n in (0, 1, 3, 8, 16, 38, 64, 120, 256, 1024, 4096, 65536):
        name = os.path.join(words, f"w{n}.bin")
        write(name, lcg_bytes(n * 2, 1000 + n))
        x3 = run([xxhsum, "-H3", name]).decode().split("=")[-1].strip()
        x64 = run([xxhsum, "-H1", name]).decode().split()[0]
        crc = "%08x" % (zlib.crc32(open(name, "rb").read()) & 0xFFFFFFFF)
        hashes.append(f"{os.path.basename(name)} {n} {x3} {x64} {crc}\n")
    with open(os.path.join(out, "hashes.txt"), "w") as f:
        f.writelines(hashes)

    # config.yaml cases.
    yaml = os.path.join(out, "yaml")
    os.makedirs(yaml, exist_ok=True)
    cases = {
        "options.yaml": (
            "# options\n"
            "ReducePaletteRange: off\n"
            "DumpC16Textures: Yes\n"
            "MaxVRAMWriteSplits: \"32\"\n"
            "MaxVRAMWriteCoalesceWidth: 32 # inline comment\n"
            "MaxVRAMWriteCoalesceHeight: \"32\" # quoted, then a comment\n"
            "DumpTextureWidthThreshold: 2\n"
            "DumpTexturePages: 2\n"
            "MaxHashCacheEntries: 100000\n"
            "MaxHashCacheVRAMUsageMB: 12\n"
            "MaxReplacementCacheVRAMUsage: 200\n"
            "ReplacementScaleLinearFilter: TRUE\r\n"
            "SomethingElse: 1\n"
            "  DumpC16Textures: false\n"
            "no colon here\n"
        ),
        "oversize.yaml": "ReducePaletteRange: off\n" + "#" * (1048576 - 24) + "\n",
        "long_line.yaml": "DumpC16Textures: " + "1" * 5000 + "\nConvertCopiesToWrites: on\n",
    }
    for name, text in cases.items():
        write(os.path.join(yaml, name), text.encode())


if __name__ == "__main__":
    main()
