// trace_commands: the commands that arm and read the trace recorders and the diagnostic rings: the
// ring registry (diag_rings), the range write trace and watch slots, the boot, transition,
// all-writes and call-focus traces, the context, thread, s-register and probe rings, the cycle
// watch, the PC probes, the I/O write and read traces, the card trace, the event ring, the
// starvation ring, the guest cycle profile, the latency ring, the call-entry profile and the
// present-image thumbnails. A ring that is not armed answers "<ring> not initialized"; the
// registry request (or PSX_DIAG_RINGS) arms it. Emulator thread.
#include "debug/debug_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug/diag_rings.h"
#include "debug/dump_writers.h"
#include "debug/event_ring.h"
#include "debug/recorders.h"
#include "debug/rings.h"
#include "runtime/core/threads.h"

namespace {

// ---- Request and reply helpers ----

// A hex-text key (an integer is its own value); false when absent or not a 32-bit value.
bool get_hex(const DebugRequest &req, const char *key, uint32_t *out)
{
    // Absent and malformed values both come back as false. Callers with a required key therefore
    // answer "missing ..." for either, while callers with an optional key ignore the result and go
    // on with the default they put in *out, which holds as long as a failed read leaves it
    // untouched.
    return debug_request_hex32(req, key, out) == kDebugArgOk;
}

// Tests lo first, so lo wins if the bounds ever cross. The arithmetic is signed: callers holding
// unsigned sequence numbers cast them in and out.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The frame bounds of the dumps: -1 (or any negative) is no bound; frame_hi inclusive.
struct FrameBounds {
    // Both bounds start open, so a default-built value passes each frame. One bound can be given
    // without the other.
    int64_t lo = -1, hi = -1;
    bool pass(uint32_t frame) const
    {
        // The two ends are tested independently, and both are inclusive: lo=100 with hi=-1 passes
        // 100 and later frames, while lo=100 with hi=100 passes frame 100 alone. Some dumps below
        // read their own frame_lo and frame_hi instead, and one of those excludes the upper end.
        return (lo < 0 || int32_t(frame) >= int32_t(lo)) && (hi < 0 || int32_t(frame) <= int32_t(hi));
    }
};

FrameBounds frame_bounds(const DebugRequest &req)
{
    // An absent key reads as -1, which FrameBounds takes as no bound, so a request without frame
    // keys is not filtered by frame.
    FrameBounds b;
    b.lo = debug_request_int_or(req, "frame_lo", -1);
    b.hi = debug_request_int_or(req, "frame_hi", -1);
    return b;
}

// Walks the newest `available` slots of a ring that keeps a head: forwards from the oldest, or
// backwards from the newest; visit returns false to stop.
template <typename T, typename Visit> void walk(const RingView<T> &r, uint32_t cap, bool newest, Visit visit)
{
    // total counts records ever written while the ring holds at most cap of them, so the smaller
    // of the two is what can still be read.
    const uint64_t available = r.total < cap ? r.total : cap;
    // Before the first wrap the oldest record sits in slot 0. After it, head is the next slot to
    // be overwritten and therefore holds the oldest record.
    const uint64_t oldest_slot = r.total < cap ? 0 : r.head;
    for (uint64_t k = 0; k < available; ++k) {
        // Adding cap - 1 before subtracting k keeps the unsigned sum from going below zero. With
        // cap 8, total 11 and head 3, newest order visits slots 2, 1, 0, 7 and so on down to 3,
        // and oldest order visits 3, 4 up to 7, then 0 to 2.
        const uint64_t slot = newest ? (uint64_t(r.head) + cap - 1 - k) % cap : (oldest_slot + k) % cap;
        if (!visit(r.records[slot]))
            return;
    }
}

// Stats keys shared by the wrapping rings.
void ring_stats(std::string &out, uint64_t total, uint64_t cap)
{
    // Sequence numbers start at 0, so with total 10 and cap 8 the ring spans 2 to 9. An empty ring
    // reports 0 for both ends, the same as a ring holding just record 0; a client must look at
    // total to tell them apart.
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"capacity\":%" PRIu64 ",\"oldest_seq\":%" PRIu64 ",\"newest_seq\":%" PRIu64, total, cap,
        total < cap ? 0 : total - cap, total ? total - 1 : 0);
}

// The address span of the dumps (masked to 29 bits; defaults 0 and 0xFFFFFFFF).
void addr_span(const DebugRequest &req, uint32_t *lo, uint32_t *hi)
{
    *lo = 0;
    *hi = 0xFFFFFFFFu;
    // The mask drops the top three address bits, so the cached, uncached and physical spellings of
    // one location match: 0x80012345 becomes 0x00012345. Callers treat the result as half-open,
    // with addr_lo included and addr_hi excluded.
    if (get_hex(req, "addr_lo", lo))
        *lo &= 0x1FFFFFFFu;
    // The mask applies just to a value the client sent. Without one, hi stays 0xFFFFFFFF, above
    // any masked address, so the span has no upper end.
    if (get_hex(req, "addr_hi", hi))
        *hi &= 0x1FFFFFFFu;
}

// ---- The ring registry ----

void handle_diag_rings(const DebugRequest &req)
{
    // The op defaults to list, so a bare request only reads the registry. The arm and disarm
    // branches do not reply on success: they fall through to the same listing, which lets the
    // client see the state its change produced.
    std::string op = "list", name;
    debug_request_text(req, "op", &op, 15);
    debug_request_text(req, "name", &name, 63);
    std::string err;
    if (op == "arm") {
        if (!diag_rings_arm(name.c_str(), err))
            return debug_reply_error(req, err.c_str());
    } else if (op == "disarm") {
        if (!diag_rings_disarm(name.c_str(), err))
            return debug_reply_error(req, err.c_str());
    } else if (op != "list") {
        // An unknown op is refused before any listing is built, so a mistyped arm cannot pass for
        // a successful one.
        return debug_reply_error(req, "op must be list|arm|disarm");
    }
    // The table is read after the arm or disarm step, because the byte counts in the reply have to
    // reflect it.
    int32_t n = 0;
    const DiagRing *rings = diag_rings_table(&n);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"bytes\":%" PRIu64 ",\"rings\":[", diag_rings_bytes());
    for (int32_t i = 0; i < n; ++i) {
        // A ring counts as armed when it reports a nonzero size; no separate flag is read. The
        // size is fetched once so that "armed" and "bytes" in one entry agree.
        const uint64_t bytes = rings[i].bytes();
        debug_reply_append(out, "%s{\"name\":%s,\"armed\":%s,\"bytes\":%" PRIu64 "}", i ? "," : "", debug_json_quote(rings[i].name).c_str(),
            bytes ? "true" : "false", bytes);
    }
    out += "]}";
    debug_server_send_line(out);
}

// ---- Watch slots and the range write trace ----

void handle_watch(const DebugRequest &req)
{
    uint32_t addr = 0;
    if (!get_hex(req, "addr", &addr))
        return debug_reply_error(req, "missing addr");
    WatchSlot *w = trace_watch_slots();
    // Takes the first inactive slot without looking for a duplicate, so watching one address twice
    // uses two of the eight slots and needs two unwatch requests to release.
    for (int i = 0; i < 8; ++i) {
        if (w[i].active)
            continue;
        // The byte now at the address is stored with the slot as its starting value, and active is
        // set in the same assignment, so a slot does not become active with an old address or
        // value left in it.
        w[i] = WatchSlot{addr, uint8_t(debug_guest_byte(addr)), 1};
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", debug_request_id(req), i, addr);
        return;
    }
    debug_reply_error(req, "all watchpoint slots full (max 8)");
}

void handle_unwatch(const DebugRequest &req)
{
    uint32_t addr = 0;
    if (!get_hex(req, "addr", &addr))
        return debug_reply_error(req, "missing addr");
    WatchSlot *w = trace_watch_slots();
    for (int i = 0; i < 8; ++i) {
        // The address is compared exactly as it was given to watch, with no masking: a slot set
        // with 0x80010000 is not found under 0x00010000. Inactive slots keep their old address,
        // hence the active test. The first match is freed and the search ends.
        if (w[i].active && w[i].addr == addr) {
            w[i].active = 0;
            return debug_reply_ok(req);
        }
    }
    debug_reply_error(req, "watchpoint not found");
}

// Arms one more address range of a trace (and the trace's ring with it: a range armed by hand wants
// its records) and answers with its slot.
void add_trace_range(const DebugRequest &req, TraceRange *r, int32_t *count, int32_t cap, const char *full,
                     TraceRingId ring, const char *no_ring)
{
    // The capacity test comes before any parsing or arming, so a full list is reported without
    // allocating the ring. The callers pass the list, its counter, its limit and the two error
    // texts, which is how write and read traces share this code.
    if (*count >= cap)
        return debug_reply_error(req, full);
    uint32_t lo = 0, hi = 0;
    if (!get_hex(req, "lo", &lo))
        return debug_reply_error(req, "missing lo");
    if (!get_hex(req, "hi", &hi))
        return debug_reply_error(req, "missing hi");
    // The ring is armed before the range is stored. If the allocation fails, the list and its
    // count are still as they were, and no range is left without a ring to record into.
    if (!trace_ring_arm(ring))
        return debug_reply_error(req, no_ring);
    // Bounds are kept as 29-bit addresses, and the reply prints the stored form, so a client that
    // sent 0x80010000 reads back 0x00010000. The order of lo and hi is not checked.
    r[*count] = TraceRange{lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", debug_request_id(req),
                          *count, r[*count].lo, r[*count].hi);
    // The count goes up last, after the entry is filled in and after the reply has used the old
    // count as the slot number.
    ++*count;
}

void handle_wtrace_add(const DebugRequest &req)
{
    int32_t *count = nullptr;
    TraceRange *r = trace_wtrace_ranges(&count);
    add_trace_range(req, r, count, int32_t(kWtraceRangeCap), "all 64 write-trace ranges are armed", kTraceWtrace,
                    "wtrace: cannot allocate the ring");
}

void handle_wtrace_del(const DebugRequest &req)
{
    int32_t *count = nullptr;
    TraceRange *r = trace_wtrace_ranges(&count);
    int64_t slot = -1;
    // The slot is checked as a 64-bit value before it is narrowed, so a huge number cannot wrap
    // into a valid index. An empty list rejects each slot.
    if (debug_request_int(req, "slot", &slot) != kDebugArgOk || slot < 0 || slot >= *count)
        return debug_reply_error(req, "invalid slot");
    // Closes the gap so the live ranges stay packed in 0 to count - 1. Later slots are renumbered:
    // with three ranges, deleting slot 1 turns slot 2 into slot 1. A client deleting several
    // should work from the highest slot down or list the ranges again.
    for (int32_t i = int32_t(slot); i + 1 < *count; ++i)
        r[i] = r[i + 1];
    --*count;
    debug_reply_ok(req);
}

void handle_wtrace_disarm_all(const DebugRequest &req)
{
    int32_t *count = nullptr;
    // Dropping the count to zero is enough to empty the list, since the ranges are read up to the
    // count. The ring is not cleared here, so records already taken can still be dumped.
    trace_wtrace_ranges(&count);
    *count = 0;
    debug_reply_ok(req);
}

void handle_wtrace_range(const DebugRequest &req)
{
    uint32_t lo = 0, hi = 0;
    if (!get_hex(req, "lo", &lo))
        return debug_reply_error(req, "missing lo");
    if (!get_hex(req, "hi", &hi))
        return debug_reply_error(req, "missing hi");
    // Armed before the list is touched, so a failed allocation leaves the earlier ranges in force.
    if (!trace_ring_arm(kTraceWtrace))
        return debug_reply_error(req, "wtrace: cannot allocate the ring");
    int32_t *count = nullptr;
    TraceRange *r = trace_wtrace_ranges(&count);
    // Replaces the whole list with one range instead of adding to it. Bounds that are equal after
    // masking describe an empty range and set the count to 0, so this request can also switch the
    // ranges off: lo and hi both 0 leaves none active.
    r[0] = TraceRange{lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    *count = r[0].lo == r[0].hi ? 0 : 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", debug_request_id(req), r[0].lo,
                          r[0].hi);
}

// Shared by the write and the read range lists. The slot numbers printed are the current
// positions, which for the write ranges are what wtrace_del expects.
void send_ranges(const DebugRequest &req, const TraceRange *r, int32_t n)
{
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"count\":%d,\"ranges\":[", n);
    for (int32_t i = 0; i < n; ++i)
        debug_reply_append(out, "%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, r[i].lo, r[i].hi);
    out += "]}";
    debug_server_send_line(out);
}

void handle_wtrace_ranges(const DebugRequest &req)
{
    int32_t *count = nullptr;
    const TraceRange *r = trace_wtrace_ranges(&count);
    send_ranges(req, r, *count);
}

void handle_wtrace_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceWtrace);
    debug_reply_ok(req);
}

void handle_wtrace_stats(const DebugRequest &req)
{
    int32_t *count = nullptr;
    trace_wtrace_ranges(&count);
    std::string out = debug_reply_head(req);
    const RingView<WtraceRecord> r = trace_wtrace();
    ring_stats(out, r.total, kWtraceCap);
    debug_reply_append(out, ",\"ranges\":%d}", *count);
    debug_server_send_line(out);
}

// Writes one record as a JSON object, with the leading comma decided by first. The range trace
// passes full and gets s0 to s5 and the DMA channel as well; the boot dump leaves them out. Both
// kinds of record share this struct and this layout.
void write_record(std::string &out, const WtraceRecord &e, bool first, bool full)
{
    debug_reply_append(out,
        "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\","
        "\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\"",
        first ? "" : ",", e.seq, e.addr, e.old_value, e.new_value, e.ra, e.func, e.pc, e.cpu_pc, e.sp, e.v0, e.v1, e.a0,
        e.a1, e.a2, e.a3, e.t0, e.t1);
    if (full)
        debug_reply_append(out, ",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\"",
            e.s0, e.s1, e.s2, e.s3, e.s4, e.s5);
    debug_reply_append(out, ",\"frame\":%u,\"w\":%u", e.frame, e.width);
    if (full)
        debug_reply_append(out, ",\"dma_ch\":%d", int(e.dma_ch));
    out += "}";
}

void handle_wtrace_dump(const DebugRequest &req)
{
    const RingView<WtraceRecord> r = trace_wtrace();
    // A null record pointer is the sign of a ring that has not been armed. An armed but empty ring
    // gets past this point and answers with an empty list.
    if (!r.records)
        return debug_reply_error(req, "trace not initialized");
    uint32_t lo, hi;
    addr_span(req, &lo, &hi);
    uint32_t pc_lo_raw = 0, pc_hi_raw = 0xFFFFFFFFu;
    // Whether each key was given is remembered apart from its value, because a bound given as 0
    // must still switch the filter on.
    const bool pc_lo_given = get_hex(req, "pc_lo", &pc_lo_raw);
    const bool pc_hi_given = get_hex(req, "pc_hi", &pc_hi_raw);
    const bool pc_filter = pc_lo_given || pc_hi_given;
    const uint32_t pc_lo = pc_lo_given ? pc_lo_raw & 0x1FFFFFFFu : 0;
    // The default upper bound is one past the largest 29-bit address, so giving pc_lo alone leaves
    // the top open under the exclusive comparison below.
    const uint32_t pc_hi = pc_hi_given ? pc_hi_raw & 0x1FFFFFFFu : 0x20000000u;
    const FrameBounds fb = frame_bounds(req);
    const int64_t count = debug_request_count(req, "count", 256, 2048);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    std::string out = debug_reply_head(req);
    // The header echoes the bounds as the client wrote them, before masking. "available" is the
    // number of records held, not the number that will match; "emitted" at the end gives that.
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%u,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\",\"entries\":[", r.total,
        uint32_t(r.total < kWtraceCap ? r.total : kWtraceCap), pc_lo_given ? pc_lo_raw : 0,
        pc_hi_given ? pc_hi_raw : 0xFFFFFFFFu);
    int64_t emitted = 0;
    // The visitor answers true to skip a record and go on, and false once the requested count is
    // out. Filtering happens before counting, so count limits the matches and not the records
    // looked at.
    walk(r, kWtraceCap, newest, [&](const WtraceRecord &e) {
        if (e.addr < lo || e.addr >= hi)
            return true;
        if (pc_filter) {
            const uint32_t pc = e.pc & 0x1FFFFFFFu;
            // A pc of 0 is rejected whenever a pc filter is on, even though it would lie inside a
            // range starting at 0. Without a filter such records are listed.
            if (e.pc == 0 || pc < pc_lo || pc >= pc_hi)
                return true;
        }
        if (!fb.pass(e.frame))
            return true;
        write_record(out, e, emitted == 0, true);
        // The increment happens before the comparison, so the walk stops straight after the record
        // that reaches count.
        return ++emitted < count;
    });
    debug_reply_append(out, "],\"emitted\":%u}", uint32_t(emitted));
    debug_server_send_line(out);
}

// ---- Boot, transition, all-writes and call-focus traces ----

void handle_wtrace_boot_dump(const DebugRequest &req)
{
    const RingView<WtraceRecord> r = trace_wtrace_boot();
    if (!r.records)
        return debug_reply_error(req, "boot trace not initialized");
    uint32_t lo, hi;
    addr_span(req, &lo, &hi);
    const int64_t count = debug_request_count(req, "count", 256, 1024);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    // Here head is used as the number of records held, counted from slot 0, so the boot trace is
    // read as a plain array with no wraparound. This is why it does not go through walk.
    const uint32_t stored = r.head;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"stored\":%u,\"entries\":[", r.total, stored);
    int64_t emitted = 0;
    for (uint32_t k = 0; k < stored && emitted < count; ++k) {
        // With 5 records stored, newest order reads indexes 4, 3, 2, 1, 0 and the default order
        // reads 0 to 4.
        const WtraceRecord &e = r.records[newest ? stored - 1 - k : k];
        if (e.addr < lo || e.addr >= hi)
            continue;
        write_record(out, e, emitted == 0, false);
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%u}", uint32_t(emitted));
    debug_server_send_line(out);
}

void handle_wtrace_boot_summary(const DebugRequest &req)
{
    const RingView<WtraceRecord> r = trace_wtrace_boot();
    if (!r.records)
        return debug_reply_error(req, "boot trace not initialized");
    uint32_t lo, hi;
    addr_span(req, &lo, &hi);
    const int64_t max_addrs = debug_request_count(req, "max_addrs", 256, 1024);
    // One row per distinct address: its first and last write, the extremes and the OR of the
    // values written, the first nonzero write, and the first eight values of its history. Rows
    // keep the order in which their addresses first appear in the trace.
    struct Summary {
        uint32_t addr;
        uint64_t writes, first_seq, last_seq;
        uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func, first_frame,
            last_frame, first_w, last_w, nonzero_writes, min_new, max_new, or_new;
        bool has_ff, has_ffff;
        uint64_t first_nonzero_seq;
        uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
        uint32_t transitions[8], transition_count;
    };
    std::vector<Summary> sums;
    bool overflow = false;
    for (uint32_t k = 0; k < r.head; ++k) {
        const WtraceRecord &e = r.records[k];
        if (e.addr < lo || e.addr >= hi)
            continue;
        Summary *m = nullptr;
        // A linear search is enough because the number of rows is bounded by max_addrs. The
        // pointer is looked up afresh for each record, since push_back may move the rows.
        for (Summary &x : sums)
            if (x.addr == e.addr) {
                m = &x;
                break;
            }
        if (!m) {
            // When the table is full, writes to new addresses are dropped and flagged by
            // "overflow", while addresses already in the table go on being counted. The rows shown
            // are therefore complete for the records held.
            if (int64_t(sums.size()) >= max_addrs) {
                overflow = true;
                continue;
            }
            // The row is value-initialised, so the counters, flags and last values start at zero.
            // The first_ fields are set just here; the last_ fields are filled by the common code
            // below, also for this first write.
            sums.push_back(Summary{});
            m = &sums.back();
            m->addr = e.addr;
            m->first_seq = e.seq;
            m->first_new = e.new_value;
            m->first_pc = e.pc;
            m->first_ra = e.ra;
            m->first_func = e.func;
            m->first_frame = e.frame;
            m->first_w = e.width;
            // The minimum has to start from a real value: starting from the zero of a fresh row
            // would pin it at 0.
            m->min_new = m->max_new = m->or_new = e.new_value;
            m->transitions[0] = e.new_value;
            // The first value counts as an entry, so this is the number of runs of equal values,
            // not the number of changes. Writes of 1, 1, 2, 1 give the list 1, 2, 1 and a count of
            // 3.
            m->transition_count = 1;
        } else if (e.new_value != m->last_new) {
            // The list stops at eight values but the count goes on, so a client sees that the
            // history was cut when transition_count is above 8.
            if (m->transition_count < 8)
                m->transitions[m->transition_count] = e.new_value;
            ++m->transition_count;
        }
        ++m->writes;
        m->last_seq = e.seq;
        // Must come after the comparison with the previous last_new above. Updated earlier, each
        // write would look unchanged and no transition would be found.
        m->last_new = e.new_value;
        m->last_pc = e.pc;
        m->last_ra = e.ra;
        m->last_func = e.func;
        m->last_frame = e.frame;
        m->last_w = e.width;
        m->min_new = std::min(m->min_new, e.new_value);
        m->max_new = std::max(m->max_new, e.new_value);
        m->or_new |= e.new_value;
        // These two flags look for exactly 0xFFFF and exactly 0xFF as the whole recorded value,
        // whatever the width of the write; 0x00FFFFFF sets neither.
        m->has_ffff = m->has_ffff || e.new_value == 0xFFFF;
        m->has_ff = m->has_ff || e.new_value == 0xFF;
        if (e.new_value) {
            // The post-increment tests the old count, so the block runs for the first nonzero
            // write alone while the counter still covers them all.
            if (m->nonzero_writes++ == 0) {
                m->first_nonzero_seq = e.seq;
                m->first_nonzero_new = e.new_value;
                m->first_nonzero_pc = e.pc;
                m->first_nonzero_frame = e.frame;
            }
        }
    }
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[", r.total, r.head,
        int(sums.size()), overflow ? "true" : "false");
    for (size_t i = 0; i < sums.size(); ++i) {
        const Summary &m = sums[i];
        debug_reply_append(out,
            "%s{\"addr\":\"0x%08X\",\"writes\":%" PRIu64 ",\"first_seq\":%" PRIu64 ",\"last_seq\":%" PRIu64
            ",\"first_new\":\"0x%08X\",\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\","
            "\"first_ra\":\"0x%08X\",\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\","
            "\"first_frame\":%u,\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
            "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
            i ? "," : "", m.addr, m.writes, m.first_seq, m.last_seq, m.first_new, m.last_new, m.first_pc, m.last_pc,
            m.first_ra, m.last_ra, m.first_func, m.last_func, m.first_frame, m.last_frame, m.first_w, m.last_w,
            m.nonzero_writes, m.min_new, m.max_new, m.or_new, m.has_ff ? "true" : "false", m.has_ffff ? "true" : "false");
        // The first_nonzero keys are left out when an address received only zeros, because the
        // zeros in those fields would otherwise read as sequence 0 and frame 0.
        if (m.nonzero_writes)
            debug_reply_append(out, ",\"first_nonzero_seq\":%" PRIu64 ",\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
                     "\"first_nonzero_frame\":%u",
                m.first_nonzero_seq, m.first_nonzero_new, m.first_nonzero_pc, m.first_nonzero_frame);
        out += ",\"transitions\":[";
        // transition_count can exceed the array, so the second test keeps the loop inside its
        // eight elements.
        for (uint32_t t = 0; t < m.transition_count && t < 8; ++t)
            debug_reply_append(out, "%s\"0x%08X\"", t ? "," : "", m.transitions[t]);
        debug_reply_append(out, "],\"transition_count\":%u}", m.transition_count);
    }
    out += "]}";
    debug_server_send_line(out);
}

void env_range_keys(std::string &out)
{
    debug_reply_append(out, ",\"env_ranges\":%d,\"env_error\":%s", trace_env_range_count(), debug_json_quote(trace_env_range_error()).c_str());
}

void handle_wtrace_boot_stats(const DebugRequest &req)
{
    const RingView<WtraceRecord> r = trace_wtrace_boot();
    int32_t *ranges = nullptr;
    trace_boot_ranges(&ranges);
    std::string out = debug_reply_head(req);
    // "full" compares head with the capacity, which works because head is the stored count for
    // this trace. total is reported separately and newest_seq is derived from it, with 0 for an
    // empty trace.
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"stored\":%u,\"capacity\":%u,\"newest_seq\":%" PRIu64 ",\"ranges\":%d,\"full\":%s",
        r.total, r.head, kWtraceBootCap, r.total ? r.total - 1 : 0, *ranges, r.head == kWtraceBootCap ? "true" : "false");
    env_range_keys(out);
    out += "}";
    debug_server_send_line(out);
}

void handle_wtrace_boot_reset(const DebugRequest &req)
{
    trace_ring_clear(kTraceWtraceBoot);
    debug_reply_ok(req);
}

void handle_wtrace_trans_dump(const DebugRequest &req)
{
    const RingView<WtraceTransRecord> r = trace_wtrace_trans();
    if (!r.records)
        return debug_reply_error(req, "wtrace_trans not initialized");
    uint32_t lo, hi;
    addr_span(req, &lo, &hi);
    const int64_t count = debug_request_count(req, "count", 256, 2048);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    // Records are addressed by sequence number here instead of by head. The readable ones run from
    // total - available up to, but not including, total.
    const uint64_t available = r.total < kWtraceTransCap ? r.total : kWtraceTransCap;
    const uint64_t oldest = r.total - available;
    uint64_t seq_lo = oldest;
    // A start before the oldest held record moves up to it, and one past the end moves down to
    // total, which gives an empty list. Without the key, seq_lo keeps the oldest sequence set
    // above.
    if (debug_request_u64(req, "seq_lo", &seq_lo))
        seq_lo = seq_lo < oldest ? oldest : seq_lo > r.total ? r.total : seq_lo;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"entries\":[", r.total, available);
    int64_t emitted = 0;
    const auto emit = [&](uint64_t q) {
        // A sequence number maps to its slot by masking, which equals the remainder only while the
        // capacity is a power of two. Changing the capacity to another size would read the wrong
        // records.
        const WtraceTransRecord &e = r.records[q & (kWtraceTransCap - 1)];
        if (e.addr < lo || e.addr >= hi)
            return;
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
            "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
            "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
            emitted ? "," : "", e.seq, e.addr, e.old_value, e.new_value, e.pc, e.func, e.ra, e.sp, e.s0, e.s1, e.s2, e.s3,
            e.stk20, e.stk40, e.frame, e.width);
        ++emitted;
    };
    if (newest) {
        // q runs one above the record it names, so the loop can stop at oldest 0 without the
        // unsigned counter passing below zero.
        for (uint64_t q = r.total; q > oldest && emitted < count; --q)
            emit(q - 1);
    } else {
        for (uint64_t q = seq_lo; q < r.total && emitted < count; ++q)
            emit(q);
    }
    debug_reply_append(out, "],\"emitted\":%d}", int(emitted));
    debug_server_send_line(out);
}

void handle_wtrace_trans_stats(const DebugRequest &req)
{
    int32_t *ranges = nullptr;
    trace_trans_ranges(&ranges);
    std::string out = debug_reply_head(req);
    ring_stats(out, trace_wtrace_trans().total, kWtraceTransCap);
    debug_reply_append(out, ",\"ranges\":%d", *ranges);
    env_range_keys(out);
    out += "}";
    debug_server_send_line(out);
}

void handle_wtrace_trans_reset(const DebugRequest &req)
{
    trace_ring_clear(kTraceWtraceTrans);
    debug_reply_ok(req);
}

void handle_wtrace_all_dump(const DebugRequest &req)
{
    const RingView<WtraceAllRecord> r = trace_wtrace_all();
    if (!r.records)
        return debug_reply_error(req, "wtrace_all not initialized");
    uint32_t lo, hi;
    addr_span(req, &lo, &hi);
    const int64_t count = debug_request_count(req, "count", 256, 2048);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%u,\"entries\":[", r.total,
        uint32_t(r.total < kWtraceAllCap ? r.total : kWtraceAllCap));
    int64_t emitted = 0;
    // Unlike the transition dump this one uses walk, so it follows the ring's head and not the
    // sequence numbers. Skipped addresses do not use up the count.
    walk(r, kWtraceAllCap, newest, [&](const WtraceAllRecord &e) {
        if (e.addr < lo || e.addr >= hi)
            return true;
        debug_reply_append(out, "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
            emitted ? "," : "", e.seq, e.addr, e.new_value, e.pc, e.ra, e.frame, e.width);
        return ++emitted < count;
    });
    debug_reply_append(out, "],\"emitted\":%u}", uint32_t(emitted));
    debug_server_send_line(out);
}

void handle_wtrace_all_stats(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    ring_stats(out, trace_wtrace_all().total, kWtraceAllCap);
    out += "}";
    debug_server_send_line(out);
}

void handle_wtrace_all_reset(const DebugRequest &req)
{
    trace_ring_clear(kTraceWtraceAll);
    debug_reply_ok(req);
}

void handle_call_focus_dump(const DebugRequest &req)
{
    const RingView<CallFocusRecord> r = hot_call_focus();
    if (!r.records)
        return debug_reply_error(req, "call_focus not initialized");
    // A sequence window, a function filter and a frame filter are combined: a record must satisfy
    // all three, and count then limits how many are sent.
    const uint64_t available = r.total < kCallFocusCap ? r.total : kCallFocusCap;
    const uint64_t oldest = r.total - available;
    uint64_t seq_lo = oldest, seq_hi = r.total;
    debug_request_u64(req, "seq_lo", &seq_lo);
    debug_request_u64(req, "seq_hi", &seq_hi);
    // Both ends are pulled into the range still held, and the reply header shows the adjusted
    // values. If the whole window has been overwritten, both ends land on oldest and the list is
    // empty.
    seq_lo = clamp(int64_t(seq_lo), int64_t(oldest), int64_t(r.total));
    seq_hi = clamp(int64_t(seq_hi), int64_t(oldest), int64_t(r.total));
    uint32_t func = 0, func_lo = 0, func_hi = 0xFFFFFFFFu;
    const bool one_func = get_hex(req, "func", &func);
    get_hex(req, "func_lo", &func_lo);
    get_hex(req, "func_hi", &func_hi);
    // frame_hi is exclusive here, so frame_lo=100 with frame_hi=101 selects frame 100. The
    // s-register and thread dumps include the upper frame.
    uint64_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    debug_request_u64(req, "frame_lo", &frame_lo);
    debug_request_u64(req, "frame_hi", &frame_hi);
    const int64_t count = debug_request_count(req, "count", 128, 512);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64
             ",\"entries\":[",
        r.total, available, oldest, seq_lo, seq_hi);
    int64_t emitted = 0;
    for (uint64_t k = 0; seq_lo + k < seq_hi && emitted < count; ++k) {
        // The same half-open window is read from either end: for seq_lo 90 and seq_hi 95 the
        // default order is 90 to 94, and newest gives 94 down to 90.
        const uint64_t q = newest ? seq_hi - 1 - k : seq_lo + k;
        const CallFocusRecord &e = r.records[q & (kCallFocusCap - 1)];
        // The slot must really hold the sequence asked for. The check drops a slot whose stored
        // number disagrees with its position instead of printing it under the wrong place in the
        // order.
        if (e.seq != q)
            continue;
        // An exact func takes over from the func_lo and func_hi pair, which is then ignored. All
        // of these are compared unmasked, so the address has to be spelled as the trace recorded
        // it.
        if (one_func ? e.func != func : (e.func < func_lo || e.func >= func_hi))
            continue;
        if (e.frame < frame_lo || e.frame >= frame_hi)
            continue;
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"sp\":\"0x%08X\","
            "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
            "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
            "\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\","
            "\"obj\":\"0x%08X\",\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\",\"obj18\":\"0x%08X\",\"obj30\":\"0x%08X\","
            "\"obj30_0\":%u,\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,\"obj36\":%u,\"obj37\":%u,\"obj38\":%u,"
            "\"obj3c\":\"0x%08X\",\"obj40\":\"0x%08X\",\"obj44\":%u,\"obj45\":%u,\"obj46\":%u,\"obj49\":%u,\"obj4a\":%u,"
            "\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,\"obje4\":%u,\"obje5\":%u,\"obje6\":%u,\"obje8\":%u,\"obje9\":%u,"
            "\"objea\":%u}",
            emitted ? "," : "", e.seq, e.func, e.ra, e.pc, e.frame, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1,
            e.s0, e.s1, e.s2, e.s3, e.stk10, e.stk14, e.stk18, e.stk20, e.stk40, e.obj, e.obj10, e.obj14, e.obj18,
            e.obj30, e.obj30_0, e.obj30_1, e.obj34, e.obj35, e.obj36, e.obj37, e.obj38, e.obj3c, e.obj40, e.obj44,
            e.obj45, e.obj46, e.obj49, e.obj4a, e.obj50, e.obje0, e.obje3, e.obje4, e.obje5, e.obje6, e.obje8,
            e.obje9, e.objea);
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%d}", int(emitted));
    debug_server_send_line(out);
}

void handle_call_focus_stats(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    ring_stats(out, hot_call_focus().total, kCallFocusCap);
    out += "}";
    debug_server_send_line(out);
}

void handle_call_focus_reset(const DebugRequest &req)
{
    hot_call_focus_clear();
    debug_reply_ok(req);
}

// ---- Context, thread, s-register and probe rings ----

void handle_restore_trace(const DebugRequest &req)
{
    const RingView<RestoreRecord> r = trace_restore();
    if (!r.records)
        return debug_reply_error(req, "restore trace not initialized");
    int64_t count = debug_request_int_or(req, "count", 200);
    // A negative count becomes 0, which yields a valid reply with an empty list. The upper limit
    // is the ring's capacity, and this also bounds the buffer allocated below.
    count = count < 0 ? 0 : count > kContextCap ? kContextCap : count;
    const uint64_t available = r.total < kContextCap ? r.total : kContextCap;
    const uint64_t n = std::min<uint64_t>(available, uint64_t(count));
    // The reply is built in one fixed buffer with 512 bytes set aside for each entry and 256 for
    // the header, so a longer entry format in append_restore_entry needs this figure raised too.
    std::vector<char> buf(n * 512 + 256);
    size_t pos = size_t(std::snprintf(buf.data(), buf.size(), "{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64
                                                                ",\"entries\":[",
                                      debug_request_id(req), r.total, available));
    // The limit passed is four bytes short of the buffer, which leaves room for the closing "]}"
    // and its terminator. The starting sequence is total - n, so the newest n records are sent,
    // oldest first.
    for (uint64_t q = r.total - n; q < r.total; ++q)
        pos = append_restore_entry(buf.data(), pos, buf.size() - 4, r.records[q & (kContextCap - 1)], q == r.total - n);
    std::snprintf(buf.data() + pos, buf.size() - pos, "]}");
    debug_server_send_line(buf.data());
}

void handle_restore_trace_window(const DebugRequest &req)
{
    const RingView<RestoreRecord> r = trace_restore();
    if (!r.records)
        return debug_reply_error(req, "restore trace not initialized");
    // byte_seq is required and -1 stands for absent, so a negative value gets the same error.
    const int64_t centre = debug_request_int_or(req, "byte_seq", -1);
    if (centre < 0)
        return debug_reply_error(req, "missing byte_seq");
    int64_t before = debug_request_int_or(req, "before", 8), after = debug_request_int_or(req, "after", 16);
    before = before < 1 ? 0 : before;
    after = after < 1 ? 0 : after;
    const uint32_t S = uint32_t(centre);
    const uint64_t available = r.total < kContextCap ? r.total : kContextCap;
    std::vector<char> buf(4u << 20);
    size_t pos = size_t(std::snprintf(buf.data(), buf.size(),
                                      "{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"byte_seq\":%d,\"entries\":[",
                                      debug_request_id(req), r.total, available, int(S)));
    int emitted = 0;
    // The window is chosen by byte_seq and not by ring position, so the whole ring is scanned. The
    // position limit is 512 bytes below the 4,194,304-byte buffer, so a new entry is not started
    // with less than that left; a long result is then cut and still closed properly.
    for (uint64_t q = r.total - available; q < r.total && pos < 4193792; ++q) {
        const RestoreRecord &e = r.records[q & (kContextCap - 1)];
        const uint32_t k = e.byte_seq;
        // The lower test is skipped when S is not above before, because the unsigned subtraction
        // would wrap and reject everything. S=100 with the defaults keeps 92 to 116; S=5 keeps 0
        // to 21.
        if (k > S + uint32_t(after) || (S > uint32_t(before) && k < S - uint32_t(before)))
            continue;
        pos = append_restore_entry(buf.data(), pos, buf.size() - 64, e, emitted == 0);
        ++emitted;
    }
    std::snprintf(buf.data() + pos, buf.size() - pos, "],\"emitted\":%d}", emitted);
    debug_server_send_line(buf.data());
}

void handle_restore_trace_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceRestore);
    debug_reply_ok(req);
}

void handle_thread_trace(const DebugRequest &req)
{
    const RingView<ThreadRecord> r = trace_thread();
    if (!r.records)
        return debug_reply_error(req, "thread trace not initialized");
    int64_t count = debug_request_int_or(req, "count", 200);
    count = count < 1 ? 0 : count > 2048 ? 2048 : count;
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    const uint64_t total = r.total;
    const uint64_t available = total < kContextCap ? total : kContextCap;
    // n is both the number of entries wanted and the basis for the buffer size. Without filters or
    // seq_lo it also fixes the start, so the newest n records are listed.
    uint64_t n = std::min<uint64_t>(total, uint64_t(count));
    uint64_t start = total - n;
    uint64_t seq_lo = 0;
    const bool has_seq_lo = debug_request_u64(req, "seq_lo", &seq_lo);
    if (has_seq_lo) {
        // An explicit start is pulled into the held range, and n is then shortened to what remains
        // after it. With total 1000, seq_lo 990 and count 200, n becomes 10.
        start = seq_lo < total - available ? total - available : seq_lo > total ? total : seq_lo;
        if (start + n > total)
            n = total - start;
    }
    uint64_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    debug_request_u64(req, "frame_lo", &frame_lo);
    debug_request_u64(req, "frame_hi", &frame_hi);
    uint64_t kind = 0, cur = 0, tgt = 0, tcb = 0;
    const bool f_kind = debug_request_u64(req, "kind", &kind), f_cur = debug_request_u64(req, "current_tcb", &cur),
               f_tgt = debug_request_u64(req, "target_tcb", &tgt), f_tcb = debug_request_u64(req, "tcb", &tcb);
    // The frame bounds count as a filter only when they differ from their defaults, so sending
    // frame_lo=0 changes nothing.
    const bool filtered = f_kind || f_cur || f_tgt || f_tcb || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;
    // With a filter the last n records may contain few matches or none, so the scan opens up to
    // the whole ring. n still limits the output: the default order then gives the oldest n matches
    // and newest gives the latest n.
    if (filtered && !has_seq_lo)
        start = total - available;
    const auto pass = [&](const ThreadRecord &e) {
        // frame_hi is inclusive here. A given tcb matches a record on either side of the switch,
        // while current_tcb and target_tcb each test one side; filters that were not sent are
        // passed over.
        return e.frame >= frame_lo && e.frame <= frame_hi && (!f_kind || e.kind == kind) &&
               (!f_cur || e.current_tcb == cur) && (!f_tgt || e.target_tcb == tgt) &&
               (!f_tcb || e.current_tcb == tcb || e.target_tcb == tcb);
    };
    std::vector<char> buf(n * 1152 + 256);
    size_t pos = size_t(std::snprintf(buf.data(), buf.size(), "{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64
                                                                ",\"entries\":[",
                                      debug_request_id(req), total, available));
    uint64_t written = 0;
    // Below this limit at least 1,152 bytes remain in the buffer, the amount set aside for one
    // entry: the size is n * 1152 + 256 and the limit n * 1152 - 896. With n of 0 the limit is 0
    // and neither loop runs.
    const size_t limit = n * 1152 > 896 ? n * 1152 - 896 : 0;
    if (newest) {
        // The backward scan stops at the later of the requested start and the oldest record still
        // held, so it does not reach slots that have been reused.
        const uint64_t floor = std::max(start, total - available);
        for (uint64_t q = total; q > floor && written < n && pos < limit; --q) {
            // q is one above the record being read, which keeps the unsigned loop valid down to
            // sequence 0.
            const ThreadRecord &e = r.records[(q - 1) & (kContextCap - 1)];
            if (pass(e))
                pos = append_thread_entry(buf.data(), pos, buf.size() - 128, e, written++ == 0);
        }
    } else {
        for (uint64_t q = start; q < total && written < n && pos < limit; ++q) {
            const ThreadRecord &e = r.records[q & (kContextCap - 1)];
            if (pass(e))
                pos = append_thread_entry(buf.data(), pos, buf.size() - 128, e, written++ == 0);
        }
    }
    // emitted can be lower than the requested count because of the filters or the buffer limit.
    // oldest_seq tells the client how far back a following seq_lo can reach.
    std::snprintf(buf.data() + pos, buf.size() - pos, "],\"emitted\":%d,\"oldest_seq\":%" PRIu64 "}", int(written),
                  total - available);
    debug_server_send_line(buf.data());
}

void handle_thread_trace_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceThread);
    debug_reply_ok(req);
}

void handle_thread_ctx_ring(const DebugRequest &req)
{
    int64_t count = debug_request_int_or(req, "count", 64);
    count = count < 0 ? 0 : count > int64_t(kThreadCtxRingSize) ? kThreadCtxRingSize : count;
    const uint64_t total = g_thread_ctx_ring_seq;
    const uint64_t available = total < kThreadCtxRingSize ? total : kThreadCtxRingSize;
    const uint64_t n = std::min<uint64_t>(available, uint64_t(count));
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"entries\":[", total, available);
    for (uint64_t q = total - n; q < total; ++q) {
        // This ring is a pair of globals from the thread runtime, not a RingView, so it has no
        // "not initialized" answer. The slot comes from a remainder, which works for any ring
        // size, unlike the masks used elsewhere.
        const PsxThreadCtxRecord &e = g_thread_ctx_ring[q % kThreadCtxRingSize];
        // Kind 1 prints as a restore and each other value as a save, so a new kind added to the
        // records would show up as "save" until this line is extended.
        debug_reply_append(out,
            "%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
            q == total - n ? "" : ",", e.seq, e.frame, e.kind == 1 ? "restore" : "save", e.tcb, e.resume_pc, e.sp, e.ra,
            e.sr, e.epc);
    }
    out += "]}";
    debug_server_send_line(out);
}

// Writes the long form of a record for the dump. The find command formats its own shorter set of
// fields, so a field added here does not appear there by itself.
void write_sreg(std::string &out, const SregRecord &e, bool first)
{
    debug_reply_append(out, "%s{\"seq\":%" PRIu64 ",\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"", first ? "" : ",",
        e.seq, e.tcb, e.func, e.ra, e.sp);
    for (int i = 0; i < 8; ++i)
        debug_reply_append(out, ",\"s%d\":\"0x%08X\"", i, e.s[i]);
    for (int i = 0; i < 4; ++i)
        debug_reply_append(out, ",\"prev_s%d\":\"0x%08X\"", i, e.prev_s[i]);
    for (int i = 0; i < 4; ++i)
        debug_reply_append(out, ",\"a%d\":\"0x%08X\"", i, e.a[i]);
    debug_reply_append(out,
        ",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\","
        "\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\","
        "\"task_submode\":\"0x%08X\",\"frame\":%u,\"reason\":%u}",
        e.stk10, e.stk14, e.stk18, e.stk1c, e.stk20, e.stk28, e.stk40, e.task_ptr, e.task_state, e.task_mode,
        e.task_submode, e.frame, e.reason);
}

void handle_sreg_trace_dump(const DebugRequest &req)
{
    const RingView<SregRecord> r = hot_sreg();
    if (!r.records)
        return debug_reply_error(req, "sreg trace not initialized");
    const int64_t count = clamp(debug_request_int_or(req, "count", 256), 1, 4096);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    const uint64_t total = r.total, available = total < kSregCap ? total : kSregCap;
    // The subtraction is guarded since the values are unsigned: total 100 with count 256 starts at
    // 0. With total 5000, count 256 and enough capacity, it starts at 4744.
    uint64_t start = std::max<uint64_t>(total - available, total > uint64_t(count) ? total - uint64_t(count) : 0);
    uint64_t seq_lo = 0;
    const bool has_seq_lo = debug_request_u64(req, "seq_lo", &seq_lo);
    if (has_seq_lo)
        start = seq_lo < total - available ? total - available : seq_lo > total ? total : seq_lo;
    uint32_t tcb = 0, func_lo = 0, func_hi = 0xFFFFFFFFu;
    const bool has_tcb = get_hex(req, "tcb", &tcb);
    get_hex(req, "func_lo", &func_lo);
    get_hex(req, "func_hi", &func_hi);
    uint64_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    debug_request_u64(req, "frame_lo", &frame_lo);
    debug_request_u64(req, "frame_hi", &frame_hi);
    const bool filtered = has_tcb || func_lo != 0 || func_hi != 0xFFFFFFFFu || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;
    // A filtered request searches the whole ring instead of the last count records, unless the
    // client fixed the start with seq_lo.
    if (filtered && !has_seq_lo)
        start = total - available;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"oldest_seq\":%" PRIu64 ",\"entries\":[", total, available,
        total - available);
    int64_t emitted = 0;
    const auto visit = [&](uint64_t q) {
        const SregRecord &e = r.records[q & (kSregCap - 1)];
        // The stored sequence must equal the one asked for, which rejects slots that do not hold
        // that record. func_hi is exclusive while frame_hi is inclusive.
        if (e.seq != q || (has_tcb && e.tcb != tcb) || e.func < func_lo || e.func >= func_hi || e.frame < frame_lo ||
            e.frame > frame_hi)
            return;
        write_sreg(out, e, emitted == 0);
        ++emitted;
    };
    // Both directions cover the same records from start to total. They differ in which ones
    // survive the count limit: the latest matches with newest, the earliest without.
    if (newest)
        for (uint64_t q = total; q > start && emitted < count; --q)
            visit(q - 1);
    else
        for (uint64_t q = start; q < total && emitted < count; ++q)
            visit(q);
    debug_reply_append(out, "],\"emitted\":%d}", int(emitted));
    debug_server_send_line(out);
}

void handle_sreg_trace_find(const DebugRequest &req)
{
    const RingView<SregRecord> r = hot_sreg();
    if (!r.records)
        return debug_reply_error(req, "sreg trace not initialized");
    const uint64_t total = r.total, available = total < kSregCap ? total : kSregCap;
    // An empty ring is answered at once with found false. This reply omits the available and
    // oldest_seq keys that the other replies carry.
    if (total == 0)
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", debug_request_id(req));
    uint32_t tcb = 0;
    const bool has_tcb = get_hex(req, "tcb", &tcb);
    uint64_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    debug_request_u64(req, "frame_lo", &frame_lo);
    debug_request_u64(req, "frame_hi", &frame_hi);
    // Both of these filters are on unless the client sends 0, so a bare request already looks for
    // a narrow kind of record and not simply for the first one in the ring.
    const bool zero_filter = debug_request_int_or(req, "zero", 1) != 0;
    const bool yield_filter = debug_request_int_or(req, "yield_only", 1) != 0;
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    // The window applies to each side of the match, so the largest value of 80 gives at most 161
    // records and keeps the reply bounded.
    int64_t window = debug_request_int_or(req, "window", 24);
    window = window < 1 ? 0 : window > 80 ? 80 : window;
    const auto candidate = [&](uint64_t q) {
        const SregRecord &e = r.records[q & (kSregCap - 1)];
        if (e.seq != q || (has_tcb && e.tcb != tcb) || e.frame < frame_lo || e.frame > frame_hi)
            return false;
        // The function filter is a fixed list of three guest addresses, compared in full. For any
        // other guest program the client has to send yield_only=0 to find anything.
        if (yield_filter && e.func != 0x800171D4u && e.func != 0x8005B40Cu && e.func != 0x800223E0u)
            return false;
        // With zero on, s0 and s1 must both be 0; a record with just one of them cleared does not
        // match.
        return !zero_filter || (e.s[0] == 0 && e.s[1] == 0);
    };
    const uint64_t oldest = total - available;
    // Signed so that -1 can mean no match, since sequence 0 is a valid hit.
    int64_t match = -1;
    if (newest) {
        // Searches from the newest end and stops at the first candidate, so the result is the
        // latest match; the other branch yields the earliest one.
        for (uint64_t q = total; q > oldest; --q)
            if (candidate(q - 1)) {
                match = int64_t(q - 1);
                break;
            }
    } else {
        for (uint64_t q = oldest; q < total; ++q)
            if (candidate(q)) {
                match = int64_t(q);
                break;
            }
    }
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"oldest_seq\":%" PRIu64 ",\"found\":%s", total, available,
        oldest, match >= 0 ? "true" : "false");
    if (match < 0) {
        out += ",\"entries\":[]}";
        return debug_server_send_line(out);
    }
    const uint64_t m = uint64_t(match);
    debug_reply_append(out, ",\"match_seq\":%" PRIu64 ",\"match_frame\":%u,\"entries\":[", m, r.records[m & (kSregCap - 1)].frame);
    // The context is cut at the oldest held record and at the end of the ring. For a match at 100
    // with window 24 it covers 76 to 124, 49 records, when all of them are held.
    const uint64_t lo = std::max<uint64_t>(oldest, m > uint64_t(window) ? m - uint64_t(window) : 0);
    const uint64_t hi = std::min<uint64_t>(m + uint64_t(window) + 1, total);
    bool first = true;
    for (uint64_t q = lo; q < hi; ++q) {
        const SregRecord &e = r.records[q & (kSregCap - 1)];
        // The neighbours are filtered by tcb alone, not by frame, zero or function. That is
        // deliberate context: it shows what the same thread did around the match, including
        // records that would not match themselves.
        if (e.seq != q || (has_tcb && e.tcb != tcb))
            continue;
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\","
            "\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\","
            "\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"reason\":%u}",
            first ? "" : ",", e.seq, e.frame, e.tcb, e.func, e.ra, e.sp, e.s[0], e.s[1], e.s[2], e.s[3], e.prev_s[0],
            e.prev_s[1], e.stk10, e.stk14, e.stk18, e.stk1c, e.stk20, e.stk40, e.task_state, e.task_mode, e.reason);
        first = false;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_sreg_trace_stats(const DebugRequest &req)
{
    const uint64_t total = hot_sreg().total;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"capacity\":%u}",
                          debug_request_id(req), total, total < kSregCap ? total : uint64_t(kSregCap), kSregCap);
}

void handle_sreg_trace_clear(const DebugRequest &req)
{
    hot_sreg_clear();
    debug_reply_ok(req);
}

void handle_probe_trace(const DebugRequest &req)
{
    const RingView<ProbeRecord> r = trace_probe();
    if (!r.records)
        return debug_reply_error(req, "probe trace not initialized");
    int64_t count = debug_request_int_or(req, "count", 200);
    count = count < 0 ? 0 : count > kContextCap ? kContextCap : count;
    const uint64_t available = r.total < kContextCap ? r.total : kContextCap;
    const uint64_t n = std::min<uint64_t>(available, uint64_t(count));
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"entries\":[", r.total, available);
    // Sends the newest n records, oldest first, as the restore trace does, but into a growing
    // string, so no per-entry size has to be kept in step with the format.
    for (uint64_t q = r.total - n; q < r.total; ++q) {
        const ProbeRecord &e = r.records[q & (kContextCap - 1)];
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\","
            "\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
            "\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
            "\"in_exc\":%u}",
            q == r.total - n ? "" : ",", e.seq, e.pc, e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1,
            e.a2, e.a3, e.sr, e.epc, e.istat, e.imask, e.frame, e.in_exc);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_probe_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceProbe);
    debug_reply_ok(req);
}

// ---- Cycle watch, PC probes, I/O traces, capture freeze ----

void handle_cyc_watch(const DebugRequest &req)
{
    uint32_t pc = 0, end = 0;
    if (!get_hex(req, "pc", &pc))
        return debug_reply_error(req, "cyc_watch requires pc");
    // Without end the value stays 0, which selects a single address instead of a region.
    get_hex(req, "end", &end);
    hot_cyc_watch_arm(pc, end, debug_request_int_or(req, "n", 16));
    // The state is read back after arming, so the reply shows the addresses and hit limit actually
    // in force and not what was asked for. The ring pointer is needed just to make the call.
    const CycWatchHit *ring = nullptr;
    const CycWatchState &c = hot_cyc_watch(&ring);
    // "region" is derived from end_phys being nonzero, so an end whose physical form is 0 reads as
    // a single-address watch.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          debug_request_id(req), c.anchor_raw, c.anchor_phys, c.end_raw, c.end_phys, c.end_phys ? 1 : 0,
                          c.max_hits);
}

void handle_cyc_watch_dump(const DebugRequest &req)
{
    const CycWatchHit *ring = nullptr;
    const CycWatchState &c = hot_cyc_watch(&ring);
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
        ",\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\",\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,"
        "\"max_hits\":%u,\"hits\":%u,\"entries\":[",
        c.anchor_raw, c.anchor_phys, c.end_raw, c.end_phys, c.end_phys ? 1 : 0, c.armed ? 1 : 0, c.max_hits, c.hits);
    // The hit counter is bounded by 1,024 entries here before it is used as an index into the hit
    // array.
    for (uint32_t i = 0; i < c.hits && i < 1024; ++i)
        debug_reply_append(out, "%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%" PRIu64 "}", i ? "," : "", ring[i].hit_index, ring[i].pc,
            ring[i].cycles);
    out += "]}";
    debug_server_send_line(out);
}

void handle_cyc_watch_clear(const DebugRequest &req)
{
    hot_cyc_watch_clear();
    debug_reply_ok(req);
}

void handle_pc_probe_arm(const DebugRequest &req)
{
    // The order matters: reset first, then the built-in list, then the client's own addresses,
    // then the finishing call that returns how many are armed. A reset placed later would discard
    // what had been added.
    pc_probe_reset(int32_t(debug_request_count(req, "n", 32, 64)));
    int64_t which = 0;
    // A value that cannot be read is set back to 0, so the list number passed on and echoed in the
    // reply is well defined.
    if (debug_request_int(req, "vorn_intro", &which) != kDebugArgOk)
        which = 0;
    pc_probe_arm_list(which);
    std::string pcs;
    // The client's addresses are added after the numbered list, so one request can use both
    // sources.
    if (debug_request_text(req, "pcs", &pcs, 511) == kDebugArgOk)
        pc_probe_parse_list(pcs.c_str());
    const int32_t n = pc_probe_finish_arming();
    // Nothing was selected by either source. The reset has already run by now, so the set armed by
    // an earlier request is not kept.
    if (n == 0)
        return debug_reply_error(req, "pc_probe_arm needs pcs=... and/or vorn_intro=1..5");
    const PcProbeSlot *slots = nullptr;
    const PcProbeSample *samples = nullptr;
    const PcProbeState &st = pc_probe_state(&slots, &samples);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"vorn_intro\":%d}",
                          debug_request_id(req), n, uint32_t(st.sample_max), int(which));
}

void handle_pc_probe_dump(const DebugRequest &req)
{
    const PcProbeSlot *slots = nullptr;
    const PcProbeSample *samples = nullptr;
    const PcProbeState &st = pc_probe_state(&slots, &samples);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[", st.armed ? 1 : 0, st.n,
        uint32_t(st.sample_max), uint32_t(st.sample_n));
    // Slots hold one running total and the last values seen for each address; the samples after
    // them are individual hits. Both loops run to the counts in the state, so a reset probe yields
    // two empty lists.
    for (int32_t i = 0; i < st.n; ++i) {
        const PcProbeSlot &p = slots[i];
        debug_reply_append(out,
            "%s{\"pc\":\"0x%08X\",\"count\":%" PRIu64 ",\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\",\"last_fp\":\"0x%08X\","
            "\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\",\"last_ot_base\":\"0x%08X\","
            "\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
            i ? "," : "", p.pc, p.count, p.t0_zero, p.t0_nonzero, p.t0, p.fp, p.v0, p.mode, p.depth, p.ot_base,
            p.ot_index, p.frame);
    }
    out += "],\"samples\":[";
    for (int32_t i = 0; i < st.sample_n; ++i) {
        const PcProbeSample &p = samples[i];
        debug_reply_append(out,
            "%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\",\"mode\":\"0x%08X\","
            "\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
            i ? "," : "", p.pc, p.frame, p.t0, p.fp, p.v0, p.mode, p.depth, p.ot_base, p.ot_index);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_pc_probe_clear(const DebugRequest &req)
{
    // Clearing is a reset with no arming after it, using the same sample limit of 32 that
    // pc_probe_arm takes by default.
    pc_probe_reset(32);
    debug_reply_ok(req);
}

// Serves both the I/O write ring and the read ring, which share a record type. The caller supplies
// the capacity, because the view does not carry it and walk needs it to find the oldest slot.
void mmio_dump(const DebugRequest &req, const RingView<MmioRecord> &r, uint32_t cap, const char *missing)
{
    if (!r.records)
        return debug_reply_error(req, missing);
    uint32_t addr = 0;
    // The address is compared in full without masking, unlike the addr_lo and addr_hi spans of the
    // write traces, so it must be written in the form the ring recorded.
    const bool one_addr = get_hex(req, "addr", &addr);
    const FrameBounds fb = frame_bounds(req);
    const int64_t count = debug_request_count(req, "count", 65536, 262144);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%u,\"entries\":[", r.total, uint32_t(r.total < cap ? r.total : cap));
    int64_t emitted = 0;
    walk(r, cap, newest, [&](const MmioRecord &e) {
        // Records that fail a filter return true so the walk goes on; they are not counted against
        // the limit.
        if ((one_addr && e.addr != addr) || !fb.pass(e.frame))
            return true;
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
            "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
            "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
            emitted ? "," : "", e.seq, e.addr, e.value, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0, e.a1, e.a2, e.a3, e.sr,
            e.epc, e.istat, e.imask, e.frame, e.width);
        return ++emitted < count;
    });
    debug_reply_append(out, "],\"emitted\":%u}", uint32_t(emitted));
    debug_server_send_line(out);
}

void handle_mmio_dump(const DebugRequest &req) { mmio_dump(req, trace_mmio(), kMmioCap, "mmio trace not initialized"); }

void handle_mmio_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceMmio);
    debug_reply_ok(req);
}

void handle_rtrace_dump(const DebugRequest &req) { mmio_dump(req, trace_rtrace(), kRtraceCap, "rtrace not initialized"); }

void handle_rtrace_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceRtrace);
    debug_reply_ok(req);
}

void handle_rtrace_arm(const DebugRequest &req)
{
    int32_t *count = nullptr;
    // Uses the same helper as the write trace, so a read range also arms its ring before it is
    // stored and is kept as a masked address pair.
    TraceRange *r = trace_read_ranges(&count);
    add_trace_range(req, r, count, int32_t(kReadRangeCap), "max ranges reached", kTraceRtrace,
                    "rtrace: cannot allocate the ring");
}

void handle_rtrace_ranges(const DebugRequest &req)
{
    int32_t *count = nullptr;
    const TraceRange *r = trace_read_ranges(&count);
    send_ranges(req, r, *count);
}

void handle_rtrace_stats(const DebugRequest &req)
{
    int32_t *count = nullptr;
    trace_read_ranges(&count);
    std::string out = debug_reply_head(req);
    ring_stats(out, trace_rtrace().total, kRtraceCap);
    debug_reply_append(out, ",\"ranges\":%d}", *count);
    debug_server_send_line(out);
}

void handle_capture_freeze(const DebugRequest &req)
{
    int64_t frame = -1;
    // Without a frame, or with a negative one, the request is a plain query and the setting is
    // left alone. Frame 0 is accepted and turns the freeze off, since 0 counts as unset below.
    if (debug_request_int(req, "frame", &frame) == kDebugArgOk && frame >= 0)
        trace_set_capture_freeze_frame(uint32_t(frame));
    // Read back after the possible change. "frozen" is 1 once the frame counter has reached the
    // set frame: with 500 set it is 0 at frame 499 and 1 from 500 on.
    const uint32_t f = trace_capture_freeze_frame();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", debug_request_id(req), f,
                          s_frame_count, (f != 0 && f <= s_frame_count) ? 1 : 0);
}

// ---- Card trace ----

void handle_card_trace_dump(const DebugRequest &req)
{
    const RingView<CardTraceRecord> r = trace_card();
    if (!r.records)
        return debug_reply_error(req, "card trace not initialized");
    int64_t count = debug_request_int_or(req, "count", 200);
    count = count < 0 ? 0 : count > kCardTraceCap ? kCardTraceCap : count;
    uint64_t lo = 0, hi = 0xFFFFFFFFu;
    // The single bar is intended: both calls must run to fill lo and hi. A short-circuit "or"
    // would skip addr_hi whenever addr_lo was given.
    const bool filtered = debug_request_u64(req, "addr_lo", &lo) | debug_request_u64(req, "addr_hi", &hi);
    const uint64_t available = r.total < kCardTraceCap ? r.total : kCardTraceCap;
    std::string out = debug_reply_head(req);
    // "count" is the limit after clamping, not the number of entries that follow. The client has
    // to count the list itself.
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"count\":%d,\"filtered\":%d,\"entries\":[", r.total, int(count), filtered ? 1 : 0);
    int64_t emitted = 0;
    const auto write = [&](const CardTraceRecord &e) {
        debug_reply_append(out,
            "%s{\"seq\":%" PRIu64 ",\"phys\":\"0x%05X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"w\":%u,\"pc\":\"0x%08X\","
            "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
            emitted ? "," : "", e.seq, e.addr, e.old_value, e.new_value, e.width, e.pc, e.cpu_pc, e.ra, e.func, e.in_exc,
            e.frame);
        ++emitted;
    };
    // Without a filter the newest count records are sent. With one, the scan starts at the oldest
    // record held and stops after count matches, so the earliest matches are the ones returned.
    // Both lists run from old to new.
    if (!filtered) {
        const uint64_t n = std::min<uint64_t>(available, uint64_t(count));
        for (uint64_t q = r.total - n; q < r.total; ++q)
            write(r.records[q & (kCardTraceCap - 1)]);
    } else {
        for (uint64_t q = r.total - available; q < r.total && emitted < count; ++q) {
            const CardTraceRecord &e = r.records[q & (kCardTraceCap - 1)];
            if (e.addr >= lo && e.addr < hi)
                write(e);
        }
    }
    out += "]}";
    debug_server_send_line(out);
}

// ---- Event ring ----

void handle_event_ring_dump(const DebugRequest &req)
{
    if (!event_ring_armed())
        return debug_reply_error(req, "event ring not initialized");
    std::string path = "event_ring.json";
    // Only a bad path is refused; when the key is absent the default file name stays in use.
    if (debug_request_text(req, "path", &path, 255) == kDebugArgBad)
        return debug_reply_error(req, "event_ring file open failed");
    std::string text, err;
    // The whole text is built in memory before the output is written, and the reply gives the path
    // that debug_server_write_output reports, which can differ from the one requested.
    event_ring_dump_text(text);
    std::filesystem::path written;
    if (!debug_server_write_output(path, text, written, err))
        return debug_reply_error(req, ("event_ring file open failed: " + err).c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":%s,\"entries\":%d}", debug_request_id(req),
                          debug_json_quote(written.string()).c_str(), int(event_ring_held()));
}

void handle_event_ring_tail(const DebugRequest &req)
{
    const int64_t n = clamp(debug_request_int_or(req, "n", 64), 1, 4000);
    // The buffer allows 256 bytes for each requested event plus 512 for the rest, which is why n
    // is clamped to 4,000 first: at most about one megabyte.
    std::vector<char> buf(size_t(n) * 256 + 512);
    event_ring_dump_json(buf.data(), buf.size(), int32_t(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ring\":%s}", debug_request_id(req), buf.data());
}

void handle_event_ring_clear(const DebugRequest &req)
{
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", debug_request_id(req));
}

// ---- Starvation ring, cycle profile, latency, call-entry profile ----

void handle_starv_ring(const DebugRequest &req)
{
    if (!starvation_ring_armed())
        return debug_reply_error(req, "starvation ring not initialized");
    const int64_t count = debug_request_count(req, "count", 128, 2048);
    int64_t kind = -1;
    // A negative kind means no filter, the same as leaving the key out.
    const bool by_kind = debug_request_int(req, "kind", &kind) == kDebugArgOk && kind >= 0;
    const uint64_t total = starvation_ring_total();
    std::vector<StarvationEntry> picked;
    // Collects from the newest record backwards, so a kind filter returns the latest count
    // matches, however many other records lie between them.
    for (uint64_t q = total; q > 0 && int64_t(picked.size()) < count; --q) {
        StarvationEntry e;
        // A failed read is taken as the end of what the ring still holds, so no capacity is needed
        // here.
        if (!starvation_ring_get(q - 1, &e))
            break;
        if (by_kind && e.kind != (kind & 0xFF))
            continue;
        picked.push_back(e);
    }
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"returned\":%d,\"entries\":[", total, int(picked.size()));
    // The picks were gathered newest first and are printed in reverse, so the client receives them
    // in time order like the other rings.
    for (size_t i = picked.size(); i > 0; --i) {
        const StarvationEntry &e = picked[i - 1];
        debug_reply_append(out, "%s{\"seq\":%" PRIu64 ",\"kind\":%u,\"cyc\":%" PRIu64 ",\"us\":%" PRIu64 ",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"in_exc\":%u}",
            i == picked.size() ? "" : ",", e.seq, e.kind, e.cyc, e.us, e.func, e.pc, e.in_exc);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_gcp_ring(const DebugRequest &req)
{
    const uint64_t oldest = guest_cycle_profile_oldest(), total = guest_cycle_profile_total();
    GcpSample first{}, last{};
    // The span is taken from the first and last held samples. If the profile is empty or either
    // one cannot be read, the four fields are sent as 0 instead of half filled.
    const bool span = oldest < total && guest_cycle_profile_get(oldest, &first) && guest_cycle_profile_get(total - 1, &last);
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
        ",\"period\":%u,\"total\":%" PRIu64 ",\"capacity\":%u,\"oldest_frame\":%u,\"newest_frame\":%u,\"oldest_cycle\":%" PRIu64
        ",\"newest_cycle\":%" PRIu64,
        guest_cycle_profile_period(), total, guest_cycle_profile_capacity(), span ? first.frame : 0, span ? last.frame : 0,
        span ? first.cycle : 0, span ? last.cycle : 0);
    int64_t frame_lo = debug_request_int_or(req, "frame_lo", 0);
    frame_lo = frame_lo < 0 ? 0 : frame_lo;
    int64_t frame_hi_in = -1;
    const bool has_hi = debug_request_int(req, "frame_hi", &frame_hi_in) == kDebugArgOk && frame_hi_in >= 0;
    const uint64_t frame_hi = has_hi ? uint64_t(frame_hi_in) : ~uint64_t(0);
    std::string path, key;
    debug_request_text(req, "path", &path, 511);
    debug_request_text(req, "key", &key, 15);
    // The request has three forms: a path writes the samples to a CSV file, a key ranks addresses
    // in the reply, and neither returns just the span. A path takes precedence, so a key sent with
    // it is ignored.
    if (!path.empty()) {
        if (!guest_cycle_profile_armed())
            return debug_reply_error(req, "gcp not initialized");
        std::string csv, err;
        uint64_t rows = 0, weight = 0;
        guest_cycle_profile_csv(csv, uint64_t(frame_lo), frame_hi, &rows, &weight);
        std::filesystem::path written;
        if (!debug_server_write_output(path, csv, written, err))
            return debug_reply_error(req, ("cannot open path: " + err).c_str());
        debug_reply_append(out, ",\"path\":%s,\"rows\":%" PRIu64 ",\"weight\":%" PRIu64 "}", debug_json_quote(written.string()).c_str(),
            rows, weight);
        return debug_server_send_line(out);
    }
    if (key.empty()) {
        out += "}";
        return debug_server_send_line(out);
    }
    struct Slot {
        uint32_t key;
        uint64_t weight;
        bool used;
    };
    // An open-addressing table of 16,384 slots. The used flag marks occupancy instead of a
    // reserved key, so address 0 can be counted like any other.
    std::vector<Slot> table(16384, Slot{0, 0, false});
    uint64_t rows = 0, weight = 0, drops = 0;
    for (uint64_t n = oldest; n < total; ++n) {
        GcpSample g;
        if (!guest_cycle_profile_get(n, &g) || g.frame < uint64_t(frame_lo) || g.frame > frame_hi)
            continue;
        // Only the first letter of key is looked at: r, n, b and d choose their field, and any
        // other text falls back to fn.
        const uint32_t field = key[0] == 'r' ? g.ra : key[0] == 'n' ? g.native : key[0] == 'b' ? g.block
                               : key[0] == 'd'                   ? g.disp
                                                                 : g.fn;
        ++rows;
        weight += g.weight;
        // The two low bits are dropped because code addresses are word-aligned. The multiplier is
        // odd, so neighbouring words spread without colliding: address 4 starts at slot 14769 and
        // address 8 at 29538 & 16383 = 13154. The full field is still compared below.
        const uint32_t h = (field >> 2) * 14769u;
        bool placed = false;
        // Probing is limited to 64 slots, so a crowded table costs some samples instead of a long
        // search. Nothing is removed while samples are added, so the first free slot proves the
        // key is not further on.
        for (uint32_t i = 0; i < 64; ++i) {
            Slot &sl = table[(h + i) & 16383u];
            if (sl.used && sl.key == field) {
                sl.weight += g.weight;
                placed = true;
                break;
            }
            if (!sl.used) {
                sl = Slot{field, g.weight, true};
                placed = true;
                break;
            }
        }
        // drops adds up weight, not samples, so it can be set against the total weight to judge
        // how much the ranking misses.
        if (!placed)
            drops += g.weight;
    }
    const int64_t top = debug_request_count(req, "top", 32, 256);
    debug_reply_append(out, ",\"key\":%s,\"rows\":%" PRIu64 ",\"weight\":%" PRIu64 ",\"drops\":%" PRIu64 ",\"top\":[", debug_json_quote(key).c_str(),
        rows, weight, drops);
    for (int64_t k = 0; k < top; ++k) {
        size_t best = table.size();
        // Picks the heaviest remaining slot by a full pass for each rank; table.size() stands for
        // none found. The strict comparison lets the lower slot win a tie. At the limit of 256
        // ranks this is about four million steps.
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].used && (best == table.size() || table[i].weight > table[best].weight))
                best = i;
        if (best == table.size())
            break;
        // The share is of the total weight in the frame range, dropped samples included, so the
        // shares of all addresses can add up to less than 1.
        debug_reply_append(out, "%s{\"addr\":\"0x%08X\",\"weight\":%" PRIu64 ",\"share\":%.4f}", k ? "," : "", table[best].key,
            table[best].weight, weight ? double(table[best].weight) / double(weight) : 0.0);
        // Marks the slot as already reported. This breaks the probe chains, which is harmless
        // because the table is not searched by key again.
        table[best].used = false;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_latency(const DebugRequest &req)
{
    int64_t window = debug_request_int_or(req, "window", 240);
    // Zero and negative values mean the default, not an empty result; the same goes for count
    // below.
    window = window <= 0 ? 240 : window;
    int64_t count = debug_request_int_or(req, "count", 120);
    count = count <= 0 ? 120 : count;
    const bool raw = debug_request_int_or(req, "raw", 0) != 0;
    std::vector<char> summary(8192);
    // The window is capped at 1 << 30 before the cast, so a large 64-bit request cannot turn
    // negative as an int32_t.
    latency_ring_summary_json(summary.data(), summary.size(), int32_t(std::min<int64_t>(window, 1 << 30)));
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"summary\":%s", summary.data());
    if (raw) {
        // The allocation is bounded at 4,096 frames of 128 bytes each plus 256, whatever count the
        // client asked for.
        std::vector<char> frames(size_t(std::min<int64_t>(count, 4096)) * 128 + 256);
        latency_ring_dump_json(frames.data(), frames.size(), int32_t(std::min<int64_t>(count, 1 << 30)));
        debug_reply_append(out, ",\"frames\":%s", frames.data());
    }
    debug_reply_append(out, ",\"armed\":%s}", latency_ring_armed() ? "true" : "false");
    debug_server_send_line(out);
}

void handle_ce_profile(const DebugRequest &req)
{
    // The profile text is written into a fixed 49,152-byte buffer and placed unquoted in the
    // reply, so it has to be a complete JSON value.
    std::vector<char> buf(48u << 10);
    ce_profile_json(buf.data(), buf.size());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":%s,\"armed\":%s}", debug_request_id(req), buf.data(),
                          hot_calls_armed() ? "true" : "false");
}

// ---- Present-image thumbnails ----

void handle_present_image_ring_stats(const DebugRequest &req)
{
    uint32_t lo = 0, hi = 0, slo = 0, shi = 0;
    int32_t count = 0;
    present_image_ring_span(&lo, &hi, &count);
    present_image_ring_sequence_span(&slo, &shi);
    // The capacity of 600 and height of 120 are literals in this text, not values read from the
    // ring, so they must be edited by hand if the ring changes.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"oldest\":%u,\"newest\":%u,\"count\":%d,\"oldest_sequence\":%u,"
                          "\"newest_sequence\":%u,\"frozen\":%d,\"capacity\":600,\"height\":120}",
                          debug_request_id(req), lo, hi, count, slo, shi, present_image_ring_frozen());
}

void handle_present_image_ring_get(const DebugRequest &req)
{
    const int64_t frame = debug_request_int_or(req, "frame", -1), sequence = debug_request_int_or(req, "sequence", -1);
    std::string path;
    // A path is required, along with at least one of frame and sequence; -1 stands for not given.
    // An empty path is refused too.
    if ((frame < 0 && sequence < 0) || debug_request_text(req, "path", &path, 511) != kDebugArgOk || path.empty())
        return debug_reply_error(req, "need frame or sequence and path");
    uint8_t *rgb = nullptr;
    int32_t w = 0, h = 0;
    uint32_t tag = uint32_t(frame);
    // sequence takes precedence when both are given. That lookup also fills tag with the frame of
    // the image; the lookup by frame has no such output, which is why tag starts out as the
    // requested frame.
    const int32_t got = sequence >= 0 ? present_image_ring_get_sequence_rgb(uint32_t(sequence), &rgb, &w, &h, &tag)
                                      : present_image_ring_get_rgb(uint32_t(frame), &rgb, &w, &h);
    if (!got)
        return debug_reply_error(req, "image not in presented-image ring");
    // The pixel buffer belongs to this handler after a successful lookup. Taking ownership before
    // the PNG is written releases it on the failure return as well as on success.
    std::unique_ptr<uint8_t[]> owned(rgb);
    std::filesystem::path written;
    std::string err;
    if (!debug_server_write_png(path, rgb, uint32_t(w), uint32_t(h), written, err))
        return debug_reply_error(req, ("png write failed: " + err).c_str());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"sequence\":%d,\"width\":%d,\"height\":%d,\"path\":%s}",
                          debug_request_id(req), tag, int(sequence >= 0 ? sequence : -1), w, h,
                          debug_json_quote(written.string()).c_str());
}

// Maps command names to handlers. Some handlers have two names: wtrace_arm and wtrace_add,
// wtrace_disarm and wtrace_del, wtrace_reset and wtrace_clear. A change to one of those handlers
// alters both commands.
const DebugCommand kTraceCommands[] = {
    {"diag_rings", handle_diag_rings},
    {"watch", handle_watch},
    {"unwatch", handle_unwatch},
    {"wtrace_arm", handle_wtrace_add},
    {"wtrace_disarm", handle_wtrace_del},
    {"wtrace_disarm_all", handle_wtrace_disarm_all},
    {"wtrace_reset", handle_wtrace_clear},
    {"wtrace_ranges", handle_wtrace_ranges},
    {"wtrace_dump", handle_wtrace_dump},
    {"wtrace_stats", handle_wtrace_stats},
    {"wtrace_range", handle_wtrace_range},
    {"wtrace_add", handle_wtrace_add},
    {"wtrace_del", handle_wtrace_del},
    {"wtrace_clear", handle_wtrace_clear},
    {"wtrace_boot_dump", handle_wtrace_boot_dump},
    {"wtrace_boot_summary", handle_wtrace_boot_summary},
    {"wtrace_boot_stats", handle_wtrace_boot_stats},
    {"wtrace_boot_reset", handle_wtrace_boot_reset},
    {"wtrace_all_dump", handle_wtrace_all_dump},
    {"wtrace_all_stats", handle_wtrace_all_stats},
    {"wtrace_all_reset", handle_wtrace_all_reset},
    {"wtrace_trans_dump", handle_wtrace_trans_dump},
    {"wtrace_trans_stats", handle_wtrace_trans_stats},
    {"wtrace_trans_reset", handle_wtrace_trans_reset},
    {"call_focus_dump", handle_call_focus_dump},
    {"call_focus_stats", handle_call_focus_stats},
    {"call_focus_reset", handle_call_focus_reset},
    {"restore_trace", handle_restore_trace},
    {"restore_trace_window", handle_restore_trace_window},
    {"restore_trace_clear", handle_restore_trace_clear},
    {"thread_trace", handle_thread_trace},
    {"thread_trace_clear", handle_thread_trace_clear},
    {"thread_ctx_ring", handle_thread_ctx_ring},
    {"sreg_trace_dump", handle_sreg_trace_dump},
    {"sreg_trace_find", handle_sreg_trace_find},
    {"sreg_trace_stats", handle_sreg_trace_stats},
    {"sreg_trace_clear", handle_sreg_trace_clear},
    {"probe_trace", handle_probe_trace},
    {"probe_clear", handle_probe_clear},
    {"cyc_watch", handle_cyc_watch},
    {"cyc_watch_dump", handle_cyc_watch_dump},
    {"cyc_watch_clear", handle_cyc_watch_clear},
    {"pc_probe_arm", handle_pc_probe_arm},
    {"pc_probe_dump", handle_pc_probe_dump},
    {"pc_probe_clear", handle_pc_probe_clear},
    {"mmio_dump", handle_mmio_dump},
    {"mmio_clear", handle_mmio_clear},
    {"capture_freeze", handle_capture_freeze},
    {"rtrace_dump", handle_rtrace_dump},
    {"rtrace_clear", handle_rtrace_clear},
    {"rtrace_arm", handle_rtrace_arm},
    {"rtrace_ranges", handle_rtrace_ranges},
    {"rtrace_stats", handle_rtrace_stats},
    {"card_trace_dump", handle_card_trace_dump},
    {"event_ring_dump", handle_event_ring_dump},
    {"event_ring_tail", handle_event_ring_tail},
    {"event_ring_clear", handle_event_ring_clear},
    {"starv_ring", handle_starv_ring},
    {"gcp_ring", handle_gcp_ring},
    {"latency", handle_latency},
    {"ce_profile", handle_ce_profile},
    {"present_image_ring_stats", handle_present_image_ring_stats},
    {"present_image_ring_get", handle_present_image_ring_get},
};

// The length comes from the array itself, so a new row in the table is picked up without a count
// to update.
const DebugCommandFamily kTraceFamily = {"trace rings", kTraceCommands,
                                         uint32_t(sizeof kTraceCommands / sizeof kTraceCommands[0])};

} // namespace

// The sole function here with external linkage: the handlers above are in an unnamed namespace and
// are reached through the table this returns. The table is static, so the pointer stays valid and
// the caller must not free it.
const DebugCommandFamily *debug_trace_family() { return &kTraceFamily; }
