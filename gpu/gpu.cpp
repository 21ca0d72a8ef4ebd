// gpu: least form of the GPU core until the real one lands in this file.
#include "gpu/gpu.h"

#include "runtime/core/interrupts.h"

namespace {

// Reset GPUSTAT: ready for commands and DMA, display off.
constexpr uint32_t kIdleGpustat = 0x14802000u;

struct GpuState {
    uint32_t gp0_source = 0x1F801810u; // where the next GP0 word came from
};

GpuState s;

} // namespace

uint32_t gpu_read_gpustat() { return kIdleGpustat; }

uint32_t gpu_read_gpuread() { return 0; }

void gpu_write_gp0(uint32_t) {}

void gpu_write_gp1(uint32_t) {}

void gpu_set_gp0_source(uint32_t source) { s.gp0_source = source; }

void gpu_vblank_tick() { psx_irq_raise(0); }

void gpu_vblank_clear_deferred_present() {}

void gpu_vblank_flush_present() {}
