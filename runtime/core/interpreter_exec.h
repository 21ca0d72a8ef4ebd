// interpreter_exec: the instruction semantics as inline code, so that the dirty-RAM loop runs an
// instruction without a call, and the fast form's pre-decoded entries and straight runs;
// interpreter.cpp holds the public entry points. Private to runtime/core.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/machine_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/muldiv_gte.h"
#include "runtime/core/overlay_watch.h"
#include "runtime/core/xprobe.h"

namespace interp_detail {


// The kernel load-delay slot.
struct LoadDelaySlot {
    int32_t armed = 0; // a load's result is held back
    int32_t age = 0;   // 0 right after the load, 1 once its delay slot has started
    uint32_t rt = 0;   // destination register of the held load (0 = none)
    uint32_t val = 0;  // the value the load produced
};

inline LoadDelaySlot s_ld;

// Register roles of the scoreboard mask: 1 rs, 2 rt, 4 rd, 8 r31.
inline constexpr uint8_t kOpRoles[64] = {
    0, 1, 0, 8, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 3, 2, // 0x00-0x0F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x10-0x1F
    1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 0, 0, 3, 0, // 0x20-0x2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x30-0x3F
};
inline constexpr uint8_t kSpecialRoles[64] = {
    6, 0, 6, 6, 7, 0, 7, 7, 5, 5, 0, 0, 0, 0, 0, 0, // 0x00-0x0F
    4, 1, 4, 1, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0, // 0x10-0x1F
    7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0, 0, 0, // 0x20-0x2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x30-0x3F
};

inline constexpr uint32_t kCop0BadVaddr = 8;
inline constexpr uint32_t kCop0Sr = 12;
inline constexpr uint32_t kCop0Cause = 13;
inline constexpr uint32_t kCop0Epc = 14;

[[gnu::always_inline]] inline uint32_t f_rs(uint32_t i) { return (i >> 21) & 31u; }
[[gnu::always_inline]] inline uint32_t f_rt(uint32_t i) { return (i >> 16) & 31u; }
[[gnu::always_inline]] inline uint32_t f_rd(uint32_t i) { return (i >> 11) & 31u; }
[[gnu::always_inline]] inline uint32_t f_sa(uint32_t i) { return (i >> 6) & 31u; }
[[gnu::always_inline]] inline uint32_t f_simm(uint32_t i) { return uint32_t(int32_t(int16_t(i & 0xFFFFu))); }
[[gnu::always_inline]] inline uint32_t f_uimm(uint32_t i) { return i & 0xFFFFu; }

[[gnu::always_inline]] inline uint32_t ram_word(uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((address & 0x1FFFFFFCu) & g_psx_ram_mask), 4);
    return v;
}

// Kernel code: the low 64 KiB of RAM and the BIOS ROM.
[[gnu::always_inline]] inline bool kernel_pc(uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return phys < 0x10000u || (phys >= 0x1FC00000u && phys < 0x1FC80000u);
}

[[gnu::always_inline]] inline void ld_retire(uint32_t *r)
{
    s_ld.armed = 0;
    s_ld.age = 0;
    r[s_ld.rt] = s_ld.val;
    r[0] = 0;
}

[[gnu::noinline]] inline int32_t unsupported(uint32_t pc, uint32_t insn, const char *reason)
{
    g_interp_recheck = 1; // also ends a fast run, whose loop then tests one flag only
    g_dirty_ram_aborts++;
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
    return 1;
}

// The guest's address error exception (code 4 loads and jumps, 5 stores).
[[gnu::noinline]] inline int32_t address_error(CPUState *c, uint32_t pc, uint32_t bad, uint32_t code)
{
    c->cop0[kCop0BadVaddr] = bad;
    c->cop0[kCop0Cause] = (c->cop0[kCop0Cause] & 0x7FFFFF83u) | (code << 2);
    const uint32_t sr = (c->cop0[kCop0Sr] & ~0x3Fu) | ((c->cop0[kCop0Sr] & 0xFu) << 2);
    c->cop0[kCop0Sr] = sr;
    c->cop0[kCop0Epc] = pc;
    c->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    return 1;
}

[[gnu::always_inline]] inline bool is_control_transfer(uint32_t w)
{
    // REGIMM, J, JAL and the four branches (op 1 to 7), or SPECIAL JR/JALR (funct 8 or 9).
    const uint32_t op = w >> 26;
    return op - 1u < 7u || (op == 0 && (w & 0x3Eu) == 8u);
}

// Fast is the form for a straight-line run in which interp_fast_ok held at its start: the switches
// it tests are known to be off, so their tests are left out, and every call that may have changed
// one of them (device service, I/O, traps, COP0/COP2, calls into compiled code) raises
// g_interp_recheck so that the driver asks interp_fast_ok again before the next instruction.
template <bool Slot, bool Fast = false> int32_t exec_one(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc);

// Algorithm 4 with the word already read; the slot runs inline (it holds no control transfer).
template <bool Fast = false> [[gnu::always_inline]] inline void delay_slot_word(CPUState *c, uint32_t slot_pc, uint32_t w)
{
    if (is_control_transfer(w)) [[unlikely]] {
        unsupported(slot_pc, w, "control-transfer in delay slot");
        return;
    }
    // An address error in the slot is dropped (the branch's own transfer wins), so no handler will
    // pop the SR stack it pushed: SR goes back to what it was, or the guest runs on with interrupts off.
    const uint32_t sr = c->cop0[kCop0Sr];
    uint32_t scratch;
    if (exec_one<true, Fast>(c, slot_pc, w, &scratch) != 0 && c->cop0[kCop0Epc] == slot_pc &&
        c->pc == ((sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u)) [[unlikely]]
        c->cop0[kCop0Sr] = sr;
    g_dirty_ram_insns_run++;
}

template <bool Fast> [[gnu::always_inline]] inline int32_t cond_branch(CPUState *c, uint32_t pc, uint32_t insn, int32_t taken)
{
    if (!Fast && g_ws_interp_sites_live) [[unlikely]]
        taken = ws_site_branch(c, pc, insn, taken);
    delay_slot_word<Fast>(c, pc + 4, ram_word(pc + 4));
    c->pc = taken ? pc + 4 + (f_simm(insn) << 2) : pc + 8;
    return 1;
}

[[gnu::noinline]] inline int32_t cop0_write(CPUState *c, uint32_t pc, uint32_t insn)
{
    const uint32_t rd = f_rd(insn);
    const uint32_t v = c->gpr[f_rt(insn)];
    uint32_t pending;
    if (rd == kCop0Cause) {
        c->cop0[kCop0Cause] = (c->cop0[kCop0Cause] & ~0x300u) | (v & 0x300u);
        pending = v & 0x300u;
    } else {
        c->cop0[rd] = v;
        if (rd != kCop0Sr)
            return 0;
        pending = c->cop0[kCop0Cause] & 0x300u;
    }
    const uint32_t sr = c->cop0[kCop0Sr];
    if ((sr & pending) == 0 || (sr & 1u) == 0)
        return 0;
    // A software interrupt just became deliverable: it is taken before the next instruction.
    g_dirty_safe_resume_pc = pc + 4;
    c->pc = pc + 4;
    psx_check_interrupts(c);
    g_dirty_safe_resume_pc = 0;
    return c->pc != pc + 4 ? 1 : 0;
}

[[gnu::noinline]] inline int32_t exec_cop2(CPUState *c, uint32_t pc, uint32_t insn)
{
    uint32_t *r = c->gpr;
    const uint32_t rs = f_rs(insn);
    const uint32_t rt = f_rt(insn);
    const uint32_t rd = f_rd(insn);
    if (rs >= 0x10) {
        g_machine.gte.execute(c, insn & 0x1FFFFFFu);
        return 0;
    }
    uint32_t v;
    switch (rs) {
    case 0x00:
        psx_gte_read(c, uint8_t(rt));
        v = g_machine.gte.read_data(c, rd);
        r[rt] = v;
        break;
    case 0x02:
        psx_gte_read(c, uint8_t(rt));
        v = g_machine.gte.read_ctrl(c, rd);
        r[rt] = v;
        break;
    case 0x04:
        v = r[rt];
        psx_gte_stall(c);
        g_machine.gte.write_data(c, rd, v);
        break;
    case 0x06:
        v = r[rt];
        psx_gte_stall(c);
        g_machine.gte.write_ctrl(c, rd, v);
        break;
    default:
        return unsupported(pc, insn, "COP2 op");
    }
    if (g_pgxp_interp_hooks)
        g_machine.gte.pgxp_cop2(c, insn, v, 0);
    r[0] = 0;
    return 0;
}

[[gnu::noinline]] inline int32_t exec_div(CPUState *c, uint32_t insn, bool sign)
{
    const uint32_t a = c->gpr[f_rs(insn)];
    const uint32_t b = c->gpr[f_rt(insn)];
    if (b == 0) {
        c->lo = (sign && int32_t(a) < 0) ? 1u : 0xFFFFFFFFu;
        c->hi = a;
    } else if (sign && a == 0x80000000u && b == 0xFFFFFFFFu) {
        c->lo = 0x80000000u;
        c->hi = 0;
    } else if (sign) {
        c->lo = uint32_t(int32_t(a) / int32_t(b));
        c->hi = uint32_t(int32_t(a) % int32_t(b));
    } else {
        c->lo = a / b;
        c->hi = a % b;
    }
    psx_muldiv_set(c, 37);
    if (g_pgxp_interp_hooks)
        g_machine.gte.pgxp_muldiv(c, insn, c->hi, c->lo, a, b);
    return 0;
}

// SPECIAL (op 0).
template <bool Slot, bool Fast> [[gnu::always_inline]] inline int32_t exec_special(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    uint32_t *r = c->gpr;
    const uint32_t rs = f_rs(insn);
    const uint32_t rt = f_rt(insn);
    const uint32_t rd = f_rd(insn);
    const uint32_t a = r[rs];
    const uint32_t b = r[rt];
    uint32_t v;
    uint32_t pa = a;
    uint32_t pb = b;
    switch (insn & 0x3Fu) {
    case 0x00: v = b << f_sa(insn); pa = b; pb = f_sa(insn); break;
    case 0x02: v = b >> f_sa(insn); pa = b; pb = f_sa(insn); break;
    case 0x03: v = uint32_t(int32_t(b) >> f_sa(insn)); pa = b; pb = f_sa(insn); break;
    case 0x04: v = b << (a & 31u); pa = b; pb = a; break;
    case 0x06: v = b >> (a & 31u); pa = b; pb = a; break;
    case 0x07: v = uint32_t(int32_t(b) >> (a & 31u)); pa = b; pb = a; break;
    case 0x08:
        if constexpr (Slot) {
            return 0; // delay slots never hold transfers (checked before they run)
        } else {
            if (a & 3u)
                return address_error(c, pc, a, 4);
            delay_slot_word<Fast>(c, pc + 4, ram_word(pc + 4));
            c->pc = a;
            return 1;
        }
    case 0x09:
        if constexpr (Slot) {
            return 0;
        } else {
            if (a & 3u)
                return address_error(c, pc, a, 4);
            if (rd != 0)
                r[rd] = pc + 8;
            r[0] = 0;
            const uint32_t slot = ram_word(pc + 4);
            delay_slot_word<Fast>(c, pc + 4, slot);
            if (Fast)
                g_interp_recheck = 1;
            return interp_jalr_handover(c, pc, a, rd, slot, next_pc);
        }
    case 0x0C:
        c->pc = pc;
        if (Fast)
            g_interp_recheck = 1;
        psx_syscall(c, (insn >> 6) & 0xFFFFFu);
        return c->pc != 0 ? 1 : 0;
    case 0x0D:
        if (Fast)
            g_interp_recheck = 1;
        psx_break(c, (insn >> 6) & 0xFFFFFu, pc);
        return 0;
    case 0x10:
        psx_muldiv_stall(c);
        v = c->hi;
        pa = v;
        pb = 0;
        break;
    case 0x11:
        c->hi = a;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_alu(c, insn, a, a, 0);
        return 0;
    case 0x12:
        psx_muldiv_stall(c);
        v = c->lo;
        pa = v;
        pb = 0;
        break;
    case 0x13:
        c->lo = a;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_alu(c, insn, a, a, 0);
        return 0;
    case 0x18: {
        const int64_t p = int64_t(int32_t(a)) * int64_t(int32_t(b));
        c->hi = uint32_t(uint64_t(p) >> 32);
        c->lo = uint32_t(p);
        psx_muldiv_set(c, uint32_t(psx_mult_latency_s(int32_t(a))));
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_muldiv(c, insn, c->hi, c->lo, a, b);
        return 0;
    }
    case 0x19: {
        const uint64_t p = uint64_t(a) * uint64_t(b);
        c->hi = uint32_t(p >> 32);
        c->lo = uint32_t(p);
        psx_muldiv_set(c, uint32_t(psx_mult_latency_u(a)));
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_muldiv(c, insn, c->hi, c->lo, a, b);
        return 0;
    }
    case 0x1A: return exec_div(c, insn, true);
    case 0x1B: return exec_div(c, insn, false);
    case 0x20:
    case 0x21: v = a + b; break;
    case 0x22:
    case 0x23: v = a - b; break;
    case 0x24: v = a & b; break;
    case 0x25: v = a | b; break;
    case 0x26: v = a ^ b; break;
    case 0x27: v = ~(a | b); break;
    case 0x2A: v = int32_t(a) < int32_t(b) ? 1u : 0u; pa = 0; pb = 0; break;
    case 0x2B: v = a < b ? 1u : 0u; pa = 0; pb = 0; break;
    default:
        // Reserved functs do nothing on this path, and are not reported.
        return 0;
    }
    if (!Fast && g_ws_interp_sites_live) [[unlikely]] {
        const uint32_t f = insn & 0x3Fu;
        if (f == 0x22 || f == 0x23 || f == 0x2A || f == 0x2B)
            v = ws_site_special(c, pc, insn, v);
    }
    r[rd] = v;
    if (!Fast && g_pgxp_interp_hooks)
        g_machine.gte.pgxp_alu(c, insn, v, pa, pb);
    r[0] = 0;
    return 0;
}

template <bool Fast> [[gnu::always_inline]] inline int32_t exec_regimm(CPUState *c, uint32_t pc, uint32_t insn)
{
    uint32_t *r = c->gpr;
    const int32_t v = int32_t(r[f_rs(insn)]);
    switch (f_rt(insn)) {
    case 0x00: return cond_branch<Fast>(c, pc, insn, v < 0);
    case 0x01: return cond_branch<Fast>(c, pc, insn, v >= 0);
    case 0x10:
        r[31] = pc + 8;
        return cond_branch<Fast>(c, pc, insn, v < 0);
    case 0x11:
        r[31] = pc + 8;
        return cond_branch<Fast>(c, pc, insn, v >= 0);
    default:
        return unsupported(pc, insn, "REGIMM rt");
    }
}

[[gnu::always_inline]] inline int32_t exec_cop0(CPUState *c, uint32_t pc, uint32_t insn, uint32_t cop0_value)
{
    switch (f_rs(insn)) {
    case 0x00:
    case 0x02: {
        const uint32_t rt = f_rt(insn);
        c->gpr[rt] = cop0_value;
        c->stall[PSX_STALL_PENDING] = uint8_t(rt);
        c->load_latency = 0;
        if (g_pgxp_interp_hooks)
            g_machine.gte.pgxp_alu(c, insn, cop0_value, 0, 0);
        c->gpr[0] = 0;
        return 0;
    }
    case 0x04:
    case 0x06:
        return cop0_write(c, pc, insn);
    case 0x10:
        if ((insn & 0x3Fu) == 0x10) {
            const uint32_t sr = c->cop0[kCop0Sr];
            c->cop0[kCop0Sr] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
            psx_rfe_mark_escape();
            return 0;
        }
        [[fallthrough]];
    default:
        return unsupported(pc, insn, "COP0 op");
    }
}

[[gnu::noinline]] inline int32_t exec_gte_mem(CPUState *c, uint32_t pc, uint32_t insn)
{
    const uint32_t addr = c->gpr[f_rs(insn)] + f_simm(insn);
    const uint32_t rt = f_rt(insn);
    psx_gte_stall(c);
    if ((insn >> 26) == 0x32) {
        const uint32_t v = psx_cyc_lwc2_read(c, addr);
        g_machine.gte.write_data(c, rt, v);
        if (g_pgxp_interp_hooks)
            g_machine.gte.pgxp_cop2(c, insn, v, addr);
        return 0;
    }
    const uint32_t v = g_machine.gte.read_data(c, rt);
    g_debug_last_store_pc = pc;
    if (g_pgxp_interp_hooks)
        g_machine.gte.pgxp_cop2(c, insn, v, addr);
    c->write_word(addr, v);
    g_machine.gte.precision_store_word(addr, rt);
    return 0;
}

[[gnu::always_inline]] inline uint32_t dep_res_mask(uint32_t insn)
{
    // Branch-free: every instruction builds a mask, so a mispredicted role test costs more than the shifts.
    const uint32_t op = insn >> 26;
    uint32_t roles = op ? kOpRoles[op] : kSpecialRoles[insn & 0x3Fu];
    roles |= uint32_t(op == 1 && (insn & 0x1E0000u) == 0x100000u) << 3;
    const uint32_t m = ((roles & 1u) << f_rs(insn)) | (((roles >> 1) & 1u) << f_rt(insn)) |
                       (((roles >> 2) & 1u) << f_rd(insn)) | ((roles & 8u) << 28);
    return m & ~1u;
}

// The fast form's charge on a scaled clock: psx_cpu_charge's rule, which psx_cyc_charge applies to
// scaled charges unless they are batched. fast_ok holds that switch off and, on a scaled clock, asks
// for no open batch and no translated-function nesting; as these charges commit at once, no batch
// opens. No special mode is on. true: devices were serviced (which raises g_interp_recheck).
[[gnu::noinline]] inline bool charge_scaled_fast(uint32_t n)
{
    n = psx_cyc__scale(n);
    if (n == 0)
        return false;
    psx_cycle_count += n;
    if (psx_next_service_cycle != 0 && psx_cycle_count < psx_next_service_cycle)
        return false;
    psx_devices_service_to_now();
    return true;
}

// The charge rules' common case inline (unscaled, no special mode, an open batch with room), the
// rest through psx_cyc_charge; the same result as psx_cyc_charge, which the compiler does not inline
// into a function this large.
// Fast: the special modes and the accumulator are known to be off, and on a scaled clock neither a
// batch nor translated-function nesting. true: psx_cyc_charge ran (it may service devices, which
// raises g_interp_recheck).
template <bool Fast = false> [[gnu::always_inline]] inline bool charge(uint32_t n)
{
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t nb = b + n;
    bool plain = nb >= b;
    if constexpr (!Fast) {
        const uint32_t special = (g_psx_gcs_recip_q16 ^ 0x10000u) | uint32_t(g_ls_replay_active) |
                                 uint32_t(g_event_step_conservative) | uint32_t(psx_in_device_service);
        plain = plain && special == 0 && g_psx_cyc_local_acc == nullptr;
    }
    if (plain) [[likely]] {
        // An open batch with room is the common case, so it is asked first (the two tests only read).
        if ((b != 0 && nb < g_psx_cyc_batch_limit) || g_psx_cyc_bb_defer > 0) [[likely]] {
            g_psx_cyc_batch = nb;
            return false;
        }
        if (b == 0) {
            // The fast form meets a scaled clock only here: no batch is ever open then.
            if (Fast && g_psx_gcs_recip_q16 != 0x10000u) [[unlikely]]
                return charge_scaled_fast(n);
            // A batch starts (every interrupt check flushes one): the limit rule of psx_cyc__set_limit.
            psx_cyc__set_limit();
            if (n < g_psx_cyc_batch_limit) {
                g_psx_cyc_batch = n;
                return false;
            }
        }
    }
    psx_cyc_charge(n);
    return true;
}

// The fast form's charge after an earlier charge of the same instruction: if that one serviced
// devices (the recheck is raised), a charging mode may have been switched on, which the general
// charge honours.
[[gnu::always_inline]] inline void charge_rest_fast(uint32_t n)
{
    if (g_interp_recheck) [[unlikely]]
        charge<false>(n);
    else
        charge<true>(n);
}

// psx_cyc__issue with the inline charge (loads; other instructions step with a decoded mask).
template <bool Fast> [[gnu::always_inline]] inline void issue(CPUState *c, uint32_t mask)
{
    uint8_t *st = c->stall;
    const uint8_t s = st[PSX_STALL_CONSULT];
    if (st[s])
        st[s]--;
    else
        charge<Fast>(1);
    mask &= ~1u;
    while (mask) {
        st[__builtin_ctz(mask)] = 0;
        mask &= mask - 1;
    }
}

// The scoreboard mask of an instruction word as the registers it clears: up to four, unused slots
// repeat the first, none when reg[0] is 0 (bit 0 never counts). Cached per pc and checked against the
// word, so rewritten code decodes again; a zeroed entry is the correct decode of word 0 (a NOP).
struct MaskDecode {
    uint32_t word;
    uint8_t reg[4];
};

inline constexpr uint32_t kMaskCacheEntries = 16384;
inline MaskDecode s_mask_cache[kMaskCacheEntries];

[[gnu::noinline]] inline void mask_decode_fill(MaskDecode &d, uint32_t insn)
{
    uint32_t m = dep_res_mask(insn);
    d.word = insn;
    d.reg[0] = d.reg[1] = d.reg[2] = d.reg[3] = 0;
    for (uint32_t i = 0; m && i < 4; ++i, m &= m - 1) // rs, rt, rd and r31 at most
        d.reg[i] = uint8_t(__builtin_ctz(m));
    for (uint32_t i = 1; i < 4; ++i) {
        if (d.reg[i] == 0)
            d.reg[i] = d.reg[0];
    }
}

[[gnu::always_inline]] inline const MaskDecode &mask_decode(uint32_t pc, uint32_t insn)
{
    MaskDecode &d = s_mask_cache[(pc >> 2) & (kMaskCacheEntries - 1)];
    if (d.word != insn) [[unlikely]]
        mask_decode_fill(d, insn);
    return d;
}

// psx_cyc_step with the mask as decoded registers. true: the charge called out (see charge).
template <bool Fast> [[gnu::always_inline]] inline bool step_decoded(CPUState *c, const MaskDecode &d)
{
    uint8_t *st = c->stall;
    const uint8_t s = st[PSX_STALL_CONSULT];
    bool called = false;
    if (st[s])
        st[s]--;
    else
        called = charge<Fast>(1);
    if (d.reg[0]) {
        st[d.reg[0]] = 0;
        st[d.reg[1]] = 0;
        st[d.reg[2]] = 0;
        st[d.reg[3]] = 0;
    }
    psx_cyc__retire(c);
    return called;
}

// What the fast form knows of the load-delay scoreboard (set by fast_ok, kept by the fast form's own
// steps, loads and waits; every other writer raises g_interp_recheck first). kSbOneCounter: no
// register counter but the consulted one is nonzero, which the steps, loads and multiply/divide waits
// keep true; kSbRest: besides, that counter is 0, no load is pending or just retired and the dummy entry
// holds load_latency, so a step changes nothing but the one cycle it charges.
inline constexpr uint8_t kSbOneCounter = 1;
inline constexpr uint8_t kSbRest = 2;
// kSbShadow: kSbOneCounter, no load pending and the consulted register one of r1 to r31: a step
// moves that counter only (and settles the retired and dummy entries). kSbLoaded: a load that
// started at rest has just issued: every counter 0, the consult index 0 and a register of r1 to r31
// pending. A load replaces either; a general step keeps kSbShadow but not kSbLoaded.
inline constexpr uint8_t kSbShadow = 4;
inline constexpr uint8_t kSbLoaded = 8;
inline uint8_t s_sb_known = 0;

// What is known of a scoreboard with one counter at most (kSbOneCounter holds).
[[gnu::always_inline]] inline uint8_t sb_known_one_counter(const CPUState *c)
{
    const uint8_t *st = c->stall;
    const uint8_t s = st[PSX_STALL_CONSULT];
    if (s >= 32u || st[PSX_STALL_PENDING] != PSX_STALL_NONE)
        return kSbOneCounter;
    if (st[s] != 0)
        return s != 0 ? uint8_t(kSbOneCounter | kSbShadow) : kSbOneCounter;
    return st[PSX_STALL_RETIRED] == PSX_STALL_NONE && st[PSX_STALL_NONE] == uint8_t(c->load_latency)
               ? uint8_t(kSbOneCounter | kSbRest)
               : kSbOneCounter;
}

// Everything of the scoreboard read from scratch.
inline uint8_t sb_examine(const CPUState *c)
{
    const uint8_t *st = c->stall;
    const uint8_t s = st[PSX_STALL_CONSULT];
    if (s >= 32u)
        return 0;
    uint8_t regs[32];
    std::memcpy(regs, st, 32);
    regs[s] = 0;
    uint64_t any = 0;
    for (uint32_t i = 0; i < 32; i += 8) {
        uint64_t q;
        std::memcpy(&q, regs + i, 8);
        any |= q;
    }
    if (any != 0)
        return 0;
    return sb_known_one_counter(c);
}

// Whether the mask decode names register s (1 to 31): one of its four bytes equals s (a decode that
// names none holds four zeros).
[[gnu::always_inline]] inline bool mask_decode_names(const MaskDecode &m, uint32_t s)
{
    uint32_t x;
    std::memcpy(&x, m.reg, 4);
    x ^= s * 0x01010101u;
    return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}

// One issue cycle in the fast form with the mask decode of its word (step_decoded, keeping
// s_sb_known). true: the charge called out.
[[gnu::always_inline]] inline bool sb_step_fast(CPUState *c, const MaskDecode &m)
{
    uint8_t *st = c->stall;
    if (s_sb_known & kSbShadow) {
        // Only the consulted counter moves: down by the cycle it hides, to 0 when the instruction
        // names its register (the others are 0); at 0 the scoreboard is at rest.
        const uint32_t s = st[PSX_STALL_CONSULT];
        uint32_t k = st[s];
        bool called = false;
        if (k != 0)
            --k;
        else
            called = charge<true>(1);
        if (mask_decode_names(m, s))
            k = 0;
        st[s] = uint8_t(k);
        st[PSX_STALL_NONE] = uint8_t(c->load_latency);
        st[PSX_STALL_RETIRED] = PSX_STALL_NONE;
        if (k == 0)
            s_sb_known = kSbOneCounter | kSbRest;
        return called;
    }
    if (s_sb_known & kSbLoaded) {
        // The consulted counter is 0 and so are those named: the cycle is charged and the pending
        // load moves into the consulted place.
        const bool called = charge<true>(1);
        const uint8_t p = st[PSX_STALL_PENDING];
        const uint8_t latency = uint8_t(c->load_latency);
        st[p] = latency;
        st[PSX_STALL_RETIRED] = p;
        st[PSX_STALL_CONSULT] = p;
        st[PSX_STALL_PENDING] = PSX_STALL_NONE;
        s_sb_known = latency != 0 ? uint8_t(kSbOneCounter | kSbShadow) : kSbOneCounter;
        return called;
    }
    const bool called = step_decoded<true>(c, m);
    if (s_sb_known & kSbOneCounter)
        s_sb_known = sb_known_one_counter(c);
    return called;
}

// The halfword or word at a main-RAM physical address (little-endian, as the bus reads it).
template <unsigned W> [[gnu::always_inline]] inline uint32_t ram_value(uint32_t phys)
{
    const uint8_t *p = g_psx_ram + (phys & g_psx_ram_mask);
    if (W == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
}

// The scoreboard work of a load that starts at rest, up to its RAM charge: the issue cycle (every
// counter is 0, so naming rs clears nothing), no load to retire (the dummy entry already holds
// load_latency), the consult index back to 0 and the load's latency. The caller charges 7 (nothing
// retired) and leaves rt pending (load_pending_at_rest).
[[gnu::always_inline]] inline void load_at_rest(CPUState *c)
{
    charge<true>(1);
    c->stall[PSX_STALL_CONSULT] = 0;
    c->load_latency = 5;
}

// The end of a load that started at rest: rt pending, every counter 0 and the consult index 0.
[[gnu::always_inline]] inline void load_pending_at_rest(CPUState *c, uint32_t rt)
{
    c->stall[PSX_STALL_PENDING] = uint8_t(rt);
    s_sb_known = rt != 0 ? uint8_t(kSbOneCounter | kSbLoaded) : kSbOneCounter;
}

// psx_cyc_load_word / psx_cyc_load_half with the main-RAM path inline (same timing model).
// Fast: the shadow and recording are off and the load-delay switch has been read.
template <unsigned W, bool Fast = false> [[gnu::always_inline]] inline uint32_t load(CPUState *c, uint32_t addr, uint32_t rt, uint32_t mask)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if ((!Fast && (g_ls_mode | g_ds_recording) != 0) || phys >= 0x800000u) [[unlikely]] {
        if (Fast) {
            g_interp_recheck = 1;
            s_sb_known = 0;
        }
        return W == 4 ? psx_cyc_load_word_slow(c, addr, rt, mask) : psx_cyc_load_half_slow(c, addr, rt, mask);
    }
    if (!Fast && g_psx_load_delay < 0) [[unlikely]]
        psx_load_delay_enabled();
    if (g_psx_load_delay) {
        if constexpr (Fast) {
            if (s_sb_known & kSbRest) [[likely]] {
                // The issue cycle and the RAM cost as one addition when both fit the open batch.
                const uint32_t b = g_psx_cyc_batch;
                if (b != 0 && uint64_t(b) + 8u < g_psx_cyc_batch_limit) [[likely]] {
                    g_psx_cyc_batch = b + 8u;
                    c->stall[PSX_STALL_CONSULT] = 0;
                    c->load_latency = 5;
                } else {
                    load_at_rest(c);
                    charge_rest_fast(7);
                }
                load_pending_at_rest(c, rt);
                return ram_value<W>(phys);
            }
        }
        issue<Fast>(c, mask);
        if constexpr (Fast)
            s_sb_known &= kSbOneCounter;
        const uint32_t ram_cycles = psx_cyc__load_begin(c, rt);
        if constexpr (Fast)
            charge_rest_fast(ram_cycles);
        else
            charge<false>(ram_cycles);
        c->stall[PSX_STALL_PENDING] = uint8_t(rt);
    }
    return ram_value<W>(phys);
}

// psx_cyc_load_byte with the main-RAM case inline: the timing of psx_cyc_load_timing and the RAM cost
// of psx_cyc_readmem (charged unbatched, as there), then the raw RAM read of psx_read_byte.
// Fast: the shadow and recording are off and the poll-proof charge is 0.
template <bool Fast = false> [[gnu::always_inline]] inline uint32_t load_byte(CPUState *c, uint32_t addr, uint32_t rt, uint32_t mask)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if ((!Fast && (g_ls_mode | g_ds_recording) != 0) || addr >= 0xC0000000u || phys >= 0x800000u ||
        g_psx_load_delay <= 0 || (!Fast && psx_load_poll_proof_cycles() != 0)) [[unlikely]] {
        if (Fast) {
            g_interp_recheck = 1;
            s_sb_known = 0;
        }
        return psx_cyc_load_byte(c, addr, rt, mask);
    }
    if constexpr (Fast) {
        if (s_sb_known & kSbRest) [[likely]] {
            load_at_rest(c);
            psx_cpu_charge(7u);
            load_pending_at_rest(c, rt);
            return g_psx_ram[phys & g_psx_ram_mask];
        }
    }
    issue<Fast>(c, mask);
    if constexpr (Fast)
        s_sb_known &= kSbOneCounter;
    psx_cpu_charge(psx_cyc__load_begin(c, rt));
    c->stall[PSX_STALL_PENDING] = uint8_t(rt);
    return g_psx_ram[phys & g_psx_ram_mask];
}

// LWL and LWR: the aligned word w merged into the register's old value by the address's low bits.
[[gnu::always_inline]] inline uint32_t lwl_merge(uint32_t w, uint32_t old, uint32_t addr)
{
    switch (addr & 3u) {
    case 0: return (w << 24) | (old & 0x00FFFFFFu);
    case 1: return (w << 16) | (old & 0x0000FFFFu);
    case 2: return (w << 8) | (old & 0x000000FFu);
    default: return w;
    }
}

[[gnu::always_inline]] inline uint32_t lwr_merge(uint32_t w, uint32_t old, uint32_t addr)
{
    switch (addr & 3u) {
    case 0: return w;
    case 1: return (w >> 8) | (old & 0xFF000000u);
    case 2: return (w >> 16) | (old & 0xFFFF0000u);
    default: return (w >> 24) | (old & 0xFFFFFF00u);
    }
}

// Timing of the fetch and the issue cycle; loads are charged by their own routines.
template <bool Fast> [[gnu::always_inline]] inline void fetch_and_step(CPUState *c, uint32_t pc, uint32_t insn)
{
    // A hit in an active cache does nothing whether or not a replay runs, so it is tested first.
    // Fast: no replay runs and the switch has been read (not negative), so only a tag miss can matter.
    if (g_psx_icache_tv[(pc & 0xFFCu) >> 2] != pc || (!Fast && g_psx_icache_active <= 0)) [[unlikely]] {
        if (Fast || !g_ls_replay_active) {
            const int32_t ic = g_psx_icache_active;
            if (ic < 0)
                psx_icache_fetch(c, pc);
            else if (ic > 0)
                psx_icache_fetch_miss(c, pc);
        }
    }
    const uint32_t op = insn >> 26;
    if (op - 0x20u < 7u)
        return;
    if constexpr (Fast) {
        // At rest the counters are 0 (clearing the named ones changes nothing) and no load moves in.
        if (s_sb_known & kSbRest) [[likely]] {
            charge<true>(1);
            return;
        }
        sb_step_fast(c, mask_decode(pc, insn));
    } else {
        step_decoded<false>(c, mask_decode(pc, insn));
    }
}


// A CPU store of the width-masked value v. Fast: a store into main RAM above the kernel area that no
// write note would see (outside the text baseline, not the diagnosed word 0x79D44, in a page with no
// executed code and no overlay watch) is done here exactly as the bus does it (store count,
// last-store tracker, the bytes); every other store goes through the CPU record's callback.
template <unsigned W, bool Fast> [[gnu::always_inline]] inline void store(CPUState *c, uint32_t addr, uint32_t v)
{
    if constexpr (Fast) {
        const uint32_t phys = addr & 0x1FFFFFFFu;
        const uint32_t m = phys & g_psx_ram_mask;
        const uint32_t page = m >> 12;
        const uint32_t noted = g_dirty_ram_exec_page_bitmap[page >> 5] | g_overlay_watch_bits[page >> 5];
        if (addr < 0xC0000000u && phys < 0x800000u && m >= 0x10000u && m - g_text_guard_lo >= g_text_guard_len &&
            (W != 4 || m != 0x79D44u) && !((noted >> (page & 31u)) & 1u)) [[likely]] {
            g_guest_store_count++;
            if (g_psx_track_last_store) [[unlikely]] {
                g_guest_last_store_addr = W == 4 ? addr : 0xFFFFFFFFu;
                if (W == 4)
                    g_guest_last_store_val = v;
            }
            if constexpr (W == 4) {
                std::memcpy(g_psx_ram + m, &v, 4);
            } else if constexpr (W == 2) {
                const uint16_t h = uint16_t(v);
                std::memcpy(g_psx_ram + m, &h, 2);
            } else {
                g_psx_ram[m] = uint8_t(v);
            }
            return;
        }
        g_interp_recheck = 1;
    }
    if constexpr (W == 4)
        c->write_word(addr, v);
    else if constexpr (W == 2)
        c->write_half(addr, v);
    else
        c->write_byte(addr, v);
}

// 1 when the instruction at pc, and the straight-line run that follows it in the same 4 KiB page
// until g_interp_recheck is raised, may take the fast form: pc is aligned, in main RAM above the
// kernel area, no kernel load is held, and every feature the fast form leaves out is off (the
// draw-distance clamp, site rewrites, PGXP, shadow and recording, special charging, batched scaled charges, probes and
// watches, render passes, DMA or host stores in progress, armed store notes, an isolated cache,
// other bus callbacks). On a scaled clock no batch may be open and no translated function nest: the
// fast form's scaled charges commit at once, as the general form's do. Clears g_interp_recheck.
inline bool fast_ok(const CPUState *c, uint32_t pc)
{
    g_interp_recheck = 0;
    if (g_psx_load_delay < 0) [[unlikely]]
        psx_load_delay_enabled(); // read on the first interpreted instruction rather than the first load
    const uint32_t phys = pc & 0x1FFFFFFFu;
    // Mod instruction hooks are not asked here: the fast run stops short of their words instead.
    const uint32_t on = uint32_t(g_psx_draw_distance_clamp_live) |
                        uint32_t(g_ws_interp_sites_live) | uint32_t(g_pgxp_interp_hooks) |
                        uint32_t(g_ls_replay_active) | uint32_t(g_ls_mode) | uint32_t(g_ds_recording) |
                        uint32_t(g_ls_func_window_on) | uint32_t(g_event_step_conservative) |
                        uint32_t(psx_in_device_service) |
                        (uint32_t(g_psx_gcs_recip_q16 != 0x10000u) &
                         uint32_t((g_psx_gcs_batch | int32_t(g_psx_cyc_batch) | g_psx_cyc_bb_defer) != 0)) |
                        uint32_t(g_xprobe_insn_log_on) | uint32_t(g_xprobe_active) |
                        uint32_t(g_psx_render_pass_active) | uint32_t(g_psx_guest_time_frozen) |
                        uint32_t(g_dma_exec_depth) | uint32_t(g_host_store_depth) | uint32_t(g_ram_store_notes_armed) |
                        uint32_t(s_ld.armed) | (pc & 3u);
    if (on != 0 || !g_interp_fast_paths || phys < 0x10000u || phys >= g_psx_ram_size || g_psx_load_delay < 0 ||
        g_psx_icache_active < 0 ||
        g_psx_cyc_local_acc != nullptr || g_overlay_flush_pending_cycles != nullptr || g_s3_smear_lo < g_s3_smear_hi)
        return false;
    if (c->write_word != psx_write_word || c->write_half != psx_write_half || c->write_byte != psx_write_byte ||
        memory_cache_isolated() || psx_load_poll_proof_cycles() != 0)
        return false;
    // The fast form has no option init stores; only their pages are kept out of it.
    if (g_psx_option_store_sites_live && interp_option_store_page(phys)) [[unlikely]]
        return false;
    s_sb_known = sb_examine(c);
    return true;
}

// The value a load (opcodes 0x20 to 0x26) puts into rt, with its timing; false when it raised an
// address error instead. Both interpreter forms run loads through here.
template <bool Fast> [[gnu::always_inline]] inline bool load_value(CPUState *c, uint32_t pc, uint32_t insn, uint32_t op, uint32_t addr, uint32_t rs, uint32_t rt, uint32_t &v)
{
    uint32_t *r = c->gpr;
    const uint32_t mask = 1u << rs;
    switch (op) {
    case 0x20: v = uint32_t(int32_t(int8_t(load_byte<Fast>(c, addr, rt, mask)))); break;
    case 0x24: v = load_byte<Fast>(c, addr, rt, mask) & 0xFFu; break;
    case 0x21:
    case 0x25:
        if (addr & 1u) {
            address_error(c, pc, addr, 4);
            return false;
        }
        v = load<2, Fast>(c, addr, rt, mask);
        v = op == 0x21 ? uint32_t(int32_t(int16_t(v))) : (v & 0xFFFFu);
        if (!Fast && g_ws_interp_sites_live) [[unlikely]]
            v = ws_site_load(pc, insn, v, 0);
        break;
    case 0x23: {
        if (addr & 3u) {
            address_error(c, pc, addr, 4);
            return false;
        }
        const int32_t xclip = !Fast && g_ws_interp_sites_live ? g_machine.ws.is_cull_xclip_load_site(pc) : 0;
        v = load<4, Fast>(c, addr, rt, mask);
        if (!Fast && g_ws_interp_sites_live) [[unlikely]]
            v = ws_site_load(pc, insn, v, xclip);
        break;
    }
    case 0x22: {
        const uint32_t w = load<4, Fast>(c, addr & ~3u, rt, mask);
        v = lwl_merge(w, r[rt], addr);
        break;
    }
    default: {
        const uint32_t w = load<4, Fast>(c, addr & ~3u, rt, mask);
        v = lwr_merge(w, r[rt], addr);
        break;
    }
    }
    return true;
}

// The instruction's own work after its fetch and issue cycle (cop0_value: the COP0 register an MFC0 or
// CFC0 reads, taken before the fetch's timing can service a device).
template <bool Slot, bool Fast> [[gnu::always_inline]] inline int32_t exec_switch(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc, uint32_t cop0_value)
{
    uint32_t *r = c->gpr;
    const uint32_t op = insn >> 26;
    const uint32_t rs = f_rs(insn);
    const uint32_t rt = f_rt(insn);
    switch (op) {
    case 0x00: return exec_special<Slot, Fast>(c, pc, insn, next_pc);
    case 0x01:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        if constexpr (Slot) {
            return 0;
        } else {
            switch (op) {
            case 0x01: return exec_regimm<Fast>(c, pc, insn);
            case 0x04: return cond_branch<Fast>(c, pc, insn, r[rs] == r[rt]);
            case 0x05: return cond_branch<Fast>(c, pc, insn, r[rs] != r[rt]);
            case 0x06: return cond_branch<Fast>(c, pc, insn, int32_t(r[rs]) <= 0);
            default: return cond_branch<Fast>(c, pc, insn, int32_t(r[rs]) > 0);
            }
        }
    case 0x02:
    case 0x03: {
        if constexpr (Slot)
            return 0;
        const uint32_t target = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
        if (op == 0x03)
            r[31] = pc + 8;
        const uint32_t slot = ram_word(pc + 4);
        delay_slot_word<Fast>(c, pc + 4, slot);
        c->pc = target;
        if (op == 0x02)
            return 1;
        if (Fast)
            g_interp_recheck = 1;
        return interp_jal_handover(c, pc, target, slot, next_pc);
    }
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: {
        const uint32_t a = r[rs];
        uint32_t v;
        uint32_t pb;
        switch (op) {
        case 0x08:
        case 0x09: pb = f_simm(insn); v = a + pb; break;
        case 0x0A: pb = 0; v = int32_t(a) < int32_t(f_simm(insn)) ? 1u : 0u; break;
        case 0x0B: pb = 0; v = a < f_simm(insn) ? 1u : 0u; break;
        case 0x0C: pb = f_uimm(insn); v = a & pb; break;
        case 0x0D: pb = f_uimm(insn); v = a | pb; break;
        case 0x0E: pb = f_uimm(insn); v = a ^ pb; break;
        default: pb = 0; v = f_uimm(insn) << 16; break;
        }
        if (!Fast && g_ws_interp_sites_live && op != 0x0C && op != 0x0E) [[unlikely]]
            v = ws_site_imm_alu(c, pc, insn, v);
        r[rt] = v;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_alu(c, insn, v, (op >= 0x0A && op <= 0x0B) || op == 0x0F ? 0 : a, pb);
        r[0] = 0;
        return 0;
    }
    case 0x10:
        if (Fast)
            g_interp_recheck = 1;
        return exec_cop0(c, pc, insn, cop0_value);
    case 0x12:
        if (Fast)
            g_interp_recheck = 1;
        return exec_cop2(c, pc, insn);
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26: {
        const uint32_t addr = r[rs] + f_simm(insn);
        uint32_t v;
        if (!load_value<Fast>(c, pc, insn, op, addr, rs, rt, v))
            return 1;
        r[rt] = v;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_load(c, insn, addr, v);
        r[0] = 0;
        return 0;
    }
    case 0x28: {
        const uint32_t addr = r[rs] + f_simm(insn);
        uint32_t v = r[rt] & 0xFFu;
        g_debug_last_store_pc = pc;
        if (!Fast && g_psx_option_store_sites_live) [[unlikely]]
            v = interp_option_store(pc, addr, v) & 0xFFu;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_store(c, insn, addr, v);
        store<1, Fast>(c, addr, v);
        return 0;
    }
    case 0x29: {
        const uint32_t addr = r[rs] + f_simm(insn);
        g_debug_last_store_pc = pc;
        if (addr & 1u)
            return address_error(c, pc, addr, 5);
        uint32_t v = r[rt] & 0xFFFFu;
        if (!Fast && g_ws_interp_sites_live) [[unlikely]]
            v = ws_site_store_half(pc, v);
        if (!Fast && g_psx_option_store_sites_live) [[unlikely]]
            v = interp_option_store(pc, addr, v) & 0xFFFFu;
        if (!Fast && g_pgxp_interp_hooks)
            g_machine.gte.pgxp_store(c, insn, addr, v);
        store<2, Fast>(c, addr, v);
        return 0;
    }
    case 0x2A:
    case 0x2B:
    case 0x2E: {
        const uint32_t addr = r[rs] + f_simm(insn);
        const uint32_t v = r[rt];
        g_debug_last_store_pc = pc;
        if (op == 0x2B) {
            if (addr & 3u)
                return address_error(c, pc, addr, 5);
            if (!Fast && g_pgxp_interp_hooks)
                g_machine.gte.pgxp_store(c, insn, addr, v);
            store<4, Fast>(c, addr, v);
        } else {
            if (Fast)
                g_interp_recheck = 1;
            if (!Fast && g_pgxp_interp_hooks)
                g_machine.gte.pgxp_store(c, insn, addr, v);
            if (op == 0x2A)
                psx_swl(c, addr, v);
            else
                psx_swr(c, addr, v);
        }
        return 0;
    }
    case 0x32:
    case 0x3A:
        if (Fast)
            g_interp_recheck = 1;
        return exec_gte_mem(c, pc, insn);
    default: return unsupported(pc, insn, "primary opcode");
    }
}

// Fast, outside a delay slot: the driver has checked that pc is aligned and in main RAM.
template <bool Slot, bool Fast = false> [[gnu::always_inline]] inline int32_t exec_inner(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if ((Fast && !Slot) || (!(pc & 3u) && phys < g_psx_ram_size)) [[likely]] {
        uint32_t &w = g_dirty_ram_exec_pc_bitmap[phys >> 7];
        const uint32_t at = (phys >> 2) & 31u;
        if (!((w >> at) & 1u)) [[unlikely]] {
            w |= 1u << at;
            g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((phys >> 12) & 31u);
        }
    }
    *next_pc = pc + 4;
    const uint32_t op = insn >> 26;
    uint32_t cop0_value = 0;
    if (op == 0x10 && (f_rs(insn) & ~2u) == 0)
        cop0_value = c->cop0[f_rd(insn)];
    fetch_and_step<Fast>(c, pc, insn);

    if (!Fast && g_ws_interp_sites_live) [[unlikely]] {
        if ((op == 0x08 || op == 0x09 || (op == 0 && (insn & 0x3Bu) == 0x21)) && ws_site_backdrop(c, pc, insn))
            return 0;
    }
    return exec_switch<Slot, Fast>(c, pc, insn, next_pc, cop0_value);
}

// ---- The fast form on pre-decoded instructions ----------------------------------------------------
// Each pc the fast form runs gets an entry holding its word, its scoreboard registers, one flat kind
// and its fields (branch and jump targets made absolute), so an instruction costs one switch and no
// field decode. Entries are checked against the word in RAM at every use, so code rewritten by any
// means decodes again without a note; the executed-pc bit is set once per entry while its page's
// g_dirty_ram_exec_epoch stays the same (every clear of the page's bits advances it).
enum DecodedKind : uint8_t {
    kNop, // writes r0 only, or a reserved SPECIAL funct
    kSll, kSrl, kSra, kSllv, kSrlv, kSrav,
    kAddu, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu,
    kMthi, kMtlo,
    kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
    kMfhi, kMflo, kMult, kMultu, kDiv, kDivu,
    // Control transfers, contiguous (kRegimmOther: an unsupported REGIMM, still a transfer in a slot).
    kJr, kJalr, kJ, kJal, kBeq, kBne, kBlez, kBgtz, kBltz, kBgez, kBltzal, kBgezal, kRegimmOther,
    kSb, kSh, kSw,
    // Loads, contiguous and in opcode order (they charge their own issue cycle), then the rare kinds:
    // one test of the kind tells the common instructions from both.
    kLb, kLh, kLwl, kLw, kLbu, kLhu, kLwr,
    // Rare kinds, last: run by the generic code out of line.
    kMfc0,    // MFC0/CFC0 (the register is read before the fetch)
    kGeneric, // COP0 writes, COP2, SYSCALL, BREAK, SWL/SWR, GTE loads and stores, unsupported words,
              // and whatever writes r31 other than a link
};

static_assert(kLh - kLb == 1 && kLwl - kLb == 2 && kLw - kLb == 3 && kLbu - kLb == 4 && kLhu - kLb == 5 &&
                  kLwr - kLb == 6,
              "load kinds follow their opcodes 0x20 to 0x26");

struct Decoded {
    MaskDecode m;   // the word and the registers its issue cycle clears
    // pc and epoch side by side: a straight run tests both with one 64-bit compare.
    uint32_t pc;    // the pc it was decoded at (0: none; pc 0 never runs in the fast form)
    uint32_t epoch; // 1 + the page's exec epoch when this pc's executed bit was known set (0: not known)
    uint32_t imm;   // shift amount, immediate (LUI: shifted), or absolute branch/jump target
    uint8_t kind;   // DecodedKind
    uint8_t rs, rt, rd;
};
static_assert(offsetof(Decoded, epoch) == offsetof(Decoded, pc) + 4, "pc and epoch are read as one");

// The 64-bit view of pc and epoch (little-endian: pc low).
[[gnu::always_inline]] inline uint64_t decoded_key(const Decoded &d)
{
    uint64_t k;
    std::memcpy(&k, &d.pc, 8);
    return k;
}

inline constexpr uint32_t kDecodedEntries = 32768;
inline Decoded s_decoded[kDecodedEntries];

[[gnu::noinline]] inline void decoded_fill(Decoded &d, uint32_t pc, uint32_t w)
{
    mask_decode_fill(d.m, w);
    d.pc = pc;
    d.epoch = 0;
    const uint32_t op = w >> 26;
    const uint32_t rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    d.rs = uint8_t(rs);
    d.rt = uint8_t(rt);
    d.rd = uint8_t(rd);
    d.imm = f_simm(w);
    const uint32_t branch_target = pc + 4 + (f_simm(w) << 2);
    uint8_t k = kGeneric;
    switch (op) {
    case 0x00: {
        static constexpr uint8_t kFunct[64] = {
            kSll,  kNop,  kSrl,  kSra,  kSllv, kNop,  kSrlv, kSrav,  // 0x00
            kJr,   kJalr, kNop,  kNop,  kGeneric, kGeneric, kNop, kNop, // 0x08
            kMfhi, kMthi, kMflo, kMtlo, kNop,  kNop,  kNop,  kNop,   // 0x10
            kMult, kMultu, kDiv, kDivu, kNop, kNop, kNop, kNop,         // 0x18
            kAddu, kAddu, kSubu, kSubu, kAnd,  kOr,   kXor,  kNor,   // 0x20
            kNop,  kNop,  kSlt,  kSltu, kNop,  kNop,  kNop,  kNop,   // 0x28
            kNop,  kNop,  kNop,  kNop,  kNop,  kNop,  kNop,  kNop,   // 0x30
            kNop,  kNop,  kNop,  kNop,  kNop,  kNop,  kNop,  kNop,   // 0x38
        };
        k = kFunct[w & 0x3Fu];
        d.imm = f_sa(w);
        // Plain ALU work into r0 changes nothing.
        if (rd == 0 && ((k >= kSll && k <= kSltu)))
            k = kNop;
        break;
    }
    case 0x01:
        k = rt == 0x00 ? kBltz : rt == 0x01 ? kBgez : rt == 0x10 ? kBltzal : rt == 0x11 ? kBgezal : kRegimmOther;
        d.imm = branch_target;
        break;
    case 0x02:
    case 0x03:
        k = op == 0x02 ? kJ : kJal;
        d.imm = ((pc + 4) & 0xF0000000u) + ((w & 0x3FFFFFFu) << 2);
        break;
    case 0x04: k = kBeq; d.imm = branch_target; break;
    case 0x05: k = kBne; d.imm = branch_target; break;
    case 0x06: k = kBlez; d.imm = branch_target; break;
    case 0x07: k = kBgtz; d.imm = branch_target; break;
    case 0x08:
    case 0x09: k = kAddiu; break;
    case 0x0A: k = kSlti; break;
    case 0x0B: k = kSltiu; break;
    case 0x0C: k = kAndi; d.imm = f_uimm(w); break;
    case 0x0D: k = kOri; d.imm = f_uimm(w); break;
    case 0x0E: k = kXori; d.imm = f_uimm(w); break;
    case 0x0F: k = kLui; d.imm = f_uimm(w) << 16; break;
    case 0x10: k = (rs & ~2u) == 0 ? kMfc0 : kGeneric; break;
    case 0x20: k = kLb; break;
    case 0x21: k = kLh; break;
    case 0x22: k = kLwl; break;
    case 0x23: k = kLw; break;
    case 0x24: k = kLbu; break;
    case 0x25: k = kLhu; break;
    case 0x26: k = kLwr; break;
    case 0x28: k = kSb; break;
    case 0x29: k = kSh; break;
    case 0x2B: k = kSw; break;
    default: break;
    }
    if (k >= kAddiu && k <= kLui && rt == 0)
        k = kNop;
    // Writers of r31 take the generic path, where the loop looks at r31 afterwards.
    const bool to_rd = (k >= kSll && k <= kSltu) || k == kMfhi || k == kMflo;
    const bool to_rt = (k >= kAddiu && k <= kLui) || (k >= kLb && k <= kLwr);
    if ((to_rd && rd == 31) || (to_rt && rt == 31))
        k = kGeneric;
    d.kind = k;
}

// The table slot of pc (its entry once the slot's pc and word match).
[[gnu::always_inline]] inline Decoded &decoded_slot(uint32_t pc) { return s_decoded[(pc >> 2) & (kDecodedEntries - 1)]; }

[[gnu::always_inline]] inline bool decoded_transfer(uint32_t kind) { return kind - kJr <= uint32_t(kRegimmOther - kJr); }

// What an entry's epoch must equal for its pc's executed bit to be known set.
[[gnu::always_inline]] inline uint32_t decoded_epoch_key(uint32_t pc)
{
    return g_dirty_ram_exec_epoch[((pc & 0x1FFFFFFFu) >> 12) & (kDirtyRamPages - 1)] + 1;
}

// The executed-pc bit as exec_inner sets it; the entry remembers it until its page's bits are next cleared.
template <bool Slot> [[gnu::noinline]] void decoded_mark_executed(Decoded &d, uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (!Slot || (!(pc & 3u) && phys < g_psx_ram_size)) {
        uint32_t &w = g_dirty_ram_exec_pc_bitmap[phys >> 7];
        const uint32_t at = (phys >> 2) & 31u;
        if (!((w >> at) & 1u)) {
            w |= 1u << at;
            g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((phys >> 12) & 31u);
        }
    }
    d.epoch = decoded_epoch_key(pc);
}


// Results of exec_decoded: a plain fall-through (the next instruction is pc + 4 and r31 unchanged; a
// call-out may have raised the recheck), control gone to CPUState::pc (t = 1), or anything else (t = 0
// with the next pc in *next_pc, possibly a changed r31).
inline constexpr int32_t kDecPlain = 0;
inline constexpr int32_t kDecTransfer = 1;
inline constexpr int32_t kDecOther = 2;

// The fetch's I-cache tag test and the issue cycle (loads charge their own).
// true: a miss called out (a refill may service devices, which raises g_interp_recheck).
[[gnu::always_inline]] inline bool decoded_fetch(CPUState *c, uint32_t pc, const uint32_t *tag)
{
    if (*tag != pc) [[unlikely]] {
        const int32_t ic = g_psx_icache_active;
        if (ic < 0)
            psx_icache_fetch(c, pc);
        else if (ic > 0)
            psx_icache_fetch_miss(c, pc);
        return true;
    }
    return false;
}

// true: the charge called out.
[[gnu::always_inline]] inline bool decoded_issue(CPUState *c, const Decoded &d)
{
    // At rest the counters are 0 (clearing the named ones changes nothing) and no load moves in.
    if (s_sb_known & kSbRest) [[likely]]
        return charge<true>(1);
    return sb_step_fast(c, d.m);
}

// The rare kinds: exec_inner<Slot, true> on the word (the caller has set the executed bit).
template <bool Slot> [[gnu::noinline]] int32_t exec_rare(CPUState *c, uint32_t pc, Decoded &d, uint32_t *next_pc)
{
    const uint32_t word = d.m.word;
    *next_pc = pc + 4;
    const uint32_t cop0_value = d.kind == kMfc0 ? c->cop0[d.rd] : 0;
    // The general fetch and step honour a mode their own device service switches on; after such a
    // service (the recheck is raised) the rest runs in the general form as well.
    fetch_and_step<false>(c, pc, word);
    // The general step keeps what is known of the scoreboard but a just-issued load.
    if (s_sb_known & kSbLoaded)
        s_sb_known = sb_known_one_counter(c);
    if (g_interp_recheck) [[unlikely]]
        return exec_switch<Slot, false>(c, pc, word, next_pc, cop0_value) ? kDecTransfer : kDecOther;
    return exec_switch<Slot, true>(c, pc, word, next_pc, cop0_value) ? kDecTransfer : kDecOther;
}

// The rest of an instruction in the general form, after a fetch or issue charge of the fast form
// serviced devices and raised the recheck: that service may have switched a feature or charging
// mode on, which the general form's later steps honour as they do in its own run.
template <bool Slot> [[gnu::noinline]] int32_t exec_rest_general(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc, bool issued)
{
    *next_pc = pc + 4;
    const uint32_t op = insn >> 26;
    if (!issued && op - 0x20u >= 7u)
        step_decoded<false>(c, mask_decode(pc, insn));
    if (g_ws_interp_sites_live) [[unlikely]] {
        if ((op == 0x08 || op == 0x09 || (op == 0 && (insn & 0x3Bu) == 0x21)) && ws_site_backdrop(c, pc, insn))
            return kDecOther;
    }
    return exec_switch<Slot, false>(c, pc, insn, next_pc, 0) ? kDecTransfer : kDecOther;
}

template <bool Slot> [[gnu::always_inline]] inline int32_t exec_decoded(CPUState *c, uint32_t pc, Decoded &d, const uint32_t *tag, uint32_t *next_pc);

// A branch delay slot in the fast form (the word read by the caller before the slot runs).
[[gnu::always_inline]] inline void fast_delay_slot(CPUState *c, uint32_t slot_pc, uint32_t w, Decoded &branch, const uint32_t *branch_tag)
{
    // Unless the branch is its page's last word, the slot's entry and tag follow the branch's and
    // it shares the branch's epoch (the branch's entry holds it, its bit being set).
    const bool same_page = (slot_pc & 0xFFFu) != 0;
    Decoded &d = same_page ? *(&branch + 1) : decoded_slot(slot_pc);
    if (d.pc != slot_pc || d.m.word != w) [[unlikely]]
        decoded_fill(d, slot_pc, w);
    if (decoded_transfer(d.kind)) [[unlikely]] {
        unsupported(slot_pc, w, "control-transfer in delay slot");
        return;
    }
    if (d.epoch != (same_page ? branch.epoch : decoded_epoch_key(slot_pc))) [[unlikely]]
        decoded_mark_executed<true>(d, slot_pc);
    // As in delay_slot_word: SR as it was when the slot's address error is dropped.
    const uint32_t sr = c->cop0[kCop0Sr];
    uint32_t scratch;
    if (exec_decoded<true>(c, slot_pc, d, same_page ? branch_tag + 1 : &g_psx_icache_tv[(slot_pc & 0xFFCu) >> 2],
                           &scratch) != kDecPlain &&
        c->cop0[kCop0Epc] == slot_pc && c->pc == ((sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u)) [[unlikely]]
        c->cop0[kCop0Sr] = sr;
    g_dirty_ram_insns_run++;
}

[[gnu::always_inline]] inline int32_t fast_branch(CPUState *c, uint32_t pc, uint32_t target, bool taken, Decoded &branch, const uint32_t *tag)
{
    fast_delay_slot(c, pc + 4, ram_word(pc + 4), branch, tag);
    c->pc = taken ? target : pc + 8;
    return kDecTransfer;
}

// exec_inner<Slot, true> on a decoded entry whose executed bit is set: the same work in the same
// order. tag is pc's I-cache tag entry. Instructions that write r31 decode as kGeneric, so every
// plain result leaves r31 as it was. Fields are read where they are used, before any call-out
// (nested code may refill the entry).
template <bool Slot> [[gnu::always_inline]] inline int32_t exec_decoded(CPUState *c, uint32_t pc, Decoded &d, const uint32_t *tag, uint32_t *next_pc)
{
    uint32_t *r = c->gpr;
    const uint32_t kind = d.kind;
    if (kind >= kLb) [[unlikely]] {
        if (kind >= kMfc0)
            return exec_rare<Slot>(c, pc, d, next_pc);
        // Loads issue with their own timing.
        if (decoded_fetch(c, pc, tag) && g_interp_recheck) [[unlikely]]
            return exec_rest_general<Slot>(c, pc, d.m.word, next_pc, false);
    } else {
        if (decoded_fetch(c, pc, tag) && g_interp_recheck) [[unlikely]]
            return exec_rest_general<Slot>(c, pc, d.m.word, next_pc, false);
        if (decoded_issue(c, d) && g_interp_recheck) [[unlikely]]
            return exec_rest_general<Slot>(c, pc, d.m.word, next_pc, true);
    }
    switch (kind) {
    case kNop: return kDecPlain;
    case kSll: r[d.rd] = r[d.rt] << d.imm; return kDecPlain;
    case kSrl: r[d.rd] = r[d.rt] >> d.imm; return kDecPlain;
    case kSra: r[d.rd] = uint32_t(int32_t(r[d.rt]) >> d.imm); return kDecPlain;
    case kSllv: r[d.rd] = r[d.rt] << (r[d.rs] & 31u); return kDecPlain;
    case kSrlv: r[d.rd] = r[d.rt] >> (r[d.rs] & 31u); return kDecPlain;
    case kSrav: r[d.rd] = uint32_t(int32_t(r[d.rt]) >> (r[d.rs] & 31u)); return kDecPlain;
    case kAddu: r[d.rd] = r[d.rs] + r[d.rt]; return kDecPlain;
    case kSubu: r[d.rd] = r[d.rs] - r[d.rt]; return kDecPlain;
    case kAnd: r[d.rd] = r[d.rs] & r[d.rt]; return kDecPlain;
    case kOr: r[d.rd] = r[d.rs] | r[d.rt]; return kDecPlain;
    case kXor: r[d.rd] = r[d.rs] ^ r[d.rt]; return kDecPlain;
    case kNor: r[d.rd] = ~(r[d.rs] | r[d.rt]); return kDecPlain;
    case kSlt: r[d.rd] = int32_t(r[d.rs]) < int32_t(r[d.rt]) ? 1u : 0u; return kDecPlain;
    case kSltu: r[d.rd] = r[d.rs] < r[d.rt] ? 1u : 0u; return kDecPlain;
    case kMfhi:
    case kMflo: {
        const uint32_t rd = d.rd;
        psx_muldiv_stall_inline<true>(c);
        r[rd] = kind == kMfhi ? c->hi : c->lo;
        r[0] = 0;
        return kDecPlain;
    }
    case kMthi: c->hi = r[d.rs]; return kDecPlain;
    case kMtlo: c->lo = r[d.rs]; return kDecPlain;
    case kMult: {
        const uint32_t a = r[d.rs];
        const int64_t p = int64_t(int32_t(a)) * int64_t(int32_t(r[d.rt]));
        c->hi = uint32_t(uint64_t(p) >> 32);
        c->lo = uint32_t(p);
        psx_muldiv_set_inline<true>(c, psx_mult_latency_s_inline(a));
        return kDecPlain;
    }
    case kMultu: {
        const uint32_t a = r[d.rs];
        const uint64_t p = uint64_t(a) * uint64_t(r[d.rt]);
        c->hi = uint32_t(p >> 32);
        c->lo = uint32_t(p);
        psx_muldiv_set_inline<true>(c, psx_mult_latency_u_inline(a));
        return kDecPlain;
    }
    case kDiv: exec_div(c, d.m.word, true); return kDecPlain;
    case kDivu: exec_div(c, d.m.word, false); return kDecPlain;
    case kAddiu: r[d.rt] = r[d.rs] + d.imm; return kDecPlain;
    case kSlti: r[d.rt] = int32_t(r[d.rs]) < int32_t(d.imm) ? 1u : 0u; return kDecPlain;
    case kSltiu: r[d.rt] = r[d.rs] < d.imm ? 1u : 0u; return kDecPlain;
    case kAndi: r[d.rt] = r[d.rs] & d.imm; return kDecPlain;
    case kOri: r[d.rt] = r[d.rs] | d.imm; return kDecPlain;
    case kXori: r[d.rt] = r[d.rs] ^ d.imm; return kDecPlain;
    case kLui: r[d.rt] = d.imm; return kDecPlain;
    case kLb:
    case kLh:
    case kLwl:
    case kLw:
    case kLbu:
    case kLhu:
    case kLwr: {
        const uint32_t rs = d.rs, rt = d.rt;
        uint32_t v;
        // Load kinds are in opcode order.
        if (!load_value<true>(c, pc, d.m.word, 0x20u + (kind - kLb), r[rs] + d.imm, rs, rt, v))
            return kDecTransfer;
        r[rt] = v;
        r[0] = 0;
        break;
    }
    case kSb:
        g_debug_last_store_pc = pc;
        store<1, true>(c, r[d.rs] + d.imm, r[d.rt] & 0xFFu);
        break;
    case kSh:
    case kSw: {
        const uint32_t addr = r[d.rs] + d.imm;
        g_debug_last_store_pc = pc;
        if (addr & (kind == kSh ? 1u : 3u))
            return address_error(c, pc, addr, 5);
        if (kind == kSh)
            store<2, true>(c, addr, r[d.rt] & 0xFFFFu);
        else
            store<4, true>(c, addr, r[d.rt]);
        break;
    }
    // Control transfers (delay slots never hold one: checked before they run).
    case kJr:
    case kJ:
        if constexpr (Slot) {
            return kDecPlain;
        } else {
            // A J target is aligned by construction, so only JR can fail the test.
            const uint32_t target = kind == kJr ? r[d.rs] : d.imm;
            *next_pc = pc + 4;
            if (target & 3u)
                return address_error(c, pc, target, 4);
            fast_delay_slot(c, pc + 4, ram_word(pc + 4), d, tag);
            c->pc = target;
            return kDecTransfer;
        }
    case kJalr:
        if constexpr (Slot) {
            return kDecPlain;
        } else {
            const uint32_t a = r[d.rs];
            const uint32_t rd = d.rd;
            *next_pc = pc + 4;
            if (a & 3u)
                return address_error(c, pc, a, 4);
            if (rd != 0)
                r[rd] = pc + 8;
            r[0] = 0;
            const uint32_t slot = ram_word(pc + 4);
            fast_delay_slot(c, pc + 4, slot, d, tag);
            g_interp_recheck = 1;
            return interp_jalr_handover(c, pc, a, rd, slot, next_pc) ? kDecTransfer : kDecOther;
        }
    case kJal:
        if constexpr (Slot) {
            return kDecPlain;
        } else {
            const uint32_t target = d.imm;
            *next_pc = pc + 4;
            r[31] = pc + 8;
            const uint32_t slot = ram_word(pc + 4);
            fast_delay_slot(c, pc + 4, slot, d, tag);
            c->pc = target;
            g_interp_recheck = 1;
            return interp_jal_handover(c, pc, target, slot, next_pc) ? kDecTransfer : kDecOther;
        }
    case kBeq: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, r[d.rs] == r[d.rt], d, tag);
    case kBne: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, r[d.rs] != r[d.rt], d, tag);
    case kBlez: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, int32_t(r[d.rs]) <= 0, d, tag);
    case kBgtz: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, int32_t(r[d.rs]) > 0, d, tag);
    case kBltz: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, int32_t(r[d.rs]) < 0, d, tag);
    case kBgez: return Slot ? kDecPlain : fast_branch(c, pc, d.imm, int32_t(r[d.rs]) >= 0, d, tag);
    case kBltzal:
    case kBgezal:
        if constexpr (Slot) {
            return kDecPlain;
        } else {
            // The register is read before the link is written (it may be r31).
            const bool taken = kind == kBltzal ? int32_t(r[d.rs]) < 0 : int32_t(r[d.rs]) >= 0;
            r[31] = pc + 8;
            return fast_branch(c, pc, d.imm, taken, d, tag);
        }
    case kRegimmOther:
        if constexpr (Slot) {
            return kDecPlain;
        } else {
            *next_pc = pc + 4;
            return unsupported(pc, d.m.word, "REGIMM rt") ? kDecTransfer : kDecOther;
        }
    default:
        __builtin_unreachable(); // the rare kinds left before the switch
    }
    // Loads and stores: a call-out on their slow path raises the recheck, which the run tests.
    return kDecPlain;
}

// Runs the fall-through instructions from cur in the fast form (cur aligned, in main RAM, in a page
// where fast_ok held), at most budget of them (all in cur's page): each that ends plainly, but the
// last, is counted as the interpretation loop counts it; the last one run (the budget's end, a
// transfer, a recheck or anything else) is returned uncounted for the loop to finish: its pc in cur,
// its word and next pc, and its result (1: control went to CPUState::pc). budget >= 1.
// follow(pc, word, n) is offered each transfer that raised no recheck: -1 leaves it to the loop as
// above; otherwise it has finished the transfer (counted it in n), and the result is either a new
// budget >= 1 for going on at CPUState::pc, which is then in the same page and whose epoch has not
// moved, or 0 to end the run with result 2.
template <class Follow>
[[gnu::always_inline]] inline int32_t run_straight(CPUState *c, uint32_t &cur, uint64_t &n, uint32_t budget, uint32_t &word_out, uint32_t &next_out, Follow &&follow)
{
    // Within one page the word, its entry and its I-cache tag are each one step further per pc.
    uint32_t pc = cur;
    const uint8_t *word_at = g_psx_ram + (pc & 0x1FFFFFFFu);
    Decoded *e = &decoded_slot(pc);
    const uint32_t *tag = &g_psx_icache_tv[(pc & 0xFFCu) >> 2];
    // The page's epoch holds for the run: whatever clears the page's bits also raises the recheck,
    // which ends the run after that instruction.
    const uint32_t epoch_key = decoded_epoch_key(pc);
    uint64_t key = pc | (uint64_t(epoch_key) << 32); // pc in its low half
    // Plain instructions are counted into n from the budget they used, when the run stops or follows.
    uint32_t budget_at = budget;
    for (;;) {
        pc = uint32_t(key);
        uint32_t w;
        std::memcpy(&w, word_at, 4);
        // One test for the entry's pc, word and executed bit; the instruction runs right after, so
        // its bit may be set here.
        if (decoded_key(*e) != key || e->m.word != w) [[unlikely]] {
            if (e->pc != pc || e->m.word != w)
                decoded_fill(*e, pc, w);
            decoded_mark_executed<false>(*e, pc);
        }
        uint32_t next;
        const int32_t res = exec_decoded<false>(c, pc, *e, tag, &next);
        // Device service on a charge or a wait raises the recheck like any other call-out.
        if (res == kDecPlain && !g_interp_recheck && budget != 1) [[likely]] {
            g_dirty_ram_insns_run++;
            --budget;
            key += 4;
            word_at += 4;
            e++;
            tag++;
            continue;
        }
        n += budget_at - budget;
        if (res == kDecTransfer && !g_interp_recheck) {
            const int32_t more = follow(pc, w, n);
            if (more > 0) {
                // Same page, same epoch: every pointer moves by the transfer's distance.
                const uint32_t u = c->pc;
                const int32_t step = int32_t(u - pc) >> 2; // both aligned
                word_at += step * 4;
                e += step;
                tag += step;
                key = (key & ~uint64_t(0xFFFFFFFFu)) | u;
                budget = budget_at = uint32_t(more);
                continue;
            }
            if (more == 0)
                return 2;
        }
        cur = pc;
        word_out = w;
        next_out = res == kDecOther ? next : pc + 4;
        return res == kDecTransfer ? 1 : 0;
    }
}

[[gnu::always_inline]] inline void draw_distance_clamp(CPUState *c, uint32_t pc, uint32_t insn)
{
    if (g_psx_draw_distance_clamp_live) [[unlikely]] {
        uint32_t *r = c->gpr;
        const PSXDrawDistanceClampSite *site = psx_draw_distance_clamp_find(pc, insn);
        if (site && psx_draw_distance_game_text(pc)) {
            const int32_t cur = int32_t(r[site->reg]);
            r[site->reg] = uint32_t(cur < site->max ? cur : site->max);
            r[0] = 0;
        }
    }
}

// A kernel load into a register: its result goes to the load-delay slot instead (out of line, as
// kernel code is rarely interpreted).
template <bool Slot> [[gnu::noinline]] int32_t exec_kernel_load(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    uint32_t *r = c->gpr;
    const uint32_t krt = f_rt(insn);
    const uint32_t old = r[krt];
    draw_distance_clamp(c, pc, insn);
    const int32_t result = exec_inner<Slot>(c, pc, insn, next_pc);
    if (r[krt] != old) {
        if (s_ld.armed && s_ld.rt != krt && s_ld.rt != 0)
            r[s_ld.rt] = s_ld.val;
        s_ld.rt = krt;
        s_ld.val = r[krt];
        s_ld.age = 0;
        s_ld.armed = 1;
        r[krt] = old;
        r[0] = 0;
    }
    return result;
}

template <bool Slot, bool Fast> [[gnu::always_inline]] inline int32_t exec_one(CPUState *c, uint32_t pc, uint32_t insn, uint32_t *next_pc)
{
    if constexpr (Fast) {
        // No load is held, pc is not kernel code, the draw-distance clamp is off and no mod
        // instruction hook watches pc (the fast run stops short of those words).
        return exec_inner<Slot, true>(c, pc, insn, next_pc);
    }
    uint32_t *r = c->gpr;
    if (s_ld.armed) [[unlikely]] {
        // LWL/LWR of the held register merge into the loaded value, so the load retires first.
        if (s_ld.age || ((insn & 0xEC000000u) == 0x88000000u && f_rt(insn) == s_ld.rt))
            ld_retire(r);
        else
            s_ld.age = 1;
    }
    if (g_psx_mod_instruction_hooks && interp_mod_instruction_page(pc)) [[unlikely]]
        g_machine.mods.instruction(c, pc, insn);
    const uint32_t op = insn >> 26;
    if (op - 0x20u < 7u && f_rt(insn) != 0 && kernel_pc(pc)) [[unlikely]]
        return exec_kernel_load<Slot>(c, pc, insn, next_pc);
    draw_distance_clamp(c, pc, insn);
    return exec_inner<Slot>(c, pc, insn, next_pc);
}

} // namespace interp_detail
