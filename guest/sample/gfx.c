/* gfx: GP0/GP1 command words as the public GPU command set defines them, and the frame's ordering
 * table. Each of the two buffers has its own table and packet area: one is built while the list of
 * the other is drawn. The table is cleared by DMA channel 6 (each entry an empty node pointing at the
 * one below, entry 0 ending the list) and walked by DMA channel 2 from a draw-environment packet that
 * links to its last entry. Start-up work (reset, fills, uploads) writes the command port itself. */
#include "gfx.h"

#include "guest/lib/hw.h"

#define PICTURE_VRAM_X 768
#define PICTURE_VRAM_Y 0

#define PACKET_WORDS 4096 /* a frame's packets: the scene uses under a thousand words */
#define ENV_WORDS 6
#define END_OF_LIST 0x00FFFFFFu
#define MAX_PACKET_WORDS 255 /* a node's word count is one byte */
#define WAIT 200000u          /* polls of a register before a transfer counts as stuck */

/* Channel control words: channel 6 backwards from the last entry (start and trigger); channel 2
   from RAM in linked-list mode. */
#define CHCR_OTC_CLEAR 0x11000002u
#define CHCR_GPU_LIST 0x01000401u

typedef struct GfxFrame {
    uint32_t ot[GFX_OT_LEN];
    uint32_t env[1 + ENV_WORDS];     /* the draw environment, first node of the list */
    uint32_t packets[PACKET_WORDS];
} GfxFrame;

static struct {
    GfxFrame frame[2];
    int back;      /* buffer being built: 0 draws at y 0, 1 at y 240 */
    uint32_t used; /* words of frame[back].packets handed out */
} g;

static void gp0(uint32_t w)
{
    for (uint32_t i = 0; i < WAIT && !(HW_GPUSTAT & HW_GPUSTAT_CMD_READY); i++)
        ;
    HW_GP0 = w;
}

static uint32_t xy(int x, int y) { return ((uint32_t)(uint16_t)y << 16) | (uint16_t)x; }

static uint32_t addr24(const void *p) { return (uint32_t)p & 0x00FFFFFFu; }

/* 1 when channel ch finished; a transfer still running after the wait is stopped. */
static int dma_wait(int ch)
{
    for (uint32_t n = 0; n < WAIT; n++)
        if (!(HW_DMA_CHCR(ch) & HW_CHCR_START))
            return 1;
    HW_DMA_CHCR(ch) = 0;
    return 0;
}

/* Waits until the last list went through and the GPU takes commands again. */
static void draw_sync(void)
{
    dma_wait(HW_DMA_CH_GPU);
    for (uint32_t n = 0; n < WAIT && !(HW_GPUSTAT & HW_GPUSTAT_CMD_READY); n++)
        ;
}

/* Fills ignore the drawing offset: the rectangle is placed in VRAM as given. */
static void fill(int x, int y, int w, int h, uint32_t rgb)
{
    gp0(0x02000000u | (rgb & 0xFFFFFFu));
    gp0(xy(x, y));
    gp0(xy(w, h));
}

void gfx_init(void)
{
    HW_GP1 = 0x00000000u;                 /* reset */
    HW_GP1 = 0x08000001u;                 /* 320x240, NTSC, 15-bit, not interlaced */
    HW_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* horizontal display range */
    HW_GP1 = 0x07000000u | (0x100u << 10) | 0x010u; /* vertical display range */
    HW_GP1 = 0x04000002u;                 /* DMA from RAM to the command port */
    HW_DPCR = HW_DPCR | (0x8u << (4 * HW_DMA_CH_GPU)) | (0x8u << (4 * HW_DMA_CH_OTC));
    gp0(gfx_text_mode());
    gp0(0xE2000000u);                     /* no texture window */
    gp0(0xE6000000u);                     /* no mask */
    fill(0, 0, GFX_W, GFX_H * 2, 0);
    HW_GP1 = 0x05000000u;                 /* show the top buffer */
    HW_GP1 = 0x03000000u;                 /* display on */
    g.back = 1;
}

void gfx_begin_frame(void)
{
    GfxFrame *f = &g.frame[g.back];
    HW_DMA_MADR(HW_DMA_CH_OTC) = (uint32_t)&f->ot[GFX_OT_LEN - 1];
    HW_DMA_BCR(HW_DMA_CH_OTC) = GFX_OT_LEN;
    HW_DMA_CHCR(HW_DMA_CH_OTC) = CHCR_OTC_CLEAR;
    if (!dma_wait(HW_DMA_CH_OTC)) {
        /* Never left without an end: an empty list of one node. */
        for (int i = 0; i < GFX_OT_LEN; i++)
            f->ot[i] = i == 0 ? END_OF_LIST : addr24(&f->ot[i - 1]);
    }
    g.used = 0;
}

void gfx_end_frame(void)
{
    draw_sync();
    HW_GP1 = 0x05000000u | ((uint32_t)((g.back ^ 1) * GFX_H) << 10); /* the buffer the last list drew */

    /* The draw environment of this buffer: the frame starts in text mode, as the last one ended. */
    GfxFrame *f = &g.frame[g.back];
    const uint32_t y0 = (uint32_t)g.back * GFX_H;
    f->env[0] = ((uint32_t)ENV_WORDS << 24) | addr24(&f->ot[GFX_OT_LEN - 1]);
    f->env[1] = gfx_text_mode();
    f->env[2] = 0xE2000000u;                                              /* no texture window */
    f->env[3] = 0xE3000000u | (y0 << 10);                                 /* drawing area top-left */
    f->env[4] = 0xE4000000u | ((y0 + GFX_H - 1) << 10) | (GFX_W - 1);     /* bottom-right */
    f->env[5] = 0xE5000000u | (y0 << 11);                                 /* drawing offset */
    f->env[6] = 0xE6000000u;                                              /* no mask */

    for (uint32_t n = 0; n < WAIT && !(HW_GPUSTAT & HW_GPUSTAT_DMA_READY); n++)
        ;
    HW_DMA_MADR(HW_DMA_CH_GPU) = (uint32_t)f->env;
    HW_DMA_BCR(HW_DMA_CH_GPU) = 0;
    HW_DMA_CHCR(HW_DMA_CH_GPU) = CHCR_GPU_LIST;
    g.back ^= 1;
}

uint32_t *gfx_packet(int slot, int words)
{
    if (slot < 0 || slot >= GFX_OT_LEN || words <= 0 || words > MAX_PACKET_WORDS)
        return 0;
    if (g.used + 1 + (uint32_t)words > PACKET_WORDS)
        return 0;
    GfxFrame *f = &g.frame[g.back];
    uint32_t *p = &f->packets[g.used];
    g.used += 1 + (uint32_t)words;
    p[0] = ((uint32_t)words << 24) | (f->ot[slot] & END_OF_LIST);
    f->ot[slot] = addr24(p);
    return p + 1;
}

int gfx_depth_slot(int otz)
{
    if (otz <= GFX_SLOT_TRIANGLE)
        return GFX_SLOT_TRIANGLE + 1;
    if (otz >= GFX_SLOT_BACKGROUND)
        return GFX_SLOT_BACKGROUND - 1;
    return otz;
}

void gfx_triangle(int slot, const GfxVertex v[3])
{
    uint32_t *p = gfx_packet(slot, 6);
    if (!p)
        return;
    for (int i = 0; i < 3; i++) {
        p[2 * i] = (i == 0 ? 0x30000000u : 0) | (v[i].rgb & 0xFFFFFFu);
        p[2 * i + 1] = xy(v[i].x, v[i].y);
    }
}

void gfx_quad(int slot, const GfxVertex v[4])
{
    uint32_t *p = gfx_packet(slot, 8);
    if (!p)
        return;
    for (int i = 0; i < 4; i++) {
        p[2 * i] = (i == 0 ? 0x38000000u : 0) | (v[i].rgb & 0xFFFFFFu);
        p[2 * i + 1] = xy(v[i].x, v[i].y);
    }
}

void gfx_textured_quad(int slot, const GfxVertex v[4], uint32_t tint)
{
    /* 15-bit texels (depth 2) on the page at PICTURE_VRAM_X; the picture is 64x64 texels. */
    const uint32_t page = (PICTURE_VRAM_X / 64) | (2u << 7);
    static const uint8_t uv[4][2] = {{0, 0}, {63, 0}, {0, 63}, {63, 63}};
    uint32_t *p = gfx_packet(slot, 9);
    if (!p)
        return;
    p[0] = 0x2C000000u | (tint & 0xFFFFFFu);
    for (int i = 0; i < 4; i++) {
        p[1 + 2 * i] = xy(v[i].x, v[i].y);
        uint32_t w = ((uint32_t)uv[i][1] << 8) | uv[i][0];
        if (i == 1)
            w |= page << 16;
        p[2 + 2 * i] = w;
    }
}

void gfx_sprite15(int slot, int x, int y, int w, int h, int tx, int ty)
{
    uint32_t *p = gfx_packet(slot, 5);
    if (!p)
        return;
    /* Rectangles take their texture page from the draw mode; no dithering for a copied picture. */
    p[0] = 0xE1000000u | (uint32_t)(tx / 64) | ((uint32_t)(ty / 256) << 4) | (2u << 7);
    p[1] = 0x65000000u; /* variable-size rectangle, raw texture */
    p[2] = xy(x, y);
    p[3] = 0; /* texture origin (0, 0) of the page */
    p[4] = xy(w, h);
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

uint32_t gfx_text_mode(void)
{
    return 0xE1000000u | 0x0200u | (GFX_FONT_VRAM_X / 64); /* dithering, the font's 4-bit page */
}

uint32_t *gfx_glyph(uint32_t *p, int x, int y, int u, int v, uint32_t rgb)
{
    const uint32_t clut = (GFX_FONT_CLUT_Y << 6) | (GFX_FONT_CLUT_X / 16);
    p[0] = 0x74000000u | (rgb & 0xFFFFFFu); /* 8x8 textured sprite, modulated */
    p[1] = xy(x, y);
    p[2] = (clut << 16) | ((uint32_t)v << 8) | (uint32_t)u;
    return p + GFX_GLYPH_WORDS;
}
