#!/usr/bin/env python3
"""Builds the drive tests' discs into a build folder.

- drive.iso: a genisoimage disc holding DATA.BIN (seeded random bytes, several sectors long);
  drive.bin/drive.cue: the same sectors as raw Mode 2 Form 1; drive.chd: chdman createcd of the cue.
- cdda.cue: that data track followed by two audio tracks (seeded noise), for CD-DA play.
- xa.bin: raw sectors: data, XA-ADPCM sectors (37,800 Hz stereo on file 1 channel 0, 18,900 Hz mono
  on file 1 channel 1, the last stereo one marked end of file), then data again; next to it the
  samples FFmpeg's XA ADPCM decoder makes of the two streams (xa_stereo.s16, xa_mono.s16).
- xa_layout.txt: where each kind of sector lies, one line per kind: name, then the LBAs.

Usage: drive_fixtures.py <output dir>
"""
import os
import random
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_disc_fixtures import (RAW, SYNC, USER, mode2_form1_sector, msf_header, read_sectors, run,  # noqa: E402
                                write)


def xa_sector(lba, rnd, file, channel, coding, eof=False):
    """A Mode 2 Form 2 real-time audio sector with 18 random sound groups of valid headers."""
    s = bytearray(RAW)
    s[0:12] = SYNC
    s[12:16] = msf_header(lba, 2)
    sub = bytes([file, channel, 0x64 | (0x80 if eof else 0), coding])
    s[16:20] = sub
    s[20:24] = sub
    for g in range(18):
        group = bytearray(rnd.randbytes(128))
        # Filters 0..3 and ranges 0..12: the header values the format defines.
        headers = [(rnd.randrange(4) << 4) | rnd.randrange(13) for _ in range(8)]
        group[0:4] = bytes(headers[0:4])
        group[4:12] = bytes(headers)
        group[12:16] = bytes(headers[4:8])
        s[24 + g * 128:24 + (g + 1) * 128] = group
    return bytes(s)


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    rnd = random.Random(4242)

    # The data disc.
    tree = os.path.join(out, "drive_tree")
    if os.path.isdir(tree):
        shutil.rmtree(tree)
    os.makedirs(tree)
    write(os.path.join(tree, "SYSTEM.CNF"), b"BOOT = cdrom:\\SLUS_000.01;1\r\n")
    write(os.path.join(tree, "DATA.BIN"), rnd.randbytes(9 * USER + 777))
    write(os.path.join(tree, "SMALL.TXT"), b"drive fixture\n")
    iso = os.path.join(out, "drive.iso")
    run(["genisoimage", "-quiet", "-iso-level", "1", "-sysid", "PLAYSTATION", "-V", "DRIVE", "-o", iso, tree])
    shutil.copy(os.path.join(tree, "DATA.BIN"), os.path.join(out, "DATA.BIN"))
    base = read_sectors(iso)
    raws = [mode2_form1_sector(i, s) for i, s in enumerate(base)]
    write(os.path.join(out, "drive.bin"), b"".join(raws))
    write(os.path.join(out, "drive.cue"), b'FILE "drive.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    run(["chdman", "createcd", "-f", "-i", os.path.join(out, "drive.cue"), "-o", os.path.join(out, "drive.chd")])
    # A second disc for swaps: another copy under another name.
    shutil.copy(iso, os.path.join(out, "disc2.iso"))

    # Data track plus two audio tracks of 300 sectors.
    audio2 = rnd.randbytes(300 * RAW)
    audio3 = rnd.randbytes(300 * RAW)
    write(os.path.join(out, "cdda.bin"), b"".join(raws) + audio2 + audio3)
    n = len(raws)

    def msf(f):
        return "%02d:%02d:%02d" % (f // 4500, f // 75 % 60, f % 75)

    write(os.path.join(out, "cdda.cue"),
          ('FILE "cdda.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
           '  TRACK 02 AUDIO\n    INDEX 01 %s\n  TRACK 03 AUDIO\n    INDEX 01 %s\n' % (msf(n), msf(n + 300))).encode())

    # XA: 4 data sectors, 6 stereo (the last one end of file) interleaved with 6 mono, 4 data.
    lba = 0
    sectors = []
    layout = {"data": [], "stereo": [], "mono": [], "eof": -1}
    xrnd = random.Random(77)
    for i in range(4):
        sectors.append(mode2_form1_sector(lba, bytes([i + 1]) * USER))
        layout["data"].append(lba)
        lba += 1
    stereo, mono = [], []
    for i in range(6):
        s = xa_sector(lba, xrnd, 1, 0, 0x01, eof=(i == 5))
        sectors.append(s)
        stereo.append(s)
        layout["stereo"].append(lba)
        if i == 5:
            layout["eof"] = lba
        lba += 1
        m = xa_sector(lba, xrnd, 1, 1, 0x04)
        sectors.append(m)
        mono.append(m)
        layout["mono"].append(lba)
        lba += 1
    for i in range(4):
        sectors.append(mode2_form1_sector(lba, bytes([0x40 + i]) * USER))
        layout["data"].append(lba)
        lba += 1
    write(os.path.join(out, "xa.bin"), b"".join(sectors))
    # FFmpeg's decoder reads each stream from a file of its own sectors.
    write(os.path.join(out, "xa_stereo.bin"), b"".join(stereo))
    write(os.path.join(out, "xa_mono.bin"), b"".join(mono))
    for name in ["stereo", "mono"]:
        run(["ffmpeg", "-loglevel", "error", "-y", "-f", "psxstr", "-i", os.path.join(out, "xa_%s.bin" % name),
             "-f", "s16le", "-acodec", "pcm_s16le", os.path.join(out, "xa_%s.s16" % name)])
    with open(os.path.join(out, "xa_layout.txt"), "w") as f:
        for key in ["data", "stereo", "mono"]:
            f.write("%s %s\n" % (key, " ".join(str(v) for v in layout[key])))
        f.write("eof %d\n" % layout["eof"])

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
