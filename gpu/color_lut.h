// color_lut: the display colour table that maps each 15-bit guest pixel to the 8-bit RGB a chosen
// kind of screen shows (its phosphors, gamma, white and black levels), converted to sRGB or
// Display P3 output. Built once per choice; mapping a pixel is one read. Any thread.
#pragma once

#include <cstdint>

// One table: 32768 entries of R, G, B indexed by the pixel (red bits 0-4, green 5-9, blue 10-14),
// then a flag byte; 98305 bytes in all.
struct ColorLut {
    uint8_t rgb[32768][3]; // R, G, B per 15-bit pixel
    uint8_t passthrough;   // 1 when the table changes nothing (plain bit expansion)
};

struct ColorLutConfig {
    int kind;         // 0 raw, 1 crt, 2 composite, 3 trinitron
    double strength;  // negative: the kind's default (composite 0.25, crt 0); above 1 counts as 1
    int target_gamut; // 1 Display P3, anything else sRGB
};

// Builds the table (a null config or kind 0 gives the plain expansion, flagged passthrough).
// Null when the table cannot be allocated.
ColorLut *color_lut_create(const ColorLutConfig *config);
void color_lut_destroy(ColorLut *table);
// False for null.
bool color_lut_is_passthrough(const ColorLut *table);
// Looks up the low 15 bits of the pixel.
void color_lut_map555(const ColorLut *table, uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b);
// "raw" 0, "crt" 1, "composite" 2, "trinitron" 3 (exact case); false (kind untouched) otherwise or
// for null.
bool screen_kind_from_name(const char *name, int *kind);
