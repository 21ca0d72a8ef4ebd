// precise_slice: the slice decision (one event-distance query and a few register tests per block)
// and the slice itself, which runs the interpreter one instruction at a time with interrupt checks
// around every instruction. Main thread only.
#include "runtime/core/precise_slice.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/traps.h"

// Decides for each translated block whether it may run natively, and otherwise interprets it one
// instruction at a time. The decision compares the block's instruction count plus a margin with
// the distance to the next event. The slice loop then alternates interrupt checks with single
// instructions until the dispatcher must take over, a call bails, an instruction is unsupported or
// the step limit is hit. The next pc is handed back in CPUState, the mode flags return to their
// saved values, and the remaining globals describe the last slice.
int32_t g_psx_precise_slice = 0;
int32_t g_precise_mode = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
int32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0, g_slice_last_first_pc = 0, g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0, g_slice_last_istat = 0, g_slice_last_imask = 0, g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0, g_slice_exit_reason = 0, g_slice_exit_iter = 0, g_slice_exit_dispatchable = 0,
         g_slice_exit_dirty = 0, g_slice_exit_in_text = 0, g_slice_exit_want = 0;

namespace {

constexpr uint32_t kStepLimit = 200000;
constexpr uint32_t kPumpSiteSlice = 7;

struct SliceEnv {
    int32_t always = -1; // PSX_PRECISE_ALWAYS; -1 = not read
    int32_t margin = -1; // PSX_PRECISE_MARGIN; -1 = not read
};

SliceEnv s;

bool deliverable(const CPUState *ctx)
{
    const uint32_t sr = ctx->cop0[12];
    // Registers 12 and 13 are SR and Cause; 0x300 selects the two software interrupts, which must
    // be both pending in Cause and enabled in SR.
    const uint32_t sw = ctx->cop0[13] & sr & 0x300u;
    // Both kinds need the global enable in SR bit 0 and no exception in progress; a hardware
    // interrupt also needs bit 10. With i_stat & i_mask nonzero, SR 0x401 delivers and SR 0x001
    // does not.
    return (sw != 0 || (i_stat & i_mask) != 0) && (sr & 1u) && !psx_get_in_exception() &&
           ((sr & 0x400u) || sw != 0);
}

bool dispatcher_must_handle(uint32_t a)
{
    // A slice may stay only on a clean address inside the game text that is not a function entry.
    // The dirty test takes a physical address, hence the mask.
    return !psx_game_address_in_text(a) || dirty_ram_is_dirty(a & 0x1FFFFFFFu) || psx_game_is_function_entry(a);
}

uint32_t ram_word(uint32_t pc)
{
    uint32_t v;
    // Drops the segment bits, wraps into RAM and aligns to a word: 0x80010006 reads the word at
    // offset 0x10004.
    std::memcpy(&v, g_psx_ram + ((pc & 0x1FFFFFFFu) & g_psx_ram_mask & ~3u), 4);
    return v;
}

// Takes the interrupt at p; returns the pc to continue at.
uint32_t take_interrupt(CPUState *ctx, uint32_t p)
{
    g_slice_last_committed = p;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = ctx->cop0[12];
    // CPUState::pc carries the interrupted address into the check and the address to continue at
    // out of it, so it must be set before the call.
    ctx->pc = p;
    g_dirty_safe_resume_pc = p;
    const uint32_t site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = kPumpSiteSlice;
    dirty_ram_irq_note_pump();
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = site;
    g_slice_irq_taken++;
    // A pc of 0 gives no address to continue at, so execution resumes at the interrupted one.
    if (ctx->pc == 0) {
        g_async_rfe_fire_count++;
        return p;
    }
    return ctx->pc;
}

} // namespace

const char *psx_precise_slice_init_from_env()
{
    const char *v = std::getenv("PSX_PRECISE_SLICE");
    g_psx_precise_slice = (v && v[0] == '1') ? 1 : 0;
    return v;
}

int psx_slice_block_impl(CPUState *ctx, uint32_t block_pc, uint32_t insn_count, uint32_t force)
{
    // The middle test prevents nesting: blocks that ask while a slice is interpreting are told to
    // run natively.
    if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception())
        return 0;
    // The environment is read once, by the first block that gets this far, rather than on every
    // block.
    if (s.always < 0) {
        const char *a = std::getenv("PSX_PRECISE_ALWAYS");
        s.always = (a && a[0] == '1') ? 1 : 0;
        const char *m = std::getenv("PSX_PRECISE_MARGIN");
        const long n = m ? std::strtol(m, nullptr, 10) : 0;
        // A margin that is negative, not a number or above 0x7FFFFFFF counts as 0.
        s.margin = n > 0 && n <= 0x7FFFFFFF ? int32_t(n) : 0;
    }
    const bool now = deliverable(ctx);
    const uint32_t next = cycles_to_next_event();
    // Summed in 64 bits and then saturated, so a huge count cannot wrap to a small reach. A count
    // of 20 with margin 5 reaches 25: native if the next event is 26 away, sliced if it is 25
    // away.
    const uint64_t want = uint64_t(insn_count) + uint32_t(s.margin);
    const uint32_t reach = want > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(want);
    if (!now && !s.always && force == 0 && reach < next)
        return 0;

    g_slice_entry_deliverable = now ? 1 : 0;
    g_slice_fired++;
    ctx->pc = block_pc;
    // Saved and put back at the end rather than cleared, so an enclosing interpreter run keeps its
    // own state.
    const int32_t save_mode = g_precise_mode, save_active = g_dirty_interp_active, save_phase = g_exec_phase;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = ram_word(block_pc);
    g_slice_exit_pc = block_pc;
    g_slice_exit_reason = kSliceExitNone;
    g_slice_exit_iter = 0;
    g_slice_exit_dispatchable = 0;
    g_slice_exit_want = 0;
    g_slice_exit_dirty = dirty_ram_is_dirty(block_pc & 0x1FFFFFFFu) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(block_pc) ? 1 : 0;

    uint32_t pc = block_pc;
    uint32_t steps = 0;
    bool just_taken = false;
    uint32_t reason = kSliceExitNone;
    uint32_t want_dispatch = 0;
    for (;;) {
        // Once set, just_taken stays set until the slice ends, so one slice takes at most one
        // interrupt.
        if (!just_taken && deliverable(ctx)) {
            pc = take_interrupt(ctx, pc);
            ctx->pc = pc;
            if (dispatcher_must_handle(pc)) {
                reason = kSliceExitDispatch;
                want_dispatch = 1;
                break;
            }
            just_taken = true;
            // Taking an interrupt counts as a step although no instruction ran.
            if (++steps >= kStepLimit) {
                reason = kSliceExitStepLimit;
                break;
            }
            continue;
        }
        const uint32_t cur = pc;
        // Cleared first so that the test after the instruction speaks for this instruction alone.
        g_unsupported_seen = 0;
        uint32_t next = 0;
        const int32_t t = exec_one_fetched(ctx, cur, ram_word(cur), &next);
        g_dirty_ram_insns_run++;
        // A nonzero result means the instruction left its successor in CPUState::pc; otherwise it
        // is in next.
        pc = t ? ctx->pc : next;
        if (g_unsupported_seen) {
            g_unsupported_seen = 0;
            // Going back to cur keeps the unsupported instruction from being skipped, and leaving
            // here comes before any interrupt check could move the pc.
            pc = cur;
            reason = kSliceExitUnsupported;
            break;
        }
        bool taken_here = false;
        // An interrupt that became deliverable through this instruction is taken at its successor,
        // so the instruction is not run twice.
        if (!just_taken && deliverable(ctx)) {
            pc = take_interrupt(ctx, pc);
            just_taken = true;
            taken_here = true;
        }
        ctx->pc = pc;
        if (g_psx_call_bail) {
            reason = kSliceExitBail;
            want_dispatch = taken_here ? 1 : 0;
            break;
        }
        // Straight-line code before any interrupt continues without the address test.
        if (!((t == 0 && !just_taken) || !dispatcher_must_handle(pc))) {
            // Reached only after a control transfer or an earlier interrupt. A loop branching
            // within clean text stays in the slice; a jump to a function entry leaves it.
            reason = kSliceExitDispatch;
            want_dispatch = 1;
            break;
        }
        if (++steps >= kStepLimit) {
            reason = kSliceExitStepLimit;
            break;
        }
    }
    ctx->pc = pc;
    // A load still held in the interpreter's delay must reach the registers before other code
    // reads them.
    dirty_ram_ld_delay_flush(ctx->gpr);
    g_slice_exit_pc = pc;
    g_slice_exit_reason = reason;
    g_slice_exit_iter = steps;
    g_slice_exit_want = want_dispatch;
    g_slice_exit_dispatchable = dispatcher_must_handle(pc) ? 1 : 0;
    g_slice_exit_dirty = dirty_ram_is_dirty(pc & 0x1FFFFFFFu) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(pc) ? 1 : 0;
    g_precise_mode = save_mode;
    g_dirty_interp_active = save_active;
    g_exec_phase = save_phase;
    // Also returned when the first instruction was unsupported; the pc then still equals block_pc.
    return 1;
}

void psx_precise_slice_reset()
{
    // The default of -1 makes the next block that gets past the mode tests read both variables
    // again.
    s = SliceEnv{};
    g_psx_precise_slice = 0;
    g_precise_mode = 0;
    g_slice_fired = 0;
    g_slice_irq_taken = 0;
    g_slice_entry_deliverable = 0;
    g_slice_last_block = g_slice_last_first_pc = g_slice_last_first_insn = 0;
    g_slice_last_committed = g_slice_last_istat = g_slice_last_imask = g_slice_last_sr = 0;
    g_slice_exit_pc = g_slice_exit_reason = g_slice_exit_iter = g_slice_exit_dispatchable = 0;
    g_slice_exit_dirty = g_slice_exit_in_text = g_slice_exit_want = 0;
}
