/* Guest program: one frame as a game draws it, through an ordering table sent by linked-list DMA.
 * Back to front: a 2D background (a shaded quad over the whole 320 x 240 screen), a 3D
 * object (two shaded triangles of a diamond projected by the GTE with RTPT) and a HUD in the front
 * slot: a health bar on its panel at the top left, three score pips at the top right and a box at
 * the bottom centre. The mailbox gets the magic word when the transfer has finished. */
#include <stdint.h>

#include "tests/guest_common/gpu.h"
#include "tests/guest_common/gte.h"

#define MAILBOX ((volatile uint32_t *)0x80180000u)

static uint32_t pool[512];
static GpuChain chain = {pool, 0, 0};

static void rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
{
    uint32_t *p = gpu_chain_node(&chain, 3);
    p[0] = 0x60000000u | colour;
    p[1] = gpu_xy(x, y);
    p[2] = ((uint32_t)h << 16) | (uint32_t)w;
}

static void pip(int32_t x, int32_t y, uint32_t colour)
{
    uint32_t *p = gpu_chain_node(&chain, 2);
    p[0] = 0x70000000u | colour;
    p[1] = gpu_xy(x, y);
}

/* One shaded triangle of three points projected together. */
static void triangle(const int16_t v[9], const uint32_t colours[3])
{
    GTE_MTC2(((uint32_t)(uint16_t)v[1] << 16) | (uint16_t)v[0], 0);
    GTE_MTC2((uint32_t)(uint16_t)v[2], 1);
    GTE_MTC2(((uint32_t)(uint16_t)v[4] << 16) | (uint16_t)v[3], 2);
    GTE_MTC2((uint32_t)(uint16_t)v[5], 3);
    GTE_MTC2(((uint32_t)(uint16_t)v[7] << 16) | (uint16_t)v[6], 4);
    GTE_MTC2((uint32_t)(uint16_t)v[8], 5);
    GTE_COP2(GTE_RTPT);
    uint32_t *p = gpu_chain_node(&chain, 6);
    p[0] = 0x30000000u | colours[0];
    p[1] = GTE_MFC2(12);
    p[2] = colours[1];
    p[3] = GTE_MFC2(13);
    p[4] = colours[2];
    p[5] = GTE_MFC2(14);
}

int main(void)
{
    gpu_display_320x240();
    GPU_GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    gpu_draw_area_320x240(0u, 0u);
    GPU_GP1 = 0x03000000u; /* display on */

    gte_view_identity();
    gte_screen(160u << 16, 120u << 16, 160u); /* screen centre, projection distance */

    /* Slot 0: the background. */
    uint32_t *start = gpu_chain_node(&chain, 0);
    uint32_t *sky = gpu_chain_node(&chain, 8);
    sky[0] = 0x38000000u | 0x402010u; /* shaded quad: dark blue at the top ... */
    sky[1] = gpu_xy(0, 0);
    sky[2] = 0x402010u;
    sky[3] = gpu_xy(320, 0);
    sky[4] = 0xA06020u; /* ... lighter at the bottom */
    sky[5] = gpu_xy(0, 240);
    sky[6] = 0xA06020u;
    sky[7] = gpu_xy(320, 240);
    /* Slot 1: the object, a diamond 1000 units ahead. */
    gpu_chain_node(&chain, 0);
    static const int16_t upper[9] = {-500, 0, 1000, 0, -400, 1000, 500, 0, 1000};
    static const int16_t lower[9] = {-500, 0, 1000, 500, 0, 1000, 0, 400, 1000};
    static const uint32_t warm[3] = {0x0000FFu, 0x00FFFFu, 0x0080FFu};
    static const uint32_t cool[3] = {0xFF0000u, 0x0080FFu, 0xFFFF00u};
    triangle(upper, warm);
    triangle(lower, cool);
    /* Slot 2: the HUD. */
    gpu_chain_node(&chain, 0);
    rect(8, 8, 84, 14, 0x303030u);   /* panel */
    rect(10, 10, 60, 10, 0x00C000u); /* health */
    pip(284, 10, 0x00E0E0u);
    pip(294, 10, 0x00E0E0u);
    pip(304, 10, 0x00E0E0u);
    rect(144, 216, 32, 12, 0xE04000u); /* box */

    gpu_dma_enable();
    gpu_send_list((uint32_t)start - 4u);
    MAILBOX[1] = chain.used;
    MAILBOX[0] = 0x57D5CE2Eu;
    return 0;
}
