// fntrace: the dispatch observers. Every ring is a fixed array indexed by a 64-bit sequence; the
// function-entry trace (4M records) lives in zero-filled static storage that is touched only when
// armed. Main thread only.
#include "runtime/core/fntrace.h"
#include "runtime/core/machine_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"

// Each sequence counts the records ever written to its ring and so names the next slot, taken
// modulo the ring size. A reader holds a sequence number, never a slot, which lets the getters
// tell an overwritten record from a live one.
uint64_t g_fntrace_seq = 0;
uint64_t g_disp_tail_seq = 0;
uint64_t g_spdom_seq = 0;

namespace {

constexpr uint32_t kMaxArmed = 32;
constexpr uint32_t kMissRing = 4096;
constexpr uint32_t kMissUnique = 1024;
constexpr uint32_t kMissProbeRounds = 512;

// One slot of a hash table keyed by pc. home and kind stay those of the first miss at that pc;
// later misses only raise count.
struct MissUnique {
    uint32_t pc; // 0 = free
    uint32_t home;
    uint32_t kind;
    uint64_t count;
};

struct FntraceState {
    int32_t game_entry_phys;        // physical entry point of the game; 0 = none
    int32_t game_started;           // the game proper runs
    uint32_t spdom_prev_sp;         // last sp seen by the stack-domain ring
    uint32_t arm_targets[kMaxArmed];
    uint32_t arm_count;
    int32_t arm_record_all;
    int32_t boot_all;               // PSX_FNTRACE_ALL: -1 not read yet
    uint64_t last_flat;             // g_psx_bail_flattened last seen
    DispTailRecord tail[kDispTailSize];
    SpdomRecord spdom[kSpdomRingSize];
    SegmentMissRecord miss[kMissRing];
    uint64_t miss_seq;
    MissUnique unique[kMissUnique];
    uint32_t unique_count;
};

// Positional initialiser: the -1 must land on boot_all, so a field added or moved means changing
// this list and the one in fntrace_reset. The large entry ring stays outside the struct, so
// resetting s by assignment does not write to it.
FntraceState s = {0, 0, 0, {}, 0, 0, -1, 0, {}, {}, {}, 0, {}, 0};
FntraceRecord g_fntrace_ring[kFntraceRingSize];

// The environment is read on the first call and cached until fntrace_reset puts -1 back. Targets
// are compared as whole addresses: arming 0x80012340 does not match a dispatch at 0xA0012340.
bool armed_match(uint32_t pc)
{
    if (s.boot_all < 0) {
        const char *v = std::getenv("PSX_FNTRACE_ALL");
        s.boot_all = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    if (s.boot_all || s.arm_record_all)
        return true;
    for (uint32_t i = 0; i < s.arm_count; ++i) {
        if (s.arm_targets[i] == pc)
            return true;
    }
    return false;
}

uint32_t parity_read(uint32_t addr) { return psx_read_word(addr); }

bool is_sep(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; }

void miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind)
{
    s.miss[s.miss_seq % kMissRing] = SegmentMissRecord{s.miss_seq, pc, home, ra, sp, frame, kind};
    s.miss_seq++;
    // pc 0 marks a free slot in the table, so such a miss is kept in the ring only.
    if (pc == 0)
        return;
    // Linear probing in pairs: 512 rounds of two visit all 1024 slots once. 0x80010000 >> 2 is
    // 0x20004000, which starts at slot 0 and goes on to 1, 2, 3. Slots are freed only all
    // together, so the first free one proves the pc is new. With the table full, a new pc is
    // dropped here but remains in the ring.
    const uint32_t h = pc >> 2;
    for (uint32_t round = 0; round < kMissProbeRounds; ++round) {
        for (uint32_t j = 0; j < 2; ++j) {
            MissUnique &u = s.unique[(h + 2 * round + j) % kMissUnique];
            if (u.pc == pc) {
                u.count++;
                return;
            }
            if (u.pc == 0) {
                u = MissUnique{pc, home, kind, 1};
                s.unique_count++;
                return;
            }
        }
    }
}

// Strict order of the summary: count descending, then pc ascending.
bool before(const MissUnique &a, const MissUnique &b)
{
    return a.count != b.count ? a.count > b.count : a.pc < b.pc;
}

} // namespace

void fntrace_record(CPUState *ctx, uint32_t pc)
{
    g_machine.mods.on_dispatch(pc);
    const uint32_t ra = ctx->gpr[31];
    const uint32_t sp = ctx->gpr[29];
    s.tail[g_disp_tail_seq % kDispTailSize] = DispTailRecord{psx_get_cycle_count(), pc, ra, sp};
    g_disp_tail_seq++;
    // True when the upper 16 bits differ, that is, when sp entered another 64 KB block, whatever
    // the distance. 0x801FFF00 to 0x801F0010 gives 0xFF10 and is ignored; 0x801FFFF0 to 0x80200000
    // gives 0x3FFFF0 and counts.
    if ((sp ^ s.spdom_prev_sp) > 0xFFFFu) {
        if (s.spdom_prev_sp != 0) {
            const uint32_t table = psx_read_word(0x108);
            const uint32_t tcb = table ? psx_read_word(table & 0x1FFFFFFFu) : 0;
            s.spdom[g_spdom_seq % kSpdomRingSize] =
                SpdomRecord{g_spdom_seq, psx_get_cycle_count(), s.spdom_prev_sp, sp, pc, ra, tcb, s_frame_count};
            g_spdom_seq++;
        }
        // Updated only on a block change, so a record's previous sp is the one with which the old
        // block was entered, not the one of the dispatch just before.
        s.spdom_prev_sp = sp;
    }
    g_machine.xlate.on_dispatch(ctx, pc);
    if (g_machine.snap.parity_trace_is_armed())
        g_machine.snap.parity_trace_record(0, pc, ra, sp, pc, parity_read, ctx);
    // Compares a running counter, so several flattened bails between two dispatches yield one
    // record.
    if (g_psx_bail_flattened != s.last_flat) {
        s.last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, sp, pc, ra);
    }
    if (!s.game_started && s.game_entry_phys != 0)
        fntrace_maybe_mark_game_started(ctx, pc);
    // The old flag is sampled first: the dispatch into physical 0x00 to 0x3F that sets the freeze
    // is itself still traced if armed, and later ones are not while the flag stays set. The tail
    // and stack-domain rings above run on regardless.
    const int32_t was_frozen = g_insn_log_frozen;
    if ((pc & 0x1FFFFFC0u) == 0)
        g_insn_log_frozen = 1;
    if (was_frozen || !armed_match(pc))
        return;
    g_fntrace_ring[g_fntrace_seq % kFntraceRingSize] = FntraceRecord{
        s_frame_count, pc, ra, ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->gpr[19], sp};
    g_fntrace_seq++;
}

void fntrace_set_game_range(uint32_t entry)
{
    s.game_entry_phys = int32_t(entry & 0x1FFFFFFFu);
    s.game_started = 0;
}

int32_t fntrace_is_game_started() { return s.game_started; }

// Sets the flag alone; none of the one-time actions of fntrace_mark_game_started run.
int32_t fntrace_restore_game_started(int32_t started)
{
    s.game_started = started ? 1 : 0;
    return s.game_started;
}

void fntrace_mark_game_started(CPUState *ctx)
{
    if (s.game_started)
        return;
    // Set before the calls below, so a nested call returns at once and the actions run once per
    // start.
    s.game_started = 1;
    // The loaded text counts as the translation's own only where there is a translation; without
    // one the program runs on the interpreter from the pages its load marked.
    if (psx_game_image_registered())
        dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    g_machine.cdrom.notify_game_started();
    g_machine.snap.boot_state_trigger_capture(ctx);
}

// The entry is compared by physical address, so 0x80010000 and 0xA0010000 both match an entry of
// 0x10000. Failing that, any dispatch into registered text that may run natively also counts as
// the start.
void fntrace_maybe_mark_game_started(CPUState *ctx, uint32_t pc)
{
    if (s.game_started || s.game_entry_phys == 0)
        return;
    const bool at_entry = (pc & 0x1FFFFFFFu) == uint32_t(s.game_entry_phys);
    const bool in_text = dirty_ram_text_image_registered() && psx_game_address_in_text(pc) &&
                         psx_game_text_native_ok(pc);
    if (at_entry || in_text)
        fntrace_mark_game_started(ctx);
}

// -1 records everything and 0 disarms, so neither can be a target. Duplicates are ignored, as is a
// new target once 32 are held. Disarming leaves PSX_FNTRACE_ALL in force.
void fntrace_arm(int32_t target)
{
    if (target == -1) {
        s.arm_record_all = 1;
        return;
    }
    if (target == 0) {
        s.arm_count = 0;
        s.arm_record_all = 0;
        std::memset(s.arm_targets, 0, sizeof s.arm_targets);
        return;
    }
    const uint32_t t = uint32_t(target);
    for (uint32_t i = 0; i < s.arm_count; ++i) {
        if (s.arm_targets[i] == t)
            return;
    }
    if (s.arm_count < kMaxArmed)
        s.arm_targets[s.arm_count++] = t;
}

void fntrace_arm_clear() { fntrace_arm(0); }

uint32_t fntrace_arm_count() { return s.arm_count; }

uint32_t fntrace_arm_get(uint32_t index) { return index < s.arm_count ? s.arm_targets[index] : 0; }

void fntrace_arm_from_env(const char *name)
{
    const char *v = name ? std::getenv(name) : nullptr;
    if (!v)
        return;
    const char *p = v;
    while (*p) {
        if (is_sep(*p)) {
            ++p;
            continue;
        }
        // Each test runs only if the character before it matched, so the terminator is never
        // passed. OR with 0x20 folds case.
        if ((p[0] | 0x20) == 'a' && (p[1] | 0x20) == 'l' && (p[2] | 0x20) == 'l' && (p[3] == 0 || is_sep(p[3]))) {
            s.arm_record_all = 1;
            p += 3;
            continue;
        }
        char *end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 0);
        // strtoull would accept a sign; requiring a leading digit rejects "-1", and the whole
        // token is skipped. Base 0 reads 0x as hexadecimal and a leading 0 as octal.
        if (end == p || !std::isdigit(static_cast<unsigned char>(*p))) {
            while (*p && !is_sep(*p))
                ++p;
            continue;
        }
        p = end;
        // Also drops numbers too long for strtoull, which returns its maximum for them.
        if (n > 0xFFFFFFFFull)
            continue;
        if (n == 0xFFFFFFFFull)
            s.arm_record_all = 1;
        else
            fntrace_arm(int32_t(uint32_t(n)));
    }
}

// Old records stay in memory but become unreachable, since fntrace_ring_get refuses any sequence
// not below the counter.
void fntrace_clear() { g_fntrace_seq = 0; }

const FntraceRecord *fntrace_ring_get(uint64_t seq)
{
    // The first test also keeps the subtraction from wrapping. The returned pointer aims into the
    // ring, so its contents change once the slot is reused.
    if (seq >= g_fntrace_seq || g_fntrace_seq - seq > kFntraceRingSize)
        return nullptr;
    return &g_fntrace_ring[seq % kFntraceRingSize];
}

const DispTailRecord *fntrace_disp_tail_get(uint64_t seq)
{
    if (seq >= g_disp_tail_seq || g_disp_tail_seq - seq > kDispTailSize)
        return nullptr;
    return &s.tail[seq % kDispTailSize];
}

const SpdomRecord *fntrace_spdom_get(uint64_t seq)
{
    if (seq >= g_spdom_seq || g_spdom_seq - seq > kSpdomRingSize)
        return nullptr;
    return &s.spdom[seq % kSpdomRingSize];
}

void fntrace_reset()
{
    s = FntraceState{0, 0, 0, {}, 0, 0, -1, 0, {}, {}, {}, 0, {}, 0};
    g_fntrace_seq = 0;
    g_disp_tail_seq = 0;
    g_spdom_seq = 0;
}

// Looks for the same physical address under another segment, skipping pc itself. For 0xA0010000 it
// tries 0x00010000, then 0x80010000. 0 means no home.
uint32_t psx_segment_miss_home(uint32_t pc, PsxIsEntryFn is_entry)
{
    if (!is_entry)
        return 0;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (pc >= 0x80000000u && is_entry(phys))
        return phys;
    if (pc != phys + 0x80000000u && is_entry(phys + 0x80000000u))
        return phys + 0x80000000u;
    if (pc != phys + 0xA0000000u && is_entry(phys + 0xA0000000u))
        return phys + 0xA0000000u;
    return 0;
}

// Records only a pc that is no entry while its alias in another segment is one; otherwise returns
// 0 and leaves the ring untouched.
uint32_t psx_segment_miss_note(uint32_t pc, PsxIsEntryFn is_entry, uint32_t ra, uint32_t sp, uint32_t frame)
{
    if (!is_entry || is_entry(pc))
        return 0;
    const uint32_t home = psx_segment_miss_home(pc, is_entry);
    if (home == 0)
        return 0;
    miss_record(pc, home, ra, sp, frame, 0);
    return home;
}

void psx_segment_miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame)
{
    miss_record(pc, home, ra, sp, frame, 0);
}

void psx_segment_miss_record_kind(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind)
{
    miss_record(pc, home, ra, sp, frame, kind);
}

uint64_t psx_segment_miss_total() { return s.miss_seq; }

uint32_t psx_segment_miss_unique() { return s.unique_count; }

// index wraps at 4096 and is not checked against the total; a slot not yet written yields a zeroed
// record.
SegmentMissRecord *psx_segment_miss_get(SegmentMissRecord *out, uint32_t index)
{
    if (out)
        *out = s.miss[index % kMissRing];
    return out;
}

const char *psx_segment_miss_kind_name(uint32_t kind) { return kind == 1 ? "bios" : "game"; }

// Selection without a sorted copy: each pass scans the table for the first slot that follows the
// previous pick in before's order. Since pcs are distinct, that order has no ties and no slot is
// picked twice. Counts 5, 9, 5 at pcs 0x10, 0x20, 0x30 come out as 0x20, 0x10, 0x30. Returns the
// rows filled, fewer than n when the table runs out; null outputs are skipped.
uint32_t psx_segment_miss_summary(uint32_t *pcs, uint32_t *homes, uint64_t *counts, uint32_t *kinds, uint32_t n)
{
    const MissUnique *prev = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const MissUnique *best = nullptr;
        for (const MissUnique &u : s.unique) {
            if (u.pc == 0 || (prev && !before(*prev, u)))
                continue;
            if (!best || before(u, *best))
                best = &u;
        }
        if (!best)
            return i;
        if (pcs)
            pcs[i] = best->pc;
        if (homes)
            homes[i] = best->home;
        if (counts)
            counts[i] = best->count;
        if (kinds)
            kinds[i] = best->kind;
        prev = best;
    }
    return n;
}

void psx_segment_miss_reset()
{
    std::memset(s.miss, 0, sizeof s.miss);
    std::memset(s.unique, 0, sizeof s.unique);
    s.miss_seq = 0;
    s.unique_count = 0;
}

uint32_t parity_host_frame() { return s_frame_count; }

uint64_t parity_host_cycle() { return psx_get_cycle_count(); }

uint32_t parity_rw_cb(CPUState *ctx, uint32_t address) { return ctx->read_word(address); }
