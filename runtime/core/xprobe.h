// xprobe: execution probes at the boundary between interpreted and native code, the instruction log
// and the per-frame entry counters. Placeholder: nothing is recorded and nothing is watched.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Nonzero while the instruction log may record (not frozen, a gate or fixed window armed); the
// dirty-RAM loop calls dirty_ram_log_instruction only then.
extern int32_t g_xprobe_insn_log_on;

// After every instruction the dirty-RAM loop interprets.
void dirty_ram_log_instruction(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t s0_before, uint32_t next_pc,
                               uint32_t target, int32_t transferred);
// One boundary event (op 0 JAL, 1 JALR, 4 dispatch entry, 5 interpreted transfer, 6 hand-over outcome).
void xprobe_event(uint32_t src, uint8_t op, uint8_t site, uint32_t target, uint32_t ds, uint32_t sp, uint32_t ra,
                  int32_t force);
// 1 when target's physical address is watched.
int32_t g_xprobe_watch(uint32_t target);
// Per-frame entry counters: 0 interp_enter_compiled at 0x8001A954, 1 dispatch at 0x8001A954,
// 2 dispatch at 0x80046264.
void xprobe_count_entry(uint32_t counter);
