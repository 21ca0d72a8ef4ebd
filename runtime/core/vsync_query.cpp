// vsync_query: the query-mode replica (register, stack, cycle, I-cache and interrupt-check effects of
// the translated routine, instruction by instruction) and the event-horizon skip; declines are counted
// by kind and leave the guest untouched. Main thread only.
#include "runtime/core/vsync_query.h"
#include "runtime/core/machine.h"

#include "runtime/core/interrupts.h"
#include "runtime/core/json_out.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/machine_internal.h"
#include "runtime/core/precise_slice.h"

namespace {

// Capacity of each site list; add drops further entries.
constexpr uint32_t kMaxSites = 48;
constexpr uint32_t kGpuStat = 0x1F801814u;
constexpr uint32_t kTimer1Value = 0x1F801110u;
constexpr uint32_t kHi = 0x80090000u; // the routine's lui of its data page
// One above the 64-cycle test in psx_vsync_query_hle_enter: shorter gaps are not worth a skip.
constexpr uint32_t kMinSkip = 65;
constexpr uint32_t kMaxSkip = 1200000;

int drive_loading() { return g_machine.cdrom.load_in_progress(); }
uint32_t drive_distance(uint32_t mask) { return g_machine.cdrom.cycles_to_irq(mask); }

// The default probe asks the machine's own CD-ROM; psx_vsync_query_set_drive_probe can replace it.
const PsxVsyncDriveProbe kDriveProbe = {drive_loading, drive_distance};

// The initial values matter: psx_vsync_query_hle_reset assigns a fresh object, so they are also
// the state after a reset. func 0 means not configured.
struct VsyncQueryState {
    uint32_t func = 0, counter = 0, gpustat_ptr = 0, timer1_ptr = 0, timer1_cache = 0;
    int32_t enabled = 1, horizon_enabled = 1, extra_horizon_enabled = 1, horizon_any = 0;
    uint32_t sites[kMaxSites] = {};
    uint32_t site_count = 0;
    uint32_t extra_sites[kMaxSites] = {};
    uint32_t extra_site_count = 0;
    uint64_t calls = 0, handled = 0, fallback_mode = 0, fallback_diagnostic = 0, fallback_layout = 0;
    uint64_t horizon_hits = 0, horizon_cycles = 0, extra_horizon_hits = 0, extra_horizon_cycles = 0;
    const PsxVsyncDriveProbe *drive = &kDriveProbe;
};

VsyncQueryState s;

bool listed(const uint32_t *list, uint32_t n, uint32_t v)
{
    for (uint32_t i = 0; i < n; ++i)
        if (list[i] == v)
            return true;
    return false;
}

// Zero, a duplicate or an entry beyond the 48th is dropped without notice.
void add(uint32_t *list, uint32_t &n, uint32_t v)
{
    if (v == 0 || listed(list, n, v) || n >= kMaxSites)
        return;
    list[n++] = v;
}

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

// Charged load; the base register goes in as a mask. The caller stores the result in rt itself.
uint32_t load(CPUState *c, uint32_t addr, uint32_t rt, uint32_t base)
{
    return psx_cyc_load_word(c, addr, rt, bit(base));
}

void store(CPUState *c, uint32_t pc, uint32_t addr, uint32_t value)
{
    // Set before the write, so that anything looking at the write sees the guest instruction's
    // address.
    g_debug_last_store_pc = pc;
    c->write_word(addr, value);
}

} // namespace

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache)
{
    s.func = func;
    s.counter = counter;
    s.gpustat_ptr = gpustat_ptr;
    s.timer1_ptr = timer1_ptr;
    s.timer1_cache = timer1_cache;
}

int psx_vsync_query_hle_try(CPUState *state, uint32_t pc)
{
    // A pc that does not match is turned away here and is not counted in calls.
    if (s.func == 0 || pc != s.func)
        return 0;
    return psx_vsync_query_hle_enter(state, s.func, s.counter, s.gpustat_ptr, s.timer1_ptr, s.timer1_cache);
}

// Returns 0 when declined, before any guest register or cycle has changed, so the translated
// routine can run instead. Returns 1 with pc at the caller's return address.
int psx_vsync_query_hle_enter(CPUState *c, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                              uint32_t cache)
{
    uint32_t *r = c->gpr;
    s.calls++;
    // Only an argument of -1 selects the query path replayed below.
    if (!s.enabled || r[4] != 0xFFFFFFFFu) {
        s.fallback_mode++;
        return 0;
    }
    if (g_precise_mode) {
        s.fallback_diagnostic++;
        return 0;
    }
    // The replay charges for reads of these two fixed I/O addresses, so the guest's pointer words
    // must hold exactly them.
    if (c->read_word(gpustat_ptr) != kGpuStat || c->read_word(timer1_ptr) != kTimer1Value) {
        s.fallback_layout++;
        return 0;
    }
    s.handled++;
    // The return address identifies the polling call site. A site in both lists counts as an
    // ordinary one.
    const uint32_t ra = r[31];
    const bool site = listed(s.sites, s.site_count, ra);
    const bool extra = !site && listed(s.extra_sites, s.extra_site_count, ra);
    // Time is skipped only while the drive is loading, and then for a listed site or, with
    // horizon_any, for any caller.
    if (s.horizon_enabled && s.drive->load_in_progress() &&
        (s.horizon_any || site || (extra && s.extra_horizon_enabled))) {
        uint32_t g = cycles_to_next_event();
        // If the next event is too near, the drive's own interrupt distance is tried: g 40 with d
        // 5000 skips 5000 cycles, while d 50 leaves g at 40 and skips nothing. 0xFFFFFFFF is not
        // taken as a distance.
        if (g <= 64) {
            const uint32_t d = s.drive->cycles_to_irq(0xFFFFFFFFu);
            if (d >= kMinSkip && d <= 0xFFFFFFFEu)
                g = d;
        }
        // A gap above kMaxSkip is not shortened; it is not skipped at all.
        if (g >= kMinSkip && g <= kMaxSkip) {
            psx_advance_cycles(g);
            if (extra) {
                s.extra_horizon_hits++;
                s.extra_horizon_cycles += g;
            } else {
                s.horizon_hits++;
                s.horizon_cycles += g;
            }
        }
    }

    // The translated routine's query path, step by step.
    psx_icache_fetch(c, f);
    // Masks name the registers an instruction reads or writes. Instructions are replayed in groups
    // of four, one 16-byte cache line per fetch, and their order fixes the cycle count.
    psx_cyc_step(c, bit(2));
    r[2] = kHi;
    r[2] = load(c, gpustat_ptr, 2, 2);
    psx_cyc_step(c, bit(3));
    r[3] = kHi;
    r[3] = load(c, timer1_ptr, 3, 3);

    psx_icache_fetch(c, f + 16);
    psx_cyc_step(c, bit(29));
    r[29] -= 32;
    psx_cyc_step(c, bit(29) | bit(31));
    // f + 20 is the address of the store being replayed. The frame holds $ra at 24, register 17 at
    // 20 and register 16 at 16.
    store(c, f + 20, r[29] + 24, r[31]);
    psx_cyc_step(c, bit(17) | bit(29));
    store(c, f + 24, r[29] + 20, r[17]);
    psx_cyc_step(c, bit(16) | bit(29));
    store(c, f + 28, r[29] + 16, r[16]);

    psx_icache_fetch(c, f + 32);
    // Both I/O reads are charged but not performed. The zeros do not reach the caller: register 16
    // is reloaded from the stack and register 2 ends up holding the counter.
    psx_cyc_load_word_timing_only(c, kGpuStat, 16, bit(2));
    r[16] = 0;
    psx_cyc_load_word_timing_only(c, kTimer1Value, 2, bit(3));
    r[2] = 0;
    psx_cyc_step(c, bit(3));
    r[3] = kHi;
    r[3] = load(c, cache, 3, 3);

    psx_icache_fetch(c, f + 48);
    psx_cyc_step(c, 0);
    psx_cyc_step(c, bit(2) | bit(3));
    r[2] = r[2] - r[3];
    psx_cyc_step(c, bit(4));
    psx_cyc_step(c, bit(2) | bit(17));
    // With 0x1234 in the cache word this gives 0xEDCC; the caller's register 17 comes back from
    // the stack below.
    r[17] = r[2] & 0xFFFFu;
    // Interrupts are checked where the routine's blocks end, with the address of the next block to
    // run, after the branch and its delay slot are charged.
    psx_check_interrupts_at(c, f + 64);

    psx_icache_fetch(c, f + 64);
    psx_cyc_step(c, bit(2));
    r[2] = kHi;
    // The routine's result: the word at counter stays in $v0 to the end.
    r[2] = load(c, counter, 2, 2);
    psx_cyc_step(c, 0);
    psx_cyc_step(c, 0);
    psx_check_interrupts_at(c, f + 304);

    // Epilogue: reloads the three saved registers and then releases the 32-byte frame, so the
    // stack pointer ends where it began.
    psx_icache_fetch(c, f + 304);
    r[31] = load(c, r[29] + 24, 31, 29);
    r[17] = load(c, r[29] + 20, 17, 29);
    r[16] = load(c, r[29] + 16, 16, 29);
    psx_cyc_step(c, bit(29));
    r[29] += 32;

    psx_icache_fetch(c, f + 320);
    psx_cyc_step(c, bit(31));
    psx_cyc_step(c, 0);
    // The last check comes before pc is set, with the return address as the point to continue
    // from.
    psx_check_interrupts_at(c, r[31]);
    c->pc = r[31];
    return 1;
}

// The setters turn any nonzero flag into 1, so the statistics print 0 or 1.
void psx_vsync_query_hle_set_enabled(int flag) { s.enabled = flag != 0; }
void psx_vsync_query_hle_set_horizon_enabled(int flag) { s.horizon_enabled = flag != 0; }
void psx_vsync_query_hle_set_extra_horizon_enabled(int flag) { s.extra_horizon_enabled = flag != 0; }
void psx_vsync_query_hle_set_horizon_any(int flag) { s.horizon_any = flag != 0; }
void psx_vsync_query_hle_add_event_horizon_site(uint32_t ra) { add(s.sites, s.site_count, ra); }
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ra) { add(s.extra_sites, s.extra_site_count, ra); }

// Writes the members without enclosing braces; the caller supplies them.
int psx_vsync_query_hle_stats_json(char *buf, int size)
{
    using ull = unsigned long long;
    JsonOut o(buf, size);
    o.put("\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
          "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
          "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
          "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
          s.enabled, s.horizon_enabled, s.extra_horizon_enabled, s.horizon_any, ull(s.calls), ull(s.handled),
          ull(s.fallback_mode), ull(s.fallback_diagnostic), ull(s.fallback_layout), s.site_count,
          ull(s.horizon_hits), ull(s.horizon_cycles), s.extra_site_count, ull(s.extra_horizon_hits),
          ull(s.extra_horizon_cycles));
    return o.written();
}

void psx_vsync_query_hle_horizon_totals(uint64_t *hits, uint64_t *cycles)
{
    // Sums ordinary and extra sites; either pointer may be null.
    if (hits)
        *hits = s.horizon_hits + s.extra_horizon_hits;
    if (cycles)
        *cycles = s.horizon_cycles + s.extra_horizon_cycles;
}

// Keeps the pointer, not a copy, so the probe must outlive its use. Null brings back the CD-ROM
// probe.
void psx_vsync_query_set_drive_probe(const PsxVsyncDriveProbe *probe) { s.drive = probe ? probe : &kDriveProbe; }

// Also drops the configured addresses, both site lists and a replaced probe.
// psx_vsync_query_hle_try declines until psx_vsync_query_hle_configure is called again.
void psx_vsync_query_hle_reset() { s = VsyncQueryState{}; }
