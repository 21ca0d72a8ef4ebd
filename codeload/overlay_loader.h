// overlay_loader: native shards for code the game loads at run time. Only a placeholder exists yet:
// no shard is ever loaded, so dispatches and calls report "no match" and the hooks do nothing.
// Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// The overlay loader and capture store as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxOverlayPort;
const PsxOverlayPort *overlay_machine_port();

// g_overlay_flush_pending_cycles (machine.h) is called by the bus before every hooked write to charge
// cycles pending in shard code; g_overlay_shards_loaded counts the shards loaded now (while it is 0 no
// address is a candidate, so callers on a hot path ask it first).

// Runs a shard matching the live code at pc: nonzero = ran (state->pc holds the next address).
int32_t overlay_loader_dispatch(CPUState *state, uint32_t pc);
int32_t overlay_loader_is_candidate(uint32_t phys);
int32_t overlay_loader_call_native(CPUState *state, uint32_t target);
uint32_t psx_overlay_resident_crc_at(uint32_t phys, uint32_t *flag);
int32_t overlay_fp_enabled();
void overlay_regs_snap(OverlayRegsSnapshot *out, const CPUState *state);
void overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot *before, const CPUState *state, int32_t ran_native);
int32_t overlay_loader_shadow_native_thread_switch_bail();
void overlay_loader_shadow_escape_fixup(uint32_t escape_epoch, uint32_t exc_setjmp_epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
void overlay_loader_note_code_write();
void overlay_loader_active_write_check(uint32_t addr, uint32_t size);
void overlay_loader_resync_validation_after_restore();
// Receives the codegen configuration hash that tags the shard cache.
void overlay_loader_init(uint32_t codegen_config_hash);

// The code provider that compiles captured overlay code in the background; any member may be null.
struct CodeProviderOps {
    const char *name;
    int (*configured)(); // a compile command is configured
    int (*request)();    // start a compile run now; 1 when one started
    int (*busy)();       // a run is running or not yet drained
    void (*poll)();      // the main thread's per-frame step
};
// The active code provider (never null).
const CodeProviderOps *code_provider_active();
