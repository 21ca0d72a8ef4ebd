// event_ring: the low-level timeline of interrupt and scheduling traffic (interrupt delivery and
// gating, I_STAT changes, DMA kicks, completions and scheduling, device events enqueued and
// serviced), each stamped with the guest cycle and the execution mode. 65,536 events in heap
// storage that exists only while the ring is armed ("event"). Emulator thread only.
#include "debug/event_ring.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "debug/rings.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/memory.h"

namespace {

// Must stay a power of two, because slots are found with seq & (kCap - 1).
constexpr uint32_t kCap = 65536;

struct EventRingState {
    EventRingEntry *ring; // kCap entries while armed
    // Also the number the next event will get, and through the mask its slot: event 65,536 goes to
    // slot 0 and replaces event 0.
    uint64_t seq;         // events ever recorded
};

EventRingState s = {nullptr, 0};

const char *kind_name(uint16_t kind)
{
    // Indexed directly by the kind number, so the order is fixed by the values the recorders pass.
    // A new kind needs its name at the matching index and a higher bound in the check below.
    static const char *const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                        "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};
    return kind <= 10 ? names[kind] : "NONE";
}

const char *mode_name(uint8_t mode)
{
    switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
    }
}

int format_event(char *buf, size_t size, const EventRingEntry &e)
{
    // Returns the uncut length. Even with the widest numbers and names a record stays below 300
    // characters, so the 512-byte buffers of both dump functions hold it whole.
    return std::snprintf(buf, size,
                         "{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                         "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,"
                         "\"aux\":\"0x%08X\"}",
                         e.seq, e.cycle, kind_name(e.kind), mode_name(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask,
                         e.detail, e.aux);
}

} // namespace

void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux)
{
    // While disarmed an event is dropped without advancing seq, so numbering has no gap for it.
    if (!s.ring)
        return;
    // The slot is chosen before seq is incremented, which keeps the stored number and the slot in
    // step for the readers.
    EventRingEntry &e = s.ring[s.seq & (kCap - 1)];
    e.seq = s.seq++;
    e.cycle = psx_get_cycle_count();
    e.pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    // No overlay shard runs in this build: the native overlay in progress is always none.
    e.ovl = 0;
    e.istat = i_stat;
    e.imask = i_mask;
    e.aux = aux;
    e.kind = kind;
    // The execution phase is tested first, so phase 2 is recorded as 2 even if the interpreter
    // reports itself active.
    e.mode = psx_exec_phase() == 2 ? 2 : dirty_ram_interp_is_active() ? 3 : 1;
    e.detail = detail;
}

// The casts keep the low 16 bits of the kind and the low 8 of the detail, so a detail has to lie
// within 0..255 to be stored unchanged.
void event_ring_record(uint32_t kind, uint32_t detail) { event_ring_record_aux(uint16_t(kind), uint8_t(detail), 0); }

void event_ring_clear()
{
    s.seq = 0;
    if (s.ring)
        std::memset(s.ring, 0, sizeof(EventRingEntry) * kCap);
}

uint64_t event_ring_total() { return s.seq; }

bool event_ring_armed() { return s.ring != nullptr; }

void event_ring_dump_text(std::string &out)
{
    const uint64_t t = s.seq;
    // After 70,000 events n is 65,536 and the walk below starts at number 4,464, the oldest one
    // still held.
    const uint64_t n = s.ring ? (t < kCap ? t : kCap) : 0;
    out.clear();
    out.push_back('[');
    char buf[512];
    for (uint64_t q = t - n; q < t; ++q) {
        int len = format_event(buf, sizeof buf, s.ring[q & (kCap - 1)]);
        len = len < 0 ? 0 : len >= int(sizeof buf) ? int(sizeof buf) - 1 : len;
        if (q != t - n)
            out.append(",\n", 2);
        out.append(buf, size_t(len));
    }
    out.append("]\n", 2);
}

uint64_t event_ring_held()
{
    const uint64_t t = s.seq;
    return s.ring ? (t < kCap ? t : kCap) : 0;
}

size_t event_ring_dump_json(char *buf, size_t size, int32_t n)
{
    if (!buf || size == 0)
        return 0;
    const uint64_t t = s.seq;
    const uint64_t want = n <= 0 ? 256 : uint64_t(n);
    int w = std::snprintf(buf, size, "{\"total\":%" PRIu64 ",\"events\":[", t);
    size_t pos = w > 0 ? std::min(size_t(w), size - 1) : 0;
    // With 70,000 events and 70,000 wanted this gives 0, which the next check raises to 4,464;
    // with 256 wanted it gives 69,744 and stays.
    uint64_t first = t > want ? t - want : 0;
    // A wrapped ring no longer holds events older than its capacity.
    if (t > kCap && first < t - kCap)
        first = t - kCap;
    bool any = false;
    char one[512];
    for (uint64_t q = first; s.ring && q < t; ++q) {
        // The margin covers a comma, a full record buffer and the closing text. Since the walk
        // runs oldest first, a short buffer loses the newest events of the range.
        if (pos + 600 >= size)
            break;
        const int len = format_event(one, sizeof one, s.ring[q & (kCap - 1)]);
        w = std::snprintf(buf + pos, size - pos, "%s%.*s", any ? "," : "", len, one);
        if (w > 0)
            pos += std::min(size_t(w), size - 1 - pos);
        any = true;
    }
    w = std::snprintf(buf + pos, size - pos, "]}");
    if (w > 0)
        pos += std::min(size_t(w), size - 1 - pos);
    return pos;
}

namespace {

bool arm_event()
{
    // Arming again keeps the storage and its events; a failed allocation leaves the ring disarmed
    // and returns false.
    if (!s.ring)
        s.ring = static_cast<EventRingEntry *>(std::calloc(kCap, sizeof(EventRingEntry)));
    return s.ring != nullptr;
}

void disarm_event()
{
    // Freeing null does nothing, so disarming twice is harmless. Resetting seq makes the readers
    // see an empty ring.
    std::free(s.ring);
    s.ring = nullptr;
    s.seq = 0;
}

uint64_t event_bytes() { return s.ring ? uint64_t(kCap) * sizeof(EventRingEntry) : 0; }

constexpr DiagRing kEventDiagRing = {"event", arm_event, disarm_event, event_bytes};

} // namespace

const DiagRing *event_ring_diag_ring() { return &kEventDiagRing; }
