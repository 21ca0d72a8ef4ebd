#!/usr/bin/env python3
"""Builds the disc-image fixtures of the drive tests into a build folder.

ISO images come from genisoimage and xorriso; raw BINs wrap their 2048-byte sectors into
Mode 1 or Mode 2 Form 1 raw sectors (sync, header, subheader, EDC, ECC); audio tracks are
seeded noise; CHDs come from chdman createcd. Next to each image it writes the bytes every
LBA must read back as (.user and .raw), its track table (.toc), and a manifest line.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# Raw sector layout, EDC and ECC: the tree's one implementation, beside the guest disc builder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "cmake", "guest"))
from cd_sectors import RAW, SYNC, USER, mode1_sector, mode2_form1_sector, msf_header  # noqa: E402, F401


# --- source tree and ISO images ---------------------------------------------------------------

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root):
    if os.path.isdir(root):
        shutil.rmtree(root)
    rnd = random.Random(1234)
    write(os.path.join(root, "SYSTEM.CNF"),
          b"BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n")
    write(os.path.join(root, "SLUS_123.45"), rnd.randbytes(6000))
    # Enough root entries that the root directory spills over several sectors.
    for i in range(150):
        write(os.path.join(root, "F%03d.DAT" % i), rnd.randbytes(100 + i))
    write(os.path.join(root, "DATA", "FILE.BIN"), rnd.randbytes(10000))
    write(os.path.join(root, "DATA", "SUB", "DEEP.BIN"), rnd.randbytes(3000))


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.stderr.write("command failed: %s\n%s\n" % (" ".join(cmd), r.stderr.decode(errors="replace")))
        sys.exit(1)


def make_isos(out, tree):
    isos = {}
    for name, cmd in [
        ("g_plain", ["genisoimage", "-quiet", "-V", "MY DISC"]),
        ("g_jr", ["genisoimage", "-quiet", "-J", "-R", "-V", "MY DISC"]),
        ("x_plain", ["xorriso", "-as", "mkisofs", "-quiet", "-V", "MY DISC"]),
        ("x_jr", ["xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-V", "MY DISC"]),
    ]:
        path = os.path.join(out, name + ".iso")
        run(cmd + ["-o", path, tree])
        isos[name] = path
    return isos


def read_sectors(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % USER:
        data += bytes(USER - len(data) % USER)
    return [data[i:i + USER] for i in range(0, len(data), USER)]


# --- images with their expected reads ---------------------------------------------------------

class Disc:
    """Expected LBA contents: a list of (raw bytes or None, user bytes) and a track table."""

    def __init__(self):
        self.sectors = []
        self.tracks = []  # (number, audio, start, pregap)

    def data(self, raw, user):
        self.sectors.append((raw, user))

    def gap(self, n):
        for _ in range(n):
            self.sectors.append((bytes(RAW), bytes(USER)))

    def audio(self, raw_sectors):
        for s in raw_sectors:
            self.sectors.append((s, s[24:24 + USER]))


def audio_sectors(seed, n):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        s = rnd.randbytes(RAW)
        if s[0:12] == SYNC:  # never look like a data sector
            s = b"\x01" + s[1:]
        out.append(s)
    return out


def write_expect(out, name, disc, raw_ok):
    with open(os.path.join(out, name + ".user"), "wb") as f:
        for _, user in disc.sectors:
            f.write(user)
    if raw_ok:
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            for raw, _ in disc.sectors:
                f.write(raw)
    with open(os.path.join(out, name + ".toc"), "w") as f:
        f.write("sectors %d\n" % len(disc.sectors))
        for t in disc.tracks:
            f.write("track %d %d %d %d\n" % t)


def write_ident(out, name, disc, data_file):
    """The identity a disc must get: TOC fingerprint, CRC-32 of its data file and of its raw sectors."""
    text = "velmorath-toc-v1\ntracks=%d\nleadout=%d\n" % (len(disc.tracks), len(disc.sectors))
    for number, audio, start, pregap in disc.tracks:
        text += "t=%d,a=%d,start=%d,pregap=%d\n" % (number, audio, start, pregap)
    with open(os.path.join(out, data_file), "rb") as f:
        crc_file = zlib.crc32(f.read())
    crc_raw = 0
    for raw, _ in disc.sectors:
        crc_raw = zlib.crc32(raw if raw is not None else bytes(RAW), crc_raw)
    with open(os.path.join(out, name + ".ident"), "w") as f:
        f.write("fp %s\ncrc_file %d\ncrc_raw %d\n" % (hashlib.sha256(text.encode()).hexdigest(), crc_file, crc_raw))


def make_id_isos(out):
    """Small ISOs whose SYSTEM.CNF names boot files of other regions and spellings."""
    for name, cnf in [("id_abcd", b"BOOT = cdrom:\\ABCD_123.45;1\r\n"),
                      ("id_sces", b"BOOT=cdrom:SCES_123.45;1\r\n"),
                      ("id_scps", b"boot = CDROM:\\DIR\\SCPS_100.01;1\n")]:
        tree = os.path.join(out, name + "_tree")
        if os.path.isdir(tree):
            shutil.rmtree(tree)
        write(os.path.join(tree, "SYSTEM.CNF"), cnf)
        write(os.path.join(tree, "README.TXT"), b"identity fixture\n")
        run(["genisoimage", "-quiet", "-V", "ID DISC", "-o", os.path.join(out, name + ".iso"), tree])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--chd", action="store_true", help="also build CHDs with chdman")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    isos = make_isos(out, tree)
    manifest = []  # name, image, raw_ok

    # Plain 2048-byte ISOs.
    for name, path in isos.items():
        d = Disc()
        for s in read_sectors(path):
            d.data(None, s)
        d.tracks.append((1, 0, 0, 0))
        write_expect(out, "iso_" + name, d, False)
        manifest.append(("iso_" + name, os.path.basename(path), 0))

    make_id_isos(out)
    d = Disc()
    for sct in read_sectors(isos["g_plain"]):
        d.data(None, sct)
    d.tracks.append((1, 0, 0, 0))
    write_ident(out, "iso_g_plain", d, "g_plain.iso")

    base = read_sectors(isos["g_plain"])
    n1 = len(base)
    m2 = [mode2_form1_sector(i, s) for i, s in enumerate(base)]
    m1 = [mode1_sector(i, s) for i, s in enumerate(base)]
    write(os.path.join(out, "m2.bin"), b"".join(m2))
    write(os.path.join(out, "m1.bin"), b"".join(m1))

    def data_disc(raws):
        d = Disc()
        for r, s in zip(raws, base):
            d.data(r, s)
        d.tracks.append((1, 0, 0, 0))
        return d

    # A raw BIN opened by itself (raw told by its sync pattern), and under cue sheets.
    write_expect(out, "bin_m2", data_disc(m2), True)
    manifest.append(("bin_m2", "m2.bin", 1))
    write(os.path.join(out, "m2.cue"), b'FILE "m2.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    write_expect(out, "cue_m2", data_disc(m2), True)
    manifest.append(("cue_m2", "m2.cue", 1))
    write(os.path.join(out, "m1.cue"), b'FILE "m1.bin" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n')
    write_expect(out, "cue_m1", data_disc(m1), True)
    manifest.append(("cue_m1", "m1.cue", 1))
    write(os.path.join(out, "iso.cue"), b'FILE "g_plain.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
    d = Disc()
    for s in base:
        d.data(None, s)
    d.tracks.append((1, 0, 0, 0))
    write_expect(out, "cue_iso", d, False)
    manifest.append(("cue_iso", "iso.cue", 0))

    # Multi-file sheet: data, audio with INDEX 00 stored in its file, audio with PREGAP and POSTGAP.
    a2 = audio_sectors(2, 450)   # 150 pregap sectors in the file, then 300
    a3 = audio_sectors(3, 200)
    stem = "Game (Multi)"
    write(os.path.join(out, stem + " (Track 1).bin"), b"".join(m2))
    write(os.path.join(out, stem + " (Track 2).bin"), b"".join(a2))
    write(os.path.join(out, stem + " (Track 3).bin"), b"".join(a3))
    cue = ('FILE "%s (Track 1).bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
           'FILE "%s (Track 2).bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
           'FILE "%s (Track 3).bin" BINARY\n  TRACK 03 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n'
           '    POSTGAP 00:02:00\n') % (stem, stem, stem)
    write(os.path.join(out, stem + ".cue"), cue.encode())
    d = Disc()
    for r, s in zip(m2, base):
        d.data(r, s)
    d.audio(a2)
    d.gap(150)
    d.audio(a3)
    d.gap(150)
    d.tracks = [(1, 0, 0, 0), (2, 1, n1 + 150, n1), (3, 1, n1 + 600, n1 + 450)]
    write_expect(out, "cue_multi", d, True)
    write_ident(out, "cue_multi", d, stem + " (Track 1).bin")
    manifest.append(("cue_multi", stem + ".cue", 1))

    # Single-file sheet: data then two audio tracks, the first with INDEX 00 inside the file.
    b2 = audio_sectors(4, 450)
    b3 = audio_sectors(5, 200)
    write(os.path.join(out, "single.bin"), b"".join(m2 + b2 + b3))

    def msf(f):
        return "%02d:%02d:%02d" % (f // 4500, f // 75 % 60, f % 75)

    cue = ('FILE "single.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
           '  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n  TRACK 03 AUDIO\n    INDEX 01 %s\n'
           ) % (msf(n1), msf(n1 + 150), msf(n1 + 450))
    write(os.path.join(out, "single.cue"), cue.encode())
    d = Disc()
    for r, s in zip(m2, base):
        d.data(r, s)
    d.audio(b2)
    d.audio(b3)
    d.tracks = [(1, 0, 0, 0), (2, 1, n1 + 150, n1), (3, 1, n1 + 450, n1 + 450)]
    write_expect(out, "cue_single", d, True)
    manifest.append(("cue_single", "single.cue", 1))

    if args.chd:
        chd_rows = []
        for src, cue_name in [("cue_multi", stem + ".cue"), ("cue_single", "single.cue"),
                              ("cue_m2", "m2.cue"), ("cue_m1", "m1.cue"), ("cue_iso", "iso.cue")]:
            for codec in ["cdlz", "cdzl", "cdfl"]:
                for hunk in ([2448 * 4, 2448 * 8, 2448 * 16] if src == "cue_multi" else [2448 * 8]):
                    name = "chd_%s_%s_%d" % (src[4:], codec, hunk // 2448)
                    chd = name + ".chd"
                    run(["chdman", "createcd", "-f", "-i", os.path.join(out, cue_name),
                         "-o", os.path.join(out, chd), "-c", codec, "-hs", str(hunk)])
                    run(["chdman", "extractcd", "-f", "-i", os.path.join(out, chd),
                         "-o", os.path.join(out, name + "_x.cue"), "-ob", os.path.join(out, name + "_x.bin")])
                    chd_rows.append((name, chd, src))
        # An audio-only disc: no volume descriptor at sector 16.
        write(os.path.join(out, "audio_only.cue"),
              ('FILE "%s (Track 3).bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n' % stem).encode())
        run(["chdman", "createcd", "-f", "-i", os.path.join(out, "audio_only.cue"),
             "-o", os.path.join(out, "audio_only.chd"), "-c", "cdfl"])
        with open(os.path.join(out, "chd_manifest.txt"), "w") as f:
            for row in chd_rows:
                f.write("%s\t%s\t%s\n" % row)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        for row in manifest:
            f.write("%s\t%s\t%d\n" % row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
