#!/usr/bin/env python3
"""A CRC-32-keyed pack of 500 replacements for the HD texture frame benchmark: the keys of the test
draw scenario's pack (which the guest program's draws match) and decoys up to 500, every file the same
256 x 256 picture made by ImageMagick.
Usage: make_hd_bench_pack.py <out dir> <scenario pack dir> <convert>
"""
import os
import shutil
import subprocess
import sys


def main():
    out, scenario, convert = sys.argv[1:4]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    pic = os.path.join(out, "pic.png.src")
    subprocess.run([convert, "-seed", "7", "-size", "256x256", "plasma:fractal", "png32:" + pic], check=True)
    names = sorted(n for n in os.listdir(scenario) if n.endswith(".png"))
    k = 0
    while len(names) < 500:
        names.append("%08X-%08X.png" % (0x10000000 + k * 7919, 0x20000000 + k))
        k += 1
    for n in names:
        shutil.copy(pic, os.path.join(out, n))
    os.remove(pic)


if __name__ == "__main__":
    main()
