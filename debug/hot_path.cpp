// hot_path: the two observers on the guest's hottest paths. The call-entry hook runs at every guest
// function entry (the interpreter's calls in this build): the recent-function ring, the per-frame
// call profile, the host-stack guards that stop runaway native recursion before the stack
// overflows, the s-register and call-focus traces of chosen game functions and the function-entry
// ring. The block hook runs at every observed block: the game's display-list experiments, the cycle
// watch and the PC probes (armed from the environment or by a request).
// The core calls each hook only while something it feeds is armed (debug_hooks_update), so a run
// with nothing armed pays one flag test per call. Emulator thread only.
#include "debug/recorders.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_history.h"
#include "debug/diag_rings.h"
#include "runtime/core/cycles.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/threads.h"

namespace {

// The PC-probe lists of the game's opening sequence (physical block addresses).
constexpr uint32_t kProbeDefault[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
constexpr uint32_t kProbeOt[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
constexpr uint32_t kProbeWood[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
constexpr uint32_t kProbeDepth[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
constexpr uint32_t kProbeWoodDl[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};

// Game task functions whose entries the s-register trace records.
constexpr uint32_t kSregFns[] = {0x800171D4, 0x8001A51C, 0x8001A670, 0x8001A774, 0x8001A954, 0x8001CE80,
                                 0x8001DE24, 0x80021C24, 0x80021CC8, 0x800222B8, 0x800223E0, 0x8005B40C};
// Game functions whose calls the call-focus ring records.
constexpr uint32_t kFocusFns[] = {
    0x80028638, 0x80028728, 0x80028794, 0x800287F8, 0x800288C4, 0x80028A74, 0x80028B34, 0x80028CE4,
    0x80028D70, 0x80028EF4, 0x80068AA8, 0x80068DDC, 0x80068E5C, 0x800694FC, 0x80069818, 0x8006995C,
    0x800699D0, 0x80069AC8, 0x80069B4C, 0x80069C98, 0x80069CD0, 0x8006A0C0, 0x8006A128, 0x8006A144,
    0x8006A378, 0x8006A38C, 0x8006A3CC, 0x8006AB4C, 0x8006ACA8, 0x8006ACB8, 0x8006AD74, 0x8006AFF0,
    0x8006B028, 0x8006B080, 0x8006B154, 0x8006B3B8, 0x8006B494};

// Register cache for one thread control block, keyed by tcb. A zero valid marks a free slot, so
// zeroing the whole table empties it.
struct SregLast {
    uint32_t tcb, s[8], valid;
};

// Both fields stay zero when the bounds could not be learned. The call-entry hook then computes a
// depth of 0 and neither floor nor guard test can pass, so the stack guards are simply inactive.
struct StackInfo {
    uintptr_t base, floor; // the host thread's stack: highest address, lowest reserved address
};

// The rings share one scheme: a sequence number that only grows between clears is masked with
// capacity minus one to find the slot, so the capacities must be powers of two. For the two heap
// rings, a non-null pointer is itself the armed flag.
struct HotState {
    // Recent functions and the per-frame call profile ("calls").
    int32_t calls_armed = 0;
    uint32_t recent[kRecentFnCap] = {};
    uint32_t recent_i = 0;
    CeRecord ce[kCeProfileCap] = {};
    // Number of finished frames stored so far, and so the sequence of the slot that the frame
    // being counted will take.
    uint64_t ce_seq = 0;
    uint32_t ce_frame = 0xFFFFFFFFu; // the frame being counted; all ones: none yet
    uint32_t ce_entries = 0, ce_max_kb = 0, ce_max_func = 0;
    // The trip fields are a snapshot taken just before a guard halts the run. ce_profile_json
    // reports them, and they stay zero when no guard has tripped.
    uint64_t trip_base = 0, trip_dealloc = 0, trip_sp = 0;
    uint32_t trip_kb = 0, trip_frame = 0, recursion_func = 0;
    int32_t guard_kb = -2; // PSX_STACK_GUARD_KB: -2 not read yet, -1 unset
    // One-shot request for the synthetic recursion; the call-entry hook clears it before it starts
    // recursing.
    int32_t synth_armed = 0;
    StackInfo main_stack = {};
    bool main_stack_known = false;
    // Entries that got past the quiet check, those among them without a CPU state, and those that
    // the function trace actually recorded.
    uint64_t direct_seen = 0, direct_no_cpu = 0, direct_filtered = 0;
    // s-register trace (kSregCap records) and call focus (kCallFocusCap), heap while armed.
    SregRecord *sreg = nullptr;
    uint64_t sreg_seq = 0;
    SregLast sreg_last[32] = {};
    CallFocusRecord *focus = nullptr;
    uint64_t focus_seq = 0;
    // Cycle watch.
    CycWatchState cyc = {0, 0, 0, 0, 0, 0, 0, 16, 0, 0xFFFFFFFFu, ~uint64_t(0)};
    // The size must match the mask of 1023 in hot_cyc_watch_step and the upper limit of 1024 on
    // max_hits. With that limit a run of hits fills the ring without wrapping.
    CycWatchHit cyc_ring[1024] = {};
    // PC probes.
    PcProbeState probe = {0, 0, 0, 32};
    PcProbeSlot slots[kPcProbeSlots] = {};
    PcProbeSample samples[kPcProbeSamples] = {};
    // Display-list experiments (PSX_VORN_WOOD_CLEAR80, PSX_VORN_SIB_OT_LIFT); -1 / 0 until read.
    int32_t wood_clear80 = -1;
    int32_t sib_ot_lift = 0;
    int32_t sib_ot_lift_read = 0;
    // The last value written by the lift, kept so that an already lifted pointer is recognised.
    uint32_t sib_last_a3 = 0;
};

// constinit makes the compiler prove that this is initialised at build time, so a hook called
// early cannot meet half-constructed state.
constinit HotState s;

// Read by the samplers' threads as well: relaxed atomics, so a sample sees a whole value.
std::atomic<uint32_t> last_fn_entry{0};
// Holds the physical address, with the segment bits masked off, whereas last_fn_entry keeps the
// address as the caller passed it.
std::atomic<uint32_t> last_block{0};

inline uint32_t reg(int i) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[i] : 0; }

// The running thread's stack: a guest fiber's own, else the main thread's (asked once).
StackInfo current_stack()
{
    const PsxFiberStackBounds fb = psx_fiber_stack_bounds();
    // A nonzero upper bound means that a guest fiber is running. Its bounds must be asked for on
    // each call, because the fiber can change between calls; only the main stack is cached.
    if (fb.hi)
        return StackInfo{fb.hi, fb.lo};
    // The flag goes up before the query, so a failed query is not repeated on this hot path; the
    // zero bounds then stay for the rest of the run.
    if (!s.main_stack_known) {
        s.main_stack_known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            // pthread_attr_getstack reports the lowest address and the size, so the upper end that
            // serves as base is their sum.
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                s.main_stack = StackInfo{uintptr_t(addr) + size, uintptr_t(addr)};
            pthread_attr_destroy(&attr);
        }
    }
    return s.main_stack;
}

// Must run before psx_fatal_halt, so that the function, bounds and depth are already in place for
// whatever is reported during the halt.
void trip(uint32_t func, const StackInfo &st, uintptr_t sp, uint32_t kb)
{
    s.recursion_func = func;
    s.trip_base = st.base;
    s.trip_dealloc = st.floor;
    s.trip_sp = sp;
    s.trip_kb = kb;
    s.trip_frame = s_frame_count;
}

// Always true; the compiler cannot see it, so the recursion is not folded away or refused.
volatile bool s_synth_go_on = true;

// Each level goes through the real call-entry hook, so the recursion tests the same guard that
// real calls meet. There is no other stop condition: the depth argument is just passed on, and the
// end comes when a guard halts the run.
[[gnu::noinline]] void synth_recurse(uint32_t depth)
{
    debug_server_log_call_entry(0x8000DEADu);
    if (s_synth_go_on)
        synth_recurse(depth + 1);
    // Keeps the call from becoming a jump, so each level takes stack as guest recursion would.
    asm volatile("" ::: "memory");
}

bool in_list(const uint32_t *list, size_t n, uint32_t a)
{
    for (size_t i = 0; i < n; ++i)
        if (list[i] == a)
            return true;
    return false;
}

// Records the saved registers at entry to a listed task function, together with what they were at
// the last recorded entry under the same control block. The caller has checked that debug_cpu_ptr
// is set and the ring exists.
void sreg_trace(uint32_t addr)
{
    // The word at offset 0x108 must lie wholly inside guest RAM before it is read.
    if (g_psx_ram_size < 4 + 0x108)
        return;
    // The control block is reached in two steps: this word points to a block whose first word is
    // the pointer to the running thread's control block. Zero means the guest has not set it up
    // yet.
    const uint32_t pcb = debug_guest_word(0x80000108u);
    if (!pcb)
        return;
    const uint32_t tcb = debug_guest_word(pcb);
    // Accepts control blocks in the one 4 KB page at physical 0xE000. For example 0x8000E0C0 masks
    // to 0xE000 and passes, while 0x8000F000 gives 0xF000 and is ignored.
    if (((tcb & 0x1FFFFFFFu) & 0x1FFFF000u) != 0xE000u || !in_list(kSregFns, sizeof kSregFns / 4, addr))
        return;
    // The control block's cache record: its match, or the first free one, or one by its address.
    SregLast *rec = nullptr, *free_rec = nullptr;
    // The scan goes on after a free slot is found, because the matching record may lie further
    // along; stopping early would create a second record for the same block.
    for (SregLast &l : s.sreg_last) {
        if (l.valid && l.tcb == tcb) {
            rec = &l;
            break;
        }
        if (!l.valid && !free_rec)
            free_rec = &l;
    }
    // Taken before a slot is claimed below, since rec is non-null afterwards in either case.
    bool seen = rec != nullptr;
    if (!rec) {
        // With 32 valid records and no match, the low five bits of the address choose the one to
        // replace. Its old registers are wiped, so the new block's prev_s values read as zero.
        rec = free_rec ? free_rec : &s.sreg_last[tcb & 31];
        *rec = SregLast{};
        rec->valid = 1;
        rec->tcb = tcb;
    }
    SregRecord &r = s.sreg[s.sreg_seq & (kSregCap - 1)];
    r = SregRecord{};
    r.seq = s.sreg_seq++;
    r.tcb = tcb;
    r.func = addr;
    r.ra = reg(31);
    const uint32_t sp = reg(29);
    r.sp = sp;
    bool same = seen;
    // Registers 16 to 23 are s0 to s7. A single difference clears same, and a first sighting
    // starts with it false.
    for (int i = 0; i < 8; ++i) {
        r.s[i] = reg(16 + i);
        same = same && rec->s[i] == r.s[i];
    }
    // The previous values must be copied before the cache is refreshed at the end. Four of the
    // eight are kept in the record.
    for (int i = 0; i < 4; ++i) {
        r.prev_s[i] = rec->s[i];
        r.a[i] = reg(4 + i);
    }
    r.stk10 = debug_guest_word(sp + 0x10);
    r.stk14 = debug_guest_word(sp + 0x14);
    r.stk18 = debug_guest_word(sp + 0x18);
    r.stk1c = debug_guest_word(sp + 0x1C);
    r.stk20 = debug_guest_word(sp + 0x20);
    r.stk28 = debug_guest_word(sp + 0x28);
    r.stk40 = debug_guest_word(sp + 0x40);
    r.task_ptr = debug_guest_word(0x1F8001D4u);
    // The task's fields are read just when the pointer is nonzero; otherwise they keep the zeros
    // of the fresh record.
    if (r.task_ptr) {
        r.task_state = debug_guest_word(r.task_ptr);
        r.task_mode = debug_guest_half(r.task_ptr + 0x48);
        r.task_submode = debug_guest_half(r.task_ptr + 0x4A);
    }
    r.frame = s_frame_count;
    // 4 means that the eight registers equal those of the block's last recorded entry; 6 means
    // that something changed or that the block was not in the cache.
    r.reason = same ? 4 : 6;
    std::memcpy(rec->s, r.s, sizeof rec->s);
}

// Records arguments, temporaries and stack words at entry to a listed function and, where the
// function's object can be told, a set of that object's fields. Needs a valid debug_cpu_ptr, which
// the call-entry hook has checked.
void call_focus(uint32_t addr)
{
    if (!in_list(kFocusFns, sizeof kFocusFns / 4, addr))
        return;
    CallFocusRecord &r = s.focus[s.focus_seq & (kCallFocusCap - 1)];
    r = CallFocusRecord{};
    r.seq = s.focus_seq++;
    const uint32_t sp = reg(29);
    r.func = addr;
    r.ra = reg(31);
    r.pc = debug_cpu_ptr->pc;
    r.frame = s_frame_count;
    r.sp = sp;
    r.v0 = reg(2);
    r.v1 = reg(3);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.t0 = reg(8);
    r.t1 = reg(9);
    r.s0 = reg(16);
    r.s1 = reg(17);
    r.s2 = reg(18);
    r.s3 = reg(19);
    r.stk10 = debug_guest_word(sp + 0x10);
    r.stk14 = debug_guest_word(sp + 0x14);
    r.stk18 = debug_guest_word(sp + 0x18);
    r.stk20 = debug_guest_word(sp + 0x20);
    r.stk40 = debug_guest_word(sp + 0x40);
    uint32_t obj = 0;
    // These three functions get no object pointer: the low byte of a0 picks one of two fixed
    // objects. A low byte of 0x0F selects 0x8009B3A0, and 0x10 selects 0x8009B490. Most later
    // listed functions carry the object itself in a0.
    if (addr == 0x80068AA8u || addr == 0x80068DDCu || addr == 0x80068E5Cu)
        obj = (r.a0 & 0xFF) < 16 ? 0x8009B3A0u : 0x8009B490u;
    else if (addr >= 0x800694FCu && addr != 0x8006AFF0u && addr != 0x8006B028u)
        obj = r.a0;
    // a0 may hold something else, so the object must fall within physical 0x9B300 to 0x9B6FF.
    // Otherwise the record stands with its object fields at zero.
    const uint32_t phys = obj & 0x1FFFFFFFu;
    if (!obj || phys < 0x9B300u || phys > 0x9B6FFu)
        return;
    r.obj = obj;
    r.obj10 = debug_guest_word(obj + 0x10);
    r.obj14 = debug_guest_word(obj + 0x14);
    r.obj18 = debug_guest_word(obj + 0x18);
    r.obj30 = debug_guest_word(obj + 0x30);
    // Two bytes are read through this pointer. Comparing against the RAM size minus one keeps the
    // second byte inside RAM as well.
    if ((r.obj30 & 0x1FFFFFFFu) < g_psx_ram_size - 1) {
        r.obj30_0 = debug_guest_byte(r.obj30);
        r.obj30_1 = debug_guest_byte(r.obj30 + 1);
    }
    r.obj34 = debug_guest_byte(obj + 0x34);
    r.obj35 = debug_guest_byte(obj + 0x35);
    r.obj36 = debug_guest_byte(obj + 0x36);
    r.obj37 = debug_guest_byte(obj + 0x37);
    r.obj38 = debug_guest_byte(obj + 0x38);
    r.obj3c = debug_guest_word(obj + 0x3C);
    r.obj40 = debug_guest_word(obj + 0x40);
    r.obj44 = debug_guest_byte(obj + 0x44);
    r.obj45 = debug_guest_byte(obj + 0x45);
    r.obj46 = debug_guest_byte(obj + 0x46);
    r.obj49 = debug_guest_byte(obj + 0x49);
    r.obj4a = debug_guest_byte(obj + 0x4A);
    r.obj50 = debug_guest_byte(obj + 0x50);
    r.obje0 = debug_guest_byte(obj + 0xE0);
    r.obje3 = debug_guest_byte(obj + 0xE3);
    r.obje4 = debug_guest_byte(obj + 0xE4);
    r.obje5 = debug_guest_byte(obj + 0xE5);
    // Joins two bytes with the low one first: 0x34 followed by 0x12 gives 0x1234.
    r.obje6 = debug_guest_byte(obj + 0xE6) | debug_guest_byte(obj + 0xE7) << 8;
    r.obje8 = debug_guest_byte(obj + 0xE8);
    r.obje9 = debug_guest_byte(obj + 0xE9);
    r.objea = debug_guest_byte(obj + 0xEA);
}

// Looks at the first character alone: unset, empty, "0" and "01" are off, while "1" and "yes" are
// on.
bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// The game's display-list experiments on its opening sequence (each reads its switch once).
void display_list_experiments(uint32_t p)
{
    // The caller must have checked debug_cpu_ptr, which is dereferenced right below. Two of the
    // cases change guest state, one in memory and one in a register; the others just pass on
    // pointers they find.
    const DebugMachineSources &src = debug_machine_sources();
    const uint32_t *g = debug_cpu_ptr->gpr;
    if (p == 0x6AB3Cu) {
        // Covers a switch that hot_path_start found off: that function leaves -1 in place, and the
        // first visit to this block settles it at 0 or 1.
        if (s.wood_clear80 < 0) {
            s.wood_clear80 = env_on("PSX_VORN_WOOD_CLEAR80") ? 1 : 0;
            if (s.wood_clear80)
                std::printf("velmorath: PSX_VORN_WOOD_CLEAR80 enabled\n");
        }
        if (s.wood_clear80 && g[6]) {
            const uint32_t w = debug_guest_word(g[6] + 184);
            // Guest memory is written just when the bit is set, so visits that find it already
            // clear cause no store.
            if (w & 0x80u)
                psx_host_write_word(g[6] + 184, w & ~0x80u);
        }
    } else if (p == 0x6AAF0u) {
        if (g[31] && debug_guest_word(g[31] + 228))
            src.vorn_note_wood_batch_ot_tagged(debug_guest_word(g[31] + 228), debug_guest_word(g[31] + 8));
    } else if (p == 0x6ACFCu) {
        if (g[6] && debug_guest_word(g[6] + 228))
            src.vorn_note_wood_batch_ot(debug_guest_word(g[6] + 228));
    } else if (p == 0x6AD08u) {
        if (g[5])
            src.vorn_note_wood_batch_ot(g[5]);
    } else if (p == 0x69CC4u) {
        if (!s.sib_ot_lift_read) {
            s.sib_ot_lift_read = 1;
            const char *v = std::getenv("PSX_VORN_SIB_OT_LIFT");
            s.sib_ot_lift = (v && *v) ? int32_t(std::strtol(v, nullptr, 10)) : 0;
            if (v && *v)
                std::printf("velmorath: PSX_VORN_SIB_OT_LIFT=%d\n", s.sib_ot_lift);
        }
        // A reference into the CPU state, so the addition changes the register that the guest goes
        // on to use.
        uint32_t &a3 = debug_cpu_ptr->gpr[7];
        // The lift counts words: with a lift of 4, an a3 of 0x80100000 becomes 0x80100010. If the
        // block comes round again with that result still in a3, it is left alone instead of being
        // lifted twice.
        if (s.sib_ot_lift && a3 && a3 != s.sib_last_a3) {
            a3 += uint32_t(s.sib_ot_lift) * 4u;
            s.sib_last_a3 = a3;
        }
    }
}

// The seven values a PC probe samples at block p (the game's ordering-table bookkeeping).
void probe_values(uint32_t p, uint32_t out[7])
{
    // Sampling is not purely passive: several cases below also hand the pointers they find to the
    // vorn_note functions, so arming a probe on those blocks feeds that state too.
    const DebugMachineSources &src = debug_machine_sources();
    const uint32_t *g = debug_cpu_ptr->gpr;
    const uint32_t otz = debug_cpu_ptr->gte_data[7] & 0xFFFFu;
    const uint32_t W = debug_guest_word(0x8008D2ACu);
    // Candidate pointer into the ordering table. Which register or word holds it depends on the
    // block, and the first switch makes that choice.
    uint32_t L;
    switch (p) {
    case 0x23094: L = g[15]; break;
    case 0x441A8:
    case 0x44580: L = g[2]; break;
    case 0x53E10: L = W ? debug_guest_word(W + 5244) : 0; break;
    case 0x6AE34: L = g[11]; break;
    case 0x6A600:
    case 0x6A608: L = 0; break;
    default: L = g[30] ? g[30] : g[2]; break;
    }
    const uint32_t K = debug_guest_word(g[28] + 1236);
    // Sign-extends the low half to 32 bits: 0x0010 stays 0x10, while 0xFFFE becomes 0xFFFFFFFE.
    const uint32_t D16 = uint32_t(int32_t(int16_t(debug_guest_word(g[28] + 1240) & 0xFFFFu)));
    // An index of all ones means that no entry could be derived.
    uint32_t base = 0, index = 0xFFFFFFFFu;
    if (W) {
        // W holds a table of base pointers at offset 6344, and its word at offset 12 says which of
        // them is current.
        base = debug_guest_word(W + 4 * debug_guest_word(W + 12) + 6344);
        // L counts as an entry when it lies at or above the base, at most 0xFFFFF bytes on, and on
        // a word boundary. With L at base + 0x40 the index is 16. Testing the order first keeps
        // the unsigned difference from wrapping.
        if (L && base && L >= base && L - base <= 0xFFFFFu && ((L - base) & 3u) == 0)
            index = (L - base) / 4;
    }
    // General values for a block without a case of its own; the second switch replaces those that
    // mean something else at its block.
    uint32_t t0 = g[8], fp = g[30], v0 = g[2], mode = K, depth = D16, ot_base = base, ot_index = index;
    switch (p) {
    case 0x23094:
        t0 = g[15];
        v0 = index;
        break;
    case 0x440A0:
        t0 = K;
        v0 = D16;
        break;
    case 0x444E8: t0 = g[28]; break;
    case 0x444EC: t0 = g[31]; break;
    case 0x44580: {
        // Takes the largest of the three low halves as signed numbers. Values of -5, 3 and 10 give
        // 10; compared unsigned, -5 would win as 0xFFFB.
        int32_t m = int16_t(debug_cpu_ptr->gte_data[12] & 0xFFFF);
        for (int r = 13; r <= 14; ++r)
            m = std::max<int32_t>(m, int16_t(debug_cpu_ptr->gte_data[r] & 0xFFFF));
        mode = uint32_t(m);
        break;
    }
    case 0x44DA4:
        t0 = debug_guest_word(g[29] + 64) & 0xFFFFu;
        v0 = g[30];
        break;
    case 0x53E10:
        t0 = L;
        v0 = index;
        depth = g[6];
        break;
    case 0x69BB0: {
        t0 = g[5];
        v0 = g[4];
        ot_base = g[5] ? debug_guest_word(g[5] + 244) : 0;
        // Keeps the address from wrapping below zero, as the hint is read 180 bytes before the
        // pointer.
        if (g[5] > 180)
            src.vorn_note_sibling_ot_hint(debug_guest_word(g[5] - 180));
        ot_index = src.vorn_wood_batch_ot();
        // Each tag word must match before the value that belongs to it is read; without the match
        // that value counts as zero.
        const bool code = debug_guest_word(0x800FF398u) == 0x45444F43u;
        const bool glow = debug_guest_word(0x800FF29Cu) == 0x574F4C47u;
        mode = code ? debug_guest_word(0x800FF474u) : 0;
        depth = glow ? debug_guest_word(0x800FF378u) : 0;
        // The first tag wins when its value is nonzero. If that value is zero, a match of the
        // second tag still gets its turn.
        if (code && mode) {
            src.vorn_note_wood_batch_ot_tagged(mode, 0x45444F43u);
        } else if (glow) {
            mode = 0;
            if (depth)
                src.vorn_note_wood_batch_ot_tagged(depth, 0x574F4C47u);
        }
        break;
    }
    case 0x69C34:
    case 0x69CC4:
        t0 = g[7];
        v0 = g[5];
        mode = g[4];
        depth = g[7];
        // Steps back 1023 words from the pointer; a smaller pointer gives 0 rather than wrapping
        // round.
        ot_base = g[7] >= 4092 ? g[7] - 4092 : 0;
        break;
    case 0x6A52C:
        t0 = g[25];
        v0 = g[1];
        depth = g[21];
        break;
    case 0x6AAF0:
        t0 = g[4];
        v0 = g[31];
        // With a null pointer the general values for mode, depth, base and index are kept.
        if (g[31]) {
            mode = debug_guest_word(g[31] + 184);
            depth = debug_guest_word(g[31] + 96);
            ot_base = debug_guest_word(g[31] + 8);
            ot_index = debug_guest_word(g[31] + 228);
            if (ot_index)
                src.vorn_note_wood_batch_ot_tagged(ot_index, ot_base);
        }
        break;
    case 0x6AB58:
        t0 = g[6];
        v0 = g[6] ? debug_guest_word(g[6] + 184) : 0;
        depth = g[31];
        break;
    case 0x6ACE0:
        t0 = g[21];
        v0 = g[6];
        if (g[6]) {
            mode = debug_guest_word(g[6] + 184);
            const uint32_t R = debug_guest_word(g[6] + 200);
            ot_base = R;
            depth = R ? debug_guest_word(R) : 0;
            ot_index = R ? debug_guest_word(R + 4) : 0;
        }
        break;
    case 0x6AE34:
        t0 = g[11];
        depth = otz;
        break;
    case 0x6A600:
    case 0x6A608: {
        const uint32_t A = g[1];
        const uint32_t F = A ? debug_guest_word(A + 44) : 0;
        const uint32_t M = A ? debug_guest_word(A + 56) : 0;
        // The shift leaves the top fifteen bits of F as an explicit index. If they are zero, the
        // GTE's average depth divided by 32 is used: a depth of 0x400 gives index 32, so t0
        // becomes M + 0x80.
        const uint32_t E = (F >> 17) & 0xFFFFu;
        ot_index = E ? E : (otz ? otz >> 5 : 0);
        v0 = g[21];
        mode = M;
        ot_base = M;
        depth = otz;
        t0 = M ? M + 4 * ot_index : 0;
        if (M)
            src.vorn_note_wood_batch_ot(M);
        break;
    }
    default: break;
    }
    // This order is a contract with pc_probe_step, which copies the values by position into the
    // slot and the sample.
    out[0] = t0;
    out[1] = fp;
    out[2] = v0;
    out[3] = mode;
    out[4] = depth;
    out[5] = ot_base;
    out[6] = ot_index;
}

// Slots hold distinct addresses because add_probe refuses duplicates, so the search may stop at
// the first match.
void pc_probe_step(uint32_t p)
{
    for (int32_t i = 0; i < s.probe.n; ++i) {
        PcProbeSlot &slot = s.slots[i];
        if (slot.pc != p)
            continue;
        // Counted before the CPU check, so visits without a CPU state still show up even though no
        // values are taken.
        ++slot.count;
        if (!debug_cpu_ptr)
            return;
        uint32_t v[7];
        probe_values(p, v);
        slot.t0 = v[0];
        slot.fp = v[1];
        slot.v0 = v[2];
        slot.mode = v[3];
        slot.depth = v[4];
        slot.ot_base = v[5];
        slot.ot_index = v[6];
        slot.frame = s_frame_count;
        ++(v[0] ? slot.t0_nonzero : slot.t0_zero);
        // The sample list keeps the first visits and does not wrap. Once it is full, the slot's
        // latest values and counts still move on.
        if (s.probe.sample_n < kPcProbeSamples && s.probe.sample_n < s.probe.sample_max)
            s.samples[s.probe.sample_n++] = PcProbeSample{p, s_frame_count, v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        return;
    }
}

// Expects an address already masked to physical, since that is what the block hook compares. A
// duplicate, or an address that finds the table full, is dropped without notice.
void add_probe(uint32_t phys)
{
    for (int32_t i = 0; i < s.probe.n; ++i)
        if (s.slots[i].pc == phys)
            return;
    if (s.probe.n >= kPcProbeSlots)
        return;
    s.slots[s.probe.n] = PcProbeSlot{};
    s.slots[s.probe.n++].pc = phys;
}

template <size_t N> void add_list(const uint32_t (&list)[N])
{
    for (uint32_t a : list)
        add_probe(a);
}

} // namespace

uint32_t hot_last_fn_entry() { return last_fn_entry.load(std::memory_order_relaxed); }

uint32_t hot_last_block() { return last_block.load(std::memory_order_relaxed); }

// ---- Call-entry hook ----

void debug_server_log_call_entry(uint32_t addr)
{
    // Calls made during a replay leave no mark here, not even in the recent-function ring.
    if (g_ls_replay_active)
        return;
    last_fn_entry.store(addr, std::memory_order_relaxed);
    // The ring, the frame profile and the guards below run ahead of the quiet check, so they keep
    // working while the recorders further down are paused.
    s.recent[s.recent_i & (kRecentFnCap - 1)] = addr;
    ++s.recent_i;
    const StackInfo st = current_stack();
    // The address of a local stands in for the host stack pointer. Declaring it volatile, and
    // taking its address, keeps it in memory.
    volatile char probe_local = 0;
    const uintptr_t sp = uintptr_t(&probe_local);
    // Whole kilobytes, rounded down: 5000 bytes in use give 4. Zero also covers unknown bounds.
    const uint32_t depth_kb = st.base > sp ? uint32_t((st.base - sp) >> 10) : 0;
    if (s_frame_count == s.ce_frame) {
        ++s.ce_entries;
    } else {
        // The first call in a new frame files the totals of the previous one. Frames without a
        // call get no record, so the frame numbers in the profile may have gaps.
        if (s.ce_frame != 0xFFFFFFFFu) {
            s.ce[s.ce_seq & (kCeProfileCap - 1)] = CeRecord{s.ce_frame, s.ce_entries, s.ce_max_kb, s.ce_max_func};
            ++s.ce_seq;
        }
        s.ce_frame = s_frame_count;
        s.ce_entries = 1;
        s.ce_max_kb = 0;
        s.ce_max_func = 0;
    }
    // Strictly greater, so the function named is the first to reach the frame's deepest whole
    // kilobyte.
    if (depth_kb > s.ce_max_kb) {
        s.ce_max_kb = depth_kb;
        s.ce_max_func = addr;
    }
    if (s.guard_kb == -2) {
        const char *v = std::getenv("PSX_STACK_GUARD_KB");
        s.guard_kb = (v && *v) ? int32_t(std::strtol(v, nullptr, 10)) : -1;
    }
    // Compares bytes rather than the rounded depth_kb, so the trip comes as soon as the configured
    // size is exceeded.
    if (s.guard_kb > 0 && st.base > sp && st.base - sp > uintptr_t(s.guard_kb) * 1024u) {
        trip(addr, st, sp, depth_kb);
        psx_fatal_halt("PSX_STACK_GUARD_KB early trip \xE2\x80\x94 capture the leak structure (see native_stack run-length "
                       "cycle + ce_profile + xprobe)");
    }
    if (st.floor < st.base && st.floor < sp) {
        // A quarter of the stack must remain, and at least 128 KB. An 8 MB stack trips with less
        // than 2 MB left; for a 256 KB stack the quarter is 64 KB, so the minimum applies and it
        // trips below 128 KB.
        uintptr_t limit = (st.base - st.floor) / 4;
        if (limit < 0x20000)
            limit = 0x20000;
        if (sp - st.floor < limit) {
            trip(addr, st, sp, depth_kb);
            psx_fatal_halt("native stack guard tripped \xE2\x80\x94 runaway guest recursion (direct func_X dispatch; "
                           "g_psx_dispatch_depth is blind to it \xE2\x80\x94 see recursion_func + recent_fn ring + the "
                           "dirty_block cycle)");
        }
    }
    if (debug_server_fmv_quiet())
        return;
    // Paired with the end call at the bottom. A return added between the two would leave the
    // suppression on.
    ls_suppress_begin();
    if (s.synth_armed) {
        // Cleared first, because synth_recurse comes back into this function and would otherwise
        // start a fresh recursion at each level.
        s.synth_armed = 0;
        synth_recurse(0);
    }
    hot_cyc_watch_step(addr);
    ++s.direct_seen;
    if (!debug_cpu_ptr) {
        ++s.direct_no_cpu;
    } else {
        card_mgr_trace_record(addr, 0);
        if (s.sreg)
            sreg_trace(addr);
        if (s.focus)
            call_focus(addr);
    }
    if (trace_fn_active()) {
        // The trace applies its own filter and returns nothing, so a change in its total is the
        // sign that this call was recorded.
        const uint64_t before = trace_fn_entry().total;
        trace_fn_note_call_entry(addr);
        if (trace_fn_entry().total != before)
            ++s.direct_filtered;
    }
    ls_suppress_end();
}

void debug_server_log_call_entry_fn(uint32_t addr) { debug_server_log_call_entry(addr); }

void hot_fn_direct_counts(uint64_t *seen, uint64_t *no_cpu, uint64_t *filtered)
{
    *seen = s.direct_seen;
    *no_cpu = s.direct_no_cpu;
    *filtered = s.direct_filtered;
}

void hot_fn_direct_clear() { s.direct_seen = s.direct_no_cpu = s.direct_filtered = 0; }

void debug_server_log_call_entry_cpu(CPUState *) {}

// Nothing recurses yet: the next call entry outside the quiet state does it. The update makes the
// core call the hook even when nothing else is armed.
void debug_server_synth_recurse_arm()
{
    s.synth_armed = 1;
    debug_hooks_update();
}

// ---- Cycle watch ----

void hot_cyc_watch_step(uint32_t addr)
{
    CycWatchState &c = s.cyc;
    if (!c.armed)
        return;
    const uint32_t p = addr & 0x1FFFFFFFu;
    const uint64_t cyc = psx_get_cycle_count();
    // Both hooks feed this function, so a function entry that is also a block start arrives twice
    // with the same address and cycle. It must count once.
    if (p == c.last_phys && cyc == c.last_cycle)
        return;
    c.last_phys = p;
    c.last_cycle = cyc;
    // With an end address the watch times a region: the anchor opens it and the end closes it. An
    // anchor at cycle 1000 and an end at 1450 record 450. Meeting the anchor again inside an open
    // region does not restart the timing.
    if (c.end_phys) {
        if (!c.in_region) {
            if (p == c.anchor_phys) {
                c.in_region = 1;
                c.region_start = cyc;
            }
        } else if (p == c.end_phys) {
            s.cyc_ring[c.hits & 1023] = CycWatchHit{c.hits, p, cyc - c.region_start};
            ++c.hits;
            c.in_region = 0;
            if (c.hits >= c.max_hits) {
                c.armed = 0;
                // The flag and the core's list of watched blocks must change together, or the core
                // would go on stopping at an address no longer wanted.
                debug_hooks_update();
            }
        }
        return;
    }
    // Without an end address each hit stores the absolute cycle count at the anchor rather than a
    // duration.
    if (p != c.anchor_phys)
        return;
    if (c.hits < c.max_hits) {
        s.cyc_ring[c.hits & 1023] = CycWatchHit{c.hits, p, cyc};
        ++c.hits;
    }
    if (c.hits >= c.max_hits) {
        c.armed = 0;
        debug_hooks_update();
    }
}

const CycWatchState &hot_cyc_watch(const CycWatchHit **ring)
{
    *ring = s.cyc_ring;
    return s.cyc;
}

void hot_cyc_watch_arm(uint32_t anchor, uint32_t end, int64_t max_hits)
{
    CycWatchState &c = s.cyc;
    c.armed = 0;
    c.anchor_raw = anchor;
    c.anchor_phys = anchor & 0x1FFFFFFFu;
    c.end_raw = end;
    // Zero here, which includes an address that masks to zero, selects the single-address mode.
    c.end_phys = end & 0x1FFFFFFFu;
    c.in_region = 0;
    c.region_start = 0;
    // Limits the count to 1 to 1024: 0 and negative numbers become 1, and 5000 becomes 1024, the
    // size of the ring.
    c.max_hits = uint32_t(max_hits < 2 ? 1 : max_hits > 1024 ? 1024 : max_hits);
    c.hits = 0;
    // A masked address has at most 29 bits and cannot equal all ones, so the duplicate test cannot
    // swallow the first visit.
    c.last_phys = 0xFFFFFFFFu;
    c.last_cycle = ~uint64_t(0);
    std::memset(s.cyc_ring, 0, sizeof s.cyc_ring);
    c.armed = 1;
    debug_hooks_update();
}

void hot_cyc_watch_clear()
{
    CycWatchState &c = s.cyc;
    c.armed = 0;
    c.hits = 0;
    c.anchor_raw = c.anchor_phys = c.end_raw = c.end_phys = 0;
    c.in_region = 0;
    c.region_start = 0;
    std::memset(s.cyc_ring, 0, sizeof s.cyc_ring);
    debug_hooks_update();
}

void hot_cyc_watch_arm_from_env()
{
    // Takes "anchor" or "anchor-end". Base 0 lets the prefix decide, so addresses in hexadecimal
    // need their 0x; a text that does not start with a number arms nothing.
    const char *v = std::getenv("PSX_CYC_WATCH");
    if (!v || !*v)
        return;
    char *end = nullptr;
    const unsigned long long anchor = std::strtoull(v, &end, 0);
    if (end == v)
        return;
    unsigned long long region_end = 0;
    if (*end == '-')
        region_end = std::strtoull(end + 1, nullptr, 0);
    int64_t n = 16;
    if (const char *m = std::getenv("PSX_CYC_WATCH_N"); m && *m)
        n = std::strtoll(m, nullptr, 0);
    hot_cyc_watch_arm(uint32_t(anchor), uint32_t(region_end), n);
    std::printf("velmorath: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", uint32_t(anchor),
                uint32_t(region_end), s.cyc.max_hits);
}

// ---- Block hook ----

void debug_server_cyc_observe(uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    last_block.store(p, std::memory_order_relaxed);
    if (debug_server_fmv_quiet())
        return;
    // The experiments go before the probes, so a probe on block 0x69CC4 samples a3 after it has
    // been lifted.
    if (debug_cpu_ptr)
        display_list_experiments(p);
    hot_cyc_watch_step(p);
    if (s.probe.armed && s.probe.n > 0)
        pc_probe_step(p);
    ls_at_leader(p, debug_cpu_ptr);
}

// ---- PC probes ----

const PcProbeState &pc_probe_state(const PcProbeSlot **slots, const PcProbeSample **samples)
{
    *slots = s.slots;
    *samples = s.samples;
    return s.probe;
}

// Leaves the probes disarmed and empty. Arming is a sequence: this reset, then the lists, then
// pc_probe_finish_arming, which is what makes the core stop at the blocks.
void pc_probe_reset(int32_t sample_max)
{
    s.probe = PcProbeState{0, 0, 0, sample_max < 1 ? 1 : sample_max > kPcProbeSamples ? kPcProbeSamples : sample_max};
    std::memset(s.slots, 0, sizeof s.slots);
    std::memset(s.samples, 0, sizeof s.samples);
    debug_hooks_update();
}

void pc_probe_parse_list(const char *text)
{
    if (!text || !*text)
        return;
    char buf[512];
    // strtok_r writes into its text, so a copy is split. Text beyond 511 characters is cut off.
    std::snprintf(buf, sizeof buf, "%s", text);
    char *save = nullptr;
    for (char *tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save)) {
        // strtoull takes a sign after any white space and negates in unsigned arithmetic: "-4" would
        // arm 0x1FFFFFFC. A signed token is no address.
        const char *digits = tok;
        while (std::isspace(static_cast<unsigned char>(*digits)))
            ++digits;
        if (*digits == '-' || *digits == '+')
            continue;
        const uint32_t v = uint32_t(std::strtoull(digits, nullptr, 0));
        // Drops address zero and also words that are no number, for which strtoull returns 0.
        if ((v & 0x1FFFFFFFu) == 0)
            continue;
        add_probe(v & 0x1FFFFFFFu);
    }
}

// Adds to the probes already there and does not arm them. 0 adds nothing, so a caller can use a
// list of its own; 1 and unknown numbers take the default list.
void pc_probe_arm_list(int64_t which)
{
    switch (which) {
    case 0: break;
    case 2: add_list(kProbeOt); break;
    case 3: add_list(kProbeWood); break;
    case 4: add_list(kProbeDepth); break;
    case 5: add_list(kProbeWoodDl); break;
    default: add_list(kProbeDefault); break;
    }
}

int32_t pc_probe_finish_arming()
{
    s.probe.armed = s.probe.n > 0 ? 1 : 0;
    debug_hooks_update();
    return s.probe.n;
}

void pc_probe_arm_from_env()
{
    const char *intro = std::getenv("PSX_VORN_INTRO_PROBE");
    const char *list = std::getenv("PSX_PC_PROBE");
    const bool intro_on = intro && intro[0] && intro[0] != '0';
    const bool list_on = list && list[0];
    if (!intro_on && !list_on)
        return;
    pc_probe_reset(48);
    if (intro_on) {
        const int64_t which = std::strtoll(intro, nullptr, 0);
        // The switch is on by now, so values outside 2 to 5, such as 1, 9 or a word, fall back to
        // the default list. The explicit list below is then added to it.
        pc_probe_arm_list(which >= 2 && which <= 5 ? which : 1);
    }
    if (list_on)
        pc_probe_parse_list(list);
    if (pc_probe_finish_arming() > 0)
        std::printf("velmorath: pc_probe armed (%d pcs)\n", s.probe.n);
}

// ---- Rings and profile ----

uint32_t hot_recent_fn(const uint32_t **slots)
{
    *slots = s.recent;
    return s.recent_i;
}

RingView<SregRecord> hot_sreg() { return RingView<SregRecord>{s.sreg, s.sreg_seq, 0}; }
RingView<CallFocusRecord> hot_call_focus() { return RingView<CallFocusRecord>{s.focus, s.focus_seq, 0}; }

// Empties the trace but leaves it armed, by swapping in a fresh zeroed ring. If that allocation
// fails, the pointer is null and the trace is thereby disarmed, which the update at the end passes
// on to the core.
void hot_sreg_clear()
{
    s.sreg_seq = 0;
    std::memset(s.sreg_last, 0, sizeof s.sreg_last);
    if (s.sreg) {
        std::free(s.sreg);
        s.sreg = static_cast<SregRecord *>(std::calloc(kSregCap, sizeof(SregRecord)));
    }
    debug_hooks_update();
}

void hot_call_focus_clear()
{
    s.focus_seq = 0;
    if (s.focus) {
        std::free(s.focus);
        s.focus = static_cast<CallFocusRecord *>(std::calloc(kCallFocusCap, sizeof(CallFocusRecord)));
    }
    debug_hooks_update();
}

// An existing ring and its records are kept when the trace is already armed. Returns false if the
// memory could not be had.
bool hot_sreg_arm()
{
    if (!s.sreg)
        s.sreg = static_cast<SregRecord *>(std::calloc(kSregCap, sizeof(SregRecord)));
    debug_hooks_update();
    return s.sreg != nullptr;
}

bool hot_call_focus_arm()
{
    if (!s.focus)
        s.focus = static_cast<CallFocusRecord *>(std::calloc(kCallFocusCap, sizeof(CallFocusRecord)));
    debug_hooks_update();
    return s.focus != nullptr;
}

// Cannot fail, as its rings are part of the static state. The flag just makes the core call the
// hook; the ring and the profile are filled whenever the hook runs, whatever armed it.
bool hot_calls_arm()
{
    s.calls_armed = 1;
    debug_hooks_update();
    return true;
}

void hot_calls_disarm()
{
    s.calls_armed = 0;
    debug_hooks_update();
}

int32_t hot_calls_armed() { return s.calls_armed; }

uint32_t hot_recursion_func() { return s.recursion_func; }

// Writes the profile as JSON, oldest frame first, and returns the length without the terminator.
// Emulator state is touched, since the open frame is put into the ring.
size_t ce_profile_json(char *buf, size_t size)
{
    if (!buf || !size)
        return 0;
    const bool counting = s.ce_frame != 0xFFFFFFFFu;
    // The unfinished frame goes into the next slot without advancing ce_seq, so the hook
    // overwrites it with the final totals when the frame ends.
    if (counting)
        s.ce[s.ce_seq & (kCeProfileCap - 1)] = CeRecord{s.ce_frame, s.ce_entries, s.ce_max_kb, s.ce_max_func};
    int n = std::snprintf(buf, size,
                          "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                          "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[",
                          s.ce_frame, s.ce_entries, s.ce_max_kb, s.trip_frame, s.trip_kb, (unsigned long long)s.trip_base,
                          (unsigned long long)s.trip_dealloc, (unsigned long long)s.trip_sp);
    // snprintf returns the length it wanted, not what it wrote, so the position is held within the
    // buffer.
    size_t pos = n > 0 ? std::min(size_t(n), size - 1) : 0;
    uint64_t count = s.ce_seq + (counting ? 1 : 0);
    if (count > kCeProfileCap)
        count = kCeProfileCap;
    const uint64_t last = s.ce_seq + (counting ? 1 : 0);
    for (uint64_t q = last - count; q < last; ++q) {
        // 96 bytes hold the longest entry, the closing brackets and the terminator. When less is
        // left the loop stops, so a small buffer loses the newest frames but still ends as valid
        // JSON.
        if (size - pos < 96)
            break;
        const CeRecord &r = s.ce[q & (kCeProfileCap - 1)];
        n = std::snprintf(buf + pos, size - pos, "%s{\"f\":%u,\"e\":%u,\"mkb\":%u,\"mf\":\"0x%08X\"}",
                          q == last - count ? "" : ",", r.frame, r.entries, r.max_kb, r.max_func);
        if (n > 0)
            pos += std::min(size_t(n), size - 1 - pos);
    }
    n = std::snprintf(buf + pos, size - pos, "]}");
    if (n > 0)
        pos += std::min(size_t(n), size - 1 - pos);
    return pos;
}

// ---- Which hooks the core calls ----

void debug_hooks_update()
{
    // Rebuilt from the whole state on each call, so code that arms or disarms something has to
    // call this function afterwards. A guard_kb still at -2 does not count as set.
    g_debug_call_entry_on = (s.calls_armed || s.sreg || s.focus || s.cyc.armed || s.synth_armed || s.guard_kb > 0 ||
                             trace_fn_active() || trace_card_mgr().records)
                                ? 1
                                : 0;
    // The block addresses the block hook acts on, so that the interpreter's fast form stops there.
    uint32_t watch[kPsxBlockWatchMax];
    // The cycle watch goes in first and takes at most two places; the probes and the experiments
    // share what is left up to the limit.
    int32_t n = 0;
    if (s.cyc.armed) {
        watch[n++] = s.cyc.anchor_phys;
        if (s.cyc.end_phys)
            watch[n++] = s.cyc.end_phys;
    }
    for (int32_t i = 0; s.probe.armed && i < s.probe.n && n < kPsxBlockWatchMax; ++i)
        watch[n++] = s.slots[i].pc;
    if (s.wood_clear80 > 0 && n < kPsxBlockWatchMax)
        watch[n++] = 0x6AB3Cu;
    if (s.sib_ot_lift && n < kPsxBlockWatchMax)
        watch[n++] = 0x69CC4u;
    psx_block_watch_set(watch, n);
    g_debug_cyc_observe_on = n > 0 ? 1 : 0;
    psx_machine_observe_stores(kPsxStoreObserveDebug, debug_history_active() || trace_rings_want_stores());
}

void hot_path_start()
{
    // The guard and the experiments' switches are read now so that a run that sets them has its
    // hooks called from the first instruction on.
    if (s.guard_kb == -2) {
        // This cannot wait for the hook's own reading: with nothing else armed the flag would stay
        // off, the hook would not be called and the guard would not start.
        const char *v = std::getenv("PSX_STACK_GUARD_KB");
        s.guard_kb = (v && *v) ? int32_t(std::strtol(v, nullptr, 10)) : -1;
    }
    if (s.wood_clear80 < 0 && env_on("PSX_VORN_WOOD_CLEAR80")) {
        s.wood_clear80 = 1;
        std::printf("velmorath: PSX_VORN_WOOD_CLEAR80 enabled\n");
    }
    if (!s.sib_ot_lift_read) {
        const char *v = std::getenv("PSX_VORN_SIB_OT_LIFT");
        s.sib_ot_lift_read = 1;
        s.sib_ot_lift = (v && *v) ? int32_t(std::strtol(v, nullptr, 10)) : 0;
        if (v && *v)
            std::printf("velmorath: PSX_VORN_SIB_OT_LIFT=%d\n", s.sib_ot_lift);
    }
    debug_hooks_update();
}

// ---- The registry's entries for the hot-path rings ----

namespace {

// Unlike hot_sreg_clear, this leaves no ring behind, and the null pointer stops the recording. The
// register cache goes too, so a later arming starts with no block seen.
void disarm_sreg()
{
    std::free(s.sreg);
    s.sreg = nullptr;
    s.sreg_seq = 0;
    std::memset(s.sreg_last, 0, sizeof s.sreg_last);
    debug_hooks_update();
}
uint64_t sreg_bytes() { return s.sreg ? uint64_t(kSregCap) * sizeof(SregRecord) : 0; }

void disarm_focus()
{
    std::free(s.focus);
    s.focus = nullptr;
    s.focus_seq = 0;
    debug_hooks_update();
}
uint64_t focus_bytes() { return s.focus ? uint64_t(kCallFocusCap) * sizeof(CallFocusRecord) : 0; }

// This memory is static and exists either way; it is reported as in use while the ring is armed.
uint64_t calls_bytes() { return s.calls_armed ? sizeof s.recent + sizeof s.ce : 0; }

// Each row gives the request name, then how to arm, disarm and measure the ring. The disarm
// functions free the heap rings, whereas the one for "calls" just drops its flag and keeps the
// contents.
constexpr DiagRing kHotRings[] = {
    {"calls", hot_calls_arm, hot_calls_disarm, calls_bytes},
    {"sreg", hot_sreg_arm, disarm_sreg, sreg_bytes},
    {"call_focus", hot_call_focus_arm, disarm_focus, focus_bytes},
};

} // namespace

const DiagRing *hot_diag_rings(int32_t *count)
{
    *count = int32_t(sizeof kHotRings / sizeof kHotRings[0]);
    // The table is constant with static lifetime, so the caller may keep the pointer and must not
    // free it.
    return kHotRings;
}
