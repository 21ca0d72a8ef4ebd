// muldiv_gte: interlocks of the multiply/divide unit and the GTE. Each unit's ready cycle lives in
// CPUState; an instruction that needs a result waits (unscaled) for it, and latencies are CPU time
// (scaled by the guest cycle scale). The entry points used by translated code are in psx_abi.h; the
// multiply/divide ones also have in-line forms here for the interpreter. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// GTE command latency by function number (command AND 0x3F); 0 for functions without an entry.
uint32_t psx_gte_cmd_latency(uint32_t cmd);
// After a timed GTE command: waits for the previous one, then sets the new ready cycle.
uint64_t psx_gte_set(CPUState *ctx, uint32_t latency);

// psx_muldiv_set and psx_muldiv_stall by their full rules, in every charging mode; the in-line forms
// below fall back to these.
uint64_t psx_muldiv_set_full(CPUState *ctx, uint32_t latency);
void psx_muldiv_stall_full(CPUState *ctx);

// Multiply latency by leading zero bits of (operand | 0x400); the index never exceeds 21.
inline constexpr uint8_t PSX_MULT_TAB24[32] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, // 0..11
    10, 10, 10, 10, 10, 10, 10, 10, 10,             // 12..20
    7, 7, 7,                                        // 21..23
    0, 0, 0, 0, 0, 0, 0, 0,                         // 24..31
};

// psx_mult_latency_u / psx_mult_latency_s without a call.
[[gnu::always_inline]] inline uint32_t psx_mult_latency_u_inline(uint32_t operand)
{
    return PSX_MULT_TAB24[__builtin_clz(operand | 0x400u)];
}

[[gnu::always_inline]] inline uint32_t psx_mult_latency_s_inline(uint32_t operand)
{
    // A negative operand counts as its one's complement.
    return psx_mult_latency_u_inline(operand ^ uint32_t(int32_t(operand) >> 31));
}

// Both operations start with psx_cyc_batch_flush so that they read the clock with every charged cycle
// on it. In plain charging (no replay, conservative stepping, device service or local accumulator) and
// with the open batch short of the deadline, that flush is only an addition: the clock takes the batch
// and no device is serviced. True when that holds; the caller then treats "now" as clock + batch.
// Plain: the caller knows the charging is plain (the interpreter's fast form does); the guest cycle
// scale is asked either way.
template <bool Plain> [[gnu::always_inline]] inline bool psx_muldiv__flush_is_add(uint32_t batch, uint64_t now)
{
    if constexpr (!Plain) {
        const uint32_t special =
            uint32_t(g_ls_replay_active) | uint32_t(g_event_step_conservative) | uint32_t(psx_in_device_service);
        if (special != 0 || g_psx_cyc_local_acc != nullptr)
            return false;
    }
    return batch == 0 || now < psx_next_service_cycle;
}

// psx_muldiv_set in line: the same ready cycle, clock, batch and fraction as the full rules.
template <bool Plain = false> [[gnu::always_inline]] inline uint64_t psx_muldiv_set_inline(CPUState *ctx, uint32_t latency)
{
    const uint32_t b = g_psx_cyc_batch;
    const uint64_t now = psx_cycle_count + b;
    if (!psx_muldiv__flush_is_add<Plain>(b, now)) [[unlikely]]
        return psx_muldiv_set_full(ctx, latency);
    if (b != 0) {
        // Committed as the flush does, so the clock reads the same to anyone who looks at it raw.
        psx_cycle_count = now;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }
    if (g_psx_gcs_recip_q16 != 0x10000u) [[unlikely]]
        latency = psx_cyc__scale(latency);
    const uint64_t ready = now + latency;
    ctx->muldiv_ready_cycle = ready;
    return ready;
}

// psx_muldiv_stall in line. A wait is committed together with the batch (as psx_advance_cycles takes
// it): the batch alone stays short of the deadline, so the one service test after the sum is the test
// the wait's own commit makes after the flush's.
template <bool Plain = false> [[gnu::always_inline]] inline void psx_muldiv_stall_inline(CPUState *ctx)
{
    const uint32_t b = g_psx_cyc_batch;
    const uint64_t now = psx_cycle_count + b;
    if (!psx_muldiv__flush_is_add<Plain>(b, now)) [[unlikely]] {
        psx_muldiv_stall_full(ctx);
        return;
    }
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }
    const uint64_t ready = ctx->muldiv_ready_cycle;
    if (ready <= now || ready == now + 1) {
        psx_cycle_count = now;
        // One cycle ahead is absorbed without a charge.
        if (ready == now + 1)
            ctx->muldiv_ready_cycle = now;
        return;
    }
    const uint32_t w = uint32_t(ready - now);
    uint8_t &credit = ctx->stall[ctx->stall[PSX_STALL_CONSULT]];
    credit = credit > w ? uint8_t(credit - w) : 0;
    psx_cycle_count = now + w;
    // A wait of 0 (a whole multiple of 2^32 cycles) charges nothing, as psx_advance_cycles(0) does.
    if (w != 0 && (psx_next_service_cycle == 0 || now + w >= psx_next_service_cycle))
        psx_devices_service_to_now();
}
