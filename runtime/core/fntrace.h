// fntrace: the per-dispatch observer (mod dispatch hook, text translation, parity trace, dispatch
// tail, stack-domain ring, function-entry trace when armed), game-start detection, and the
// segment-miss tracker of dispatches that used another memory segment than the function's.
// Diagnostic rings never change the emulation. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

struct FntraceRecord {
    uint32_t frame, pc, ra, a0, a1, a2, a3, s3, sp;
};
struct DispTailRecord {
    uint64_t cycle;
    uint32_t pc, ra, sp;
};
struct SpdomRecord {
    uint64_t seq, cycle;
    uint32_t prev_sp, new_sp, target, ra, tcb, frame;
};
struct SegmentMissRecord {
    uint64_t seq;
    uint32_t pc, home, ra, sp, frame, kind; // kind 0 game, 1 BIOS
};

constexpr uint32_t kFntraceRingSize = 4194304;
constexpr uint32_t kDispTailSize = 128;
constexpr uint32_t kSpdomRingSize = 512;

extern uint64_t g_fntrace_seq;
extern uint64_t g_disp_tail_seq;
extern uint64_t g_spdom_seq;

// The per-dispatch observer.
void fntrace_record(CPUState *ctx, uint32_t pc);
// Game start is declared at the dispatch of entry (physical) or of pristine game text.
void fntrace_set_game_range(uint32_t entry);
int32_t fntrace_is_game_started();
// 1 while a game entry is known and the game has not started yet (0 for a run without one: a disc
// booted without game configuration never reaches a known entry).
int32_t fntrace_game_start_pending();
// Sets the flag (savestate loader); returns it.
int32_t fntrace_restore_game_started(int32_t started);
void fntrace_mark_game_started(CPUState *ctx);
void fntrace_maybe_mark_game_started(CPUState *ctx, uint32_t pc);
// -1 records every entry; 0 disarms all; else adds target (ignored when present or 32 armed).
void fntrace_arm(int32_t target);
void fntrace_arm_clear();
uint32_t fntrace_arm_count();
uint32_t fntrace_arm_get(uint32_t index);
// Parses the named variable: addresses in C notation and "all", separated by whitespace , ;
void fntrace_arm_from_env(const char *name);
void fntrace_clear();
const FntraceRecord *fntrace_ring_get(uint64_t seq);
const DispTailRecord *fntrace_disp_tail_get(uint64_t seq);
const SpdomRecord *fntrace_spdom_get(uint64_t seq);
// Clean slate: game range, flags, arm list, rings' sequences, segment-miss tracker.
void fntrace_reset();

// ---- Segment misses ----------------------------------------------------------------------------
using PsxIsEntryFn = int (*)(uint32_t pc);
uint32_t psx_segment_miss_note(uint32_t pc, PsxIsEntryFn is_entry, uint32_t ra, uint32_t sp, uint32_t frame);
void psx_segment_miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame);
void psx_segment_miss_record_kind(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind);
uint32_t psx_segment_miss_home(uint32_t pc, PsxIsEntryFn is_entry);
uint64_t psx_segment_miss_total();
uint32_t psx_segment_miss_unique();
SegmentMissRecord *psx_segment_miss_get(SegmentMissRecord *out, uint32_t index);
const char *psx_segment_miss_kind_name(uint32_t kind);
uint32_t psx_segment_miss_summary(uint32_t *pcs, uint32_t *homes, uint64_t *counts, uint32_t *kinds, uint32_t n);
void psx_segment_miss_reset();

uint32_t parity_host_frame();
uint64_t parity_host_cycle();
uint32_t parity_rw_cb(CPUState *ctx, uint32_t address);
