// debug_server: placeholder until the debug server lands in this file.
#include "debug/debug_server.h"

#include "debug/diag_rings.h"


uint32_t debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }

uint32_t debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

// The environment switches take effect whether or not a server could listen.
void debug_server_init(int) { diag_rings_arm_from_env(); }

void debug_server_set_cpu(CPUState *cpu) { debug_cpu_ptr = cpu; }

void debug_server_shutdown() {}

bool debug_server_get_host_pad(PsxNetPad *) { return false; }

void debug_server_poll() {}

void debug_server_log_call_entry(uint32_t) {}


void debug_server_cyc_observe(uint32_t) {}

void debug_server_trace_dispatch(uint32_t) {}

void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

int32_t debug_server_dirty_break_maybe_pause(uint32_t, CPUState *) { return 0; }

void debug_server_wait_if_paused() {}

void debug_server_log_thread_event(int32_t, CPUState *, uint32_t, uint32_t, uint32_t) {}

void debug_server_log_restore_event(int32_t, uint32_t, uint32_t) {}

void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint8_t) {}

void debug_server_trace_mmio_read(uint32_t, uint32_t, uint8_t) {}

void debug_server_trace_mmio_write(uint32_t, uint32_t, uint8_t) {}

void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}

int card_data_writes_check(uint32_t, uint32_t, uint8_t) { return 0; }

void card_read_summary_record(int32_t, uint8_t, uint16_t, uint8_t, int32_t, const uint8_t *) {}

void card_data_writes_arm(uint8_t, int32_t, int32_t, int32_t) {}

namespace {

int32_t s_fmv_quiet = 0;

} // namespace

int32_t debug_server_fmv_quiet() { return s_fmv_quiet; }

void debug_server_set_fmv_quiet(int32_t quiet) { s_fmv_quiet = quiet; }

void debug_server_record_frame() { ++s_frame_count; }

int32_t debug_server_check_watchpoints() { return s_fmv_quiet; }

int32_t debug_server_get_input_override() { return -1; }

int32_t debug_server_get_input_override_port2() { return -1; }

int32_t debug_server_turbo_enabled() { return 0; }

int debug_server_get_host_pad(uint16_t *, uint8_t *, uint8_t *, uint8_t *) { return 0; }

int debug_server_get_axis_override(uint8_t *) { return 0; }

int32_t debug_server_get_pad_type_override() { return -1; }

int32_t debug_server_get_pad_connected_override(int) { return -1; }
