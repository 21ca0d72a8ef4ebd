/* gfx: the sample's GPU layer: display set-up with two buffers, VRAM uploads, and the primitives the
 * scene draws (fills, Gouraud triangles and quads, a textured quad, text sprites), all written to
 * the GP0 port by the CPU. */
#ifndef VM_SAMPLE_GFX_H
#define VM_SAMPLE_GFX_H

#include <stdint.h>

#define GFX_W 320
#define GFX_H 240

typedef struct GfxVertex {
    int16_t x, y;
    uint32_t rgb; /* 0xBBGGRR */
} GfxVertex;

void gfx_init(void);
/* Starts drawing a frame into the buffer not on screen. */
void gfx_begin_frame(void);
/* Shows the buffer just drawn. */
void gfx_end_frame(void);
void gfx_fill(int x, int y, int w, int h, uint32_t rgb);
void gfx_triangle(const GfxVertex v[3]);
void gfx_quad(const GfxVertex v[4]);
/* Textured quad (corners in Z order) sampling the 64x64 picture uploaded by gfx_upload_picture. */
void gfx_textured_quad(const GfxVertex v[4], uint32_t tint);
/* A rectangle of 15-bit texels copied as they are (no tint) from VRAM (tx, ty): tx a multiple of 64,
 * ty 0 or 256, w and h at most 256. */
void gfx_sprite15(int x, int y, int w, int h, int tx, int ty);
/* 15-bit pixels into VRAM at (x, y). */
void gfx_upload(int x, int y, int w, int h, const uint16_t *pixels);
void gfx_upload_picture(const uint16_t *pixels);
/* Selects the font's texture page for the sprites that follow (textured polygons change it). */
void gfx_text_mode(void);
/* One 8x8 glyph cell of the font texture at (u, v), tinted. */
void gfx_glyph(int x, int y, int u, int v, uint32_t rgb);

/* Where the font lives in VRAM (4-bit texels) and its palette. */
#define GFX_FONT_VRAM_X 640
#define GFX_FONT_VRAM_Y 0
#define GFX_FONT_CLUT_X 640
#define GFX_FONT_CLUT_Y 256

#endif
