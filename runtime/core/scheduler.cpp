// scheduler: psx_scheduler_run and its escape point (_setjmp/_longjmp: no signal-mask syscalls).
// Frames between the escape point and an escaping call hold no object with a destructor; what they
// leave inconsistent is repaired by the explicit clean-up on arrival. Main thread, main fiber only.
#include "runtime/core/scheduler.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/threads.h"

// Runs the guest program as a series of turns: psx_scheduler_run arms the jump buffer, picks a pc,
// dispatches guest code and decides what follows when that code returns. psx_sched_escape fills
// g_sched_escape before it jumps, so the loop learns the reason from that global and not from the
// jump value. A thread switch relies on the current-TCB word in guest memory being written
// beforehand, because the next turn restores the TCB it names. The ledger and the two latches in s
// only record return-address trouble and do not steer the loop.
PsxSchedEscape g_sched_escape = {};
jmp_buf g_scheduler_jmpbuf;
uint8_t g_in_scheduler_run = 0;
uint32_t g_sched_return_tcb = 0;
int32_t g_sched_top_level_resume = 0;
uint8_t g_sched_restore_edge_check = 0;
int32_t g_return_to_lobby_req = 0;
uint64_t g_sched_escape_seq = 0;
PsxSchedSwitchRecord g_sched_escape_ring[kSchedEscapeRingSize] = {};

namespace {

// Has to stay a power of two, since probe indices are wrapped with kLedgerSlots - 1.
constexpr uint32_t kLedgerSlots = 1024;
constexpr uint32_t kLedgerProbe = 16;

struct LedgerSlot {
    uint32_t expected_ra;
    uint32_t found_ra;
    uint32_t expected_sp;
    uint32_t found_sp;
    uint64_t count;
    uint32_t frame;
    uint8_t used;
};

struct SchedState {
    LedgerSlot ledger[kLedgerSlots]; // bail ledger, open addressing on (expected ra, found ra)
    uint32_t ledger_unique;          // slots taken
    PsxBailFirst bail_first;         // latched by the first bail
    PsxRaTripwire tripwire;          // latched the first time ra becomes 1
};

SchedState s = {};

// What the frames abandoned by a jump leave behind.
void cleanup_after_escape()
{
    static const uint8_t kZeroContext[32] = {};
    psx_snapshot_host_call_reset();
    g_machine.mods.function_entry_context_restore(kZeroContext);
    g_machine.overlay.shadow_scheduler_escape_fixup();
    // The counters are set to zero, not counted down, because a jump skips whatever the abandoned
    // frames would have run on their way out.
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    if (g_psx_cyc_local_acc) {
        *g_psx_cyc_local_acc = 0;
        g_psx_cyc_local_acc = nullptr;
    }
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
}

[[noreturn]] void crash_fmt(const char *fmt, uint32_t a, uint32_t b)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, fmt, a, b);
    trap_crash(msg);
}

// The pc the next turn runs; code 2 consumes the resume pc, the others the current TCB's context.
uint32_t choose_pc(CPUState *state)
{
    // A resume pc of 0 does not count as a resume and falls through to the TCB path. On this path
    // no TCB is read: only pc is set, and the other registers are used as they stand in state.
    if (g_sched_escape.code == kSchedResumeAt && g_sched_escape.resume_pc != 0) {
        const uint32_t pc = g_sched_escape.resume_pc;
        state->pc = pc;
        g_sched_escape.code = kSchedRun;
        psx_irq_arm_compiled_resume_pc(pc);
        if (g_sched_restore_edge_check == 1) {
            // Cleared before the call, so one restore gives one check even if the call is left by
            // an escape.
            g_sched_restore_edge_check = 0;
            psx_check_interrupts_dispatch_entry(state, pc);
        }
        return pc;
    }
    // Without a valid current TCB, for example while the table pointer at 0x110 is still 0, the
    // turn runs from state->pc. With one, the context stored in the TCB overwrites the registers
    // in state.
    uint32_t pc = state->pc;
    const uint32_t tcb = psx_sched_current_tcb(state);
    if (psx_sched_tcb_valid(state, tcb)) {
        pc = psx_restore_context_from_tcb(state, tcb);
        if (!psx_is_dispatchable(pc))
            crash_fmt("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc);
    }
    state->pc = pc;
    g_sched_escape.code = kSchedRun;
    return pc;
}

} // namespace

void psx_sched_note_switch(CPUState *state, uint32_t from_tcb, uint32_t to_tcb)
{
    // The mask wraps the index in the 256-entry ring, so sequence 300 lands in slot 44 and
    // replaces record 44. Callers note the switch before the target is restored, so pc, ra and sp
    // still belong to the thread being left.
    PsxSchedSwitchRecord &r = g_sched_escape_ring[g_sched_escape_seq & (kSchedEscapeRingSize - 1)];
    r = PsxSchedSwitchRecord{uint32_t(g_sched_escape_seq), s_frame_count, 1, from_tcb, to_tcb, 0,
                             state->pc, state->gpr[31], state->gpr[29]};
    g_sched_escape_seq++;
}

void psx_scheduler_run(CPUState *state)
{
    // Tells psx_sched_escape that the frame behind the jump buffer is live. Each way out of the
    // loop clears it, because jumping into a frame that has returned is undefined.
    g_in_scheduler_run = 1;
    g_sched_escape.code = kSchedRun;
    for (;;) {
        // Armed afresh on each turn. state is not modified after this call, so its value is still
        // defined after a jump; a local changed later in the loop and read here would need to be
        // volatile.
        if (_setjmp(g_scheduler_jmpbuf) != 0)
            cleanup_after_escape();
        // A thread switch has no branch of its own: it goes on to choose_pc, which restores the
        // new current TCB.
        const int32_t code = g_sched_escape.code;
        if (code == kSchedProgramEnded || code == kSchedReturnToLobby) {
            g_in_scheduler_run = 0;
            return;
        }
        if (code == kSchedStructuredFatal) {
            g_in_scheduler_run = 0;
            trap_crash("scheduler: structured FATAL escape");
        }
        const uint32_t pc = choose_pc(state);
        psx_dispatch(state, pc);

        // The guest code returned at top level: back to the thread that switched to this one.
        const uint32_t r = g_sched_return_tcb;
        const uint32_t cur = psx_sched_current_tcb(state);
        if (r != 0 && psx_sched_tcb_valid(state, r) && r != cur) {
            // Used up by this return, so a second top-level return with no switch in between is
            // not sent back again. If 0x8000E000 switched to 0x8000E0C0, the return of the latter
            // makes 0x8000E000 current and choose_pc restores it.
            g_sched_return_tcb = 0;
            const uint32_t pcb = state->read_word(0x108);
            if (pcb != 0)
                state->write_word(pcb, r);
            g_sched_escape = PsxSchedEscape{kSchedThreadSwitch, r, 0};
            psx_sched_note_switch(state, psx_sched_current_tcb(state), r);
            continue;
        }
        uint32_t recover = 0;
        // Asked only when there is no thread to go back to. A nonzero pc continues as a resume
        // with the present registers; otherwise the program has ended.
        if (g_machine.snap.netplay_rb_recover_null_pc(state, &recover) && recover != 0) {
            g_sched_escape = PsxSchedEscape{kSchedResumeAt, 0, recover};
            continue;
        }
        g_sched_escape.code = kSchedProgramEnded;
        g_in_scheduler_run = 0;
        return;
    }
}

void psx_sched_escape(int32_t code, uint32_t target_tcb, uint32_t resume_pc)
{
    g_sched_escape = PsxSchedEscape{code, target_tcb, resume_pc};
    if (!g_in_scheduler_run) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "scheduler: escape code %d with no scheduler loop running", int(code));
        psx_machine_fatal(msg);
    }
    // A guest fiber runs on another stack, so the main fiber has to make the jump; the forwarding
    // call does not come back.
    if (psx_fiber_on_guest_thread())
        psx_fiber_forward_sched_escape();
    _longjmp(g_scheduler_jmpbuf, 1);
}

void psx_scheduler_resume_at(uint32_t pc)
{
    // Checked before any flag is set. The top-level flag then stays set until it is explicitly
    // cleared, while the edge check is used up by the next resume.
    if (!psx_is_dispatchable(pc))
        crash_fmt("savestate restore: non-dispatchable resume PC 0x%08X", pc, 0);
    g_sched_top_level_resume = 1;
    g_sched_restore_edge_check = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    psx_sched_escape(kSchedResumeAt, 0, pc);
}

int32_t psx_scheduler_top_level_resume_active() { return g_sched_top_level_resume; }

void psx_scheduler_top_level_resume_clear() { g_sched_top_level_resume = 0; }

void psx_request_return_to_lobby()
{
    // The request stays set until psx_clear_return_to_lobby or a reset. Inside the loop this call
    // does not return; outside it only the flag is left for the caller to poll.
    g_return_to_lobby_req = 1;
    if (g_in_scheduler_run)
        psx_sched_escape(kSchedReturnToLobby, 0, 0);
}

int32_t psx_return_to_lobby_requested() { return g_return_to_lobby_req; }

void psx_clear_return_to_lobby() { g_return_to_lobby_req = 0; }

void trap_crash(const char *text)
{
    if (!text)
        text = "(fatal)";
    std::FILE *f = std::fopen("psx_crash.txt", "w");
    // A crash file that cannot be opened is skipped, so the fatal stop still happens with the same
    // text.
    if (f) {
        std::fputs(text, f);
        std::fputc('\n', f);
        std::fclose(f);
    }
    psx_machine_fatal(text);
}

void psx_bail_record(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    if (!s.bail_first.latched)
        s.bail_first = PsxBailFirst{1, a, c, b, d, s_frame_count, uint32_t(psx_get_in_exception())};
    const uint32_t h = (a * 433u) ^ (c * 567u);
    // For a = 0x80010010 and c = 0x80010020 the low ten bits are 784 ^ 736 = 496, so slots 496 to
    // 511 are probed. A home of 1020 wraps around to slot 11.
    const uint32_t home = h & (kLedgerSlots - 1);
    for (uint32_t i = 0; i < kLedgerProbe; ++i) {
        LedgerSlot &slot = s.ledger[(home + i) & (kLedgerSlots - 1)];
        if (slot.used && slot.expected_ra == a && slot.found_ra == c) {
            slot.count++;
            return;
        }
        // Slots are never freed one by one, so the first empty slot proves that the pair is not
        // stored further along the probe.
        if (!slot.used) {
            slot = LedgerSlot{a, c, b, d, 1, s_frame_count, 1};
            s.ledger_unique++;
            return;
        }
    }
    // With all 16 slots held by other pairs, the home slot takes the count: the sum still equals
    // the bails recorded, but ledger_unique does not grow.
    s.ledger[home].count++;
}

void psx_bail_ledger_top(uint32_t *expected_ra, uint32_t *found_ra, uint32_t *expected_sp, uint32_t *found_sp,
                         uint64_t *count, uint32_t *unique)
{
    const LedgerSlot *best = nullptr;
    for (const LedgerSlot &slot : s.ledger) {
        if (slot.used && (!best || slot.count > best->count))
            best = &slot;
    }
    const LedgerSlot zero = {};
    if (!best)
        best = &zero;
    if (expected_ra)
        *expected_ra = best->expected_ra;
    if (found_ra)
        *found_ra = best->found_ra;
    if (expected_sp)
        *expected_sp = best->expected_sp;
    if (found_sp)
        *found_sp = best->found_sp;
    if (count)
        *count = best->count;
    if (unique)
        *unique = s.ledger_unique;
}

void psx_ra_tripwire(CPUState *state, uint32_t previous_ra, uint32_t pc, uint32_t site)
{
    // Only a change to 1 latches: a previous ra of 0x80012340 with r31 now 1 is recorded, while 1
    // followed by 1 is not.
    if (s.tripwire.latched || previous_ra == 1 || state->gpr[31] != 1)
        return;
    s.tripwire = PsxRaTripwire{1, site, pc, previous_ra, s_frame_count, uint32_t(psx_get_in_exception()),
                               state->gpr[29]};
}

PsxRaTripwire psx_ra_tripwire_get() { return s.tripwire; }

PsxBailFirst psx_bail_first_get() { return s.bail_first; }

void psx_scheduler_reset()
{
    // Also rearms both latches. With the running flag cleared below, an escape is fatal until
    // psx_scheduler_run is entered again.
    s = SchedState{};
    g_sched_escape = PsxSchedEscape{};
    g_in_scheduler_run = 0;
    g_sched_return_tcb = 0;
    g_sched_top_level_resume = 0;
    g_sched_restore_edge_check = 0;
    g_return_to_lobby_req = 0;
    g_sched_escape_seq = 0;
    std::memset(g_sched_escape_ring, 0, sizeof g_sched_escape_ring);
}
