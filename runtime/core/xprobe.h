// xprobe: execution probes at the boundary between interpreted and native code, the instruction log
// and the per-frame entry counters. None of them changes guest behaviour except the probe's trip,
// which stops the program. The interpreter's hot path sees each of them as one flag test while it is
// off. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Instruction log -----------------------------------------------------------------------------
constexpr uint32_t kInsnLogSize = 65536;

struct XprobeInsnRecord {
    uint64_t seq;
    uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0,
        k1;
    uint32_t current_tcb, task_ptr, task_mode, task_submode, frame;
    uint8_t transferred; // 1 the instruction transferred control, 0 not, 200 + k a marker of kind k
};

// Nonzero while the instruction log may record (a gate, the fixed windows or a freeze target armed);
// the dirty-RAM loop calls dirty_ram_log_instruction only then.
extern int32_t g_xprobe_insn_log_on;
// g_insn_log_frozen (dirty_ram_dispatch.h) stops the log.
extern uint32_t g_insn_gate_lo, g_insn_gate_hi; // an extra physical pc range to log
extern uint32_t g_insn_freeze_on_target;        // reaching this pc freezes the logs (0 none)
extern int32_t g_freeze_snap_valid;
extern uint32_t g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb, g_freeze_snap_gpr[32];
extern uint64_t g_dirty_ram_insn_log_seq;

// After every instruction the dirty-RAM loop interprets (while g_xprobe_insn_log_on).
void dirty_ram_log_instruction(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t s0_before, uint32_t next_pc,
                               uint32_t target, int32_t transferred);
void dirty_ram_log_marker(uint32_t pc, uint32_t value, uint8_t kind);
// Arms the log: fixed windows on or off, the gate [lo, hi), the freeze target (0 none).
void dirty_ram_insn_log_arm(int32_t fixed_windows, uint32_t gate_lo, uint32_t gate_hi, uint32_t freeze_target);
// After g_insn_gate_lo, g_insn_gate_hi or g_insn_freeze_on_target changed (the debug commands):
// recomputes whether the log records.
void dirty_ram_insn_log_settings_changed();
// The record of sequence number seq while it is still in the ring, else null.
const XprobeInsnRecord *dirty_ram_insn_log_get(uint64_t seq);

// ---- Boundary probe ------------------------------------------------------------------------------
// -1 until the first event reads the environment; then 1 while something armed the probe.
extern int32_t g_xprobe_active;
extern int32_t g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup;

// One boundary event (op 0 JAL, 1 JALR, 2 JR, 3 J, 4 dispatch entry, 5 interpreted transfer, 6 hand-over
// outcome); the call sites pay one flag test while the probe is off.
void xprobe_event_record(uint32_t src, uint8_t op, uint8_t site, uint32_t target, uint32_t ds, uint32_t sp,
                         uint32_t ra, int32_t force);
inline void xprobe_event(uint32_t src, uint8_t op, uint8_t site, uint32_t target, uint32_t ds, uint32_t sp,
                         uint32_t ra, int32_t force)
{
    if (g_xprobe_active) [[unlikely]]
        xprobe_event_record(src, op, site, target, ds, sp, ra, force);
}
// 1 when target's physical address is watched.
int32_t g_xprobe_watch(uint32_t target);
void dirty_ram_xprobe_call_note(CPUState *ctx, uint32_t target, uint32_t src, uint8_t kind);
// Sets the trip thresholds (0 = off) and clears the tripped flag; arms the probe.
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
// Replaces the watch list with the numbers in text (null empties it); the environment is not read after.
void dirty_ram_xprobe_watch_set(const char *text);
int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t *out);
int32_t dirty_ram_xprobe_watch_count();
// The probe report; returns the length written (at most size - 1).
int32_t dirty_ram_xprobe_json(char *buf, int32_t size);

// ---- Entry counters ------------------------------------------------------------------------------
struct XprobeSiteHistory {
    uint32_t frame, n;
    uint64_t cyc;
};
struct XprobeSiteCounter {
    XprobeSiteHistory history[32];
    uint64_t seq;
    uint32_t cur_count, cur_frame, max_per_frame;
};
extern XprobeSiteCounter g_site_interp, g_site_dd954, g_site_dd264;

// Per-frame entry counters: 0 interp_enter_compiled at 0x8001A954, 1 dispatch at 0x8001A954,
// 2 dispatch at 0x80046264.
void xprobe_count_entry(uint32_t counter);
// One counter as a JSON member named name (followed by "," and a line break); the length written.
int32_t site_json(char *buf, int32_t size, const char *name, const XprobeSiteCounter *c);
// The three counters, concatenated members.
int32_t dirty_ram_re954_json(char *buf, int32_t size);

// Clean slate for tests: rings, probe, log control and counters; the environment unread.
void xprobe_reset();
