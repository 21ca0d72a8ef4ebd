"""Raw CD-ROM data sectors from 2,048-byte user data: sync, MSF header, Mode 1 or Mode 2 Form 1
layout, EDC and the P/Q ECC parity of ECMA-130. Shared by the guest disc builder and the drive
tests' fixture script."""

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


def add_ecc(sector):
    """P and Q parity over bytes 12..2075 (header included as it stands in `sector`)."""
    p = ecc_block(sector[12:12 + 2064], 86, 24, 2, 86)
    sector[0x81C:0x81C + 172] = p
    q = ecc_block(sector[12:12 + 2236], 52, 43, 86, 88)
    sector[0x8C8:0x8C8 + 104] = q


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def msf_header(lba, mode):
    a = lba + 150
    return bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), mode])


def mode1_sector(lba, user):
    s = bytearray(RAW)
    s[0:12] = SYNC
    s[12:16] = msf_header(lba, 1)
    s[16:2064] = user
    s[2064:2068] = edc(s[0:2064])
    add_ecc(s)
    return bytes(s)


def mode2_form1_sector(lba, user, submode=0x08):
    """submode 0x08 is data; 0x89 marks the last sector of a file and record as well."""
    s = bytearray(RAW)
    s[0:12] = SYNC
    sub = bytes([0, 0, submode, 0])
    s[16:20] = sub
    s[20:24] = sub
    s[24:2072] = user
    s[2072:2076] = edc(s[16:2072])
    # Mode 2 ECC is computed with a zero header, then the header is put back.
    add_ecc(s)
    s[12:16] = msf_header(lba, 2)
    return bytes(s)
