// psx_ui: the software drawing kit of the host menus: anti-aliased rounded rectangles and rings,
// solid and gradient rectangles, a nearest-neighbour blit, UTF-8 text in four TrueType faces and
// icons from a symbol face, all into a plain ARGB buffer (alpha in the top byte, straight) that the
// presenters blend over the game picture. Blending is exact integer arithmetic so that pictures are
// reproducible to the bit. Used from the thread that builds the menu images (the main thread).
#pragma once

#include <cstdint>

// A canvas does not own its pixels: row-major 32-bit words, no padding.
struct PsxUiCanvas {
    uint32_t *px;
    int32_t w;
    int32_t h;
};

// Font slots (files under the asset folder, copied there from Debian's fonts-dejavu-core by the build;
// a player may put other fonts under the same names).
enum PsxUiFont { kUiFontRegular = 0, kUiFontSemiBold = 1, kUiFontMono = 2, kUiFontMonoBold = 3, kUiFontIcons = 4 };
constexpr int kUiFontSlots = 5;
// The file name of a slot (null above the last).
const char *psx_ui_font_file(int slot);

// Icons of the symbol face (code points the packaged symbol face holds).
constexpr uint32_t kUiIconDisc = 0x25C9;     // cover box without cover art
constexpr uint32_t kUiIconGame = 0x2630;     // game & saves navigation
constexpr uint32_t kUiIconVideo = 0x25A3;    // video navigation and page
constexpr uint32_t kUiIconPad = 0x2725;      // controller navigation and pages
constexpr uint32_t kUiIconRewind = 0x25C0;   // rewind, performance page
constexpr uint32_t kUiIconCard = 0x25A4;     // memory cards page
constexpr uint32_t kUiIconKeys = 0x2328;     // keyboard remap page
constexpr uint32_t kUiIconSave = 0x2605;     // save states, the other pages

// ---- Start-up ----
// Loads the five faces from dir; 1 when all loaded (at once when already ready). Otherwise one line
// on standard error and 0; a later call tries again. Any TrueType font works in a slot: the faces the
// build copied there (known by their SHA-256) load as they are, any other file only once ui_font_check
// has found it safe for the kit's rasteriser; a file it refuses is named with the reason on standard
// error and the slot stays empty.
int psx_ui_init(const char *dir);
// Back to no face loaded, their memory released (tests).
void psx_ui_reset();
int psx_ui_ready();
// The scale of a menu drawn at width x height: the smaller of height / 600 and width / 800, clamped to
// 0.75 .. 3.6 (design sizes are given for an 800 x 600 output).
float psx_ui_scale_for(int width, int height);

// ---- Shapes (every primitive returns at once on a null canvas or pixel pointer) ----
void psx_ui_canvas(PsxUiCanvas *c, uint32_t *px, int32_t w, int32_t h);
void psx_ui_clear(PsxUiCanvas *c, uint32_t colour);                         // stores, no blending
void psx_ui_rect(PsxUiCanvas *c, int x, int y, int w, int h, uint32_t colour);
// radius < 0 makes a pill (min(w, h) / 2); the radius is clamped to half the box.
void psx_ui_round_rect(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t colour);
// The outline look of cards and chips: only pixels between t and t + 0.5 inside the edge, at no
// more than half the colour's alpha.
void psx_ui_ring(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t colour, int thickness);
void psx_ui_card(PsxUiCanvas *c, int x, int y, int w, int h, int radius, uint32_t fill, uint32_t border,
                 int border_thickness);
void psx_ui_grad(PsxUiCanvas *c, int x, int y, int w, int h, uint32_t top, uint32_t bottom);
// Nearest-neighbour scale of an ARGB image; transparent source pixels are skipped, the others stored
// opaque.
void psx_ui_blit(PsxUiCanvas *c, int x, int y, int w, int h, const uint32_t *src, int src_w, int src_h);

// ---- Text (size is the ascent-to-descent height in pixels; a font above 4, a null text or a kit
// that is not ready draws nothing and measures 0) ----
int psx_ui_text_w(int font, int size, const char *text, float tracking);
void psx_ui_text(PsxUiCanvas *c, int font, int size, int x, int baseline_y, uint32_t colour, const char *text,
                 float tracking);
// The baseline that centres a line of the font on centre_y (centre_y itself when not ready).
int psx_ui_baseline_center(int font, int size, int centre_y);
// Shortened from the front as "...tail" when wider than max_w.
void psx_ui_text_fitted(PsxUiCanvas *c, int font, int size, int x, int baseline_y, uint32_t colour,
                        const char *text, int max_w, float tracking);
void psx_ui_icon(PsxUiCanvas *c, int x, int y, int w, int h, int size, uint32_t colour, uint32_t codepoint);
void psx_ui_chip(PsxUiCanvas *c, int x, int y, int h, uint32_t fill, uint32_t border, const char *text, int size,
                 uint32_t text_colour);
int psx_ui_chip_w(const char *text, int size);

// One code point from a NUL-terminated UTF-8 string, advancing *p; 0 at the end, 63 for a broken
// sequence (one byte consumed).
uint32_t psx_ui_next_cp(const char **p);
// The same blend every primitive uses: C over D with alpha a (0..255), exact integer arithmetic.
uint32_t psx_ui_blend(uint32_t dst, uint32_t colour, uint32_t a);

// ---- The pictures the menus keep between frames ----
// w x h ARGB pixels and whether they show the menu's present state.
struct PsxUiImage {
    uint32_t *px;
    int w, h;
    bool current;
};
// Makes img w x h, zeroed and not current when the size changes; false, with the old picture kept,
// when the memory cannot be had.
bool psx_ui_image_ensure(PsxUiImage *img, int w, int h);
void psx_ui_image_free(PsxUiImage *img);
// Hands a picture out through the pointers that are not null.
void psx_ui_image_out(const uint32_t *px, int w, int h, const uint32_t **pixels, int *out_w, int *out_h);

// ---- The 8x8 bitmap font of the pictures drawn without fonts (stored, no blending) ----
// Characters 32..90; lower case drawn as capitals, anything else as '?'; scale 1 or 2; clipped to the
// canvas. Returns the pen x after the text.
int psx_ui_bitmap_text(PsxUiCanvas *c, int x, int y, const char *text, uint32_t colour, int scale);
