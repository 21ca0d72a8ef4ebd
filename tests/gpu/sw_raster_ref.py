#!/usr/bin/env python3
"""Independent reference of the software rasteriser's pixel rules, written from the hardware rules
(32.32 edges with the 0xFFFFF800 start fraction, top-left fill, single-precision attribute
interpolation, CLUT fetch and texture window, modulation, blend modes, mask bits).

Writes a scene file: each scene is a list of operations for the C++ test to replay through the
rasteriser, followed by the expected VRAM words of a region. Usage: sw_raster_ref.py OUT
"""
import random
import struct
import sys

W, H = 1024, 512


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def trunc(x):
    return int(x)  # toward zero


def cdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


class Ref:
    def __init__(self):
        self.vram = [0] * (W * H)
        self.clip = (0, 0, 1023, 511)
        self.semi = 0
        self.mode = 0
        self.mask_set = 0
        self.mask_check = 0
        self.tw = (0, 0, 0, 0)
        self.mod = (16, 16, 16)
        self.raw = 0
        self.ops = []

    # ---- state ----
    def set_semi(self, e, m):
        self.semi, self.mode = e, m & 3
        self.ops.append('semi %d %d' % (e, m))

    def set_mask(self, s, c):
        self.mask_set, self.mask_check = s, c
        self.ops.append('mask %d %d' % (s, c))

    def set_mod(self, r, g, b, raw):
        self.mod = (r >> 3, g >> 3, b >> 3)
        self.raw = raw
        self.ops.append('mod %d %d %d %d' % (r, g, b, raw))

    def set_window(self, v):
        self.tw = (v & 31, (v >> 5) & 31, (v >> 10) & 31, (v >> 15) & 31)
        self.ops.append('window %d' % v)

    def set_area(self, x1, y1, x2, y2):
        self.clip = (x1, y1, x2, y2)
        self.ops.append('area %d %d %d %d' % (x1, y1, x2, y2))

    def poke(self, x, y, v):
        self.vram[(y & 511) * W + (x & 1023)] = v
        self.ops.append('poke %d %d %d' % (x, y, v))

    # ---- pixel rules ----
    @staticmethod
    def blend(b, f, mode):
        out = 0
        for sh in (0, 5, 10):
            bc, fc = (b >> sh) & 31, (f >> sh) & 31
            if mode == 0:
                c = (bc + fc) >> 1
            elif mode == 1:
                c = min(bc + fc, 31)
            elif mode == 2:
                c = max(bc - fc, 0)
            else:
                c = min(bc + (fc >> 2), 31)
            out |= c << sh
        return out

    def inside(self, x, y):
        x1, y1, x2, y2 = self.clip
        return 0 <= x < W and 0 <= y < H and x1 <= x <= x2 and y1 <= y <= y2

    def put(self, x, y, c, blend):
        if not self.inside(x, y):
            return
        i = y * W + x
        d = self.vram[i]
        if self.mask_check and d & 0x8000:
            return
        if blend:
            c = self.blend(d, c, self.mode)
        self.vram[i] = c | (0x8000 if self.mask_set else 0)

    def texel(self, u, v, page, cx, cy):
        mx, my, ox, oy = self.tw
        if mx or my:
            u = (u & ~(mx * 8)) | ((ox & mx) << 3)
            v = (v & ~(my * 8)) | ((oy & my) << 3)
        bx = (page & 15) * 64
        by = 256 if page & 16 else 0
        row = (v + by) & 511
        depth = (page >> 7) & 3
        if depth >= 2:
            return self.vram[row * W + ((bx + u) & 1023)]
        if depth == 1:
            w = self.vram[row * W + ((bx + u // 2) & 1023)]
            idx = (w >> (8 * (u & 1))) & 0xFF
        else:
            w = self.vram[row * W + ((bx + u // 4) & 1023)]
            idx = (w >> (4 * (u & 3))) & 0xF
        return self.vram[(cy & 511) * W + ((cx + idx) & 1023)]

    def put_textured(self, x, y, t, fr, fg, fb, raw):
        if not self.inside(x, y) or t == 0:
            return
        i = y * W + x
        d = self.vram[i]
        if self.mask_check and d & 0x8000:
            return
        if raw:
            c = t & 0x7FFF
        else:
            c = 0
            for sh, f in ((0, fr), (5, fg), (10, fb)):
                m = f * ((t >> sh) & 31)
                c |= (31 if m >= 496 else m >> 4) << sh
        if t & 0x8000 and self.semi:
            c = self.blend(d, c, self.mode)
        # The console stores the texel's STP bit with the pixel, besides the mask-set bit.
        self.vram[i] = c | (t & 0x8000) | (0x8000 if self.mask_set else 0)

    # ---- triangles ----
    def triangle(self, verts, kind, shade):
        """verts: list of (x, y, attrs); kind 'flat'/'gouraud'/'float'; shade(x, y, attrs)."""
        v = sorted(verts, key=lambda p: p[1])
        (xt, yt, at), (xm, ym, am), (xb, yb, ab) = v
        if yt == yb:
            return

        def edge(xa, ya, xb2, yb2):
            dy = yb2 - ya
            dx = xb2 - xa
            base = xa * (1 << 32) + 0xFFFFF800
            step = 0
            if dy > 0:
                r = dy - 1 if dx > 0 else (0 if dx == 0 else -(dy - 1))
                step = cdiv(dx * (1 << 32) + r, dy)
            return base, step, ya, dy

        def ex(e, y):
            return (e[0] + e[1] * (y - e[2])) >> 32

        def eattr(a, b, t):
            if kind == 'gouraud':
                return [a[i] + trunc(f32(f32(b[i] - a[i]) * t)) for i in range(len(a))]
            return [f32(a[i] + f32(f32(b[i] - a[i]) * t)) for i in range(len(a))]

        lng = edge(xt, yt, xb, yb)
        top = edge(xt, yt, xm, ym)
        bot = edge(xm, ym, xb, yb)
        x1, y1, x2, y2 = self.clip
        for y in range(yt, yb):
            if y < y1 or y > y2 or y < 0:
                continue
            if y < ym:
                se, sa, sb = top, at, am
            else:
                se, sa, sb = bot, am, ab
            xl, xs = ex(lng, y), ex(se, y)
            la = eattr(at, ab, f32((y - yt) / (yb - yt)))
            sat = eattr(sa, sb, f32((y - se[2]) / max(se[3], 1)))
            if xl <= xs:
                left, right, L, R = xl, xs, la, sat
            else:
                left, right, L, R = xs, xl, sat, la
            for x in range(max(left, x1), min(right, x2 + 1)):
                f = f32((x - left) / (right - left if right != left else 1))
                if kind == 'gouraud':
                    attrs = [min(max(L[i] + trunc(f32(f * float(R[i] - L[i]))), 0), 31) for i in range(3)]
                else:
                    attrs = [f32(L[i] + f32(f32(R[i] - L[i]) * f)) for i in range(len(L))]
                shade(x, y, attrs)

    def gouraud(self, x0, y0, c0, x1, y1, c1, x2, y2, c2):
        self.ops.append('gouraud %d %d %d %d %d %d %d %d %d' % (x0, y0, c0, x1, y1, c1, x2, y2, c2))

        def ch(c):
            return [c & 31, (c >> 5) & 31, (c >> 10) & 31]

        def shade(x, y, a):
            self.put(x, y, a[0] | a[1] << 5 | a[2] << 10, self.semi)

        self.triangle([(x0, y0, ch(c0)), (x1, y1, ch(c1)), (x2, y2, ch(c2))], 'gouraud', shade)

    def textured(self, vs, cx, cy, page, q=None):
        """q: perspective weights of the three vertices (all above 0), or None for affine."""
        if q is not None:
            q = [f32(x) for x in q]
            self.ops.append('persp %.9g %.9g %.9g' % tuple(q))
        self.ops.append('tex ' + ' '.join('%d %d %d %d' % p for p in vs) + ' %d %d %d' % (cx, cy, page))
        (x0, y0, _, _), (x1, y1, _, _), (x2, y2, _, _) = vs
        if (x1 - x0) * (y2 - y0) == (x2 - x0) * (y1 - y0):
            return
        eps = f32(1e-12)

        def shade(x, y, a):
            u, v = a[0], a[1]
            if q is not None and a[2] > eps:
                u, v = f32(a[3] / a[2]), f32(a[4] / a[2])
            t = self.texel(trunc(u) & 255, trunc(v) & 255, page, cx, cy)
            self.put_textured(x, y, t, self.mod[0], self.mod[1], self.mod[2], self.raw)

        def attrs(i, p):
            u, v = float(p[2]), float(p[3])
            if q is None:
                return [u, v, 0.0, 0.0, 0.0]
            return [u, v, q[i], f32(u * q[i]), f32(v * q[i])]

        self.triangle([(p[0], p[1], attrs(i, p)) for i, p in enumerate(vs)], 'float', shade)

    def shaded_textured(self, vs, cx, cy, page, raw):
        self.ops.append('stex ' + ' '.join('%d %d %d %d %d' % p for p in vs) + ' %d %d %d %d' % (cx, cy, page, raw))
        (x0, y0, _, _, _), (x1, y1, _, _, _), (x2, y2, _, _, _) = vs
        if (x1 - x0) * (y2 - y0) == (x2 - x0) * (y1 - y0):
            return

        def ch(c):
            return 0 if c < 1 else (31 if c > 30 else trunc(c))

        def shade(x, y, a):
            t = self.texel(trunc(a[0]) & 255, trunc(a[1]) & 255, page, cx, cy)
            self.put_textured(x, y, t, ch(a[2]), ch(a[3]), ch(a[4]), raw)

        def attrs(p):
            c = p[4]
            return [float(p[2]), float(p[3]), float((c >> 3) & 31), float((c >> 11) & 31), float((c >> 19) & 31)]

        self.triangle([(p[0], p[1], attrs(p)) for p in vs], 'float', shade)

    def scaled_rect(self, x, y, w, h, u0, v0, u1, v1, cx, cy, page):
        self.ops.append('srect %d %d %d %d %d %d %d %d %d %d %d' % (x, y, w, h, u0, v0, u1, v1, cx, cy, page))
        for i in range(h):
            tv = v0 + cdiv((v1 - v0) * i, h)
            for j in range(w):
                tu = u0 + cdiv(j * (u1 - u0), w)
                t = self.texel(tu & 255, tv & 255, page, cx, cy)
                self.put_textured(x + j, y + i, t, self.mod[0], self.mod[1], self.mod[2], self.raw)

    def expect(self, x, y, w, h):
        self.ops.append('expect %d %d %d %d' % (x, y, w, h))
        for i in range(h):
            self.ops.append(' '.join('%04x' % self.vram[(y + i) * W + x + j] for j in range(w)))


def texture_4bit(r, rng, bx, rows, words):
    for yy in range(rows):
        for xx in range(words):
            r.poke(bx + xx, yy, rng.randrange(0, 65536))


def clut(r, rng, cx, cy, n, semi_share):
    for i in range(n):
        c = rng.randrange(1, 0x8000)
        if rng.random() < semi_share:
            c |= 0x8000
        r.poke(cx + i, cy, c)
    r.poke(cx, cy, 0)  # index 0 transparent


def background(r, rng, x, y, w, h, mask_share=0.0):
    for yy in range(y, y + h):
        for xx in range(x, x + w):
            c = rng.randrange(0, 0x8000)
            if rng.random() < mask_share:
                c |= 0x8000
            r.poke(xx, yy, c)


def main():
    rng = random.Random(20261216)
    scenes = []

    r = Ref()
    r.gouraud(10, 5, 0x001F, 60, 30, 0x03E0, 25, 50, 0x7C00)
    r.gouraud(70, 2, 0x7FFF, 63, 40, 0x0000, 90, 20, 0x4210)
    r.expect(0, 0, 96, 56)
    scenes.append(('gouraud_pair', r))

    r = Ref()
    texture_4bit(r, rng, 128, 32, 8)
    clut(r, rng, 0, 480, 16, 0.0)
    r.set_mod(200, 100, 60, 0)
    r.textured([(100, 10, 0, 0), (150, 22, 31, 3), (112, 58, 5, 31)], 0, 480, 2)
    r.expect(96, 8, 60, 52)
    scenes.append(('textured_4bit_clut_modulated', r))

    r = Ref()
    background(r, rng, 200, 100, 48, 40)
    for yy in range(32):
        for xx in range(16):
            r.poke(320 + xx, 256 + yy, rng.randrange(0, 65536))
    clut(r, rng, 16, 490, 256, 0.3)
    r.set_semi(1, 1)
    r.set_mask(1, 0)
    # 8-bit page at x 320 (page 5), y 256.
    r.shaded_textured([(204, 102, 1, 2, 0x10F080), (244, 110, 30, 0, 0x808080), (210, 138, 12, 31, 0xF01008)],
                      16, 490, 5 | 16 | (1 << 7), 0)
    r.expect(200, 100, 48, 40)
    scenes.append(('shaded_textured_8bit_semi_mask_set', r))

    r = Ref()
    background(r, rng, 300, 300, 40, 40, 0.25)
    for yy in range(64):
        for xx in range(64):
            r.poke(512 + xx, yy, rng.randrange(1, 0x10000))
    r.set_mask(0, 1)
    r.set_window(0x1C | (0x04 << 5) | (0x05 << 10) | (0x04 << 15))
    r.textured([(305, 338, 0, 60), (338, 333, 63, 50), (320, 301, 30, 0)], 0, 0, 8 | (2 << 7))
    r.expect(300, 300, 40, 40)
    scenes.append(('textured_15bit_window_mask_check', r))

    r = Ref()
    texture_4bit(r, rng, 640, 32, 8)
    clut(r, rng, 32, 500, 16, 0.5)
    r.set_semi(1, 2)
    r.scaled_rect(400, 400, 37, 23, 20, 2, 1, 30, 32, 500, 10)
    r.expect(400, 400, 37, 23)
    scenes.append(('scaled_rect_mirrored_subtract', r))

    r = Ref()
    for yy in range(64):
        for xx in range(64):
            r.poke(768 + xx, 256 + yy, 0x0421 * ((xx // 4 + yy // 4) % 31 + 1))
    # A perspective quad (far edge at the top), 15-bit page at (768, 256).
    page = 12 | 16 | (2 << 7)
    r.textured([(520, 10, 0, 0), (580, 10, 63, 0), (500, 70, 0, 63)], 0, 0, page, q=[0.25, 0.25, 1.0])
    r.textured([(500, 70, 0, 63), (580, 10, 63, 0), (600, 70, 63, 63)], 0, 0, page, q=[1.0, 0.25, 1.0])
    r.expect(496, 8, 108, 64)
    scenes.append(('textured_perspective_quad', r))

    # Many triangles of every kind over random state, at the right edge of VRAM too, so that spans
    # of every length and position (partial groups, groups cut by the row's end) meet every blend
    # mode, mask rule, texture depth, window and modulation.
    for name, (ax, ay) in (('random_mix', (600, 300)), ('random_mix_right_edge', (944, 200))):
        r = Ref()
        background(r, rng, ax, ay, 80, 64, 0.2)
        pages = []
        for depth, bx, words in ((0, 256, 16), (1, 320, 32), (2, 384, 64)):
            for yy in range(64):
                for xx in range(words):
                    w = rng.randrange(0, 0x10000)
                    if depth == 2 and rng.random() < 0.1:
                        w = 0
                    r.poke(bx + xx, 256 + yy, w)
            pages.append((bx // 64) | 16 | (depth << 7))
        clut(r, rng, 0, 500, 256, 0.3)
        for k in range(90):
            kind = rng.choice(('gouraud', 'tex', 'tex', 'persp', 'stex', 'stex'))
            r.set_semi(rng.randrange(2), rng.randrange(4))
            r.set_mask(rng.randrange(2), int(rng.random() < 0.3))
            if rng.random() < 0.25:
                r.set_window(rng.randrange(32) | rng.randrange(32) << 5 | rng.randrange(32) << 10 |
                             rng.randrange(32) << 15)
            else:
                r.set_window(0)
            neutral = rng.random() < 0.3
            r.set_mod(128 if neutral else rng.randrange(256), 128 if neutral else rng.randrange(256),
                      128 if neutral else rng.randrange(256), int(rng.random() < 0.2))
            if rng.random() < 0.3:
                r.set_area(ax + rng.randrange(20), ay + rng.randrange(16), ax + 60 + rng.randrange(40),
                           ay + 48 + rng.randrange(16))
            else:
                r.set_area(0, 0, 1023, 511)
            span = rng.choice((6, 20, 48, 90))
            cx, cy = ax + rng.randrange(-10, 80), ay + rng.randrange(-10, 64)
            pts = [(cx + rng.randrange(-span // 2, span // 2 + 1), cy + rng.randrange(-span // 2, span // 2 + 1))
                   for _ in range(3)]
            uv = [(rng.randrange(64), rng.randrange(64)) for _ in range(3)]
            page = rng.choice(pages)
            if kind == 'gouraud':
                r.gouraud(pts[0][0], pts[0][1], rng.randrange(0x8000), pts[1][0], pts[1][1], rng.randrange(0x8000),
                          pts[2][0], pts[2][1], rng.randrange(0x8000))
            elif kind == 'stex':
                # Components near the ends of the range too, where the factor rules clamp.
                def colour():
                    return sum(rng.choice((0, 7, 8, 0x80, 0xF0, 0xF8, 0xFF, rng.randrange(256))) << sh
                               for sh in (0, 8, 16))
                r.shaded_textured([(p[0], p[1], t[0], t[1], colour()) for p, t in zip(pts, uv)],
                                  0, 500, page, int(rng.random() < 0.2))
            else:
                q = [rng.uniform(0.2, 2.0) for _ in range(3)] if kind == 'persp' else None
                r.textured([(p[0], p[1], t[0], t[1]) for p, t in zip(pts, uv)], 0, 500, page, q=q)
        r.expect(ax, ay, min(80, 1024 - ax), 64)
        scenes.append((name, r))

    with open(sys.argv[1], 'w') as out:
        for name, sc in scenes:
            out.write('scene %s\n' % name)
            for op in sc.ops:
                out.write(op + '\n')
            out.write('end\n')


if __name__ == '__main__':
    main()
