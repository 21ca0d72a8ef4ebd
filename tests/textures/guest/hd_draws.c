/* Guest program: uploads CLUTs and textures of all three colour modes to VRAM, overwrites part of
 * one texture with a fill, copies VRAM, and draws textured sprites with different CLUTs, texture
 * pages and a texture window, one sprite per case the texture tests expect. Ends by writing the
 * magic word to the RAM mailbox. The texel data comes from hd_guest_data.c (made by
 * make_hd_scenario.py, which also names the replacements the draws must find). */
#include <stdint.h>

/* The GPU ports (public register map). */
#define HW_GP0 (*(volatile uint32_t *)0x1F801810u)
#define HW_GP1 (*(volatile uint32_t *)0x1F801814u)
#define HW_GPUSTAT (*(volatile uint32_t *)0x1F801814u)
#define HW_GPUSTAT_CMD_READY (1u << 26)

#define MAILBOX ((volatile uint32_t *)0x80180000u)
#define HD_MAGIC 0x7E47D0E5u

extern const uint16_t hd_clut_a[16], hd_clut_b[16], hd_clut_c[256];
extern const uint16_t hd_t4[16 * 64], hd_u2[16 * 64], hd_t4c[32 * 16], hd_t8[32 * 32], hd_t16[32 * 32];

static void gp0(uint32_t w)
{
    for (int i = 0; i < 100000 && !(HW_GPUSTAT & HW_GPUSTAT_CMD_READY); i++)
        ;
    HW_GP0 = w;
}

static uint32_t xy(int x, int y) { return ((uint32_t)(uint16_t)y << 16) | (uint16_t)x; }

static void upload(int x, int y, int w, int h, const uint16_t *p)
{
    gp0(0x01000000u);
    gp0(0xA0000000u);
    gp0(xy(x, y));
    gp0(xy(w, h));
    const int n = w * h;
    for (int i = 0; i + 1 < n; i += 2)
        gp0(p[i] | ((uint32_t)p[i + 1] << 16));
    if (n & 1)
        gp0(p[n - 1]);
}

static uint32_t clut(int x, int y) { return ((uint32_t)y << 6) | (uint32_t)(x / 16); }

/* A raw-texture sprite at screen (sx, sy) sampling (u, v) on the page E1 selected. */
static void sprite(int sx, int sy, int u, int v, int w, int h, uint32_t c)
{
    gp0(0x65000000u);
    gp0(xy(sx, sy));
    gp0((c << 16) | ((uint32_t)v << 8) | (uint32_t)u);
    gp0(xy(w, h));
}

static void page(int x_base, int y256, int mode) { gp0(0xE1000000u | (uint32_t)x_base | ((uint32_t)y256 << 4) | ((uint32_t)mode << 7)); }

int main(void)
{
    HW_GP1 = 0x04000001u;
    gp0(0xE3000000u);                      /* drawing area (0, 0) .. (319, 239) */
    gp0(0xE4000000u | (239u << 10) | 319u);
    gp0(0xE5000000u);
    gp0(0xE2000000u);
    gp0(0xE6000000u);

    upload(0, 480, 16, 1, hd_clut_a);
    upload(16, 480, 16, 1, hd_clut_b);
    upload(0, 481, 256, 1, hd_clut_c);
    upload(640, 0, 16, 64, hd_t4);
    upload(656, 0, 16, 64, hd_u2);
    upload(704, 0, 16, 64, hd_t4);
    upload(640, 64, 32, 16, hd_t4c);
    upload(768, 256, 32, 32, hd_t8);
    upload(512, 256, 32, 32, hd_t16);

    gp0(0x02000000u | 0x00FF00u); /* fill words 656..671 of lines 68..71 */
    gp0(xy(656, 68));
    gp0(xy(16, 4));
    gp0(0x80000000u); /* copy the 15-bit texture to (576, 256) */
    gp0(xy(512, 256));
    gp0(xy(576, 256));
    gp0(xy(32, 32));

    page(10, 0, 0);
    sprite(0, 0, 0, 0, 64, 64, clut(0, 480));      /* 1: whole 4-bit texture, CLUT A */
    sprite(64, 0, 0, 0, 64, 64, clut(16, 480));    /* 2: CLUT B */
    gp0(0xE2000000u | 4u | (4u << 10));           /* window: u bit 5 forced on */
    sprite(128, 0, 0, 0, 32, 16, clut(0, 480));    /* 3: u 0..31 samples 32..63 */
    gp0(0xE2000000u);
    page(11, 0, 0);
    sprite(160, 0, 0, 0, 64, 64, clut(0, 480));    /* 4: the identical upload on page 11 */
    page(12, 1, 1);
    sprite(0, 64, 0, 0, 64, 32, clut(0, 481));     /* 5: 8-bit, CLUT C */
    page(8, 1, 2);
    sprite(64, 64, 0, 0, 32, 32, 0);               /* 6: 15-bit */
    page(10, 0, 0);
    sprite(96, 64, 0, 64, 64, 16, clut(0, 480));   /* 7: the half the fill left alone */
    sprite(160, 64, 64, 64, 64, 16, clut(0, 480)); /* 8: the half the fill touched */
    sprite(0, 128, 0, 0, 128, 64, clut(0, 480));   /* 9: across two uploads */
    page(8, 1, 2);
    sprite(128, 128, 64, 0, 32, 32, 0);            /* 10: the copy */

    MAILBOX[0] = HD_MAGIC;
    return 0;
}
