// dirty_ram_commands: the debug commands of the dirty-RAM interpreter: its counters and per-entry
// table, the page bitmaps of dirty RAM and of the game text, the last unsupported block, the block,
// flow and instruction logs, and the two logs written to files in the debug output folder. They
// only read the core's state (runtime/core/dirty_ram*.h, xprobe.h). Emulator thread.
#include "debug/debug_commands.h"

#include <cinttypes>
#include <filesystem>
#include <string>

#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/xprobe.h"

namespace {

// A hex-text bound: the value, or def when the key is absent or bad.
uint32_t hex_or(const DebugRequest &req, const char *key, uint32_t def)
{
    // The status decides, so whatever a failed parse may leave in v is not used.
    uint32_t v = def;
    return debug_request_hex32(req, key, &v) == kDebugArgOk ? v : def;
}

// Asks word for indices 0 to n - 1. The limit applies to the whole reply built so far, not to this
// array, so a long listing before it can leave the array short or empty. The size is tested before
// each word, so the text can pass the limit by one 13-byte element. The bracket is closed in
// either case, which keeps the JSON well formed.
void bitmap_words(std::string &out, const char *key, uint32_t (*word)(uint32_t), uint32_t n, size_t limit)
{
    debug_reply_append(out, ",\"%s\":[", key);
    for (uint32_t i = 0; i < n && out.size() < limit; ++i)
        debug_reply_append(out, "%s\"0x%08X\"", i ? "," : "", word(i));
    out += "]";
}

// Lists the table slots in slot order, not by address or hits, filtered by a half-open range of
// physical addresses. The counters and bitmaps that follow cover everything, whatever range was
// asked for.
void handle_dirty_ram_stats(const DebugRequest &req)
{
    // The default hi stays unmasked and so lies above every masked pc. Bounds from the client are
    // masked like the pc they are compared with: 0x80010000 becomes 0x00010000, while 0xA0000000
    // as hi becomes 0 and matches nothing.
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    if (debug_request_hex32(req, "lo", &lo) == kDebugArgOk)
        lo &= 0x1FFFFFFFu;
    if (debug_request_hex32(req, "hi", &hi) == kDebugArgOk)
        hi &= 0x1FFFFFFFu;
    const int64_t skip = debug_request_int_or(req, "skip", 0);
    // The listing and the bitmaps stop short of 64 KiB, the reply's old fixed buffer.
    constexpr size_t kEntryLimit = 63487, kBitmapLimit = 65471;
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"blocks_run\":%" PRIu64 ",\"insns_run\":%" PRIu64 ",\"aborts\":%" PRIu64
                       ",\"guard_yields\":%" PRIu64 ",\"native_handoffs\":%" PRIu64 ",\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
                       g_dirty_ram_blocks_run, g_dirty_ram_insns_run, g_dirty_ram_aborts, g_dirty_ram_guard_yields,
                       g_dirty_ram_native_handoffs, dirty_ram_get_bitmap());
    int32_t matching = 0, emitted = 0;
    for (uint32_t i = 0; i < kDirtyRamPcTableSize; ++i) {
        const DirtyRamPcRecord *r = dirty_ram_pc_table_slot(i);
        if (!r->pc || !r->hits)
            continue;
        const uint32_t p = r->pc & 0x1FFFFFFFu;
        if (p < lo || p >= hi)
            continue;
        // Counted before the skip and size tests, so per_pc_matching is the full number even when
        // the listing is cut. Once the text passes the limit it stays past it, so the emitted
        // entries are consecutive matches. A client can therefore page by adding per_pc_emitted to
        // its skip: skip 100 with 40 emitted continues at 140.
        const int32_t ordinal = matching++;
        if (ordinal < skip || out.size() > kEntryLimit)
            continue;
        debug_reply_append(out,
                           "%s{\"pc\":\"0x%08X\",\"hits\":%" PRIu64 ",\"insns\":%" PRIu64 ",\"entries\":%" PRIu64
                           ",\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,\"ext_ra\":\"0x%08X\"}",
                           emitted ? "," : "", r->pc, r->hits, r->insns, r->entries, r->occ_crc, r->occ_ok, r->ext_ra);
        ++emitted;
    }
    // Clamps skip to 0 through matching, so the cast below cannot lose bits. With 300 matches, a
    // skip of -5 reports 0, 100 reports 100 and 500 reports 300.
    const int64_t skipped = skip < matching ? (skip > 0 ? skip : 0) : matching;
    debug_reply_append(out, "],\"per_pc_matching\":%d,\"per_pc_skipped\":%d,\"per_pc_emitted\":%d", matching,
                       int32_t(skipped), emitted);
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    // The bitmap limit lies 1,984 bytes above the entry limit, which leaves some room for words
    // after a full listing. The same word count serves the two text bitmaps further down.
    bitmap_words(out, "dirty_bitmap_words", dirty_ram_get_bitmap_word, words, kBitmapLimit);
    uint64_t mismatches = 0;
    // Zeroed first, so the reply shows zeros for anything the call does not fill in.
    DirtyRamTextMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
    debug_reply_append(out,
                       ",\"text_native_blocked\":%" PRIu64 ",\"text_diverged_pages\":%u,\"text_exact_mismatches\":%" PRIu64
                       ",\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":"
                       "\"0x%08X\",\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
                       dirty_ram_text_native_blocked(), dirty_ram_text_diverged_pages(), mismatches, last.range_lo,
                       last.range_len, last.mismatch, last.live, last.ref);
    bitmap_words(out, "text_modified_bitmap_words", dirty_ram_text_modified_bitmap_word, words, kBitmapLimit);
    bitmap_words(out, "text_diverged_bitmap_words", dirty_ram_text_diverged_bitmap_word, words, kBitmapLimit);
    out += "}\n";
    debug_server_send_line(out);
}

void handle_dirty_ram_unsupported(const DebugRequest &req)
{
    const DirtyRamLastUnsupported &u = g_dirty_ram_last_unsupported;
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"aborts\":%" PRIu64 ",\"midblock\":%" PRIu64 ",\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
                       "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":",
                       g_dirty_ram_aborts, g_dirty_ram_unsupported_midblock, u.entry_pc, u.entry_ra, u.entry_sp,
                       uint32_t(u.insns), u.pc, u.insn);
    // A null reason becomes an empty string, since a string_view cannot be built from a null
    // pointer.
    out += debug_json_quote(u.reason ? u.reason : "");
    out += "}\n";
    debug_server_send_line(out);
}

// The newest entries first, those whose key lies in [lo, hi), until count are written, the log is
// exhausted or the text passes limit.
template <typename Record, typename Key, typename Print>
int32_t newest_first(std::string &out, uint64_t total, uint64_t cap, const Record *(*get)(uint64_t), uint32_t lo,
                     uint32_t hi, int64_t count, size_t limit, Key key, Print print)
{
    // The ring holds no more than cap records, and bounding k by this also keeps total - 1 - k
    // from wrapping below 0. With total 1000 and cap 256, the walk reads sequence numbers 999 down
    // to 744.
    const uint64_t available = total < cap ? total : cap;
    int32_t emitted = 0;
    for (uint64_t k = 0; k < available && emitted < count && out.size() <= limit; ++k) {
        const Record *r = get(total - 1 - k);
        if (!r || key(*r) < lo || key(*r) >= hi)
            continue;
        // print writes the entry itself, and its second argument says whether the separating comma
        // is left out. It may return false to reject a record, in which case it must have written
        // nothing; the record then does not use up count.
        if (!print(*r, emitted == 0))
            continue;
        ++emitted;
    }
    return emitted;
}

// Replaces whatever out held and leaves the JSON object open for the caller to finish. total
// counts every record ever logged, available those the ring can still hold, and the bounds are
// echoed as they were applied.
void log_head(std::string &out, const DebugRequest &req, uint64_t total, uint64_t cap, const char *lo_key,
              const char *hi_key, uint32_t lo, uint32_t hi)
{
    out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"%s\":\"0x%08X\",\"%s\":\"0x%08X\"", total,
                       total < cap ? total : cap, lo_key, lo, hi_key, hi);
}

// The block and flow logs: the newest count records (default 256) whose target lies in
// [target_lo, target_hi), newest first, until the reply passes byte_limit; each written by json.
template <typename Record, typename Get, typename Json>
void target_log(const DebugRequest &req, uint64_t seq, uint64_t cap, Get get, size_t byte_limit, Json json)
{
    // These bounds are compared with the stored target as given, without the masking
    // dirty_ram_stats does, so they must use the same address form as the log. As hi is exclusive,
    // the default leaves out a target of 0xFFFFFFFF.
    const uint32_t lo = hex_or(req, "target_lo", 0), hi = hex_or(req, "target_hi", 0xFFFFFFFFu);
    // Clamped to 1 through cap, so a count of 0 still asks for one record.
    const int64_t count = debug_request_count(req, "count", 256, int64_t(cap));
    std::string out;
    log_head(out, req, seq, cap, "target_lo", "target_hi", lo, hi);
    out += ",\"entries\":[";
    const int32_t n = newest_first(
        out, seq, cap, get, lo, hi, count, byte_limit, [](const Record &r) { return r.target; },
        [&out, &json](const Record &r, bool first) {
            json(out, r, first ? "" : ",");
            return true;
        });
    // Fewer than count means that the log ran out, the range excluded records or the byte limit
    // was reached.
    debug_reply_append(out, "],\"emitted\":%d}\n", n);
    debug_server_send_line(out);
}

void handle_dirty_block_log(const DebugRequest &req)
{
    // The record type is named because it cannot be deduced from the arguments. The byte limit is
    // 256 bytes short of 4 MiB, far under the 64 MiB at which the server replaces a reply with an
    // error, so one entry past the limit does no harm.
    target_log<DirtyRamBlockLogRecord>(
        req, g_dirty_ram_block_log_seq, kDirtyRamBlockLogSize, dirty_ram_block_log_get, 4194048,
        [](std::string &out, const DirtyRamBlockLogRecord &r, const char *prefix) {
            debug_reply_append(out,
                               "%s{\"seq\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
                               "\"t2\":\"0x%08X\",\"frame\":%u}",
                               prefix, r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.t0, r.t1, r.t2, r.frame);
        });
}

// The range filters on the target alone; pc is reported but cannot be searched for here.
void handle_dirty_flow_log(const DebugRequest &req)
{
    target_log<DirtyRamFlowLogRecord>(
        req, g_dirty_ram_flow_log_seq, kDirtyRamFlowLogSize, dirty_ram_flow_log_get, 2096896,
        [](std::string &out, const DirtyRamFlowLogRecord &r, const char *prefix) {
            debug_reply_append(out,
                               "%s{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                               "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                               prefix, r.seq, r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
        });
}

// Filters on the instruction's own pc, not its target, and can also drop records by their register
// values, so it calls newest_first directly instead of going through target_log.
void handle_dirty_insn_log(const DebugRequest &req)
{
    const uint32_t lo = hex_or(req, "pc_lo", 0), hi = hex_or(req, "pc_hi", 0xFFFFFFFFu);
    const bool changed_only = debug_request_int_or(req, "changed_only", 0) != 0;
    const int64_t count = debug_request_count(req, "count", 256, kInsnLogSize);
    std::string out;
    log_head(out, req, g_dirty_ram_insn_log_seq, kInsnLogSize, "pc_lo", "pc_hi", lo, hi);
    debug_reply_append(out, ",\"changed_only\":%d,\"entries\":[", changed_only ? 1 : 0);
    const int32_t n = newest_first(
        out, g_dirty_ram_insn_log_seq, kInsnLogSize, dirty_ram_insn_log_get, lo, hi, count, 16776448,
        [](const XprobeInsnRecord &r) { return r.pc; },
        [&out, changed_only](const XprobeInsnRecord &r, bool first) {
            // Compares s0 and no other register. Rejected records are not counted, so the search
            // goes further back: with count 2 and the newest four records unchanged, changed,
            // unchanged, changed, it returns the second and the fourth.
            if (changed_only && r.before_s0 == r.after_s0)
                return false;
            debug_reply_append(out,
                               "%s{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\","
                               "\"target\":\"0x%08X\",\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\","
                               "\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                               "\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\","
                               "\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,"
                               "\"transferred\":%u}",
                               first ? "" : ",", r.seq, r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp,
                               r.ra, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.at, r.k0, r.k1, r.current_tcb,
                               r.task_ptr, r.task_mode, r.task_submode, r.frame, r.transferred);
            return true;
        });
    debug_reply_append(out, "],\"emitted\":%d}\n", n);
    debug_server_send_line(out);
}

// A log as one JSON array in a file of the debug output folder, one entry a line, oldest first. The
// file is complete or absent: the writer stages it and renames it into place, and a failed write
// (the folder's cap, a full disk) answers its reason instead of a count.
template <typename Record, typename Print>
void dump_file(const DebugRequest &req, const char *fallback, uint64_t total, uint64_t cap,
               const Record *(*get)(uint64_t), Print print)
{
    // An absent path keeps the fallback name; a value of the wrong kind or over 511 bytes is
    // refused, not replaced by it.
    std::string path = fallback;
    if (debug_request_text(req, "path", &path, 511) == kDebugArgBad)
        return debug_reply_error(req, "bad path");
    std::filesystem::path where;
    std::string err;
    // The name is checked before the log is formatted, so a bad path fails without building a
    // large text. The write checks it again and sets where itself.
    if (!debug_server_output_path(path, where, err))
        return debug_reply_error(req, "open failed: " + err);
    std::string text = "[";
    int32_t n = 0;
    const uint64_t available = total < cap ? total : cap;
    // Runs upward, unlike the listings: with total 1000 and cap 256, from 744 to 999. No byte
    // limit applies, because the text goes to a file and the reply carries just its name and
    // count.
    for (uint64_t seq = total - available; seq < total; ++seq) {
        const Record *r = get(seq);
        if (!r)
            continue;
        // Tests the entries written, not the sequence number, so a skipped null record leaves no
        // stray comma. An empty log gives "[]".
        if (n)
            text += ",\n";
        print(text, *r);
        ++n;
    }
    text += "]\n";
    if (!debug_server_write_output(path, text, where, err))
        return debug_reply_error(req, "write failed: " + err);
    std::string out = debug_reply_head(req);
    // Answers the client's relative path, or the fallback, and not the full path in where.
    debug_reply_append(out, ",\"file\":%s,\"entries\":%d}\n", debug_json_quote(path).c_str(), n);
    debug_server_send_line(out);
}

// Writes every record the ring holds, without the pc range or the changed_only filter. Entries
// lack the at, k0, k1, current_tcb and task fields that dirty_insn_log reports.
void handle_dirty_insn_dump_file(const DebugRequest &req)
{
    dump_file(req, "dirty_insn_log.json", g_dirty_ram_insn_log_seq, kInsnLogSize, dirty_ram_insn_log_get,
              [](std::string &text, const XprobeInsnRecord &r) {
                  debug_reply_append(text,
                                     "{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\","
                                     "\"target\":\"0x%08X\",\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\","
                                     "\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                                     "\"frame\":%u,\"transferred\":%u}",
                                     r.seq, r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra, r.v0, r.v1,
                                     r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.frame, r.transferred);
              });
}

// The entries carry the same fields as dirty_block_log, with sp placed after t2.
void handle_dirty_block_dump_file(const DebugRequest &req)
{
    dump_file(req, "dirty_block_log.json", g_dirty_ram_block_log_seq, kDirtyRamBlockLogSize, dirty_ram_block_log_get,
              [](std::string &text, const DirtyRamBlockLogRecord &r) {
                  debug_reply_append(text,
                                     "{\"seq\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                                     "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
                                     "\"t2\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                                     r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.sp, r.frame);
              });
}

// The names are what clients send, and registration refuses the whole family if one of them is
// already taken.
const DebugCommand kDirtyRamCommands[] = {
    {"dirty_ram_stats", handle_dirty_ram_stats},
    {"dirty_ram_unsupported", handle_dirty_ram_unsupported},
    {"dirty_block_log", handle_dirty_block_log},
    {"dirty_flow_log", handle_dirty_flow_log},
    {"dirty_insn_log", handle_dirty_insn_log},
    {"dirty_insn_dump_file", handle_dirty_insn_dump_file},
    {"dirty_block_dump_file", handle_dirty_block_dump_file},
};

// The count is computed from the table, so a new command needs just its own row above.
const DebugCommandFamily kDirtyRamFamily = {"dirty-RAM interpreter logs", kDirtyRamCommands,
                                            uint32_t(sizeof kDirtyRamCommands / sizeof kDirtyRamCommands[0])};

} // namespace

// Points to static data, which meets the server's rule that a family lives for the whole run.
const DebugCommandFamily *debug_dirty_ram_family() { return &kDirtyRamFamily; }
