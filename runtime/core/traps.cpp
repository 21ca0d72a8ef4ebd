// traps: syscall service, fatal traps with their one-line reports, and unknown dispatch targets.
// Every stop goes through trap_crash (the report is written to "psx_crash.txt" first) or
// psx_fatal_halt. Main thread only.
#include "runtime/core/traps.h"
#include "runtime/core/machine_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"

// 0 fiber entry, 1 thread change to the same thread, 2 thread change completed on a fiber,
// 3 critical section call, 4 unknown dispatch survived or pc 0 dispatched.
int32_t g_pc0_reason = 0;
uint64_t g_sentinel_reach_traps = 0;
uint64_t g_sentinel_reach_async = 0;
// psx_unknown_dispatch raises this in the same branch as g_sentinel_reach_async, and
// psx_traps_reset zeroes both.
uint32_t g_async_rfe_fire_count = 0;

namespace {

// Indices into cop0[]: status, cause and exception pc.
constexpr uint32_t kSR = 12, kCause = 13, kEPC = 14;
constexpr size_t kMisalignedReportMax = 16384;

// The environment switch, cached. fail_fast means nothing until fail_fast_read is 1.
struct TrapsEnv {
    uint8_t fail_fast_read;
    int32_t fail_fast;
};

TrapsEnv env = {};

// Sign-extends a 16-bit immediate: 0xFFFC becomes 0xFFFFFFFC.
uint32_t sext16(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFFu))); }
uint32_t op(uint32_t w) { return w >> 26; }
uint32_t rs(uint32_t w) { return (w >> 21) & 31u; }
uint32_t rt(uint32_t w) { return (w >> 16) & 31u; }
uint32_t rd(uint32_t w) { return (w >> 11) & 31u; }
// Opcode 0 with function 8. For 0x03E00008 op is 0 and rs is 31, so it is jr $ra.
bool is_jr(uint32_t w) { return op(w) == 0 && (w & 0x3Fu) == 8; }
bool is_jr_of(uint32_t w, uint32_t r) { return is_jr(w) && rs(w) == r; }

// Appends to a bounded report; output beyond the cap is cut.
struct Report {
    char *buf;
    size_t cap;
    size_t len;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Room for the terminator alone counts as full.
        if (len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it stored, so len is clamped. With cap
        // 256, len 250 and 20 more characters wanted, len becomes 255 and later calls return at
        // once.
        if (n > 0)
            len = (len + size_t(n) < cap) ? len + size_t(n) : cap - 1;
    }
};

// Lists where a bad target is stored in guest RAM, which hints at who loaded it. Looks at aligned
// words and stops after 16 matches, so a common value cannot fill the report.
void ram_scan(Report &r, uint32_t value)
{
    r.add("\n  RAM scan for 0x%08X:\n", value);
    const uint8_t *ram = memory_get_ram_ptr();
    const uint32_t bytes = memory_get_ram_bytes();
    int found = 0;
    for (uint32_t a = 0; a + 4 <= bytes && found < 16; a += 4) {
        uint32_t w;
        std::memcpy(&w, ram + a, 4);
        if (w != value)
            continue;
        r.add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u | a, w);
        found++;
    }
    if (!found)
        r.add("    (not found in live PSX RAM)\n");
}

[[noreturn]] void misaligned_dispatch(CPUState *st, uint32_t pc, uint32_t key)
{
    // Static keeps 16 KB off the stack; sharing it is fine because traps run on one thread.
    static char buf[kMisalignedReportMax];
    Report r{buf, sizeof buf, 0};
    buf[0] = 0;
    r.add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
          "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
          "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
          "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
          pc, pc & ~3u, key, st->pc, st->gpr[31], st->gpr[25], st->gpr[2], st->gpr[4], st->gpr[5], st->gpr[6],
          st->gpr[7], st->cop0[kEPC], st->cop0[kSR], st->cop0[kCause]);
    // Oldest entry first: with seq 100 the loop prints entries 68 to 99. Before 32 dispatches have
    // happened, n is seq itself and the index starts at 0.
    const uint64_t seq = g_machine.debug.dispatch_seq_get();
    const uint64_t n = seq < 32 ? seq : 32;
    r.add("\n  dispatch_tail (last %d of %llu):\n", int(n), (unsigned long long)seq);
    for (uint64_t i = 0; i < n; ++i)
        r.add("    [%3d] 0x%08X\n", int(i), g_machine.debug.dispatch_ring_get(seq - n + i));
    // Memory may hold either the exact value or its aligned form, so both are searched.
    ram_scan(r, pc);
    ram_scan(r, pc & ~3u);
    std::fputs(buf, stderr);
    trap_crash(buf);
}

// Jump stubs compilers emit; true with state->pc set when pc holds one.
bool recognise_stub(CPUState *st, uint32_t pc)
{
    const uint32_t w0 = st->read_word(pc);
    const uint32_t w1 = st->read_word(pc + 4);
    const uint32_t w2 = st->read_word(pc + 8);
    if (is_jr(w0)) {
        st->pc = st->gpr[rs(w0)];
        return true;
    }
    // j: the 26-bit word index is shifted to bytes and takes the top four bits of pc. 0x08008000
    // at 0x80010000 goes to 0x80020000.
    if (op(w0) == 2) {
        st->pc = (pc & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
        return true;
    }
    // addiu rt, zero, imm; jr rt. The delay slot often loads a second constant, which has to be
    // applied here because the stub itself is not run. 0x240A00A0, 0x01400008, 0x2409003F gives pc
    // 0xA0 and gpr[9] 0x3F. The rt(w2) test keeps register 0 at zero.
    if (op(w0) == 9 && rs(w0) == 0 && is_jr_of(w1, rt(w0))) {
        st->pc = sext16(w0);
        if (op(w2) == 9 && rs(w2) == 0 && rt(w2) != 0)
            st->gpr[rt(w2)] = sext16(w2);
        return true;
    }
    // The remaining forms start with lui.
    if (op(w0) != 15)
        return false;
    const uint32_t r = rt(w0);
    uint32_t value;
    // ori joins the halves, while addiu adds a signed low half: 0x8001 with 0xFFFC gives
    // 0x8000FFFC. Both must work on the lui's own register.
    if (op(w1) == 13 && rs(w1) == r && rt(w1) == r)
        value = (w0 << 16) | (w1 & 0xFFFFu);
    else if (op(w1) == 9 && rs(w1) == r && rt(w1) == r)
        value = (w0 << 16) + sext16(w1);
    else
        return false;
    if (is_jr_of(w2, r)) {
        st->pc = value;
        return true;
    }
    // lui/ori|addiu; sll rd, ri, 2; addu rt, rt, rd; lw rt, off(rt); [nop]; jr rt
    const uint32_t w3 = st->read_word(pc + 12);
    const uint32_t w4 = st->read_word(pc + 16);
    uint32_t w5 = st->read_word(pc + 20);
    // A nop may fill the load delay slot, which puts the jr one word later.
    if (w5 == 0)
        w5 = st->read_word(pc + 24);
    const bool sll = op(w2) == 0 && (w2 & 0x3Fu) == 0 && ((w2 >> 6) & 31u) == 2 && rs(w2) == 0;
    const uint32_t d = rd(w2);
    const uint32_t ri = rt(w2);
    // The sum is accepted with its operands in either order, as add or addu.
    const bool add = op(w3) == 0 && ((w3 & 0x3Fu) == 0x20 || (w3 & 0x3Fu) == 0x21) && rd(w3) == r &&
                     ((rs(w3) == r && rt(w3) == d) || (rs(w3) == d && rt(w3) == r));
    const bool lw = op(w4) == 35 && rs(w4) == r && rt(w4) == r;
    if (!sll || !add || !lw || !is_jr_of(w5, r))
        return false;
    st->pc = st->read_word(value + 4 * st->gpr[ri]);
    return true;
}

} // namespace

// The call number is in $a0. 1 to 3 are served on the host; others enter the guest's exception
// vector through psx_dispatch and return 1.
int psx_syscall(CPUState *state, uint32_t)
{
    const uint32_t a0 = state->gpr[4];
    // $v0 gets the old interrupt-enable bit before it is cleared, so the guest can tell whether
    // interrupts were on.
    if (a0 == 1) {
        state->gpr[2] = state->cop0[kSR] & 1u;
        state->cop0[kSR] &= ~1u;
        g_pc0_reason = 3;
        state->pc = 0;
        return 0;
    }
    // 0x401 sets the global interrupt enable (bit 0) and the mask bit of the hardware interrupt
    // line (bit 10).
    if (a0 == 2) {
        state->cop0[kSR] |= 0x401u;
        g_pc0_reason = 3;
        state->pc = 0;
        return 0;
    }
    // A negative result means the host thread change declined; the fallback then works from the
    // guest's own tables.
    if (a0 == 3) {
        const int32_t r = psx_change_thread(state);
        if (r >= 0)
            return r;
        return psx_change_thread_fallback(state);
    }
    // A zero first word means no handler is installed, so there is nothing to dispatch to.
    if (state->read_word(0x80000080u) == 0) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", a0, state->pc);
        trap_crash(msg);
    }
    state->cop0[kEPC] = state->pc;
    // Exception code 8 (syscall) goes into bits 2 to 6; the other Cause bits stay.
    state->cop0[kCause] = (state->cop0[kCause] & ~0x7Cu) | (8u << 2);
    // Pushes the mode stack as the CPU does on an exception: low bits 0x05 become 0x14, leaving
    // kernel mode with interrupts off. Bit 22, tested next to choose the ROM or RAM vector, is not
    // touched.
    const uint32_t sr = state->cop0[kSR];
    state->cop0[kSR] = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
    psx_dispatch(state, (state->cop0[kSR] & (1u << 22)) ? 0xBFC00180u : 0x80000080u);
    return 1;
}

int32_t psx_change_thread_fallback(CPUState *state)
{
    // The word at 0x108 points to a block whose first word points to the TCB. Zero at either step
    // means there is no context to load.
    const uint32_t pcb = state->read_word(0x108);
    const uint32_t tcb = pcb ? state->read_word(pcb) : 0;
    if (tcb == 0) {
        const uint32_t sr = state->cop0[kSR];
        // Pops the mode stack as rfe does, keeping bits 4 and 5: 0x14 becomes 0x15.
        state->cop0[kSR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        state->pc = state->cop0[kEPC];
        return 1;
    }
    // Register 0 is skipped and stays zero. Register 1 is at tcb + 0x0C and register 31 at tcb +
    // 0x84, just below the saved pc.
    for (uint32_t r = 1; r < 32; ++r)
        state->gpr[r] = state->read_word(tcb + 8 + 4 * r);
    state->pc = state->read_word(tcb + 0x88);
    state->hi = state->read_word(tcb + 0x8C);
    state->lo = state->read_word(tcb + 0x90);
    const uint32_t saved_sr = state->read_word(tcb + 0x94);
    state->cop0[kSR] = (saved_sr & ~0x3Fu) | ((saved_sr >> 2) & 0xFu);
    if (!psx_get_in_exception())
        return 1;
    // Inside a handler the host frames beneath it must be left as well, so the escape flags are
    // set before the jump.
    g_exc_escape_reason = 2;
    g_rfe_escape_pending = 0;
    psx_exception_longjmp();
    return 1;
}

void psx_break(CPUState *, uint32_t code, uint32_t pc)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
    trap_crash(msg);
}

void psx_arith_overflow(CPUState *state)
{
    char msg[48];
    std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", state->pc);
    trap_crash(msg);
}

void psx_unaligned_access(CPUState *state, uint32_t addr, uint32_t pc)
{
    char buf[1024];
    Report r{buf, sizeof buf, 0};
    buf[0] = 0;
    r.add("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n  Callback table at "
          "0x800DFEE0:",
          addr, pc, state->gpr[31], state->gpr[2], state->gpr[4], state->gpr[25], 1);
    // Eleven words end at 0x800DFF08; the mask printed after them is the next word.
    for (uint32_t i = 0; i < 11; ++i)
        r.add(" [%d]=0x%08X", int(i), state->read_word(0x800DFEE0u + 4 * i));
    r.add("\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", state->read_word(0x800DFF0Cu), state->gpr[16],
          state->gpr[17], state->gpr[18]);
    trap_crash(buf);
}

// Order matters: the sentinel, pc 0 and key 0xE10 are settled before a target can count as
// misaligned or unknown.
void psx_unknown_dispatch(CPUState *state, uint32_t pc, uint32_t key)
{
    if (pc == kPsxExceptionSentinel) {
        if (psx_get_in_exception()) {
            state->pc = 0;
            psx_exception_longjmp();
            return;
        }
        g_sentinel_reach_traps++;
        // Without a resume pc, a sentinel reached outside a handler goes on to the checks below.
        if (g_async_rfe_resume_pc != 0) {
            g_sentinel_reach_async++;
            g_async_rfe_fire_count++;
            state->pc = g_async_rfe_resume_pc;
            return;
        }
    } else if (pc == 0) {
        g_pc0_reason = 4;
        state->pc = 0;
        return;
    }
    if (key == 0xE10u) {
        state->pc = 0;
        return;
    }
    // Does not return, so recognise_stub reads its words from an aligned pc.
    if (pc & 3u)
        misaligned_dispatch(state, pc, key);
    if (recognise_stub(state, pc))
        return;
    // Recorded before the switch is consulted, so surviving runs log the target too.
    g_machine.debug.unknown_dispatch_record(pc, key, state->gpr[31], state->gpr[4], state->gpr[5]);
    if (!psx_fail_fast_unknown_dispatch()) {
        g_pc0_reason = 4;
        state->pc = 0;
        return;
    }
    g_machine.debug.crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
    // The report is held to 256 bytes on purpose: the tail of the advice may be cut.
    char msg[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(msg, sizeof msg,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X — see "
                  "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it — "
                  "recompiler/seeds/ — and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                  pc, key, state->gpr[31], state->gpr[4], state->gpr[5]);
#pragma GCC diagnostic pop
    trap_crash(msg);
}

uint32_t traps_parity_rw(CPUState *state, uint32_t address) { return state->read_word(address); }

int32_t psx_fail_fast_unknown_dispatch()
{
    if (!env.fail_fast_read) {
        env.fail_fast_read = 1;
        const char *v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        // Unset or empty counts as on; "0" and "01" both turn it off.
        env.fail_fast = !(v && v[0] == '0');
    }
    return env.fail_fast;
}

void psx_traps_reset()
{
    g_pc0_reason = 0;
    g_sentinel_reach_traps = 0;
    g_sentinel_reach_async = 0;
    g_async_rfe_fire_count = 0;
}
