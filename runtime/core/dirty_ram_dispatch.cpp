// dirty_ram_dispatch: the RAM path of the dispatcher and the interpretation loop. In the fast form
// the loop runs straight lines of pre-decoded instructions within one 4 KiB page and finishes only
// their last one; otherwise it reads one RAM word, calls the interpreter and tests a few flags per
// instruction. Dirtiness is asked again only when execution leaves the current page, and interrupts
// are checked at every transfer and at least every 4,096 instructions. The block log (4M records,
// 224 MiB) and the flow log (64K records) record only while armed (dirty_ram_logs_arm).
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/machine_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/core/bios_backend.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interpreter_exec.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/traps.h"
#include "runtime/core/xprobe.h"

int32_t g_dirty_interp_active = 0;
int32_t g_exec_phase = 0;
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_call_unit_depth = 0;
int32_t g_insn_log_frozen = 0;

uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint32_t g_dirty_interp_chain_target = 0;

uint32_t g_dirty_ram_exec_pc_bitmap[kDirtyRamWordBitmapWords];
uint32_t g_dirty_ram_exec_page_bitmap[64];
uint32_t g_dirty_ram_exec_epoch[kDirtyRamPages];
uint32_t g_dirty_ram_dispatch_pc_bitmap[kDirtyRamWordBitmapWords];
uint32_t g_dirty_ram_dispatch_seg_bitmap[3][kDirtyRamSegPlaneWords];

uint64_t g_dirty_ram_block_log_seq = 0;
uint64_t g_dirty_ram_flow_log_seq = 0;
DirtyRamLastUnsupported g_dirty_ram_last_unsupported = {};

uint32_t g_s3_smear_lo = 0, g_s3_smear_hi = 0, g_s3_smear_excl = 0;
uint32_t g_s3_smear_pc = 0, g_s3_smear_insn = 0, g_s3_smear_old = 0, g_s3_smear_new = 0, g_s3_smear_tgt = 0,
         g_s3_smear_frame = 0;
int32_t g_s3_smear_valid = 0;
uint32_t g_ra_load_watch = 0;
uint32_t g_ra_load_snap_gpr[32] = {};
uint32_t g_ra_load_snap_pc = 0, g_ra_load_snap_insn = 0, g_ra_load_snap_ra_before = 0, g_ra_load_snap_srcaddr = 0;
int32_t g_ra_load_snap_valid = 0;
uint32_t g_insn_freeze_addr = 0, g_insn_freeze_nth = 0, g_insn_freeze_count = 0;

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint64_t kInsnGuard = 1000000;
constexpr uint64_t kPumpGap = 4095;
constexpr uint32_t kTableProbes = 128;

struct DispatchState {
    DirtyRamPcRecord table[kDirtyRamPcTableSize]; // address table, open addressing on phys
    DirtyRamBlockLogRecord *block_log;            // kDirtyRamBlockLogSize records; null while unarmed
    DirtyRamFlowLogRecord *flow_log;              // kDirtyRamFlowLogSize records; null while unarmed
    uint64_t last_pump_insns;                     // g_dirty_ram_insns_run at the last interrupt check
    uint32_t entry_poll;                          // entries since the last periodic entry check
    int32_t recursion_limit;                      // PSX_RECURSION_LIMIT (32 or more); 0 = not read
    int32_t entry_poll_on;                        // PSX_DIRTY_ENTRY_POLL: 1 off, 2 on; 0 = not read
    int32_t recursion_tripped;                    // the recursion guard has stopped the program once
};

// Zero-initialised (no initializer), so the 12 MB table is .bss and binaries do not carry it.
DispatchState s;

int32_t recursion_limit()
{
    if (s.recursion_limit == 0) {
        const char *v = std::getenv("PSX_RECURSION_LIMIT");
        long n = (v && *v) ? std::strtol(v, nullptr, 0) : 256;
        if (n < 32)
            n = 32;
        if (n > 0x7FFFFFFF)
            n = 0x7FFFFFFF;
        s.recursion_limit = int32_t(n);
    }
    return s.recursion_limit;
}

bool entry_poll_on()
{
    if (s.entry_poll_on == 0) {
        const char *v = std::getenv("PSX_DIRTY_ENTRY_POLL");
        s.entry_poll_on = (v && v[0] == '0') ? 1 : 2;
    }
    return s.entry_poll_on == 2;
}

inline uint32_t masked_phys(uint32_t a)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    return p < 0x800000u ? (p & g_psx_ram_mask) : p;
}

inline uint32_t ram_word(uint32_t mphys)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((mphys & g_psx_ram_mask) & ~3u), 4);
    return v;
}

inline void set_word_bit(uint32_t *map, uint32_t phys) { map[(phys >> 7) & 0xFFFFu] |= 1u << ((phys >> 2) & 31u); }

DirtyRamPcRecord *table_record(uint32_t pc, uint32_t phys)
{
    const uint32_t h = pc * 227761u;
    for (uint32_t i = 0; i < kTableProbes; ++i) {
        DirtyRamPcRecord &r = s.table[(h + i) & (kDirtyRamPcTableSize - 1)];
        if (r.pc == phys)
            return &r;
        if (r.pc == 0) {
            r.pc = phys;
            return &r;
        }
    }
    return nullptr;
}

void block_log(CPUState *c, uint32_t pc)
{
    if (!s.block_log || g_insn_log_frozen)
        return;
    const uint32_t *r = c->gpr;
    const uint64_t seq = g_dirty_ram_block_log_seq++;
    s.block_log[seq & (kDirtyRamBlockLogSize - 1)] =
        DirtyRamBlockLogRecord{seq, pc, r[31], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[29], s_frame_count};
}

static_assert(offsetof(DirtyRamFlowLogRecord, a3) == offsetof(DirtyRamFlowLogRecord, a0) + 12, "a0..a3 side by side");

// One record per followed transfer, so its write is kept to plain stores after one test.
[[gnu::always_inline]] inline void flow_log(CPUState *c, uint32_t pc, uint32_t target)
{
    DirtyRamFlowLogRecord *ring = s.flow_log;
    if (!ring || g_insn_log_frozen)
        return;
    const uint32_t *r = c->gpr;
    const uint64_t seq = g_dirty_ram_flow_log_seq++;
    DirtyRamFlowLogRecord *rec = ring + (seq & (kDirtyRamFlowLogSize - 1));
    rec->seq = seq;
    rec->pc = pc;
    rec->target = target;
    rec->ra = r[31];
    std::memcpy(&rec->a0, &r[4], 4 * sizeof(uint32_t)); // a0..a3 lie side by side in both
    rec->sp = r[29];
    rec->frame = s_frame_count;
}

// The diagnostic watches after one interpreted instruction.
[[gnu::noinline]] void run_watches(CPUState *c, uint32_t pc, uint32_t word, uint32_t s3_before, uint32_t ra_before)
{
    uint32_t *r = c->gpr;
    if (g_s3_smear_lo < g_s3_smear_hi && !g_s3_smear_valid && pc >= g_s3_smear_lo && pc < g_s3_smear_hi &&
        r[19] != s3_before && word != g_s3_smear_excl) {
        g_s3_smear_pc = pc;
        g_s3_smear_insn = word;
        g_s3_smear_old = s3_before;
        g_s3_smear_new = r[19];
        g_s3_smear_tgt = r[(word >> 21) & 31u];
        g_s3_smear_frame = s_frame_count;
        g_s3_smear_valid = 1;
        g_insn_log_frozen = 1;
    }
    if (r[31] == ra_before)
        return;
    if (r[31] == 1)
        psx_ra_tripwire(c, ra_before, pc, 0);
    if (g_ra_load_watch && !g_ra_load_snap_valid && r[31] == g_ra_load_watch) {
        std::memcpy(g_ra_load_snap_gpr, r, sizeof g_ra_load_snap_gpr);
        g_ra_load_snap_pc = pc;
        g_ra_load_snap_insn = word;
        g_ra_load_snap_ra_before = ra_before;
        const uint32_t op = word >> 26;
        g_ra_load_snap_srcaddr = (op >= 0x20 && op <= 0x25) ? r[(word >> 21) & 31u] + uint32_t(int16_t(word)) : 0;
        g_ra_load_snap_valid = 1;
    }
}

struct PhaseSave {
    int32_t active;
    int32_t phase;
};

// The check with the resume pc and site published; the fast outcomes read neither.
[[gnu::noinline]] void irq_check_full(CPUState *ctx, uint32_t p, uint32_t site)
{
    g_interp_recheck = 1;
    const uint32_t save_resume = g_dirty_safe_resume_pc;
    const uint32_t save_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = p;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = save_resume;
    g_cosim_dirty_pump_site = save_site;
}

// dirty_ram_irq_check, inline in the interpretation loop: one call when the check takes a fast outcome.
// Plain: the fast form's guarantees hold (see psx_check_interrupts_fast_plain), so that outcome costs
// no call; force is then 0.
template <bool Plain = false>
[[gnu::always_inline]] inline int32_t irq_check(CPUState *ctx, uint32_t p, uint32_t site, int32_t force)
{
    s.last_pump_insns = g_dirty_ram_insns_run;
    ctx->pc = p;
    if constexpr (Plain) {
        // The fast outcome leaves the pc alone, so only a call bail can ask to stop.
        if (psx_check_interrupts_fast_plain(ctx, p)) [[likely]]
            return g_psx_call_bail ? 1 : 0;
        irq_check_full(ctx, p, site);
    } else if (!psx_check_interrupts_fast_at(ctx, p, force)) {
        irq_check_full(ctx, p, site);
    }
    if (g_psx_call_bail)
        return 1;
    if (ctx->pc == 0 && p != 0) {
        ctx->pc = p;
        g_async_rfe_fire_count++;
    }
    return (ctx->pc & 0x1FFFFFFFu) != (p & 0x1FFFFFFFu) ? 1 : 0;
}

// pc may start an instruction in the fast form as far as its address goes (the rest of fast_ok
// holds while g_interp_recheck stays clear).
inline bool fast_pc(uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return (pc & 3u) == 0 && phys >= 0x10000u && phys < g_psx_ram_size &&
           !(g_psx_option_store_sites_live && interp_option_store_page(phys));
}

// State of one interpreted stretch, shared by the loop and its fast run.
struct Stretch {
    uint32_t cur;        // pc of the instruction at hand
    uint64_t n;          // instructions of the stretch so far
    uint32_t page;       // current page (address >> 12) and whether it is dirty
    bool page_dirty;
    uint32_t fast_page;  // the page a fall-through or transfer may continue in after one test; ~0u: none
    uint32_t return_pc;  // the dispatch's return address (0: none)
    bool handoff_ok;     // the stretch may hand over to translated code
    bool chain_ok;       // the stretch may follow transfers into other dirty code
    bool chain_target;   // the stretch end sets the chain target (not after a shard or a bail)
    bool fast;           // the interpreter's fast form holds for the current run
    // A dirty page above the kernel area and below the RAM size (so no mirror; the size is set at boot
    // only), without native handoffs.
    void set_fast_page()
    {
        fast_page = (!handoff_ok && page_dirty && page >= 0x10u && page < (g_psx_ram_size >> 12)) ? page : ~0u;
    }
};

// The loop's steps after an executed control transfer (result 1) has been counted: the interrupt
// check at its target, then the decision whether the stretch follows it. false: the stretch ends.
// Near: the caller has found the fast form holding with no recheck raised, no call bail or return
// from exception pending, and the target aligned in the fast page, not the return address, with the
// stretch following transfers and no debug poll due; the tests of those are left out. *plain_after
// (Near only): no recheck was raised on the way, so nothing the run holds has changed.
template <bool Near = false>
[[gnu::always_inline]] inline bool follow_transfer(CPUState *ctx, Stretch &st, uint32_t word, bool *plain_after = nullptr)
{
    uint32_t *r = ctx->gpr;
    if (!Near && g_psx_call_bail) {
        st.chain_target = false;
        return false;
    }
    if (!Near && g_rfe_escape_pending) {
        g_interp_recheck = 1;
        psx_rfe_escape_check(ctx);
    }
    const uint32_t u = ctx->pc;
    if (!Near && u == 0)
        return false;
    // Until a recheck is raised the fast form's guarantees hold, and the check's fast outcome with them.
    bool plain = Near || (st.fast && !g_interp_recheck);
    if (plain ? irq_check<true>(ctx, u, 1, 0) : irq_check(ctx, u, 1, 0)) {
        if (g_psx_call_bail)
            st.chain_target = false;
        return false;
    }
    ctx->pc = u;
    plain = plain && !g_interp_recheck; // the check's device service may have switched features
    if (!plain) // the fast form holds only while the probe is off
        xprobe_event(st.cur, 5, 0, u, word, r[29], r[31], 1);
    if (!Near && (u == st.return_pc || !st.chain_ok))
        return false;
    // A target in the fast page (the current page: dirty, in RAM above the kernel area and below its
    // size, no hand-offs) is followed without asking dirtiness again or redoing the page bookkeeping,
    // which would find the same; its physical address needs no masking.
    const uint32_t phys = u & 0x1FFFFFFFu;
    const bool same_page = Near || (phys >> 12) == st.fast_page;
    const uint32_t uphys = same_page ? phys : masked_phys(u);
    if (!same_page && (uphys < 0x10000u || !((st.page_dirty && (uphys >> 12) == st.page) || dirty_ram_is_dirty(uphys))))
        return false;
    if (g_overlay_shards_loaded && g_machine.overlay.is_candidate(uphys)) {
        g_interp_recheck = 1;
        if (g_machine.overlay.dispatch(ctx, u)) {
            g_dirty_ram_native_handoffs++;
            st.chain_target = false;
            return false;
        }
    }
    if (!same_page && st.handoff_ok) {
        g_interp_recheck = 1;
        if (interp_enter_compiled(ctx, u)) {
            g_dirty_ram_native_handoffs++;
            return false;
        }
    }
    flow_log(ctx, st.cur, u);
    // Only where a hook may fire: elsewhere the transfer keeps the fast form's guarantees.
    if (g_psx_mod_function_entry_hooks && interp_mod_entry_may_fire(u)) [[unlikely]] {
        g_interp_recheck = 1;
        if (g_machine.mods.function_entry(ctx, u))
            return false;
    }
    if (!same_page) {
        st.page_dirty = true;
        st.page = uphys >> 12;
        st.set_fast_page();
    }
    if (!Near && (st.n & 4095u) == 0) {
        g_interp_recheck = 1;
        g_machine.debug.poll();
        g_machine.debug.wait_if_paused();
    }
    st.cur = u;
    // Nothing since the last full test switched a feature unless a recheck was raised (st.fast holds
    // then). In the fast page only the alignment is left to ask.
    if constexpr (Near)
        *plain_after = plain && !g_interp_recheck;
    if (!plain || g_interp_recheck)
        st.fast = interp_detail::fast_ok(ctx, u);
    else if (!same_page)
        st.fast = fast_pc(u);
    else if (!Near && (u & 3u))
        st.fast = false;
    return true;
}

// Instructions a straight run may take from cur in the fast page: to the page end, short of the
// return address and of the instruction guard.
[[gnu::always_inline]] inline uint32_t run_budget(uint32_t cur, uint64_t n, uint32_t return_pc)
{
    uint32_t budget = (0x1000u - (cur & 0xFFCu)) >> 2;
    const uint32_t to_return = return_pc - cur;
    if ((to_return & 3u) == 0 && to_return != 0 && (to_return >> 2) < budget)
        budget = to_return >> 2;
    if (kInsnGuard - n < budget)
        budget = uint32_t(kInsnGuard - n);
    return budget;
}

// The per-block observer in the fast form: reports cur when it is a watched block address, and
// shortens the run so that it stops right before the next watched address in cur's page. Runs in
// pages without a watched address pay one bit test.
[[gnu::noinline]] uint32_t block_watch_in_page(uint32_t cur, uint32_t budget)
{
    const uint32_t p = cur & 0x1FFFFFFFu;
    for (int32_t i = 0; i < g_debug_block_watch_n; ++i) {
        const uint32_t w = g_debug_block_watch[i];
        if (w == p) {
            g_ls_dirty_observe = 1;
            g_machine.debug.cyc_observe(p);
            g_ls_dirty_observe = 0;
        } else if (w > p && ((w ^ p) >> 12) == 0 && ((w - p) >> 2) < budget) {
            budget = (w - p) >> 2;
        }
    }
    return budget ? budget : 1u;
}

[[gnu::always_inline]] inline uint32_t block_watch_step(uint32_t cur, uint32_t budget)
{
    const uint32_t p = cur & 0x7FFFFFu; // the fast form runs in RAM only
    if (!((g_debug_block_watch_pages[p >> 15] >> ((p >> 12) & 7u)) & 1u))
        return budget;
    return block_watch_in_page(cur, budget);
}

// The interpretation loop's common case in the fast form, in a function of its own so the hot loop
// keeps its values in registers: instructions that fall through within the fast page (not to the
// return address) and control transfers the stretch follows are finished here exactly as the loop
// would finish them, as long as no call-out asks for a recheck and no unsupported word comes. Result:
// an instruction that needs more, already executed (0 or 1, its word and next pc in the
// out-parameters) for the loop to finish; -1 when nothing is pending (the instruction guard is due,
// or the fast form no longer holds); -2 when the stretch ends after a followed-transfer decision.
[[gnu::noinline]] int32_t fast_run(CPUState *ctx, Stretch &st, uint32_t &word_out, uint32_t &next_out)
{
    uint32_t *r = ctx->gpr;
    uint32_t cur = st.cur;
    uint64_t n = st.n;
    uint32_t fast_page = st.fast_page;
    const uint32_t return_pc = st.return_pc;
    const bool chain_ok = st.chain_ok;
    g_interp_fast_runs++;
    for (;;) {
        if (n >= kInsnGuard) [[unlikely]] {
            st.cur = cur;
            st.n = n;
            return -1;
        }
        // cur is aligned and in main RAM below its size (fast_ok held in this page). The straight run
        // may go on while the next pc stays in the fast page, is not the return address and the
        // instruction guard is not reached; its last instruction is finished here.
        const bool in_fast_page = ((cur & 0x1FFFFFFFu) >> 12) == fast_page;
        uint32_t budget = in_fast_page ? run_budget(cur, n, return_pc) : 1u;
        if (g_debug_cyc_observe_on) [[unlikely]]
            budget = block_watch_step(cur, budget);
        // Whether a hooked word lies in the run's page (transfers the run follows stay in it).
        const bool hook_page = g_psx_mod_instruction_hooks && interp_mod_instruction_page(cur);
        if (hook_page) [[unlikely]] {
            // The run stops short of a hooked word; the word itself (and the one before it, whose
            // delay slot it may be) goes to the loop's general form, which calls the hooks, and the
            // fast form is asked again after it.
            budget = interp_mod_instruction_budget_in_page(cur, budget);
            if (budget == 0) {
                st.cur = cur;
                st.n = n;
                st.fast = false;
                g_interp_recheck = 1;
                return -1;
            }
        }
        // The run's pointers belong to the fast page only if it starts there.
        const bool near_ok = in_fast_page && chain_ok;
        const uint32_t ra_before = r[31];
        // A transfer back into the fast page is finished within the run when the loop's tests of it
        // can be answered at once (r31 unchanged: no watch is due); the run then goes on at its target.
        int32_t ended = 0; // a run that followed a transfer and stopped: what fast_run does next
        auto follow = [&](uint32_t pc, uint32_t w, uint64_t &count) __attribute__((always_inline)) -> int32_t {
            const uint32_t u = ctx->pc;
            const uint64_t n1 = count + 1;
            if (!near_ok || ((u ^ pc) >> 12) != 0 || u == return_pc || (u & 3u) != 0 ||
                (n1 & 4095u) == 0 || n1 >= kInsnGuard || r[31] != ra_before ||
                (g_psx_call_bail | g_rfe_escape_pending) != 0)
                return -1;
            g_dirty_ram_insns_run++;
            count = n1;
            st.cur = pc;
            st.n = n1;
            bool plain_after;
            if (!follow_transfer<true>(ctx, st, w, &plain_after)) {
                ended = -2;
                return 0;
            }
            if (!st.fast) {
                ended = -1;
                return 0;
            }
            g_interp_fast_runs++;
            if (!plain_after) { // followed, but the next run starts afresh
                ended = 1;
                return 0;
            }
            uint32_t more = run_budget(u, n1, return_pc);
            if (g_debug_cyc_observe_on) [[unlikely]]
                more = block_watch_step(u, more);
            if (hook_page) [[unlikely]] {
                more = interp_mod_instruction_budget_in_page(u, more);
                if (more == 0) { // the target is a stop: the next run starts there and hands it over
                    ended = 1;
                    return 0;
                }
            }
            return int32_t(more);
        };
        uint32_t word;
        uint32_t next;
        const int32_t t = interp_detail::run_straight(ctx, cur, n, budget, word, next, follow);
        if (t == 2) {
            if (ended < 0)
                return ended;
            cur = st.cur;
            fast_page = st.fast_page;
            continue;
        }
        if (r[31] != ra_before) [[unlikely]]
            run_watches(ctx, cur, word, r[19], ra_before);
        // An MTC0 and an unsupported word raise the recheck, so the loop's tests of them are never
        // due here.
        if (g_interp_recheck || (t == 0 && (((next & 0x1FFFFFFFu) >> 12) != fast_page || next == return_pc)))
            [[unlikely]] {
            st.cur = cur;
            st.n = n;
            word_out = word;
            next_out = next;
            return t;
        }
        g_dirty_ram_insns_run++;
        n++;
        if (t == 0) {
            cur = next;
            continue;
        }
        st.cur = cur;
        st.n = n;
        if (!follow_transfer(ctx, st, word))
            return -2;
        if (!st.fast)
            return -1;
        cur = st.cur;
        fast_page = st.fast_page;
        g_interp_fast_runs++;
    }
}
} // namespace

int32_t dirty_ram_irq_check(CPUState *ctx, uint32_t p, uint32_t site, int32_t force)
{
    return irq_check(ctx, p, site, force);
}

int32_t dirty_ram_pump_boundary(CPUState *ctx, uint32_t pc, uint32_t site)
{
    if (dirty_ram_irq_check(ctx, pc, site, 0))
        return 1;
    ctx->pc = pc;
    return 0;
}

int32_t dirty_ram_word_looks_decodable(uint32_t word)
{
    if (word == 0xFFFFFFFFu || word == 0xFFFFFFFDu)
        return 0;
    const uint32_t op = word >> 26;
    if (op == 0) {
        const uint32_t f = word & 0x3Fu;
        return (f == 0x00 || f == 0x02 || f == 0x03 || f == 0x04 || f == 0x06 || f == 0x07 || f == 0x08 || f == 0x09 ||
                f == 0x0C || f == 0x0D || (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) ||
                (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B)
                   ? 1
                   : 0;
    }
    if (op == 1) {
        const uint32_t rt = (word >> 16) & 31u;
        return (rt == 0x00 || rt == 0x01 || rt == 0x10 || rt == 0x11) ? 1 : 0;
    }
    return ((op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) ||
            op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 || op == 0x3A)
               ? 1
               : 0;
}

int32_t dirty_ram_interp_is_active() { return g_dirty_interp_active; }

uint32_t psx_exec_phase() { return uint32_t(g_exec_phase); }

int32_t dirty_ram_dispatch(CPUState *ctx, uint32_t pc, uint32_t return_pc)
{
    uint32_t *r = ctx->gpr;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t mphys = masked_phys(pc);
    const bool outside = !dirty_ram_span_contains(phys);
    const uint32_t entry_ra = r[31];
    const uint32_t entry_sp = r[29];

    if (phys == 0xA0 || phys == 0xB0 || phys == 0xC0)
        g_machine.debug.trace_dispatch(phys);
    if (g_psx_dispatch_depth > recursion_limit() && !s.recursion_tripped) {
        s.recursion_tripped = 1;
        psx_machine_fatal("dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
                       "dirty_block cycle for the recursing PC)");
    }
    fntrace_maybe_mark_game_started(ctx, pc);
    if (pc == 0x8001A954u)
        xprobe_count_entry(1);
    else if (pc == 0x80046264u)
        xprobe_count_entry(2);

    const PhaseSave saved{g_dirty_interp_active, g_exec_phase};
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    const auto leave = [&](int32_t result) {
        g_dirty_interp_active = saved.active;
        g_exec_phase = saved.phase;
        return result;
    };
    // The exit every handled dispatch takes: pump bookkeeping, then the hand-back.
    const auto exit_handled = [&]() {
        const uint64_t gap = g_dirty_ram_insns_run - s.last_pump_insns;
        if (gap > g_dirty_pump_max_gap_insns)
            g_dirty_pump_max_gap_insns = gap;
        if (gap > kPumpGap) {
            g_dirty_pump_count++;
            const uint32_t p = ctx->pc;
            dirty_ram_irq_check(ctx, p, 6, 1);
            if (ctx->pc == 0 && p != 0)
                ctx->pc = p;
            g_dirty_safe_resume_pc = 0;
        }
        return leave(1);
    };

    if (pc == kSentinel) {
        g_sentinel_reach_dirty++;
        if (!psx_get_in_exception())
            g_sentinel_reach_traps++;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        ctx->pc = 0;
        if (psx_get_in_exception())
            psx_exception_longjmp();
        if (g_async_rfe_resume_pc) {
            g_async_rfe_fire_count++;
            ctx->pc = g_async_rfe_resume_pc;
        }
        return exit_handled();
    }
    xprobe_event(r[31], 4, 1, pc, 0, r[29], r[31], 0);

    bool in_text = false;
    bool fp_owed = false;
    OverlayRegsSnapshot fp_snap;
    if (outside) {
        if (psx_game_text_native_ok(pc)) {
            g_mixed_depth++;
            g_exec_phase = 3;
            const bool lsf = g_ls_func_window_on != 0;
            if (lsf) [[unlikely]]
                ls_func_enter(pc, 1);
            const int32_t ran = psx_dispatch_game_compiled(ctx, pc);
            if (lsf) [[unlikely]]
                ls_func_exit(pc, ctx, ran);
            g_exec_phase = 1;
            g_mixed_depth--;
            if (ran)
                return exit_handled();
        }
        in_text = psx_game_address_in_text(pc) != 0;
        if (in_text)
            psx_segment_miss_note(pc, psx_game_is_function_entry, r[31], r[29], s_frame_count);
        const bool window = phys < 0x10000u || phys >= g_overlay_region_floor || dirty_ram_is_dirty(phys);
        if (g_machine.overlay.fp_enabled()) {
            if (window && g_machine.overlay.is_candidate(phys)) {
                g_machine.overlay.regs_snap(&fp_snap, ctx);
                if (g_insn_freeze_addr && phys == (g_insn_freeze_addr & 0x1FFFFFFFu) &&
                    ++g_insn_freeze_count == g_insn_freeze_nth)
                    g_insn_log_frozen = 1;
                if (g_machine.overlay.dispatch(ctx, pc)) {
                    g_machine.overlay.fp_log(pc, &fp_snap, ctx, 1);
                    return exit_handled();
                }
                fp_owed = true;
            }
        } else if (window && g_machine.overlay.is_candidate(phys) && g_machine.overlay.dispatch(ctx, pc)) {
            return exit_handled();
        }
    }
    const auto pay_fp = [&]() {
        if (fp_owed) {
            g_machine.overlay.fp_log(pc, &fp_snap, ctx, 0);
            fp_owed = false;
        }
    };

    const bool dirty = dirty_ram_is_dirty(phys) != 0;
    if (outside && !dirty && !in_text) {
        if (mphys >= g_psx_ram_size)
            return leave(0);
        if (mphys < g_overlay_region_floor && (mphys < 0x10000u || mphys >= g_text_image_lo))
            return leave(0);
        if (!dirty_ram_word_looks_decodable(ram_word(mphys)))
            return leave(0);
        dirty_ram_mark_executable_range(mphys, 4);
    }

    if (outside && (phys < 0x10000u || phys >= g_overlay_region_floor || dirty))
        g_dirty_window_dispatches++;
    g_unsupported_seen = 0;
    if (outside && g_psx_mod_function_entry_hooks && interp_mod_entry_may_fire(pc) &&
        g_machine.mods.function_entry(ctx, pc))
        return exit_handled();

    DirtyRamPcRecord *rec = nullptr;
    if (outside) {
        rec = table_record(pc, phys);
        if (rec)
            rec->hits++;
        if (mphys < 0x800000u) {
            set_word_bit(g_dirty_ram_dispatch_pc_bitmap, mphys);
            const uint32_t seg = pc >> 29;
            const int32_t plane = seg == 0 ? 0 : (seg == 4 ? 1 : (seg == 5 ? 2 : -1));
            if (plane >= 0)
                set_word_bit(g_dirty_ram_dispatch_seg_bitmap[plane], mphys);
        }
        if (pc != g_dirty_interp_chain_target && rec) {
            rec->entries++;
            uint32_t ok = 0;
            rec->occ_crc = g_machine.overlay.resident_crc_at(phys, &ok);
            rec->occ_ok = uint8_t(ok);
            rec->ext_ra = r[31];
        }
    }
    g_dirty_interp_chain_target = 0;
    block_log(ctx, pc);
    if (g_machine.debug.dirty_break_maybe_pause(pc, ctx))
        g_machine.debug.wait_if_paused();

    bool page_dirty = dirty_ram_is_dirty(phys) != 0;
    uint32_t page = phys >> 12;

    if (entry_poll_on()) {
        bool check = (i_stat & i_mask) != 0 && (ctx->cop0[12] & 0x401u) == 0x401u && !psx_get_in_exception();
        if (!check)
            check = (++s.entry_poll & 63u) == 0;
        if (check) {
            s.last_pump_insns = g_dirty_ram_insns_run;
            ctx->pc = pc;
            psx_check_interrupts_at(ctx, pc);
            if (ctx->pc == 0)
                ctx->pc = pc;
            if ((ctx->pc & 0x1FFFFFFFu) != phys) {
                g_dirty_ram_blocks_run++;
                g_dirty_interp_chain_target = ctx->pc;
                dirty_ram_ld_delay_flush(r);
                pay_fp();
                return exit_handled();
            }
        }
    }

    Stretch st;
    st.cur = pc;
    st.n = 0;
    st.page = page;
    st.page_dirty = page_dirty;
    st.return_pc = return_pc;
    st.handoff_ok = outside && in_text;
    st.chain_ok = outside && mphys > 0xFFFFu;
    st.chain_target = true;
    st.set_fast_page();
    // The interpreter's fast form for this run (asked again at every run start and after call-outs).
    st.fast = interp_detail::fast_ok(ctx, st.cur);
    for (;;) {
        if (st.n >= kInsnGuard) {
            g_dirty_ram_last_unsupported.pc = st.cur;
            g_dirty_ram_last_unsupported.insn = ram_word(masked_phys(st.cur));
            g_dirty_ram_last_unsupported.reason = "instruction guard";
            g_dirty_ram_guard_yields++;
            ctx->pc = st.cur;
            if (g_dirty_ram_insns_run - s.last_pump_insns > kPumpGap) {
                dirty_ram_ld_delay_flush(r);
                dirty_ram_irq_check(ctx, st.cur, 4, 1);
            }
            break;
        }
        uint32_t word;
        uint32_t next = 0;
        int32_t t;
        if (st.fast) [[likely]] {
            t = fast_run(ctx, st, word, next);
            if (t == -1)
                continue;
            if (t == -2)
                break;
        } else {
            if (g_debug_cyc_observe_on) [[unlikely]] {
                g_ls_dirty_observe = 1;
                g_machine.debug.cyc_observe(st.cur & 0x1FFFFFFFu);
                g_ls_dirty_observe = 0;
            }
            word = ram_word(masked_phys(st.cur));
            const uint32_t ra_before = r[31];
            const uint32_t s0_before = r[16];
            const uint32_t s3_before = r[19];
            t = interp_detail::exec_one<false>(ctx, st.cur, word, &next);
            if (r[31] != ra_before || g_s3_smear_lo < g_s3_smear_hi) [[unlikely]]
                run_watches(ctx, st.cur, word, s3_before, ra_before);
            if (g_xprobe_insn_log_on) [[unlikely]]
                dirty_ram_log_instruction(ctx, st.cur, word, s0_before, next, t ? ctx->pc : next, t != 0);
        }
        if (g_unsupported_seen) [[unlikely]] {
            if (st.n == 0)
                return leave(0);
            g_dirty_ram_unsupported_midblock++;
            g_dirty_ram_last_unsupported = DirtyRamLastUnsupported{
                pc, entry_ra, entry_sp, st.n, g_unsupported_pc, g_unsupported_insn, g_unsupported_reason};
            ctx->pc = 0;
            dirty_ram_ld_delay_flush(r);
            pay_fp();
            return exit_handled();
        }
        g_dirty_ram_insns_run++;
        if ((word & 0xFFE0F000u) == 0x40806000u) [[unlikely]] {
            const uint32_t sr = ctx->cop0[12];
            if ((ctx->cop0[13] & sr & 0x300u) && (sr & 1u)) {
                g_interp_recheck = 1;
                const uint32_t resume = next ? next : st.cur + 4;
                const uint32_t save = g_dirty_safe_resume_pc;
                g_dirty_safe_resume_pc = resume;
                ctx->pc = resume;
                dirty_ram_ld_delay_flush(r);
                psx_check_interrupts(ctx);
                g_dirty_safe_resume_pc = save;
            }
        }
        st.n++;
        if (t != 0) {
            if (!follow_transfer(ctx, st, word))
                break;
            continue;
        }
        if (g_interp_recheck) [[unlikely]]
            st.fast = interp_detail::fast_ok(ctx, next);
        const uint32_t nphys = next & 0x1FFFFFFFu;
        // The common fall-through: every test below but the page one fails, and that one passes.
        if ((nphys >> 12) == st.fast_page && next != return_pc) [[likely]] {
            st.cur = next;
            continue;
        }
        if (st.handoff_ok && psx_game_text_native_ok_full(next) && interp_enter_compiled(ctx, next)) {
            g_dirty_ram_native_handoffs++;
            break;
        }
        if (next == return_pc && return_pc != 0) {
            ctx->pc = return_pc;
            if (!dirty_ram_irq_check(ctx, return_pc, 2, 0))
                ctx->pc = return_pc;
            if (g_psx_call_bail)
                st.chain_target = false;
            break;
        }
        if (nphys < 0x10000u && !dirty_ram_ld_delay_armed() && psx_kernel_patch_range_ends_at(nphys) &&
            psx_kernel_bless_dispatchable(nphys)) {
            ctx->pc = next;
            g_dirty_ram_native_handoffs++;
            break;
        }
        // Dirty code goes on; so does game text that may not run natively (the page counts as clean).
        const bool dirty_next = (st.page_dirty && (nphys >> 12) == st.page) || dirty_ram_is_dirty(nphys);
        if (dirty_next || (psx_game_address_in_text(next) && !psx_game_text_native_ok(next))) {
            if (!dirty_next || (nphys >> 12) != st.page) {
                st.page_dirty = dirty_next;
                st.page = nphys >> 12;
                st.set_fast_page();
            }
            st.cur = next;
            st.fast = interp_detail::fast_ok(ctx, st.cur);
            continue;
        }
        ctx->pc = next;
        dirty_ram_pump_boundary(ctx, next, 3);
        if (g_psx_call_bail)
            st.chain_target = false;
        break;
    }

    g_dirty_ram_blocks_run++;
    if (rec)
        rec->insns += st.n;
    if (st.chain_target)
        g_dirty_interp_chain_target = ctx->pc;
    dirty_ram_ld_delay_flush(r);
    pay_fp();
    return exit_handled();
}

const DirtyRamPcRecord *dirty_ram_pc_table_find(uint32_t phys)
{
    if (phys == 0)
        return nullptr;
    for (const DirtyRamPcRecord &r : s.table) {
        if (r.pc == phys)
            return &r;
    }
    return nullptr;
}

const DirtyRamPcRecord *dirty_ram_pc_table_slot(uint32_t index)
{
    return index < kDirtyRamPcTableSize ? &s.table[index] : nullptr;
}

const DirtyRamBlockLogRecord *dirty_ram_block_log_get(uint64_t seq)
{
    if (!s.block_log || seq >= g_dirty_ram_block_log_seq || g_dirty_ram_block_log_seq - seq > kDirtyRamBlockLogSize)
        return nullptr;
    return &s.block_log[seq & (kDirtyRamBlockLogSize - 1)];
}

const DirtyRamFlowLogRecord *dirty_ram_flow_log_get(uint64_t seq)
{
    if (!s.flow_log || seq >= g_dirty_ram_flow_log_seq || g_dirty_ram_flow_log_seq - seq > kDirtyRamFlowLogSize)
        return nullptr;
    return &s.flow_log[seq & (kDirtyRamFlowLogSize - 1)];
}

bool dirty_ram_logs_arm()
{
    if (s.block_log && s.flow_log)
        return true;
    auto *block = static_cast<DirtyRamBlockLogRecord *>(std::calloc(kDirtyRamBlockLogSize, sizeof *s.block_log));
    auto *flow = static_cast<DirtyRamFlowLogRecord *>(std::calloc(kDirtyRamFlowLogSize, sizeof *s.flow_log));
    if (!block || !flow) {
        std::free(block);
        std::free(flow);
        return false;
    }
    s.block_log = block;
    s.flow_log = flow;
    return true;
}

uint64_t dirty_ram_logs_bytes()
{
    return (s.block_log ? uint64_t(kDirtyRamBlockLogSize) * sizeof *s.block_log : 0) +
           (s.flow_log ? uint64_t(kDirtyRamFlowLogSize) * sizeof *s.flow_log : 0);
}

void dirty_ram_logs_disarm()
{
    std::free(s.block_log);
    std::free(s.flow_log);
    s.block_log = nullptr;
    s.flow_log = nullptr;
    g_dirty_ram_block_log_seq = 0;
    g_dirty_ram_flow_log_seq = 0;
}

namespace {
void advance_exec_epoch(uint32_t page)
{
    uint32_t &e = g_dirty_ram_exec_epoch[page & (kDirtyRamPages - 1)];
    if (++e == 0xFFFFFFFFu)
        e = 0;
}
} // namespace

void dirty_ram_dispatch_reset_bitmaps()
{
    for (uint32_t page = 0; page < kDirtyRamPages; ++page)
        advance_exec_epoch(page);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof g_dirty_ram_dispatch_seg_bitmap);
}

void dirty_ram_dispatch_clear_page(uint32_t page)
{
    // A page is 1,024 words: 32 bitmap words (128 bytes) from page * 32.
    const uint32_t w = (page & 2047u) * 32u;
    advance_exec_epoch(page);
    std::memset(&g_dirty_ram_exec_pc_bitmap[w], 0, 128);
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[w], 0, 128);
    for (auto &plane : g_dirty_ram_dispatch_seg_bitmap)
        std::memset(&plane[w], 0, 128);
    g_dirty_ram_exec_page_bitmap[(page >> 5) & 63u] &= ~(1u << (page & 31u));
}

void dirty_ram_irq_note_pump() { s.last_pump_insns = g_dirty_ram_insns_run; }

void dirty_ram_irq_ambient_resync_after_restore()
{
    s.last_pump_insns = g_dirty_ram_insns_run;
    s.entry_poll = 0;
}

void dirty_ram_dispatch_reset_switches()
{
    s.recursion_limit = 0;
    s.entry_poll_on = 0;
    s.recursion_tripped = 0;
    s.last_pump_insns = g_dirty_ram_insns_run;
    s.entry_poll = 0;
    g_dirty_interp_chain_target = 0;
}
