// overlay_dispatch: running overlay code natively. The dispatcher's RAM path asks here first; a
// candidate runs only while its ranges' live bytes have the CRC its shard was built from, checked
// through the watched-page generation sum so an unchanged function costs one sum. Also the entry
// points shard code calls back into (guest calls, interrupt check points, cycle charges, bad
// entries) and the self-modification guard. Main thread only, nested inside guest execution.
#include "codeload/overlay_internal.h"

#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/memory.h"
#include "runtime/core/xprobe.h"

using namespace ovl;

namespace {

bool segment_dispatchable(uint32_t pc)
{
    const uint32_t seg = pc & 0xE0000000u;
    return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u;
}

bool on_block_list(uint32_t phys)
{
    for (int32_t i = 0; i < g.native_block_n; ++i) {
        if (g.native_block[i] == phys) {
            g.native_block_hits++;
            return true;
        }
    }
    return false;
}

// The innermost running native function's ranges contain target (same segment).
bool inside_running_function(uint32_t target)
{
    if (g.active_depth <= 0)
        return false;
    const NativeCandidate &c = g.cand[g.active_stack[g.active_depth - 1]];
    if ((target & 0xE0000000u) != c.segment)
        return false;
    const uint32_t phys = target & 0x1FFFFFFFu;
    for (int32_t k = 0; k < c.nranges; ++k)
        if (phys >= c.start[k] && phys - c.start[k] < c.length[k])
            return true;
    return false;
}

// Step 2 of the check points: true when this check is suppressed.
bool irq_suppressed_now()
{
    const bool rate_skip = g.suppress_irq && (g.irq_ratelimit == 0 || (++g.irq_callcount % g.irq_ratelimit) != 0);
    const bool cdrom_only = g.irq_suppress_cdrom_only && (i_stat & i_mask) == 4u;
    if (rate_skip || cdrom_only) {
        g.irq_suppressed++;
        return true;
    }
    if (g.irq_budget_cycles) {
        const uint64_t now = psx_cycle_count;
        if (g.irq_last_check_cycle >= 0 && now - uint64_t(g.irq_last_check_cycle) < g.irq_budget_cycles) {
            g.irq_suppressed++;
            return true;
        }
        g.irq_last_check_cycle = int64_t(now);
    }
    return false;
}

// Steps 3 and 4; at == true checks at target.
void irq_check_point(CPUState *ctx, bool at, uint32_t target)
{
    const uint32_t pending = i_stat & i_mask;
    if (!pending)
        return;
    if ((ctx->cop0[12] & 0x401u) != 0x401u)
        return;
    if (!psx_interrupt_delivery_needed(ctx))
        return;
    const bool defer = g.irq_defer_cdrom && (i_stat & 4u);
    if (defer)
        i_stat &= ~4u;
    const bool quiet = at && (target == ctx->gpr[31] || inside_running_function(target));
    if (quiet)
        g_idle_note_suppress++;
    if (at)
        psx_check_interrupts_at(ctx, target);
    else
        psx_check_interrupts(ctx);
    if (quiet)
        g_idle_note_suppress--;
    if (defer)
        i_stat |= 4u;
}

// The native run of one candidate (step 10 after its refusals).
int32_t run_native(CPUState *ctx, int32_t ci, uint32_t pc, bool range_entry)
{
    NativeCandidate &c = g.cand[ci];
    g.native_calls_total++;
    const uint32_t saved_inprogress = g.native_inprogress;
    g.native_inprogress = c.entry;
    if (g.active_depth < kActiveCap)
        g.active_stack[g.active_depth++] = ci;
    g.disp_native++;
    if (range_entry)
        ctx->pc = pc;
    void (*const saved_flush)() = g_overlay_flush_pending_cycles;
    const int32_t saved_phase = g_exec_phase;
    if (saved_flush)
        saved_flush();
    FlushFn flush = c.owner < kOwnerCap ? g.dll_flush[c.owner] : nullptr;
    g_overlay_flush_pending_cycles = flush;
    g_exec_phase = 2;
    c.fn(ctx);
    if (flush)
        flush();
    g_exec_phase = saved_phase;
    g_overlay_flush_pending_cycles = saved_flush;
    if (g.irq_post_dispatch_pump) {
        const uint64_t now = psx_cycle_count;
        if (!g.irq_budget_cycles || g.irq_last_check_cycle < 0 ||
            now - uint64_t(g.irq_last_check_cycle) >= g.irq_budget_cycles) {
            if (g.irq_budget_cycles)
                g.irq_last_check_cycle = int64_t(now);
            if (ctx->pc == 0)
                psx_check_interrupts(ctx);
            else
                psx_check_interrupts_at(ctx, ctx->pc);
        } else {
            g.irq_suppressed++;
        }
    }
    if (g.active_depth > 0)
        g.active_depth--;
    g.native_inprogress = saved_inprogress;
    if (g.native_bad_entry) {
        g.native_bad_entry = 0;
        g.disp_native--;
        g.disp_interp++;
        return 0;
    }
    return 1;
}

int32_t dispatch_inner(CPUState *ctx, uint32_t pc)
{
    if (g.active != 1)
        return 0;
    if (!segment_dispatchable(pc)) {
        g.disp_interp++;
        return 0;
    }
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t segment = pc & 0xE0000000u;
    // Exact lookup: the entry's chain, highest tier first.
    int32_t found = -1;
    uint32_t slot = bucket_of(phys);
    for (int32_t probes = 0; probes < kIdxSlots; ++probes, slot = (slot + 1) & (kIdxSlots - 1)) {
        const IdxSlot &s = g.idx[slot];
        if (s.key == 0)
            break;
        if (s.key != phys)
            continue;
        for (int32_t ci = s.first; ci >= 0; ci = g.cand[ci].next) {
            if (g.cand[ci].segment == segment && candidate_valid(ci, true)) {
                found = ci;
                break;
            }
        }
        break;
    }
    if (found < 0) {
        g.disp_interp++;
        return 0;
    }
    NativeCandidate &c = g.cand[found];
    if (c.device_touch || !g.native_exec || on_block_list(c.entry)) {
        if (!c.device_touch)
            g.would_run_native++;
        g.disp_interp++;
        return 0;
    }
    return run_native(ctx, found, pc, false);
}

} // namespace

bool ovl::candidate_valid(int32_t ci, bool exact)
{
    NativeCandidate &c = g.cand[ci];
    if (c.state == 2)
        return false;
    const int32_t sum = int32_t(ranges_pagegen_sum(c.start, c.length, c.nranges));
    if (sum == c.validated_gen) {
        if (c.state == 1)
            return false;
        g.gen_fastpath++;
        return true;
    }
    g.rehashes++;
    uint32_t crc = 0;
    const bool available = live_range_crc(c.start, c.length, c.nranges, &crc);
    g.last_crc = available ? crc : 0;
    c.validated_gen = sum;
    if (available && crc == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)) {
        if (c.state != 0) {
            c.state = 0;
            g.valid_count++;
            if (exact)
                g.revalidations++;
        }
        return true;
    }
    g.rehash_miss++;
    g.stale_blocked++;
    if (c.state == 0) {
        g.invalidations++;
        if (g.valid_count > 0)
            g.valid_count--;
    }
    c.state = 1;
    return false;
}

int32_t overlay_loader_dispatch(CPUState *ctx, uint32_t pc)
{
    const int32_t r = dispatch_inner(ctx, pc);
    if (g.active == 1 && segment_dispatchable(pc) && (pc & 0xE0000000u) != 0x80000000u) {
        if (r)
            g.segment_native++;
        else
            g.segment_alias_interp++;
    }
    return r;
}

int32_t overlay_loader_is_candidate(uint32_t phys)
{
    const uint32_t p = phys & 0x1FFFFFFFu;
    if (g.active != 1 || !word_aligned_low(p))
        return 0;
    return (g.exact_entry_bitmap[p >> 7] >> ((p >> 2) & 31u)) & 1u;
}

int32_t overlay_loader_call_native(CPUState *ctx, uint32_t pc)
{
    if (g.active != 1 || !g.native_exec || !segment_dispatchable(pc))
        return 0;
    if (!overlay_loader_is_candidate(pc & 0x1FFFFFFFu))
        return 0;
    return overlay_loader_dispatch(ctx, pc);
}

void overlay_loader_active_write_check(uint32_t addr, uint32_t size)
{
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int32_t d = 0; d < g.active_depth; ++d) {
        NativeCandidate &c = g.cand[g.active_stack[d]];
        if (c.state == 2)
            continue;
        for (int32_t k = 0; k < c.nranges; ++k) {
            if (a < c.start[k] + c.length[k] && c.start[k] < a + size) {
                g.selfmod++;
                if (c.state == 0 && g.valid_count > 0)
                    g.valid_count--;
                c.state = 2;
                g.last_write_pc = g_debug_last_store_pc;
                g.last_write_addr = addr;
                g.last_write_size = size;
                loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, addr);
                break;
            }
        }
    }
}

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t *flag)
{
    if (flag)
        *flag = 0;
    return g.last_crc;
}

int32_t overlay_fp_enabled() { return 0; }

void overlay_regs_snap(OverlayRegsSnapshot *out, const CPUState *state)
{
    if (!out || !state)
        return;
    std::memcpy(out->gpr, state->gpr, sizeof out->gpr);
    out->hi = state->hi;
    out->lo = state->lo;
}

void overlay_fp_log(uint32_t, const OverlayRegsSnapshot *, const CPUState *, int32_t) {}

int32_t overlay_loader_shadow_native_thread_switch_bail() { return 0; }

void overlay_loader_shadow_escape_fixup(uint32_t, uint32_t)
{
    if (void (*flush)() = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
}

void overlay_loader_shadow_scheduler_escape_fixup() { overlay_loader_shadow_escape_fixup(0, 0); }

// ---- entry points shard code calls (OverlayCallbacks) ----

int32_t overlay_dispatch_call_probed(CPUState *ctx, uint32_t target, uint32_t return_pc)
{
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 0);
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(ctx, target, return_pc);
    g_exec_phase = phase;
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 1);
    return 0;
}

void overlay_ci_wrapper(CPUState *ctx)
{
    if (g_call_unit_depth > 0 || irq_suppressed_now())
        return;
    irq_check_point(ctx, false, 0);
}

void overlay_ci_at_wrapper(CPUState *ctx, uint32_t target)
{
    if (g_call_unit_depth > 0 || irq_suppressed_now())
        return;
    irq_check_point(ctx, true, target);
}

void overlay_cpu_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        const uint64_t acc = uint64_t(n) * g_psx_gcs_recip_q16 + g_psx_gcs_frac;
        g_psx_gcs_frac = uint32_t(acc & 0xFFFFu);
        n = uint32_t(acc >> 16);
        if (n == 0)
            return;
    }
    if (const uint32_t b = g_psx_cyc_batch) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (b + n < b) {
            psx_cycle_count += b;
            if (!psx_in_device_service && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
                psx_devices_service_to_now();
        } else {
            n += b;
        }
        if (n == 0)
            return;
    }
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        psx_devices_service_to_now();
}

void psx_native_bad_entry(CPUState *, uint32_t owner, uint32_t pc)
{
    g.native_bad_entry = 1;
    g.bad_entry_owner = owner;
    g.bad_entry_pc = pc;
    g.bad_entry_count++;
}
