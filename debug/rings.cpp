// rings: four diagnostic recorders fed from the runtime's hot paths. The starvation watchdog and its
// ring (the guest runs but no host frame came for seconds: what was SIO0 doing?), the guest cycle
// profile (where guest time goes, one sample every N guest cycles), the latency ring (pad input to
// buffer swap, four stamps a host frame) and the GPU timeline (VBlank, display and draw areas,
// linked lists, presents). Each ring's storage exists only while it is armed; unarmed, a recorder
// returns after one test, and the watchdog only watches while its ring records.
// Threads: the starvation ring, the profile and the watchdog check run on the emulator thread; the
// heartbeat is one 64-bit value any thread stores; latency marks and timeline notes may also come
// from the render thread (producers write the entry, then advance the index; no lock).
#include "debug/rings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "debug/recorders.h"
#include "platform/atomic_file.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"

namespace {

// The capacities are powers of two, so a running entry number masked with capacity - 1 gives its
// slot: entry 16385 of the starvation ring lands in slot 1. Any other size would break the masking
// in the recorders and readers.
constexpr uint32_t kStarvationCap = 16384;
constexpr uint32_t kGcpCap = 524288;
constexpr uint32_t kLatencyCap = 4096;
constexpr uint32_t kTimelineCap = 32768;
constexpr uint64_t kDefaultStarvationUs = 4000000;
constexpr uint32_t kDefaultGcpPeriod = 4096;

// The steady clock does not jump when the wall clock is set, so the watchdog can subtract a stored
// heartbeat from a later reading.
uint64_t host_us()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// seq is both the count of entries recorded and the number of the next one. dump_done is a latch
// that starvation_ring_reset opens again; disarming leaves it and the heartbeat as they are.
struct StarvationState {
    std::atomic<uint64_t> last_heartbeat{0}; // host microseconds; 0: no heartbeat since the boot
    StarvationEntry *ring = nullptr;         // kStarvationCap while armed
    uint64_t seq = 0;
    bool dump_done = false;
    int64_t timeout_us = -1;                 // PSX_STARVATION_TIMEOUT_US; -1 until read
};

// total is the number of the next sample. period keeps its value while unarmed, so a later arming
// can publish it.
struct GcpState {
    GcpSample *samples = nullptr; // kGcpCap while armed
    uint64_t total = 0;
    uint32_t period = kDefaultGcpPeriod;
};

// head is the number of the next frame, so the frame being stamped is head - 1, and head 0 means
// that no frame has begun.
struct LatencyState {
    LatencyEntry *ring = nullptr; // kLatencyCap while armed
    std::atomic<uint64_t> head{0};
    char backend[16] = "?";
    int32_t present_mode = 1;
};

struct TimelineState {
    GpuTimelineEntry *ring = nullptr; // kTimelineCap while armed
    std::atomic<uint64_t> total{0};
    std::atomic<int32_t> frozen{0};
};

StarvationState s_starv;
GcpState s_gcp;
LatencyState s_lat;
TimelineState s_tl;

// The position in the table is the kind number, so a new kind goes at the end and the bound in the
// return line moves with it.
const char *starvation_kind_name(uint8_t kind)
{
    static const char *const names[] = {"?",           "TX_WRITE",    "RX_READ",       "STAT_READ",       "CTRL_WRITE",
                                        "MODE_WRITE",  "BAUD_WRITE",  "SHIFT_START",   "BUFFER_LOAD",     "TX_DROPPED",
                                        "SHIFT_DONE",  "ACK_FIRE",    "SELECT_ASSERT", "SELECT_DEASSERT", "RESET",
                                        "PC_SAMPLE"};
    return kind <= 15 ? names[kind] : "?";
}

// Claims the next slot and fills the fields common to SIO events and PC samples. The caller must
// have checked that the ring is armed, since the pointer is used untested.
StarvationEntry &starvation_next(uint8_t kind)
{
    StarvationEntry &e = s_starv.ring[s_starv.seq & (kStarvationCap - 1)];
    // The slot may hold an entry from 16384 records ago. Clearing it makes the SIO fields of a PC
    // sample read as zero and not as leftovers.
    e = StarvationEntry{};
    // The entry keeps its own number, taken before the increment; starvation_ring_get compares it
    // with the number asked for.
    e.seq = s_starv.seq++;
    e.cyc = psx_get_cycle_count();
    e.us = host_us();
    e.func = g_debug_current_func_addr;
    e.pc = g_debug_last_store_pc;
    e.kind = kind;
    e.in_exc = uint8_t(psx_get_in_exception() ? 1 : 0);
    e.i_stat = i_stat;
    e.i_mask = i_mask;
    return e;
}

// The hook that gcp_publish hands to the cycle core, which supplies the cycle and the weight; the
// rest is read from the runtime's current state.
void gcp_record(uint64_t cycle, uint32_t weight)
{
    if (!s_gcp.samples)
        return;
    GcpSample &g = s_gcp.samples[s_gcp.total & (kGcpCap - 1)];
    g.cycle = cycle;
    g.frame = s_frame_count;
    g.block = hot_last_block();
    g.fn = hot_last_fn_entry();
    g.ra = debug_guest_ra();
    g.native = 0; // no overlay shard runs in this build
    g.disp = g_debug_current_func_addr;
    // A weight of 0 is stored as 1, so each sample adds something to the weight sum of the CSV.
    g.weight = weight ? weight : 1;
    const uint32_t phase = psx_exec_phase();
    // Phases run from 0 to 4; a larger value is filed under 0 before the cut to eight bits could
    // turn it into a valid one, as 257 would become 1.
    g.phase = uint8_t(phase <= 4 ? phase : 0);
    g.flags = uint8_t(psx_get_in_exception() ? 1 : 0);
    ++s_gcp.total;
}

// The cycle core calls the profile's hook only while the profile records: an unarmed profile costs
// the core no sampling stops at all.
void gcp_publish()
{
    // The hook is set in both states, and ahead of the period, so no period is published without
    // one. A period of 0 is what stops the sampling while there is no storage.
    psx_cycle_sample_hook = gcp_record;
    psx_cycle_sample_period = s_gcp.samples ? s_gcp.period : 0;
}

// Latency stamps: the monotonic clock in nanoseconds (the host's high-resolution counter).
uint64_t perf_ticks()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Stamps are nanoseconds, so 2500 ticks are 2.5 microseconds.
double ticks_to_us(uint64_t ticks) { return double(ticks) / 1000.0; }

// ---- Arming ----

template <typename T> bool arm_buffer(T *&p, uint32_t n)
{
    // Arming a second time keeps the storage and the entries in it. A fresh buffer is zeroed by
    // calloc; when that fails the pointer stays null and the ring counts as unarmed.
    if (!p)
        p = static_cast<T *>(std::calloc(n, sizeof(T)));
    return p != nullptr;
}

bool arm_starvation() { return arm_buffer(s_starv.ring, kStarvationCap); }
// Numbering restarts at 0 with the next arming, because the entries behind the old numbers are
// gone with the storage.
void disarm_starvation()
{
    std::free(s_starv.ring);
    s_starv.ring = nullptr;
    s_starv.seq = 0;
}
uint64_t starvation_bytes() { return s_starv.ring ? uint64_t(kStarvationCap) * sizeof(StarvationEntry) : 0; }

bool arm_gcp()
{
    const bool ok = arm_buffer(s_gcp.samples, kGcpCap);
    // Published after a failed allocation too: with no samples buffer the period goes out as 0.
    gcp_publish();
    return ok;
}
void disarm_gcp()
{
    std::free(s_gcp.samples);
    s_gcp.samples = nullptr;
    s_gcp.total = 0;
    // Must follow the clearing of the pointer, from which gcp_publish decides between the period
    // and 0; called earlier it would leave the core sampling into an unarmed profile.
    gcp_publish();
}
uint64_t gcp_bytes() { return s_gcp.samples ? uint64_t(kGcpCap) * sizeof(GcpSample) : 0; }

bool arm_latency() { return arm_buffer(s_lat.ring, kLatencyCap); }
// The backend name and the present mode outlive disarming, so the renderer need not report them
// again for the next recording.
void disarm_latency()
{
    std::free(s_lat.ring);
    s_lat.ring = nullptr;
    s_lat.head = 0;
}
uint64_t latency_bytes() { return s_lat.ring ? uint64_t(kLatencyCap) * sizeof(LatencyEntry) : 0; }

bool arm_timeline() { return arm_buffer(s_tl.ring, kTimelineCap); }
// The frozen flag is not touched: a timeline frozen before it was disarmed is still frozen when
// armed again.
void disarm_timeline()
{
    std::free(s_tl.ring);
    s_tl.ring = nullptr;
    s_tl.total = 0;
}
uint64_t timeline_bytes() { return s_tl.ring ? uint64_t(kTimelineCap) * sizeof(GpuTimelineEntry) : 0; }

// Name, arm, disarm and byte count of each ring, in that order. The byte functions return 0 while
// unarmed, so the registry can add up the memory in use.
constexpr DiagRing kRingsDiag[] = {
    {"starvation", arm_starvation, disarm_starvation, starvation_bytes},
    {"gcp", arm_gcp, disarm_gcp, gcp_bytes},
    {"latency", arm_latency, disarm_latency, latency_bytes},
    {"gpu_timeline", arm_timeline, disarm_timeline, timeline_bytes},
};

} // namespace

// ---- Starvation watchdog and ring ----

void starvation_watchdog_heartbeat() { s_starv.last_heartbeat.store(host_us(), std::memory_order_relaxed); }

// Clears contents, not storage: an armed ring stays armed. Reopening dump_done lets the next run
// dump and be watched again, while a timeout already read from the environment is kept.
void starvation_ring_reset()
{
    if (s_starv.ring)
        std::memset(s_starv.ring, 0, sizeof(StarvationEntry) * kStarvationCap);
    s_starv.seq = 0;
    s_starv.last_heartbeat.store(0, std::memory_order_relaxed);
    s_starv.dump_done = false;
}

// The caller passes the SIO state as it stands at the event; starvation_next adds number, clocks,
// guest position and interrupt registers.
void starvation_ring_record(uint8_t kind, uint8_t tx, uint8_t rx, uint16_t ctrl, uint16_t stat, uint8_t shift_act,
                            int32_t shift_rem, uint8_t buf, uint8_t ack_pend, int32_t ack_rem, uint8_t owner,
                            uint32_t bbidx, uint8_t dev, uint8_t mc, uint8_t pad, uint8_t slot, uint8_t gact)
{
    if (!s_starv.ring)
        return;
    StarvationEntry &e = starvation_next(kind);
    e.tx = tx;
    e.rx = rx;
    e.ctrl = ctrl;
    e.stat = stat;
    e.shift_act = shift_act;
    e.shift_rem = shift_rem;
    e.buf = buf;
    e.ack_pend = ack_pend;
    e.ack_rem = ack_rem;
    e.owner = owner;
    e.bbidx = bbidx;
    e.dev = dev;
    e.mc = mc;
    e.pad = pad;
    e.slot = slot;
    e.gact = gact;
    // Both flags are copies of status bits, 0 and 2, kept apart for easier reading of the dump:
    // stat 0x0005 gives 1 and 1, stat 0x0001 gives tx_rdy 1 and tx_em 0.
    e.tx_rdy = uint8_t(stat & 1u);
    e.tx_em = uint8_t((stat >> 2) & 1u);
}

// Kind 15 carries the common fields alone; its SIO fields stay zero.
void starvation_ring_pc_sample()
{
    if (s_starv.ring)
        starvation_next(15);
}

uint64_t starvation_ring_total() { return s_starv.seq; }

bool starvation_ring_armed() { return s_starv.ring != nullptr; }

int starvation_ring_get(uint64_t n, StarvationEntry *out)
{
    // The test against seq comes before the subtraction, which would wrap for a number not yet
    // recorded. With seq at 20000 the oldest entry still held is 3616: 20000 - 3616 is exactly
    // 16384, while 3615 is refused.
    if (!s_starv.ring || n >= s_starv.seq || s_starv.seq - n > kStarvationCap)
        return 0;
    const StarvationEntry &e = s_starv.ring[n & (kStarvationCap - 1)];
    // The slot must still carry the number asked for; otherwise it belongs to another entry.
    if (e.seq != n)
        return 0;
    *out = e;
    return 1;
}

// Replaces whatever out held. An unarmed ring still gives the meta line, with shown at 0 and no
// entries after it.
bool starvation_ring_dump_text(std::string &out)
{
    const uint64_t total = s_starv.seq;
    // With 20000 recorded, 16384 are shown and the loop below starts at 3616. Without a ring shown
    // is 0, the loop starts at its own end and the null pointer is not touched.
    const uint64_t shown = s_starv.ring ? std::min<uint64_t>(total, kStarvationCap) : 0;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "{\"meta\":{\"total\":%" PRIu64 ",\"shown\":%" PRIu64 ",\"last_heartbeat_us\":%" PRIu64 ",\"now_us\":%" PRIu64
                  ",\"psx_cycle_count\":%" PRIu64 ",\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\","
                  "\"in_exception\":%u,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"net_arch\":\"off\",\"max_players\":0,"
                  "\"player_count\":0}}\n",
                  total, shown, s_starv.last_heartbeat.load(), host_us(), psx_get_cycle_count(), g_debug_current_func_addr,
                  g_debug_last_store_pc, psx_get_in_exception() ? 1u : 0u, i_stat, i_mask);
    out = line;
    for (uint64_t n = total - shown; n < total; ++n) {
        const StarvationEntry &e = s_starv.ring[n & (kStarvationCap - 1)];
        std::snprintf(line, sizeof line,
                      "{\"seq\":%" PRIu64 ",\"kind\":\"%s\",\"cyc\":%" PRIu64 ",\"us\":%" PRIu64 ",\"func\":\"0x%08X\","
                      "\"pc\":\"0x%08X\",\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"tx\":\"0x%02X\",\"rx\":\"0x%02X\","
                      "\"in_exc\":%u,\"shift_act\":%u,\"shift_rem\":%d,\"buf\":%u,\"ack_pend\":%u,\"ack_rem\":%d,"
                      "\"owner\":%u,\"bbidx\":%u,\"dev\":%u,\"mc\":%u,\"pad\":%u,\"slot\":%u,\"gact\":%u,\"tx_rdy\":%u,"
                      "\"tx_em\":%u,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\"}\n",
                      e.seq, starvation_kind_name(e.kind), e.cyc, e.us, e.func, e.pc, e.ctrl, e.stat, e.tx, e.rx,
                      e.in_exc, e.shift_act, e.shift_rem, e.buf, e.ack_pend, e.ack_rem, e.owner, e.bbidx, e.dev, e.mc,
                      e.pad, e.slot, e.gact, e.tx_rdy, e.tx_em, e.i_stat, e.i_mask);
        out += line;
    }
    return true;
}

// Writes at most one dump between two calls of starvation_ring_reset, whichever path is given.
void starvation_ring_dump(const char *path)
{
    if (s_starv.dump_done)
        return;
    // Set before the work, so a path that cannot be built or a write that fails is not tried again
    // at the next check.
    s_starv.dump_done = true;
    std::string text;
    starvation_ring_dump_text(text);
    char where[4200];
    if (!path) {
        if (!psx_crash_trace_path("starvation_dump.jsonl", where, sizeof where))
            return;
        path = where;
    }
    std::string err;
    if (!host_write_file_atomic(path, text, err))
        std::fprintf(stderr, "velmorath: %s\n", err.c_str());
}

// Tests run from the cheapest to the dearest, since the cycle core calls this while the guest
// runs: the clock is read after every reason to return early has been ruled out.
void starvation_watchdog_check()
{
    // After a dump, whoever asked for it, the watchdog rests until starvation_ring_reset.
    if (!s_starv.ring || s_starv.dump_done)
        return;
    const uint64_t last = s_starv.last_heartbeat.load(std::memory_order_relaxed);
    // No heartbeat yet means the boot is still under way, and its length must not count as
    // starvation.
    if (last == 0)
        return;
    // Read at the first check that gets this far and kept for the life of the process. Text that
    // does not start with a number parses as 0 and so switches the watchdog off.
    if (s_starv.timeout_us < 0) {
        const char *v = std::getenv("PSX_STARVATION_TIMEOUT_US");
        s_starv.timeout_us = (v && *v) ? int64_t(std::strtoull(v, nullptr, 10)) : int64_t(kDefaultStarvationUs);
    }
    if (s_starv.timeout_us == 0)
        return;
    const uint64_t now = host_us();
    // The first test keeps the unsigned difference from wrapping. The limit itself is still
    // allowed: with the default, 4000000 microseconds pass and 4000001 fire.
    if (last >= now || now - last <= uint64_t(s_starv.timeout_us))
        return;
    // Dumping comes before the quit request, while the ring still shows the stall. It also sets
    // dump_done, so further checks return at once if the guest runs on until the quit takes
    // effect.
    starvation_ring_dump(nullptr);
    std::fprintf(stderr,
                 "starvation_watchdog: %" PRIu64 " us without heartbeat \xE2\x80\x94 ring dumped to starvation_dump.jsonl, "
                 "aborting\n",
                 now - last);
    std::fflush(stderr);
    // The orderly road, not an exit from inside guest code: the cards are written back and the
    // run's report names the watchdog; the process ends with status 2.
    debug_machine_sources().request_quit("starvation_watchdog", 2);
}

// ---- Guest cycle profile ----

uint32_t guest_cycle_profile_install()
{
    // Without this call the default period applies, because arm_gcp publishes on its own; calling
    // it while armed changes the period at once.
    uint32_t period = kDefaultGcpPeriod;
    if (const char *v = std::getenv("PSX_GCP_PERIOD"); v && *v) {
        // Base 0 accepts decimal and hexadecimal, so 0x1000 is 4096; a leading 0 means octal, so
        // 010 is 8.
        const unsigned long long n = std::strtoull(v, nullptr, 0);
        // A number beyond 32 bits falls back to the default, as a plain cast would drop its upper
        // bits. 0 is kept and means no samples.
        period = n <= 0xFFFFFFFFull ? uint32_t(n) : kDefaultGcpPeriod;
    }
    s_gcp.period = period;
    gcp_publish();
    return period;
}

uint64_t guest_cycle_profile_samples() { return s_gcp.total; }
uint32_t guest_cycle_profile_period() { return s_gcp.period; }
uint64_t guest_cycle_profile_total() { return s_gcp.total; }
uint32_t guest_cycle_profile_capacity() { return kGcpCap; }
// With 600000 samples taken the oldest still held is 600000 - 524288 = 75712; until the ring is
// full it is 0.
uint64_t guest_cycle_profile_oldest() { return s_gcp.total < kGcpCap ? 0 : s_gcp.total - kGcpCap; }
bool guest_cycle_profile_armed() { return s_gcp.samples != nullptr; }

// Samples carry no number of their own, so the range test alone decides whether n is still held.
int guest_cycle_profile_get(uint64_t n, GcpSample *out)
{
    if (!s_gcp.samples || n >= s_gcp.total || s_gcp.total - n > kGcpCap)
        return 0;
    *out = s_gcp.samples[n & (kGcpCap - 1)];
    return 1;
}

// Both ends of the frame range are included. An unarmed profile gives the header line and zero
// totals; rows and weight may be null.
bool guest_cycle_profile_csv(std::string &out, uint64_t frame_lo, uint64_t frame_hi, uint64_t *rows, uint64_t *weight)
{
    out = "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n";
    uint64_t r = 0, w = 0;
    char line[192];
    for (uint64_t n = guest_cycle_profile_oldest(); n < s_gcp.total; ++n) {
        GcpSample g;
        if (!guest_cycle_profile_get(n, &g))
            continue;
        if (g.frame < frame_lo || g.frame > frame_hi)
            continue;
        std::snprintf(line, sizeof line, "%" PRIu64 ",%" PRIu64 ",%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", n, g.cycle,
                      g.frame, g.weight, g.phase, g.flags, g.block, g.fn, g.ra, g.native, g.disp);
        out += line;
        ++r;
        // Weights are summed apart from the rows, since one sample may stand for more than one
        // unit.
        w += g.weight;
    }
    if (rows)
        *rows = r;
    if (weight)
        *weight = w;
    return true;
}

// ---- Latency ring ----

uint64_t latency_ring_frame_begin()
{
    // 0 doubles as the answer for an unarmed ring; an armed one returns the input stamp it stored.
    if (!s_lat.ring)
        return 0;
    const uint64_t h = s_lat.head.load(std::memory_order_relaxed);
    LatencyEntry &e = s_lat.ring[h & (kLatencyCap - 1)];
    // Clears the stamps of the frame 4096 earlier; a stamp of 0 then means that this frame has not
    // reached that mark.
    e = LatencyEntry{};
    e.seq = h;
    e.input = perf_ticks();
    // Advancing head with release order after the entry is written lets a reader that loads it
    // with acquire see the number and the input stamp.
    s_lat.head.store(h + 1, std::memory_order_release);
    return e.input;
}

// Moves the starting point of the newest frame to now. Its input_to_swap and input_to_paced shrink
// by that much, and its frame_period grows by it.
void latency_ring_restamp_input()
{
    const uint64_t h = s_lat.head.load(std::memory_order_acquire);
    if (!s_lat.ring || h == 0)
        return;
    s_lat.ring[(h - 1) & (kLatencyCap - 1)].input = perf_ticks();
}

// A mark goes to the newest frame begun, so marks 1, 2 and 3 must come before the next
// latency_ring_frame_begin; a later one would stamp the following frame.
void latency_ring_mark(int32_t mark)
{
    const uint64_t h = s_lat.head.load(std::memory_order_acquire);
    if (!s_lat.ring || h == 0 || mark < 1 || mark > 3)
        return;
    LatencyEntry &e = s_lat.ring[(h - 1) & (kLatencyCap - 1)];
    const uint64_t now = perf_ticks();
    if (mark == 1)
        e.paced = now;
    else if (mark == 2)
        e.swap_begin = now;
    else
        e.swap_end = now;
}

// A null name keeps the previous one. A longer name is cut to 15 characters and the terminator.
void latency_ring_set_backend(const char *name)
{
    if (name)
        std::snprintf(s_lat.backend, sizeof s_lat.backend, "%s", name);
}

void latency_ring_set_present_mode(int32_t mode) { s_lat.present_mode = mode; }

bool latency_ring_armed() { return s_lat.ring != nullptr; }

size_t latency_ring_summary_json(char *buf, size_t size, int32_t window)
{
    if (!buf || !size)
        return 0;
    if (window <= 0)
        window = 240;
    const uint64_t head = s_lat.head.load(std::memory_order_acquire);
    // Frames lo to head - 1 are reported: head 1000 and window 240 start at 760. A window larger
    // than head starts at frame 0 without wrapping.
    const uint64_t lo = head > uint64_t(window) ? head - uint64_t(window) : 0;
    // The sorting space: one static array, so the report allocates nothing (not reentrant).
    static double samples[kLatencyCap];
    std::string text = "{\"backend\":" + debug_json_quote(s_lat.backend) + ",\"present_mode\":" +
                       std::to_string(s_lat.present_mode) + ",\"frames\":" + std::to_string(head);
    static const char *const names[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
    // One pass over the window for each statistic, all using the same sorting space. A frame that
    // lacks a stamp is left out of the statistics that need it and still counts in the others.
    for (int stat = 0; stat < 4; ++stat) {
        int k = 0;
        // The bound on k keeps a window larger than the ring inside the sorting array; an unarmed
        // ring gives four objects with n at 0.
        for (uint64_t n = lo; s_lat.ring && n < head && k < int(kLatencyCap); ++n) {
            const LatencyEntry &e = s_lat.ring[n & (kLatencyCap - 1)];
            if (e.seq != n)
                continue;
            uint64_t a = 0, b = 0;
            bool ok = false;
            switch (stat) {
            case 0: {
                // The period is the distance between the input stamps of neighbouring frames, and
                // frame 0 has no predecessor.
                if (n == 0)
                    break;
                const LatencyEntry &p = s_lat.ring[(n - 1) & (kLatencyCap - 1)];
                // The predecessor's slot must still hold frame n - 1; at the old end of the ring
                // it may have been overwritten already.
                ok = p.seq == n - 1 && e.input && p.input && e.input >= p.input;
                a = p.input;
                b = e.input;
                break;
            }
            // Zero stamps are marks that never came, and the order test protects the unsigned
            // subtraction. a and b are set either way but used when ok holds.
            case 1: ok = e.input && e.swap_begin && e.swap_begin >= e.input, a = e.input, b = e.swap_begin; break;
            case 2: ok = e.swap_begin && e.swap_end && e.swap_end >= e.swap_begin, a = e.swap_begin, b = e.swap_end; break;
            default: ok = e.input && e.paced && e.paced >= e.input, a = e.input, b = e.paced; break;
            }
            if (ok)
                samples[k++] = ticks_to_us(b - a);
        }
        // Ascending order puts the minimum first and the maximum last, and lets the percentiles be
        // picked by index.
        std::sort(samples, samples + k);
        double sum = 0;
        for (int i = 0; i < k; ++i)
            sum += samples[i];
        const double mean = k ? sum / k : 0, mn = k ? samples[0] : 0, mx = k ? samples[k - 1] : 0;
        // The index is cut to a whole number and stays below k: 240 samples give index 120 here
        // and 228 for the 95th percentile.
        const double p50 = k ? samples[size_t(k * 0.5)] : 0;
        const double p95 = k ? samples[k == 1 ? 0 : size_t(k * 0.95)] : 0;
        char part[256];
        std::snprintf(part, sizeof part,
                      ",\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
                      names[stat], mean, mn, mx, p50, p95, k);
        text += part;
    }
    text += "}";
    const int n = std::snprintf(buf, size, "%s", text.c_str());
    return n > 0 ? size_t(n) : 0;
}

size_t latency_ring_dump_json(char *buf, size_t size, int32_t window)
{
    // The smallest result, an empty list, takes two brackets and the terminator.
    if (!buf || size < 3)
        return 0;
    if (window <= 0)
        window = 120;
    const uint64_t head = s_lat.head.load(std::memory_order_acquire);
    size_t pos = 0;
    buf[pos++] = '[';
    const uint64_t lo = head > uint64_t(window) ? head - uint64_t(window) : 0;
    uint64_t base = 0;
    bool first = true;
    for (uint64_t n = lo; s_lat.ring && n < head; ++n) {
        // Stops while there is still room, so that the list ends after a complete entry.
        if (size - pos < 128)
            break;
        const LatencyEntry &e = s_lat.ring[n & (kLatencyCap - 1)];
        if (e.seq != n)
            continue;
        // Times are relative to the input stamp of the first frame listed, which therefore shows
        // input 0.0.
        if (first)
            base = e.input;
        // A missing stamp is shown as -1.0. One 2500000 ns after the base is shown as 2500.0, and
        // one before it as a negative number.
        const auto rel = [&](uint64_t t) { return t ? (t >= base ? ticks_to_us(t - base) : -ticks_to_us(base - t)) : -1.0; };
        const int w = std::snprintf(buf + pos, size - pos,
                                    "%s{\"f\":%" PRIu64 ",\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                                    first ? "" : ",", n, rel(e.input), rel(e.paced), rel(e.swap_begin), rel(e.swap_end));
        // pos has not moved yet, so the closing bracket overwrites an entry that was cut short.
        if (w <= 0 || size_t(w) >= size - pos)
            break;
        pos += size_t(w);
        first = false;
    }
    if (size - pos >= 2) {
        buf[pos++] = ']';
        buf[pos] = 0;
    }
    return pos;
}

// ---- GPU timeline ----

void gpu_timeline_note(uint8_t kind, uint32_t a, uint32_t b)
{
    // While frozen, notes are dropped and total stands still, so the entries held keep their
    // numbers.
    if (!s_tl.ring || s_tl.frozen.load(std::memory_order_relaxed))
        return;
    const uint64_t t = s_tl.total.load(std::memory_order_relaxed);
    // The values follow the field order of GpuTimelineEntry. The middle three share one type, so
    // the compiler would not notice them being swapped.
    s_tl.ring[t & (kTimelineCap - 1)] = GpuTimelineEntry{psx_cycle_count, s_frame_count, a, b, kind};
    // Pairs with the acquire load in gpu_timeline_total: a reader that sees the new count also
    // sees the entry written before it.
    s_tl.total.store(t + 1, std::memory_order_release);
}

void gpu_timeline_set_frozen(int32_t flag) { s_tl.frozen.store(flag ? 1 : 0); }
int32_t gpu_timeline_frozen() { return s_tl.frozen.load(); }
uint64_t gpu_timeline_total() { return s_tl.total.load(std::memory_order_acquire); }

int gpu_timeline_get(uint64_t n, GpuTimelineEntry *out)
{
    // One reading of the count serves both tests. At 40000 notes the oldest number accepted is
    // 40000 - 32768 = 7232.
    const uint64_t t = gpu_timeline_total();
    if (!s_tl.ring || n >= t || t - n > kTimelineCap)
        return 0;
    *out = s_tl.ring[n & (kTimelineCap - 1)];
    return 1;
}

// Indexed by kind like the starvation names; the bound must follow the table.
const char *gpu_timeline_kind_name(uint8_t kind)
{
    static const char *const names[] = {"?",       "vblank",       "disp_start",   "draw_area", "ll_start",
                                        "ll_end",  "present",      "present_skip", "disp_capture", "fill"};
    return kind <= 9 ? names[kind] : "?";
}

const DiagRing *rings_diag_rings(int32_t *count)
{
    *count = int32_t(sizeof kRingsDiag / sizeof kRingsDiag[0]);
    return kRingsDiag;
}
