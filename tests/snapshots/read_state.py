#!/usr/bin/env python3
"""Independent reader of a savestate file: parses the header and section table with struct, inflates
each compressed section with zlib and compares it byte for byte with the same section of a raw
(uncompressed) state of the same moment. Prints one line per section; exit 0 when all match."""
import struct
import sys
import zlib


def sections(blob):
    magic, version, bios, entry, cg_hash, abi, cg_ver, count, cookie = struct.unpack_from("<9I", blob, 0)
    if magic != 0x50535842:
        raise SystemExit("bad magic %08X" % magic)
    pos, out = 36, []
    for _ in range(count):
        sid, flag, length = struct.unpack_from("<IIQ", blob, pos)
        pos += 16
        payload = blob[pos:pos + length]
        if len(payload) != length:
            raise SystemExit("section %d truncated" % sid)
        pos += length
        if flag == 1:
            (ulen,) = struct.unpack_from("<I", payload, 0)
            data = zlib.decompress(payload[4:])
            if len(data) != ulen:
                raise SystemExit("section %d inflates to %d, header says %d" % (sid, len(data), ulen))
        elif flag == 0:
            data = payload
        else:
            raise SystemExit("section %d has flag %d" % (sid, flag))
        out.append((sid, flag, data))
    return (version, count, cookie), out


def main():
    packed = open(sys.argv[1], "rb").read()
    raw = open(sys.argv[2], "rb").read()
    head_p, secs_p = sections(packed)
    head_r, secs_r = sections(raw)
    if head_p != head_r or len(secs_p) != len(secs_r):
        raise SystemExit("headers differ: %r %r" % (head_p, head_r))
    compressed = 0
    for (ip, fp, dp), (ir, fr, dr) in zip(secs_p, secs_r):
        if ip != ir or dp != dr or fr != 0:
            raise SystemExit("section %d differs from the raw form" % ip)
        compressed += fp
        print("section %d flag %d %d bytes ok" % (ip, fp, len(dp)))
    print("%d sections, %d compressed, all equal" % (len(secs_p), compressed))


if __name__ == "__main__":
    main()
