// debug_server: the debug server's observers and traces as the guest machine core calls them.
// Only a placeholder exists yet: no server runs, nothing is recorded or armed. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// The debug server and the recorders as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxDebugPort;
const PsxDebugPort *debug_machine_port();

// The observer words the core keeps for the server (g_debug_current_func_addr, debug_cpu_ptr,
// s_frame_count, g_ram_read_watch_active, g_debug_cyc_observe_on) are declared in machine.h.

// The registered CPU record's return-address and stack-pointer registers (0 without one).
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();

// Starts the server on 127.0.0.1:port with its threads (placeholder: nothing listens) and arms the
// diagnostic rings PSX_DIAG_RINGS names (debug/diag_rings.h).
void debug_server_init(int port);
// Registers the CPU record requests read and drive.
void debug_server_set_cpu(CPUState *cpu);
// The pad a debug request supplies for port 1 instead of the local one; false when none.
struct PsxNetPad;
bool debug_server_get_host_pad(PsxNetPad *pad);
// Stops its threads and closes the socket.
void debug_server_shutdown();
void debug_server_poll();
void debug_server_trace_dispatch(uint32_t phys);
void psx_unknown_dispatch_record(uint32_t target, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
// Nonzero asks the caller to pause at a dirty-code breakpoint.
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState *state);
void debug_server_wait_if_paused();
void debug_server_log_thread_event(int32_t kind, CPUState *state, uint32_t tcb_a, uint32_t tcb_b, uint32_t value);
void debug_server_log_restore_event(int32_t kind, uint32_t pc, uint32_t code);
void debug_server_trace_write_check(uint32_t phys, uint32_t old_value, uint32_t new_value, uint8_t size);
void debug_server_trace_mmio_read(uint32_t phys, uint32_t value, uint8_t size);
void debug_server_trace_mmio_write(uint32_t phys, uint32_t value, uint8_t size);
void debug_server_trace_ram_read_watch(uint32_t phys, uint32_t value);
// 1 when the write was recorded by the armed card-data watch.
int card_data_writes_check(uint32_t phys, uint32_t value, uint8_t size);
// One completed memory-card sector read for the card read summary (the first 32 are kept).
void card_read_summary_record(int32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, int32_t data_index,
                              const uint8_t *data);
// Arms the watch that records the next guest store of byte (a card byte the guest just read).
void card_data_writes_arm(uint8_t byte, int32_t card_state, int32_t data_index, int32_t slot);

// ---- Host frame service ----
// The FMV-quiet flag for the debug server's traces (the MDEC records no trace events while it is
// on); placeholder: only the setter changes it.
int32_t debug_server_fmv_quiet();
void debug_server_set_fmv_quiet(int32_t quiet);
// Counts one host frame (advances s_frame_count).
void debug_server_record_frame();
// Returns the FMV-quiet flag.
int32_t debug_server_check_watchpoints();
// Port-1 / port-2 pad override of the debug server, -1 for none.
int32_t debug_server_get_input_override();
int32_t debug_server_get_input_override_port2();
// The debug server's turbo switch.
int32_t debug_server_turbo_enabled();

// ---- Pad injections (placeholder: nothing is ever injected) ----
// 1 and the injected stand-in for player 1's gamepad (each output optional), else 0.
int debug_server_get_host_pad(uint16_t *buttons, uint8_t sticks[4], uint8_t *left_trigger, uint8_t *right_trigger);
// 1 and the injected stick bytes (lx, ly, rx, ry), else 0 with out untouched.
int debug_server_get_axis_override(uint8_t out[4]);
// The injected pad kind 0-3, negative for none.
int32_t debug_server_get_pad_type_override();
// -1 for no override or a port above 1, else 0 or 1.
int32_t debug_server_get_pad_connected_override(int port);
