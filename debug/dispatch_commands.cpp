// dispatch_commands: how guest control flow went through the dispatcher and the function trace, and
// what the code at an address is: dispatch and miss counters, the segment-miss log, the dispatch
// ring and table, the card-manager trace, the function-entry and -exit rings with their filter, and a
// MIPS disassembly of guest memory. (quit is the server's own.) Emulator thread.
#include "debug/debug_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "debug/dump_writers.h"
#include "debug/recorders.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"
#include "runtime/core/mips_decoder.h"

namespace {

// Upper bound on how far back a segment_misses tail reaches: with 9000 misses logged, a tail of
// 10000 is cut to 4096 and shows sequences 4904 to 8999.
constexpr uint32_t kSegmentMissRing = 4096;

uint64_t unknown_total() { return trace_unknown().total; }

// The count arrives through the out parameter; the list the call returns is ignored, since the
// caller wants just its size.
uint32_t unknown_used()
{
    uint32_t used = 0;
    trace_unknown_unique(&used);
    return used;
}

void handle_dispatch_stats(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%" PRIu64 ",\"miss_total\":%" PRIu64 ",\"miss_unique\":%u,"
                          "\"segment_miss_total\":%" PRIu64 ",\"segment_miss_unique\":%u}",
                          debug_request_id(req), g_dispatch_static_hits, unknown_total(), unknown_used(),
                          psx_segment_miss_total(), psx_segment_miss_unique());
}

// The tail argument picks one of two reply shapes. Absent, zero or negative gives a summary of up
// to 200 grouped entries; a positive value gives single records, oldest first.
void handle_segment_misses(const DebugRequest &req)
{
    const int64_t tail = debug_request_int_or(req, "tail", 0);
    const uint64_t total = psx_segment_miss_total();
    std::string out = debug_reply_head(req);
    if (tail <= 0) {
        // Parallel arrays: index i describes the same summary entry in all four. The 200 passed
        // below must stay equal to their length, as it is the callee's limit on what it may fill.
        uint32_t pcs[200], homes[200], kinds[200];
        uint64_t counts[200];
        const uint32_t n = psx_segment_miss_summary(pcs, homes, counts, kinds, 200);
        debug_reply_append(out, ",\"total\":%" PRIu64 ",\"unique\":%u,\"summary\":[", total, psx_segment_miss_unique());
        // The size is tested before an entry is appended, so the reply can pass the bound by one
        // entry but is not cut in the middle of one. The closing brackets are added after the loop
        // either way, which keeps the JSON whole.
        for (uint32_t i = 0; i < n && out.size() < 524176; ++i)
            debug_reply_append(out, "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%" PRIu64 ",\"kind\":\"%s\"}",
                               i ? "," : "", pcs[i], homes[i], counts[i], psx_segment_miss_kind_name(kinds[i]));
    } else {
        // Taking the smallest of the three keeps total - n below from wrapping: a tail of 10 with
        // 3 misses logged gives n = 3 and starts at sequence 0. The "tail" field reports this
        // planned n, fixed before the size bound can shorten the list.
        const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kSegmentMissRing});
        debug_reply_append(out, ",\"total\":%" PRIu64 ",\"unique\":%u,\"tail\":%d,\"entries\":[", total,
                           psx_segment_miss_unique(), int(n));
        int emitted = 0;
        for (uint64_t seq = total - n; seq < total && out.size() < 524128; ++seq) {
            // Zeroed for each lookup, because the result of the call is not checked and leftover
            // stack contents must not reach the reply.
            SegmentMissRecord r{};
            psx_segment_miss_get(&r, uint32_t(seq));
            debug_reply_append(out,
                               "%s{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                               "\"frame\":%u,\"kind\":\"%s\"}",
                               emitted++ ? "," : "", r.seq, r.pc, r.home, r.ra, r.sp, r.frame,
                               psx_segment_miss_kind_name(r.kind));
        }
    }
    // Both branches leave their array and the outer object open, so this one ending serves either
    // shape.
    out += "]}\n";
    debug_server_send_line(out);
}

// Looks one address up by walking the unique-address hash table with linear probing. The "total"
// it reports is the count of the dispatch ring, not the number of unique addresses.
void handle_dispatch_check(const DebugRequest &req)
{
    // Read as 64 bits so that a value too large for an address is refused by the loop condition
    // instead of being truncated into a false match.
    uint64_t addr = 0;
    debug_request_u64(req, "addr", &addr);
    uint32_t count = 0;
    const uint32_t *table = trace_dispatch_unique(&count);
    // The table holds physical addresses, as the dispatch hook records them.
    const uint32_t want = uint32_t(addr) & 0x1FFFFFFFu;
    bool found = false;
    // Zero marks an empty slot, so address 0 cannot be looked up and answers found = false. The
    // bound on k ends the search after one full lap when the table has no empty slot.
    for (uint32_t k = 0; table && want && addr <= 0xFFFFFFFFu && k < kDispatchUniqueCap; ++k) {
        // The home slot is the word index, and the mask wraps the probe, which needs a
        // power-of-two capacity. For 0x80010000, want is 0x00010000 and the probe starts at 0x4000
        // modulo the capacity, then tries the next slots in turn.
        const uint32_t v = table[((want >> 2) + k) & (kDispatchUniqueCap - 1)];
        if (v == want) {
            found = true;
            break;
        }
        // An empty slot ends the probe chain. This holds as long as entries are inserted with the
        // same probing and none is removed singly; a hole would hide the entries behind it.
        if (v == 0)
            break;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":%" PRIu64 "}\n",
                          debug_request_id(req), uint32_t(addr), found ? "true" : "false", trace_dispatch_ring().total);
}

// Sends its reply in pieces instead of building one string, so the pieces must go out in this
// order and the newline belongs to the last one alone.
void handle_dispatch_tail(const DebugRequest &req)
{
    int64_t count = debug_request_int_or(req, "count", 64);
    count = count < 0 ? 0 : count > 4096 ? 4096 : count;
    const RingView<uint32_t> ring = trace_dispatch_ring();
    // An unallocated ring gives n = 0 and therefore an empty list, not an error. Limiting n to the
    // total keeps the index below from reaching before the first record.
    const uint64_t n = ring.records ? std::min<uint64_t>(uint64_t(count), ring.total) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"count\":%d,\"addrs\":[", debug_request_id(req),
                          ring.total, int(n));
    for (uint64_t k = 0; k < n; ++k) {
        if (k)
            debug_server_send_line(",");
        // Oldest first: with a total of 100 and n = 64, k = 0 reads record 36 and k = 63 reads
        // record 99, each masked to its slot.
        debug_server_send_fmt("\"0x%08X\"", ring.records[(ring.total - n + k) & (kDispatchCap - 1)]);
    }
    debug_server_send_line("]}\n");
}

// Pages through the card-manager ring. "before" sets an exclusive upper sequence, "count" the page
// size, and "newest" reverses the order within the page without changing which records it covers.
void handle_card_mgr_trace(const DebugRequest &req)
{
    const RingView<CardMgrRecord> ring = trace_card_mgr();
    const uint64_t count = uint64_t(debug_request_count(req, "count", 256, kCardMgrCap));
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    const int64_t before = debug_request_int_or(req, "before", -1);
    const uint64_t total = ring.total, oldest = total >= kCardMgrCap ? total - kCardMgrCap : 0;
    // Clamping to oldest..total keeps end - oldest from wrapping. With total 100, nothing
    // overwritten yet, before = 40 and count = 16, the page covers sequences 24 to 39; passing
    // before = 24 next fetches the page preceding it.
    const uint64_t end = before < 0 ? total : std::max<uint64_t>(oldest, std::min<uint64_t>(total, uint64_t(before)));
    const uint64_t n = std::min<uint64_t>(end - oldest, count);
    // Names are matched to e.words by position, so the order must follow the recorder's. Raising
    // kCardMgrWords without adding names here would leave null pointers to be printed as keys.
    static const char *const kWordKeys[kCardMgrWords] = {"s9f20", "s9f24", "s9f28", "s9f2c", "s9f30", "s9f34",
                                                         "s7258", "s725c", "s7264", "s74bc", "s7500", "s7504",
                                                         "s7508", "s750c", "s7510", "s7514", "s7518", "s751c",
                                                         "s7520", "s7528", "s752c", "s7558", "s7568", "s756c"};
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", total, oldest);
    int emitted = 0;
    // The comparison guards the unsigned subtraction: n = 0 gives 0 instead of a huge number, n =
    // 1 gives 256 and n = 2 gives 944. Reaching this size can end the list before n entries.
    const size_t limit = size_t(n) * 688 > 432 ? size_t(n) * 688 - 432 : 0;
    for (uint64_t k = 0; ring.records && k < n && out.size() < limit; ++k) {
        const uint64_t seq = newest ? end - 1 - k : end - n + k;
        const CardMgrRecord &e = ring.records[seq & (kCardMgrCap - 1)];
        // A slot counts only if it carries the sequence sought. A skipped one still uses up a turn
        // of the loop, so the page may hold fewer than n entries.
        if (e.seq != seq)
            continue;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                           "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                           "\"v0\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\"",
                           emitted++ ? "," : "", e.seq, e.src, e.rep, e.frame, e.func, e.pc, e.ra, e.a0, e.a1, e.a2, e.a3, e.v0,
                           e.t0, e.t1);
        for (int w = 0; w < kCardMgrWords; ++w)
            debug_reply_append(out, ",\"%s\":\"0x%08X\"", kWordKeys[w], e.words[w]);
        out += "}";
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_card_mgr_clear(const DebugRequest &req)
{
    trace_ring_clear(kTraceCardMgr);
    debug_reply_ok(req);
}

// A hex text with an optional 0x: false when absent or not a 32-bit number.
bool hex_key(const DebugRequest &req, const char *key, uint32_t *out)
{
    return debug_request_hex32(req, key, out) == kDebugArgOk;
}

void handle_fn_filter(const DebugRequest &req)
{
    uint32_t lo = 0, hi = 0;
    // Starting from the current bounds lets a request give just one of them: with only "hi" sent,
    // "lo" stays as it was. This relies on hex_key leaving the value alone when it returns false,
    // as its result is not looked at.
    trace_fn_get_filter(&lo, &hi);
    hex_key(req, "lo", &lo);
    hex_key(req, "hi", &hi);
    // The rings are armed before anything else changes, so a failed allocation leaves the old
    // filter and active state in place. The filter is then set before recording is switched on, so
    // that recording does not begin with the old range.
    if (!trace_ring_arm(kTraceFn))
        return debug_reply_error(req, "fn trace: cannot allocate the rings");
    trace_fn_set_filter(lo, hi);
    trace_fn_set_active(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", debug_request_id(req),
                          lo, hi, trace_fn_active());
}

// Drops the active flag and does not itself clear the rings or the filter; fn_clear and fn_filter
// do that.
void handle_fn_disable(const DebugRequest &req)
{
    trace_fn_set_active(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", debug_request_id(req));
}

void handle_fn_clear(const DebugRequest &req)
{
    // The direct-call counters are kept apart from the rings, and fn_stats reports both, so both
    // are reset together.
    trace_ring_clear(kTraceFn);
    hot_fn_direct_clear();
    debug_reply_ok(req);
}

void handle_fn_stats(const DebugRequest &req)
{
    uint32_t lo = 0, hi = 0;
    trace_fn_get_filter(&lo, &hi);
    uint64_t seen = 0, no_cpu = 0, filtered = 0;
    hot_fn_direct_counts(&seen, &no_cpu, &filtered);
    // Totals and capacities are sent together so a client can work out what is still held: a total
    // of 5000 with a capacity of 4096 would mean the oldest sequence is 904.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entry_total\":%" PRIu64 ",\"exit_total\":%" PRIu64 ",\"stack_top\":%u,"
                          "\"unmatched_returns\":0,\"stack_overflows\":%" PRIu64 ",\"tail_calls\":%" PRIu64
                          ",\"entry_capacity\":%u,\"exit_capacity\":%u,\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\","
                          "\"active\":%d,\"direct_seen\":%" PRIu64 ",\"direct_no_cpu\":%" PRIu64 ",\"direct_filtered\":%" PRIu64
                          "}\n",
                          debug_request_id(req), trace_fn_entry().total, trace_fn_exit().total, trace_fn_depth(),
                          trace_fn_overflows(), trace_fn_tail_calls(), kFnEntryCap, kFnExitCap, lo, hi, trace_fn_active(),
                          seen, no_cpu, filtered);
}

// The function dumps: the records of the sequence window whose function lies in [addr_lo, addr_hi),
// oldest first, at most count of them and no more once the reply passes count records of entry_bytes
// each; each record written by json with its prefix. An unarmed ring answers "not initialized".
template <typename Record, typename Json>
void fn_dump(const DebugRequest &req, const RingView<Record> &ring, uint32_t cap, size_t entry_bytes, Json json)
{
    if (!ring.records)
        return debug_reply_error(req, "not initialized");
    uint64_t seq_lo = 0, seq_hi = 0;
    uint32_t addr_lo = 0, addr_hi = 0, count = 0;
    fn_dump_parse(req, ring.total, &seq_lo, &seq_hi, &addr_lo, &addr_hi, &count);
    const uint64_t oldest = ring.total >= cap ? ring.total - cap : 0;
    // Narrows the requested window to what the ring still holds. If the request lies wholly in
    // overwritten records, seq_lo ends above seq_hi, the loop does not run and the reply is a
    // valid empty list.
    seq_lo = std::max(seq_lo, oldest);
    seq_hi = std::min(seq_hi, ring.total);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64 ",\"entries\":[",
                       ring.total, oldest, seq_lo, seq_hi);
    // One entry's allowance less than the full budget, as the test comes before the append: at 640
    // bytes, count 1 gives 256 and count 2 gives 896. For count 0 the unsigned arithmetic wraps to
    // a huge number, and the emitted < count test stops the loop.
    const size_t limit = size_t(count) * entry_bytes + 256 - entry_bytes;
    uint32_t emitted = 0;
    for (uint64_t seq = seq_lo; seq < seq_hi && emitted < count && out.size() < limit; ++seq) {
        const Record &e = ring.records[seq & (cap - 1)];
        // Records outside the address range do not count towards "count", so the scan goes on
        // through the window until enough matches are found.
        if (e.func < addr_lo || e.func >= addr_hi)
            continue;
        json(out, e, emitted++ ? "," : "");
    }
    debug_reply_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out);
}

void handle_fn_entry_dump(const DebugRequest &req)
{
    // The lambda writes one entry and fn_dump does the rest. exit_seq here and entry_seq in the
    // exit dump are the fields that refer from one ring to the other.
    fn_dump(req, trace_fn_entry(), kFnEntryCap, 640, [](std::string &out, const FnEntryRecord &e, const char *prefix) {
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                           "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"depth\":%u,\"frame\":%u,\"exit_seq\":%" PRIu64 "}",
                           prefix, e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1, e.s2, e.s3, e.depth,
                           e.frame, e.exit_seq);
    });
}

void handle_fn_exit_dump(const DebugRequest &req)
{
    fn_dump(req, trace_fn_exit(), kFnExitCap, 512, [](std::string &out, const FnExitRecord &e, const char *prefix) {
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"entry_seq\":%" PRIu64 ",\"func\":\"0x%08X\",\"v0\":\"0x%08X\","
                           "\"v1\":\"0x%08X\",\"depth\":%u,\"frame\":%u}",
                           prefix, e.seq, e.entry_seq, e.func, e.v0, e.v1, e.depth, e.frame);
    });
}

void handle_fn_entry_tail(const DebugRequest &req)
{
    const RingView<FnEntryRecord> ring = trace_fn_entry();
    if (!ring.records)
        return debug_reply_error(req, "not initialized");
    const uint64_t count = uint64_t(debug_request_count(req, "count", 64, 256));
    const uint64_t oldest = ring.total >= kFnEntryCap ? ring.total - kFnEntryCap : 0;
    // The comparison avoids an unsigned wrap while few calls are recorded: with count 64, a total
    // of 10 starts at 0 and a total of 1000 at 936, unless the ring has already overwritten that
    // far.
    const uint64_t first = std::max(oldest, ring.total > count ? ring.total - count : 0);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"entries\":[", ring.total);
    uint32_t emitted = 0;
    for (uint64_t seq = first; seq < ring.total && out.size() < size_t(count) * 512 - 256; ++seq) {
        const FnEntryRecord &e = ring.records[seq & (kFnEntryCap - 1)];
        if (e.seq != seq)
            continue;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                           "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"frame\":%u}",
                           emitted++ ? "," : "", e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1, e.s2, e.s3,
                           e.frame);
    }
    debug_reply_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out);
}

void handle_disasm(const DebugRequest &req)
{
    uint32_t addr = 0;
    const DebugArg a = debug_request_hex32(req, "addr", &addr);
    // Absent and malformed are told apart, because falling through with addr still 0 would
    // disassemble from address 0 as if it had been asked for.
    if (a == kDebugArgAbsent)
        return debug_reply_error(req, "missing addr");
    if (a == kDebugArgBad)
        return debug_reply_error(req, "bad addr");
    // MIPS instructions are four-byte aligned, so 0x80010003 is rounded down to 0x80010000; the
    // reply reports the rounded address.
    addr &= ~3u;
    const int64_t count = debug_request_count(req, "count", 16, 256);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"addr\":\"0x%08X\",\"count\":%d,\"lines\":[", addr, int(count));
    for (int64_t i = 0; i < count; ++i) {
        // 32-bit arithmetic wraps at the top of the address space: after 0xFFFFFFFC comes
        // 0x00000000.
        const uint32_t at = addr + uint32_t(i) * 4;
        uint32_t word = 0;
        // An unreadable word still produces a line, with a null word, so the array keeps "count"
        // entries and later lines stay in step with their addresses.
        if (!psx_peek_word(at, &word)) {
            debug_reply_append(out, "%s{\"addr\":\"0x%08X\",\"word\":null,\"text\":\"<unreadable>\"}", i ? "," : "", at);
            continue;
        }
        char text[128] = {};
        // A MIPS branch encodes its target relative to its own address, so the decoder is given
        // the address as well as the word.
        psx_disasm_one(word, at, text, sizeof text);
        debug_reply_append(out, "%s{\"addr\":\"0x%08X\",\"word\":\"0x%08X\",\"text\":%s}", i ? "," : "", at, word,
                           debug_json_quote(text).c_str());
    }
    out += "]}";
    debug_server_send_line(out);
}

// Maps command names to handlers. The handlers are local to this file, so one without a row here
// cannot be reached.
const DebugCommand kDispatchCommands[] = {
    {"disasm", handle_disasm},
    {"dispatch_stats", handle_dispatch_stats},
    {"segment_misses", handle_segment_misses},
    {"dispatch_check", handle_dispatch_check},
    {"dispatch_tail", handle_dispatch_tail},
    {"card_mgr_trace", handle_card_mgr_trace},
    {"card_mgr_clear", handle_card_mgr_clear},
    {"fn_filter", handle_fn_filter},
    {"fn_disable", handle_fn_disable},
    {"fn_clear", handle_fn_clear},
    {"fn_stats", handle_fn_stats},
    {"fn_entry_dump", handle_fn_entry_dump},
    {"fn_entry_tail", handle_fn_entry_tail},
    {"fn_exit_dump", handle_fn_exit_dump},
};

// The count is derived from the array itself, so adding a row needs no second edit. This works on
// the array only, not on a pointer to it.
const DebugCommandFamily kDispatchFamily = {"dispatch, function trace and disassembly", kDispatchCommands,
                                            uint32_t(sizeof kDispatchCommands / sizeof kDispatchCommands[0])};

} // namespace

const DebugCommandFamily *debug_dispatch_family() { return &kDispatchFamily; }
