// call_trace_commands: the debug commands that follow the guest's calls: the function-entry trace of
// the dispatcher with its armed targets, the unknown-dispatch log, the BIOS calls and their counts,
// the calls the BIOS layer carried out on the host, the guest's TTY text, the BIOS image, and the
// kernel's event-control blocks now or at recorded moments. Emulator thread.
#include "debug/debug_commands.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "debug/dump_writers.h"
#include "debug/recorders.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"

namespace {

// Arms one more target, or clears the whole list when the target is 0, so 0 can never be armed
// itself. A missing or unreadable target is an error and leaves the list untouched.
void handle_fntrace_arm(const DebugRequest &req)
{
    uint32_t target = 0;
    if (debug_request_hex32(req, "target", &target) != kDebugArgOk)
        return debug_reply_error(req, "missing target");
    if (target == 0) {
        fntrace_arm_clear();
        return debug_reply_ok(req);
    }
    // The cast keeps the bit pattern: 0x80010000 goes in as a negative int32_t. The count in the
    // reply is read after the arming, so it shows the list as it now stands.
    fntrace_arm(int32_t(target));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", debug_request_id(req), target,
                          fntrace_arm_count());
}

void handle_fntrace_arm_clear(const DebugRequest &req)
{
    fntrace_arm_clear();
    debug_reply_ok(req);
}

// Lists the armed targets in slot order. The count is taken once, so the number reported and the
// entries that follow agree.
void handle_fntrace_armed(const DebugRequest &req)
{
    const uint32_t n = fntrace_arm_count();
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"count\":%u,\"targets\":[", n);
    for (uint32_t i = 0; i < n; ++i)
        debug_reply_append(out, "%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
    out += "]}";
    debug_server_send_line(out);
}

void handle_fntrace_clear(const DebugRequest &req)
{
    fntrace_clear();
    debug_reply_ok(req);
}

// Replies with trace records whose target lies in [target_lo, target_hi). With seq_lo or seq_hi
// given it walks that window oldest first; with neither it walks back from the newest record, and
// the reply's seq_lo and seq_hi stay 0.
void handle_fntrace_dump(const DebugRequest &req)
{
    uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
    debug_request_hex32(req, "target_lo", &target_lo);
    debug_request_hex32(req, "target_hi", &target_hi);
    const int64_t count = debug_request_count(req, "count", 256, kFntraceRingSize);
    // Sequence numbers run on while the ring wraps, so the records still held are those from total
    // - available up to total - 1.
    const uint64_t total = g_fntrace_seq, available = total < kFntraceRingSize ? total : kFntraceRingSize;
    uint64_t seq_lo = 0, seq_hi = 0;
    const bool has_lo = debug_request_u64(req, "seq_lo", &seq_lo), has_hi = debug_request_u64(req, "seq_hi", &seq_hi);
    const bool ranged = has_lo || has_hi;
    uint64_t lo = 0, hi = 0;
    if (ranged) {
        // Clamps the half-open window to what the ring holds; a seq_hi that is absent, 0 or past
        // the end means total. With total 5000 and 1000 held, a request for 100..4200 becomes
        // 4000..4200. A request for 100..300 gets lo 4000, above hi, so lo drops to 300 and the
        // window is empty.
        hi = (!has_hi || seq_hi == 0 || seq_hi > total) ? total : seq_hi;
        lo = seq_lo > total - available ? seq_lo : total - available;
        if (lo > hi)
            lo = hi;
    }
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64
                       ",\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
                       total, available, lo, hi, target_lo, target_hi, fntrace_arm_count());
    int32_t emitted = 0;
    // Shared by both walks. A record that is gone or outside the target range returns before
    // emitted goes up, so count limits the matches and not the records looked at. emitted also
    // decides the comma, which keeps the JSON valid when the first records are filtered out.
    const auto visit = [&](uint64_t seq) {
        const FntraceRecord *r = fntrace_ring_get(seq);
        if (!r || r->pc < target_lo || r->pc >= target_hi)
            return;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                           emitted ? "," : "", seq, r->pc, r->ra, r->a0, r->a1, r->a2, r->a3, r->s3, r->sp, r->frame);
        ++emitted;
    };
    // Tested before each visit, so the text can pass this size by one entry and the closing part.
    constexpr size_t kLimit = 4194048;
    if (ranged) {
        for (uint64_t seq = lo; seq < hi && emitted < count && out.size() <= kLimit; ++seq)
            visit(seq);
    } else {
        // k stays below available, which is at most total, so the subtraction cannot wrap: with
        // total 5 the walk reads 4, 3, 2, 1, 0.
        for (uint64_t k = 0; k < available && emitted < count && out.size() <= kLimit; ++k)
            visit(total - 1 - k);
    }
    debug_reply_append(out, "],\"emitted\":%d}\n", emitted);
    debug_server_send_line(out);
}

// A positive tail lists the last records of the ring and changes nothing. Otherwise the reply is a
// summary by physical address, highest count first, and the request has a side effect: it rebuilds
// the count table.
void handle_unknown_dispatch_log(const DebugRequest &req)
{
    const RingView<UnknownRecord> ring = trace_unknown();
    uint32_t used = 0;
    const UniqueCount *table = trace_unknown_unique(&used);
    const int64_t tail = debug_request_int_or(req, "tail", 0);
    std::string out = debug_reply_head(req);
    if (tail > 0) {
        // Limiting n to total as well as to the capacity keeps total - n from going below zero
        // when the ring is not yet full.
        const uint64_t n = std::min<uint64_t>({uint64_t(tail), kUnknownCap, ring.total});
        debug_reply_append(out, ",\"total\":%" PRIu64 ",\"unique\":%u,\"tail\":%d,\"entries\":[", ring.total, used, int(n));
        for (uint64_t k = 0; ring.records && k < n && out.size() <= 2096896; ++k) {
            // Oldest first: with total 10 and tail 3 this reads records 7, 8 and 9. Masking with
            // capacity - 1 stands in for a modulo and holds only while the capacity is a power of
            // two.
            const UnknownRecord &e = ring.records[(ring.total - n + k) & (kUnknownCap - 1)];
            debug_reply_append(out,
                               "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                               "\"a1\":\"0x%08X\",\"frame\":%u}",
                               k ? "," : "", e.seq, e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
        }
        out += "]}\n";
        return debug_server_send_line(out);
    }
    // The summary takes the highest counts in turn, then recounts the table from the ring: the next
    // summary reports what the ring still holds, not the whole run again.
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"unique\":%u,\"summary\":[", ring.total, used);
    // A working copy, since the selection below zeroes each count it has reported and must not do
    // that to the recorder's own table. With no table it stays empty and the first round ends the
    // loop.
    std::vector<UniqueCount> left;
    if (table)
        left.assign(table, table + kUnknownUniqueCap);
    // One pass over the copy per reported entry, at most 200 entries. best equal to left.size()
    // means nothing is left. The comparison is strict, so ties go to the lower slot: counts 5, 0,
    // 9, 9 come out as slots 2, 3, 0, and the fourth round stops.
    for (int round = 0; round < 200 && out.size() <= 2097024; ++round) {
        size_t best = left.size();
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i].count && (best == left.size() || left[i].count > left[best].count))
                best = i;
        if (best == left.size())
            break;
        debug_reply_append(out, "%s{\"phys\":\"0x%08X\",\"count\":%" PRIu64 "}", round ? "," : "", left[best].key,
                           left[best].count);
        left[best].count = 0;
    }
    // Done after the copy was reported, so the total and unique in this reply describe the table
    // before the rebuild.
    trace_unknown_unique_rebuild();
    out += "]}\n";
    debug_server_send_line(out);
}

// Without a positive tail it lists the call counts per table and index, in table slot order and
// unsorted; with one it lists single calls from the ring. The index and table filters apply to
// both forms, but total and unique are always unfiltered.
void handle_bioscall_dump(const DebugRequest &req)
{
    const int64_t tail = debug_request_int_or(req, "tail", 0), index = debug_request_int_or(req, "index", -1);
    uint64_t table_key = 0;
    const bool by_table = debug_request_u64(req, "table", &table_key);
    // A negative index accepts every index, while the table filter counts only if the request
    // carried one, so table 0 can be asked for. Both compare in 64 bits, so an oversized request
    // value matches nothing instead of being cut down to a valid one.
    const auto match = [&](uint32_t table, uint32_t idx) {
        return (index < 0 || idx == uint64_t(index)) && (!by_table || table == table_key);
    };
    const RingView<BioscallRecord> ring = trace_bioscall();
    std::string out = debug_reply_head(req);
    if (tail <= 0) {
        uint32_t used = 0;
        const UniqueCount *t = trace_bioscall_unique(&used);
        debug_reply_append(out, ",\"total\":%" PRIu64 ",\"unique\":%u,\"counts\":[", ring.total, used);
        int n = 0;
        // Goes over the full capacity and not just the first used slots, skipping slots whose
        // count is zero.
        for (uint32_t i = 0; t && i < kBioscallUniqueCap && out.size() <= 2096896; ++i) {
            if (!t[i].count || !match(t[i].key, t[i].index))
                continue;
            debug_reply_append(out, "%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%" PRIu64 "}", n++ ? "," : "", t[i].key,
                               t[i].index, t[i].count);
        }
        out += "]}\n";
        return debug_server_send_line(out);
    }
    // The window is chosen before the filter: tail 100 with an index gives the matches among the
    // last 100 calls, not the last 100 matches.
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), kBioscallCap, ring.total});
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"tail\":%d,\"entries\":[", ring.total, int(n));
    int emitted = 0;
    for (uint64_t k = 0; ring.records && k < n && out.size() <= 2096640; ++k) {
        const BioscallRecord &e = ring.records[(ring.total - n + k) & (kBioscallCap - 1)];
        if (!match(e.table, e.index))
            continue;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                           "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                           "\"in_exc\":%u,\"frame\":%u}",
                           emitted++ ? "," : "", e.seq, e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra,
                           e.current_func, e.in_exc, e.frame);
    }
    out += "]}\n";
    debug_server_send_line(out);
}

// Sends the latest TTY bytes as hex, two digits a byte, so quotes, control characters and non-text
// bytes cannot break the JSON string. The reply's tail is the number of bytes obtained, which may
// be less than asked for.
void handle_guest_tty_dump(const DebugRequest &req)
{
    int64_t tail = debug_request_int_or(req, "tail", 4096);
    // Bounds the buffer allocated below: a negative tail becomes 0 and the largest is 65536 bytes,
    // or 131072 hex digits.
    tail = tail < 0 ? 0 : tail > 65536 ? 65536 : tail;
    std::vector<uint8_t> bytes(size_t(tail), 0);
    uint64_t total = 0;
    const uint64_t n = tail ? psx_guest_tty_snapshot(bytes.data(), uint64_t(tail), &total) : 0;
    // A tail of 0 still reports the total, so a client can poll for new output without fetching
    // text.
    if (!tail)
        psx_guest_tty_snapshot(nullptr, 0, &total);
    static const char digits[] = "0123456789abcdef";
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"tail\":%" PRIu64 ",\"hex\":\"", total, n);
    // High half first: byte 0x4A becomes "4a".
    for (uint64_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    out += "\"}\n";
    debug_server_send_line(out);
}

// Puts the description of the expected BIOS image beside the word sum of the one in memory. match
// compares those two word sums only; the CRC and SHA-256 are reported, not checked here.
void handle_bios_info(const DebugRequest &req)
{
    const PsxBiosImage &b = psx_bios_image;
    const uint32_t loaded = memory_get_bios_checksum();
    std::string out = debug_reply_head(req);
    out += ",\"image_id\":" + debug_json_quote(b.image_id ? b.image_id : "");
    out += ",\"sha256\":" + debug_json_quote(b.sha256 ? b.sha256 : "");
    debug_reply_append(out,
                       ",\"crc32\":\"%08X\",\"size\":%u,\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\","
                       "\"kbless_rom_off\":\"0x%X\",\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\","
                       "\"image_wordsum\":\"%08X\",\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                       b.crc32, b.size, b.bundled, b.kbless_ram_lo, b.kbless_ram_hi, b.kbless_rom_off, b.shell_entry_phys,
                       b.deliver_event_ret, b.image_wordsum, loaded, b.image_wordsum == loaded ? 1 : 0);
    debug_server_send_line(out);
}

// Without a positive tail it reports only the backend, the boot flags and the total, and ignores
// the other arguments. With one it lists calls oldest first, filtered by fn and route, where a
// negative value accepts all.
void handle_hle_dump(const DebugRequest &req)
{
    const int64_t tail = debug_request_int_or(req, "tail", 0);
    const uint64_t total = psx_hle_ring_seq();
    std::string out = debug_reply_head(req);
    if (tail <= 0) {
        out += ",\"backend\":" + debug_json_quote(psx_bios_hle_backend_name() ? psx_bios_hle_backend_name() : "");
        debug_reply_append(out, ",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%" PRIu64 "}\n",
                           psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(), total);
        return debug_server_send_line(out);
    }
    const int64_t fn = debug_request_int_or(req, "fn", -1), route = debug_request_int_or(req, "route", -1);
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), kHleRingSize, total});
    uint64_t start = total - n;
    int64_t since = -1;
    // since replaces the start worked out from tail, and tail then no longer limits the number of
    // entries, though it must still be positive to get here. A start older than the ring moves up
    // to the oldest record held. A client can pass the last reply's total as the next since; if
    // nothing new came, the loop does not run.
    if (debug_request_int(req, "since", &since) == kDebugArgOk && since >= 0) {
        start = uint64_t(since);
        if (total > kHleRingSize && start < total - kHleRingSize)
            start = total - kHleRingSize;
    }
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"start\":%" PRIu64 ",\"entries\":[", total, start);
    int truncated = 0, emitted = 0;
    for (uint64_t seq = start; seq < total; ++seq) {
        const PsxHleCallRecord *e = psx_hle_ring_entry(seq);
        if (!e || (fn >= 0 && e->function != uint64_t(fn)) || (route >= 0 && e->kind != route))
            continue;
        // Checked after the filters, so truncated is 1 only when at least one matching record was
        // left out.
        if (out.size() > 8388096) {
            truncated = 1;
            break;
        }
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"cycle_last\":%" PRIu64 ",\"vec\":\"0x%X\","
                           "\"fn\":\"0x%02X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                           "\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                           emitted++ ? "," : "", e->seq, e->first_cycle, e->last_cycle, e->vector, e->function, e->a0,
                           e->a1, e->a2, e->a3, e->ra, e->result, e->repeat, e->tcb, e->in_exception, e->kind);
    }
    debug_reply_append(out, "],\"truncated\":%d}\n", truncated);
    debug_server_send_line(out);
}

// Takes the event blocks as they are now into a local record, leaving the ring alone. The CPU
// check comes before the first send because the reply goes out in pieces and an error could not
// replace a head already sent.
void handle_evcb_snapshot(const DebugRequest &req)
{
    if (!debug_cpu_ptr)
        return debug_reply_error(req, "no cpu ptr");
    EvcbRecord r{};
    trace_evcb_fill(r, 0, ~uint64_t(0));
    // Set after the fill, so the all-ones sequence number stands whatever the fill stored there,
    // and marks a record that has no place in the ring.
    r.seq = ~uint64_t(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", debug_request_id(req));
    emit_evcb_snapshot_json(r);
    debug_server_send_line("}\n");
}

// Sends the last recorded snapshots, oldest first, in pieces: the head, each snapshot with its
// comma, then the closing brackets. All the pieces together make one JSON reply, so nothing else
// may be sent in between.
void handle_evcb_walk_dump(const DebugRequest &req)
{
    const RingView<EvcbRecord> ring = trace_evcb();
    if (!ring.records)
        return debug_reply_error(req, "evcb ring not allocated");
    uint64_t entries = 0, exits = 0, unwound = 0;
    trace_evcb_counts(&entries, &exits, &unwound);
    // Bounded by total too, so the index below cannot wrap under zero while the ring is filling.
    const uint64_t shown = std::min<uint64_t>({uint64_t(debug_request_count(req, "count", 8, kEvcbCap)), ring.total, kEvcbCap});
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entry_count\":%" PRIu64 ",\"exit_count\":%" PRIu64
                          ",\"shown\":%d,\"snapshots\":[",
                          debug_request_id(req), ring.total, entries, exits, int(shown));
    for (uint64_t k = 0; k < shown; ++k) {
        if (k)
            debug_server_send_line(",");
        emit_evcb_snapshot_json(ring.records[(ring.total - shown + k) & (kEvcbCap - 1)]);
    }
    debug_server_send_line("]}\n");
}

// Reads counters only and needs no ring records, so it answers even where evcb_walk_dump reports
// that the ring is not allocated. It also gives the unwound count, which that command leaves out.
// max_entries is literal text in the format, not taken from a constant.
void handle_evcb_walk_stats(const DebugRequest &req)
{
    uint64_t entries = 0, exits = 0, unwound = 0;
    trace_evcb_counts(&entries, &exits, &unwound);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entry_count\":%" PRIu64 ",\"exit_count\":%" PRIu64
                          ",\"unwound_count\":%" PRIu64 ",\"pending_active\":%d,\"ring_cap\":%u,\"max_entries\":32}\n",
                          debug_request_id(req), trace_evcb().total, entries, exits, unwound, trace_evcb_pending(), kEvcbCap);
}

// Ties each request name to its handler. A new handler needs a row here to be reachable; the
// family's count below comes from the array's size and follows by itself.
const DebugCommand kCallTraceCommands[] = {
    {"fntrace_arm", handle_fntrace_arm},
    {"fntrace_arm_clear", handle_fntrace_arm_clear},
    {"fntrace_armed", handle_fntrace_armed},
    {"fntrace_clear", handle_fntrace_clear},
    {"fntrace_dump", handle_fntrace_dump},
    {"unknown_dispatch_log", handle_unknown_dispatch_log},
    {"bioscall_dump", handle_bioscall_dump},
    {"guest_tty_dump", handle_guest_tty_dump},
    {"bios_info", handle_bios_info},
    {"hle_dump", handle_hle_dump},
    {"evcb_snapshot", handle_evcb_snapshot},
    {"evcb_walk_dump", handle_evcb_walk_dump},
    {"evcb_walk_stats", handle_evcb_walk_stats},
};

const DebugCommandFamily kCallTraceFamily = {"function trace, BIOS calls, TTY and event blocks", kCallTraceCommands,
                                             uint32_t(sizeof kCallTraceCommands / sizeof kCallTraceCommands[0])};

} // namespace

// The one function here with external linkage. The family and its table have static storage, so
// the pointer stays valid for the whole run and the caller must not free it.
const DebugCommandFamily *debug_call_trace_family() { return &kCallTraceFamily; }
