#!/usr/bin/env python3
"""Fails when an ELF binary's initialised data section (.data) is larger than a bound: large
zero-filled tables belong in .bss, so that binaries do not carry them. Reads the ELF section
headers itself (ELF64, little-endian)."""
import struct
import sys


def sections(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path}: not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = headers[shstrndx][4]
    out = {}
    for h in headers:
        start = names_off + h[0]
        name = data[start:data.index(b"\0", start)].decode()
        out[name] = h[5]
    return out


def main():
    path, limit = sys.argv[1], int(sys.argv[2], 0)
    sizes = sections(path)
    data = sizes.get(".data", 0)
    print(f"{path}: .data {data} bytes, .bss {sizes.get('.bss', 0)} bytes (limit for .data {limit})")
    return 0 if data <= limit else 1


if __name__ == "__main__":
    sys.exit(main())
