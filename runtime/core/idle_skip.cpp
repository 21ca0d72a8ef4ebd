// idle_skip: the idle-loop detector. One observation per interrupt check while skipping is on; a
// loop is skipped on its fourth identical iteration in a row, never past the next observable event
// and never more than 1,200,000 cycles at once. A look that finds the iteration changing registers
// starts a cool-down at that loop head (remembered by pc across candidates), so that a compute loop
// is looked at a few times per 256 iterations instead of at each; a loop that turns idle there is
// skipped at most one cool-down later. Main thread only.
#include "runtime/core/idle_skip.h"
#include "runtime/core/machine_internal.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"

int32_t g_idle_skip_enabled = -1;
int32_t g_idle_skip_ext = -1;
int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
PsxIdleWatch g_psx_idle_watch = {0, 0, 0, 0, 0, 0, 0, -1, {}, {}};

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int kMaxSites = 16;
constexpr uint32_t kMaxEdges = 8;
constexpr uint32_t kMaxQuantum = 0x8000;
constexpr uint32_t kStreakCap = 999999;
constexpr uint64_t kMaxSkip = 1200000;
// Longest cool-down of a loop head that changes its registers: bounds how many iterations of a loop
// that turns idle there run before it is skipped.
constexpr uint16_t kMaxCooldown = 256;

int32_t s_track_dummy = 0;
const uint32_t s_no_store = kNone;

struct IdleState {
    PsxIdleHostWriter host_write = nullptr;      // writes the counted-down word back
    int32_t *track = &s_track_dummy;             // the bus's "record the last store" flag
    const uint32_t *last_addr = &s_no_store;     // the bus's last store address
    const uint32_t *last_val = &s_no_store;      // the bus's last store value
    uint32_t sites[kMaxSites] = {};              // audited store-counter loop pcs
    int32_t site_count = 0;

    // The candidate's pc, snapshot flag and counts are in g_psx_idle_watch.
    uint32_t gpr[32] = {};           // snapshot of r1..r31
    uint32_t hi = 0, lo = 0;
    uint32_t store_addr = kNone;     // the previous iteration's one store
    int32_t store_val = 0;
    bool tracking = false;           // the last note tracked stores (store-counter loops)
    uint32_t edges = 0;              // checks at other pcs since the candidate's last check
    uint32_t iter_edges = 0;         // the same count for the previous iteration
    uint32_t quantum = 0;            // recorded iteration length
    int32_t progress_reg = -2;       // 1..31 countdown register, -1 none changes, -2 not a loop
    int32_t progress_delta = 0;
    int32_t mem_progress = 0;        // the iteration counts a RAM word down
    uint32_t streak = 0;             // identical iterations in a row
};

IdleState s;
PsxIdleWatch &w = g_psx_idle_watch;

int32_t env_switch(const char *name)
{
    const char *v = std::getenv(name);
    return (v && v[0] == '1') ? 1 : 0;
}

void note_counts()
{
    w.last_cycle = psx_cycle_count;
    w.last_stores = g_guest_store_count;
    w.last_mmio = g_mmio_access_count;
}

void snapshot(const CPUState *ctx)
{
    std::memcpy(&s.gpr[1], &ctx->gpr[1], 31 * sizeof(uint32_t));
    s.hi = ctx->hi;
    s.lo = ctx->lo;
}

void clear_signature()
{
    s.streak = 0;
    s.quantum = 0;
    s.progress_reg = -2;
    s.progress_delta = 0;
    s.mem_progress = 0;
}

void new_candidate(uint32_t pc)
{
    w.pc = pc;
    clear_signature();
    w.have_snap = 0;
    w.cooldown = 0;
    s.edges = 0;
    s.store_addr = kNone;
    note_counts();
}

// The look found the iteration changing: the loop head cools down, twice as long as last time.
void cool_down(uint32_t pc)
{
    const uint32_t slot = (pc >> 2) % kPsxIdleNoisySlots;
    const uint16_t len = w.noisy_pc[slot] == pc ? w.noisy_len[slot] : 1;
    w.noisy_pc[slot] = pc;
    w.noisy_len[slot] = len < kMaxCooldown ? uint16_t(len * 2) : kMaxCooldown;
    w.cooldown = len;
}

// The look found an iteration that may repeat: the loop head is watched at every check again.
void warm_up(uint32_t pc)
{
    const uint32_t slot = (pc >> 2) % kPsxIdleNoisySlots;
    if (w.noisy_pc[slot] == pc)
        w.noisy_pc[slot] = 0;
}

bool is_site(uint32_t pc)
{
    for (int32_t i = 0; i < s.site_count; ++i)
        if (s.sites[i] == pc)
            return true;
    return false;
}

bool ext_on()
{
    if (g_idle_skip_ext < 0)
        g_idle_skip_ext = env_switch("PSX_IDLE_SKIP_EXT");
    return g_idle_skip_ext > 0;
}

// The skip of a ready loop: N iterations of Q cycles, the countdowns lowered as if they had run.
void skip(CPUState *ctx, uint32_t pc, uint32_t q, int32_t p, int32_t m)
{
    const bool had_edges = s.iter_edges != 0;
    if (m == 0 && had_edges)
        return;
    uint64_t h = devices_cycles_to_next_idle_event();
    if (had_edges || m == 1) {
        const uint64_t synced = psx_devices_synced_cycle();
        const uint64_t owed = psx_cycle_count > synced ? psx_cycle_count - synced : 0;
        if (owed >= h)
            return;
        h -= owed;
    }
    if (h <= q)
        return;
    uint64_t n = had_edges ? (h - 1) / q : (h + q - 1) / q;
    if (p > 0) {
        const uint32_t reg = ctx->gpr[p];
        n = reg == 0 ? 0 : (n < reg - 1u ? n : reg - 1u);
    }
    if (m == 1) {
        const int64_t room = (s.store_val > 1 ? s.store_val : 1) - 1;
        n = n < uint64_t(room) ? n : uint64_t(room);
    }
    if (n == 0)
        return;
    const uint64_t t = uint64_t(q) * n;
    if (t > kMaxSkip)
        return;
    if (p > 0)
        ctx->gpr[p] -= uint32_t(n);
    if (m == 1)
        s.host_write(s.store_addr, uint32_t(s.store_val - int32_t(n)));
    g_idle_skip_count++;
    g_idle_skip_cycles += t;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = q;
    psx_advance_cycles(uint32_t(t));
    s.streak = 0;
    snapshot(ctx);
    if (m == 0)
        s.store_addr = kNone;
    else
        s.store_val -= int32_t(n);
    w.have_snap = 1;
    note_counts();
}

// One iteration compared with the snapshot (the candidate has one).
void compare(CPUState *ctx, uint32_t pc, uint32_t a, uint32_t v)
{
    int changed = 0;
    int32_t reg = 0;
    for (int32_t i = 1; i < 32; ++i) {
        if (ctx->gpr[i] != s.gpr[i]) {
            changed++;
            reg = i;
        }
    }
    const bool hilo_same = ctx->hi == s.hi && ctx->lo == s.lo;
    int32_t p = -2;
    int32_t d = 0;
    if (hilo_same && changed == 1) {
        d = int32_t(ctx->gpr[reg] - s.gpr[reg]);
        p = d == -1 ? reg : -2;
    } else if (hilo_same && changed == 0) {
        p = -1;
    }
    int32_t m = 0;
    bool reset = false;
    if (a != kNone) {
        if (a == s.store_addr && int32_t(v) >= 2 && int32_t(v) == s.store_val - 1 &&
            (p <= 0 || ctx->gpr[p] == v))
            m = 1;
        else
            reset = true;
    } else if (s.store_addr != kNone) {
        p = -2;
    }
    const uint32_t q = uint32_t(psx_cycle_count - w.last_cycle);
    if (p == -2 || q == 0 || q > kMaxQuantum)
        reset = true;

    bool ready = false;
    if (reset) {
        clear_signature();
        if (!s.tracking) // the store-counter loops keep their own per-check bookkeeping
            cool_down(pc);
    } else if (q == s.quantum && p == s.progress_reg && d == s.progress_delta && m == s.mem_progress &&
               s.edges == s.iter_edges) {
        if (s.streak <= kStreakCap) {
            ready = s.streak >= 3;
            s.streak++;
        } else {
            ready = true;
        }
    } else {
        s.quantum = q;
        s.progress_reg = p;
        s.progress_delta = d;
        s.mem_progress = m;
        s.streak = 1;
    }
    s.store_addr = a;
    s.store_val = int32_t(v);
    s.iter_edges = s.edges;
    snapshot(ctx);
    s.edges = 0;
    note_counts();
    if (!reset)
        warm_up(pc);
    if (ready)
        skip(ctx, pc, q, p, m);
}

} // namespace

int psx_idle_skip_is_enabled()
{
    // Asked once per session change rather than at every check: both answers come through calls.
    if (w.session < 0)
        w.session = (g_machine.snap.netplay_active() || g_machine.snap.selfcheck_enabled()) ? 1 : 0;
    if (w.session)
        return 0;
    if (g_idle_skip_enabled < 0)
        g_idle_skip_enabled = env_switch("PSX_IDLE_SKIP");
    return g_idle_skip_enabled;
}

void psx_idle_skip_session_changed() { w.session = -1; }

void psx_idle_note_check(CPUState *ctx, uint32_t pc)
{
    if (g_ls_replay_active || !psx_idle_skip_is_enabled() || g_idle_note_suppress)
        return;
    if (pc == 0 || psx_get_in_exception() || g_psx_call_bail || g_precise_mode || g_ls_mode) {
        w.pc = 0;
        s.streak = 0;
        w.have_snap = 0;
        w.cooldown = 0;
        s.edges = 0;
        return;
    }
    const uint32_t key = w.pc ? w.pc : pc;
    s.tracking = ext_on() && w.tracker;
    *s.track = s.tracking ? 1 : 0;
    // Without store tracking the in-line part decides first; what it leaves is a look at the registers.
    if (!s.tracking && psx_idle_note_quiet(pc))
        return;
    const bool site = s.tracking && is_site(key);
    const bool io_quiet = g_mmio_access_count == w.last_mmio;
    if (site && w.pc && pc != w.pc && s.edges < kMaxEdges && io_quiet) {
        s.edges++;
        return;
    }
    uint32_t a = kNone;
    uint32_t v = 0;
    const uint64_t stores = g_guest_store_count - w.last_stores;
    if (stores != 0) {
        const uint32_t la = *s.last_addr;
        const bool placed = (la & 3u) == 0 && la != kNone &&
                            ((la & 0x1F800000u) == 0 || (la & 0x1FFFFC00u) == 0x1F800000u);
        if (stores != 1 || !site || !placed) {
            new_candidate(pc);
            return;
        }
        a = la;
        v = *s.last_val;
    }
    if (pc != w.pc || !io_quiet) {
        new_candidate(pc);
        return;
    }
    if (!w.have_snap) {
        snapshot(ctx);
        w.have_snap = 1;
        s.store_addr = a;
        s.store_val = int32_t(v);
        s.iter_edges = s.edges;
        clear_signature();
        s.edges = 0;
        note_counts();
        return;
    }
    compare(ctx, pc, a, v);
}

void psx_idle_skip_set_host_writer(PsxIdleHostWriter writer)
{
    s.host_write = writer;
    w.tracker = s.host_write && s.track != &s_track_dummy;
}

void psx_idle_skip_set_store_tracker(int32_t *flag, uint32_t *last_addr, uint32_t *last_val)
{
    s.track = flag ? flag : &s_track_dummy;
    s.last_addr = last_addr ? last_addr : &s_no_store;
    s.last_val = last_val ? last_val : &s_no_store;
    w.tracker = s.host_write && s.track != &s_track_dummy;
}

void psx_idle_skip_set_store_counter_sites(const uint32_t *pcs, int count)
{
    if (!pcs || count < 0) {
        s.site_count = 0;
        return;
    }
    s.site_count = count < kMaxSites ? count : kMaxSites;
    for (int32_t i = 0; i < s.site_count; ++i)
        s.sites[i] = pcs[i];
}

void psx_idle_reset_after_restore(uint64_t restored_cycle)
{
    w.pc = 0;
    s.streak = 0;
    w.have_snap = 0;
    w.cooldown = 0;
    s.progress_reg = -2;
    w.last_cycle = restored_cycle;
}

void psx_idle_skip_reset()
{
    s = IdleState{};
    w = PsxIdleWatch{0, 0, 0, 0, 0, 0, 0, -1, {}, {}};
    g_idle_skip_enabled = -1;
    g_idle_skip_ext = -1;
    g_idle_note_suppress = 0;
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
    g_idle_skip_last_pc = 0;
    g_idle_skip_last_quantum = 0;
}
