/* Guest program of a test disc: sends a long ordering table through linked-list DMA every frame,
 * started at a line that moves from frame to frame over the last lines before the VBlank, so that
 * the VBlank falls inside the transfer (the CPU held) at another node each frame. Its rectangles
 * change colour every frame, so the picture at each VBlank shows how far the transfer got. In
 * turns of eight frames a root counter reaches its target with its interrupt on every 5,000 cycles
 * and the SPU's interrupt is enabled (its sample events then fall every 768 cycles, a VBlank's
 * cycle among them), so that their events fall inside the transfer too, or not. Interrupts stay
 * masked: the program polls I_STAT. Results in RAM: [0] magic, [1] tables sent, [2] words per
 * table. */
#include <stdint.h>

#include "tests/guest_common/gpu.h"

#define REG32(a) (*(volatile uint32_t *)(a))
#define I_STAT REG32(0x1F801070u)
#define T0_MODE REG32(0x1F801104u)
#define T0_TARGET REG32(0x1F801108u)
#define T2_COUNT REG32(0x1F801120u)
#define T2_MODE REG32(0x1F801124u)
#define SPU_CTRL (*(volatile uint16_t *)0x1F801DAAu)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define SWEEP_MAGIC 0x07A5EE9Du
/* 100,000 nodes: empty ones cost a cycle each, a rectangle every 640th four: about 47 lines. */
#define NODES 100000u
#define RECT_EVERY 640u
#define RECTS ((NODES + RECT_EVERY - 1) / RECT_EVERY)
#define FRAME_CYCLES 564480u

static uint32_t table[NODES + 3 * RECTS];
static uint32_t *colour[RECTS];

/* The chain: node i is a rectangle when i is a multiple of RECT_EVERY, else empty; returns its words. */
static uint32_t build(void)
{
    GpuChain c = {table, 0, 0};
    gpu_sparse_chain(&c, NODES, RECT_EVERY, 0, colour);
    return c.used;
}

/* Waits n ticks of root counter 2 (the system clock / 8), n below 65,536. */
static void wait_ticks(uint32_t n)
{
    const uint32_t start = T2_COUNT;
    while (((T2_COUNT - start) & 0xFFFFu) < n)
        ;
}

/* Waits for the next VBlank as it comes: one that fell inside the last transfer is over. */
static void wait_vblank(void)
{
    I_STAT = ~1u;
    while (!(I_STAT & 1u))
        ;
    I_STAT = ~1u;
}

int main(void)
{
    gpu_display_320x240();
    GPU_GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    gpu_draw_area_320x240(0u, 0u);
    GPU_GP1 = 0x03000000u; /* display on */

    T0_TARGET = 5000u;
    T2_MODE = 0x200u; /* the system clock / 8 */
    gpu_dma_enable();

    MAILBOX[1] = 0;
    MAILBOX[2] = build();
    MAILBOX[0] = SWEEP_MAGIC;
    for (uint32_t frame = 0;; ++frame) {
        for (uint32_t r = 0; r < RECTS; ++r)
            *colour[r] = 0x60000000u | ((frame * 0x050301u + r * 0x0A0B0Cu) & 0xFFFFFFu);
        /* Eight frames at a time: the SPU's interrupt (its sample events) on or off, and the root
           counter's. With neither, only the VBlank ends the transfer's quiet run. */
        const uint32_t phase = (frame / 8u) % 4u;
        SPU_CTRL = (phase & 1u) ? 0xC040u : 0xC000u;      /* on, unmuted, interrupt on or off */
        T0_MODE = (phase & 2u) ? 0x58u : 0x08u;            /* reset at the target, interrupt or not */
        wait_vblank();
        /* The start moves over the frame's last 110,000 cycles; the transfer takes about 100,500. */
        const uint32_t before_vblank = 1000u + (frame % 56u) * 1950u;
        const uint32_t ticks = (FRAME_CYCLES - before_vblank) / 8u;
        wait_ticks(35000u);
        wait_ticks(ticks - 35000u);
        gpu_send_list((uint32_t)table & 0xFFFFFFu);
        MAILBOX[1] = frame + 1;
    }
    return 0;
}
