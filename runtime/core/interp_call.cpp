// interp_call: hand-over of calls from interpreted code to native code and back, the call contract,
// the host-stack guard (the thread's stack base against the current stack position), guest spans and
// the call watch ring.
#include "runtime/core/interp_call.h"
#include "runtime/core/machine_internal.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/xprobe.h"

int32_t g_mixed_depth = 0;
int32_t g_nl_exit_code = 0;
uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
uint64_t g_callret_seq = 0;
CallretRecord g_callret_ring[64] = {};

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

struct CallState {
    uint32_t span_lo;              // running span [span_lo, span_hi), physical; 0, 0 = none
    uint32_t span_hi;
    DirtyRamSpanFailure failure;   // last span failure
    int32_t mixed_owner;           // PSX_MIXED_OWNER; -1 = not read
    int32_t mixed_stack_kb;        // PSX_MIXED_STACK_KB; -1 = not read
    uintptr_t stack_base;          // the main thread's stack base (highest address); 0 = unknown
};

CallState s = {0, 0, {}, -1, -1, 0};

bool mixed_owner_enabled()
{
    if (s.mixed_owner < 0) {
        const char *v = std::getenv("PSX_MIXED_OWNER");
        s.mixed_owner = (v && v[0] == '0') ? 0 : 1;
    }
    return s.mixed_owner != 0;
}

int32_t mixed_stack_kb()
{
    if (s.mixed_stack_kb < 0) {
        const char *v = std::getenv("PSX_MIXED_STACK_KB");
        long kb = (v && *v) ? std::strtol(v, nullptr, 10) : 700;
        if (kb < 64)
            kb = 64;
        if (kb > 0x1FFFFF)
            kb = 0x1FFFFF;
        s.mixed_stack_kb = int32_t(kb);
    }
    return s.mixed_stack_kb;
}

uintptr_t stack_base()
{
    if (s.stack_base)
        return s.stack_base;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0)
        s.stack_base = reinterpret_cast<uintptr_t>(addr) + size;
    pthread_attr_destroy(&attr);
    return s.stack_base;
}

// Host stack in use below the thread's stack base, in bytes.
[[gnu::noinline]] uint64_t host_stack_depth()
{
    const uintptr_t base = stack_base();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return base > here ? base - here : 0;
}

bool in_span(uint32_t address)
{
    const uint32_t p = address & 0x1FFFFFFFu;
    return s.span_hi != 0 && p >= s.span_lo && p < s.span_hi;
}

bool interpreter_takes_calls(uint32_t pc) { return g_ls_replay_active || g_precise_mode || in_span(pc); }

// Outcome tests after a native callee ran (translated code or a shard); base is the first outcome code.
int32_t after_native(CPUState *ctx, uint32_t link, uint32_t sp, uint32_t *outcome, uint32_t base)
{
    if (g_psx_call_bail) {
        *outcome = base;
        return 1;
    }
    if (ctx->pc != 0) {
        *outcome = base + 1;
        return 1;
    }
    if (psx_call_contract(ctx, link, sp)) {
        *outcome = base + 2;
        return 1;
    }
    *outcome = base + 3;
    return -1; // returned cleanly: the caller finishes the return
}

void fail_span(uint32_t code, uint32_t pc, uint32_t start, uint32_t end, uint32_t ra, uint32_t stray, uint64_t insns)
{
    s.failure = DirtyRamSpanFailure{code, pc, start, end, ra, stray, insns};
}

} // namespace

int32_t dirty_ram_span_contains(uint32_t phys) { return in_span(phys) ? 1 : 0; }

int32_t interp_enter_compiled(CPUState *ctx, uint32_t target)
{
    if (target == 0x8001A954u)
        xprobe_count_entry(0);
    if (!psx_game_text_native_ok(target))
        return 0;
    if (mixed_owner_enabled() && host_stack_depth() > uint64_t(mixed_stack_kb()) * 1024u) {
        // Too deep on the host stack: the dispatcher restarts the call from a shallow frame.
        ctx->pc = target;
        g_psx_call_bail = 1;
        return 1;
    }
    g_mixed_depth++;
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    const bool lsf = g_ls_func_window_on != 0;
    if (lsf) [[unlikely]]
        ls_func_enter(target, 1);
    const int32_t r = psx_dispatch_game_compiled(ctx, target);
    if (lsf) [[unlikely]]
        ls_func_exit(target, ctx, r);
    g_exec_phase = phase;
    g_mixed_depth--;
    return r;
}

int32_t psx_call_contract(CPUState *ctx, uint32_t link, uint32_t sp)
{
    if (g_psx_call_bail) {
        if (ctx->pc == link && ctx->gpr[29] == sp) {
            g_psx_bail_resolved++;
            g_psx_call_bail = 0;
            ctx->pc = 0;
            return 0;
        }
        return 1;
    }
    if (ctx->gpr[29] == sp && ctx->gpr[31] == link)
        return 0;
    g_psx_call_bail = 1;
    g_psx_bail_first++;
    psx_bail_record(link, sp, ctx->gpr[31], ctx->gpr[29]);
    ctx->pc = ctx->gpr[31];
    return 1;
}

int32_t dirty_ram_finish_call_return(CPUState *ctx, uint32_t link, uint32_t *next_pc)
{
    const uint32_t remembered = ctx->pc;
    if (dirty_ram_irq_check(ctx, link, 5, 0))
        return 1;
    ctx->pc = remembered;
    *next_pc = link;
    return 0;
}

int32_t dispatch_nonlocal_call(CPUState *ctx, uint32_t target, uint32_t link, uint32_t *next_pc)
{
    ctx->pc = 0;
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(ctx, target, link);
    g_exec_phase = phase;
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    if (ctx->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    g_nl_exit_code = 13;
    if (dirty_ram_irq_check(ctx, link, 5, 0))
        return 1;
    ctx->pc = 0;
    *next_pc = link;
    return 0;
}

int32_t is_local_dirty_target(uint32_t target)
{
    uint32_t p = target & 0x1FFFFFFFu;
    if (p < 0x800000u)
        p &= g_psx_ram_mask;
    return p > 0xFFFFu && dirty_ram_is_dirty(p) ? 1 : 0;
}

int32_t interp_jal_handover(CPUState *ctx, uint32_t pc, uint32_t target, uint32_t slot_word, uint32_t *next_pc)
{
    uint32_t *r = ctx->gpr;
    // The callee's entry as translated code reports its own: the interpreter is this build's caller.
    if (g_debug_call_entry_on) [[unlikely]]
        g_machine.debug.log_call_entry(target);
    const bool watched = g_xprobe_watch(target) != 0;
    xprobe_event(pc, 0, 0, target, slot_word, r[29], r[31], 1);
    if (interpreter_takes_calls(pc)) {
        ctx->pc = target;
        return 1;
    }
    const uint32_t link = pc + 8;
    const uint32_t sp = r[29];
    const auto report = [&](uint32_t outcome) {
        if (watched)
            xprobe_event(pc, 6, uint8_t(outcome), target, r[2], r[29], r[31], 1);
    };
    uint32_t outcome = 0;
    ctx->pc = 0;
    if (interp_enter_compiled(ctx, target)) {
        const int32_t res = after_native(ctx, link, sp, &outcome, 2);
        report(outcome);
        return res >= 0 ? res : dirty_ram_finish_call_return(ctx, link, next_pc);
    }
    ctx->pc = 0;
    if (g_machine.overlay.call_native(ctx, target)) {
        const int32_t res = after_native(ctx, link, sp, &outcome, 6);
        report(outcome);
        return res >= 0 ? res : dirty_ram_finish_call_return(ctx, link, next_pc);
    }
    if (is_local_dirty_target(target)) {
        if (dirty_ram_word_looks_decodable(fetch_word(target & 0x1FFFFFFCu))) {
            report(11);
            ctx->pc = target;
            return 1;
        }
        report(12);
    } else {
        report(10);
    }
    return dispatch_nonlocal_call(ctx, target, link, next_pc);
}

int32_t interp_jalr_handover(CPUState *ctx, uint32_t pc, uint32_t target, uint32_t rd, uint32_t slot_word,
                             uint32_t *next_pc)
{
    uint32_t *r = ctx->gpr;
    if (g_debug_call_entry_on) [[unlikely]]
        g_machine.debug.log_call_entry(target);
    xprobe_event(pc, 1, 0, target, slot_word, r[29], r[31], 1);
    const uint32_t slot = callret_begin(ctx, pc, target);
    if (interpreter_takes_calls(pc)) {
        ctx->pc = target;
        callret_end(slot, ctx, 1);
        return 1;
    }
    if (rd != 31) {
        ctx->pc = target;
        callret_end(slot, ctx, 14);
        return 1;
    }
    const uint32_t link = pc + 8;
    const uint32_t sp = r[29];
    uint32_t outcome = 0;
    ctx->pc = 0;
    int32_t ran = interp_enter_compiled(ctx, target);
    uint32_t base = 2;
    if (!ran) {
        ctx->pc = 0;
        ran = g_machine.overlay.call_native(ctx, target);
        base = 7;
    }
    if (ran) {
        int32_t res = after_native(ctx, link, sp, &outcome, base);
        if (res < 0) {
            res = dirty_ram_finish_call_return(ctx, link, next_pc);
            outcome += 256u * uint32_t(res);
        }
        callret_end(slot, ctx, outcome);
        return res;
    }
    if (is_local_dirty_target(target)) {
        ctx->pc = target;
        callret_end(slot, ctx, 14);
        return 1;
    }
    const int32_t res = dispatch_nonlocal_call(ctx, target, link, next_pc);
    callret_end(slot, ctx, uint32_t(g_nl_exit_code) + ((g_nl_exit_code == 13 && res == 1) ? 256u : 0u));
    return res;
}

bool dirty_ram_run_span(CPUState *ctx, uint32_t start, uint32_t end, uint64_t max_insns)
{
    if (!ctx || s.span_hi != 0 || (start >> 29) != (end >> 29) || (start & 3u) || (end & 3u) ||
        (start & 0x1FFFFFFFu) >= (end & 0x1FFFFFFFu)) {
        fail_span(6, start, start, end, 0, 0, 0);
        return false;
    }
    s.span_lo = start & 0x1FFFFFFFu;
    s.span_hi = end & 0x1FFFFFFFu;
    ctx->pc = start;
    const uint64_t insns0 = g_dirty_ram_insns_run;
    uint32_t pc = start;
    uint32_t code = 0;
    uint32_t stray = 0;
    uint32_t ra = 0;
    for (;;) {
        ra = ctx->gpr[31];
        if (pc == end)
            break;
        if (pc == 0) {
            code = 1;
            break;
        }
        if (g_psx_call_bail) {
            code = 3;
            break;
        }
        if (in_span(pc)) {
            if (g_dirty_ram_insns_run - insns0 > max_insns) {
                code = 4;
                break;
            }
            if (!dirty_ram_dispatch(ctx, pc, end)) {
                code = 5;
                break;
            }
            pc = ctx->pc;
            continue;
        }
        const uint32_t site = ra - 8;
        const uint32_t word = fetch_word(site & 0x1FFFFFFCu);
        const bool call_word = (word >> 26) == 3 || ((word >> 26) == 0 && (word & 0x3Fu) == 9);
        if (!in_span(site) || !(ra == end || in_span(ra)) || !call_word) {
            code = 2;
            break;
        }
        ctx->pc = 0;
        psx_dispatch_call(ctx, pc, ra);
        if (g_psx_call_bail) {
            code = 3;
            break;
        }
        if (ctx->pc != 0 && ctx->pc != ra) {
            code = 7;
            stray = ctx->pc;
            break;
        }
        ctx->pc = ra;
        pc = ra;
    }
    s.span_lo = 0;
    s.span_hi = 0;
    dirty_ram_ld_delay_flush(ctx->gpr);
    if (code == 0)
        return true;
    fail_span(code, pc, start, end, ra, stray, g_dirty_ram_insns_run - insns0);
    return false;
}

void dirty_ram_span_get(uint32_t *lo, uint32_t *hi)
{
    if (lo)
        *lo = s.span_lo;
    if (hi)
        *hi = s.span_hi;
}

void dirty_ram_span_set(uint32_t lo, uint32_t hi)
{
    s.span_lo = lo;
    s.span_hi = hi;
}

void dirty_ram_span_last_failure(DirtyRamSpanFailure *out)
{
    if (out)
        *out = s.failure;
}

int32_t interp_call_stack_limit_kb() { return mixed_stack_kb(); }

int32_t callret_armed() { return g_callret_lo < g_callret_hi ? 1 : 0; }

uint32_t callret_begin(CPUState *ctx, uint32_t pc, uint32_t target)
{
    if (!callret_armed() || pc < g_callret_lo || pc >= g_callret_hi)
        return kNoSlot;
    const uint32_t slot = uint32_t(g_callret_seq++ & 63u);
    CallretRecord &rec = g_callret_ring[slot];
    const uint32_t *r = ctx->gpr;
    rec = CallretRecord{};
    rec.cyc = psx_cycle_count;
    rec.f = s_frame_count;
    rec.pc = pc;
    rec.tgt = target;
    rec.sp_b = r[29];
    rec.ra_b = r[31];
    rec.s0_b = r[16];
    rec.s3_b = r[19];
    uint64_t exc = 0;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &exc, nullptr);
    rec.dstatic = uint32_t(g_dispatch_static_hits);
    rec.dblocks = uint32_t(g_dirty_ram_blocks_run);
    rec.dexc = uint32_t(exc);
    return slot;
}

void callret_end(uint32_t slot, CPUState *ctx, uint32_t path)
{
    if (slot == kNoSlot || slot >= 64)
        return;
    CallretRecord &rec = g_callret_ring[slot];
    const uint32_t *r = ctx->gpr;
    rec.path = path;
    rec.pc_a = ctx->pc;
    rec.ra_a = r[31];
    rec.sp_a = r[29];
    rec.s0_a = r[16];
    rec.s3_a = r[19];
    rec.v0_a = r[2];
    rec.bail = uint32_t(g_psx_call_bail);
    rec.rfe = uint32_t(g_rfe_escape_pending);
    rec.esc = g_exc_escape_reason;
    rec.in_exc = uint32_t(psx_get_in_exception());
    uint64_t exc = 0;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &exc, nullptr);
    rec.dstatic = uint32_t(g_dispatch_static_hits) - rec.dstatic;
    rec.dblocks = uint32_t(g_dirty_ram_blocks_run) - rec.dblocks;
    rec.dexc = uint32_t(exc) - rec.dexc;
    rec.last_func = g_debug_current_func_addr;
}

void interp_call_reset()
{
    s.span_lo = 0;
    s.span_hi = 0;
    s.failure = DirtyRamSpanFailure{};
    s.mixed_owner = -1;
    s.mixed_stack_kb = -1;
    g_mixed_depth = 0;
    g_nl_exit_code = 0;
    g_callret_lo = 0;
    g_callret_hi = 0;
    g_callret_seq = 0;
}
