// spu_port: the SPU as the guest machine core reaches it.
#include "audio/spu.h"

#include "audio/audio_trace.h"
#include "runtime/core/machine.h"

namespace {

const PsxSpuPort kPort = {
    spu_read,
    spu_write,
    spu_dma_write,
    spu_dma_read,
    spu_ctrl_read,
    audio_trace_event,
};

} // namespace

const PsxSpuPort *spu_machine_port() { return &kPort; }
