#!/usr/bin/env python3
"""Builds the disc and BIOS fixtures of the start-up tests into a build folder.

Discs are genisoimage ISOs (2048-byte sectors) with a SYSTEM.CNF naming the boot file; the
"cue" variant wraps the same image in a cue sheet; "nohdr.bin" opens but holds no ISO9660 volume.
Next to them, small files that stand for BIOS images of wrong sizes, and their CRC-32 as an
independent reference (zlib) in bios_crc.txt.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def exe_bytes(seed, body_len):
    """A PS-X EXE shape: 2048-byte header ("PS-X EXE" magic) and a seeded body."""
    rnd = random.Random(seed)
    header = bytearray(2048)
    header[0:8] = b"PS-X EXE"
    return bytes(header) + rnd.randbytes(body_len)


def make_iso(out, name, boot_file, cnf, files):
    with tempfile.TemporaryDirectory() as tree:
        if cnf is not None:
            write(os.path.join(tree, "SYSTEM.CNF"), cnf)
        for fname, data in files.items():
            write(os.path.join(tree, fname), data)
        subprocess.run(["genisoimage", "-quiet", "-V", "VMTEST", "-o", os.path.join(out, name), tree], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    out = args.out
    os.makedirs(out, exist_ok=True)

    boot = exe_bytes(1, 6000)
    make_iso(out, "game_ok.iso", "SLUS_123.45", b"BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n",
             {"SLUS_123.45": boot})
    write(os.path.join(out, "game_ok.body"), boot[2048:])
    make_iso(out, "game_other.iso", "SCES_999.99", b"BOOT=cdrom:\\SCES_999.99;1\r\n",
             {"SCES_999.99": exe_bytes(2, 3000)})
    # The same image as a BIN with its cue sheet beside it.
    shutil.copyfile(os.path.join(out, "game_ok.iso"), os.path.join(out, "cued.bin"))
    write(os.path.join(out, "cued.cue"), b'FILE "cued.bin" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n')
    write(os.path.join(out, "nohdr.bin"), bytes(2048 * 32))

    # Discs the stand-in BIOS cannot boot, one reason each: no SYSTEM.CNF (and no PSX.EXE), a BOOT
    # line naming a file that is not there, a program that is no PS-X EXE, a program whose header
    # claims more text than the file holds; and an image cut short after its volume descriptor.
    readme = b"not a program\n" * 300
    make_iso(out, "boot_nocnf.iso", None, None, {"README.TXT": readme})
    make_iso(out, "boot_missing.iso", None, b"BOOT = cdrom:\\MISSING.EXE;1\r\n", {"README.TXT": readme})
    make_iso(out, "boot_not_exe.iso", None, b"BOOT = cdrom:\\README.TXT;1\r\n", {"README.TXT": readme})
    short = bytearray(exe_bytes(3, 2048))
    short[0x10:0x14] = (0x80010000).to_bytes(4, "little")  # pc
    short[0x18:0x1C] = (0x80010000).to_bytes(4, "little")  # text address
    short[0x1C:0x20] = (0x10000).to_bytes(4, "little")  # text size: 64 KiB, the file holds 2 KiB
    make_iso(out, "boot_short.iso", None, b"BOOT = cdrom:\\SHORT.EXE;1\r\n", {"SHORT.EXE": bytes(short)})
    with open(os.path.join(out, "game_ok.iso"), "rb") as f:
        write(os.path.join(out, "boot_truncated.iso"), f.read(17 * 2048))
    write(os.path.join(out, "empty.iso"), b"")
    write(os.path.join(out, "gone.cue"), b'FILE "gone.bin" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n')

    crcs = []
    for name, size in [("bios_1000.bin", 1000), ("bios_512k_other.bin", 524288)]:
        data = random.Random(size).randbytes(size)
        write(os.path.join(out, name), data)
        crcs.append("%s\t%d\t%08X\n" % (name, size, zlib.crc32(data) & 0xFFFFFFFF))
    with open(os.path.join(out, "bios_crc.txt"), "w") as f:
        f.writelines(crcs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
