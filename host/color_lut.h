// color_lut: the display colour table that maps a 15-bit pixel to the 8-bit RGB a screen model
// shows. Only the least form exists yet: every kind gives a passthrough table (plain 5-to-8-bit
// conversion); the screen models themselves come with the host frame loop.
#pragma once

#include <cstdint>

struct ColorLut {
    uint8_t rgb[32768][3]; // R, G, B per 15-bit pixel
    uint8_t passthrough;   // 1 when the table changes nothing
};

struct ColorLutParams {
    int kind;        // 0 raw, 1 crt, 2 composite, 3 trinitron
    double strength; // negative: the kind's default
    int flags;       // callers pass 0
};

// Null when the table cannot be allocated.
ColorLut *color_lut_create(const ColorLutParams &params);
void color_lut_destroy(ColorLut *table);
// False for null.
bool color_lut_is_passthrough(const ColorLut *table);
// Looks up the low 15 bits of the pixel.
void color_lut_map555(const ColorLut *table, uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b);
// "raw" 0, "crt" 1, "composite" 2, "trinitron" 3; false (kind untouched) otherwise or for null.
bool screen_kind_from_name(const char *name, int *kind);
