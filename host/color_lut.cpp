// color_lut: the least form of the display colour table. Every kind builds the plain conversion
// and reports itself as passthrough, so callers fall back to their own plain read-out.
#include "host/color_lut.h"

#include <cstring>
#include <new>

ColorLut *color_lut_create(const ColorLutParams &)
{
    ColorLut *t = new (std::nothrow) ColorLut;
    if (!t)
        return nullptr;
    for (uint32_t c = 0; c < 32768; c++) {
        t->rgb[c][0] = uint8_t((c & 0x1F) << 3);
        t->rgb[c][1] = uint8_t(((c >> 5) & 0x1F) << 3);
        t->rgb[c][2] = uint8_t(((c >> 10) & 0x1F) << 3);
    }
    t->passthrough = 1;
    return t;
}

void color_lut_destroy(ColorLut *table) { delete table; }

bool color_lut_is_passthrough(const ColorLut *table) { return table && table->passthrough; }

void color_lut_map555(const ColorLut *table, uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b)
{
    const uint8_t *e = table->rgb[pixel & 0x7FFF];
    *r = e[0];
    *g = e[1];
    *b = e[2];
}

bool screen_kind_from_name(const char *name, int *kind)
{
    if (!name || !kind)
        return false;
    static const char *const kNames[] = {"raw", "crt", "composite", "trinitron"};
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(name, kNames[i]) == 0) {
            *kind = i;
            return true;
        }
    }
    return false;
}
