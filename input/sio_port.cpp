// sio_port: sIO0 as the guest machine core reaches it.
#include "input/sio.h"

#include "runtime/core/machine.h"

namespace {

const PsxSioPort kPort = {
    sio_read,
    sio_write,
    sio_tick,
    sio_cycles_to_irq,
    sio_advance,
    sio_get_seq,
    sio_card_protocol_active,
    sio_card_handoff_on_imask,
    sio_quiet,
};

} // namespace

const PsxSioPort *sio_machine_port() { return &kPort; }
