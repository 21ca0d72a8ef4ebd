#!/usr/bin/env python3
"""Independent reference of the display colour tables: screen phosphors to sRGB / Display P3.

Textbook colour science: the RGB->XYZ matrix of a set of primaries follows from their
chromaticities and the white point (each primary's XYZ scaled so that RGB (1,1,1) is the white
with Y = 1); the conversion is target^-1 x source; output is encoded with the sRGB transfer
function. Writes one line per table: "table <kind> <strength> <gamut> <hex of 32768 RGB triples>".
"""
import sys

SCREENS = {
    # kind: (primaries R, G, B as (x, y), white level, black lift, gamma(strength))
    1: (((0.63, 0.34), (0.31, 0.595), (0.155, 0.07)), 0.92, 0.004, lambda s: 2.4 + 0.4 * s, 0.0),
    2: (((0.63, 0.34), (0.31, 0.595), (0.155, 0.07)), 0.90, 0.012, lambda s: 2.4 + 0.4 * s, 0.25),
    3: (((0.625, 0.34), (0.28, 0.595), (0.155, 0.07)), 0.95, 0.002, lambda s: 2.35, 0.0),
}
D65 = (0.3127, 0.3290)
SRGB = ((0.64, 0.33), (0.30, 0.60), (0.15, 0.06))
P3 = ((0.680, 0.320), (0.265, 0.690), (0.150, 0.060))


def solve(a, b):
    """Solves a x = b by Gauss-Jordan elimination with partial pivoting."""
    n = len(a)
    m = [list(a[i]) + [b[i]] for i in range(n)]
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(m[r][col]))
        m[col], m[piv] = m[piv], m[col]
        for r in range(n):
            if r != col:
                f = m[r][col] / m[col][col]
                m[r] = [m[r][k] - f * m[col][k] for k in range(n + 1)]
    return [m[i][n] / m[i][i] for i in range(n)]


def invert(a):
    cols = [solve(a, [1.0 if i == j else 0.0 for i in range(3)]) for j in range(3)]
    return [[cols[j][i] for j in range(3)] for i in range(3)]


def xyz(c):
    x, y = c
    return [x / y, 1.0, (1.0 - x - y) / y]


def rgb_to_xyz(prims):
    p = [[xyz(prims[c])[row] for c in range(3)] for row in range(3)]
    s = solve(p, xyz(D65))
    return [[p[row][c] * s[c] for c in range(3)] for row in range(3)]


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def srgb_oetf(v):
    return 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055


def table(kind, strength, gamut):
    prims, white, lift, gamma_of, default = SCREENS[kind]
    s = default if strength < 0 else min(strength, 1.0)
    gamma = gamma_of(s)
    m = matmul(invert(rgb_to_xyz(P3 if gamut == 1 else SRGB)), rgb_to_xyz(prims))
    out = bytearray()
    for i in range(32768):
        lin = [min((ch / 31.0) ** gamma * white, 1.0) for ch in (i & 31, (i >> 5) & 31, i >> 10)]
        for row in range(3):
            v = sum(m[row][k] * lin[k] for k in range(3))
            v = min(max(v, 0.0), 1.0) * (1.0 - lift) + lift
            e = srgb_oetf(v)
            out.append(0 if e < 0 else int(min(e, 1.0) * 255 + 0.5))
    return out


CASES = [(1, -1, 0), (1, -1, 1), (1, 0.5, 0), (1, 3, 0), (2, -1, 0), (2, -1, 1), (2, 0.1, 0), (3, -1, 0), (3, 0.7, 1)]

with open(sys.argv[1], "w") as f:
    for kind, strength, gamut in CASES:
        f.write(f"table {kind} {strength} {gamut} {table(kind, strength, gamut).hex()}\n")
