/* Guest program: one frame as a game draws it, through an ordering table sent by linked-list DMA.
 * Back to front: a 2D background (a shaded quad over the whole 320 x 240 screen), a 3D
 * object (two shaded triangles of a diamond projected by the GTE with RTPT) and a HUD in the front
 * slot: a health bar on its panel at the top left, three score pips at the top right and a box at
 * the bottom centre. The mailbox gets the magic word when the transfer has finished. */
#include <stdint.h>

#define GP0 (*(volatile uint32_t *)0x1F801810u)
#define GP1 (*(volatile uint32_t *)0x1F801814u)
#define D2_MADR (*(volatile uint32_t *)0x1F8010A0u)
#define D2_BCR (*(volatile uint32_t *)0x1F8010A4u)
#define D2_CHCR (*(volatile uint32_t *)0x1F8010A8u)
#define DPCR (*(volatile uint32_t *)0x1F8010F0u)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define MFC2(r) ({ uint32_t v_; __asm__ volatile("mfc2 %0, $" #r : "=r"(v_)); v_; })
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

static uint32_t pool[512];
static uint32_t used;
static uint32_t *tail;

/* Appends a node of n words to the chain and returns its first word. */
static uint32_t *node(uint32_t n)
{
    uint32_t *p = &pool[used];
    used += n + 1;
    p[0] = (n << 24) | 0xFFFFFFu;
    if (tail)
        *tail = (*tail & 0xFF000000u) | ((uint32_t)p & 0xFFFFFFu);
    tail = p;
    return p + 1;
}

static uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y << 16) | ((uint32_t)x & 0xFFFFu); }

static void rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
{
    uint32_t *p = node(3);
    p[0] = 0x60000000u | colour;
    p[1] = xy(x, y);
    p[2] = ((uint32_t)h << 16) | (uint32_t)w;
}

static void pip(int32_t x, int32_t y, uint32_t colour)
{
    uint32_t *p = node(2);
    p[0] = 0x70000000u | colour;
    p[1] = xy(x, y);
}

/* One shaded triangle of three points projected together. */
static void triangle(const int16_t v[9], const uint32_t colours[3])
{
    MTC2(((uint32_t)(uint16_t)v[1] << 16) | (uint16_t)v[0], 0);
    MTC2((uint32_t)(uint16_t)v[2], 1);
    MTC2(((uint32_t)(uint16_t)v[4] << 16) | (uint16_t)v[3], 2);
    MTC2((uint32_t)(uint16_t)v[5], 3);
    MTC2(((uint32_t)(uint16_t)v[7] << 16) | (uint16_t)v[6], 4);
    MTC2((uint32_t)(uint16_t)v[8], 5);
    COP2(0x0280030);
    uint32_t *p = node(6);
    p[0] = 0x30000000u | colours[0];
    p[1] = MFC2(12);
    p[2] = colours[1];
    p[3] = MFC2(13);
    p[4] = colours[2];
    p[5] = MFC2(14);
}

int main(void)
{
    GP1 = 0x00000000u; /* reset */
    GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u; /* display from VRAM (0, 0) */
    GP1 = 0x06C60260u;
    GP1 = 0x07040010u;
    GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    GP0 = 0xE1000400u; /* drawing to the displayed area allowed */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (239u << 10) | 319u;
    GP0 = 0xE5000000u;
    GP1 = 0x03000000u; /* display on */

    CTC2(0x1000u, 0); /* identity rotation */
    CTC2(0u, 1);
    CTC2(0x1000u, 2);
    CTC2(0u, 3);
    CTC2(0x1000u, 4);
    CTC2(0u, 5);
    CTC2(0u, 6);
    CTC2(0u, 7);
    CTC2(160u << 16, 24); /* screen centre */
    CTC2(120u << 16, 25);
    CTC2(160u, 26); /* projection distance */

    /* Slot 0: the background. */
    uint32_t *start = node(0);
    uint32_t *sky = node(8);
    sky[0] = 0x38000000u | 0x402010u; /* shaded quad: dark blue at the top ... */
    sky[1] = xy(0, 0);
    sky[2] = 0x402010u;
    sky[3] = xy(320, 0);
    sky[4] = 0xA06020u; /* ... lighter at the bottom */
    sky[5] = xy(0, 240);
    sky[6] = 0xA06020u;
    sky[7] = xy(320, 240);
    /* Slot 1: the object, a diamond 1000 units ahead. */
    node(0);
    static const int16_t upper[9] = {-500, 0, 1000, 0, -400, 1000, 500, 0, 1000};
    static const int16_t lower[9] = {-500, 0, 1000, 500, 0, 1000, 0, 400, 1000};
    static const uint32_t warm[3] = {0x0000FFu, 0x00FFFFu, 0x0080FFu};
    static const uint32_t cool[3] = {0xFF0000u, 0x0080FFu, 0xFFFF00u};
    triangle(upper, warm);
    triangle(lower, cool);
    /* Slot 2: the HUD. */
    node(0);
    rect(8, 8, 84, 14, 0x303030u);   /* panel */
    rect(10, 10, 60, 10, 0x00C000u); /* health */
    pip(284, 10, 0x00E0E0u);
    pip(294, 10, 0x00E0E0u);
    pip(304, 10, 0x00E0E0u);
    rect(144, 216, 32, 12, 0xE04000u); /* box */

    DPCR = DPCR | 0x800u;
    D2_MADR = (uint32_t)start - 4u;
    D2_BCR = 0;
    D2_CHCR = 0x01000401u;
    while (D2_CHCR & 0x01000000u)
        ;
    MAILBOX[1] = used;
    MAILBOX[0] = 0x57D5CE2Eu;
    return 0;
}
