/* gpu: what the guest test programs draw with: the 320 x 240 display a game starts with, and a chain of
 * packets built in the program's own pool of words, sent by DMA channel 2 in linked-list mode. */
#ifndef VM_TEST_GUEST_GPU_H
#define VM_TEST_GUEST_GPU_H

#include <stdint.h>

/* The GPU's ports and DMA channel 2 (the programs test libraries below guest/, whose hw.h they do not
 * include). */
#define GPU_GP0 (*(volatile uint32_t *)0x1F801810u)
#define GPU_GP1 (*(volatile uint32_t *)0x1F801814u)
#define GPU_D2_MADR (*(volatile uint32_t *)0x1F8010A0u)
#define GPU_D2_BCR (*(volatile uint32_t *)0x1F8010A4u)
#define GPU_D2_CHCR (*(volatile uint32_t *)0x1F8010A8u)
#define GPU_DPCR (*(volatile uint32_t *)0x1F8010F0u)

/* Reset, 320 x 240 NTSC 15-bit, shown from VRAM (0, 0) with the standard display ranges; the display
 * stays off (GP1 0x03000000 turns it on). */
static inline void gpu_display_320x240(void)
{
    GPU_GP1 = 0x00000000u; /* reset */
    GPU_GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GPU_GP1 = 0x05000000u; /* display from VRAM (0, 0) */
    GPU_GP1 = 0x06C60260u;
    GPU_GP1 = 0x07040010u;
}

/* Drawing into the displayed 320 x 240 area (allowed there), with the drawing offset (x, y). */
static inline void gpu_draw_area_320x240(uint32_t x, uint32_t y)
{
    GPU_GP0 = 0xE1000400u; /* drawing to the displayed area allowed */
    GPU_GP0 = 0xE3000000u;
    GPU_GP0 = 0xE4000000u | (239u << 10) | 319u;
    GPU_GP0 = 0xE5000000u | (y << 11) | x;
}

/* The displayed 320 x 240 area filled black (a fill ignores the drawing offset). */
static inline void gpu_fill_black_320x240(void)
{
    GPU_GP0 = 0x02000000u;
    GPU_GP0 = 0x00000000u;
    GPU_GP0 = (240u << 16) | 320u;
}

/* A vertex or size word: y in the upper half, x in the lower. */
static inline uint32_t gpu_xy(int32_t x, int32_t y) { return ((uint32_t)y << 16) | ((uint32_t)x & 0xFFFFu); }

/* A chain of packets in pool, in the order they were added; the last one ends the list. */
typedef struct GpuChain {
    uint32_t *pool;
    uint32_t used;  /* words of pool taken */
    uint32_t *tail; /* header of the last node, 0 before the first */
} GpuChain;

/* Appends a node of n words to the chain and returns its first word. */
static inline uint32_t *gpu_chain_node(GpuChain *c, uint32_t n)
{
    uint32_t *p = &c->pool[c->used];
    c->used += n + 1;
    p[0] = (n << 24) | 0xFFFFFFu;
    if (c->tail)
        *c->tail = (*c->tail & 0xFF000000u) | ((uint32_t)p & 0xFFFFFFu);
    c->tail = p;
    return p + 1;
}

/* A long chain for timing the transfer: nodes nodes, every every-th a 16 x 16 flat rectangle (the r-th
 * at (4 + 19 (r % 16), 4 + 19 (r / 16)), its colour word left to the caller) and the others empty (a cycle
 * of the transfer each). node_at[i] takes node i's header and colour[r] the r-th rectangle's colour
 * word, each when not null. */
static inline void gpu_sparse_chain(GpuChain *c, uint32_t nodes, uint32_t every, uint32_t **node_at,
                                    uint32_t **colour)
{
    for (uint32_t i = 0; i < nodes; ++i) {
        const uint32_t words = i % every == 0 ? 3u : 0u;
        uint32_t *p = gpu_chain_node(c, words);
        if (node_at)
            node_at[i] = p - 1;
        if (words) {
            const uint32_t r = i / every;
            if (colour)
                colour[r] = &p[0];
            p[1] = gpu_xy(4 + (r % 16) * 19, 4 + (r / 16) * 19);
            p[2] = gpu_xy(16, 16);
        }
    }
}

/* Turns DMA channel 2 on in DPCR (once, before the first list). */
static inline void gpu_dma_enable(void) { GPU_DPCR = GPU_DPCR | (0x8u << (4 * 2)); }

/* Sends the list whose first header is at madr (from RAM, linked-list mode) and waits for its end. */
static inline void gpu_send_list(uint32_t madr)
{
    GPU_D2_MADR = madr;
    GPU_D2_BCR = 0;
    GPU_D2_CHCR = 0x01000401u;
    while (GPU_D2_CHCR & (1u << 24))
        ;
}

#endif
