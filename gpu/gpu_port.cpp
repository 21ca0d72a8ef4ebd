// gpu_port: the GPU's ports as the guest machine core reaches them.
#include "gpu/gpu.h"

#include "runtime/core/machine.h"

namespace {

const PsxGpuPort kPort = {
    gpu_read_gpustat,
    gpu_read_gpuread,
    gpu_write_gp0,
    gpu_write_gp1,
    gpu_set_gp0_source,
    gpu_vblank_tick,
    gpu_vblank_clear_deferred_present,
};

} // namespace

const PsxGpuPort *gpu_machine_port() { return &kPort; }
