// parity_trace: the two rings. Slots are the sequence number masked by the ring size.
#include "snapshots/parity_trace.h"

#include <cstring>

#include "runtime/core/machine.h"

namespace {

// Records guest thread events, reads of watched words and device events in three fixed rings,
// where new events overwrite the oldest once a ring is full. Stores to watched words are not
// events: they update last-store records, which the next recorded event copies, so it shows who
// last wrote each word. The recorder also remembers the current TCB, to which later stores are
// attributed. Reaching the trigger target freezes the thread and read rings until a reset. The
// device ring has its own arm flag and counter and ignores the freeze.
struct Parity {
    uint8_t armed, frozen;
    // Totals since the last restart, not the number held; they keep growing after a ring has
    // wrapped.
    uint64_t seq, rseq;
    uint32_t watched_tcb, trigger, epc_off = 136, state_off;
    int watch_count;
    uint32_t watch[6];
    uint32_t wpc[6];
    uint64_t wcycle[6];
    uint32_t wframe[6], wtcb[6];
    uint32_t last_tcb;
};

Parity p;
ParityTraceEvent s_ring[kParityRingEvents];
ParityTraceEvent s_rring[kParityRingEvents];
uint8_t d_armed;
uint64_t d_seq;
DeviceTraceEvent d_ring[kDeviceRingEvents];

void clear_last_stores()
{
    std::memset(p.wpc, 0, sizeof p.wpc);
    std::memset(p.wcycle, 0, sizeof p.wcycle);
    std::memset(p.wframe, 0, sizeof p.wframe);
    std::memset(p.wtcb, 0, sizeof p.wtcb);
}

// The size must be a power of two for the mask to work. With size 131072, total 131080 and
// capacity 4, it copies slots 4 to 7, oldest first.
template <typename T> uint32_t ring_get(const T *ring, uint32_t size, uint64_t total, T *out, uint32_t capacity)
{
    if (!out)
        return 0;
    uint64_t n = capacity;
    if (n > total)
        n = total;
    if (n > size)
        n = size;
    for (uint64_t i = 0; i < n; ++i)
        out[i] = ring[(total - n + i) & (size - 1)];
    return uint32_t(n);
}

// The mask drops the segment bits, so 0x80001000 and 0x00001000 are the same place. The ranges are
// half open: two bytes at 0x1002 touch the word at 0x1000, two at 0x1004 do not.
bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen)
{
    a &= 0x1FFFFFFFu;
    b &= 0x1FFFFFFFu;
    return a < b + blen && b < a + alen;
}

} // namespace

int32_t parity_trace_is_armed() { return p.armed; }
int32_t parity_trace_is_frozen() { return p.frozen; }
uint64_t parity_trace_total() { return p.seq; }
uint64_t parity_trace_reads_total() { return p.rseq; }
void parity_trace_arm(int on)
{
    p.armed = on ? 1 : 0;
    // The core calls the write note only while the trace is armed.
    psx_machine_observe_stores(kPsxStoreObserveParity, on != 0);
}

// Restarts the read ring but keeps the recorded events, the armed flag and a freeze;
// parity_trace_reset clears the events and the freeze.
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                         const uint32_t *watch, int count)
{
    p.watched_tcb = tcb;
    p.trigger = trigger;
    p.epc_off = epc_offset;
    p.state_off = state_offset;
    p.watch_count = count < 0 ? 0 : count > 6 ? 6 : count;
    // Unused slots become 0, and an address of 0 is skipped wherever the watch list is used.
    for (int i = 0; i < 6; ++i)
        p.watch[i] = (watch && i < p.watch_count) ? watch[i] : 0;
    clear_last_stores();
    p.rseq = 0;
}

void parity_trace_reset()
{
    p.seq = p.rseq = 0;
    p.frozen = 0;
    std::memset(s_ring, 0, sizeof s_ring);
    std::memset(s_rring, 0, sizeof s_rring);
    clear_last_stores();
}

const char *parity_kind_str(uint32_t kind)
{
    static const char *const k[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind <= 6 ? k[kind] : "?";
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, ParityReadFn reader,
                         CPUState *)
{
    if (!p.armed || p.frozen || !reader)
        return;
    // The word at 0x108 points to another word, which holds the current TCB; a null pointer gives
    // TCB 0.
    const uint32_t ptr = reader(0x108);
    const uint32_t cur = ptr ? reader(ptr) : 0;
    // Set before the filter, so that stores by threads outside the filter are still attributed to
    // the right TCB.
    p.last_tcb = cur;
    if (p.watched_tcb && cur != p.watched_tcb)
        return;
    ParityTraceEvent &e = s_ring[p.seq & (kParityRingEvents - 1)];
    std::memset(&e, 0, sizeof e);
    e.seq = p.seq;
    e.frame = s_frame_count;
    e.kind = kind;
    e.cycle = psx_cycle_count;
    e.cur_tcb = cur;
    e.pc = pc;
    e.ra = ra;
    e.sp = sp;
    // These two words come from the watched TCB, not the current one, and stay 0 when no TCB is
    // watched.
    e.epc = p.watched_tcb ? reader(p.watched_tcb + p.epc_off) : 0;
    e.state = p.watched_tcb ? reader(p.watched_tcb + p.state_off) : 0;
    e.target = target;
    for (int i = 0; i < 6; ++i) {
        e.w[i] = (i < p.watch_count && p.watch[i]) ? reader(p.watch[i]) : 0;
        e.wwpc[i] = p.wpc[i];
        e.wwcy[i] = p.wcycle[i];
        e.wwf[i] = p.wframe[i];
        e.wwt[i] = p.wtcb[i];
    }
    ++p.seq;
    // Events the TCB filter dropped never get here, so only a recorded event can trigger. It stays
    // in the ring as the last one, its kind replaced by 6.
    if (p.trigger && target == p.trigger) {
        // The history up to the hunted moment is kept: nothing more is recorded until a reset.
        e.kind = 6;
        p.frozen = 1;
    }
}

void parity_trace_note_write(uint32_t addr, uint32_t size, uint32_t pc)
{
    if (!p.armed || p.frozen)
        return;
    // Does not stop at the first match, since one store can touch two watched words; a size of 0
    // counts as one byte.
    for (int i = 0; i < p.watch_count; ++i) {
        if (!p.watch[i] || !overlaps(addr, size ? size : 1, p.watch[i], 4))
            continue;
        p.wpc[i] = pc;
        p.wcycle[i] = psx_cycle_count;
        p.wframe[i] = s_frame_count;
        p.wtcb[i] = p.last_tcb;
    }
}

void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc)
{
    if (!p.armed || p.frozen)
        return;
    for (int i = 0; i < p.watch_count; ++i) {
        if (!p.watch[i] || !overlaps(addr, 4, p.watch[i], 4))
            continue;
        ParityTraceEvent &e = s_rring[p.rseq & (kParityRingEvents - 1)];
        std::memset(&e, 0, sizeof e);
        e.seq = p.rseq;
        e.frame = s_frame_count;
        e.cycle = psx_cycle_count;
        e.pc = pc;
        // Read events reuse two fields: epc holds the address read and target the value.
        e.epc = addr;
        e.target = value;
        e.w[i] = value;
        e.wwpc[i] = p.wpc[i];
        e.wwcy[i] = p.wcycle[i];
        e.wwf[i] = p.wframe[i];
        e.wwt[i] = p.wtcb[i];
        ++p.rseq;
        // One read makes at most one event, for the first watched word it touches.
        return;
    }
}

uint32_t parity_trace_get(ParityTraceEvent *out, uint32_t capacity)
{
    return ring_get(s_ring, kParityRingEvents, p.seq, out, capacity);
}
uint32_t parity_trace_reads_get(ParityTraceEvent *out, uint32_t capacity)
{
    return ring_get(s_rring, kParityRingEvents, p.rseq, out, capacity);
}

void device_trace_arm(int on) { d_armed = on ? 1 : 0; }
int32_t device_trace_is_armed() { return d_armed; }
uint64_t device_trace_total() { return d_seq; }

// Leaves the ring armed or disarmed as it was.
void device_trace_reset()
{
    d_seq = 0;
    std::memset(d_ring, 0, sizeof d_ring);
}

const char *device_source_str(uint32_t source)
{
    static const char *const k[] = {"vblank", "gpu",    "cdrom", "dma", "timer0", "timer1",
                                    "timer2", "sio0",   "sio1",  "spu", "pio"};
    return source <= 10 ? k[source] : "?";
}

void device_trace_note(uint32_t source, uint32_t detail)
{
    if (!d_armed)
        return;
    // Every field is assigned, so nothing of the overwritten event remains without clearing the
    // slot first.
    DeviceTraceEvent &e = d_ring[d_seq & (kDeviceRingEvents - 1)];
    e.seq = d_seq;
    e.cycle = psx_cycle_count;
    e.frame = s_frame_count;
    e.srcn = source;
    e.detail = detail;
    e.reserved = 0;
    ++d_seq;
}

uint32_t device_trace_get(DeviceTraceEvent *out, uint32_t capacity)
{
    return ring_get(d_ring, kDeviceRingEvents, d_seq, out, capacity);
}
