// bios_hle: the B0 event calls on the host, boot skip, and the call ring. The EvCB array is read
// through the bus and every handle index is bounded by the array's entry count, so a bad handle from
// the guest never reaches memory outside the array. Main thread only.
#include "runtime/core/bios_hle.h"

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"

namespace {

// Answers BIOS event calls on the host by editing the guest's event control blocks, and can skip
// the boot shell. psx_bios_hle_configure checks the active image's anchors and installs
// bios_hle_dispatch as the dispatcher's hook, so an image must be activated first. The hook finds
// the EvCB array through kernel pointers, runs a handler that takes arguments from a0-a3 and
// leaves its result in v0, then charges cycles. Calls it does not handle return 0 and go on to the
// BIOS. Both kinds pass through hle_record, which folds repeats together.
constexpr uint32_t kEvcbSize = 28;
constexpr uint32_t kEvFree = 0, kEvDisabled = 0x1000, kEvEnabled = 0x2000, kEvOccurred = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeMark = 0x2000;
// How many of the latest records a new call is compared with before it gets a slot of its own.
constexpr uint32_t kCoalesceWindow = 8;

struct HleState {
    int32_t call_hle_on;   // the kernel-call tier is on
    int32_t boot_skip_on;  // boot skip is on
    uint8_t shell_skipped; // the shell entry has been skipped once
    uint64_t seq;          // next call record
    PsxHleCallRecord ring[kHleRingSize];
};

HleState s = {};

// An entry is seven words; those used here are 0 class, 1 status, 2 spec, 3 mode and 4 function.
uint32_t evcb_word(CPUState *st, uint32_t array, uint32_t index, uint32_t word)
{
    return st->read_word(array + index * kEvcbSize + word * 4);
}

void set_evcb_word(CPUState *st, uint32_t array, uint32_t index, uint32_t word, uint32_t v)
{
    st->write_word(array + index * kEvcbSize + word * 4, v);
}

// The process block pointer is checked against the 8 MB RAM window before it is followed; 0 stands
// for no thread. The value is used only in call records.
uint32_t current_tcb(CPUState *st)
{
    const uint32_t pcb = st->read_word(0xA0000108u);
    if ((pcb & 0x1FFFFFFFu) >= 0x800000u || pcb == 0)
        return 0;
    return st->read_word(pcb);
}

// DeliverEvent: every enabled EvCB of (class, spec) fires: a call-mode one runs its function as a
// guest call that returns into the kernel's DeliverEvent, a mark-mode one becomes "occurred".
uint32_t deliver_event(CPUState *st, uint32_t array, uint32_t n)
{
    // Read once up front, because a callback run below may overwrite a0 and a1 while the search is
    // still going.
    const uint32_t cls = st->gpr[4];
    const uint32_t spec = st->gpr[5];
    const uint32_t ret = psx_bios_image.deliver_event_ret;
    for (uint32_t i = 0; i < n; ++i) {
        if (evcb_word(st, array, i, 1) != kEvEnabled || evcb_word(st, array, i, 0) != cls ||
            evcb_word(st, array, i, 2) != spec)
            continue;
        const uint32_t mode = evcb_word(st, array, i, 3);
        const uint32_t fn = evcb_word(st, array, i, 4);
        if (mode == kModeCall && fn != 0 && ret != 0) {
            // The callback needs ra to hold the kernel's return point, so the caller's ra and the
            // phase are put back afterwards for the next entry and for the hook's return.
            const uint32_t saved_ra = st->gpr[31];
            const int32_t saved_phase = g_exec_phase;
            st->gpr[31] = ret;
            g_exec_phase = 3;
            psx_dispatch_call(st, fn, ret);
            st->gpr[31] = saved_ra;
            g_exec_phase = saved_phase;
        } else if (mode == kModeMark) {
            // An occurred event is no longer enabled, so it is not marked again until test_event
            // or an enable call resets it.
            set_evcb_word(st, array, i, 1, kEvOccurred);
        }
    }
    // Set after the loop, since callbacks use v0 too. For 16 entries the charge is 12 * 16 + 36 =
    // 228 cycles.
    st->gpr[2] = 0;
    return 12 * n + 36;
}

// Takes the first free entry and leaves it disabled, so it cannot fire until it is enabled. Slot 3
// returns handle 0xF1000003 and costs 6 * 4 + 40 = 64 cycles. A full array returns 0xFFFFFFFF.
uint32_t open_event(CPUState *st, uint32_t array, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (evcb_word(st, array, i, 1) != kEvFree)
            continue;
        set_evcb_word(st, array, i, 0, st->gpr[4]);
        set_evcb_word(st, array, i, 2, st->gpr[5]);
        set_evcb_word(st, array, i, 3, st->gpr[6]);
        set_evcb_word(st, array, i, 4, st->gpr[7]);
        set_evcb_word(st, array, i, 1, kEvDisabled);
        st->gpr[2] = 0xF1000000u | i;
        return 6 * (i + 1) + 40;
    }
    st->gpr[2] = 0xFFFFFFFFu;
    return 6 * n + 40;
}

uint32_t close_event(CPUState *st, uint32_t array, uint32_t n)
{
    // Only the low 16 bits of the handle select the entry. An index out of range changes nothing,
    // yet the call still returns 1.
    const uint32_t i = st->gpr[4] & 0xFFFFu;
    if (i < n)
        set_evcb_word(st, array, i, 1, kEvFree);
    st->gpr[2] = 1;
    return 36;
}

// Reading consumes the event: an occurred entry returns to enabled and gives 1, so a second test
// gives 0 until it is delivered again.
uint32_t test_event(CPUState *st, uint32_t array, uint32_t n)
{
    const uint32_t i = st->gpr[4] & 0xFFFFu;
    st->gpr[2] = 0;
    if (i < n && evcb_word(st, array, i, 1) == kEvOccurred) {
        set_evcb_word(st, array, i, 1, kEvEnabled);
        st->gpr[2] = 1;
    }
    return 40;
}

} // namespace

// Decides without touching any state. Each feature ends as on, unavailable (wanted but no anchor
// in the image) or neither. The result is zeroed first, so a null plan means all off.
void psx_bios_hle_plan(PsxBiosHlePlanResult *out, const PsxBiosHlePlan *plan)
{
    if (!out)
        return;
    *out = PsxBiosHlePlanResult{};
    if (!plan)
        return;
    if (plan->call_tier_wanted) {
        out->call_tier_on = plan->has_deliver_event_anchor ? 1 : 0;
        out->call_tier_unavailable = plan->has_deliver_event_anchor ? 0 : 1;
    }
    // Wanting the call tier also asks for boot skip unless the opening is to be kept; an explicit
    // boot skip request overrides that. Without permission the skip is neither on nor reported
    // unavailable.
    const bool consider = (plan->call_tier_wanted && !plan->keep_opening) || plan->boot_skip_wanted;
    if (consider && plan->boot_skip_permitted) {
        out->boot_skip_on = plan->has_shell_entry_anchor ? 1 : 0;
        out->boot_skip_unavailable = plan->has_shell_entry_anchor ? 0 : 1;
    }
}

void psx_bios_hle_configure(int32_t call_tier, int32_t boot_skip)
{
    s.call_hle_on = call_tier && psx_bios_image.deliver_event_ret != 0;
    s.boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
    // Each configuration allows one more shell skip.
    s.shell_skipped = 0;
    g_psx_bios_hle_hook = (s.call_hle_on || s.boot_skip_on) ? bios_hle_dispatch : nullptr;
}

int32_t psx_bios_hle_enabled() { return s.call_hle_on; }

int32_t psx_bios_hle_boot_skip_enabled() { return s.boot_skip_on; }

int32_t psx_bios_hle_boot_turbo_active() { return s.boot_skip_on && !fntrace_is_game_started(); }

const char *psx_bios_hle_backend_name() { return s.call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }

void hle_set_event_status(CPUState *state, uint32_t array, uint32_t count, uint32_t status)
{
    const uint32_t i = state->gpr[4] & 0xFFFFu;
    // A free entry stays free. For a used one the new status replaces any other, including
    // occurred.
    if (i < count && evcb_word(state, array, i, 1) != 0)
        set_evcb_word(state, array, i, 1, status);
    state->gpr[2] = 1;
    psx_cpu_charge(40);
}

int bios_hle_dispatch(CPUState *state, uint32_t p)
{
    if (p == 0xA0u || p == 0xC0u) {
        hle_record(p, state->gpr[9], state, 0, 0);
        return 0;
    }
    if (p == 0xB0u) {
        const uint32_t f = state->gpr[9];
        const uint32_t array = state->read_word(0xA0000120u);
        const uint32_t size = state->read_word(0xA0000124u);
        // Accepts 29 to 114,715 bytes, so n is 1 to 4096 and any valid index fits the handle's low
        // 16 bits.
        const bool usable = array != 0 && size > kEvcbSize && size < kEvcbSize * 4097u;
        // Function 0A lies inside the range but is always left to the BIOS.
        if (!s.call_hle_on || !usable || f < 0x07 || f > 0x0D || f == 0x0A) {
            hle_record(0xB0u, f, state, 0, 0);
            return 0;
        }
        const uint32_t n = size / kEvcbSize;
        uint32_t cost = 0;
        switch (f) {
        case 0x07: cost = deliver_event(state, array, n); break;
        case 0x08: cost = open_event(state, array, n); break;
        case 0x09: cost = close_event(state, array, n); break;
        case 0x0B: cost = test_event(state, array, n); break;
        default: hle_set_event_status(state, array, n, f == 0x0C ? kEvEnabled : kEvDisabled); break;
        }
        // The enable and disable path charges its own cycles and leaves cost at 0, so nothing is
        // charged twice.
        if (cost)
            psx_cpu_charge(cost);
        hle_record(0xB0u, f, state, state->gpr[2], 1);
        return 1;
    }
    const uint32_t shell = psx_bios_image.shell_entry_phys;
    if (shell != 0 && p == shell && s.boot_skip_on && !s.shell_skipped && !fntrace_is_game_started()) {
        // The dispatcher resumes at ra with v0 = 0, as though the shell had run and returned.
        s.shell_skipped = 1;
        state->gpr[2] = 0;
        hle_record(shell, 0, state, 0, 2);
        return 1;
    }
    return 0;
}

// Compares everything except cycles and the repeat count. A guest polling two events in turn
// therefore keeps two records with growing counts instead of filling the ring.
void hle_record(uint32_t vector, uint32_t function, CPUState *state, uint32_t result, uint8_t kind)
{
    const uint32_t tcb = current_tcb(state);
    const uint8_t in_exc = psx_get_in_exception() ? 1 : 0;
    const uint64_t now = psx_cycle_count;
    // Early on there are fewer than eight records; the limit keeps s.seq - k from going below
    // zero.
    const uint64_t look = s.seq < kCoalesceWindow ? s.seq : kCoalesceWindow;
    for (uint64_t k = 1; k <= look; ++k) {
        PsxHleCallRecord &r = s.ring[(s.seq - k) % kHleRingSize];
        if (r.vector == vector && r.function == function && r.a0 == state->gpr[4] && r.a1 == state->gpr[5] &&
            r.a2 == state->gpr[6] && r.a3 == state->gpr[7] && r.ra == state->gpr[31] && r.result == result &&
            r.tcb == tcb && r.kind == kind && r.in_exception == in_exc) {
            r.repeat++;
            r.last_cycle = now;
            return;
        }
    }
    // Positional initialisation: the values must follow the field order of PsxHleCallRecord, with
    // repeat starting at 1.
    s.ring[s.seq % kHleRingSize] = PsxHleCallRecord{s.seq, now, now, vector, function, state->gpr[4], state->gpr[5],
                                                    state->gpr[6], state->gpr[7], state->gpr[31], result, 1, tcb,
                                                    kind, in_exc};
    s.seq++;
}

uint64_t psx_hle_ring_seq() { return s.seq; }

const PsxHleCallRecord *psx_hle_ring_entry(uint64_t seq)
{
    // With the counter at 20,000 the oldest record still held is 3,616. The returned pointer leads
    // into the live ring, so later calls can change the record.
    if (seq >= s.seq || s.seq - seq > kHleRingSize)
        return nullptr;
    return &s.ring[seq % kHleRingSize];
}

void psx_bios_hle_reset()
{
    s.call_hle_on = 0;
    s.boot_skip_on = 0;
    s.shell_skipped = 0;
    // Old records stay in memory, but with the counter at 0 psx_hle_ring_entry refuses every
    // sequence number.
    s.seq = 0;
    g_psx_bios_hle_hook = nullptr;
}
