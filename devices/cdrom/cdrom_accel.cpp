// cdrom_accel: loading faster than the console's drive. A speed divisor (or instant mode with a
// sector budget per frame), warm routes that serve a recorded Setloc sequence at a fixed rate, the
// boost that caps drive delays after a savestate load, and the read bursts behind load detection.
#include "devices/cdrom/cdrom.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/cdrom/cdrom_internal.h"
#include "runtime/core/dma.h"

namespace {

// Routes beyond this are ignored by cdrom_register_warm_route; existing ones are not replaced.
constexpr int kMaxRoutes = 16;
constexpr int kMaxRouteLbas = 64;
// burst_total modulo this gives the slot. 128 divides 2^32, so the slot order stays continuous
// even if the 32-bit counter wraps.
constexpr int kBurstRing = 128;
constexpr int kBoostVblanks = 180;
constexpr int32_t kBoostCap = 4096;
// The limit is inclusive: after a sector in frame 100, one in frame 130 joins the same burst and
// one in frame 131 opens a new one.
constexpr uint32_t kBurstGapFrames = 30;

struct WarmRoute {
    int32_t arm_lba;
    uint32_t lbas[kMaxRouteLbas];
    int32_t count; // 1..64
    int32_t rate;  // sectors per frame, 1..4,096
};

// Static storage starts this as zeros, but the "none" marker of the index and LBA fields is -1, so
// drop_active has to run before those fields mean anything.
struct AccelState {
    WarmRoute routes[kMaxRoutes];
    int32_t route_count;
    uint32_t configured;     // a route was registered
    uint32_t enabled;        // matching on
    uint8_t armed;           // a Setloc hit an arm LBA
    int32_t armed_lba;       // -1 none
    uint8_t active;          // a route is being served
    int32_t active_index;    // -1 none
    int32_t next_entry;      // position in the active route
    int32_t last_lba;        // last matched Setloc, -1 none
    uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
    int32_t boost_vblanks;   // savestate boost left
    CdromBurstRecord bursts[kBurstRing];
    uint32_t burst_total;    // bursts opened since start
};

AccelState s;

// The lower bound of 1 matters because cd_warm_route_period divides by the rate. Zero and negative
// rates become 1, and 5000 becomes 4096.
int32_t clamp_rate(int rate) { return rate < 2 ? 1 : (rate > 4096 ? 4096 : rate); }

uint64_t host_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Returns the matcher to idle. The arming is lost as well, so a route can only start again after
// its arm LBA has been seen once more. Registered routes and the statistics stay.
void drop_active()
{
    s.active = 0;
    s.active_index = -1;
    s.armed = 0;
    s.armed_lba = -1;
    s.next_entry = 0;
    s.last_lba = -1;
}

// Falls back to the first registered route when none is active, so the statistics can describe a
// route before it is matched; null only when no route is registered.
const WarmRoute *stats_route()
{
    if (s.active && s.active_index >= 0 && s.active_index < s.route_count)
        return &s.routes[s.active_index];
    return s.route_count > 0 ? &s.routes[0] : nullptr;
}

// Shortens drive delays that lie more than kBoostCap cycles ahead and leaves nearer ones alone, so
// it can be called repeatedly without pushing a deadline back.
void apply_caps()
{
    const int probe = cd_env_post_load_probe();
    const uint64_t now = cd_now();
    // Deadlines are absolute cycle counts. With now at 10000, a response due at 50000 moves to
    // 14096, while one due at 12000 stays.
    if (cd.pending_active && cd.pending_due > now + kBoostCap) {
        if (probe == 2)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", cd.pending_cmd,
                         int(cd.pending_due - now > 0x7FFFFFFF ? 0x7FFFFFFF : cd.pending_due - now), kBoostCap);
        cd.pending_due = now + kBoostCap;
    }
    // Reads with XA active keep their own pace; only other reads are hurried.
    if (cd.reading && !cd.xa_active && cd.read_delay > kBoostCap) {
        if (probe == 2)
            std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", cd.read_delay, kBoostCap);
        cd.read_delay = kBoostCap;
        // read_delay is relative and timing_due absolute, so both move together. Otherwise the
        // timing record would measure the sector against the old schedule.
        cd.timing_due = now + kBoostCap;
    }
    if (cd.present_due > now + kBoostCap)
        cd.present_due = now + kBoostCap;
}

} // namespace

// Forgets the routes and their counters but keeps the burst ring, so bursts from before the reset
// can still be listed.
void cd_accel_reset()
{
    s.route_count = 0;
    s.configured = 0;
    s.enabled = 0;
    // A boost armed by a load before this reset belongs to the previous boot.
    s.boost_vblanks = 0;
    drop_active();
    s.matches = s.mismatches = s.sectors = s.consumer_waits = s.consumer_wait_cycles = 0;
}

// Zeroing also empties the burst ring. The reset that follows is needed to put -1 into the fields
// where zero would be a valid index or LBA.
void cd_accel_clear_all() { s = AccelState{}; cd_accel_reset(); }

void cd_accel_drop_route() { drop_active(); }

bool cd_warm_route_active() { return s.active != 0; }

// Cycles between sectors: one frame's cycles divided by the route's rate, never below kCdMinDelay.
// Without a valid route index a rate of 32 is used.
int32_t cd_warm_route_period()
{
    const int32_t rate = s.active_index >= 0 && s.active_index < s.route_count ? s.routes[s.active_index].rate : 32;
    const int32_t p = kCdFrameCycles / rate;
    return p < kCdMinDelay ? kCdMinDelay : p;
}

// Holds a route back while a data-ready is still pending, or while an interrupt flag is set and no
// CD-ROM DMA is running. A running transfer lifts only the second condition.
bool cd_warm_route_holding()
{
    return s.active && (cd.dataready_pending || (cd.irq_flag != 0 && !dma_cdrom_transfer_active()));
}

void cd_warm_route_count_sector() { s.sectors++; }

// Waits under a warm route go to the route statistics; the rest go to the drive's own counters,
// which cdrom_debug_snapshot reports.
void cd_count_consumer_wait(uint32_t cycles, bool warm)
{
    if (warm) {
        s.consumer_waits++;
        s.consumer_wait_cycles += cycles;
        return;
    }
    cd.accel_waits++;
    cd.accel_wait_cycles += cycles;
}

// Steps the matcher for one Setloc. With arm LBA 100 and entries 200, 300: 100 arms the route, 200
// activates it with next_entry 1, and 300 advances it to 2. A different LBA then drops the route
// and counts a mismatch.
void cd_warm_route_match(int32_t lba)
{
    if (s.configured != 1 || !s.enabled)
        return;
    // Arm LBAs are tested first, so one seen in the middle of a route abandons that route and arms
    // again without counting a mismatch.
    for (int i = 0; i < s.route_count; ++i) {
        if (s.routes[i].arm_lba != lba)
            continue;
        s.armed = 1;
        s.armed_lba = lba;
        s.active = 0;
        s.active_index = -1;
        s.next_entry = 0;
        s.last_lba = lba;
        return;
    }
    if (s.active) {
        // A repeated Setloc to the same position is tolerated and does not consume an entry.
        if (lba == s.last_lba)
            return;
        const WarmRoute &r = s.routes[s.active_index];
        // After the last entry next_entry equals count. The route then stays active until a
        // different LBA arrives, and the bound keeps that comparison inside the recorded entries.
        if (s.next_entry < r.count && uint32_t(lba) == r.lbas[s.next_entry]) {
            s.last_lba = lba;
            s.next_entry++;
            return;
        }
        drop_active();
        s.mismatches++;
        return;
    }
    if (!s.armed)
        return;
    // Several routes may share an arm LBA; the first entry tells them apart, and the earliest
    // registered wins if that is equal too.
    for (int i = 0; i < s.route_count; ++i) {
        if (s.routes[i].arm_lba != s.armed_lba || s.routes[i].lbas[0] != uint32_t(lba))
            continue;
        s.active = 1;
        s.active_index = i;
        s.next_entry = 1;
        s.last_lba = lba;
        s.armed = 0;
        s.matches++;
        return;
    }
    // Only the first Setloc after the arm LBA may start a route; a miss disarms.
    s.armed = 0;
    s.mismatches++;
}

// Extends the newest burst or opens another, overwriting the oldest slot once the ring is full.
// Rate and divisor are rewritten for each sector, so a record shows the settings of its last one.
void cd_burst_note_sector()
{
    const uint32_t frame = s_frame_count;
    CdromBurstRecord *b = s.burst_total ? &s.bursts[(s.burst_total - 1) % kBurstRing] : nullptr;
    const uint64_t now_ms = host_ms();
    if (b && b->last_frame + kBurstGapFrames >= frame) {
        b->sectors++;
    } else {
        b = &s.bursts[s.burst_total % kBurstRing];
        *b = CdromBurstRecord{};
        b->first_frame = frame;
        b->first_tick_ms = now_ms;
        b->sectors = 1;
        s.burst_total++;
    }
    b->last_frame = frame;
    b->last_tick_ms = now_ms;
    const bool route = s.active && s.active_index >= 0 && s.active_index < s.route_count;
    b->rate = route ? s.routes[s.active_index].rate : cd.instant_rate;
    b->divisor = s.active ? 0 : cd.speed_div;
}

// ---- Public interface ----

void cdrom_set_speed(int divisor)
{
    cd_ensure_defaults();
    // A negative divisor leaves the current speed unchanged; zero is accepted.
    if (divisor >= 0)
        cd.speed_div = divisor;
}

void cdrom_set_game_speed(int divisor)
{
    cd_ensure_defaults();
    if (divisor >= 0)
        cd.game_speed_div = divisor;
}

void cdrom_notify_game_started()
{
    cd_ensure_defaults();
    // The game divisor is only stored until this call, which makes it the drive's current speed.
    cd.speed_div = cd.game_speed_div;
}

void cdrom_set_instant_rate(int rate)
{
    cd_ensure_defaults();
    cd.instant_rate = clamp_rate(rate);
}

int cdrom_get_instant_rate()
{
    cd_ensure_defaults();
    return cd.instant_rate;
}

// Copies the LBAs, so the caller keeps ownership of its array. Bad arguments are ignored without a
// report. Success also switches matching back on and cancels a route in progress.
void cdrom_register_warm_route(int32_t arm_lba, const uint32_t *lbas, int count, int rate)
{
    if (s.route_count >= kMaxRoutes || count < 1 || count > kMaxRouteLbas || arm_lba < 0 || !lbas)
        return;
    WarmRoute &r = s.routes[s.route_count++];
    // A reset only zeroes route_count, so the slot may still hold an earlier route's entries.
    r = WarmRoute{};
    r.arm_lba = arm_lba;
    std::memcpy(r.lbas, lbas, sizeof(uint32_t) * size_t(count));
    r.count = count;
    r.rate = clamp_rate(rate);
    s.configured = 1;
    s.enabled = 1;
    drop_active();
}

void cdrom_warm_route_set_enabled(int enabled)
{
    s.enabled = enabled ? 1 : 0;
    if (!enabled)
        drop_active();
}

// Writes a list of JSON members without the enclosing braces, which the caller has to supply. A
// buffer that is too small gets truncated text.
void cdrom_warm_route_stats_json(char *buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    const WarmRoute *r = stats_route();
    std::snprintf(buffer, size_t(size),
                  "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                  "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,"
                  "\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
                  int(s.configured), int(s.enabled), int(s.armed), int(s.active), int(s.route_count),
                  s.active ? int(s.active_index) : -1, r ? int(r->arm_lba) : -1, r ? int(r->count) : 0,
                  int(s.next_entry), r ? int(r->rate) : 0, static_cast<unsigned long long>(s.matches),
                  static_cast<unsigned long long>(s.mismatches), static_cast<unsigned long long>(s.sectors),
                  static_cast<unsigned long long>(s.consumer_waits),
                  static_cast<unsigned long long>(s.consumer_wait_cycles));
}

void cdrom_accelerate_after_savestate()
{
    // The caps apply at once to delays already in the loaded state, then again at each vblank
    // until the count runs out.
    s.boost_vblanks = kBoostVblanks;
    apply_caps();
    if (cd_env_post_load_probe() == 2)
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kBoostCap);
}

void cdrom_savestate_boost_vblank()
{
    if (s.boost_vblanks <= 0)
        return;
    // Repeated because commands issued after the load can set new long delays.
    apply_caps();
    s.boost_vblanks--;
}

// Reports a wait on the drive only during the boost: either a response not yet due or an active
// data read. Once the boost has run out it returns 0, whatever the drive is doing.
int cdrom_savestate_cd_wait_active()
{
    if (s.boost_vblanks <= 0)
        return 0;
    const bool response_ahead = cd.pending_active && cd_now() < cd.pending_due;
    return response_ahead || cdrom_data_read_active() ? 1 : 0;
}

int cdrom_savestate_boost_vblanks_remaining() { return s.boost_vblanks; }

// XA playback does not count as loading. Between reads the newest burst keeps the answer at 1 for
// up to kBurstGapFrames after its last sector, which bridges short pauses.
int cdrom_load_in_progress()
{
    if (cd.xa_active)
        return 0;
    if (cd.reading)
        return 1;
    if (s.burst_total == 0)
        return 0;
    const CdromBurstRecord &b = s.bursts[(s.burst_total - 1) % kBurstRing];
    return b.last_frame + kBurstGapFrames >= s_frame_count ? 1 : 0;
}

// Copies newest first. After 130 bursts, 128 are held: the first copied comes from slot 1 (129 %
// 128) and the last from slot 2, where the oldest survivor lies.
int cdrom_get_bursts(CdromBurstRecord *out, int n)
{
    if (!out || n <= 0)
        return 0;
    const uint32_t held = s.burst_total < kBurstRing ? s.burst_total : kBurstRing;
    int copied = 0;
    for (uint32_t i = 0; i < held && copied < n; ++i)
        out[copied++] = s.bursts[(s.burst_total - 1 - i) % kBurstRing];
    return copied;
}

uint32_t cdrom_get_burst_total() { return s.burst_total; }
