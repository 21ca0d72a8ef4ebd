// render_pass: mod render passes (checkpoint, re-run a span of guest code, verify, restore). Only the
// placeholder exists yet: no pass ever runs; the read gate and the store path follow their rules.
// Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// Render passes as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxRenderPassPort;
const PsxRenderPassPort *render_pass_machine_port();


struct RenderPassStats {
    uint64_t dropped_writes[6]; // by refusal class
};

// 1 unless a pass is active and addr is an SIO, CD-ROM, MDEC or SPU register.
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);
// One guest store during a pass: -1 = performed, else the refusal class (0 SPU, 1 CD-ROM,
// 2 root counters, 3 other DMA registers, 4 GPU port misuse, 5 anything else).
int32_t render_pass_store_to(RenderPassStoreTarget *target, uint32_t addr, uint32_t value, uint32_t size);
void render_pass_get_stats(RenderPassStats *out);
void render_pass_reset_session();
