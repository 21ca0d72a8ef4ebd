#!/usr/bin/env python3
"""The guest draw scenario of hd_textures_machine_test: texel data for the guest program, both
replacement packs named from that data, and what each draw must find.

Hashes come from outside the code under test: CRC-32 from zlib, XXH3-64 from the xxhsum program.
Pack names follow the two formats' grammars; which entry a draw finds follows from where the guest
program (guest/hd_draws.c) uploads, fills, copies and draws.
Usage: make_hd_scenario.py <out dir> <png file for the packs> <xxhsum>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib


def words(n, seed):
    out, x = [], seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 8) & 0xFFFF)
    return out


def le(ws):
    return b"".join(bytes((w & 0xFF, w >> 8)) for w in ws)


def crc(ws):
    return zlib.crc32(le(ws)) & 0xFFFFFFFF


class Xxh3:
    def __init__(self, tool):
        self.tool = tool
        self.dir = tempfile.mkdtemp()

    def __call__(self, ws):
        path = os.path.join(self.dir, "w.bin")
        with open(path, "wb") as f:
            f.write(le(ws))
        out = subprocess.run([self.tool, "-H3", path], check=True, stdout=subprocess.PIPE).stdout.decode()
        return int(out.split("=")[-1].strip(), 16)


def main():
    out, png, xxhsum = sys.argv[1:4]
    xxh3 = Xxh3(xxhsum)
    os.makedirs(out, exist_ok=True)

    data = {
        "hd_clut_a": words(16, 1),
        "hd_clut_b": words(16, 2),
        "hd_clut_c": words(256, 3),
        "hd_t4": words(16 * 64, 4),
        "hd_u2": words(16 * 64, 5),
        "hd_t4c": words(32 * 16, 6),
        "hd_t8": words(32 * 32, 7),
        "hd_t16": words(32 * 32, 8),
    }
    with open(os.path.join(out, "hd_guest_data.c"), "w") as f:
        f.write("/* Texel data of the HD texture scenario, written by make_hd_scenario.py. */\n#include <stdint.h>\n")
        for name, ws in data.items():
            f.write(f"const uint16_t {name}[{len(ws)}] = {{" + ",".join(str(w) for w in ws) + "};\n")

    # The uploads in the order the guest sends them: (x, y, w, h, words, still tracked by the
    # DuckStation pack after the fill).
    uploads = [
        (0, 480, 16, 1, "hd_clut_a", True),
        (16, 480, 16, 1, "hd_clut_b", True),
        (0, 481, 256, 1, "hd_clut_c", True),
        (640, 0, 16, 64, "hd_t4", True),
        (656, 0, 16, 64, "hd_u2", True),
        (704, 0, 16, 64, "hd_t4", True),
        (640, 64, 32, 16, "hd_t4c", False),
        (768, 256, 32, 32, "hd_t8", True),
        (512, 256, 32, 32, "hd_t16", True),
    ]
    with open(os.path.join(out, "expected_uploads.txt"), "w") as f:
        for x, y, w, h, name, kept in uploads:
            ws = data[name]
            f.write(f"{x} {y} {w} {h} {crc(ws):08x} {xxh3(ws):016x} {1 if kept else 0}\n")

    c_a, c_b, c_c = crc(data["hd_clut_a"]), crc(data["hd_clut_b"]), crc(data["hd_clut_c"])
    t4, u2, t4c, t8, t16 = (crc(data[n]) for n in ("hd_t4", "hd_u2", "hd_t4c", "hd_t8", "hd_t16"))

    # CRC-32-keyed pack (numeric layout): key file names "TTTTTTTT-CCCCCCCC.png".
    beetle = os.path.join(out, "beetle")
    shutil.rmtree(beetle, ignore_errors=True)
    os.makedirs(beetle)
    beetle_names = {}
    for label, key in (("t4a", (t4, c_a)), ("u2a", (u2, c_a)), ("t8c", (t8, c_c)), ("t16", (t16, 0)),
                       ("t4ca", (t4c, c_a)), ("decoy", (t4, c_c))):
        name = "%08X-%08X.png" % key
        beetle_names[label] = name
        shutil.copy(png, os.path.join(beetle, name))

    # DuckStation-format pack.
    h_t4, h_u2, h_t4c, h_t8, h_t16 = (xxh3(data[n]) for n in ("hd_t4", "hd_u2", "hd_t4c", "hd_t8", "hd_t16"))
    p_a, p_b = xxh3(data["hd_clut_a"]), xxh3(data["hd_clut_b"])
    p_c_3_40 = xxh3(data["hd_clut_c"][:38])  # a partial range hashes its length from the CLUT's start
    duck = os.path.join(out, "duck")
    shutil.rmtree(duck, ignore_errors=True)
    os.makedirs(os.path.join(duck, "replacements", "sub"))
    duck_names = {
        "e1": "texupload-P4-%016X-%016X-16x64-0-0-64x64-P0-15" % (h_t4, p_a),
        "e2": "texupload-P4-%016X-%016X-16x64-16-16-32x32-P0-15" % (h_t4, p_b),
        "e3": "texupload-P4-%016X-%016X-16x64-0-0-64x64-P0-15" % (h_u2, p_a),
        "e4": "texpage-P8-%016X-%016X-128x256-0-0-64x32-P3-40" % (h_t8, p_c_3_40),
        "e5": "texupload-C16-%016X-32x32-0-0-32x32" % h_t16,
        "e6": "texupload-P4-%016X-%016X-32x16-0-0-128x16-P0-15" % (h_t4c, p_a),
        "decoy": "texupload-P4-%016X-%016X-16x32-0-0-64x32-P0-15" % (h_t4, p_a),
    }
    for label, name in duck_names.items():
        folder = "sub" if label == "e5" else ""
        shutil.copy(png, os.path.join(duck, "replacements", folder, name + ".png"))
    entry_order = sorted(os.path.join(duck, "replacements", "sub" if l == "e5" else "", n + ".png")
                         for l, n in duck_names.items())

    def eid(label):
        folder = "sub" if label == "e5" else ""
        return entry_order.index(os.path.join(duck, "replacements", folder, duck_names[label] + ".png")) + 1

    def part(label, kind, region_area, vu, vv, vw, vh):
        return (-kind, -region_area, eid(label), vv, vu, duck_names[label], vu, vv, vw, vh)

    # Each draw: query (page x, page y, mode, u min, u max, v min, v max, CLUT x, CLUT y), the CRC-32
    # pack's answer (file, offset x, offset y) and the DuckStation pack's parts.
    draws = [
        ((640, 0, 0, 0, 63, 0, 63, 0, 480), ("t4a", 0, 0), [part("e1", 0, 4096, 0, 0, 64, 64)]),
        ((640, 0, 0, 0, 63, 0, 63, 16, 480), None, [part("e2", 0, 1024, 16, 16, 32, 32)]),
        ((640, 0, 0, 32, 63, 0, 15, 0, 480), ("t4a", 8, 0), [part("e1", 0, 4096, 32, 0, 32, 16)]),
        ((704, 0, 0, 0, 63, 0, 63, 0, 480), ("t4a", 0, 0), [part("e1", 0, 4096, 0, 0, 64, 64)]),
        ((768, 256, 1, 0, 63, 0, 31, 0, 481), ("t8c", 0, 0), [part("e4", 1, 2048, 0, 0, 64, 32)]),
        ((512, 256, 2, 0, 31, 0, 31, 0, 0), ("t16", 0, 0), [part("e5", 0, 1024, 0, 0, 32, 32)]),
        ((640, 0, 0, 0, 63, 64, 79, 0, 480), ("t4ca", 0, 0), []),
        ((640, 0, 0, 64, 127, 64, 79, 0, 480), None, []),
        ((640, 0, 0, 0, 127, 0, 63, 0, 480), None,
         [part("e1", 0, 4096, 0, 0, 64, 64), part("e3", 0, 4096, 64, 0, 64, 64)]),
        ((512, 256, 2, 64, 95, 0, 31, 0, 0), None, []),
    ]
    with open(os.path.join(out, "expected_draws.txt"), "w") as f:
        for query, beetle_hit, parts in draws:
            line = " ".join(str(v) for v in query) + " |"
            line += (" %s %d %d" % (beetle_names[beetle_hit[0]], beetle_hit[1], beetle_hit[2])) if beetle_hit else " - 0 0"
            line += " | %d" % len(parts)
            for p in sorted(parts):
                line += " %s.png %d %d %d %d" % p[5:]
            f.write(line + "\n")
    # Dumps of a run with dumping on (default config.yaml: upload sources, 16 x 16 thresholds,
    # palette range reduced, no C16): one file per (source contents, palette), named by the format
    # and holding the palette colours widened to 8 bits.
    def widen(c):
        return bytes(((c & 31) * 255 + 15) // 31 for c in (c, c >> 5, c >> 10)) + bytes([0 if c == 0 else 255])

    def dump(name_words, clut_name, mode):
        ws, pal = data[name_words], data[clut_name]
        bits = 4 if mode == 0 else 8
        per = 16 // bits
        width_words, height = {"hd_t4": (16, 64), "hd_u2": (16, 64), "hd_t8": (32, 32)}[name_words]
        idx = [[(ws[y * width_words + u // per] >> ((u % per) * bits)) & ((1 << bits) - 1)
                for u in range(width_words * per)] for y in range(height)]
        lo, hi = min(min(r) for r in idx), max(max(r) for r in idx)
        name = "texupload-%s-%016X-%016X-%dx%d-0-0-%dx%d-P%d-%d" % (
            "P4" if mode == 0 else "P8", xxh3(ws), xxh3(pal[:hi - lo + 1]), width_words, height,
            width_words * per, height, lo, hi)
        rgba = b"".join(widen(pal[i]) for r in idx for i in r)
        with open(os.path.join(out, name + ".rgba"), "wb") as f:
            f.write(rgba)
        return name

    # The draws sample: page 10 with CLUTs A and B, the identical upload on page 11 (same name as the
    # first), the 8-bit texture, and the second upload through the draw across both.
    names = [dump("hd_t4", "hd_clut_a", 0), dump("hd_t4", "hd_clut_b", 0), dump("hd_t8", "hd_clut_c", 1),
             dump("hd_u2", "hd_clut_a", 0)]
    with open(os.path.join(out, "expected_dumps.txt"), "w") as f:
        for n in sorted(names):
            f.write(n + "\n")
    shutil.rmtree(xxh3.dir)


if __name__ == "__main__":
    main()
