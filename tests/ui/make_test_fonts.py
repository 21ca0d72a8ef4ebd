#!/usr/bin/python3
# Makes small TrueType fonts with fontTools (Debian's python3-fonttools) for the drawing kit's font
# tests and the seeds of fuzz/fuzz_ui_font: rectangles, curves that start off the curve, a composite
# glyph, a composite of a composite, a scaled part, each character map format stb_truetype reads, and
# maps of formats 6, 0 and 12 that end the file exactly, each beside one cut a byte short.
#     /usr/bin/python3 tests/ui/make_test_fonts.py OUT_DIR
# The tests' expected pixels follow from the outlines below (1000 units to the em, ascent 800,
# descent -200, so a size of 100 pixels is 0.1 pixel a unit).
import io
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
from fontTools.ttLib.ttCollection import TTCollection

OUT = sys.argv[1]

# 'A' is the rectangle x 100..500, y 0..700; 'B' is 'A' moved 200 right; 'C' is 'B' moved 100 down.
RECT_A = [(100, 0), (100, 700), (500, 700), (500, 0)]
ADVANCES = {".notdef": 500, "space": 300, "A": 600, "B": 800, "C": 800, "O": 700, "S": 400, "smile": 900}


def rect(points):
    pen = TTGlyphPen(None)
    pen.moveTo(points[0])
    for p in points[1:]:
        pen.lineTo(p)
    pen.closePath()
    return pen


def glyphs():
    out = {}
    pen = rect([(50, 0), (50, 700), (450, 700), (450, 0)])
    pen.moveTo((100, 50))
    pen.lineTo((400, 50))
    pen.lineTo((400, 650))
    pen.lineTo((100, 650))
    pen.closePath()
    out[".notdef"] = pen.glyph()
    out["space"] = TTGlyphPen(None).glyph()
    out["A"] = rect(RECT_A).glyph()
    # A ring of quadratic pieces given only by off-curve points: its contour starts off the curve.
    pen = TTGlyphPen(None)
    pen.qCurveTo((350, 700), (650, 350), (350, 0), (50, 350), None)
    pen.closePath()
    out["O"] = pen.glyph()
    pen = TTGlyphPen(None)
    pen.moveTo((100, -150))
    pen.qCurveTo((450, -150), (450, 300), (800, 300))
    pen.lineTo((800, 750))
    pen.lineTo((100, 750))
    pen.closePath()
    out["smile"] = pen.glyph()
    return out


def add_composites(glyph_set):
    for name, base, matrix in (("B", "A", (1, 0, 0, 1, 200, 0)), ("C", "B", (1, 0, 0, 1, 0, -100)),
                               ("S", "A", (0.5, 0, 0, 0.75, 10, 20))):
        pen = TTGlyphPen(glyph_set)
        pen.addComponent(base, matrix)
        glyph_set[name] = pen.glyph()


def build(cmap):
    order = [".notdef", "space", "A", "B", "C", "O", "S", "smile"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    everything = glyphs()
    add_composites(everything)
    fb.setupGlyf(everything)
    metrics = {}
    glyf = fb.font["glyf"]
    for name in order:
        metrics[name] = (ADVANCES[name], getattr(glyf[name], "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Velmorath Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    return fb.font


BMP = {0x20: "space", 0x41: "A", 0x42: "B", 0x43: "C", 0x4F: "O", 0x53: "S"}


def only_subtable(font, fmt, platform, encoding, mapping):
    sub = CmapSubtable.newSubtable(fmt)
    sub.platformID, sub.platEncID, sub.language = platform, encoding, 0
    sub.cmap = dict(mapping)
    font["cmap"].tables = [sub]
    return font


def map_end(table, sub):
    """Where the character map at sub ends, by the length its own header gives (formats 0, 6, 12)."""
    (fmt,) = struct.unpack_from(">H", table, sub)
    if fmt == 0:
        return sub + struct.unpack_from(">H", table, sub + 2)[0]
    if fmt == 6:
        return sub + 10 + 2 * struct.unpack_from(">H", table, sub + 8)[0]
    assert fmt == 12
    return sub + 16 + 12 * struct.unpack_from(">I", table, sub + 12)[0]


def cmap_last(font, dst, short_by):
    """Writes font with its cmap table copied to the end of the file, so that the map's last entry is
    the file's last bytes, and then short_by bytes cut from both the file and the table's length.
    fontTools always writes cmap before other tables and its lengths always agree, so the move and the
    cut are made here with struct, reading the table directory as the OpenType format lays it out
    (tag, checksum, offset, length per record from byte 12). Checksums are left as they were: a reader
    of the menus' fonts checks none."""
    out = io.BytesIO()
    font.save(out)
    data = bytearray(out.getvalue())
    (count,) = struct.unpack_from(">H", data, 4)
    rec = next(12 + 16 * i for i in range(count) if data[12 + 16 * i:16 + 16 * i] == b"cmap")
    off, length = struct.unpack_from(">II", data, rec + 8)
    table = bytes(data[off:off + length])
    # One encoding record, pointing at a map that fills the rest of the table.
    (maps,) = struct.unpack_from(">H", table, 2)
    (sub,) = struct.unpack_from(">I", table, 8)
    assert (maps, map_end(table, sub)) == (1, length), "the character map does not end its table"
    assert len(data) % 4 == 0
    struct.pack_into(">II", data, rec + 8, len(data), length - short_by)
    with open(dst, "wb") as f:
        f.write(bytes(data + table)[:len(data) + length - short_by])


def main():
    os.makedirs(OUT, exist_ok=True)
    # Formats 4 and 12 (stb_truetype takes the last Unicode map, the (3, 10) format 12 one).
    full = build({**BMP, 0x1F600: "smile"})
    full.save(os.path.join(OUT, "made.ttf"))
    # Format 4 alone.
    build(BMP).save(os.path.join(OUT, "made-format4.ttf"))
    # Format 6 (a run of codes from 'A') and format 0 (a byte for each of the first 256 codes).
    only_subtable(build(BMP), 6, 3, 1, {0x41: "A", 0x42: "B", 0x43: "C"}).save(os.path.join(OUT, "made-format6.ttf"))
    only_subtable(build(BMP), 0, 0, 3, BMP).save(os.path.join(OUT, "made-format0.ttf"))
    # Formats 6, 0 and 12 alone, each map as the file's last bytes, and each cut a byte short: its last
    # entry then runs a byte past the end of its table and of the file.
    ends = ((6, lambda: only_subtable(build(BMP), 6, 3, 1, {0x41: "A", 0x42: "B", 0x43: "C"})),
            (0, lambda: only_subtable(build(BMP), 0, 0, 3, BMP)),
            (12, lambda: only_subtable(build(BMP), 12, 3, 10, {**BMP, 0x1F600: "smile"})))
    for fmt, make in ends:
        cmap_last(make(), os.path.join(OUT, "made-format%d-end.ttf" % fmt), 0)
        cmap_last(make(), os.path.join(OUT, "made-format%d-past.ttf" % fmt), 1)
    # A collection holding the format 4 font.
    ttc = TTCollection()
    ttc.fonts = [TTFont(os.path.join(OUT, "made-format4.ttf"))]
    ttc.save(os.path.join(OUT, "made.ttc"))


main()
