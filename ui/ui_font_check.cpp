// ui_font_check: the walk that proves a font file safe for the drawing kit's stb_truetype calls (see
// ui_font_check.h). Each read below is one stb_truetype makes, in its order and with its arithmetic,
// checked against the bytes it may come from before its value is used. Offsets are kept in 64 bits,
// so no sum of the file's numbers can wrap.
#include "ui/ui_font_check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Bounds on the work one glyph makes stb_truetype do: the vertices of its outline (components
// included; a complex face needs about a thousand), the outlines a composite glyph loads, and how
// deep composite glyphs nest (stb_truetype recurses once a level).
constexpr int64_t kMaxVertices = 16384;
constexpr int64_t kMaxShapeLoads = 4096;
constexpr int kMaxNesting = 16;

uint16_t u16(const unsigned char *p) { return uint16_t(unsigned(p[0]) << 8 | p[1]); }
int16_t s16(const unsigned char *p) { return int16_t(u16(p)); }
uint32_t u32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

__attribute__((format(printf, 2, 3))) bool fail(std::string &err, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    err = buf;
    return false;
}

// A table's bytes: off 0 when the directory has no such table (stb_truetype's own meaning of 0).
struct Table {
    uint64_t off = 0, len = 0;
};

// Inclusive coordinate bounds in font units.
struct Box {
    int64_t x0, y0, x1, y1;
};

Box join(const Box &a, const Box &b)
{
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

struct Glyph {
    uint8_t state = 0;    // 0 not walked, 1 being walked (so a component of itself), 2 walked
    int64_t vertices = 0; // the size of stb_truetype's vertex array for the glyph
    int64_t loads = 1;    // stbtt_GetGlyphShape calls loading it makes
    int height = 0;       // composite levels below it
    Box outline{};        // every vertex and control point the rasteriser flattens (vertices > 0)
    Box values{};         // those and the zero control points of lines and moves (vertices > 0)
};

struct Font {
    const unsigned char *d = nullptr;
    Table glyf, loca;
    bool loca_long = false;
    int glyphs = 0;
    std::vector<Glyph> g;
    std::vector<uint8_t> flags; // a simple glyph's point flags and coordinates, reused
    std::vector<int16_t> xs, ys;
};

// The first directory entry with the tag, as stbtt__find_table takes it.
Table find_table(const unsigned char *d, uint64_t dir, int count, const char *tag)
{
    for (int i = 0; i < count; ++i) {
        const unsigned char *r = d + dir + 12 + 16 * uint64_t(i);
        if (r[0] == uint8_t(tag[0]) && r[1] == uint8_t(tag[1]) && r[2] == uint8_t(tag[2]) && r[3] == uint8_t(tag[3]))
            return {u32(r + 8), u32(r + 12)};
    }
    return {};
}

// A table the kit needs: present, inside the file, and at least min_len bytes.
bool need_table(const Table &t, const char *name, uint64_t min_len, size_t size, std::string &err)
{
    if (t.off == 0)
        return fail(err, "it has no %s table", name);
    if (t.off + t.len > size)
        return fail(err, "its %s table runs past the end of the file", name);
    if (t.len < min_len)
        return fail(err, "its %s table is too short", name);
    return true;
}

// Glyph i's bytes [g, e) in the file as stbtt__GetGlyfOffset finds them; false when it has none.
bool glyph_bytes(const Font &f, int i, uint64_t &g, uint64_t &e)
{
    const unsigned char *l = f.d + f.loca.off;
    const uint64_t a = f.loca_long ? u32(l + 4 * i) : 2u * u16(l + 2 * i);
    const uint64_t b = f.loca_long ? u32(l + 4 * i + 4) : 2u * u16(l + 2 * i + 2);
    g = f.glyf.off + a;
    e = f.glyf.off + b;
    return a != b;
}

// A simple glyph as stbtt__GetGlyphShapeTT reads it: its end points, instructions, flags (runs of
// repeats), x and y coordinates, each inside the glyph's own bytes.
bool walk_simple(Font &f, int i, const unsigned char *p, uint64_t len, int contours, Glyph &r, std::string &err)
{
    if (len < 12 + 2 * uint64_t(contours))
        return fail(err, "glyph %d is cut short", i);
    const unsigned char *ends = p + 10;
    const int n = 1 + u16(ends + 2 * contours - 2);
    uint64_t pos = 12 + 2 * uint64_t(contours) + u16(ends + 2 * contours);
    if (pos > len)
        return fail(err, "glyph %d is cut short", i);
    f.flags.resize(size_t(n));
    f.xs.resize(size_t(n));
    f.ys.resize(size_t(n));
    uint8_t fl = 0, repeat = 0;
    for (int k = 0; k < n; ++k) {
        if (repeat == 0) {
            if (pos >= len)
                return fail(err, "glyph %d is cut short", i);
            fl = p[pos++];
            if (fl & 8) {
                if (pos >= len)
                    return fail(err, "glyph %d is cut short", i);
                repeat = p[pos++];
            }
        } else {
            --repeat;
        }
        f.flags[size_t(k)] = fl;
    }
    for (int axis = 0; axis < 2; ++axis) {
        const uint8_t short_bit = axis ? 4 : 2, same_bit = axis ? 32 : 16;
        int16_t *out = axis ? f.ys.data() : f.xs.data();
        int64_t v = 0;
        for (int k = 0; k < n; ++k) {
            const uint8_t pf = f.flags[size_t(k)];
            if (pf & short_bit) {
                if (pos >= len)
                    return fail(err, "glyph %d is cut short", i);
                const int dv = p[pos++];
                v += (pf & same_bit) ? dv : -dv;
            } else if (!(pf & same_bit)) {
                if (len - pos < 2)
                    return fail(err, "glyph %d is cut short", i);
                v += s16(p + pos);
                pos += 2;
            }
            out[k] = int16_t(v); // stored as stb_truetype stores it
        }
    }
    // stb_truetype starts each contour at its end-point entry's successor; a contour that starts on an
    // off-curve point also reads the next point, which the last point does not have.
    int next_move = 0, j = 0;
    for (int k = 0; k < n; ++k) {
        if (k != next_move)
            continue;
        if (j >= contours)
            return fail(err, "glyph %d has a malformed outline", i);
        if (!(f.flags[size_t(k)] & 1)) {
            if (k + 1 >= n)
                return fail(err, "glyph %d has a malformed outline", i);
            if (f.flags[size_t(k) + 1] & 1)
                ++k;
        }
        next_move = 1 + u16(ends + 2 * j);
        ++j;
    }
    r.vertices = n + 2 * int64_t(contours);
    Box b{f.xs[0], f.ys[0], f.xs[0], f.ys[0]};
    for (int k = 1; k < n; ++k)
        b = join(b, Box{f.xs[size_t(k)], f.ys[size_t(k)], f.xs[size_t(k)], f.ys[size_t(k)]});
    r.outline = b;
    r.values = join(b, Box{0, 0, 0, 0});
    return true;
}

bool walk_glyph(Font &f, int i, int depth, std::string &err);

// The range of m * (a * u + c * w + e) for u in [u0, u1] and w in [w0, w1]: how stb_truetype moves a
// component's coordinate (m, the length of a matrix column, applied on top of the matrix).
struct Range {
    double lo, hi;
};

Range moved(const Box &b, double a, double c, double e, double m)
{
    const double l = std::min(a * double(b.x0), a * double(b.x1)) + std::min(c * double(b.y0), c * double(b.y1)) + e;
    const double h = std::max(a * double(b.x0), a * double(b.x1)) + std::max(c * double(b.y0), c * double(b.y1)) + e;
    return {m * l, m * h};
}

// Integer bounds of a moved range: exact for an offset alone, else a unit wider for the float
// rounding and the truncation.
void bounds(const Range &r, bool exact, int64_t &lo, int64_t &hi)
{
    lo = exact ? int64_t(r.lo) : int64_t(std::floor(r.lo)) - 1;
    hi = exact ? int64_t(r.hi) : int64_t(std::ceil(r.hi)) + 1;
}

// A composite glyph as stbtt__GetGlyphShapeTT reads it: component records (flags, glyph, offsets
// and matrix) inside the glyph's bytes, each component's glyph loaded and moved into place.
bool walk_composite(Font &f, int i, int depth, const unsigned char *p, uint64_t len, Glyph &out, std::string &err)
{
    uint64_t pos = 10;
    bool more = true, any = false;
    int64_t vertices = 0, loads = 1;
    int height = 0;
    Box outline{}, values{};
    while (more) {
        if (len - pos < 4)
            return fail(err, "glyph %d is cut short", i);
        const uint16_t fl = u16(p + pos);
        const uint16_t gi = u16(p + pos + 2);
        pos += 4;
        if (!(fl & 2))
            return fail(err, "glyph %d places a part by matching points, which the menus cannot draw", i);
        uint64_t need = (fl & 1) ? 4 : 2;
        if (fl & 8)
            need += 2;
        else if (fl & 0x40)
            need += 4;
        else if (fl & 0x80)
            need += 8;
        if (len - pos < need)
            return fail(err, "glyph %d is cut short", i);
        float mtx[6] = {1, 0, 0, 1, 0, 0};
        if (fl & 1) {
            mtx[4] = s16(p + pos);
            mtx[5] = s16(p + pos + 2);
            pos += 4;
        } else {
            mtx[4] = int8_t(p[pos]);
            mtx[5] = int8_t(p[pos + 1]);
            pos += 2;
        }
        if (fl & 8) {
            mtx[0] = mtx[3] = float(s16(p + pos)) / 16384.0f;
            pos += 2;
        } else if (fl & 0x40) {
            mtx[0] = float(s16(p + pos)) / 16384.0f;
            mtx[3] = float(s16(p + pos + 2)) / 16384.0f;
            pos += 4;
        } else if (fl & 0x80) {
            for (int k = 0; k < 4; ++k)
                mtx[k] = float(s16(p + pos + 2 * k)) / 16384.0f;
            pos += 8;
        }
        more = (fl & 0x20) != 0;
        if (gi >= f.glyphs) { // stb_truetype finds no outline for it
            loads += 1;
        } else {
            if (!walk_glyph(f, gi, depth + 1, err))
                return false;
            const Glyph &c = f.g[gi];
            loads += c.loads;
            height = std::max(height, c.height + 1);
            if (c.vertices > 0) {
                vertices += c.vertices;
                const float m = float(std::sqrt(mtx[0] * mtx[0] + mtx[1] * mtx[1]));
                const float n = float(std::sqrt(mtx[2] * mtx[2] + mtx[3] * mtx[3]));
                const bool exact = mtx[0] == 1 && mtx[1] == 0 && mtx[2] == 0 && mtx[3] == 1;
                const Range vx = moved(c.values, mtx[0], mtx[2], mtx[4], m);
                const Range vy = moved(c.values, mtx[1], mtx[3], mtx[5], n);
                // stb_truetype stores each moved coordinate in 16 bits: a float outside that range has no value.
                if (vx.lo < -32767.0 || vx.hi > 32767.0 || vy.lo < -32767.0 || vy.hi > 32767.0)
                    return fail(err, "glyph %d moves a part beyond the coordinates a font may use", i);
                Box vo{}, vv{};
                bounds(vx, exact, vv.x0, vv.x1);
                bounds(vy, exact, vv.y0, vv.y1);
                bounds(moved(c.outline, mtx[0], mtx[2], mtx[4], m), exact, vo.x0, vo.x1);
                bounds(moved(c.outline, mtx[1], mtx[3], mtx[5], n), exact, vo.y0, vo.y1);
                outline = any ? join(outline, vo) : vo;
                values = any ? join(values, vv) : vv;
                any = true;
            }
        }
        if (loads > kMaxShapeLoads)
            return fail(err, "glyph %d is built from too many parts", i);
        if (vertices > kMaxVertices)
            break; // refused below
    }
    out.vertices = vertices;
    out.loads = loads;
    out.height = height;
    out.outline = outline;
    out.values = values;
    return true;
}

bool walk_glyph(Font &f, int i, int depth, std::string &err)
{
    if (f.g[size_t(i)].state == 2)
        return true;
    if (f.g[size_t(i)].state == 1 || depth > kMaxNesting)
        return fail(err, "glyph %d is built from parts nested too deeply or from itself", i);
    f.g[size_t(i)].state = 1;
    Glyph r;
    uint64_t g = 0, e = 0;
    if (glyph_bytes(f, i, g, e)) {
        const uint64_t len = e - g;
        if (len < 10)
            return fail(err, "glyph %d is cut short", i);
        const unsigned char *p = f.d + g;
        const int contours = s16(p);
        if (contours > 0 && !walk_simple(f, i, p, len, contours, r, err))
            return false;
        if (contours < 0 && !walk_composite(f, i, depth, p, len, r, err))
            return false;
        if (r.height > kMaxNesting)
            return fail(err, "glyph %d is built from parts nested too deeply or from itself", i);
        if (r.vertices > kMaxVertices)
            return fail(err, "glyph %d has more points than the menus draw (%lld at most)", i,
                        static_cast<long long>(kMaxVertices));
        if (r.vertices > 0) {
            // The kit draws a glyph only when its declared box fits its 96-pixel bitmap, so the scale
            // is at most 96 pixels over the box's longer side; an outline within that side's length
            // of the box keeps every curve a few hundred pixels long and its flattening small.
            const int64_t x0 = s16(p + 2), y0 = s16(p + 4), x1 = s16(p + 6), y1 = s16(p + 8);
            if (x1 < x0 || y1 < y0)
                return fail(err, "glyph %d has a box whose corners are swapped", i);
            const int64_t side = std::max(x1 - x0, y1 - y0);
            if (r.outline.x0 < x0 - side || r.outline.x1 > x1 + side || r.outline.y0 < y0 - side ||
                r.outline.y1 > y1 + side)
                return fail(err, "glyph %d has an outline far outside the box it declares", i);
        }
    }
    r.state = 2;
    f.g[size_t(i)] = r;
    return true;
}

// The character map stbtt_InitFont picks (the last Unicode one of the list) and every read
// stbtt_FindGlyphIndex makes in it for any code point, inside the cmap table.
bool check_cmap(const unsigned char *d, const Table &cmap, std::string &err)
{
    const uint64_t end = cmap.off + cmap.len;
    const int count = u16(d + cmap.off + 2);
    if (4 + 8 * uint64_t(count) > cmap.len)
        return fail(err, "its cmap table is cut short");
    uint64_t sub = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char *r = d + cmap.off + 4 + 8 * uint64_t(i);
        const int platform = u16(r), encoding = u16(r + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            sub = cmap.off + u32(r + 4);
    }
    if (sub == 0)
        return fail(err, "it has no Unicode character map");
    const auto inside = [&](uint64_t at, uint64_t n) { return at >= cmap.off && at <= end && end - at >= n; };
    if (!inside(sub, 4))
        return fail(err, "its character map runs past the end of its cmap table");
    const unsigned char *m = d + sub;
    const int format = u16(m);
    if (format == 0) {
        const uint64_t bytes = u16(m + 2);
        if (bytes > 6 && !inside(sub, bytes))
            return fail(err, "its character map runs past the end of its cmap table");
        return true;
    }
    if (format == 6) {
        if (!inside(sub, 10) || !inside(sub, 10 + 2 * uint64_t(u16(m + 8))))
            return fail(err, "its character map runs past the end of its cmap table");
        return true;
    }
    if (format == 12 || format == 13) {
        if (!inside(sub, 16) || !inside(sub, 16 + 12 * uint64_t(u32(m + 12))))
            return fail(err, "its character map runs past the end of its cmap table");
        return true;
    }
    if (format != 4)
        return fail(err, "its character map is of a kind (format %d) the menus cannot read", format);
    if (!inside(sub, 14))
        return fail(err, "its character map runs past the end of its cmap table");
    // The segment search trusts its header's search numbers, so each code point's path is followed.
    const uint32_t segcount = u16(m + 6) >> 1, range0 = u16(m + 8) >> 1, selector = u16(m + 10);
    const uint32_t shift = u16(m + 12) >> 1;
    const uint64_t ends = sub + 14;
    const auto at = [&](uint64_t a, uint32_t &v) {
        if (!inside(a, 2))
            return false;
        v = u16(d + a);
        return true;
    };
    for (uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
        uint64_t search = ends;
        uint32_t v = 0;
        if (!at(search + shift * 2, v))
            return fail(err, "its character map runs past the end of its cmap table");
        if (cp >= v)
            search += shift * 2;
        search -= 2;
        uint32_t range = range0;
        for (uint32_t k = selector; k; --k) {
            range >>= 1;
            if (!at(search + range * 2, v))
                return fail(err, "its character map runs past the end of its cmap table");
            if (cp > v)
                search += range * 2;
            if (range == 0)
                break; // the remaining steps read the same entry and move nowhere
        }
        search += 2;
        const uint32_t item = uint16_t((search - ends) >> 1);
        uint32_t start = 0, last = 0, offset = 0;
        if (!at(sub + 14 + segcount * 2 + 2 + 2 * item, start) || !at(ends + 2 * item, last))
            return fail(err, "its character map runs past the end of its cmap table");
        if (cp < start || cp > last)
            continue;
        const uint64_t ro = sub + 14 + segcount * 6 + 2 + 2 * item;
        if (!at(ro, offset) || !at(sub + 14 + segcount * 4 + 2 + 2 * item, v))
            return fail(err, "its character map runs past the end of its cmap table");
        if (offset != 0 && !at(ro + offset + (cp - start) * 2, v))
            return fail(err, "its character map runs past the end of its cmap table");
    }
    return true;
}

} // namespace

bool ui_font_check(const unsigned char *d, size_t size, std::string &err)
{
    if (size > kUiFontMaxFileBytes)
        return fail(err, "it is larger than %zu MiB", kUiFontMaxFileBytes >> 20);
    if (size < 12)
        return fail(err, "it is too short to be a font");
    const auto tag = [&](uint64_t at, const char *t) {
        return d[at] == uint8_t(t[0]) && d[at + 1] == uint8_t(t[1]) && d[at + 2] == uint8_t(t[2]) &&
               d[at + 3] == uint8_t(t[3]);
    };
    // stbtt_GetFontOffsetForIndex(data, 0): the file itself, or a collection's first font.
    uint64_t start = 0;
    const bool single = (d[0] == '1' && d[1] == 0 && d[2] == 0 && d[3] == 0) || tag(0, "typ1") || tag(0, "OTTO") ||
                        (d[0] == 0 && d[1] == 1 && d[2] == 0 && d[3] == 0) || tag(0, "true");
    if (!single) {
        if (!tag(0, "ttcf") || (u32(d + 4) != 0x00010000 && u32(d + 4) != 0x00020000))
            return fail(err, "it is not a TrueType font");
        if (size < 16)
            return fail(err, "it is too short to be a font");
        if (int32_t(u32(d + 8)) < 1)
            return fail(err, "it is a font collection without a font");
        start = u32(d + 12);
        if (start > uint64_t(INT32_MAX) || start + 12 > size)
            return fail(err, "its first font lies past the end of the file");
    }
    const int tables = u16(d + start + 4);
    if (start + 12 + 16 * uint64_t(tables) > size)
        return fail(err, "its table directory runs past the end of the file");

    Font f;
    f.d = d;
    const Table head = find_table(d, start, tables, "head"), hhea = find_table(d, start, tables, "hhea");
    const Table maxp = find_table(d, start, tables, "maxp"), hmtx = find_table(d, start, tables, "hmtx");
    const Table cmap = find_table(d, start, tables, "cmap");
    f.glyf = find_table(d, start, tables, "glyf");
    f.loca = find_table(d, start, tables, "loca");
    if (f.glyf.off == 0)
        return fail(err, "it has no TrueType outlines (glyf table); the menus draw no other kind");
    if (!need_table(head, "head", 54, size, err) || !need_table(hhea, "hhea", 36, size, err) ||
        !need_table(maxp, "maxp", 6, size, err) || !need_table(hmtx, "hmtx", 0, size, err) ||
        !need_table(f.loca, "loca", 0, size, err) || !need_table(f.glyf, "glyf", 0, size, err) ||
        !need_table(cmap, "cmap", 4, size, err))
        return false;

    const int loca_format = u16(d + head.off + 50);
    if (loca_format > 1)
        return fail(err, "its head table names an unknown glyph location format");
    f.loca_long = loca_format == 1;
    f.glyphs = u16(d + maxp.off + 4);
    if (f.glyphs == 0)
        return fail(err, "it has no glyphs");
    if (s16(d + hhea.off + 4) - s16(d + hhea.off + 6) <= 0)
        return fail(err, "its ascent and descent leave no room for a line");
    const uint64_t metrics = u16(d + hhea.off + 34), glyphs = uint64_t(f.glyphs);
    if (metrics == 0)
        return fail(err, "its hhea table gives no glyph widths");
    const uint64_t hmtx_need = metrics >= glyphs ? 4 * glyphs : 4 * metrics + 2 * (glyphs - metrics);
    if (hmtx.len < hmtx_need)
        return fail(err, "its hmtx table is shorter than its %d glyphs need", f.glyphs);
    const uint64_t entry = f.loca_long ? 4 : 2;
    if (f.loca.len < (glyphs + 1) * entry)
        return fail(err, "its loca table is shorter than its %d glyphs need", f.glyphs);
    for (int i = 0; i <= f.glyphs; ++i) {
        const unsigned char *l = d + f.loca.off + entry * uint64_t(i);
        const uint64_t at = f.loca_long ? u32(l) : 2u * u16(l);
        if (at > f.glyf.len)
            return fail(err, "its loca table places glyph %d past the end of its glyf table",
                        std::min(i, f.glyphs - 1));
        if (i > 0) {
            const uint64_t before = f.loca_long ? u32(l - 4) : 2u * u16(l - 2);
            if (at < before)
                return fail(err, "its loca table gives glyph %d a negative length", i - 1);
        }
    }
    f.g.assign(size_t(f.glyphs), Glyph{});
    for (int i = 0; i < f.glyphs; ++i)
        if (!walk_glyph(f, i, 0, err))
            return false;
    return check_cmap(d, cmap, err);
}
