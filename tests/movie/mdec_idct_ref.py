#!/usr/bin/env python3
"""Independent reference of the MDEC's two-pass fixed-point inverse DCT, written from the format's
arithmetic: pass 1 rounds each row product sum with +0x4000 and an arithmetic shift by 15 and keeps
the low 16 bits; pass 2 keeps the low 24 bits of its sum (shifted left by 8 in 32 bits), rounds with
+0x400000, shifts arithmetically by 23 and clamps to -128..127.

Writes a case file for the C++ test: per case a name line, then three lines of 64 integers: the
block (row-major), the stored matrix (stored[8a + b] = S[a][b]) and the expected samples.
Besides random blocks and matrices, the file holds blocks whose first-pass sums sit exactly on the
rounding boundary (low 15 bits 0x4000, and 0x3FFF), chosen so that the boundary reaches the output:
any other rounding constant or shift in the first pass changes at least one sample of them.
Usage: mdec_idct_ref.py OUT
"""
import random
import sys


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def s16(v):
    v &= 0xFFFF
    return v - (1 << 16) if v & 0x8000 else v


def idct(block, stored, pass1_round=0x4000, pass1_shift=15):
    S = [[stored[8 * a + b] for b in range(8)] for a in range(8)]
    B = [[block[8 * r + c] for c in range(8)] for r in range(8)]
    T = [[0] * 8 for _ in range(8)]
    for r in range(8):
        for j in range(8):
            total = s32(sum(B[r][k] * S[j][k] for k in range(8)))
            T[j][r] = s16(s32(total + pass1_round) >> pass1_shift)
    out = [0] * 64
    for j in range(8):
        for i in range(8):
            total = s32(sum(T[j][k] * S[i][k] for k in range(8)))
            v = s32(s32(total << 8) + 0x400000) >> 23
            out[8 * j + i] = max(-128, min(127, v))
    return out


# First-pass variants a changed rounding could give; every one must change some tie case.
VARIANTS = [(0, 15), (0x3FFF, 15), (0x4001, 15), (0x2000, 15), (0x7FFF, 15), (0x8000, 15), (0x2000, 14),
            (0x8000, 16)]


def tie_case(a, b, rest):
    """Column 0 of the matrix is a, the other columns `rest`; every block row holds b in column 0,
    so every first-pass sum is a * b and every first-pass value is the same."""
    stored = [a if k == 0 else rest for _ in range(8) for k in range(8)]
    block = [b if c == 0 else 0 for _ in range(8) for c in range(8)]
    return block, stored


def dc_tie_case(a, b):
    """DC only: column 0 of the matrix is a and the rest zero, the DC is b."""
    stored = [a if k == 0 else 0 for _ in range(8) for k in range(8)]
    block = [b] + [0] * 63
    return block, stored


def main():
    rng = random.Random(0x4D444543)
    cases = []
    # First-pass sums exactly on the boundary: 2048 x 8 = 0x4000 and 3 x 5461 = 0x3FFF, their
    # negatives, and larger multiples (0x4000 + 0x8000 k).
    for a, b, rest in [(2048, 8, 4095), (3, 5461, 4095), (-2048, 8, 4095), (2048, -8, -4096), (-5, 3277, 4095),
                       (3072, 16, 4095), (2048, 24, 2048), (1, 16383, 4095), (2, 8192, 4095)]:
        assert (a * b) % 0x8000 in (0x4000, 0x3FFF), (a, b)
        cases.append(('tie %d x %d, other columns %d' % (a, b, rest),) + tie_case(a, b, rest))
    # DC-only blocks on the boundary whose single first-pass value also reaches the output.
    # DC-only blocks: a first-pass value t off by one moves the output by a / 32768 at most, so the
    # output must sit next to its own rounding step, where round(t a / 32768) changes with t.
    # Sums of 0x4000 + 0x8000 k (a smaller constant gives t - 1) and one less (a larger constant
    # gives t + 1), three of each.
    for d, other in ((0, -1), (-1, 1)):
        found = 0
        for a in range(4095, 0, -7):
            for k in range(0, 2048):
                p = 0x4000 + 0x8000 * k + d
                if found >= 3 or p % a or p // a > 16383:
                    continue
                t = (p + 0x4000) >> 15
                if (t * a + 0x4000) >> 15 == ((t + other) * a + 0x4000) >> 15 or (t * a) >> 15 > 120:
                    continue
                block, stored = dc_tie_case(a, p // a)
                want = idct(block, stored)
                if any(idct(block, stored, r, s) != want for r, s in VARIANTS):
                    cases.append(('dc-only tie %d x %d' % (a, p // a), block, stored))
                    found += 1
        if found < 3:
            sys.exit('too few DC-only boundary cases')
    # The textbook DCT matrix (as games load it, shifted right by 3) on random blocks.
    import math
    dct = []
    for row in range(8):
        for col in range(8):
            c = math.sqrt(0.125) if row == 0 else 0.5
            dct.append(int(round(c * math.cos((2 * col + 1) * row * math.pi / 16) * 32768)) >> 3)
    stored_dct = [dct[8 * b + a] for a in range(8) for b in range(8)]
    for n in range(24):
        block = [0] * 64
        for _ in range(rng.randint(2, 64)):
            block[rng.randrange(64)] = rng.randint(-16384, 16383) if n % 3 == 0 else rng.randint(-600, 600)
        cases.append(('textbook matrix, random block %d' % n, block, stored_dct))
    # Random matrices and dense random blocks over the full ranges.
    for n in range(24):
        stored = [rng.randint(-4096, 4095) for _ in range(64)]
        block = [rng.randint(-16384, 16383) for _ in range(64)]
        cases.append(('random %d' % n, block, stored))

    # Every variant must be told apart by the file.
    for r, s in VARIANTS:
        if all(idct(b, m, r, s) == idct(b, m) for _, b, m in cases):
            sys.exit('no case tells first-pass rounding (%#x, %d) apart' % (r, s))
    with open(sys.argv[1], 'w') as f:
        for name, block, stored in cases:
            f.write(name + '\n')
            f.write(' '.join(map(str, block)) + '\n')
            f.write(' '.join(map(str, stored)) + '\n')
            f.write(' '.join(map(str, idct(block, stored))) + '\n')


if __name__ == '__main__':
    main()
