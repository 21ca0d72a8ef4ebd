/* Guest program: a textured floor drawn as a game draws it, its four corners projected by the GTE
 * (RTPT, then RTPS) and stored into the packet with SWC2, the packet sent by linked-list DMA. The
 * floor's near edge lies closer to the camera than half the projection distance, so the GTE's divide
 * overflows there and its screen x saturates at -1024 and 1023: the GPU cannot draw the quad. Beside
 * it, a blue flat quad the GPU draws in any case. The mailbox gets the magic word at the end. */
#include <stdint.h>

#include "tests/guest_common/gpu.h"
#include "tests/guest_common/gte.h"
#include "wide_floor_scene.h"

#define MAILBOX ((volatile uint32_t *)0x80180000u)

static uint32_t pool[64];
static GpuChain chain = {pool, 0, 0};

static void vertex(int reg, int32_t x, int32_t y, int32_t z)
{
    const uint32_t xy_word = ((uint32_t)(uint16_t)y << 16) | (uint16_t)x;
    if (reg == 0) {
        GTE_MTC2(xy_word, 0);
        GTE_MTC2((uint32_t)(uint16_t)z, 1);
    } else if (reg == 1) {
        GTE_MTC2(xy_word, 2);
        GTE_MTC2((uint32_t)(uint16_t)z, 3);
    } else {
        GTE_MTC2(xy_word, 4);
        GTE_MTC2((uint32_t)(uint16_t)z, 5);
    }
}

int main(void)
{
    gpu_display_320x240();
    GPU_GP1 = 0x03000000u; /* display on */
    GPU_GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    gpu_draw_area_320x240(SCENE_OFFSET_X, SCENE_OFFSET_Y);
    gpu_fill_black_320x240();

    /* The texture: 8 x 8 blocks of red and green. */
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = (uint32_t)TEX_X;
    GPU_GP0 = ((uint32_t)TEX_SIZE << 16) | (uint32_t)TEX_SIZE;
    for (int v = 0; v < TEX_SIZE; ++v)
        for (int u = 0; u < TEX_SIZE; u += 2) {
            const uint32_t a = ((u / TEX_BLOCK + v / TEX_BLOCK) & 1) ? 0x03E0u : 0x001Fu;
            const uint32_t b = (((u + 1) / TEX_BLOCK + v / TEX_BLOCK) & 1) ? 0x03E0u : 0x001Fu;
            GPU_GP0 = a | (b << 16);
        }

    gte_view_identity();
    gte_screen(0u, 0u, (uint32_t)SCENE_H); /* screen offset 0: the drawing offset centres the picture */

    uint32_t *start = gpu_chain_node(&chain, 0);
    /* The floor: a raw textured quad (0x2D), corners far left, far right, near left, near right. */
    const uint32_t page = (uint32_t)(TEX_X / 64) | (2u << 7);
    uint32_t *f = gpu_chain_node(&chain, 9);
    f[0] = 0x2D808080u;
    f[2] = 0u;                            /* CLUT (unused at 15 bits), u 0, v 0 */
    f[4] = (page << 16) | (TEX_SIZE - 1); /* page, u 63, v 0 */
    f[6] = (uint32_t)(TEX_SIZE - 1) << 8; /* u 0, v 63 */
    f[8] = ((uint32_t)(TEX_SIZE - 1) << 8) | (TEX_SIZE - 1);
    vertex(0, -FLOOR_HALF, FLOOR_Y, FLOOR_FAR);
    vertex(1, FLOOR_HALF, FLOOR_Y, FLOOR_FAR);
    vertex(2, -FLOOR_HALF, FLOOR_Y, FLOOR_NEAR);
    GTE_COP2(GTE_RTPT);
    GTE_SWC2(12, &f[1]);
    GTE_SWC2(13, &f[3]);
    GTE_SWC2(14, &f[5]);
    vertex(0, FLOOR_HALF, FLOOR_Y, FLOOR_NEAR);
    GTE_COP2(GTE_RTPS);
    GTE_SWC2(14, &f[7]);
    /* The mark: a blue flat quad at screen (MARK_X0, MARK_Y0) to (MARK_X1, MARK_Y1). */
    uint32_t *m = gpu_chain_node(&chain, 5);
    m[0] = 0x28FF0000u;
    m[1] = gpu_xy(MARK_X0 - SCENE_OFFSET_X, MARK_Y0 - SCENE_OFFSET_Y);
    m[2] = gpu_xy(MARK_X1 - SCENE_OFFSET_X, MARK_Y0 - SCENE_OFFSET_Y);
    m[3] = gpu_xy(MARK_X0 - SCENE_OFFSET_X, MARK_Y1 - SCENE_OFFSET_Y);
    m[4] = gpu_xy(MARK_X1 - SCENE_OFFSET_X, MARK_Y1 - SCENE_OFFSET_Y);

    gpu_dma_enable();
    gpu_send_list((uint32_t)start - 4u);
    MAILBOX[1] = chain.used;
    MAILBOX[0] = 0x57D5CE2Eu;
    return 0;
}
