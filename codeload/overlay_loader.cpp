// overlay_loader: start-up of the native overlay loader, the OverlayCallbacks table, loading one
// shard with all its refusals, the candidate table with its indexes, the loaded pairs that let an
// identical shard be recognised, the BIOS-resident preload, the rescan, the image warm thread and
// the hand-over of freshly published shards (prepare on the compiler's thread, commit here). Main
// thread only, except the warm thread (warm slots only) and overlay_loader_prepare_published.
#include "codeload/overlay_internal.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/bios_backend.h"
#include "runtime/core/datashard.h"
#include "runtime/core/icache.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_watch.h"

// Entry points of OverlayCallbacks that live with the dispatcher (overlay_dispatch.cpp).
int32_t overlay_dispatch_call_probed(CPUState *state, uint32_t target, uint32_t return_pc);
void overlay_ci_wrapper(CPUState *state);
void overlay_ci_at_wrapper(CPUState *state, uint32_t target);
void overlay_cpu_charge(uint32_t cycles);
void psx_native_bad_entry(CPUState *state, uint32_t owner, uint32_t pc);

namespace ovl {

// Static storage zeroes each field before the first reset_state, which therefore only has to set
// the values that are not zero.
Loader g;

namespace {

// The warm thread's counters live outside Loader because reset_state destroys and rebuilds g.
// s_warm_running in particular must stay readable while stop_image_warm waits for the thread to
// leave.
std::atomic<int32_t> s_warm_pending{0};
std::atomic<int32_t> s_warm_loaded{0};
std::atomic<int32_t> s_warm_running{0};
std::atomic<bool> s_warm_abort{false};
bool s_touched = false; // overlay_loader_init ran once: a later one starts from a clean table

// Steady clock, so a change of the wall clock can neither shorten nor stretch the warm thread's
// wait.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t now_us()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// On means set, not empty and not starting with '0'. Only that first character is tested: "no"
// counts as on, "01" as off.
bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// Treats an empty variable like an unset one, so callers can test the pointer alone.
const char *env_text(const char *name)
{
    const char *v = std::getenv(name);
    return (v && v[0]) ? v : nullptr;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8, "10" gives 10. Text
// without a leading number gives 0, and only the low 32 bits of a larger value are kept.
uint32_t parse_base0(const char *text) { return uint32_t(std::strtoull(text, nullptr, 0)); }

// ---- inert answers for the slots of the layers above ----
void inert_gte_execute(CPUState *, uint32_t) {}
// An inert answer must leave the guest program's result as if no layer were present: reads give 0,
// filters hand their input back, and tests that would override something report 0.
uint32_t inert_gte_read(CPUState *, uint32_t) { return 0; }
void inert_gte_write(CPUState *, uint32_t, uint32_t) {}
void inert_precision_store(uint32_t, uint32_t) {}
// Falls back to the plain sign of mac0: 7 gives 1, 0 gives 0, -5 gives -1. The second argument is
// ignored.
int32_t inert_nclip_sign(int32_t mac0, uint32_t) { return mac0 > 0 ? 1 : (mac0 < 0 ? -1 : 0); }
void inert_log_call_entry(uint32_t) {}
// Widens through int32_t so the sign survives: -1 becomes 0xFFFFFFFF, not 0x0000FFFF.
uint32_t inert_backdrop_x(int16_t v) { return uint32_t(int32_t(v)); }
int32_t inert_x_margin() { return 0; }
uint32_t inert_sprite_tag(uint32_t, uint32_t value) { return value; }
uint32_t inert_backdrop_value(uint32_t source, int32_t, int32_t) { return source; }
uint32_t inert_u32(uint32_t value) { return value; }
int32_t inert_depth_bound(int32_t imm) { return imm; }
int32_t inert_site4(uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t inert_cone(CPUState *, uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t inert_angle(uint32_t, uint32_t, int32_t *) { return 0; }
// Returns the branch decision it was given, so the guest's own comparison stands.
int32_t inert_taken(uint32_t, uint32_t, uint32_t, int32_t taken) { return taken; }
int32_t inert_scale(uint32_t, uint32_t, int32_t, int32_t, int32_t *) { return 0; }
int32_t inert_function_entry(CPUState *, uint32_t) { return 0; }
void inert_instruction(CPUState *, uint32_t, uint32_t) {}
void inert_pgxp_mem(CPUState *, uint32_t, uint32_t, uint32_t) {}
void inert_pgxp_alu(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void inert_pgxp_muldiv(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
// A complete hook table rather than a null pointer: code that calls through c.pgxp finds a
// function in each slot even when no service supplied one.
const OverlayPgxpHooks kInertPgxp = {inert_pgxp_mem, inert_pgxp_mem, inert_pgxp_alu, inert_pgxp_muldiv, inert_pgxp_mem};

// Chooses the service's function, or the inert one when the slot is null. One type parameter for
// both makes a signature mismatch a compile error.
template <typename T> T pick(T service, T inert) { return service ? service : inert; }

// Rebuilds the table in place from g.services, so its address stays the same and a holder of the
// pointer sees later service changes. The runtime's own functions are assigned directly; slots
// owned by the layers above go through pick, which keeps them from being null.
void fill_callbacks()
{
    const OverlayCallbacks &s = g.services;
    OverlayCallbacks &c = g.callbacks;
    c.dispatch_call = overlay_dispatch_call_probed;
    c.check_interrupts = overlay_ci_wrapper;
    c.check_interrupts_at = overlay_ci_at_wrapper;
    c.cpu_charge = overlay_cpu_charge;
    c.gte_execute = pick(s.gte_execute, inert_gte_execute);
    c.syscall = psx_syscall;
    c.unknown_dispatch = psx_unknown_dispatch;
    c.log_call_entry = pick(s.log_call_entry, inert_log_call_entry);
    c.restore_state_escape = psx_restore_state_escape;
    // These slots hold addresses, not values: shard code and the runtime then read and write the
    // same flags.
    c.call_bail = &g_psx_call_bail;
    c.bail_first = &g_psx_bail_first;
    c.bail_resolved = &g_psx_bail_resolved;
    c.ws_backdrop_x = pick(s.ws_backdrop_x, inert_backdrop_x);
    c.ws_x_margin = pick(s.ws_x_margin, inert_x_margin);
    c.ws_sprite_tag = pick(s.ws_sprite_tag, inert_sprite_tag);
    c.ws_backdrop_value = pick(s.ws_backdrop_value, inert_backdrop_value);
    c.native_bad_entry = psx_native_bad_entry;
    c.cyc_load_word_slow = psx_cyc_load_word_slow;
    c.cyc_load_half_slow = psx_cyc_load_half_slow;
    c.cyc_load_byte = psx_cyc_load_byte;
    c.cyc_lwc2_read = psx_cyc_lwc2_read;
    c.icache_fetch = psx_icache_fetch_fn;
    c.muldiv_set = psx_muldiv_set;
    c.muldiv_stall = psx_muldiv_stall;
    c.mult_latency_s = psx_mult_latency_s;
    c.mult_latency_u = psx_mult_latency_u;
    c.gte_stall = psx_gte_stall;
    c.gte_read = psx_gte_read;
    c.slice_block = psx_slice_block_impl;
    c.gte_read_data = pick(s.gte_read_data, inert_gte_read);
    c.gte_read_ctrl = pick(s.gte_read_ctrl, inert_gte_read);
    c.gte_write_data = pick(s.gte_write_data, inert_gte_write);
    c.gte_write_ctrl = pick(s.gte_write_ctrl, inert_gte_write);
    c.rfe_mark_escape = psx_rfe_mark_escape;
    c.ws_player_x_bound = pick(s.ws_player_x_bound, inert_u32);
    c.gte_precision_store_word = pick(s.gte_precision_store_word, inert_precision_store);
    c.ws_depth_bound = pick(s.ws_depth_bound, inert_depth_bound);
    c.ws_plane_nx = pick(s.ws_plane_nx, inert_u32);
    c.ws_xclip_bound = pick(s.ws_xclip_bound, inert_u32);
    c.ws_cull_keep = pick(s.ws_cull_keep, inert_site4);
    c.ws_aspect_cone = pick(s.ws_aspect_cone, inert_cone);
    c.ws_angle = pick(s.ws_angle, inert_angle);
    c.game_text_native_ok = psx_game_text_native_ok;
    c.pgxp = pick(s.pgxp, &kInertPgxp);
    c.ws_screen_x_bound = pick(s.ws_screen_x_bound, inert_u32);
    c.mod_function_entry = pick(s.mod_function_entry, inert_function_entry);
    c.last_store_pc = &g_debug_last_store_pc;
    c.ws_masked_reject = pick(s.ws_masked_reject, inert_taken);
    c.ws_nclip_branch = pick(s.ws_nclip_branch, inert_taken);
    c.ws_cull_scale = pick(s.ws_cull_scale, inert_scale);
    c.gte_nclip_exact_sign = pick(s.gte_nclip_exact_sign, inert_nclip_sign);
    c.mod_instruction = pick(s.mod_instruction, inert_instruction);
}

// A game id that is a plain folder name: anything else could lead the cache paths elsewhere.
bool plain_folder_name(const char *id)
{
    // The leading-dot test covers ".", ".." and hidden folders in one go; a null or empty id is
    // refused as well.
    if (!id || !id[0] || id[0] == '.')
        return false;
    // Both separators, control bytes and DEL are refused. The cast to uint8_t matters where char
    // is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and count as below 0x20.
    for (const char *p = id; *p; ++p)
        if (*p == '/' || *p == '\\' || uint8_t(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// Tier from the path's components: the first "gcc" (any case) gives 2, else the first "tcc" 1.
uint8_t tier_from_path(const char *path)
{
    // Only remembered, not returned at once, because a "gcc" folder further along still wins:
    // "tcc/gcc/a.so" gives 2, "tcc/a.so" gives 1, "other/a.so" gives 0.
    bool tcc = false;
    const char *p = path;
    while (*p) {
        const char *e = p;
        while (*e && *e != '/' && *e != '\\')
            ++e;
        if (e - p == 3) {
            // Setting bit 0x20 folds ASCII capitals to lower case, so "GCC" compares equal to
            // "gcc". The length test above keeps longer names such as "gcc12" out.
            char c[4] = {char(p[0] | 0x20), char(p[1] | 0x20), char(p[2] | 0x20), 0};
            if (std::strcmp(c, "gcc") == 0)
                return 2;
            if (std::strcmp(c, "tcc") == 0)
                tcc = true;
        }
        // Steps over the separator, or stays on the terminator so that the outer loop ends.
        p = *e ? e + 1 : e;
    }
    return tcc ? 1 : 0;
}

// Both arrays must hold n records; loaded_pair_find compares the counts first. Range starts are
// compared without their top three bits, so 0x80010000 and 0x00010000 match, while entry is
// compared in full because its top bits become the candidate's segment.
bool records_identical(const ManifestRecord *a, const ManifestRecord *b, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (a[i].entry != b[i].entry || a[i].crc != b[i].crc || a[i].present != b[i].present ||
            a[i].nranges != b[i].nranges)
            return false;
        for (int32_t k = 0; k < a[i].nranges; ++k)
            if ((a[i].start[k] & 0x1FFFFFFFu) != (b[i].start[k] & 0x1FFFFFFFu) || a[i].length[k] != b[i].length[k])
                return false;
    }
    return true;
}

// Finds a loaded bundle that the new one merely repeats, giving its index or -1. An equal pair id
// is not enough: the tier, the provenance and every record must agree too. Provenance -1 takes no
// part in the matching.
int32_t loaded_pair_find(int32_t tier, int32_t provenance, uint64_t pair_id, const ManifestRecord *recs, int32_t count)
{
    if (provenance == -1)
        return -1;
    for (int32_t i = 0; i < g.loaded_pair_n; ++i) {
        const LoadedPair &p = g.loaded_pairs[i];
        if (p.tier_rank == tier && p.provenance == provenance && p.pair_id == pair_id && p.count == count &&
            records_identical(p.records, recs, count))
            return i;
    }
    return -1;
}

// Remembers a fully registered bundle so that loaded_pair_find can recognise a repeat. A full
// table or a failed allocation is ignored: the only loss is that a later duplicate is registered
// again.
void loaded_pair_commit(int32_t tier, int32_t provenance, uint64_t pair_id, const ManifestRecord *recs, int32_t count)
{
    if (provenance == -1 || count <= 0 || g.loaded_pair_n >= kPairCap ||
        loaded_pair_find(tier, provenance, pair_id, recs, count) >= 0)
        return;
    // The table needs its own copy because load_one_dll frees recs before it returns; reset_state
    // frees this one.
    auto *copy = static_cast<ManifestRecord *>(std::malloc(size_t(count) * sizeof(ManifestRecord)));
    if (!copy)
        return;
    std::memcpy(copy, recs, size_t(count) * sizeof(ManifestRecord));
    g.loaded_pairs[g.loaded_pair_n++] = LoadedPair{pair_id, copy, count, tier, provenance};
}

int32_t free_slots() { return kCandCap - g.cand_n; }

// Returns 1 when the entry must not be loaded because the candidate table cannot take all of it.
// With 5 free slots and 8 needed, the entry is marked suppressed and 8 is added to cand_overflow;
// with 8 free it returns 0. Suppression sticks, so a second call returns 1 without counting or
// logging again.
int32_t cache_entry_suppress_for_shortfall(int32_t entry, int32_t needed)
{
    if (needed <= 0 || entry < 0 || entry >= g.cache_idx_count)
        return 0;
    CacheIndexEntry &e = g.cache_idx[entry];
    if (e.suppressed)
        return 1;
    if (free_slots() >= needed)
        return 0;
    // Once no slot is left at all, no warmed image can be registered, so every warm slot is
    // released. The flag makes this happen once and also keeps start_image_warm from claiming new
    // ones.
    if (free_slots() == 0 && !g.capacity_warm_dropped) {
        for (int32_t i = 0; i < g.cache_idx_count; ++i)
            warm_cancel(i);
        g.capacity_warm_dropped = 1;
    } else {
        warm_cancel(entry);
    }
    e.suppressed = 1;
    g.cand_overflow += uint64_t(needed);
    loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
               "coverage is falling back to the interpreter",
               kCandCap, e.path, needed, free_slots());
    return 1;
}

// One bit per aligned word of the first 8 MiB, 32 words to an element: entry 0x10084 sets bit 1 of
// element 0x201. Unaligned or higher entries get no bit.
void set_exact_bit(uint32_t entry29)
{
    if (word_aligned_low(entry29))
        g.exact_entry_bitmap[entry29 >> 7] |= 1u << ((entry29 >> 2) & 31u);
}

// Adds one function of a shard to the candidate table and its indexes; returns 1 when it took a
// slot and 0 when the table is full or the record is invalid. The slot number ci is stored in
// chains and page links, so a candidate must keep its position until the whole table is reset.
int32_t cand_register(uint32_t entry29, ShardFn fn, const ManifestRecord &rec, int32_t owner, uint8_t tier)
{
    if (g.cand_n >= kCandCap) {
        g.cand_overflow++;
        return 0;
    }
    if (!man_structurally_valid(&rec))
        return 0;
    const int32_t ci = g.cand_n;
    NativeCandidate &c = g.cand[ci];
    // Also zeroes the counters and flags that are not assigned below, such as diff_passes and
    // device_touch.
    std::memset(static_cast<void *>(&c), 0, sizeof c);
    c.entry = entry29;
    // The top three address bits are kept apart, since entry29 has lost them and the index finds
    // candidates by the 29-bit address alone.
    c.segment = rec.entry & 0xE0000000u;
    c.fn = fn;
    c.owner = owner;
    c.tier_rank = tier;
    c.next = -1;
    // The candidate's start and length arrays hold kMaxRanges items, so the count is capped before
    // the copy.
    c.nranges = std::min(rec.nranges, kMaxRanges);
    for (int32_t k = 0; k < c.nranges; ++k) {
        c.start[k] = rec.start[k] & 0x1FFFFFFFu;
        c.length[k] = rec.length[k];
        const uint32_t masked = c.start[k] & g_psx_ram_mask;
        // Only ranges that fit entirely in RAM are watched. The length is compared with the room
        // left after masked, because adding the two could wrap. With 2 MiB of RAM and mask
        // 0x1FFFFF, start 0x210000 becomes 0x10000 and may be at most 0x1F0000 long.
        if (c.start[k] <= 0x7FFFFFu && masked < g_psx_ram_size && c.length[k] <= g_psx_ram_size - masked)
            overlay_watch_set_range(masked, c.length[k]);
    }
    c.crc = rec.crc;
    // The page-generation sum that belongs to the comparison below; a later sum that differs shows
    // that one of the covered pages has changed since.
    c.validated_gen = int32_t(ranges_pagegen_sum(c.start, c.length, c.nranges));
    uint32_t live = 0;
    // Live RAM must hash to the record's CRC and the ranges must pass the delay-slot test. A
    // mismatch does not refuse the candidate: it goes in as stale, and candidate_valid can test it
    // again later.
    const bool match = live_range_crc(c.start, c.length, c.nranges, &live) && live == c.crc &&
                       ranges_delay_slots_hashed(c.start, c.length, c.nranges);
    c.state = match ? 0 : 1;
    g.cand_n++;

    // The entry's chain in the open-addressing index: highest tier first, newest first among equals.
    uint32_t slot = bucket_of(entry29);
    // Linear probing with wrap-around. It is needed because bucket_of depends only on the low 16
    // bits: 0x10000 and 0x20000 both give slot 0, so the second one lands in slot 1. With 65536
    // slots for at most 32768 candidates there is a free slot to end the search.
    for (int32_t probes = 0; probes < kIdxSlots; ++probes, slot = (slot + 1) & (kIdxSlots - 1)) {
        IdxSlot &s = g.idx[slot];
        if (s.key == entry29) {
            // Walks the links themselves rather than the nodes, so inserting at the head needs no
            // special case. Only strictly higher tiers are passed: adding tier 1 to a chain of
            // tiers 2, 1, 0 gives 2, new 1, old 1, 0.
            int32_t *link = &s.first;
            while (*link >= 0 && g.cand[*link].tier_rank > tier)
                link = &g.cand[*link].next;
            c.next = *link;
            *link = ci;
            break;
        }
        if (s.key == 0) {
            s.key = entry29;
            s.first = ci;
            break;
        }
    }
    set_exact_bit(entry29);

    // Ranges of one candidate may share a page; this keeps each page to a single link per
    // candidate.
    bool page_seen[kPages] = {};
    for (int32_t k = 0; k < c.nranges && !g.range_index_overflow; ++k) {
        if (c.start[k] > 0x7FFFFFu)
            continue;
        // The -1 makes this the page of the last byte: start 0x10FF0 with length 0x20 ends at
        // 0x1100F and so covers pages 0x10 and 0x11.
        uint32_t last = (c.start[k] + c.length[k] - 1) >> 12;
        if (last > kPages - 1)
            last = kPages - 1;
        for (uint32_t page = c.start[k] >> 12; page <= last; ++page) {
            if (page_seen[page])
                continue;
            page_seen[page] = true;
            if (g.range_link_n >= kRangeLinkCap) {
                // The flag ends the outer loop as well and stops page indexing for later
                // candidates until a reset. The candidate itself stays registered and can still be
                // found by its entry.
                g.range_index_overflow = 1;
                break;
            }
            const int32_t link = g.range_link_n++;
            g.range_links[link] = Link{ci, -1};
            // Appending at the tail keeps each page's list in registration order; an empty list
            // gets its head set instead.
            if (g.range_page_tail[page] >= 0)
                g.range_links[g.range_page_tail[page]].next = link;
            else
                g.range_page_head[page] = link;
            g.range_page_tail[page] = link;
        }
    }
    // Range lookups cached before this candidate existed carry the old number and so no longer
    // count as current. 0 is skipped because a zeroed cache entry holds it.
    if (++g.range_candidate_generation == 0)
        g.range_candidate_generation = 1;
    if (c.state == 0)
        g.valid_count++;
    g_overlay_shards_loaded = 1;
    return 1;
}

// Context for register_export, which image_for_each_export calls through a plain function pointer.
// recs is borrowed from load_one_dll and is valid only during the walk; overflow_before lets the
// caller work out how many candidates this one walk dropped.
struct ExportWalk {
    const ManifestRecord *recs;
    int32_t count;
    int32_t owner;
    uint8_t tier;
    int32_t registered;
    uint64_t overflow_before;
};

// Registers one exported symbol if it names a guest function. The form is "func_" and eight hex
// digits, 13 characters in all, as in func_80010000; other exports are passed over silently.
void register_export(void *user, const char *name, void *address)
{
    auto &w = *static_cast<ExportWalk *>(user);
    if (std::strncmp(name, "func_", 5) != 0 || std::strlen(name) != 13)
        return;
    uint32_t entry = 0;
    if (!parse_hex8(name + 5, &entry) || entry == 0)
        return;
    // The first record with the same full 32-bit entry decides. Without a record that has ranges
    // there is nothing to check the code against, so the export is not registered and is counted
    // in no_manifest.
    for (int32_t i = 0; i < w.count; ++i) {
        if (w.recs[i].entry != entry)
            continue;
        if (w.recs[i].nranges < 1)
            break;
        w.registered += cand_register(entry & 0x1FFFFFFFu, reinterpret_cast<ShardFn>(address), w.recs[i], w.owner,
                                      w.tier);
        return;
    }
    g.no_manifest++;
}

void load_bios_resident_shards()
{
    int32_t dlls = 0, cands = 0;
    for (int32_t i = 0; i < g.cache_idx_count; ++i) {
        const CacheIndexEntry &e = g.cache_idx[i];
        // Taken only when both function counts of the entry agree and are at least 1. Skipping
        // paths already in the loaded list lets overlay_loader_rescan call this again without
        // loading anything twice.
        if (!e.bios_resident || e.manifest_funcs != e.registered_links || e.registered_links < 1 || e.suppressed ||
            path_in_loaded_list(e.path))
            continue;
        char path[kPathCap];
        std::memcpy(path, e.path, sizeof path);
        const int32_t n = load_one_dll(path, nullptr);
        // A duplicate bundle returns -1 and adds no candidates, so it is left out of both totals.
        if (n > 0) {
            dlls++;
            cands += n;
        }
    }
    if (dlls > 0)
        loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", dlls, cands);
}

// ---- image warm ----

struct WarmItem {
    int32_t entry;
    // The thread gets its own copy of the path, since the main thread may rescan and rewrite
    // cache_idx in the meantime.
    std::string path;
};

// Opens the claimed images ahead of use, once the deadline has passed. It shares only the warm
// slots with the main thread, and each hand-over goes through a compare-exchange on the slot's
// state, so exactly one side ends up owning, and closing, an opened image.
void warm_main(std::vector<WarmItem> items, int64_t deadline_ms)
{
    // Below normal priority: the warm thread only saves the main thread a cold read later.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
    // Sleeps in short steps so that stop_image_warm does not have to wait out the whole delay.
    while (now_ms() < deadline_ms && !s_warm_abort.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const WarmItem &item : items) {
        WarmSlot &slot = g.image_warm[item.entry];
        // The slot may have been cancelled while the thread slept or opened earlier images; then
        // the expensive open is skipped.
        if (!s_warm_abort.load() && slot.state.load() == 1) {
            char err[256];
            void *module = image_open(item.path.c_str(), err, sizeof err);
            int32_t expect = 1;
            if (module) {
                // The module must be stored before the state becomes 2, because whoever sees 2
                // takes the pointer at once.
                slot.module.store(module);
                if (slot.state.compare_exchange_strong(expect, 2)) {
                    s_warm_loaded++;
                } else {
                    // warm_cancel moved the slot from 1 to 3 while the image was being opened. The
                    // other side got no module, so it is closed here and the slot becomes idle
                    // again.
                    slot.module.store(nullptr);
                    image_close(module);
                    slot.state.store(0);
                }
            } else if (!slot.state.compare_exchange_strong(expect, -1)) {
                slot.state.store(0);
            }
        }
        // Counted down for skipped and failed items too, so that pending reaches 0 when the thread
        // is done.
        s_warm_pending--;
    }
    // Must stay the last action: stop_image_warm takes 0 to mean that this thread no longer
    // touches g.
    s_warm_running--;
}

// Claims slots on the main thread and hands them to one detached thread that starts opening about
// five seconds later. It is on unless the variable starts with 0, N or n, and is pointless once
// the candidate table is full.
void start_image_warm()
{
    g.warm_deadline_ms = now_ms() + 5000;
    const char *v = std::getenv("PSX_OVERLAY_IMAGE_WARM");
    const bool on = !(v && (v[0] == '0' || v[0] == 'N' || v[0] == 'n'));
    if (!on || g.capacity_warm_dropped || g.cand_n >= kCandCap)
        return;
    std::vector<WarmItem> items;
    for (int32_t i = 0; i < g.cache_idx_count; ++i) {
        const CacheIndexEntry &e = g.cache_idx[i];
        if (e.region_base != 0x00010000u || e.suppressed || e.manifest_funcs < 1 || e.manifest_funcs > 8)
            continue;
        int32_t expect = 0;
        // Moving 0 to 1 claims the slot; one that is already in use, or has failed before, is left
        // alone.
        if (!g.image_warm[i].state.compare_exchange_strong(expect, 1))
            continue;
        items.push_back(WarmItem{i, e.path});
        s_warm_pending++;
    }
    if (items.empty())
        return;
    try {
        // Counted before the thread exists, so that a stop right after the start still waits for
        // it.
        s_warm_running++;
        std::thread(warm_main, items, g.warm_deadline_ms).detach();
    } catch (...) {
        // If the thread could not be started, each claimed slot goes back to idle and its pending
        // count is taken back. This works because the thread was passed a copy of items.
        s_warm_running--;
        for (const WarmItem &item : items) {
            g.image_warm[item.entry].state.store(0);
            s_warm_pending--;
        }
    }
}

// The order matters: ask the thread to stop, wait until it has left, and only then clear the flag
// and close what it opened. Closing earlier could race with a thread that is still filling a slot.
// The wait can last as long as one image open.
void stop_image_warm()
{
    s_warm_abort = true;
    while (s_warm_running.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s_warm_abort = false;
    for (WarmSlot &slot : g.image_warm) {
        if (void *m = slot.module.exchange(nullptr))
            image_close(m);
        slot.state.store(0);
    }
}

// Applies the environment switches on top of the defaults set by reset_state, so it has to run
// after it.
void read_switches()
{
    if (const char *v = env_text("PSX_NATIVE_BLOCK")) {
        const char *p = v;
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',')
                ++p;
            if (!*p)
                break;
            char *end = nullptr;
            const uint32_t a = uint32_t(std::strtoull(p, &end, 0)) & 0x1FFFFFFFu;
            // No number starts here, so one character is skipped and parsing goes on; without that
            // the loop would never advance. "0x80010000, 0x20" adds 0x00010000 and 0x20.
            if (end == p) {
                ++p;
                continue;
            }
            p = end;
            if (a != 0)
                overlay_loader_native_block_add(a);
        }
        loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", g.native_block_n,
                   g.native_block_n == 1 ? "y" : "ies", v);
    }
    if (const char *v = env_text("PSX_NATIVE_RANK_LIMIT")) {
        const unsigned long long n = std::strtoull(v, nullptr, 0);
        // Capped one below the maximum because 0xFFFFFFFF means the limit is off.
        g.native_rank_limit = n > 0xFFFFFFFEull ? 0xFFFFFFFEu : uint32_t(n);
        g.native_rank_next = 0;
        g.native_rank_blocked = 0;
        std::printf("velmorath: PSX_NATIVE_RANK_LIMIT=%u: first-seen candidate bisection ON\n", g.native_rank_limit);
    }
    if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
        g.native_exec = 0;
        loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    // Full suppression takes precedence, and the rate limit is then not read at all.
    if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
        g.suppress_irq = 1;
        g.irq_ratelimit = 0;
        loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char *v = env_text("PSX_OVERLAY_IRQ_RATELIMIT")) {
        g.suppress_irq = 1;
        g.irq_ratelimit = parse_base0(v);
        // Suppression with a limit of 0 is how the branch above expresses "suppress all", so a
        // requested 0 is raised to 1.
        if (g.irq_ratelimit == 0)
            g.irq_ratelimit = 1;
        loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", g.irq_ratelimit);
    }
    if (const char *v = env_text("PSX_OVERLAY_IRQ_BUDGET")) {
        g.irq_budget_cycles = parse_base0(v);
        g.irq_last_check_cycle = -1;
        loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g.irq_budget_cycles);
    }
    if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
        g.irq_suppress_cdrom_only = 1;
        loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        g.irq_defer_cdrom = 1;
        loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (env_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
        g.irq_post_dispatch_pump = 1;
        g.irq_last_check_cycle = -1;
        loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    // Off unless asked for: deferring a native call's interrupt checks to its end delays every
    // interrupt that falls due inside it and merges repeats of one source into one delivery.
    if (const char *v = env_text("PSX_OVERLAY_UNIT_DEFER"); v && v[0] != '0' && v[0] != 'n' && v[0] != 'N') {
        g.unit_defer = 1;
        loader_log("PSX_OVERLAY_UNIT_DEFER set: interrupt checks of native calls made by the interpreter deferred "
                   "to the call's end");
    }
    if (env_on("PSX_OVERLAY_DIFF")) {
        g.diff_mode = 1;
        loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (const char *v = env_text("PSX_OVERLAY_DIFF_ADDR")) {
        g.diff_addr = parse_base0(v);
        loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g.diff_addr);
    }
}

// A clean loader: every table empty, every index head -1, the switches at their defaults.
void reset_state()
{
    // Must come first: the warm thread uses slots inside g, which is destroyed below.
    stop_image_warm();
    // The destructor does not free these malloc'ed copies, so they go while the table can still be
    // read.
    for (int32_t i = 0; i < g.loaded_pair_n; ++i)
        std::free(g.loaded_pairs[i].records);
    // Services may be set before overlay_loader_init, which resets everything, so they are carried
    // across.
    const OverlayCallbacks services = g.services;
    if (s_touched) {
        // Destroying the object releases its vectors, and the empty parentheses on the next line
        // zero the new object before it is constructed. The first reset skips this because static
        // storage is zeroed already.
        g.~Loader();
        new (&g) Loader();
    }
    s_touched = true;
    g.services = services;
    // Zero is a valid item number in the link lists, so each list head must be set to -1; the
    // entry index needs no such step, since its key 0 already means empty.
    reset_lazy_indexes();
    std::fill(std::begin(g.range_page_head), std::end(g.range_page_head), -1);
    std::fill(std::begin(g.range_page_tail), std::end(g.range_page_tail), -1);
    for (RangeCacheEntry &r : g.range_pc_cache)
        r.result = -1;
    g.native_exec = 1;
    g.native_rank_limit = 0xFFFFFFFFu;
    g.irq_last_check_cycle = -1;
    // The generations start at 1 because zeroed cache entries carry 0 and must not look current.
    g.lazy_loader_gen = 1;
    g.lazy_watched_code_gen = 1;
    g.range_candidate_generation = 1;
    // These globals live outside Loader, so rebuilding g does not reset them.
    g_overlay_shards_loaded = 0;
    g_overlay_flush_pending_cycles = nullptr;
}

} // namespace

// Keeps only the newest message: each call overwrites the buffer, and longer text is cut to 1023
// characters.
void loader_log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(g.last_msg, sizeof g.last_msg, format, ap);
    va_end(ap);
}

// A linear search with the loose path comparison. The list also holds paths of duplicate bundles,
// which were accepted without adding candidates.
bool path_in_loaded_list(const char *path)
{
    for (int32_t i = 0; i < g.nloaded_paths; ++i)
        if (paths_equal_loose(g.loaded_paths[i], path))
            return true;
    return false;
}

// The list only grows between resets, so an unchanged length means an unchanged answer and the
// string search is repeated only after a load. entry must be a valid cache index; it is not
// checked here.
int32_t cache_entry_loaded(int32_t entry)
{
    CacheIndexEntry &e = g.cache_idx[entry];
    if (e.loaded_seen != g.nloaded_paths) {
        e.already_loaded = path_in_loaded_list(e.path) ? 1 : 0;
        e.loaded_seen = g.nloaded_paths;
    }
    return e.already_loaded;
}

// Makes misses recorded under the old number out of date. On wrap-around the cache is wiped as
// well, since very old entries could otherwise match the reused numbers.
void bump_lazy_gen(uint32_t &gen)
{
    if (++gen == 0) {
        std::memset(g.lazy_miss_cache, 0, sizeof g.lazy_miss_cache);
        gen = 1;
    }
}

// Takes a slot back from the warm thread. In state 1 the thread still owns the work, so the slot
// is only marked 3 and the thread cleans up; in state 2 the image is finished and is closed here.
// Idle, taken and failed slots stay as they are.
void warm_cancel(int32_t entry)
{
    if (entry < 0 || entry >= kCacheIdxCap)
        return;
    WarmSlot &slot = g.image_warm[entry];
    int32_t expect = 1;
    if (slot.state.compare_exchange_strong(expect, 3))
        return;
    expect = 2;
    if (slot.state.compare_exchange_strong(expect, 0)) {
        if (void *m = slot.module.exchange(nullptr))
            image_close(m);
    }
}

} // namespace ovl

using namespace ovl;

// Copies the table, so the caller need not keep it; null returns all service slots to their inert
// answers.
void overlay_loader_set_services(const OverlayCallbacks *services)
{
    if (services)
        g.services = *services;
    else
        std::memset(static_cast<void *>(&g.services), 0, sizeof g.services);
    fill_callbacks();
}

// The pointer refers to the one table inside g, refreshed from the current services on each call.
const OverlayCallbacks *overlay_loader_callbacks()
{
    fill_callbacks();
    return &g.callbacks;
}

void overlay_loader_reset() { reset_state(); }

// Either pointer may be null. The loaded count runs on across resets and includes images that were
// cancelled later; pending falls back to 0.
void overlay_loader_image_warm_counts(int32_t *loaded, int32_t *pending)
{
    if (loaded)
        *loaded = s_warm_loaded.load();
    if (pending)
        *pending = s_warm_pending.load();
}

// Starts the loader: clean state, names, callbacks, then index, preload, warm thread and switches.
// active is set last, so after a refused game id it stays 0 and rescans and published shards are
// turned away.
void overlay_loader_init(const char *cache_root, const char *game_id, uint32_t guest_config_hash)
{
    reset_state();
    g.native_hot_enabled = env_on("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
    std::snprintf(g.cache_dir, sizeof g.cache_dir, "%s", cache_root ? cache_root : "");
    std::snprintf(g.game_id, sizeof g.game_id, "%s", game_id ? game_id : "");
    g.config_hash = guest_config_hash;
    g.cache_root_canon_ok = 0;
    fill_callbacks();
    if (!plain_folder_name(g.game_id)) {
        loader_log("%s: game identifier \"%s\" is not a plain folder name -- overlays stay interpreted", g.cache_dir,
                   g.game_id);
        return;
    }
    std::string err;
    // A failure here is only logged; start-up continues.
    if (!ds_init(g.cache_dir, g.game_id, err))
        loader_log("%s", err.c_str());
    // Formed before the warm thread starts, so that with success the other threads only read it. A
    // failure is not fatal here: open_beneath tries again and reports it for each file.
    cache_root_canonical();
    scan_cache_dir();
    load_bios_resident_shards();
    start_image_warm();
    read_switches();
    g.active = 1;
}

// Loads one shard and returns its number of candidates, 0 when it was refused or gave none, or -1
// when it repeats a loaded bundle. It takes over module, which may be null: each refusal closes
// it, and on success dll_handle keeps it. The checks run before overlay_init and before any table
// entry is made, so a refused shard leaves no candidates behind.
int32_t load_one_dll(const char *path, void *module)
{
    if (!path) {
        image_close(module);
        return 0;
    }
    if (g.nloaded_paths >= kMaxLoaded) {
        loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                   kMaxLoaded, path);
        image_close(module);
        return 0;
    }
    uint8_t tier = tier_from_path(path);
    const int32_t entry = cache_find_path(path);
    // The index entry's tier has priority; the path is used only for a file the index does not
    // know.
    if (entry >= 0)
        tier = g.cache_idx[entry].tier_rank;
    const uint64_t t0 = now_us();

    const size_t n = std::strlen(path);
    char man[kPathCap + 8];
    // A ".dll" ending is replaced, any other name is extended: "a.dll" gives "a.ranges", "a.so"
    // gives "a.so.ranges". The buffer has 8 spare bytes for the suffix and its terminator.
    if (n >= 4 && std::strcmp(path + n - 4, ".dll") == 0)
        std::snprintf(man, sizeof man, "%.*s.ranges", int(n - 4), path);
    else
        std::snprintf(man, sizeof man, "%s.ranges", path);
    int32_t count = 0, has_pair = 0, provenance = 0;
    uint64_t pair_id = 0;
    uint32_t mseg = 0;
    ManifestRecord *recs = parse_manifest(man, &count, &pair_id, &has_pair, &provenance, &mseg);
    // Captures by reference, so it releases whatever recs and module hold at the moment of the
    // refusal; both may still be null.
    const auto refuse = [&]() {
        std::free(recs);
        image_close(module);
        return 0;
    };
    if (!recs || count == 0) {
        loader_log("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter (%s)", man, g.manifest_reason);
        return refuse();
    }
    const uint32_t dseg = dir_segment_of(path);
    if (dseg != mseg) {
        loader_log("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter", man, mseg,
                   dseg);
        return refuse();
    }
    // Looked up before the capacity checks because a duplicate needs no slots and must not be
    // refused or suppressed for lack of them.
    const int32_t pair_idx = has_pair ? loaded_pair_find(tier, provenance, pair_id, recs, count) : -1;
    if (entry >= 0 && pair_idx < 0) {
        if (g.cand_n < kCandCap) {
            if (cache_entry_suppress_for_shortfall(entry, count))
                return refuse();
        } else {
            const CacheIndexEntry &e = g.cache_idx[entry];
            if (e.suppressed)
                return refuse();
            // With the table full, any need of at least 1 is a shortfall, so the maximum with 1
            // makes sure the entry is suppressed.
            const int32_t need = std::max(e.registered_links ? e.registered_links : e.manifest_funcs, 1);
            if (cache_entry_suppress_for_shortfall(entry, need))
                return refuse();
        }
    }
    // Opened only after the manifest has passed, so that a bad manifest costs no image load.
    if (!module) {
        char err[320];
        module = image_open(path, err, sizeof err);
        if (!module) {
            loader_log("%s", err);
            return refuse();
        }
    }
    // Checked before any other export is called, since their signatures depend on this ABI. A
    // missing export is reported as 0.
    const auto abi_fn = reinterpret_cast<int (*)()>(image_symbol(module, "overlay_abi"));
    const int abi = abi_fn ? abi_fn() : 0;
    if (!abi_fn || abi != int(kAbi)) {
        loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname deletion",
                   path, unsigned(abi), kAbi);
        return refuse();
    }
    const auto pair_fn = reinterpret_cast<uint64_t (*)()>(image_symbol(module, "overlay_pair_id"));
    // Shard and manifest must either both carry a pair id or both lack one, and the ids must
    // agree; otherwise the two files may come from different builds.
    if ((pair_fn != nullptr) != (has_pair != 0) || (pair_fn && pair_fn() != pair_id)) {
        loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                   path);
        return refuse();
    }
    const auto init_fn = reinterpret_cast<void (*)(const OverlayCallbacks *)>(image_symbol(module, "overlay_init"));
    if (!init_fn) {
        loader_log("no overlay_init in %s", path);
        return refuse();
    }
    // Every manifest record needs its export, named with the full 32-bit entry in capital hex. One
    // missing name rejects the shard, so a partial match is not loaded.
    for (int32_t i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", recs[i].entry);
        if (!image_symbol(module, name)) {
            loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return refuse();
        }
    }
    const auto flush_fn = reinterpret_cast<FlushFn>(image_symbol(module, "overlay_flush_cycles"));
    if (!flush_fn) {
        loader_log("no ABI-v11 cycle flush export in %s", path);
        return refuse();
    }

    int32_t result = 0;
    if (has_pair && pair_idx >= 0) {
        // The earlier bundle's candidates already cover these functions, so the image is closed
        // without overlay_init being called. The result -1 still puts the path in the loaded list
        // below, which stops further attempts.
        g.pair_aliases++;
        loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        image_close(module);
        module = nullptr;
        result = -1;
    } else {
        if (g.ndlls >= kOwnerCap) {
            loader_log("overlay DLL owner table full for %s", path);
            return refuse();
        }
        // Repeated here for a path that has no index entry and so skipped the earlier check: a
        // bundle must find room for all its records or it is not started.
        if (free_slots() < count) {
            g.cand_overflow += uint64_t(count);
            loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); "
                       "native coverage is falling back to the interpreter",
                       kCandCap, path, count);
            return refuse();
        }
        // The next free owner number. ndlls advances only at the end and only when candidates were
        // registered, so a failure before that leaves the number for the next shard.
        const int32_t owner = g.ndlls;
        fill_callbacks();
        // The shard needs its callbacks before a candidate can lead to its code, so this precedes
        // the registration.
        init_fn(&g.callbacks);
        g.dll_flush[owner] = flush_fn;
        g.dll_handle[owner] = module;
        ExportWalk walk{recs, count, owner, tier, 0, g.cand_overflow};
        // False is returned only before the first callback, so no candidate can refer to this
        // owner yet and clearing its two slots undoes everything.
        if (!image_for_each_export(module, register_export, &walk)) {
            g.dll_flush[owner] = nullptr;
            g.dll_handle[owner] = nullptr;
            loader_log("no export dir in %s", path);
            return refuse();
        }
        const int32_t cands = walk.registered;
        // Only a complete bundle may stand in for later duplicates; otherwise the functions
        // missing from it would stay missing when a good copy arrives.
        if (has_pair && cands == count)
            loaded_pair_commit(tier, provenance, pair_id, recs, count);
        const uint64_t dropped = g.cand_overflow - walk.overflow_before;
        if (dropped == 0)
            loader_log("loaded %s -> %d candidates (%u no-manifest)", path, cands, unsigned(g.no_manifest));
        else
            loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is "
                       "falling back to the interpreter. Raise CAND_CAP.",
                       kCandCap, path, cands, static_cast<unsigned long long>(dropped));
        // No candidate points into the image, so it can be unloaded. The result 0 also keeps the
        // path out of the loaded list, and a later attempt remains possible.
        if (cands == 0) {
            g.dll_flush[owner] = nullptr;
            g.dll_handle[owner] = nullptr;
            image_close(module);
            module = nullptr;
        }
        result = cands;
    }
    std::free(recs);

    // Only loads that got this far are timed; the refusals above return before it.
    const uint64_t us = now_us() - t0;
    g.load_total_us += us;
    g.load_last_us = us;
    g.load_max_us = std::max(g.load_max_us, us);
    if (result != 0) {
        // An address that had no shard before may have one now, so recorded misses must be looked
        // up again.
        bump_lazy_gen(g.lazy_loader_gen);
        std::snprintf(g.loaded_paths[g.nloaded_paths++], kPathCap, "%s", path);
        // Written before ndlls is raised, while it is still this shard's owner number. A duplicate
        // has no owner and gets no entry.
        if (result > 0 && g.ndlls < kOwnerCap)
            g.owner_path[g.ndlls] = g.nloaded_paths - 1;
        if (result > 0)
            g.ndlls++;
    }
    return result;
}

// Picks up files that appeared since the last scan. Besides the recorded misses it forgets the
// region bases already checked, or those regions would not be tried again.
void overlay_loader_rescan()
{
    if (g.active != 1 || g.load_freeze)
        return; // netplay, which could be re-simulating, is compiled out
    scan_cache_dir();
    load_bios_resident_shards();
    g.nchecked = 0;
    bump_lazy_gen(g.lazy_loader_gen);
}

void overlay_loader_check_cache() {}

void overlay_loader_clear_lazy_miss()
{
    bump_lazy_gen(g.lazy_loader_gen);
    g.nchecked = 0;
}

// Uses the generation for watched code, separate from the loader's own. A recorded miss carries
// both, so a change of either one ends it.
void overlay_loader_note_code_write() { bump_lazy_gen(g.lazy_watched_code_gen); }

// After a restore RAM may hold other bytes although the page generations add up as before.
// Flipping the top bit, 0x00000005 to 0x80000005, makes the stored sum differ from the one
// recorded, which prompts a new comparison.
void overlay_loader_resync_validation_after_restore()
{
    for (int32_t i = 0; i < g.cand_n; ++i)
        g.cand[i].validated_gen = int32_t(uint32_t(g.cand[i].validated_gen) ^ 0x80000000u);
}

// ---- published shards ----

struct PreparedShard {
    // Owned by this struct until commit or discard; letting the struct go without one of them
    // would leave the image open.
    void *module;
    char canonical[kPathCap];
};

// Checks that a path names a shard file inside the cache and, if canonical is not null, stores its
// canonical form there; that buffer must hold kPathCap bytes. The file must exist already, since
// overlay_path_canonicalize fails on a missing step or a link.
int32_t published_path_valid(const char *path, char *canonical)
{
    if (!path || !path[0] || g.active != 1)
        return 0;
    if (!cache_root_canonical()) {
        loader_log("publication rejected: cache root %s does not canonicalize", g.cache_dir);
        return 0;
    }
    char canon[kPathCap];
    if (!overlay_path_canonicalize(path, canon, sizeof canon))
        return 0;
    const size_t n = std::strlen(g.cache_root_canon);
    // The separator test keeps a sibling out: with root "/x/cache", the path "/x/cache2/a" shares
    // the prefix but has '2' where '/' is required. It also guarantees that strrchr below finds a
    // separator.
    if (std::strncmp(canon, g.cache_root_canon, n) != 0 || canon[n] != '/')
        return 0;
    const char *name = std::strrchr(canon, '/') + 1;
    const size_t len = std::strlen(name);
    uint32_t base, crc;
    if ((len != 21 && len != 30) || !psx_overlay_cache_name_parse(name, &base, &crc))
        return 0;
    if (canonical)
        std::memcpy(canonical, canon, std::strlen(canon) + 1);
    return 1;
}

// Does the slow part, reading and mapping the image, on the calling thread and registers nothing.
// The result must go to exactly one of commit or discard; null means there is nothing to release.
PreparedShard *overlay_loader_prepare_published(const char *path)
{
    char canon[kPathCap];
    if (!published_path_valid(path, canon))
        return nullptr;
    char err[320];
    void *module = image_open(canon, err, sizeof err);
    if (!module)
        return nullptr;
    auto *p = new (std::nothrow) PreparedShard;
    if (!p) {
        image_close(module);
        return nullptr;
    }
    p->module = module;
    std::memcpy(p->canonical, canon, sizeof canon);
    return p;
}

// Registers a prepared shard and uses up the struct whatever the outcome. The path is checked
// again because a reset, a freeze or a load of the same file may have happened since the
// preparation. The result is that of load_one_dll, so a duplicate gives -1.
int32_t overlay_loader_commit_published(PreparedShard *prepared)
{
    if (!prepared)
        return 0;
    PreparedShard p = *prepared;
    delete prepared;
    char canon[kPathCap];
    if (g.load_freeze || !published_path_valid(p.canonical, canon) || path_in_loaded_list(canon)) {
        image_close(p.module);
        return 0;
    }
    return load_one_dll(canon, p.module);
}

void overlay_loader_discard_prepared(PreparedShard *prepared)
{
    if (!prepared)
        return;
    image_close(prepared->module);
    delete prepared;
}

// ---- switches ----

int32_t overlay_loader_native_block_add(uint32_t address)
{
    // The mask makes all mirrors of an address one entry: 0x80010000 and 0xA0010000 are both kept
    // as 0x00010000. Returns the list length, also for an address already listed, or -1 when the
    // list is full.
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int32_t i = 0; i < g.native_block_n; ++i)
        if (g.native_block[i] == a)
            return g.native_block_n;
    if (g.native_block_n >= kNativeBlockCap)
        return -1;
    g.native_block[g.native_block_n++] = a;
    return g.native_block_n;
}

void overlay_loader_native_block_clear()
{
    g.native_block_n = 0;
    g.native_block_hits = 0;
}

// Returns the full length even when capacity is smaller, so a call with a null out asks for the
// size.
int32_t overlay_loader_native_block_list(uint32_t *out, int32_t capacity)
{
    for (int32_t i = 0; out && i < g.native_block_n && i < capacity; ++i)
        out[i] = g.native_block[i];
    return g.native_block_n;
}

uint64_t overlay_loader_native_block_hits() { return g.native_block_hits; }

void overlay_loader_set_native_exec(int32_t on) { g.native_exec = on ? 1 : 0; }
int32_t overlay_loader_get_native_exec() { return g.native_exec; }

// The counters restart, so the suppressed total covers only the time since the latest setting.
void overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit)
{
    g.suppress_irq = on ? 1 : 0;
    g.irq_ratelimit = rate_limit;
    g.irq_callcount = 0;
    g.irq_suppressed = 0;
}

void overlay_loader_get_irq_suppress(int32_t *on, uint32_t *rate_limit, uint64_t *suppressed)
{
    if (on)
        *on = g.suppress_irq;
    if (rate_limit)
        *rate_limit = g.irq_ratelimit;
    if (suppressed)
        *suppressed = g.irq_suppressed;
}

int32_t overlay_loader_set_diff_mode(int32_t on)
{
    g.diff_mode = on ? 1 : 0;
    return g.diff_mode;
}

// ---- diagnostics ----

const char *overlay_loader_last_msg() { return g.last_msg; }

// Each output may be null. dlls and dlls_again receive the same value, the number of shards that
// own candidates, duplicates not included.
void overlay_loader_get_counters(int32_t *dlls, int32_t *invalidations, int32_t *no_manifest, uint64_t *native,
                                 uint64_t *interp, uint64_t *stale, uint32_t *last_write_pc,
                                 uint32_t *last_write_addr, uint32_t *last_write_size, int32_t *dlls_again,
                                 int32_t *revalidations)
{
    if (dlls)
        *dlls = g.ndlls;
    if (invalidations)
        *invalidations = g.invalidations;
    if (no_manifest)
        *no_manifest = g.no_manifest;
    if (native)
        *native = g.disp_native;
    if (interp)
        *interp = g.disp_interp;
    if (stale)
        *stale = g.stale_blocked;
    if (last_write_pc)
        *last_write_pc = g.last_write_pc;
    if (last_write_addr)
        *last_write_addr = g.last_write_addr;
    if (last_write_size)
        *last_write_size = g.last_write_size;
    if (dlls_again)
        *dlls_again = g.ndlls;
    if (revalidations)
        *revalidations = g.revalidations;
}

void overlay_loader_get_load_timing(uint64_t *total_us, uint64_t *max_us, uint64_t *last_us)
{
    if (total_us)
        *total_us = g.load_total_us;
    if (max_us)
        *max_us = g.load_max_us;
    if (last_us)
        *last_us = g.load_last_us;
}

// Counts candidates held as valid, whereas overlay_loader_candidate_count below counts every used
// slot, stale ones included.
int32_t overlay_loader_registered_count() { return g.valid_count; }
int32_t overlay_loader_candidate_count() { return g.cand_n; }
int32_t overlay_loader_range_link_count() { return g.range_link_n; }
int32_t overlay_loader_range_index_overflow() { return g.range_index_overflow; }
int32_t overlay_loader_lazy_manifest_count() { return g.lazy_man_n; }
int32_t overlay_loader_lazy_manifest_overflow() { return g.lazy_man_overflow; }
uint64_t overlay_loader_candidate_overflow() { return g.cand_overflow; }
uint64_t overlay_loader_pair_aliases() { return g.pair_aliases; }
// Includes duplicate bundles, so it can exceed the shard count reported by
// overlay_loader_get_counters.
int32_t overlay_loader_loaded_count() { return g.nloaded_paths; }

int32_t overlay_loader_set_load_freeze(int32_t on)
{
    // Misses recorded while frozen were never looked up in the cache: thawing forgets them.
    if (g.load_freeze && !on)
        bump_lazy_gen(g.lazy_loader_gen);
    g.load_freeze = on ? 1 : 0;
    return g.load_freeze;
}

int32_t overlay_loader_load_frozen() { return g.load_freeze; }

