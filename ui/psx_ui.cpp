// psx_ui: the drawing kit. Glyph outlines are rasterised by stb_truetype, which is handed a font file
// only when it is a face the build ships (checked by digest) or when ui_font_check has followed every
// offset and count it will; blending, geometry, UTF-8 and layout are ours, in integer arithmetic where
// the pictures must be reproducible.
#include "ui/psx_ui.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include "runtime/core/checksum.h"
#include "ui/ui_font_check.h"

namespace {

constexpr int kGlyphBox = 96; // largest glyph bitmap drawn, in pixels each way

struct FontSlot {
    unsigned char *data; // the whole file, kept for the life of the process (shared by slots of the same file)
    size_t size;
    stbtt_fontinfo info;
    int ascent, descent; // hhea values, font units
    std::atomic<bool> loaded;
};

const char *const kFontFiles[kUiFontSlots] = {"sans.ttf", "sans-bold.ttf", "mono.ttf", "mono-bold.ttf",
                                              "symbols.ttf"};

// The SHA-256 of the face the build copied beside the executable for each slot (empty where the build
// had none). Those files go to stb_truetype as they are; any other file first passes ui_font_check.
#ifndef VM_UI_FONT_SANS_TTF
#define VM_UI_FONT_SANS_TTF ""
#endif
#ifndef VM_UI_FONT_SANS_BOLD_TTF
#define VM_UI_FONT_SANS_BOLD_TTF ""
#endif
#ifndef VM_UI_FONT_MONO_TTF
#define VM_UI_FONT_MONO_TTF ""
#endif
#ifndef VM_UI_FONT_MONO_BOLD_TTF
#define VM_UI_FONT_MONO_BOLD_TTF ""
#endif
#ifndef VM_UI_FONT_SYMBOLS_TTF
#define VM_UI_FONT_SYMBOLS_TTF ""
#endif
const char *const kFontDigests[kUiFontSlots] = {VM_UI_FONT_SANS_TTF, VM_UI_FONT_SANS_BOLD_TTF, VM_UI_FONT_MONO_TTF,
                                                VM_UI_FONT_MONO_BOLD_TTF, VM_UI_FONT_SYMBOLS_TTF};

bool is_shipped_face(int slot, const unsigned char *data, size_t size)
{
    uint8_t digest[32];
    psx_sha256_compute(data, size, digest);
    static const char kHex[] = "0123456789abcdef";
    char text[65];
    for (int i = 0; i < 32; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[64] = '\0';
    return std::strcmp(text, kFontDigests[slot]) == 0;
}

FontSlot s_fonts[kUiFontSlots];
std::atomic<bool> s_ready{false};
char s_dir[512];

// 8x8 bitmap glyphs for characters 32..90: one byte per row from the top, bit 0 the leftmost column.
const uint8_t kBitmapFont[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // ' '
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x08, 0x00}, // '!'
    {0x14, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // '"'
    {0x14, 0x14, 0x3E, 0x14, 0x3E, 0x14, 0x14, 0x00}, // '#'
    {0x08, 0x3C, 0x0A, 0x1C, 0x28, 0x1E, 0x08, 0x00}, // '$'
    {0x06, 0x26, 0x10, 0x08, 0x04, 0x32, 0x30, 0x00}, // '%'
    {0x0C, 0x12, 0x0A, 0x04, 0x2A, 0x12, 0x2C, 0x00}, // '&'
    {0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // "'"
    {0x10, 0x08, 0x04, 0x04, 0x04, 0x08, 0x10, 0x00}, // '('
    {0x04, 0x08, 0x10, 0x10, 0x10, 0x08, 0x04, 0x00}, // ')'
    {0x00, 0x08, 0x2A, 0x1C, 0x2A, 0x08, 0x00, 0x00}, // '*'
    {0x00, 0x08, 0x08, 0x3E, 0x08, 0x08, 0x00, 0x00}, // '+'
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x08, 0x04, 0x00}, // ','
    {0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x00}, // '-'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}, // '.'
    {0x00, 0x20, 0x10, 0x08, 0x04, 0x02, 0x00, 0x00}, // '/'
    {0x1C, 0x22, 0x32, 0x2A, 0x26, 0x22, 0x1C, 0x00}, // '0'
    {0x08, 0x0C, 0x08, 0x08, 0x08, 0x08, 0x1C, 0x00}, // '1'
    {0x1C, 0x22, 0x20, 0x10, 0x08, 0x04, 0x3E, 0x00}, // '2'
    {0x3E, 0x10, 0x08, 0x10, 0x20, 0x22, 0x1C, 0x00}, // '3'
    {0x10, 0x18, 0x14, 0x12, 0x3E, 0x10, 0x10, 0x00}, // '4'
    {0x3E, 0x02, 0x1E, 0x20, 0x20, 0x22, 0x1C, 0x00}, // '5'
    {0x18, 0x04, 0x02, 0x1E, 0x22, 0x22, 0x1C, 0x00}, // '6'
    {0x3E, 0x20, 0x10, 0x08, 0x04, 0x04, 0x04, 0x00}, // '7'
    {0x1C, 0x22, 0x22, 0x1C, 0x22, 0x22, 0x1C, 0x00}, // '8'
    {0x1C, 0x22, 0x22, 0x3C, 0x20, 0x10, 0x0C, 0x00}, // '9'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00, 0x00}, // ':'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x08, 0x04, 0x00}, // ';'
    {0x10, 0x08, 0x04, 0x02, 0x04, 0x08, 0x10, 0x00}, // '<'
    {0x00, 0x00, 0x3E, 0x00, 0x3E, 0x00, 0x00, 0x00}, // '='
    {0x04, 0x08, 0x10, 0x20, 0x10, 0x08, 0x04, 0x00}, // '>'
    {0x1C, 0x22, 0x20, 0x10, 0x08, 0x00, 0x08, 0x00}, // '?'
    {0x1C, 0x22, 0x20, 0x2C, 0x2A, 0x2A, 0x1C, 0x00}, // '@'
    {0x1C, 0x22, 0x22, 0x3E, 0x22, 0x22, 0x22, 0x00}, // 'A'
    {0x1E, 0x22, 0x22, 0x1E, 0x22, 0x22, 0x1E, 0x00}, // 'B'
    {0x1C, 0x22, 0x02, 0x02, 0x02, 0x22, 0x1C, 0x00}, // 'C'
    {0x0E, 0x12, 0x22, 0x22, 0x22, 0x12, 0x0E, 0x00}, // 'D'
    {0x3E, 0x02, 0x02, 0x1E, 0x02, 0x02, 0x3E, 0x00}, // 'E'
    {0x3E, 0x02, 0x02, 0x1E, 0x02, 0x02, 0x02, 0x00}, // 'F'
    {0x1C, 0x22, 0x02, 0x3A, 0x22, 0x22, 0x3C, 0x00}, // 'G'
    {0x22, 0x22, 0x22, 0x3E, 0x22, 0x22, 0x22, 0x00}, // 'H'
    {0x1C, 0x08, 0x08, 0x08, 0x08, 0x08, 0x1C, 0x00}, // 'I'
    {0x38, 0x10, 0x10, 0x10, 0x10, 0x12, 0x0C, 0x00}, // 'J'
    {0x22, 0x12, 0x0A, 0x06, 0x0A, 0x12, 0x22, 0x00}, // 'K'
    {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x3E, 0x00}, // 'L'
    {0x22, 0x36, 0x2A, 0x2A, 0x22, 0x22, 0x22, 0x00}, // 'M'
    {0x22, 0x22, 0x26, 0x2A, 0x32, 0x22, 0x22, 0x00}, // 'N'
    {0x1C, 0x22, 0x22, 0x22, 0x22, 0x22, 0x1C, 0x00}, // 'O'
    {0x1E, 0x22, 0x22, 0x1E, 0x02, 0x02, 0x02, 0x00}, // 'P'
    {0x1C, 0x22, 0x22, 0x22, 0x2A, 0x12, 0x2C, 0x00}, // 'Q'
    {0x1E, 0x22, 0x22, 0x1E, 0x0A, 0x12, 0x22, 0x00}, // 'R'
    {0x3C, 0x02, 0x02, 0x1C, 0x20, 0x20, 0x1E, 0x00}, // 'S'
    {0x3E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00}, // 'T'
    {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x1C, 0x00}, // 'U'
    {0x22, 0x22, 0x22, 0x22, 0x22, 0x14, 0x08, 0x00}, // 'V'
    {0x22, 0x22, 0x22, 0x2A, 0x2A, 0x2A, 0x14, 0x00}, // 'W'
    {0x22, 0x22, 0x14, 0x08, 0x14, 0x22, 0x22, 0x00}, // 'X'
    {0x22, 0x22, 0x14, 0x08, 0x08, 0x08, 0x08, 0x00}, // 'Y'
    {0x3E, 0x20, 0x10, 0x08, 0x04, 0x02, 0x3E, 0x00}, // 'Z'
};

bool load_slot(int i, const char *dir)
{
    char path[640];
    std::snprintf(path, sizeof path, "%s/%s", dir, kFontFiles[i]);
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return false;
    }
    if (size_t(size) > kUiFontMaxFileBytes) {
        std::fclose(f);
        std::fprintf(stderr, "velmorath: UI font %s cannot be used (it is larger than %zu MiB); it is not read\n",
                     path, kUiFontMaxFileBytes >> 20);
        return false;
    }
    auto *data = static_cast<unsigned char *>(std::malloc(size_t(size)));
    const bool read = data && std::fread(data, 1, size_t(size), f) == size_t(size);
    std::fclose(f);
    if (!read) {
        std::free(data);
        return false;
    }
    // The symbols face ships as a copy of the sans one: one copy in memory serves both (and it has
    // passed its check already).
    bool shared = false;
    for (int j = 0; j < i; ++j) {
        const FontSlot &o = s_fonts[j];
        if (o.loaded.load(std::memory_order_acquire) && o.size == size_t(size) &&
            std::memcmp(o.data, data, size_t(size)) == 0) {
            std::free(data);
            data = o.data;
            shared = true;
            break;
        }
    }
    std::string why;
    if (!shared && !is_shipped_face(i, data, size_t(size)) && !ui_font_check(data, size_t(size), why)) {
        std::fprintf(stderr, "velmorath: UI font %s cannot be used (%s); it is not read\n", path, why.c_str());
        std::free(data);
        return false;
    }
    FontSlot &s = s_fonts[i];
    const int off = stbtt_GetFontOffsetForIndex(data, 0);
    if (off < 0 || !stbtt_InitFont(&s.info, data, off)) {
        if (!shared)
            std::free(data);
        return false;
    }
    int line_gap = 0;
    stbtt_GetFontVMetrics(&s.info, &s.ascent, &s.descent, &line_gap);
    if (s.ascent - s.descent <= 0) {
        if (!shared)
            std::free(data);
        return false;
    }
    s.data = data;
    s.size = size_t(size);
    s.loaded.store(true, std::memory_order_release);
    return true;
}

const FontSlot *font(int i)
{
    if (i < 0 || i >= kUiFontSlots || !s_ready.load(std::memory_order_acquire))
        return nullptr;
    return &s_fonts[i];
}

float font_scale(const FontSlot *f, int size) { return float(size) / float(f->ascent - f->descent); }

bool canvas_ok(const PsxUiCanvas *c) { return c && c->px && c->w > 0 && c->h > 0; }

void blend_at(PsxUiCanvas *c, int x, int y, uint32_t colour, uint32_t a)
{
    uint32_t &d = c->px[size_t(y) * size_t(c->w) + size_t(x)];
    d = psx_ui_blend(d, colour, a);
}

// Signed distance from a pixel centre to the rounded edge (negative inside); r already clamped. The
// inside term keeps growing past the corner radius, so a square box (r = 0) is fully covered inside
// and a ring thicker than its radius still reaches its whole band.
float rr_distance(int px, int py, int x, int y, int w, int h, int r)
{
    const float qx = std::fabs(float(px) + 0.5f - (float(x) + float(w) * 0.5f)) + (float(r) - float(w) * 0.5f);
    const float qy = std::fabs(float(py) + 0.5f - (float(y) + float(h) * 0.5f)) + (float(r) - float(h) * 0.5f);
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - float(r);
}

int rr_radius(int w, int h, int radius)
{
    unsigned r = radius >= 0 ? unsigned(radius) : unsigned(std::min(w, h) / 2);
    r = std::min({r, unsigned(w / 2), unsigned(h / 2)});
    return int(r);
}

// Walks the box; cover(d) gives the coverage of a pixel at distance d (<= 0 leaves it alone). The
// straight middle of a row (columns x + r .. x + w - r - 1 of rows y + r .. y + h - r - 1) lies at
// least r inside every edge; there `inner` is the coverage all its pixels share (< 0: evaluate each
// pixel), which spares the per-pixel distance over the bulk of large cards.
template <typename Cover>
void rr_paint(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t colour, float inner, Cover cover)
{
    if (!canvas_ok(c) || w <= 0 || h <= 0)
        return;
    const int r = rr_radius(w, h, radius);
    const float ca = float(colour >> 24);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, c->h);
    const int x0 = std::max(x, 0), x1 = std::min(x + w, c->w);
    const bool use_inner = inner >= 0.0f && r >= 1;
    const uint32_t inner_a = use_inner ? uint32_t(int64_t(std::min(inner, 1.0f) * ca)) & 0xFFu : 0;
    for (int py = y0; py < y1; ++py) {
        uint32_t *row = c->px + size_t(py) * size_t(c->w);
        const bool mid_row = use_inner && py >= y + r && py < y + h - r;
        const int sx0 = mid_row ? std::max(x + r, x0) : x1, sx1 = mid_row ? std::min(x + w - r, x1) : x1;
        for (int px = x0; px < x1; ++px) {
            if (px == sx0 && sx0 < sx1) {
                if (inner_a)
                    for (int i = sx0; i < sx1; ++i)
                        row[i] = psx_ui_blend(row[i], colour, inner_a);
                px = sx1 - 1;
                continue;
            }
            const float cov = cover(rr_distance(px, py, x, y, w, h, r));
            if (cov <= 0.0f)
                continue;
            const uint32_t a = uint32_t(int64_t(std::min(cov, 1.0f) * ca)) & 0xFFu;
            if (a)
                blend_at(c, px, py, colour, a);
        }
    }
}

// The bitmap box of a glyph at a scale: x0, y0 (top, y down), x1, y1.
void glyph_box(const FontSlot *f, int glyph, float s, int box[4])
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stbtt_GetGlyphBox(&f->info, glyph, &x0, &y0, &x1, &y1)) {
        box[0] = box[1] = box[2] = box[3] = 0;
        return;
    }
    box[0] = int(std::floor(float(x0) * s));
    box[1] = int(std::floor(float(-y1) * s));
    box[2] = int(std::ceil(float(x1) * s));
    box[3] = int(std::ceil(float(-y0) * s));
}

int glyph_advance(const FontSlot *f, int glyph)
{
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f->info, glyph, &adv, &lsb);
    return adv;
}

// Renders one glyph with its bitmap's top-left at (left, top); false when it is too large or empty.
bool draw_glyph(PsxUiCanvas *c, const FontSlot *f, int glyph, float s, int left, int top, uint32_t colour)
{
    int box[4];
    glyph_box(f, glyph, s, box);
    const int gw = box[2] - box[0], gh = box[3] - box[1];
    // ui_font_check bounds the work of rasterising a glyph for boxes within this limit only.
    if (gw < 1 || gw > kGlyphBox || gh < 1 || gh > kGlyphBox)
        return false;
    unsigned char cov[kGlyphBox * kGlyphBox];
    stbtt_MakeGlyphBitmapSubpixel(&f->info, cov, gw, gh, kGlyphBox, s, s, 0.0f, 0.0f, glyph);
    const uint32_t ca = colour >> 24;
    for (int j = 0; j < gh; ++j) {
        const int py = top + j;
        if (py < 0 || py >= c->h)
            continue;
        for (int i = 0; i < gw; ++i) {
            const int px = left + i;
            const uint32_t v = cov[j * kGlyphBox + i];
            if (px < 0 || px >= c->w || v * ca <= 254)
                continue;
            blend_at(c, px, py, colour, (v * ca) / 255);
        }
    }
    return true;
}

// A character map may name glyphs the font does not have; those draw as the missing glyph (0), so
// only glyphs the font's checks covered reach stb_truetype.
int glyph_of(const FontSlot *f, uint32_t cp)
{
    const int g = stbtt_FindGlyphIndex(&f->info, int(cp));
    return g >= 0 && g < f->info.numGlyphs ? g : 0;
}

} // namespace

const char *psx_ui_font_file(int slot) { return slot >= 0 && slot < kUiFontSlots ? kFontFiles[slot] : nullptr; }

int psx_ui_init(const char *dir)
{
    if (s_ready.load(std::memory_order_acquire))
        return 1;
    std::snprintf(s_dir, sizeof s_dir, "%s", dir ? dir : "");
    if (!s_dir[0])
        return 0;
    int loaded = 0;
    for (int i = 0; i < kUiFontSlots; ++i) {
        if (s_fonts[i].loaded.load(std::memory_order_acquire) || load_slot(i, s_dir))
            ++loaded;
    }
    if (loaded == kUiFontSlots) {
        s_ready.store(true, std::memory_order_release);
        return 1;
    }
    std::fprintf(stderr, "velmorath: UI fonts missing under %s (%d/%d)\n", s_dir, loaded, kUiFontSlots);
    return 0;
}

int psx_ui_ready() { return s_ready.load(std::memory_order_acquire) ? 1 : 0; }

void psx_ui_reset()
{
    s_ready.store(false, std::memory_order_release);
    for (int i = 0; i < kUiFontSlots; ++i) {
        FontSlot &f = s_fonts[i];
        if (!f.loaded.exchange(false))
            continue;
        bool shared = false;
        for (int j = i + 1; j < kUiFontSlots; ++j)
            shared = shared || (s_fonts[j].loaded.load() && s_fonts[j].data == f.data);
        if (!shared)
            std::free(f.data);
        f.data = nullptr;
        f.size = 0;
    }
}

float psx_ui_scale_for(int width, int height)
{
    // The menus' layouts are designed for an 800 x 600 output, so the whole panel grows with the
    // window and the text with it: at 1080 lines a design size of 13 pixels is 23. The narrower side
    // decides, so a tall window still fits the panel across.
    const float s = std::min(float(height) / 600.0f, float(width) / 800.0f);
    return std::clamp(s, 0.75f, 3.6f);
}

void psx_ui_canvas(PsxUiCanvas *c, uint32_t *px, int32_t w, int32_t h)
{
    if (!c)
        return;
    c->px = px;
    c->w = w < 0 ? 0 : w;
    c->h = h < 0 ? 0 : h;
}

uint32_t psx_ui_blend(uint32_t d, uint32_t colour, uint32_t a)
{
    const uint32_t na = 255 - a;
    const uint32_t r = (((colour >> 16) & 0xFF) * a + ((d >> 16) & 0xFF) * na) / 255;
    const uint32_t g = (((colour >> 8) & 0xFF) * a + ((d >> 8) & 0xFF) * na) / 255;
    const uint32_t b = ((colour & 0xFF) * a + (d & 0xFF) * na) / 255;
    const uint32_t al = a + ((d >> 24) * na) / 255;
    return (al << 24) | (r << 16) | (g << 8) | b;
}

void psx_ui_clear(PsxUiCanvas *c, uint32_t colour)
{
    if (!canvas_ok(c))
        return;
    std::fill_n(c->px, size_t(c->w) * size_t(c->h), colour);
}

void psx_ui_rect(PsxUiCanvas *c, int x, int y, int w, int h, uint32_t colour)
{
    const uint32_t a = colour >> 24;
    if (!canvas_ok(c) || w <= 0 || h <= 0 || a == 0)
        return;
    const int x0 = std::max(x, 0), x1 = std::min(x + w, c->w);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, c->h);
    for (int py = y0; py < y1; ++py) {
        uint32_t *row = c->px + size_t(py) * size_t(c->w);
        for (int px = x0; px < x1; ++px)
            row[px] = psx_ui_blend(row[px], colour, a);
    }
}

void psx_ui_round_rect(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t colour)
{
    // Inside the straight middle d <= -r <= -1: fully covered.
    rr_paint(c, x, y, w, h, radius, colour, 1.0f, [](float d) { return 0.5f - d; });
}

void psx_ui_ring(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t colour, int thickness)
{
    if (thickness <= 0)
        return;
    const float t = float(thickness);
    // Inside the straight middle d <= -r, which lies deeper than the band when r > t: untouched.
    const int r = rr_radius(w, h, radius);
    rr_paint(c, x, y, w, h, radius, colour, r > thickness ? 0.0f : -1.0f, [t](float d) {
        if (d > 0.5f || d + t < -0.5f)
            return 0.0f;
        return std::min(-(d + t), 0.5f - d);
    });
}

void psx_ui_card(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t fill, uint32_t border,
                 int border_thickness)
{
    psx_ui_round_rect(c, x, y, w, h, radius, fill);
    if (border_thickness > 0)
        psx_ui_ring(c, x, y, w, h, radius, border, border_thickness);
}

void psx_ui_grad(PsxUiCanvas *c, int x, int y, int w, int h, uint32_t top, uint32_t bottom)
{
    if (h <= 0)
        return;
    if (h == 1) {
        psx_ui_rect(c, x, y, w, 1, top);
        return;
    }
    for (int i = 0; i < h; ++i) {
        const uint32_t g = (uint32_t(i) * 255u) / uint32_t(h - 1);
        uint32_t colour = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            const uint32_t t = (top >> sh) & 0xFF, b = (bottom >> sh) & 0xFF;
            colour |= ((t * (255 - g) + b * g) / 255) << sh;
        }
        psx_ui_rect(c, x, y + i, w, 1, colour);
    }
}

void psx_ui_blit(PsxUiCanvas *c, int x, int y, int w, int h, const uint32_t *src, int src_w, int src_h)
{
    if (!canvas_ok(c) || w <= 0 || h <= 0 || src_w <= 0 || src_h <= 0 || !src)
        return;
    const int f = x < 0 ? -x : 0;
    if (f >= w)
        return;
    for (int i = 0; i < h; ++i) {
        const int py = y + i;
        if (py < 0 || py >= c->h)
            continue;
        const uint32_t *srow = src + size_t((int64_t(src_h) * i) / h) * size_t(src_w);
        uint32_t *drow = c->px + size_t(py) * size_t(c->w);
        int k = 0;
        for (int px = std::max(x, 0); px < c->w && px < x + w; ++px, ++k) {
            const uint32_t v = srow[(int64_t(f + k) * src_w) / w];
            if (v >> 24)
                drow[px] = v | 0xFF000000u;
        }
    }
}

uint32_t psx_ui_next_cp(const char **pp)
{
    const auto *p = reinterpret_cast<const unsigned char *>(*pp);
    const unsigned lead = p[0];
    if (lead == 0)
        return 0;
    int len = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
        len = 1;
        cp = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF && p[1]) {
        len = 2;
        cp = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    } else if (lead >= 0xE0 && lead <= 0xEF && p[1] && p[2]) {
        len = 3;
        cp = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    } else if (lead >= 0xF0 && lead <= 0xF7 && p[1] && p[2] && p[3]) {
        len = 4;
        cp = ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    } else {
        len = 1;
        cp = 63;
    }
    *pp += len;
    return cp;
}

int psx_ui_text_w(int fi, int size, const char *text, float tracking)
{
    const FontSlot *f = font(fi);
    if (!f || !text)
        return 0;
    const float s = font_scale(f, size);
    float sum = 0.0f;
    for (uint32_t cp; (cp = psx_ui_next_cp(&text)) != 0;)
        sum += float(glyph_advance(f, glyph_of(f, cp))) * s + tracking;
    return int(sum + 0.5f);
}

void psx_ui_text(PsxUiCanvas *c, int fi, int size, int x, int baseline_y, uint32_t colour, const char *text,
                 float tracking)
{
    const FontSlot *f = font(fi);
    if (!f || !text || !canvas_ok(c))
        return;
    const float s = font_scale(f, size);
    int pen = x;
    for (uint32_t cp; (cp = psx_ui_next_cp(&text)) != 0;) {
        const int g = glyph_of(f, cp);
        int box[4];
        glyph_box(f, g, s, box);
        draw_glyph(c, f, g, s, pen + box[0], baseline_y + box[1], colour);
        pen += int(float(glyph_advance(f, g)) * s + tracking + 0.5f);
    }
}

int psx_ui_baseline_center(int fi, int size, int centre_y)
{
    const FontSlot *f = font(fi);
    if (!f)
        return centre_y;
    const float s = font_scale(f, size);
    return centre_y + int(s * float(f->ascent)) - int(float(f->ascent - f->descent) * s) / 2;
}

void psx_ui_text_fitted(PsxUiCanvas *c, int fi, int size, int x, int baseline_y, uint32_t colour,
                        const char *text, int max_w, float tracking)
{
    if (!text || max_w <= 0)
        return;
    if (psx_ui_text_w(fi, size, text, tracking) <= max_w) {
        psx_ui_text(c, fi, size, x, baseline_y, colour, text, tracking);
        return;
    }
    char buf[512];
    for (const char *t = text; *t; ++t) {
        std::snprintf(buf, sizeof buf, "...%s", t);
        if (psx_ui_text_w(fi, size, buf, tracking) <= max_w) {
            psx_ui_text(c, fi, size, x, baseline_y, colour, buf, tracking);
            return;
        }
    }
    psx_ui_text(c, fi, size, x, baseline_y, colour, "...", tracking);
}

void psx_ui_icon(PsxUiCanvas *c, int x, int y, int w, int h, int size, uint32_t colour, uint32_t codepoint)
{
    const FontSlot *f = font(kUiFontIcons);
    if (!f || !canvas_ok(c))
        return;
    const float s = font_scale(f, size);
    const int g = glyph_of(f, codepoint);
    int box[4];
    glyph_box(f, g, s, box);
    const int adv = int(float(glyph_advance(f, g)) * s + 0.5f);
    const int left = x + box[0] + (w - adv) / 2;
    // Centred on the ink: the packaged symbol face's glyphs do not fill its ascent-to-descent span.
    const int top = y + (h - (box[3] - box[1])) / 2;
    draw_glyph(c, f, g, s, left, top, colour);
}

void psx_ui_chip(PsxUiCanvas *c, int x, int y, int h, uint32_t fill, uint32_t border, const char *text, int size,
                 uint32_t text_colour)
{
    const int lw = psx_ui_text_w(kUiFontMonoBold, size, text, 1.0f);
    const int cw = lw + (size / 2) * 2;
    const int radius = h < 18 ? h / 2 : 8;
    psx_ui_round_rect(c, x, y, cw, h, radius, fill);
    psx_ui_ring(c, x, y, cw, h, radius, border, 1);
    const int base = psx_ui_ready() ? psx_ui_baseline_center(kUiFontMonoBold, size, y + h / 2) : y + h / 2;
    psx_ui_text(c, kUiFontMonoBold, size, x + size / 2, base, text_colour, text, 1.0f);
}

int psx_ui_chip_w(const char *text, int size) { return size + psx_ui_text_w(kUiFontMonoBold, size, text, 1.0f); }

int psx_ui_bitmap_text(PsxUiCanvas *c, int x, int y, const char *text, uint32_t colour, int scale)
{
    if (!canvas_ok(c) || !text)
        return x;
    const int sc = scale >= 2 ? 2 : 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p, x += 8 * sc) {
        int ch = *p;
        if (ch >= 'a' && ch <= 'z')
            ch -= 32;
        if (ch < 32 || ch > 90)
            ch = '?';
        const uint8_t *g = kBitmapFont[ch - 32];
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                if (!((g[row] >> col) & 1))
                    continue;
                for (int dy = 0; dy < sc; ++dy) {
                    for (int dx = 0; dx < sc; ++dx) {
                        const int px = x + col * sc + dx, py = y + row * sc + dy;
                        if (px >= 0 && py >= 0 && px < c->w && py < c->h)
                            c->px[size_t(py) * size_t(c->w) + size_t(px)] = colour;
                    }
                }
            }
        }
    }
    return x;
}

bool psx_ui_image_ensure(PsxUiImage *img, int w, int h)
{
    if (img->px && img->w == w && img->h == h)
        return true;
    auto *px = static_cast<uint32_t *>(std::calloc(size_t(w) * size_t(h), sizeof(uint32_t)));
    if (!px)
        return false;
    std::free(img->px);
    img->px = px;
    img->w = w;
    img->h = h;
    img->current = false;
    return true;
}

void psx_ui_image_free(PsxUiImage *img)
{
    std::free(img->px);
    *img = PsxUiImage{};
}

void psx_ui_image_out(const uint32_t *px, int w, int h, const uint32_t **pixels, int *out_w, int *out_h)
{
    if (pixels)
        *pixels = px;
    if (out_w)
        *out_w = w;
    if (out_h)
        *out_h = h;
}
