// overlay_dispatch: running overlay code natively. The dispatcher's RAM path asks here first; a
// candidate runs only while its ranges' live bytes have the CRC its shard was built from, checked
// through the watched-page generation sum so an unchanged function costs one sum. Also the entry
// points shard code calls back into (guest calls, interrupt check points, cycle charges, bad
// entries) and the self-modification guard. Main thread only, nested inside guest execution.
#include "codeload/overlay_internal.h"

#include <cstdio>
#include <cstdlib>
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

// Bits 31-29 of a pc pick the segment. The three accepted here, KUSEG, KSEG0 and KSEG1, alias the
// same physical memory, so 0x00012340, 0x80012340 and 0xA0012340 all reduce to physical 0x12340.
// Anything else, such as 0xC0000000, is refused.
bool segment_dispatchable(uint32_t pc)
{
    const uint32_t seg = pc & 0xE0000000u;
    return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u;
}

// Linear scan over physical entry addresses; an empty list refuses nothing. A hit also bumps a
// counter, so asking twice counts twice.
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
    // Only the top of active_stack is looked at, so a target inside an outer caller's ranges does
    // not count. run_native does the pushing.
    const NativeCandidate &c = g.cand[g.active_stack[g.active_depth - 1]];
    if ((target & 0xE0000000u) != c.segment)
        return false;
    const uint32_t phys = target & 0x1FFFFFFFu;
    // Subtracting before comparing keeps the test half-open and free of end-address wrap: with
    // start 0x10000 and length 0x40, 0x1003C is inside and 0x10040 is outside.
    for (int32_t k = 0; k < c.nranges; ++k)
        if (phys >= c.start[k] && phys - c.start[k] < c.length[k])
            return true;
    return false;
}

// An interrupt check point from shard code is suppressed (shadow run, rate limit, CD-ROM alone, budget).
bool irq_suppressed_now()
{
    if (g.in_shadow) {
        g.irq_suppressed++;
        return true;
    }
    // A rate limit of 0 suppresses every check point while suppress_irq is set; a limit of n lets
    // through each call whose count is a multiple of n. With 4 and a count starting at 0, calls 1
    // to 3 are skipped and call 4 passes. The counter moves only when suppress_irq is on and the
    // limit is not 0.
    const bool rate_skip = g.suppress_irq && (g.irq_ratelimit == 0 || (++g.irq_callcount % g.irq_ratelimit) != 0);
    // Bit 2 of the interrupt status is the CD-ROM line. Equality with 4 means it is the only
    // enabled interrupt pending; with VBlank pending too the value is 5 and the check goes ahead.
    const bool cdrom_only = g.irq_suppress_cdrom_only && (i_stat & i_mask) == 4u;
    if (rate_skip || cdrom_only) {
        g.irq_suppressed++;
        return true;
    }
    if (g.irq_budget_cycles) {
        const uint64_t now = psx_cycle_count;
        // A negative last-check cycle means no check has been made yet, so the first one passes.
        // With a budget of 1000 and a last check at cycle 5000, a call at 5600 is refused and one
        // at 6000 passes and becomes the new last check.
        if (g.irq_last_check_cycle >= 0 && now - uint64_t(g.irq_last_check_cycle) < g.irq_budget_cycles) {
            g.irq_suppressed++;
            return true;
        }
        g.irq_last_check_cycle = int64_t(now);
    }
    return false;
}

// The check proper: delivers a pending, enabled, deliverable interrupt; at == true checks at target.
void irq_check_point(CPUState *ctx, bool at, uint32_t target)
{
    const uint32_t pending = i_stat & i_mask;
    if (!pending) {
        g.ci_skip_none++;
        return;
    }
    // Both bit 0 (interrupts enabled) and bit 10 (the hardware interrupt line's mask) of the COP0
    // status register must be set; either one alone is not enough.
    if ((ctx->cop0[12] & 0x401u) != 0x401u) {
        g.ci_skip_sr++;
        return;
    }
    if (!psx_interrupt_delivery_needed(ctx)) {
        g.ci_skip_deliv++;
        return;
    }
    g.ci_enter++;
    // The CD-ROM bit is hidden from the delivery call and put back afterwards, so other pending
    // sources are handled first and the CD-ROM request stays for a later check point.
    const bool defer = g.irq_defer_cdrom && (i_stat & 4u);
    if (defer)
        i_stat &= ~4u;
    // Idle notes are held back when the target is the return address or lies within the function
    // now running. The suppression is a counter, not a flag, so every raise here needs its
    // matching decrement after the call.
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

// The native run of one candidate, once nothing refuses it.
int32_t run_native(CPUState *ctx, int32_t ci, uint32_t pc, bool range_entry)
{
    NativeCandidate &c = g.cand[ci];
    // The ring entry is taken before the run and marked returned after it, so an entry still
    // unmarked belongs to a run that has not come back.
    NativeRingEntry *ring = nring_record(range_entry ? pc : (c.segment | c.entry), c.crc);
    g.native_calls_total++;
    // Saved and restored because native functions nest: the callee's entry replaces the caller's
    // only for the length of the call.
    const uint32_t saved_inprogress = g.native_inprogress;
    g.native_inprogress = c.entry;
    if (g.native_hot_enabled)
        hot_count(c.entry);
    if (g.active_depth < kActiveCap)
        g.active_stack[g.active_depth++] = ci;
    g.disp_native++;
    if (range_entry)
        ctx->pc = pc;
    void (*const saved_flush)() = g_overlay_flush_pending_cycles;
    const int32_t saved_phase = g_exec_phase;
    // The caller's pending cycles go through its own flush before the pointer is switched.
    // Switching first would leave them uncounted while the callee runs, and the callee would see a
    // clock that lags.
    if (saved_flush)
        saved_flush();
    FlushFn flush = c.owner < kOwnerCap ? g.dll_flush[c.owner] : nullptr;
    g_overlay_flush_pending_cycles = flush;
    g_exec_phase = 2;
    c.fn(ctx);
    // The callee's own cycles are flushed before the caller's hook returns, so the pump below and
    // the caller both read an up-to-date psx_cycle_count.
    if (flush)
        flush();
    g_exec_phase = saved_phase;
    g_overlay_flush_pending_cycles = saved_flush;
    if (g.irq_post_dispatch_pump && !g.in_shadow) {
        const uint64_t now = psx_cycle_count;
        // Shares irq_last_check_cycle with irq_suppressed_now, so a check made here also uses up
        // the budget for the shard's own check points, and the reverse. Without a budget the pump
        // runs after every dispatch outside a shadow run.
        if (!g.irq_budget_cycles || g.irq_last_check_cycle < 0 ||
            now - uint64_t(g.irq_last_check_cycle) >= g.irq_budget_cycles) {
            if (g.irq_budget_cycles)
                g.irq_last_check_cycle = int64_t(now);
            // A non-zero ctx->pc is handed over as the address at which the check happens; zero
            // means there is no such address to give.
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
    ring->returned = 1;
    g.native_inprogress = saved_inprogress;
    // psx_native_bad_entry raises this flag from inside c.fn. It is cleared here so that it cannot
    // affect a later run, the dispatch is moved from the native count to the interpreted one, and
    // 0 tells the dispatcher that the code was not run natively.
    if (g.native_bad_entry) {
        g.native_bad_entry = 0;
        g.disp_native--;
        g.disp_interp++;
        return 0;
    }
    return 1;
}

// ---- lazy loads ----

bool lazy_man_matches(int32_t li)
{
    LazyManifestEntry &e = g.lazy_man[li];
    // Checked on each call, before the record's ranges are used for summing or hashing; a
    // malformed record never reaches those steps.
    if (!man_structurally_valid(&e.rec)) {
        e.match_state = 1;
        return false;
    }
    const int32_t sum = int32_t(ranges_pagegen_sum(e.rec.start, e.rec.length, e.rec.nranges));
    // match_state is 255 before the first check, 0 for a match and 1 for a mismatch. While the
    // page generation sum is unchanged the stored verdict stands, negative ones included, so a
    // stale entry is not hashed again on every lookup.
    if (e.match_state != 255 && sum == e.validated_gen)
        return e.match_state == 0;
    e.validated_gen = sum;
    uint32_t crc = 0;
    if (!live_range_crc(e.rec.start, e.rec.length, e.rec.nranges, &crc)) {
        g.last_crc = 0;
        e.match_state = 1;
        return false;
    }
    g.last_crc = crc;
    if (crc != e.rec.crc) {
        e.match_state = 1;
        return false;
    }
    // A matching CRC is not enough: the delay-slot test on the ranges must pass as well, the same
    // pair of conditions candidate_valid applies to registered candidates.
    e.match_state = ranges_delay_slots_hashed(e.rec.start, e.rec.length, e.rec.nranges) ? 0 : 1;
    return e.match_state == 0;
}

// The entry's DLL may be loaded: indexed, not failed, not suppressed, not loaded yet.
bool lazy_loadable(int32_t li)
{
    const int32_t ce = g.lazy_man[li].cache_entry;
    if (ce < 0 || ce >= g.cache_idx_count)
        return false;
    const CacheIndexEntry &c = g.cache_idx[ce];
    return !c.load_failed && !c.suppressed && !cache_entry_loaded(ce);
}

// Every function of the entry's DLL is registered and matches live RAM.
bool bundle_wholly_live(int32_t ce)
{
    const CacheIndexEntry &c = g.cache_idx[ce];
    // The per-bundle chain holds only registered functions. If the manifest names more than were
    // registered, the chain cannot vouch for the rest, so the bundle does not qualify.
    if (c.registered_links < 1 || c.manifest_funcs != c.registered_links)
        return false;
    for (int32_t li = g.lazy_bundle_head[ce]; li >= 0; li = g.lazy_man[li].next_bundle)
        if (!lazy_man_matches(li))
            return false;
    return true;
}

// Better of two lazy entries (-1 = none): higher tier, then later write time, then greater path.
int32_t better_lazy(int32_t a, int32_t b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    const CacheIndexEntry &x = g.cache_idx[g.lazy_man[a].cache_entry];
    const CacheIndexEntry &y = g.cache_idx[g.lazy_man[b].cache_entry];
    if (x.tier_rank != y.tier_rank)
        return x.tier_rank > y.tier_rank ? a : b;
    if (x.mtime != y.mtime)
        return x.mtime > y.mtime ? a : b;
    // The path settles full ties, so the choice between two different files does not depend on the
    // order in which the chains are walked.
    return std::strcmp(x.path, y.path) >= 0 ? a : b;
}

// Finds the start of the run of dirty pages that ends at phys's page, never walking below a floor
// chosen by where phys lies: 0, 0x10000 or the overlay region floor. For phys 0x3A10 with page
// 0x2000 dirty and page 0x1000 clean, the base is 0x2000. The page of phys itself is not tested.
uint32_t compute_region_base(uint32_t phys)
{
    uint32_t floor;
    if (phys < 0x10000u)
        floor = 0;
    else if ((phys >> 12) < (g_overlay_region_floor >> 12))
        floor = 0x10000u;
    else
        floor = g_overlay_region_floor & ~0xFFFu;
    uint32_t base = phys & ~0xFFFu;
    while (base > floor && dirty_ram_is_dirty(base - 0x1000u))
        base -= 0x1000u;
    return base;
}

// Keeps distinct region bases only; once 256 are held, new ones are dropped.
void note_checked(uint32_t base)
{
    for (int32_t i = 0; i < g.nchecked; ++i)
        if (g.checked[i] == base)
            return;
    if (g.nchecked < 256)
        g.checked[g.nchecked++] = base;
}

// Considers lazy entry li for the region and bundle matches.
void consider_lazy(int32_t li, uint32_t base, int32_t &region, int32_t &bundle)
{
    if (!lazy_loadable(li) || !lazy_man_matches(li))
        return;
    const int32_t ce = g.lazy_man[li].cache_entry;
    // One entry can win both contests. The region match wants the DLL's base to equal the one
    // computed for phys, while the bundle match ignores the base and wants all of the DLL's
    // functions live.
    if (g.cache_idx[ce].region_base == base)
        region = better_lazy(region, li);
    if (bundle_wholly_live(ce))
        bundle = better_lazy(bundle, li);
}

} // namespace

uint32_t ovl::region_base_of(uint32_t phys) { return compute_region_base(phys); }

// Loads the cache's best DLL for the function at phys whose ranges match live RAM; 1 when one loaded.
int32_t try_load_region(uint32_t segment, uint32_t phys)
{
    if (g.load_freeze)
        return 0;
    const uint32_t base = compute_region_base(phys);
    note_checked(base);
    // Each failed load sets load_failed, which makes lazy_loadable reject that DLL in the next
    // round, so the next best is tried. One round per indexed DLL is therefore enough.
    for (int32_t round = 0; round < g.cache_idx_count; ++round) {
        int32_t region = -1, bundle = -1;
        for (int32_t li = g.lazy_entry_head[bucket_of(phys)]; li >= 0; li = g.lazy_man[li].next_bucket) {
            const ManifestRecord &r = g.lazy_man[li].rec;
            if ((r.entry & 0x1FFFFFFFu) == phys && (r.entry & 0xE0000000u) == segment)
                consider_lazy(li, base, region, bundle);
        }
        // Fallback when no entry at exactly phys gave a region match: look for functions of the
        // same region whose ranges merely cover phys. The page table is indexed by phys >> 12,
        // hence the 0x800000 bound before using it.
        if (region < 0 && phys < 0x800000u) {
            for (int32_t link = g.lazy_page_head[phys >> 12]; link >= 0; link = g.lazy_range_links[link].next) {
                const int32_t li = g.lazy_range_links[link].item;
                const ManifestRecord &r = g.lazy_man[li].rec;
                if ((r.entry & 0xE0000000u) != segment || g.cache_idx[g.lazy_man[li].cache_entry].region_base != base)
                    continue;
                bool inside = false;
                for (int32_t k = 0; k < r.nranges && !inside; ++k) {
                    const uint32_t s = r.start[k] & 0x1FFFFFFFu;
                    inside = phys >= s && phys - s < r.length[k];
                }
                if (inside)
                    consider_lazy(li, base, region, bundle);
            }
        }
        // A wholly live bundle is preferred; a region match replaces it only with a strictly
        // higher tier. At tiers 2 and 2 the bundle stays, at bundle 2 and region 3 the region
        // entry is taken.
        int32_t chosen = bundle;
        if (region >= 0 && (chosen < 0 || g.cache_idx[g.lazy_man[region].cache_entry].tier_rank >
                                              g.cache_idx[g.lazy_man[chosen].cache_entry].tier_rank))
            chosen = region;
        if (chosen < 0)
            return 0;
        const int32_t ce = g.lazy_man[chosen].cache_entry;
        CacheIndexEntry &c = g.cache_idx[ce];
        if (c.load_failed || c.suppressed || cache_entry_loaded(ce) || c.manifest_funcs < 1)
            return 0;
        warm_cancel(ce);
        g.last_file_found = 1;
        const int32_t r = load_one_dll(c.path, nullptr);
        if (r < 1)
            c.load_failed = 1;
        if (r > 0)
            return 1;
    }
    return 0;
}

namespace {

// Caps how many distinct candidates may run natively. Ranks are handed out from 1 in the order
// candidates first get here and then kept, so with a limit of 10 the eleventh is blocked on this
// and every later dispatch. A limit of 0xFFFFFFFF turns the scheme off and assigns no ranks.
bool rank_allows(int32_t ci, uint32_t pc)
{
    if (g.native_rank_limit == 0xFFFFFFFFu)
        return true;
    NativeCandidate &c = g.cand[ci];
    if (c.rank_order == 0) {
        c.rank_order = ++g.native_rank_next;
        const bool allow = c.rank_order <= g.native_rank_limit;
        // An owner index that does not yet name a loaded DLL must not be used to look up a path,
        // so a placeholder is printed.
        const char *dll = c.owner >= 0 && c.owner < g.ndlls && c.owner < kOwnerCap ? g.loaded_paths[g.owner_path[c.owner]]
                                                                                   : "<loading>";
        std::printf("velmorath: native-rank rank=%u candidate=%d owner=0x%08X pc=0x%08X crc=0x%08X dll=%s "
                    "frame=%llu cycle=%llu allow=%d\n",
                    c.rank_order, ci, c.segment | c.entry, pc, c.crc, dll, static_cast<unsigned long long>(s_frame_count),
                    static_cast<unsigned long long>(psx_cycle_count), allow ? 1 : 0);
        std::fflush(stdout);
    }
    if (c.rank_order <= g.native_rank_limit)
        return true;
    g.native_rank_blocked++;
    return false;
}

// True only between 0x10000 and the overlay region floor, on a page not marked dirty.
// dispatch_inner neither loads DLLs nor uses the miss cache for such addresses, though candidates
// already registered there can still run.
bool window_clean(uint32_t phys)
{
    return phys >= 0x10000u && phys < g_overlay_region_floor && !dirty_ram_is_dirty(phys);
}

// An exact candidate of pc's segment that passes the validity test: its index, -2 when the entry has
// candidates but none is valid, -1 when it has none.
int32_t exact_lookup(uint32_t phys, uint32_t segment)
{
    uint32_t slot = bucket_of(phys);
    // Linear probing: a zero key ends the search and the mask wraps the slot, which needs
    // kIdxSlots to be a power of two. The probe limit stops the walk if the table is full.
    for (int32_t probes = 0; probes < kIdxSlots; ++probes, slot = (slot + 1) & (kIdxSlots - 1)) {
        const IdxSlot &s = g.idx[slot];
        if (s.key == 0)
            return -1;
        if (s.key != phys)
            continue;
        // All candidates for one physical entry share a chain, whatever their segment or CRC, so
        // several builds of the same function can coexist and the first whose bytes match wins.
        // Candidates of another segment alone also give -2.
        for (int32_t ci = s.first; ci >= 0; ci = g.cand[ci].next)
            if (g.cand[ci].segment == segment && candidate_valid(ci, true))
                return ci;
        return -2;
    }
    return -1;
}

bool lazy_entry_for(uint32_t pc)
{
    for (int32_t li = g.lazy_entry_head[bucket_of(pc & 0x1FFFFFFFu)]; li >= 0; li = g.lazy_man[li].next_bucket)
        if (g.lazy_man[li].rec.entry == pc)
            return true;
    return false;
}

// Direct-mapped by word address, so pcs 0x10000 bytes apart, such as 0x80010000 and 0x80020000,
// share a slot and evict each other. The slot stores the full pc, which callers must compare
// before believing it.
LazyMiss &miss_slot(uint32_t pc) { return g.lazy_miss_cache[(pc >> 2) & 0x3FFFu]; }

// The call-site probe's record of one dispatch of its pc: found is exact_lookup's answer (-1 none
// looked up), outcome what the dispatcher did.
void cps_note(uint32_t phys, int32_t found, int32_t outcome)
{
    // The index is walked again here only to count the whole chain, valid or not; the chosen
    // candidate comes from the caller's lookup and is not revalidated.
    g.cps_count++;
    int32_t cands = 0;
    uint32_t slot = bucket_of(phys);
    for (int32_t probes = 0; probes < kIdxSlots; ++probes, slot = (slot + 1) & (kIdxSlots - 1)) {
        const IdxSlot &s = g.idx[slot];
        if (s.key == 0)
            break;
        if (s.key != phys)
            continue;
        for (int32_t ci = s.first; ci >= 0; ci = g.cand[ci].next)
            cands++;
        break;
    }
    g.cps_cands = cands;
    g.cps_ci = found;
    g.cps_chosen = found >= 0 ? g.cand[found].segment | g.cand[found].entry : 0;
    g.cps_nranges = found >= 0 ? g.cand[found].nranges : -1;
    g.cps_matched = found >= 0 ? 1 : (found == -2 ? 0 : -1);
    g.cps_outcome = outcome;
}

// Tries, in order, the miss cache, the candidate index and one DLL load followed by a second
// lookup. Returning 0 leaves the pc to the interpreter; a native run's or shadow run's own result
// is passed through.
int32_t dispatch_inner(CPUState *ctx, uint32_t pc)
{
    if (g.active != 1)
        return 0;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const bool probed = g.cps_armed && phys == g.cps_pc;
    if (!segment_dispatchable(pc)) {
        g.disp_interp++;
        if (probed)
            cps_note(phys, -1, kCpsInterp);
        return 0;
    }
    const uint32_t segment = pc & 0xE0000000u;
    const bool clean = window_clean(phys);
    if (!clean) {
        const LazyMiss &m = miss_slot(pc);
        // A remembered miss holds only while all three generations are unchanged: dirty code,
        // watched lazy code and the loader. A hit skips the index lookup too, so whatever could
        // make a candidate appear or become valid has to move one of them.
        if (m.pc == pc && m.code_gen == g_dirty_ram_code_gen && m.watched_gen == g.lazy_watched_code_gen &&
            m.loader_gen == g.lazy_loader_gen) {
            g.disp_interp++;
            if (probed)
                cps_note(phys, -1, kCpsInterp);
            return 0;
        }
    }
    bool may_load = true;
    int32_t found = -1;
    for (;;) {
        found = exact_lookup(phys, segment);
        if (found >= 0) {
            NativeCandidate &c = g.cand[found];
            // Such a candidate is found and valid but still left to the interpreter, before the
            // shadow and native choices are considered.
            if (c.device_touch) {
                g.disp_interp++;
                if (probed)
                    cps_note(phys, found, kCpsDeviceTouch);
                return 0;
            }
            // Shadow runs are limited to code from 0x10000 up and do not nest: while one is
            // active, inner dispatches take the ordinary path.
            if (g.diff_mode && phys >= 0x10000u && !g.in_shadow && shadow_due(found)) {
                if (probed)
                    cps_note(phys, found, kCpsShadow);
                return shadow_run(ctx, found, pc);
            }
            if (!g.native_exec || on_block_list(c.entry) || !rank_allows(found, pc)) {
                g.would_run_native++;
                g.disp_interp++;
                if (probed)
                    cps_note(phys, found, kCpsRefused);
                return 0;
            }
            if (probed)
                cps_note(phys, found, kCpsNative);
            return run_native(ctx, found, pc, false);
        }
        // No exact candidate: a lazy entry for pc asks for its DLL, once before and once after.
        if (found == -1 && !clean && lazy_entry_for(pc) && may_load) {
            may_load = false;
            if (try_load_region(segment, phys))
                continue;
        }
        // A result of -2 gets here as well: the registered builds are stale, but another DLL may
        // have been built from the bytes now in RAM. may_load allows a single attempt, so the loop
        // ends after at most one more lookup.
        if (may_load && !clean) {
            may_load = false;
            if (try_load_region(segment, phys))
                continue;
        }
        break;
    }
    if (!clean) {
        // The generations are read after any load attempt, so the miss describes the state the
        // last lookup saw and not the one before loading.
        LazyMiss &m = miss_slot(pc);
        m.pc = pc;
        m.code_gen = g_dirty_ram_code_gen;
        m.watched_gen = g.lazy_watched_code_gen;
        m.loader_gen = g.lazy_loader_gen;
    }
    g.disp_interp++;
    if (probed)
        cps_note(phys, found, kCpsInterp);
    return 0;
}

} // namespace

// States are 0 valid, 1 stale and 2 blacklisted. State 2 is refused before the bytes are looked
// at, so restoring the original code does not bring the candidate back here. States 0 and 1 can
// swap whenever the generation sum moves, and valid_count has to follow each change.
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
    // Stored for failures too, so a stale candidate costs one sum per lookup until one of its
    // pages changes again.
    c.validated_gen = sum;
    if (available && crc == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)) {
        // If a page changed but the function's own bytes did not, the CRC still matches and state
        // stays 0; neither valid_count nor revalidations moves.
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
    // Counts only dispatches through the KUSEG and KSEG1 aliases, split by whether dispatch_inner
    // handled them.
    if (g.active == 1 && segment_dispatchable(pc) && (pc & 0xE0000000u) != 0x80000000u) {
        if (r)
            g.segment_native++;
        else
            g.segment_alias_interp++;
    }
    return r;
}

void overlay_loader_cps_probe_set(uint32_t pc)
{
    g.cps_armed = 1;
    // Kept as a physical address, so a dispatch through any of the three segments counts as a hit
    // for the probe.
    g.cps_pc = pc & 0x1FFFFFFFu;
    g.cps_count = 0;
    g.cps_chosen = 0;
    g.cps_ci = -2;
    g.cps_nranges = -1;
    g.cps_matched = -1;
    g.cps_outcome = kCpsNone;
    g.cps_cands = 0;
}

// Each output is optional. Until a probe has been set, the candidate index, range count, match and
// outcome report their no-result values.
void overlay_loader_cps_probe_get(uint32_t *pc, uint64_t *count, uint32_t *chosen, int32_t *ci, int32_t *nranges,
                                  int32_t *matched, int32_t *outcome, int32_t *cands_in_range)
{
    if (pc)
        *pc = g.cps_pc;
    if (count)
        *count = g.cps_count;
    if (chosen)
        *chosen = g.cps_chosen;
    if (ci)
        *ci = g.cps_armed ? g.cps_ci : -2;
    if (nranges)
        *nranges = g.cps_armed ? g.cps_nranges : -1;
    if (matched)
        *matched = g.cps_armed ? g.cps_matched : -1;
    if (outcome)
        *outcome = g.cps_armed ? g.cps_outcome : kCpsNone;
    if (cands_in_range)
        *cands_in_range = g.cps_cands;
}

int32_t overlay_loader_is_candidate(uint32_t phys)
{
    const uint32_t p = phys & 0x1FFFFFFFu;
    if (g.active != 1 || !word_aligned_low(p))
        return 0;
    // One bit per word address, 32 to an element, so each element covers 128 bytes. For p =
    // 0x10084 that is element 0x201, bit 1. A set bit does not mean the entry's bytes currently
    // match; that is decided during dispatch.
    return (g.exact_entry_bitmap[p >> 7] >> ((p >> 2) & 31u)) & 1u;
}

int32_t overlay_loader_call_native(CPUState *ctx, uint32_t pc)
{
    if (g.active != 1 || !g.native_exec || !segment_dispatchable(pc))
        return 0;
    if (!overlay_loader_is_candidate(pc & 0x1FFFFFFFu))
        return 0;
    const bool fp = overlay_fp_enabled() != 0;
    OverlayRegsSnapshot before;
    if (fp)
        overlay_regs_snap(&before, ctx);
    const bool defer = overlay_unit_defer_enabled() != 0;
    // While the depth is above zero, ci_skipped drops the shard's interrupt check points, so the
    // call runs as one unit. The saved value is put back instead of decrementing, which restores
    // the caller's depth whatever happened inside.
    const int32_t saved_depth = g_call_unit_depth;
    if (defer)
        g_call_unit_depth++;
    const int32_t ran = overlay_loader_dispatch(ctx, pc);
    if (defer)
        g_call_unit_depth = saved_depth;
    if (fp && ran)
        overlay_fp_log(pc, &before, ctx, 1);
    return ran;
}

int32_t overlay_unit_defer_enabled() { return g.unit_defer; }

void overlay_loader_active_write_check(uint32_t addr, uint32_t size)
{
    const uint32_t a = addr & 0x1FFFFFFFu;
    // Every active frame is examined, not just the innermost, because an outer function resumes
    // once its callees return and its code may be the one overwritten.
    for (int32_t d = 0; d < g.active_depth; ++d) {
        NativeCandidate &c = g.cand[g.active_stack[d]];
        if (c.state == 2)
            continue;
        for (int32_t k = 0; k < c.nranges; ++k) {
            // Overlap of two half-open spans: for a range of 0x40 bytes at 0x10000, a 4-byte store
            // at 0x1003C hits and one at 0x10040 does not.
            if (a < c.start[k] + c.length[k] && c.start[k] < a + size) {
                g.selfmod++;
                // Only a valid candidate is included in valid_count, so a stale one is blacklisted
                // without touching it.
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

// ---- entry points shard code calls (OverlayCallbacks) ----

int32_t overlay_dispatch_call_probed(CPUState *ctx, uint32_t target, uint32_t return_pc)
{
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 0);
    const int32_t phase = g_exec_phase;
    // The execution phase is 3 while the guest call is dispatched and then returns to what it was,
    // since these calls nest. The two probe notes bracket the call, 0 before and 1 after.
    g_exec_phase = 3;
    psx_dispatch_call(ctx, target, return_pc);
    g_exec_phase = phase;
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 1);
    return 0;
}

// A check point inside a call unit or suppressed is skipped (and counted).
static bool ci_skipped()
{
    // Tested first on purpose: irq_suppressed_now advances the rate counter and the cycle budget,
    // and a check point skipped inside a unit must not use up either.
    if (g_call_unit_depth > 0) {
        g.ci_skip_unit++;
        return true;
    }
    if (irq_suppressed_now()) {
        g.ci_skip_supp++;
        return true;
    }
    return false;
}

void overlay_ci_wrapper(CPUState *ctx)
{
    if (!ci_skipped())
        irq_check_point(ctx, false, 0);
}

void overlay_ci_at_wrapper(CPUState *ctx, uint32_t target)
{
    if (!ci_skipped())
        irq_check_point(ctx, true, target);
}

void overlay_cpu_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        // Scales by a 16.16 fixed-point factor and carries the remainder, so small charges are not
        // lost. With a factor of 0x8000, a charge of 3 gives 1 and leaves 0x8000; the next 3 gives
        // 2 and leaves 0, so 6 cycles became 3.
        const uint64_t acc = uint64_t(n) * g_psx_gcs_recip_q16 + g_psx_gcs_frac;
        g_psx_gcs_frac = uint32_t(acc & 0xFFFFu);
        n = uint32_t(acc >> 16);
        if (n == 0)
            return;
    }
    // Cycles batched earlier are folded into this charge, so the device check below sees them all
    // at once. If the 32-bit sum would wrap, the batch is added to the 64-bit clock on its own
    // first.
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
    // Under replay or conservative stepping the whole amount goes to the slow routine and the
    // direct clock update below must not run, or the cycles would be counted twice.
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    // Devices are serviced once the clock reaches the next due cycle, with 0 meaning service now.
    // The in-service flag keeps a charge made during servicing from starting it again.
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        psx_devices_service_to_now();
}

// Only records the event. The shard function still has to return, after which run_native sees the
// flag and reports the dispatch as not run.
void psx_native_bad_entry(CPUState *, uint32_t owner, uint32_t pc)
{
    g.native_bad_entry = 1;
    g.bad_entry_owner = owner;
    g.bad_entry_pc = pc;
    g.bad_entry_count++;
}
