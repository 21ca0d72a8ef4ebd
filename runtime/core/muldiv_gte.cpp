// muldiv_gte: latency tables and the wait/charge rules of the two units. Main thread only.
#include "runtime/core/muldiv_gte.h"

namespace {

// Keeps the cycle at which the multiply/divide unit and the GTE next have a result, and charges
// the guest for waiting on it. A set call stores clock plus latency in CPUState; a later stall or
// read compares that ready cycle with the clock. The full rules flush the open cycle batch first,
// so both sides of the comparison include every charged cycle.
constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    /*00*/ 14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    /*10*/ 7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    /*20*/ 29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    /*30*/ 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
};

uint32_t scale_latency(uint32_t latency)
{
    // 0x10000 is 1.0 in Q16, so the latency passes through unchanged.
    if (g_psx_gcs_recip_q16 == 0x10000u)
        return latency;
    return psx_cyc__scale(latency);
}

// A wait for a unit: absolute guest cycles, never scaled.
void charge_wait(uint32_t w) { psx_advance_cycles(w); }

} // namespace

int psx_mult_latency_s(int32_t operand) { return int(psx_mult_latency_s_inline(uint32_t(operand))); }

int psx_mult_latency_u(uint32_t operand) { return int(psx_mult_latency_u_inline(operand)); }

uint64_t psx_muldiv_set(CPUState *ctx, uint32_t latency) { return psx_muldiv_set_inline(ctx, latency); }

void psx_muldiv_stall(CPUState *ctx) { psx_muldiv_stall_inline(ctx); }

uint64_t psx_muldiv_set_full(CPUState *ctx, uint32_t latency)
{
    psx_cyc_batch_flush();
    ctx->muldiv_ready_cycle = psx_cycle_count + scale_latency(latency);
    return ctx->muldiv_ready_cycle;
}

void psx_muldiv_stall_full(CPUState *ctx)
{
    psx_cyc_batch_flush();
    const uint64_t now = psx_cycle_count;
    if (ctx->muldiv_ready_cycle <= now)
        return;
    // With now = 100 and ready = 101 the ready cycle is pulled back to 100 and nothing is charged.
    if (ctx->muldiv_ready_cycle == now + 1) {
        ctx->muldiv_ready_cycle = now;
        return;
    }
    const uint32_t w = uint32_t(ctx->muldiv_ready_cycle - now);
    // The entry at PSX_STALL_CONSULT is itself the index of the credit to use up: credit 5 less a
    // wait of 3 leaves 2, a wait of 8 leaves 0. The whole wait is still charged.
    uint8_t &credit = ctx->stall[ctx->stall[PSX_STALL_CONSULT]];
    credit = credit > w ? uint8_t(credit - w) : 0;
    charge_wait(w);
}

uint32_t psx_gte_cmd_latency(uint32_t cmd) { return PSX_GTE_LAT_M1[cmd & 0x3Fu]; }

uint64_t psx_gte_set(CPUState *ctx, uint32_t latency)
{
    psx_cyc_batch_flush();
    // Waiting first moves the clock that the next statement reads: clock 100, ready 110 and an
    // unscaled latency of 7 give 117, not 107.
    if (ctx->gte_ready_cycle > psx_cycle_count)
        charge_wait(uint32_t(ctx->gte_ready_cycle - psx_cycle_count));
    ctx->gte_ready_cycle = psx_cycle_count + scale_latency(latency);
    return ctx->gte_ready_cycle;
}

void psx_gte_stall(CPUState *ctx)
{
    psx_cyc_batch_flush();
    if (ctx->gte_ready_cycle > psx_cycle_count)
        charge_wait(uint32_t(ctx->gte_ready_cycle - psx_cycle_count));
}

void psx_gte_read(CPUState *ctx, uint8_t rt)
{
    psx_cyc_batch_flush();
    if (ctx->gte_ready_cycle > psx_cycle_count) {
        const uint32_t w = uint32_t(ctx->gte_ready_cycle - psx_cycle_count);
        // The wait is recorded as the load latency as well as charged; without a wait it must be
        // zeroed, or an older value would remain.
        ctx->load_latency = int32_t(w);
        charge_wait(w);
    } else {
        ctx->load_latency = 0;
    }
    ctx->stall[PSX_STALL_PENDING] = rt;
}
