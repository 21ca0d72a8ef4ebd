// interpreter: one R3000A instruction at a time on the shared CPUState, for guest code in main RAM
// that has no usable translation. Charged, timed and observed like translated code; emulates the
// load delay slot for kernel code. Owns the kernel load-delay slot and the unsupported-instruction
// report. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Report of the last unsupported instruction and counters (cleared by the drivers) ----------
extern uint8_t g_unsupported_seen;         // 1 when an instruction was not executed
extern uint32_t g_unsupported_pc;          // its pc (a delay slot's own address)
extern uint32_t g_unsupported_insn;        // its word
extern const char *g_unsupported_reason;   // "primary opcode", "REGIMM rt", "COP0 op", "COP2 op",
                                           // "control-transfer in delay slot"
extern uint64_t g_dirty_ram_aborts;        // unsupported instructions met
extern uint64_t g_dirty_ram_insns_run;     // interpreted instructions (drivers + delay slots)
// 1 (default): straight-line runs with every per-instruction feature off take the fast form of the
// interpreter (same results); 0 forces the general form everywhere (the differential tests).
extern int32_t g_interp_fast_paths;
// Raised by anything that may have changed a switch the fast form relies on (device service, I/O,
// traps, COP0/COP2, calls out of the interpreter); the driver then asks again before going on.
extern int32_t g_interp_recheck;
extern uint64_t g_interp_fast_runs;        // straight-line runs entered in the fast form

// Executes insn (fetched by the caller from pc). 0: continue at *next_pc; 1: control went to
// CPUState::pc. With g_unsupported_seen set the instruction did nothing and CPUState::pc is unchanged.
int32_t exec_one_fetched(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t *next_pc);
// The semantics without the load-delay, mod-hook and draw-distance wrapping.
int32_t exec_one_fetched_inner(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t *next_pc);
// Runs the word at slot_pc as a branch delay slot; a control transfer there is reported, not run.
void exec_delay_slot(CPUState *ctx, uint32_t slot_pc);
// The main-RAM word at address's physical address (callers pass main-RAM addresses only).
uint32_t fetch_word(uint32_t address);
// The load-delay scoreboard mask of insn: registers it names as rs, rt, rd or r31, r0 left out.
uint32_t psx_cyc_dep_res_mask(uint32_t insn);

// ---- Kernel load-delay slot ---------------------------------------------------------------------
// Checkpoint of the slot, field order fixed.
struct DirtyRamLdDelayRecord {
    uint32_t rt;
    uint32_t value;
    uint32_t age;
    uint32_t armed;
};

// Writes a held load into gpr (unless its register is r0); nothing when no load is held.
void dirty_ram_ld_delay_flush(uint32_t *gpr);
// Drops a held load (savestate restore).
void dirty_ram_ld_delay_discard();
// Null records are ignored.
void dirty_ram_ld_delay_save(DirtyRamLdDelayRecord *out);
void dirty_ram_ld_delay_restore(const DirtyRamLdDelayRecord *in);
// 1 while a load is held (tests and diagnostics).
int32_t dirty_ram_ld_delay_armed();

// ---- Debug-interpreter interface: kept for an outside debugger front end; does nothing here ----
void interp_init();
int32_t interp_step();
int32_t interp_run();
int32_t interp_hit_breakpoint();
int32_t interp_break_add(uint32_t address);
int32_t interp_break_remove(uint32_t address);
void interp_break_clear_all();
void interp_trace_enable(int32_t on);
uint32_t interp_trace_count();
uint32_t interp_trace_get(uint32_t index);
