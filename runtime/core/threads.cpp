// threads: TCB context save/restore, ChangeThread in both scheduler modes, and host fibers on
// ucontext. Each fiber stack is mmap'd with a PROT_NONE guard page below it; the running fiber's
// stack bounds are published in a thread_local. Non-local jumps never cross fiber stacks: a scheduler
// escape raised on a guest fiber is handed to the main fiber, which makes the jump itself.
#include "runtime/core/threads.h"
#include "runtime/core/machine_internal.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/datashard.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/traps.h"

// Moves the single CPU record between guest threads by copying registers to and from their TCBs in
// guest memory. psx_change_thread picks one of two ways: write the current TCB and escape to the
// scheduler loop, which does the restore, or switch host fibers, where each thread keeps its own
// host stack. In the fiber way a PsxHostThread record ties a TCB to its fiber and to the fiber it
// returns to. The current TCB and the registers have to be set before a fiber switch, since all
// fibers share one CPUState. A ring keeps the latest saves and restores.
PsxThreadCtxRecord g_thread_ctx_ring[kThreadCtxRingSize] = {};
uint64_t g_thread_ctx_ring_seq = 0;

// Records stay active until psx_threads_reset, so the table bounds how many different TCBs can
// take part in fiber switches between resets. A thread that ends is only marked stale and its
// record is used again.
struct PsxHostThread {
    uint32_t tcb;          // the guest TCB this record serves
    PsxFiber fiber;        // the host fiber that runs the thread
    PsxFiber return_fiber; // fiber to switch back to when the thread's code returns (null = none)
    uint32_t return_tcb;   // the TCB that switched to this one
    CPUState *state;       // the one CPU record
    int32_t active;        // record in use
    int32_t owned;         // the fiber was created for this record and may be deleted
    int32_t stale;         // the fiber must be recreated before the next switch to this TCB
};

namespace {

constexpr uint32_t kSR = 12, kCause = 13, kEPC = 14;
constexpr uint32_t kHostThreads = 32;

// ctx holds the registers of a fiber that is not running; swapcontext fills it on the way out. The
// main fiber uses only this field and has no mapping or start function.
struct Fiber {
    ucontext_t ctx;
    void *map;          // mmap'd region: guard page, then the stack
    size_t map_len;
    uintptr_t lo, hi;   // usable stack bounds
    PsxFiberStart start;
    void *param;
};

struct ThreadsState {
    PsxHostThread host[kHostThreads]; // host-thread records
    int32_t hle_default;              // scheduler default when the environment does not decide
    int32_t hle_cached;               // -1 not decided yet
    uint32_t stack_kb;                // 0 = not read yet
    uint8_t main_converted;           // the main thread has become a fiber
    uint8_t pending_sched_escape;     // a scheduler escape waits for the main fiber
};

// Starts with the TCB scheduler as default (1) and the choice still open (-1).
ThreadsState s = {{}, 1, -1, 0, 0, 0};
Fiber g_main_fiber = {};
thread_local Fiber *t_current = nullptr; // running fiber; null = main
thread_local PsxFiberStackBounds t_bounds = {0, 0};

Fiber *current_fiber() { return t_current ? t_current : &g_main_fiber; }

// Sets the top bit, so 0x108 becomes 0x80000108, the kernel-segment address of the same RAM.
uint32_t kseg0(uint32_t a) { return 0x80000000u | a; }

[[noreturn]] void sentinel_fatal(uint32_t tcb, const char *where)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                  kPsxExceptionSentinel, tcb, where);
    trap_crash(msg);
}

void ring_note(CPUState *st, uint32_t kind, uint32_t tcb, uint32_t resume_pc)
{
    // sp, ra and SR are read from the live CPU state: the outgoing thread's at a save, the values
    // just loaded at a restore. EPC is not part of the TCB context, so it is the live value in
    // both cases.
    g_thread_ctx_ring[g_thread_ctx_ring_seq & (kThreadCtxRingSize - 1)] =
        PsxThreadCtxRecord{uint32_t(g_thread_ctx_ring_seq), s_frame_count, kind, tcb, resume_pc,
                           st->gpr[29], st->gpr[31], st->cop0[kSR], st->cop0[kEPC]};
    g_thread_ctx_ring_seq++;
}

// After any switch back to a fiber: the main fiber completes a scheduler escape handed to it.
void after_switch()
{
    // Reached when swapcontext returns, so t_current already names the fiber that runs again. A
    // guest fiber leaves the request alone for the main fiber to find.
    if (t_current != nullptr || !s.pending_sched_escape)
        return;
    // Cleared before the jump, or the next switch back to the main fiber would jump again.
    s.pending_sched_escape = 0;
    _longjmp(g_scheduler_jmpbuf, 1);
}

void fiber_trampoline()
{
    // makecontext passes no argument here, so the fiber finds itself through t_current, which
    // psx_fiber_switch sets before swapping.
    Fiber *f = current_fiber();
    f->start(f->param);
    psx_machine_fatal("BIOS thread fiber returned with no scheduler target");
}

// Host-fiber ChangeThread: save the caller, pick the target fiber, switch, and restore on return.
int32_t change_thread_fibers(CPUState *st, uint32_t C, uint32_t T)
{
    ds_note_thread_switch();
    g_machine.debug.log_thread_event(3, st, C, T, st->pc);
    if (!psx_sched_tcb_valid(st, C) || !psx_sched_tcb_valid(st, T)) {
        g_machine.debug.log_thread_event(4, st, C, T, st->pc);
        return -1;
    }
    // A switch to itself saves and restores nothing; g_pc0_reason 1 tells this zero pc apart from
    // the 2 set after a real switch.
    if (C == T) {
        g_machine.debug.log_thread_event(5, st, C, T, st->pc);
        g_pc0_reason = 1;
        st->pc = 0;
        return 0;
    }
    // Asked before any record or TCB is written, so a bail leaves the thread state as it was.
    if (g_machine.overlay.shadow_native_thread_switch_bail())
        return 1;
    if (!psx_fiber_convert_thread())
        trap_crash("psx_fiber_convert_thread failed");
    // The caller's record is refreshed on each switch, because it must name the fiber this TCB is
    // running on now. owned is 0 on the main fiber, which keeps that fiber from being destroyed.
    PsxHostThread *rc = psx_find_host_thread(C);
    if (!rc)
        rc = psx_alloc_host_thread();
    rc->tcb = C;
    rc->fiber = psx_fiber_current();
    rc->state = st;
    rc->active = 1;
    rc->owned = psx_fiber_on_guest_thread();
    rc->stale = 0;
    bool saved = false;
    // An in-use caller is saved with ra as its resume pc, so it continues after the call. A free
    // one is not saved; its record becomes stale, so a later switch to that TCB gets a new fiber.
    const uint32_t cstat = psx_tcb_state(st, C);
    if (cstat == kTcbInUse) {
        psx_save_context_to_tcb(st, C, st->gpr[31]);
        saved = true;
    } else if (cstat == kTcbFree) {
        rc->stale = 1;
        g_machine.debug.log_thread_event(6, st, C, T, st->pc);
    }
    // The current TCB is unchanged and no fiber has been switched yet, so -1 leaves the caller
    // running.
    if (psx_tcb_state(st, T) != kTcbInUse) {
        g_machine.debug.log_thread_event(7, st, C, T, st->pc);
        return -1;
    }
    PsxHostThread *rt = psx_find_host_thread(T);
    // A new fiber is built for a TCB seen for the first time or one whose fiber is stale. The old
    // fiber is freed only if it was created here and is not the one running.
    if (!rt || !rt->fiber || rt->stale) {
        if (rt && rt->stale && rt->owned && rt->fiber && rt->fiber != psx_fiber_current())
            psx_fiber_destroy(rt->fiber);
        if (!rt)
            rt = psx_alloc_host_thread();
        *rt = PsxHostThread{T, nullptr, nullptr, 0, st, 1, 1, 0};
        // The record itself is the fiber's parameter; it lives in the static table, so the pointer
        // outlasts this call. The default of 1024 KB gives a stack of 1,048,576 bytes.
        rt->fiber = psx_fiber_create(uint64_t(psx_fiber_stack_kb()) * 1024u, psx_thread_fiber_entry, rt);
        if (!rt->fiber)
            trap_crash("psx_fiber_create failed for BIOS thread");
    }
    // Rewritten at each switch, so a thread that ends goes back to whoever switched to it last.
    rt->return_fiber = rc->fiber;
    rt->return_tcb = C;
    // Set before the switch, because a suspended fiber carries on straight after its own
    // swapcontext with whatever the shared CPU record holds.
    psx_sched_set_current_tcb(st, T);
    psx_restore_context_from_tcb(st, T);
    g_machine.debug.log_thread_event(8, st, C, T, st->pc);
    psx_fiber_switch(rt->fiber);

    // This fiber runs again.
    if (saved && psx_sched_tcb_valid(st, C)) {
        // Makes this thread current again and reloads its registers, whichever fiber switched
        // back. Skipped if nothing was saved, since the TCB would then hold an older context.
        psx_sched_set_current_tcb(st, C);
        psx_restore_context_from_tcb(st, C);
    }
    // The exception jump buffer belongs to one fiber's stack, so only its owner may take the jump;
    // on another fiber the request stays pending. It is cleared first so that it fires once.
    if (g_pending_exception_longjmp && psx_fiber_current() == psx_fiber_current_owner()) {
        const int code = g_pending_exception_longjmp;
        g_pending_exception_longjmp = 0;
        g_machine.overlay.shadow_escape_fixup(uint32_t(psx_exception_setjmp_epoch()),
                                           uint32_t(psx_exception_setjmp_epoch()));
        _longjmp(exception_jmpbuf, code);
    }
    g_machine.debug.log_thread_event(9, st, C, T, st->pc);
    g_pc0_reason = 2;
    st->pc = 0;
    return 0;
}

} // namespace

int psx_sched_tcb_valid(CPUState *state, uint32_t tcb)
{
    const uint32_t array = state->read_word(kseg0(0x110));
    const uint32_t size = state->read_word(kseg0(0x114));
    if (array == 0 || size == 0)
        return 0;
    // The subtraction is unsigned, so a tcb below the array wraps to a huge offset and fails the
    // size test. With array 0x8000E000 and size 0x300, 0x8000E0C0 gives 192 and passes, while
    // 0x8000E100 gives 256 and is no multiple of 192.
    const uint32_t off = tcb - array;
    return off < size && off % kTcbSize == 0;
}

uint32_t psx_sched_current_tcb(CPUState *state)
{
    // Two reads: the word at 0x108 points to the control block, whose first word is the current
    // TCB.
    const uint32_t pcb = state->read_word(kseg0(0x108));
    return pcb ? state->read_word(pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState *state, uint32_t tcb)
{
    const uint32_t pcb = state->read_word(kseg0(0x108));
    if (pcb)
        state->write_word(pcb, tcb);
}

uint32_t psx_tcb_state(CPUState *state, uint32_t tcb)
{
    return psx_sched_tcb_valid(state, tcb) ? state->read_word(tcb) : 0;
}

void psx_save_context_to_tcb(CPUState *state, uint32_t tcb, uint32_t resume_pc)
{
    if (resume_pc == kPsxExceptionSentinel)
        sentinel_fatal(tcb, "save_context_to_tcb");
    // Register r goes to tcb + 8 + 4r, so sp (29) is at 0x7C and ra (31) at 0x84, just below the
    // resume pc. r0 is fixed at zero, and the slot of r26 at 0x70 keeps its old word.
    for (uint32_t r = 1; r < 32; ++r) {
        if (r != 26)
            state->write_word(tcb + 8 + 4 * r, state->gpr[r]);
    }
    const uint32_t sr = state->cop0[kSR];
    state->write_word(tcb + 0x88, resume_pc);
    state->write_word(tcb + 0x8C, state->hi);
    state->write_word(tcb + 0x90, state->lo);
    // Shifts the low mode and interrupt-enable pairs up by two, as an exception entry does:
    // 0x40000401 is stored as 0x40000404. The oldest pair, bits 4 and 5, is dropped and comes back
    // as 0 on restore.
    state->write_word(tcb + 0x94, (sr & ~0x3Fu) | ((sr & 0xFu) << 2));
    state->write_word(tcb + 0x98, state->cop0[kCause]);
    ring_note(state, 0, tcb, resume_pc);
    g_machine.debug.log_thread_event(1, state, tcb, 0, resume_pc);
}

void psx_sched_save_context(CPUState *state, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(state, tcb, resume_pc);
}

uint32_t psx_restore_context_from_tcb(CPUState *state, uint32_t tcb)
{
    const uint32_t resume_pc = state->read_word(tcb + 0x88);
    // Tested before any register is written. state->pc is not set by this routine, so callers have
    // to use the returned value.
    if (resume_pc == kPsxExceptionSentinel)
        sentinel_fatal(tcb, "restore_context_from_tcb");
    for (uint32_t r = 1; r < 32; ++r) {
        if (r != 26)
            state->gpr[r] = state->read_word(tcb + 8 + 4 * r);
    }
    state->hi = state->read_word(tcb + 0x8C);
    state->lo = state->read_word(tcb + 0x90);
    const uint32_t sr = state->read_word(tcb + 0x94);
    state->cop0[kSR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    state->cop0[kCause] = state->read_word(tcb + 0x98);
    // The saved Cause can carry an interrupt bit from the time of the save, so it is refreshed
    // from the present state. Done before the load above, the refresh would be overwritten.
    psx_irq_refresh_cause_ip2();
    state->gpr[26] = resume_pc;
    ring_note(state, 1, tcb, resume_pc);
    g_machine.debug.log_thread_event(2, state, tcb, 0, resume_pc);
    return resume_pc;
}

// Has no effect once the choice is cached; after a reset it counts again.
void psx_hle_scheduler_set_default(int32_t flag) { s.hle_default = flag ? 1 : 0; }

int32_t psx_hle_scheduler_enabled()
{
    if (s.hle_cached >= 0)
        return s.hle_cached;
    const char *v = std::getenv("PSX_HLE_SCHEDULER");
    // Only the first character is looked at, so "off" selects the TCB scheduler and "01" the
    // fibers.
    if (v && v[0])
        s.hle_cached = v[0] != '0';
    else
        s.hle_cached = s.hle_default;
    return s.hle_cached;
}

const char *psx_hle_scheduler_name()
{
    return psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)";
}

int32_t psx_change_thread(CPUState *state)
{
    const uint32_t C = psx_sched_current_tcb(state);
    const uint32_t T = state->gpr[5];
    const bool in_exc = psx_get_in_exception() != 0;
    g_machine.debug.log_thread_event(in_exc ? 24 : 20, state, C, T, state->pc);
    // No switch is made inside an exception; nothing has been written at this point, in either
    // mode.
    if (in_exc)
        return -1;
    if (!psx_hle_scheduler_enabled())
        return change_thread_fibers(state, C, T);
    g_machine.debug.log_thread_event(3, state, C, T, state->pc);
    if (!psx_sched_tcb_valid(state, C) || !psx_sched_tcb_valid(state, T)) {
        g_machine.debug.log_thread_event(4, state, C, T, state->pc);
        return -1;
    }
    if (C == T) {
        g_machine.debug.log_thread_event(5, state, C, T, state->pc);
        state->pc = 0;
        return 0;
    }
    // Target and bail are both checked before the save below, so each early return leaves the TCBs
    // and the current-TCB word as they were.
    if (psx_tcb_state(state, T) != kTcbInUse) {
        g_machine.debug.log_thread_event(7, state, C, T, state->pc);
        return -1;
    }
    if (g_machine.overlay.shadow_native_thread_switch_bail())
        return 1;
    // The resume pc is ra, so the thread continues where the call would have returned. A caller
    // that is not in use is left unsaved.
    if (psx_tcb_state(state, C) == kTcbInUse)
        psx_save_context_to_tcb(state, C, state->gpr[31]);
    // The target's registers are not loaded here: choose_pc restores whichever TCB this word names
    // once the escape has landed. The word therefore has to be written before the jump.
    psx_sched_set_current_tcb(state, T);
    // If the target's code returns at top level, the loop uses this to go back to the caller.
    g_sched_return_tcb = C;
    psx_sched_note_switch(state, C, T);
    g_machine.debug.log_thread_event(8, state, C, T, state->pc);
    if (g_machine.snap.parity_trace_is_armed())
        g_machine.snap.parity_trace_record(3, state->pc, state->gpr[31], state->gpr[29], T, psx_read_word, state);
    psx_sched_escape(kSchedThreadSwitch, T, 0);
}

// ---- Host fibers ------------------------------------------------------------------------------

PsxFiber psx_fiber_convert_thread()
{
    // The main fiber needs no context set up here, as the first swapcontext away from it fills one
    // in.
    s.main_converted = 1;
    return current_fiber();
}

PsxFiber psx_fiber_current() { return current_fiber(); }

PsxFiber psx_fiber_create(uint64_t stack_bytes, PsxFiberStart start, void *param)
{
    if (!start)
        return nullptr;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 262144 stays as it is.
    // A request of 0 stays 0 and is refused.
    const size_t stack = (size_t(stack_bytes) + page - 1) / page * page;
    if (stack == 0)
        return nullptr;
    Fiber *f = static_cast<Fiber *>(std::calloc(1, sizeof(Fiber)));
    if (!f)
        return nullptr;
    f->map_len = stack + page;
    // The whole region starts out inaccessible and all but the lowest page is opened below. Stacks
    // grow down, so an overflow faults on that page and does not reach neighbouring memory.
    f->map = mmap(nullptr, f->map_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (f->map == MAP_FAILED) {
        std::free(f);
        return nullptr;
    }
    char *base = static_cast<char *>(f->map) + page;
    if (mprotect(base, stack, PROT_READ | PROT_WRITE) != 0 || getcontext(&f->ctx) != 0) {
        munmap(f->map, f->map_len);
        std::free(f);
        return nullptr;
    }
    f->lo = uintptr_t(base);
    f->hi = uintptr_t(base + stack);
    f->start = start;
    f->param = param;
    // makecontext needs a context filled by getcontext with its stack already set, so these lines
    // have to stay before it. With a null uc_link, returning from the trampoline would end the
    // host thread.
    f->ctx.uc_stack.ss_sp = base;
    f->ctx.uc_stack.ss_size = stack;
    f->ctx.uc_link = nullptr;
    makecontext(&f->ctx, fiber_trampoline, 0);
    return f;
}

void psx_fiber_switch(PsxFiber fiber)
{
    Fiber *to = static_cast<Fiber *>(fiber);
    Fiber *from = current_fiber();
    if (!to || to == from)
        return;
    // Both are published before the swap: a new fiber reads t_current in its trampoline, and a
    // resumed one must see its own bounds.
    t_current = to == &g_main_fiber ? nullptr : to;
    t_bounds = to == &g_main_fiber ? PsxFiberStackBounds{0, 0} : PsxFiberStackBounds{to->lo, to->hi};
    swapcontext(&from->ctx, &to->ctx);
    // Runs only when some fiber switches back to this one, possibly much later.
    after_switch();
}

void psx_fiber_destroy(PsxFiber fiber)
{
    Fiber *f = static_cast<Fiber *>(fiber);
    // The main fiber is a static object with no mapping to release, and the running fiber stands
    // on the very stack that would be unmapped.
    if (!f || f == &g_main_fiber || f == current_fiber())
        return;
    munmap(f->map, f->map_len);
    std::free(f);
}

int psx_fiber_on_guest_thread() { return t_current != nullptr; }

PsxFiberStackBounds psx_fiber_stack_bounds() { return t_bounds; }

void psx_fiber_forward_sched_escape()
{
    // Set before the switch, as the main fiber looks at it as soon as its own psx_fiber_switch
    // resumes. Called on the main fiber, the switch does nothing and the fatal stop follows.
    s.pending_sched_escape = 1;
    psx_fiber_switch(&g_main_fiber);
    psx_machine_fatal("scheduler escape could not reach the main fiber");
}

uint32_t psx_fiber_stack_kb()
{
    if (s.stack_kb)
        return s.stack_kb;
    const char *v = std::getenv("PSX_FIBER_STACK_KB");
    s.stack_kb = 1024;
    if (v && v[0]) {
        // "512" gives 512, while "100", text without a leading number (read as 0) and values above
        // 1048576 all give 256.
        const unsigned long kb = std::strtoul(v, nullptr, 10);
        s.stack_kb = (kb >= 257 && kb <= 1024u * 1024u) ? uint32_t(kb) : 256;
    }
    return s.stack_kb;
}

PsxHostThread *psx_find_host_thread(uint32_t tcb)
{
    for (PsxHostThread &h : s.host) {
        if (h.active && h.tcb == tcb)
            return &h;
    }
    return nullptr;
}

PsxHostThread *psx_alloc_host_thread()
{
    // The record comes back with tcb 0, so the caller has to fill it in before a lookup can find
    // it.
    for (PsxHostThread &h : s.host) {
        if (h.active)
            continue;
        h = PsxHostThread{};
        h.active = 1;
        return &h;
    }
    trap_crash("BIOS thread fiber table full");
}

void psx_thread_fiber_entry(void *param)
{
    PsxHostThread *rec = static_cast<PsxHostThread *>(param);
    CPUState *st = rec->state;
    g_machine.debug.log_thread_event(10, st, rec->tcb, 0, 0);
    // change_thread_fibers already loaded this context; it is loaded again here to get the resume
    // pc, which the record does not hold.
    psx_sched_set_current_tcb(st, rec->tcb);
    const uint32_t pc = psx_restore_context_from_tcb(st, rec->tcb);
    if (pc == kPsxExceptionSentinel)
        sentinel_fatal(rec->tcb, "thread_fiber_entry dispatch");
    // Cleared so that the event logged after the dispatch shows the reason from this run. A resume
    // pc of 0 skips the dispatch and ends the thread at once.
    g_pc0_reason = 0;
    if (pc != 0)
        psx_dispatch(st, pc);
    g_machine.debug.log_thread_event(psx_get_in_exception() ? 26 : 13, st, rec->tcb, 0, uint32_t(g_pc0_reason));
    g_machine.debug.log_thread_event(11, st, rec->tcb, 0, 0);
    // A fiber cannot free the stack it runs on, so it is only marked here; the next switch to this
    // TCB destroys it and builds a new one.
    rec->stale = 1;
    if (rec->return_fiber) {
        // The returning thread's context is loaded before the switch, since its fiber uses the
        // same CPU record. An invalid TCB is skipped, but the fiber is still resumed.
        if (psx_sched_tcb_valid(st, rec->return_tcb)) {
            psx_sched_set_current_tcb(st, rec->return_tcb);
            psx_restore_context_from_tcb(st, rec->return_tcb);
        }
        g_machine.debug.log_thread_event(12, st, rec->tcb, rec->return_tcb, 0);
        psx_fiber_switch(rec->return_fiber);
    }
    trap_crash("BIOS thread fiber returned with no scheduler target");
}

void psx_threads_reset()
{
    // Fibers are destroyed before the records are wiped, as the records hold the pointers to them.
    // The main fiber and the running one are left alone by psx_fiber_destroy.
    for (PsxHostThread &h : s.host) {
        if (h.active && h.owned && h.fiber)
            psx_fiber_destroy(h.fiber);
    }
    // The chosen default survives the reset, while the cached mode and the stack size go back to
    // undecided, so both environment variables are read again.
    const int32_t hle_default = s.hle_default;
    s = ThreadsState{{}, hle_default, -1, 0, 0, 0};
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
    g_thread_ctx_ring_seq = 0;
}
