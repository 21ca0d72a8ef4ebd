// render_pass_port: render passes as the guest machine core reaches them.
#include "render/passes/render_pass.h"

#include "runtime/core/machine.h"

namespace {

const PsxRenderPassPort kPort = {
    render_pass_mmio_read_allowed,
    render_pass_store_to,
};

} // namespace

const PsxRenderPassPort *render_pass_machine_port() { return &kPort; }
