// debug_port: the debug server and the recorders as the guest machine core reaches them.
#include "debug/debug_server.h"

#include "debug/crash_trace.h"
#include "debug/rings.h"
#include "runtime/core/machine.h"

namespace {

// Binds the debug library's functions into one constant table of pointers, handed out by
// debug_machine_port. The entries are positional: each must stand at its member's place in
// PsxDebugPort, and swapping two of the same signature would still compile.
const PsxDebugPort kPort = {
    psx_fatal_halt,
    psx_crash_trace_dump,
    crash_trace_dispatch_seq_get,
    crash_trace_dispatch_ring_get,
    debug_server_cyc_observe,
    debug_server_dirty_break_maybe_pause,
    debug_server_wait_if_paused,
    debug_server_log_thread_event,
    debug_server_log_restore_event,
    debug_server_trace_dispatch,
    psx_unknown_dispatch_record,
    debug_server_trace_write_check,
    debug_server_trace_mmio_read,
    debug_server_trace_mmio_write,
    debug_server_trace_ram_read_watch,
    card_data_writes_check,
    debug_server_poll,
    event_ring_record,
    event_ring_record_aux,
    gpu_timeline_note,
    starvation_ring_pc_sample,
    starvation_watchdog_check,
    debug_server_log_call_entry,
};

} // namespace

// The table has static storage, so the pointer stays valid until the process ends.
const PsxDebugPort *debug_machine_port() { return &kPort; }
