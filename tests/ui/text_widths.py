#!/usr/bin/python3
# Prints the expected advance widths of psx_ui_kit_test's text cases, measured with fontTools from the
# packaged DejaVu faces (hhea ascent/descent scale, hmtx advances, no kerning), the independent
# reference the kit's measuring is checked against; then those of faces a player put in the sans slot.
import struct
from fontTools.ttLib import TTFont

DIR = '/usr/share/fonts/truetype/dejavu/'
FACES = {0: 'DejaVuSans.ttf', 1: 'DejaVuSans-Bold.ttf', 2: 'DejaVuSansMono.ttf', 3: 'DejaVuSansMono-Bold.ttf',
         4: 'DejaVuSans.ttf'}
CASES = [(0, 13, "Quick save", 0.2), (1, 20, "SAVE STATES", 0.2), (2, 11, "2026-12-17  23:59", 1.0),
         (3, 10, "F7", 1.0), (1, 15, "Varkenhold", 0.2), (0, 26, "\u00dcn\u00efc\u00f6d\u00e9 \u00df \u20ac", 0.0),
         (3, 11, "SLOTS 01-03 OF 12", 2.0), (2, 40, "WWW iii", 0.5),
         (4, 18, "\u25b2\u25bc\u25c0\u25b6 \u2713", 0.0)]
OTHER_CASES = [('DejaVuSerif.ttf', 20, "Serif faces", 0.0), ('DejaVuSansCondensed-Oblique.ttf', 17, "Quick save", 0.2)]


def f32(v):
    return struct.unpack('f', struct.pack('f', v))[0]


def width(file, size, text, tracking):
    font = TTFont(DIR + file)
    scale = f32(size / (font['hhea'].ascent - font['hhea'].descent))
    cmap, hmtx = font.getBestCmap(), font['hmtx']
    return int(sum(hmtx[cmap.get(ord(ch), '.notdef')][0] * scale + tracking for ch in text) + 0.5)


def escaped(text):
    return text.encode('ascii', 'backslashreplace').decode()


for face, size, text, tracking in CASES:
    print('{%d, %d, "%s", %.1ff, %d},' % (face, size, escaped(text), tracking,
                                          width(FACES[face], size, text, tracking)))
for file, size, text, tracking in OTHER_CASES:
    print('{"%s", %d, "%s", %.1ff, %d},' % (file, size, escaped(text), tracking, width(file, size, text, tracking)))
