/* Guest program: a textured floor drawn as a game draws it, its four corners projected by the GTE
 * (RTPT, then RTPS) and stored into the packet with SWC2, the packet sent by linked-list DMA. The
 * floor's near edge lies closer to the camera than half the projection distance, so the GTE's divide
 * overflows there and its screen x saturates at -1024 and 1023: the GPU cannot draw the quad. Beside
 * it, a blue flat quad the GPU draws in any case. The mailbox gets the magic word at the end. */
#include <stdint.h>

#include "wide_floor_scene.h"

#define GP0 (*(volatile uint32_t *)0x1F801810u)
#define GP1 (*(volatile uint32_t *)0x1F801814u)
#define D2_MADR (*(volatile uint32_t *)0x1F8010A0u)
#define D2_BCR (*(volatile uint32_t *)0x1F8010A4u)
#define D2_CHCR (*(volatile uint32_t *)0x1F8010A8u)
#define DPCR (*(volatile uint32_t *)0x1F8010F0u)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))
#define SWC2(r, p) __asm__ volatile("swc2 $" #r ", 0(%0)" : : "r"(p) : "memory")

static uint32_t pool[64];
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

static void vertex(int reg, int32_t x, int32_t y, int32_t z)
{
    const uint32_t xy_word = ((uint32_t)(uint16_t)y << 16) | (uint16_t)x;
    if (reg == 0) {
        MTC2(xy_word, 0);
        MTC2((uint32_t)(uint16_t)z, 1);
    } else if (reg == 1) {
        MTC2(xy_word, 2);
        MTC2((uint32_t)(uint16_t)z, 3);
    } else {
        MTC2(xy_word, 4);
        MTC2((uint32_t)(uint16_t)z, 5);
    }
}

int main(void)
{
    GP1 = 0x00000000u; /* reset */
    GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u; /* display from VRAM (0, 0) */
    GP1 = 0x06C60260u;
    GP1 = 0x07040010u;
    GP1 = 0x03000000u; /* display on */
    GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    GP0 = 0xE1000400u; /* drawing to the displayed area allowed */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (239u << 10) | 319u;
    GP0 = 0xE5000000u | ((uint32_t)SCENE_OFFSET_Y << 11) | (uint32_t)SCENE_OFFSET_X;
    GP0 = 0x02000000u; /* black fill */
    GP0 = 0x00000000u;
    GP0 = (240u << 16) | 320u;

    /* The texture: 8 x 8 blocks of red and green. */
    GP0 = 0xA0000000u;
    GP0 = (uint32_t)TEX_X;
    GP0 = ((uint32_t)TEX_SIZE << 16) | (uint32_t)TEX_SIZE;
    for (int v = 0; v < TEX_SIZE; ++v)
        for (int u = 0; u < TEX_SIZE; u += 2) {
            const uint32_t a = ((u / TEX_BLOCK + v / TEX_BLOCK) & 1) ? 0x03E0u : 0x001Fu;
            const uint32_t b = (((u + 1) / TEX_BLOCK + v / TEX_BLOCK) & 1) ? 0x03E0u : 0x001Fu;
            GP0 = a | (b << 16);
        }

    CTC2(0x1000u, 0); /* identity rotation, no translation */
    CTC2(0u, 1);
    CTC2(0x1000u, 2);
    CTC2(0u, 3);
    CTC2(0x1000u, 4);
    CTC2(0u, 5);
    CTC2(0u, 6);
    CTC2(0u, 7);
    CTC2(0u, 24); /* screen offset 0: the drawing offset centres the picture */
    CTC2(0u, 25);
    CTC2((uint32_t)SCENE_H, 26);

    uint32_t *start = node(0);
    /* The floor: a raw textured quad (0x2D), corners far left, far right, near left, near right. */
    const uint32_t page = (uint32_t)(TEX_X / 64) | (2u << 7);
    uint32_t *f = node(9);
    f[0] = 0x2D808080u;
    f[2] = 0u;                            /* CLUT (unused at 15 bits), u 0, v 0 */
    f[4] = (page << 16) | (TEX_SIZE - 1); /* page, u 63, v 0 */
    f[6] = (uint32_t)(TEX_SIZE - 1) << 8; /* u 0, v 63 */
    f[8] = ((uint32_t)(TEX_SIZE - 1) << 8) | (TEX_SIZE - 1);
    vertex(0, -FLOOR_HALF, FLOOR_Y, FLOOR_FAR);
    vertex(1, FLOOR_HALF, FLOOR_Y, FLOOR_FAR);
    vertex(2, -FLOOR_HALF, FLOOR_Y, FLOOR_NEAR);
    COP2(0x0280030); /* RTPT */
    SWC2(12, &f[1]);
    SWC2(13, &f[3]);
    SWC2(14, &f[5]);
    vertex(0, FLOOR_HALF, FLOOR_Y, FLOOR_NEAR);
    COP2(0x0180001); /* RTPS */
    SWC2(14, &f[7]);
    /* The mark: a blue flat quad at screen (MARK_X0, MARK_Y0) to (MARK_X1, MARK_Y1). */
    uint32_t *m = node(5);
    m[0] = 0x28FF0000u;
    m[1] = xy(MARK_X0 - SCENE_OFFSET_X, MARK_Y0 - SCENE_OFFSET_Y);
    m[2] = xy(MARK_X1 - SCENE_OFFSET_X, MARK_Y0 - SCENE_OFFSET_Y);
    m[3] = xy(MARK_X0 - SCENE_OFFSET_X, MARK_Y1 - SCENE_OFFSET_Y);
    m[4] = xy(MARK_X1 - SCENE_OFFSET_X, MARK_Y1 - SCENE_OFFSET_Y);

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
