#!/usr/bin/env python3
"""Builds the CHD reader's test images: a small ISO (genisoimage) wrapped into raw Mode 1 and Mode 2
sectors with our own sync/header/EDC/ECC, generated PCM audio, cue sheets over them, and CHDs made
from the cues by chdman with several codecs and hunk sizes, each with chdman's extractraw/extractcd
output beside it as the reference.

Usage: chd_fixtures.py <output dir>
"""
import math
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# Raw sector layout, EDC and ECC: the tree's one implementation, beside the guest disc builder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "cmake", "guest"))
from cd_sectors import SYNC, edc, mode1_sector, mode2_form1_sector, msf_header  # noqa: E402, F401


def mode2_form2_sector(lba, data):
    s = bytearray(2352)
    s[0:12] = SYNC
    s[12:16] = msf_header(lba, 2)
    s[16:24] = bytes([0, 0, 0x28, 0]) * 2
    s[24:2348] = data
    s[2348:2352] = edc(s[16:2348])
    return bytes(s)


# ----------------------------------------------------------------------------------------------
# Source data

class Lcg:
    def __init__(self, seed):
        self.x = seed

    def bytes(self, n):
        out = bytearray(n)
        x = self.x
        for i in range(n):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            out[i] = (x >> 16) & 0xFF
        self.x = x
        return bytes(out)


def make_iso(out):
    tree = os.path.join(out, "iso_tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "DATA"))
    rng = Lcg(1)
    with open(os.path.join(tree, "SYSTEM.CNF"), "wb") as f:
        f.write(b"BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
    for name, size in (("SLUS_000.01", 90000), ("DATA/A.BIN", 120000), ("DATA/B.BIN", 70001)):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(rng.bytes(size))
    iso = os.path.join(out, "data.iso")
    subprocess.run(["genisoimage", "-quiet", "-o", iso, "-V", "VMCHD", tree], check=True)
    shutil.rmtree(tree)
    with open(iso, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pcm(frames, freq, seed):
    rng = Lcg(seed)
    noise = rng.bytes(frames * 588 * 2)
    out = bytearray()
    for i in range(frames * 588):
        left = int(9000 * math.sin(2 * math.pi * freq * i / 44100)) + noise[2 * i] - 128
        right = int(7000 * math.sin(2 * math.pi * freq * 1.5 * i / 44100)) + noise[2 * i + 1] - 128
        out += left.to_bytes(2, "little", signed=True) + right.to_bytes(2, "little", signed=True)
    return bytes(out)


CUES = {
    "single": 'FILE "mode1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n',
    "cooked": 'FILE "data.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n',
    "multi": 'FILE "mode2.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
             'FILE "audio1.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n'
             'FILE "audio2.bin" BINARY\n  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:30\n'
             'FILE "audio3.bin" BINARY\n  TRACK 04 AUDIO\n    PREGAP 00:01:00\n    INDEX 01 00:00:00\n',
}

# (chd name, cue, codecs or None for chdman's default, hunk bytes or None for the default)
CHDS = [
    ("single_default", "single", None, None),
    ("single_none", "single", "none", None),
    ("single_cdlz", "single", "cdlz", None),
    ("single_cdzl", "single", "cdzl", None),
    ("single_cdfl", "single", "cdfl", None),
    ("single_zlib", "single", "zlib", None),
    ("single_lzma", "single", "lzma", None),
    ("single_huff", "single", "huff", None),
    ("single_flac", "single", "flac", None),
    ("single_mixed", "single", "zlib,huff,cdlz,flac", None),
    ("cooked_default", "cooked", None, None),
    ("multi_default", "multi", None, None),
    ("multi_none", "multi", "none", None),
    ("multi_cdzl", "multi", "cdzl", None),
    ("multi_cdfl", "multi", "cdfl", None),
    ("multi_hs1", "multi", None, 2448),
    ("multi_hs4", "multi", "cdlz,cdzl", 9792),
    ("multi_hs20", "multi", None, 48960),
]


def chdman(*args):
    subprocess.run(["chdman", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    iso = make_iso(out)
    sectors = len(iso) // 2048
    write(os.path.join(out, "mode1.bin"),
          b"".join(mode1_sector(i, iso[i * 2048:(i + 1) * 2048]) for i in range(sectors)))
    rng = Lcg(7)
    mode2 = [mode2_form1_sector(i, iso[i * 2048:(i + 1) * 2048]) for i in range(sectors)]
    mode2 += [mode2_form2_sector(sectors + i, rng.bytes(2324)) for i in range(13)]
    write(os.path.join(out, "mode2.bin"), b"".join(mode2))
    write(os.path.join(out, "audio1.bin"), pcm(97, 440, 3))
    write(os.path.join(out, "audio2.bin"), pcm(61, 660, 4))
    write(os.path.join(out, "audio3.bin"), pcm(42, 330, 5))
    for name, text in CUES.items():
        with open(os.path.join(out, name + ".cue"), "w") as f:
            f.write(text)

    for name, cue, codecs, hunk in CHDS:
        chd = os.path.join(out, name + ".chd")
        args = ["createcd", "-f", "-i", os.path.join(out, cue + ".cue"), "-o", chd]
        if codecs:
            args += ["-c", codecs]
        if hunk:
            args += ["-hs", str(hunk)]
        chdman(*args)
        # chdman's own check, so that a broken fixture is never blamed on the reader under test.
        chdman("verify", "-i", chd)
        chdman("extractraw", "-f", "-i", chd, "-o", os.path.join(out, name + ".raw"))
        chdman("extractcd", "-f", "-i", chd, "-o", os.path.join(out, name + "_x.cue"),
               "-ob", os.path.join(out, name + "_x.bin"))

    # A CHD that is not a CD image, for the "no track metadata" case.
    write(os.path.join(out, "plain.raw"), Lcg(9).bytes(2448 * 40))
    chdman("createraw", "-f", "-i", os.path.join(out, "plain.raw"), "-o", os.path.join(out, "plain.chd"),
           "-hs", "4896", "-us", "2448", "-c", "none")
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
