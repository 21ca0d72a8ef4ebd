#!/usr/bin/env python3
"""Independent reference of the native-wide projective draw of the floor scene (wide_guest/): where
each pixel of the 16:9 native-wide picture lands and which texel it shows, written from the drawing
rules rather than from the renderer's code.

A vertex projected by the GTE with projection distance H and screen offset 0 is, in homogeneous form,
(x H + w ox, y H + w oy, w) with w its depth and (ox, oy) the drawing offset; the floor quad is drawn
as the triangles of its corners (0, 1, 2) and (1, 2, 3). As on the console, pixel (x, y) is sampled
at the point (x, y). With perspective-correct texturing a pixel shows the texel of the floor point
seen through that point; without it each triangle is first clipped against w >= 1 and the drawing
bounds (Sutherland-Hodgman, every component interpolated at t = d0 / (d0 - d1)), split as a fan, and
each piece's texel coordinates are interpolated linearly across the screen. Pixels within 1.5 pixels
of an edge, or whose texel coordinates lie within half a texel of a block boundary, are left open.

Writes, per case, "case NAME" and then one line per row of the wide picture with a letter per pixel:
r red texel, g green texel, b the blue mark, n neither red nor green (nothing of the floor), . open.
Usage: wide_projective_ref.py SCENE_HEADER OUT
"""
import math
import re
import sys


def read_scene(path):
    scene = {}
    for line in open(path):
        m = re.match(r'\s*#define\s+(\w+)\s+(-?\d+)', line)
        if m:
            scene[m.group(1)] = int(m.group(2))
    return scene


S = read_scene(sys.argv[1])
H = S['SCENE_H']
OX, OY = S['SCENE_OFFSET_X'], S['SCENE_OFFSET_Y']
FY, FX, FAR, NEAR = S['FLOOR_Y'], S['FLOOR_HALF'], S['FLOOR_FAR'], S['FLOOR_NEAR']
TMAX = S['TEX_SIZE'] - 1
BLOCK = S['TEX_BLOCK']

# 16:9 native-wide over a 320 x 240 display: the per-side offset ((3 num - 4 den) w + 4 den) / (8 den).
DISP_W, DISP_H = 320, 240
NUM, DEN = 16, 9
SIDE = ((3 * NUM - 4 * DEN) * DISP_W + 4 * DEN) // (8 * DEN)
WIDE_W = DISP_W + 2 * SIDE

# The corners: view-space position and texel coordinates, in the packet's order.
CORNERS = [((-FX, FY, FAR), (0, 0)), ((FX, FY, FAR), (TMAX, 0)),
           ((-FX, FY, NEAR), (0, TMAX)), ((FX, FY, NEAR), (TMAX, TMAX))]


def homogeneous(c):
    (x, y, z), (u, v) = c
    w = float(z)
    return [x * H + w * OX, y * H + w * OY, w, float(u), float(v)]


# Drawing bounds: the drawing area (0..319, 0..239) one pixel out, widened over the whole wide surface.
LEFT = min(0, -SIDE) - 1
RIGHT = max(DISP_W - 1 + 1, WIDE_W - SIDE) + 1
TOP, BOTTOM = 0 - 1, DISP_H - 1 + 1


def plane(p, v):
    xw, yw, w = v[0], v[1], v[2]
    return [w - 1.0, xw - LEFT * w, RIGHT * w - xw, yw - TOP * w, BOTTOM * w - yw][p]


def clip(tri):
    poly = [list(v) for v in tri]
    for p in range(5):
        out = []
        n = len(poly)
        for i in range(n):
            v0, v1 = poly[i], poly[(i + 1) % n]
            d0, d1 = plane(p, v0), plane(p, v1)
            if d0 >= 0.0:
                out.append(v0)
            if (d0 >= 0.0) != (d1 >= 0.0):
                t = d0 / (d0 - d1)
                out.append([a + (b - a) * t for a, b in zip(v0, v1)])
        poly = out
        if not poly:
            break
    return poly


def screen(v):
    return (v[0] / v[2], v[1] / v[2])


def edge_distance(p, a, b):
    """Signed distance of p from the line a->b (positive on the left)."""
    ex, ey = b[0] - a[0], b[1] - a[1]
    return (ex * (p[1] - a[1]) - ey * (p[0] - a[0])) / math.hypot(ex, ey)


def inside_depth(p, poly):
    """Smallest distance of p inside a convex polygon (negative outside), whatever its winding."""
    n = len(poly)
    area = sum(poly[i][0] * poly[(i + 1) % n][1] - poly[(i + 1) % n][0] * poly[i][1] for i in range(n))
    sign = 1.0 if area > 0 else -1.0
    return min(sign * edge_distance(p, poly[i], poly[(i + 1) % n]) for i in range(n))


def texel_letter(u, v):
    near = lambda t: abs(t / BLOCK - round(t / BLOCK)) * BLOCK < 0.5
    if near(u) or near(v) or u < 0.5 or v < 0.5 or u > TMAX + 0.5 or v > TMAX + 0.5:
        return '.'
    return 'r' if ((int(u) // BLOCK + int(v) // BLOCK) & 1) == 0 else 'g'


def floor_perspective(p):
    """The floor point seen through screen point p, as texel coordinates."""
    z = FY * H / (p[1] - OY)
    x = (p[0] - OX) * z / H
    return (x + FX) / (2 * FX) * TMAX, (FAR - z) / (FAR - NEAR) * TMAX


def affine_pieces():
    verts = [homogeneous(c) for c in CORNERS]
    pieces = []
    for tri in ((0, 1, 2), (1, 2, 3)):
        poly = clip([verts[i] for i in tri])
        for k in range(1, len(poly) - 1):
            pieces.append([poly[0], poly[k], poly[k + 1]])
    return pieces


def affine_uv(p, piece):
    (x0, y0), (x1, y1), (x2, y2) = (screen(v) for v in piece)
    det = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
    l1 = ((p[0] - x0) * (y2 - y0) - (x2 - x0) * (p[1] - y0)) / det
    l2 = ((x1 - x0) * (p[1] - y0) - (p[0] - x0) * (y1 - y0)) / det
    l0 = 1.0 - l1 - l2
    return tuple(l0 * piece[0][k] + l1 * piece[1][k] + l2 * piece[2][k] for k in (3, 4))


def mark_letter(p):
    inside = S['MARK_X0'] + 1 <= p[0] <= S['MARK_X1'] - 1 and S['MARK_Y0'] + 1 <= p[1] <= S['MARK_Y1'] - 1
    near = S['MARK_X0'] - 1 <= p[0] <= S['MARK_X1'] + 1 and S['MARK_Y0'] - 1 <= p[1] <= S['MARK_Y1'] + 1
    return 'b' if inside else '.' if near else None


def picture(mode):
    outline = [screen(homogeneous(CORNERS[i])) for i in (0, 1, 3, 2)]
    pieces = affine_pieces()
    rows = []
    for row in range(DISP_H):
        line = []
        for col in range(WIDE_W):
            p = (float(col - SIDE), float(row))
            mark = mark_letter(p)
            if mark:
                line.append(mark)
                continue
            depth = inside_depth(p, outline)
            if abs(depth) < 1.5:
                line.append('.')
            elif depth < 0 or mode == 'off':
                line.append('n')
            elif mode == 'perspective':
                line.append(texel_letter(*floor_perspective(p)))
            else:
                inner = [(inside_depth(p, [screen(v) for v in pc]), pc) for pc in pieces]
                best = max(inner, key=lambda e: e[0])
                line.append(texel_letter(*affine_uv(p, best[1])) if best[0] >= 1.5 else '.')
        rows.append(''.join(line))
    return rows


with open(sys.argv[2], 'w') as out:
    out.write('wide %d %d\n' % (WIDE_W, SIDE))
    for mode in ('perspective', 'affine', 'off'):
        out.write('case %s\n' % mode)
        out.write('\n'.join(picture(mode)) + '\n')
