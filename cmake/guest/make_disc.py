#!/usr/bin/env python3
"""Builds a bootable disc of guest files in three forms.

The files (SRC:DEST, DEST the name on the disc) and an optional SYSTEM.CNF go into an ISO9660 image
made by genisoimage (<name>.iso, 2,048-byte sectors). The same sectors are wrapped into raw
2,352-byte Mode 2 Form 1 sectors (sync, header, subheader, EDC, ECC; ECMA-130) as <name>.bin with
its cue sheet <name>.cue, and chdman turns that cue sheet into <name>.chd. Outputs are written under
temporary names and renamed into place.
"""
import argparse
import os
import shutil
import subprocess
import sys

RAW = 2352
USER = 2048
SYNC = bytes([0x00] + [0xFF] * 10 + [0x00])

EDC_TABLE = []
for _i in range(256):
    _e = _i
    for _ in range(8):
        _e = (_e >> 1) ^ (0xD8018001 if _e & 1 else 0)
    EDC_TABLE.append(_e)

ECC_F = [0] * 256
ECC_B = [0] * 256
for _i in range(256):
    _j = ((_i << 1) ^ (0x11D if _i & 0x80 else 0)) & 0xFF
    ECC_F[_i] = _j
    ECC_B[_i ^ _j] = _i


def edc(data):
    e = 0
    for b in data:
        e = (e >> 8) ^ EDC_TABLE[(e ^ b) & 0xFF]
    return e.to_bytes(4, "little")


def ecc_block(src, major_count, minor_count, major_mult, minor_inc):
    size = major_count * minor_count
    out = bytearray(major_count * 2)
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = src[index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = ECC_F[a]
        a = ECC_B[ECC_F[a] ^ b]
        out[major] = a
        out[major + major_count] = a ^ b
    return out


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def mode2_form1(lba, user, last):
    s = bytearray(RAW)
    s[0:12] = SYNC
    a = lba + 150
    s[12:16] = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
    submode = 0x08 | (0x81 if last else 0)  # data; end of record and file on the last sector
    s[16:24] = bytes([0, 0, submode, 0, 0, 0, submode, 0])
    s[24:24 + USER] = user
    s[0x818:0x81C] = edc(s[16:0x818])
    # ECC covers the header as zeros in Mode 2.
    body = bytearray(s[12:])
    body[0:4] = b"\0\0\0\0"
    p = ecc_block(body, 86, 24, 2, 86)
    body[0x810:0x810 + len(p)] = p
    q = ecc_block(body, 52, 43, 86, 88)
    s[0x81C:0x81C + len(p)] = p
    s[0x8C8:0x8C8 + len(q)] = q
    return bytes(s)


def publish(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--genisoimage", required=True)
    ap.add_argument("--chdman", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--volume-id", default="VELMORATH")
    ap.add_argument("--system-cnf")
    ap.add_argument("--file", action="append", default=[], help="SRC:DEST, DEST may name folders (A/B.EXE)")
    a = ap.parse_args()

    out = a.out_dir
    stage = os.path.join(out, a.name + ".stage")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    for spec in a.file:
        src, _, dest = spec.rpartition(":")
        if not src or not dest:
            sys.exit(f"--file {spec}: expected SRC:DEST")
        target = os.path.join(stage, *dest.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(src, target)
    if a.system_cnf:
        shutil.copyfile(a.system_cnf, os.path.join(stage, "SYSTEM.CNF"))

    iso = os.path.join(out, a.name + ".iso")
    subprocess.run([a.genisoimage, "-quiet", "-iso-level", "1", "-sysid", "PLAYSTATION", "-V", a.volume_id,
                    "-o", iso + ".tmp", stage], check=True)
    os.replace(iso + ".tmp", iso)
    shutil.rmtree(stage)

    with open(iso, "rb") as f:
        cooked = f.read()
    if len(cooked) % USER:
        sys.exit(f"{iso}: not a whole number of sectors")
    n = len(cooked) // USER
    raw = b"".join(mode2_form1(i, cooked[i * USER:(i + 1) * USER], i == n - 1) for i in range(n))
    bin_path = os.path.join(out, a.name + ".bin")
    cue_path = os.path.join(out, a.name + ".cue")
    publish(bin_path, raw)
    publish(cue_path, f'FILE "{a.name}.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'.encode())

    chd = os.path.join(out, a.name + ".chd")
    r = subprocess.run([a.chdman, "createcd", "-i", cue_path, "-o", chd + ".tmp", "-f"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        sys.exit(f"chdman failed for {cue_path}:\n{r.stdout}{r.stderr}")
    os.replace(chd + ".tmp", chd)


if __name__ == "__main__":
    main()
