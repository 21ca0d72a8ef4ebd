// ls_shadow: the load/store shadow and the lockstep compare. Records every guest access of a stretch
// of execution and replays the stretch against the record (loads answered from it, stores compared
// and swallowed, the first disagreement kept). Clients: the shadow operations, the block-level compare
// (each translated block recorded natively, then re-run interpreted from a CPU copy) and the
// function-level compare (a translated function recorded, then replayed to where it left off).
// Main thread only; the bus calls the hooks.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// g_ls_mode (0 off, 1 recording, 2 replaying) and g_ls_replay_active live in psx_abi.h.
extern int32_t g_ls_suppress_record; // nonzero: host diagnostics touch memory, the recording skips them
extern int32_t g_ls_dirty_observe;   // set around the interpreter's per-instruction observer call
extern int32_t g_ls_func_window_on;  // a function-level window is set (the call sites' one test)

constexpr uint32_t kLsTraceCap = 65536;
constexpr uint32_t kLsDivTraceCap = 48;

struct LsTraceEntry {
    uint8_t kind;   // 0 read, 1 write
    uint8_t size;   // bytes
    uint32_t addr;
    uint32_t value;
};

// First divergence of the block-level compare (kinds: 4 write-val, 5 read-addr, 6 write-addr).
struct LsBlockDivergence {
    uint32_t found, kind, frame, block, pc, addr, expected, actual;
    uint64_t blocks_checked;
};

// First divergence of the function-level compare; expected is the interpreter's, actual the native's.
struct LsFuncDivergence {
    uint32_t found, kind, frame, entry, pc, addr, expected, actual, reg;
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
    uint32_t trace_ops, replay_ops, steps;
};

enum LsFuncKind : uint32_t {
    kLsfNone, kLsfGpr, kLsfHi, kLsfLo, kLsfPc, kLsfWriteVal, kLsfReadAddr, kLsfWriteAddr,
    kLsfTraceExhausted, kLsfTraceLeftover, kLsfPathCap, kLsfUnsupported
};

// Bus hooks: recording notes the access; replaying answers a read from the record and compares a write.
uint32_t ls_read_hook(uint32_t addr, uint8_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint8_t size, uint32_t value);

// Shadow operations (one owner at a time).
int32_t ls_shadow_record_begin();
// 1 when the record is replayable; entries and saw_exception may be null.
int32_t ls_shadow_record_end(int32_t *entries, int32_t *saw_exception);
void ls_shadow_record_unreplayable();
int32_t ls_shadow_replay_begin();
// 1 when every entry was consumed, none was missing and nothing mismatched. Out-pointers may be null.
int32_t ls_shadow_replay_end(int32_t *consumed, int32_t *kind, int32_t *pc, int32_t *addr, int32_t *expected,
                             int32_t *actual);
void ls_shadow_abort();
// Every exception entry: voids an armed function compare, flags a shadow recording.
void ls_note_exception_entry();
void ls_suppress_begin();
int32_t ls_suppress_end();

// Compare windows (frame numbers, hi 0 = off) and record-only switches.
void ls_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int32_t on);
void ls_func_set_record_only(int32_t on);

// At every translated block leader (the cycle observer calls it with the live CPU).
void ls_at_leader(uint32_t block_phys, CPUState *cpu);
// Around a native call of the translated function at pc: arm (when flag) and finish with its result.
void ls_func_enter(uint32_t pc, int32_t flag);
void ls_func_exit(uint32_t pc, CPUState *ctx, int32_t result);
void lsf_replay_and_compare(CPUState *ctx, uint32_t frame, uint32_t entry);

// The reports; each returns the length it wrote (at most size - 1).
int32_t ls_get_diverge_json(char *buf, int32_t size);
int32_t ls_get_func_json(char *buf, int32_t size);

const LsBlockDivergence &ls_block_divergence();
const LsFuncDivergence &ls_func_divergence();
// Clean slate for tests: modes off, windows off, records and divergences cleared.
void ls_shadow_reset();
