/* gfx: GP0/GP1 command words as the public GPU command set defines them. Every command waits for
 * the GPU to report itself ready for a command word first. */
#include "gfx.h"

#include "guest/lib/hw.h"

#define PICTURE_VRAM_X 768
#define PICTURE_VRAM_Y 0

static int g_back; /* buffer being drawn: 0 top (y 0), 1 bottom (y 240) */

static void gp0(uint32_t w)
{
    for (int i = 0; i < 100000 && !(HW_GPUSTAT & HW_GPUSTAT_CMD_READY); i++)
        ;
    HW_GP0 = w;
}

static uint32_t xy(int x, int y) { return ((uint32_t)(uint16_t)y << 16) | (uint16_t)x; }

static void draw_env(int buffer)
{
    const int y0 = buffer * GFX_H;
    gp0(0xE3000000u | ((uint32_t)y0 << 10));                         /* drawing area top-left */
    gp0(0xE4000000u | ((uint32_t)(y0 + GFX_H - 1) << 10) | (GFX_W - 1)); /* bottom-right */
    gp0(0xE5000000u | ((uint32_t)y0 << 11));                         /* drawing offset */
}

void gfx_init(void)
{
    HW_GP1 = 0x00000000u;                 /* reset */
    HW_GP1 = 0x08000001u;                 /* 320x240, NTSC, 15-bit, not interlaced */
    HW_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* horizontal display range */
    HW_GP1 = 0x07000000u | (0x100u << 10) | 0x010u; /* vertical display range */
    HW_GP1 = 0x04000001u;                 /* DMA off; FIFO state readable */
    gfx_text_mode();
    gp0(0xE2000000u);                     /* no texture window */
    gp0(0xE6000000u);                     /* no mask */
    g_back = 1;
    draw_env(g_back);
    gfx_fill(0, 0, GFX_W, GFX_H * 2, 0);
    HW_GP1 = 0x05000000u;                 /* show the top buffer */
    HW_GP1 = 0x03000000u;                 /* display on */
}

void gfx_begin_frame(void) { draw_env(g_back); }

void gfx_end_frame(void)
{
    HW_GP1 = 0x05000000u | ((uint32_t)(g_back * GFX_H) << 10);
    g_back ^= 1;
}

void gfx_fill(int x, int y, int w, int h, uint32_t rgb)
{
    /* Fills ignore the drawing offset: place them in the back buffer explicitly. */
    gp0(0x02000000u | (rgb & 0xFFFFFFu));
    gp0(xy(x, y + g_back * GFX_H));
    gp0(xy(w, h));
}

void gfx_triangle(const GfxVertex v[3])
{
    for (int i = 0; i < 3; i++) {
        gp0((i == 0 ? 0x30000000u : 0) | (v[i].rgb & 0xFFFFFFu));
        gp0(xy(v[i].x, v[i].y));
    }
}

void gfx_quad(const GfxVertex v[4])
{
    for (int i = 0; i < 4; i++) {
        gp0((i == 0 ? 0x38000000u : 0) | (v[i].rgb & 0xFFFFFFu));
        gp0(xy(v[i].x, v[i].y));
    }
}

void gfx_textured_quad(const GfxVertex v[4], uint32_t tint)
{
    /* 15-bit texels (depth 2) on the page at PICTURE_VRAM_X; the picture is 64x64 texels. */
    const uint32_t page = (PICTURE_VRAM_X / 64) | (2u << 7);
    static const uint8_t uv[4][2] = {{0, 0}, {63, 0}, {0, 63}, {63, 63}};
    gp0(0x2C000000u | (tint & 0xFFFFFFu));
    for (int i = 0; i < 4; i++) {
        gp0(xy(v[i].x, v[i].y));
        uint32_t w = ((uint32_t)uv[i][1] << 8) | uv[i][0];
        if (i == 1)
            w |= page << 16;
        gp0(w);
    }
}

void gfx_sprite15(int x, int y, int w, int h, int tx, int ty)
{
    /* Rectangles take their texture page from the draw mode; no dithering for a copied picture. */
    gp0(0xE1000000u | (uint32_t)(tx / 64) | ((uint32_t)(ty / 256) << 4) | (2u << 7));
    gp0(0x65000000u); /* variable-size rectangle, raw texture */
    gp0(xy(x, y));
    gp0(0); /* texture origin (0, 0) of the page */
    gp0(xy(w, h));
}

void gfx_upload(int x, int y, int w, int h, const uint16_t *pixels)
{
    gp0(0x01000000u); /* flush the texture cache */
    gp0(0xA0000000u);
    gp0(xy(x, y));
    gp0(xy(w, h));
    const int n = w * h;
    for (int i = 0; i + 1 < n; i += 2)
        gp0(pixels[i] | ((uint32_t)pixels[i + 1] << 16));
    if (n & 1)
        gp0(pixels[n - 1]);
}

void gfx_upload_picture(const uint16_t *pixels) { gfx_upload(PICTURE_VRAM_X, PICTURE_VRAM_Y, 64, 64, pixels); }

void gfx_text_mode(void)
{
    gp0(0xE1000000u | 0x0200u | (GFX_FONT_VRAM_X / 64)); /* dithering, the font's 4-bit page */
}

void gfx_glyph(int x, int y, int u, int v, uint32_t rgb)
{
    const uint32_t clut = (GFX_FONT_CLUT_Y << 6) | (GFX_FONT_CLUT_X / 16);
    gp0(0x74000000u | (rgb & 0xFFFFFFu)); /* 8x8 textured sprite, modulated */
    gp0(xy(x, y));
    gp0((clut << 16) | ((uint32_t)v << 8) | (uint32_t)u);
}
