// dirty_ram_dispatch: decides what runs guest code in main RAM (pristine translated text natively, a
// matching overlay shard, else the interpreter) and runs the interpretation loop with its hand-backs,
// interrupt pumps and instruction guard. Owns the execution-phase flags, the dispatch counters, the
// address table, the executed/dispatched bitmaps and the block and flow logs. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Phase flags ----
extern int32_t g_dirty_interp_active; // 1 while the dispatch or a precise slice interprets
// 0 translated code, 1 interpreter, 2 overlay shard, 3 translated code entered from the interpreter
// or a hook, 4 GP0 write; every setter saves and restores the previous value.
extern int32_t g_exec_phase;

// ---- Counters (read by the debug server) ----
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_sentinel_reach_dirty;
// g_sentinel_reach_traps, g_sentinel_reach_async and g_async_rfe_fire_count live with the traps (traps.h).

// ---- Interrupt-pump state (g_dirty_safe_resume_pc and g_cosim_dirty_pump_site: exceptions.h) ----
extern uint32_t g_dirty_interp_chain_target; // pc at which the last stretch handed over
extern uint32_t g_async_rfe_resume_pc;       // resume pc for an asynchronous return from exception (0 = none)
extern int32_t g_call_unit_depth;            // open call units (interpreter hand-over)

// ---- Bitmaps over main RAM: one bit per word (65,536 u32), or per 4 KiB page (64 u32) ----
constexpr uint32_t kDirtyRamWordBitmapWords = 65536;
constexpr uint32_t kDirtyRamSegPlaneWords = 65536;
extern uint32_t g_dirty_ram_exec_pc_bitmap[kDirtyRamWordBitmapWords];
extern uint32_t g_dirty_ram_exec_page_bitmap[64];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[kDirtyRamWordBitmapWords];
extern uint32_t g_dirty_ram_dispatch_seg_bitmap[3][kDirtyRamSegPlaneWords]; // KUSEG, KSEG0, KSEG1
// Per 4 KiB page of RAM: advanced whenever the page's executed-pc bits are cleared, so a cached "this
// pc's bit is set" holds only while the page's epoch is the one it was taken at. Anything that clears
// bits advances the epochs of their pages. Never 0xFFFFFFFF (epoch + 1 is never 0).
constexpr uint32_t kDirtyRamPages = 2048;
extern uint32_t g_dirty_ram_exec_epoch[kDirtyRamPages];

// ---- Address table ----
struct DirtyRamPcRecord {
    uint32_t pc;      // physical address; 0 = free slot
    uint64_t hits;    // entries here
    uint64_t insns;   // instructions interpreted from entries here
    uint64_t entries; // fresh entries (not a continuation of the previous stretch)
    uint32_t occ_crc; // resident overlay CRC at the last fresh entry
    uint8_t occ_ok;
    uint32_t ext_ra;  // ra at the last fresh entry
};
constexpr uint32_t kDirtyRamPcTableSize = 262144;
// The record of physical address phys, or null when it has none.
const DirtyRamPcRecord *dirty_ram_pc_table_find(uint32_t phys);
// The record in table slot index (below kDirtyRamPcTableSize; a free slot has pc 0), else null.
const DirtyRamPcRecord *dirty_ram_pc_table_slot(uint32_t index);

// ---- Logs (recorded only while armed; the frozen flag stops them too) ----
extern int32_t g_insn_log_frozen;
struct DirtyRamBlockLogRecord {
    uint64_t seq;
    uint32_t target;
    uint32_t ra, a0, a1, a2, a3, t0, t1, t2;
    uint32_t sp;
    uint32_t frame;
};
struct DirtyRamFlowLogRecord {
    uint64_t seq;
    uint32_t pc;
    uint32_t target;
    uint32_t ra, a0, a1, a2, a3, sp, frame;
};
constexpr uint32_t kDirtyRamBlockLogSize = 4194304;
constexpr uint32_t kDirtyRamFlowLogSize = 65536;
extern uint64_t g_dirty_ram_block_log_seq;
extern uint64_t g_dirty_ram_flow_log_seq;
// The record of sequence number seq, or null when never written or already overwritten.
const DirtyRamBlockLogRecord *dirty_ram_block_log_get(uint64_t seq);
const DirtyRamFlowLogRecord *dirty_ram_flow_log_get(uint64_t seq);
// Allocates both logs (224 MiB and 3 MiB) and starts recording; false, and nothing armed, when the
// storage cannot be had. Unarmed, entries and transfers leave no record and the counts stay.
bool dirty_ram_logs_arm();
// Stops both logs and frees them; their records and sequence counts start again from 0.
void dirty_ram_logs_disarm();
// Bytes the two logs hold now: 0 while unarmed.
uint64_t dirty_ram_logs_bytes();

// ---- Last unsupported stop ----
struct DirtyRamLastUnsupported {
    uint32_t entry_pc;
    uint32_t entry_ra;
    uint32_t entry_sp;
    uint64_t insns;      // instructions run before it
    uint32_t pc;
    uint32_t insn;
    const char *reason;  // the interpreter's text, or "instruction guard"
};
extern DirtyRamLastUnsupported g_dirty_ram_last_unsupported;

// ---- Diagnostic watches (armed by debug commands, latched once) ----
extern uint32_t g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
extern uint32_t g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt, g_s3_smear_frame;
extern int32_t g_s3_smear_valid;
extern uint32_t g_ra_load_watch;
extern uint32_t g_ra_load_snap_gpr[32];
extern uint32_t g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_ra_before, g_ra_load_snap_srcaddr;
extern int32_t g_ra_load_snap_valid;
extern uint32_t g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count;

// ---- Operations ----
// Runs or hands over the code at pc. 1: handled, CPUState::pc is the next address (0 = return);
// 0: declined, nothing ran.
int32_t dirty_ram_dispatch(CPUState *ctx, uint32_t pc, uint32_t return_pc);
// Interrupt check at a hand-back boundary; 0: continue at pc (now in CPUState::pc), 1: control moved
// or a call bail is unwinding.
int32_t dirty_ram_pump_boundary(CPUState *ctx, uint32_t pc, uint32_t site);
// 1 when word is a plausible instruction.
int32_t dirty_ram_word_looks_decodable(uint32_t word);
int32_t dirty_ram_interp_is_active();
uint32_t psx_exec_phase();
// The interrupt check of this module at p for site (consults psx_interrupts_checked_at_current_cycle
// unless force); puts a cleared pc back. 0: continue at p, 1: control moved or a call bail unwinds.
int32_t dirty_ram_irq_check(CPUState *ctx, uint32_t p, uint32_t site, int32_t force);
// Clears the executable-page, executed-pc, dispatched-pc and dispatch-segment bitmaps.
void dirty_ram_dispatch_reset_bitmaps();
// Clears one page's entries in the four bitmaps (a store to a recorded page).
void dirty_ram_dispatch_clear_page(uint32_t page);
// A check made outside the loop (a precise slice) counts as the loop's last interrupt check.
void dirty_ram_irq_note_pump();
// Resynchronises the ambient interrupt pump after a restore.
void dirty_ram_irq_ambient_resync_after_restore();
// Forgets the cached environment switches (tests).
void dirty_ram_dispatch_reset_switches();
