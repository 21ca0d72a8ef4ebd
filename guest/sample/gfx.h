/* gfx: the sample's GPU layer, shaped as a game's: display set-up with two buffers, VRAM uploads at
 * start, and per frame an ordering table the scene links its primitive packets into, sent to the GPU
 * by DMA channel 2 in linked-list mode while the next frame is built. */
#ifndef VM_SAMPLE_GFX_H
#define VM_SAMPLE_GFX_H

#include <stdint.h>

#define GFX_W 320
#define GFX_H 240
/* How far the scene's world reaches past each side of the screen (a 21:9 view shows all of it). */
#define GFX_SIDE 120

typedef struct GfxVertex {
    int16_t x, y;
    uint32_t rgb; /* 0xBBGGRR */
} GfxVertex;

/* Ordering-table slots. The list runs from the last slot down to slot 0, so a lower slot is drawn
 * over a higher one; packets linked into one slot are drawn last-linked first. 3D faces take the
 * slot of their depth (gfx_depth_slot); the 2D layers sit in front of them. */
#define GFX_OT_LEN 1024
#define GFX_SLOT_BACKGROUND (GFX_OT_LEN - 1)
#define GFX_SLOT_TRIANGLE 3
#define GFX_SLOT_SQUARE 2
#define GFX_SLOT_PICTURE 1
#define GFX_SLOT_TEXT 0

void gfx_init(void);
/* Starts building a frame: clears its ordering table (by DMA) and empties its packet area. */
void gfx_begin_frame(void);
/* Waits for the previous frame's list, shows the buffer it drew and starts this frame's list, which
 * draws into the other buffer. */
void gfx_end_frame(void);

/* A packet of words command words linked into slot; returns its first command word, or 0 when the
 * frame's packet area is full (the primitive is then left out of the frame). */
uint32_t *gfx_packet(int slot, int words);
/* The slot of a 3D face from its average depth (the GTE's OTZ), behind the 2D layers. */
int gfx_depth_slot(int otz);

void gfx_triangle(int slot, const GfxVertex v[3]);
void gfx_quad(int slot, const GfxVertex v[4]);
/* Textured quad (corners in Z order) sampling the 64x64 picture uploaded by gfx_upload_picture. */
void gfx_textured_quad(int slot, const GfxVertex v[4], uint32_t tint);
/* A rectangle of 15-bit texels copied as they are (no tint) from VRAM (tx, ty): tx a multiple of 64,
 * ty 0 or 256, w and h at most 256. */
void gfx_sprite15(int slot, int x, int y, int w, int h, int tx, int ty);

/* 15-bit pixels into VRAM at (x, y), written through the command port (start-up only). */
void gfx_upload(int x, int y, int w, int h, const uint16_t *pixels);
void gfx_upload_picture(const uint16_t *pixels);

/* The draw-mode word that selects the font's texture page (textured polygons change the page, so a
 * text packet starts with it). */
uint32_t gfx_text_mode(void);
/* Writes one 8x8 glyph sprite of the font texture at (u, v), tinted, at p (GFX_GLYPH_WORDS words);
 * returns the word after it. */
#define GFX_GLYPH_WORDS 3
uint32_t *gfx_glyph(uint32_t *p, int x, int y, int u, int v, uint32_t rgb);

/* Where the font lives in VRAM (4-bit texels) and its palette. */
#define GFX_FONT_VRAM_X 640
#define GFX_FONT_VRAM_Y 0
#define GFX_FONT_CLUT_X 640
#define GFX_FONT_CLUT_Y 256

#endif
