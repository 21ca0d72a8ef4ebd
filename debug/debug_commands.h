// debug_commands: the command families the debug library holds itself, and the server services
// their handlers call. Private to the debug library; emulator thread.
#pragma once

#include "debug/debug_server.h"

// ping (the emulator's answer to a bare "ping" word) and quit.
const DebugCommandFamily *debug_server_family();
// Frame counter, fingerprints, access record, registers, guest memory reads and writes.
const DebugCommandFamily *debug_memory_family();
// The frame history (debug_history.cpp).
const DebugCommandFamily *debug_history_family();
// The trace rings' and diagnostic rings' commands (trace_commands.cpp).
const DebugCommandFamily *debug_trace_family();
// The DMA controller (dma_commands.cpp).
const DebugCommandFamily *debug_dma_family();
// The dirty-RAM interpreter's counters and logs (dirty_ram_commands.cpp).
const DebugCommandFamily *debug_dirty_ram_family();
// Function trace, BIOS calls, TTY and event blocks (call_trace_commands.cpp).
const DebugCommandFamily *debug_call_trace_family();
// Pads driven by the client (input_driving.cpp).
const DebugCommandFamily *debug_input_family();
// The freeze check and the interrupt rings (freeze_check_commands.cpp).
const DebugCommandFamily *debug_freeze_check_family();
// Dispatch, function trace and disassembly (dispatch_commands.cpp).
const DebugCommandFamily *debug_dispatch_family();
// Instruction-log freeze and register watches (insn_freeze_commands.cpp).
const DebugCommandFamily *debug_insn_freeze_family();

// Asks the poll that runs the current command to end the process (status 0) once the reply has
// been sent.
void debug_server_request_quit();
