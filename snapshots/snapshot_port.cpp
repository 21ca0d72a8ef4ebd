// snapshot_port: savestates, rewind, the self-check, the traces and netplay as the guest machine core reaches them.
#include "snapshots/savestate.h"

#include "runtime/core/machine.h"
#include "snapshots/netplay.h"
#include "snapshots/parity_trace.h"
#include "snapshots/rewind.h"
#include "snapshots/selfcheck.h"

namespace {

const PsxSnapshotPort kPort = {
    savestate_poll,
    psx_rewind_poll,
    psx_selfcheck_poll,
    psx_selfcheck_enabled,
    boot_state_trigger_capture,
    parity_trace_is_armed,
    parity_trace_record,
    parity_trace_note_write,
    device_trace_note,
    psx_netplay_active,
    psx_netplay_poll_snap,
    psx_netplay_rb_recover_null_pc,
};

} // namespace

const PsxSnapshotPort *snapshot_machine_port() { return &kPort; }
