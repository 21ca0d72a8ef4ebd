#!/usr/bin/env python3
"""Writes a sample word file for gp0_replay: a 320x240 display with a filled background, Gouraud
triangles, a textured quad with a 4-bit CLUT texture, a shaded textured quad, semi-transparent
rectangles in the four blend modes, sprites and lines. Usage: gp0_replay_sample.py OUT"""
import sys


def v(x, y):
    return ((y & 0xFFFF) << 16) | (x & 0xFFFF)


def main():
    w = []
    gp1 = lambda x: w.append('gp1:%08x' % x)
    gp0 = lambda *xs: w.append(' '.join('%08x' % x for x in xs))
    gp1(0x00000000)              # reset
    gp1(0x08000001)              # 320 wide, NTSC, 15-bit
    gp1(0x05000000)              # display area at (0, 0)
    gp1(0x06000000 | 608 | (608 + 320 * 8) << 12)
    gp1(0x07000000 | 16 | (16 + 240) << 10)
    gp1(0x03000000)              # display on
    gp0(0xE3000000)                          # draw area (0,0)-(319,239)
    gp0(0xE4000000 | 239 << 10 | 319)
    gp0(0xE5000000)
    gp0(0x02402010, v(0, 0), v(320, 240))    # background fill
    # 16x16 4-bit texture at (640, 0): a checker of four indices, and its CLUT at (640, 256).
    gp0(0xA0000000, v(640, 0), v(4, 16))
    words = []
    for y in range(16):
        row = []
        for x in range(16):
            row.append(1 + ((x // 4 + y // 4) & 1) + 2 * ((x // 8) ^ (y // 8)))
        for k in range(0, 16, 4):
            words.append(row[k] | row[k + 1] << 4 | row[k + 2] << 8 | row[k + 3] << 12)
    for k in range(0, len(words), 2):
        gp0(words[k] | words[k + 1] << 16)
    clut = [0x0000, 0x7FFF, 0x001F, 0x03E0, 0x7C00 | 0x8000] + [0] * 11
    gp0(0xA0000000, v(640, 256), v(16, 1))
    for k in range(0, 16, 2):
        gp0(clut[k] | clut[k + 1] << 16)
    clut_word = (256 << 6) | (640 // 16)
    page = 10  # x 640, 4-bit
    # Gouraud triangles and a Gouraud quad.
    gp0(0x300000FF, v(10, 10), 0x0000FF00, v(150, 30), 0x00FF0000, v(40, 200))
    gp0(0x38FFFFFF, v(170, 10), 0x00000000, v(310, 10), 0x000080FF, v(170, 110), 0x00FF8000, v(310, 110))
    # Textured quad (the texture repeated 4 times by u/v 0..63 under a texture window).
    gp0(0xE2000000 | 0x1E | 0x1E << 5)
    gp0(0x2C808080, v(60, 120), clut_word << 16 | 0x0000, v(160, 130), page << 16 | 0x003F,
        v(50, 230), 0x3F00, v(170, 220), 0x3F3F)
    gp0(0xE2000000)
    # Shaded textured quad, texels with bit 15 blended (mode 1 from the page).
    gp0(0x3E4040FF, v(180, 130), clut_word << 16 | 0x0000, 0x0040FF40, v(300, 125), (page | 1 << 5) << 16 | 0x000F,
        0x00FF4040, v(185, 230), 0x0F00, 0x00FFFFFF, v(305, 235), 0x0F0F)
    # Semi-transparent rectangles in the four modes (mode from the E1 page).
    for mode in range(4):
        gp0(0xE1000000 | mode << 5 | page)
        gp0(0x62FF8040, v(100 + mode * 30, 60), v(40, 40))
    # Sprites: 1:1 textured rectangle.
    gp0(0xE1000000 | page)
    gp0(0x64808080, v(8, 205), clut_word << 16, v(16, 16))
    gp0(0x64808080, v(26, 205), clut_word << 16 | 0x0404, v(16, 16))
    # Lines: flat and shaded, and a shaded polyline.
    gp0(0x4000FFFF, v(0, 0), v(319, 239))
    gp0(0x500000FF, v(0, 239), 0x00FF0000, v(319, 0))
    gp0(0x58FFFFFF, v(10, 115), 0x000000FF, v(60, 100), 0x0000FF00, v(110, 115), 0x55555555)
    with open(sys.argv[1], 'w') as f:
        f.write('# gp0_replay sample scene\n')
        f.write('\n'.join(w) + '\n')


if __name__ == '__main__':
    main()
