#!/usr/bin/env python3
"""Checks a disc image made by vm_guest_iso: an ISO9660 primary volume with the expected system and
volume ids, root files with the expected bytes, and a cue sheet naming the image as one MODE1/2048 track.
Usage: iso_check.py <image.iso> <image.cue> <volume id> (<ISO name> <expected file>)..."""
import os
import struct
import sys

SECTOR = 2048


def fail(msg):
    print(f"iso_check: {msg}", file=sys.stderr)
    sys.exit(1)


def read_dir(img, lba, size):
    entries = {}
    data = img[lba * SECTOR:lba * SECTOR + size]
    pos = 0
    while pos < len(data):
        length = data[pos]
        if length == 0:  # records never straddle sectors; skip to the next one
            pos = (pos // SECTOR + 1) * SECTOR
            continue
        rec = data[pos:pos + length]
        extent, = struct.unpack_from("<I", rec, 2)
        fsize, = struct.unpack_from("<I", rec, 10)
        name_len = rec[32]
        name = rec[33:33 + name_len].decode("ascii", "replace")
        entries[name] = (extent, fsize)
        pos += length
    return entries


def main(argv):
    if len(argv) < 4 or (len(argv) - 4) % 2:
        fail(__doc__)
    iso_path, cue_path, volume_id = argv[1:4]
    with open(iso_path, "rb") as f:
        img = f.read()
    if len(img) % SECTOR:
        fail(f"{iso_path}: size {len(img)} is not a whole number of 2048-byte sectors")
    pvd = img[16 * SECTOR:17 * SECTOR]
    if pvd[0] != 1 or pvd[1:6] != b"CD001":
        fail(f"{iso_path}: no primary volume descriptor at sector 16")
    if pvd[8:40].decode().rstrip() != "PLAYSTATION":
        fail(f"system id is {pvd[8:40]!r}")
    if pvd[40:72].decode().rstrip() != volume_id:
        fail(f"volume id is {pvd[40:72]!r}, want {volume_id!r}")
    root = pvd[156:156 + 34]
    root_lba, = struct.unpack_from("<I", root, 2)
    root_size, = struct.unpack_from("<I", root, 10)
    entries = read_dir(img, root_lba, root_size)
    print("root:", sorted(n for n in entries if n not in ("\0", "\1")))
    for name, expected_path in zip(argv[4::2], argv[5::2]):
        key = name + ";1"
        if key not in entries:
            fail(f"{key} missing from the root directory")
        extent, fsize = entries[key]
        with open(expected_path, "rb") as f:
            want = f.read()
        got = img[extent * SECTOR:extent * SECTOR + fsize]
        if got != want:
            fail(f"{key}: {len(got)} bytes differ from {expected_path} ({len(want)} bytes)")
    with open(cue_path, "r", encoding="ascii") as f:
        cue = f.read()
    want_cue = f'FILE "{os.path.basename(iso_path)}" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n'
    if cue != want_cue:
        fail(f"{cue_path}: {cue!r}, want {want_cue!r}")
    print("iso_check: ok")


if __name__ == "__main__":
    main(sys.argv)
