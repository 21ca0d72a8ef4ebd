#!/usr/bin/env python3
"""Builds a bootable disc of guest files in three forms.

The files (SRC:DEST, DEST the name on the disc) and an optional SYSTEM.CNF go into an ISO9660 image
made by genisoimage (<name>.iso, 2,048-byte sectors). The same sectors are wrapped into raw
2,352-byte Mode 2 Form 1 sectors (cd_sectors.py) as <name>.bin with its cue sheet <name>.cue, and
chdman turns that cue sheet into <name>.chd. Outputs are written under
temporary names and renamed into place.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cd_sectors import USER, mode2_form1_sector  # noqa: E402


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
    raw = b"".join(mode2_form1_sector(i, cooked[i * USER:(i + 1) * USER], 0x89 if i == n - 1 else 0x08)
                   for i in range(n))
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
