// mod_memory: packet keys and the render-pass store (least form: stores during a pass are dropped).
#include "runtime/core/mod_memory.h"

#include "runtime/core/memory.h"

uint64_t g_render_pass_dropped_writes[6] = {};

uint32_t psx_gpu_packet_key(uint32_t a)
{
    const uint32_t used = mod_gpu_dma_memory_used;
    if ((a & 0x1F800000u) == 0x800000u && used <= 0x800000u) {
        uint32_t off = (a & 0xFFFFFCu) - 0x800000u;
        if (used >= off && used - off >= 4)
            return a & 0xFFFFFCu;
    }
    return a & g_psx_ram_mask & 0x7FFFFCu;
}

void render_pass_store(uint32_t, uint32_t, uint32_t) { g_render_pass_dropped_writes[5]++; }
