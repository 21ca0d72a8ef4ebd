// dump_writers: ring records as JSON, in one form wherever they appear. The freeze-dump writers put
// the newest records of one ring into an open file (the freeze watchdog calls them while the
// emulator thread may still be writing: a record being written can come out half-updated, and the
// writers that check a slot's sequence number skip a slot that holds another record). The shared
// emitters append one record to a caller's buffer or to the reply of the command that runs.
#include "debug/dump_writers.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/recorders.h"

namespace {

// The newest m = min(n, total, cap) records: sequence numbers total - m .. total - 1.
uint64_t newest(uint64_t n, uint64_t total, uint64_t cap)
{
    // The smaller of the three values keeps total - m from dropping below zero in the writers and
    // keeps their walk within one lap of the ring. With n = 100 and total = 40 the result is 40;
    // with n = 5000, total = 9000 and cap = 4096 it is 4096.
    uint64_t m = n < total ? n : total;
    return m < cap ? m : cap;
}

// Appends the formatted text at *pos when it fits whole; returns the new position.
size_t put(char *buf, size_t size, size_t pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
size_t put(char *buf, size_t size, size_t pos, const char *fmt, ...)
{
    // A position at or past the end comes back unchanged. The test must come before size - pos is
    // computed, since that unsigned difference would wrap to a huge length.
    if (!buf || pos >= size)
        return pos;
    va_list ap;
    va_start(ap, fmt);
    // The result is the length the text would have had without a bound, not the number of bytes
    // stored, so it has to be compared with the room left before it can move the position.
    const int n = std::vsnprintf(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    // On a formatting error the position does not move, so the next append starts at the same
    // place.
    if (n < 0)
        return pos;
    // Equality already means cut, because the terminating zero needs a byte. With size 100 and pos
    // 90, nine characters fit and give 99; ten are cut to nine and also give 99. From there later
    // calls have room for the terminator alone, so the position stays at size - 1.
    if (size_t(n) >= size - pos) {
        // Cut by the formatted-print bound, as the reply would be.
        return size - 1;
    }
    return pos + size_t(n);
}

} // namespace

// The numbers have gaps (14 to 19, for instance), and those fall to the default. Both JSON forms
// of a thread record print the number beside the name, so an "unknown" can still be told apart.
const char *thread_kind_name(uint32_t kind)
{
    switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
    }
}

// This numbering is separate from the thread kinds: 1 is "restore_escape" here and "save" there,
// so a record has to be named by the function for its own ring.
const char *restore_kind_name(uint32_t kind)
{
    switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
    }
}

// ---- Freeze-dump writers ----

namespace {

// The trace rings' storage stays put while this thread reads it (the emulator thread may disarm).
struct ForeignRead {
    // Tying the begin and end calls to a scope pairs them on leaving the writer. A pointer from a
    // ring view must not be used after this object is gone.
    ForeignRead() { trace_rings_read_begin(); }
    ~ForeignRead() { trace_rings_read_end(); }
    // A copy would run the end call twice for one begin, so copying is ruled out.
    ForeignRead(const ForeignRead &) = delete;
    ForeignRead &operator=(const ForeignRead &) = delete;
};

} // namespace

void debug_server_freeze_dump_wtrace_all_json(FILE *f, uint32_t n)
{
    // The return comes before the read bracket is opened, so a null file does not touch the rings.
    if (!f)
        return;
    // The order matters: the bracket opens before the view is fetched and closes when the function
    // returns, after the last record has been read from the view's storage.
    const ForeignRead reading;
    const RingView<WtraceAllRecord> r = trace_wtrace_all();
    // An unarmed ring shows as a null records pointer. Then m is 0, the loop does not run and the
    // two brackets alone are written, which is still a valid array.
    const uint64_t m = r.records ? newest(n, r.total, kWtraceAllCap) : 0;
    std::fputc('[', f);
    // The walk starts m slots behind the head and wraps through the mask. With head 2 and m 5 the
    // first slot is capacity - 3, and k = 4 lands on slot 1, the newest record. The mask works as
    // a modulo because the capacity is a power of two.
    for (uint64_t k = 0; k < m; ++k) {
        // The m slots before the head hold the same records as the newest m sequence numbers.
        const WtraceAllRecord &e = r.records[(uint64_t(r.head) + kWtraceAllCap - m + k) & (kWtraceAllCap - 1)];
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"frame\":%u,\"w\":%u}",
                     k ? "," : "", e.seq, e.addr, e.new_value, e.pc, e.ra, e.frame, e.width);
    }
    std::fputc(']', f);
}

// Uses the same head-relative walk as the writer above, and likewise does not compare a slot's
// number with an expected one. The capacity in the clamp, the offset and the mask must be that of
// this ring.
void debug_server_freeze_dump_wtrace_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const ForeignRead reading;
    const RingView<WtraceRecord> r = trace_wtrace();
    const uint64_t m = r.records ? newest(n, r.total, kWtraceCap) : 0;
    std::fputc('[', f);
    for (uint64_t k = 0; k < m; ++k) {
        // Adding the capacity before taking m away keeps the unsigned sum from going below zero
        // when the head is smaller than m. With head 0 and m 3 the slots are capacity - 3, - 2 and
        // - 1.
        const WtraceRecord &e = r.records[(uint64_t(r.head) + kWtraceCap - m + k) & (kWtraceCap - 1)];
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                     "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                     "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                     k ? "," : "", e.seq, e.addr, e.old_value, e.new_value, e.ra, e.func, e.pc, e.cpu_pc, e.sp, e.v0,
                     e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.frame, e.width);
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_sio_pc_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const ForeignRead reading;
    const RingView<SioPcRecord> r = trace_sio_pc();
    const uint64_t m = r.records ? newest(n, r.total, kSioPcCap) : 0;
    std::fputc('[', f);
    // Here the sequence number itself gives the slot, so the head is not needed. With m = 0 the
    // start equals the total and the loop ends at once.
    for (uint64_t q = r.total - m; q < r.total; ++q) {
        const SioPcRecord &e = r.records[q & (kSioPcCap - 1)];
        // The number printed is the one stored in the slot, not q, so a slot overwritten during
        // the walk shows up as a break in the run of numbers.
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"addr\":\"0x%08X\",\"value\":\"0x%08X\","
                     "\"byte_seq\":%u,\"width\":%u}",
                     q == r.total - m ? "" : ",", e.seq, e.pc, e.func, e.addr, e.value, e.byte_seq, e.width);
    }
    std::fputc(']', f);
}

// Writes a shorter form than append_thread_entry: the saved registers, the task fields and some of
// the argument and s registers are left out. The keys that remain have the same names and order in
// both.
void debug_server_freeze_dump_thread_trace_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const ForeignRead reading;
    const RingView<ThreadRecord> r = trace_thread();
    // The thread and restore rings share kContextCap, so a change to it alters how far back both
    // dumps can reach.
    const uint64_t m = r.records ? newest(n, r.total, kContextCap) : 0;
    std::fputc('[', f);
    for (uint64_t q = r.total - m; q < r.total; ++q) {
        const ThreadRecord &e = r.records[q & (kContextCap - 1)];
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
                     "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"target_pc\":\"0x%08X\",\"func\":\"0x%08X\","
                     "\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                     q == r.total - m ? "" : ",", e.seq, e.kind, thread_kind_name(e.kind), e.current_tcb, e.target_tcb,
                     e.current_state, e.target_state, e.target_pc, e.func, e.store_pc, e.ra, e.sp, e.a0, e.a1, e.sr,
                     e.epc, e.istat, e.imask, e.frame, e.in_exc);
    }
    std::fputc(']', f);
}

// Leaves out v0 to a3, s0 and s1, which append_restore_entry includes; the other keys match in
// name and order, so a reader can handle both forms alike.
void debug_server_freeze_dump_restore_trace_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const ForeignRead reading;
    const RingView<RestoreRecord> r = trace_restore();
    const uint64_t m = r.records ? newest(n, r.total, kContextCap) : 0;
    std::fputc('[', f);
    // The first record can be recognised by its number for the comma test, because this loop
    // writes something for each q it visits.
    for (uint64_t q = r.total - m; q < r.total; ++q) {
        const RestoreRecord &e = r.records[q & (kContextCap - 1)];
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                     q == r.total - m ? "" : ",", e.seq, e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc,
                     e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.sr, e.epc, e.istat, e.imask, e.frame, e.in_exc);
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_fn_entry_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const ForeignRead reading;
    const RingView<FnEntryRecord> r = trace_fn_entry();
    const uint64_t m = r.records ? newest(n, r.total, kFnEntryCap) : 0;
    std::fputc('[', f);
    // Slots may be skipped below, so the comma depends on whether something has been written, not
    // on the position in the walk. If the first slot is skipped, the array still does not begin
    // with a comma.
    bool any = false;
    for (uint64_t q = r.total - m; q < r.total; ++q) {
        const FnEntryRecord &e = r.records[q & (kFnEntryCap - 1)];
        // A slot is shared by numbers one capacity apart. If the emulator thread laps the walk,
        // the slot for q already holds q + kFnEntryCap, and printing it would put a newer call
        // among the old ones.
        if (e.seq != q)
            continue;
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u}",
                     any ? "," : "", e.seq, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.frame);
        any = true;
    }
    std::fputc(']', f);
}

// ---- Shared emitters ----

void append_word_array(char *buf, size_t size, size_t *pos, const uint32_t *words, uint32_t count)
{
    *pos = put(buf, size, *pos, "[");
    for (uint32_t i = 0; i < count; ++i) {
        // An element takes at most 13 characters: a comma, two quotes, 0x and eight digits. With
        // more than 16 bytes left, the element, the closing bracket and the terminating zero fit.
        // Words after the stop are dropped without a mark.
        if (*pos + 16 >= size)
            break;
        *pos = put(buf, size, *pos, "%s\"0x%08X\"", i ? "," : "", words[i]);
    }
    *pos = put(buf, size, *pos, "]");
}

size_t append_restore_entry(char *buf, size_t pos, size_t size, const RestoreRecord &e, bool first)
{
    // The append helper makes the same test; returning here saves gathering the long argument list
    // for a full buffer.
    if (pos >= size)
        return pos;
    // A record that does not fit is cut in the middle. A returned position of size - 1 means the
    // buffer is full, so a caller has to keep room of its own for whatever closes its reply.
    return put(buf, size, pos,
               "%s{\"seq\":%" PRIu64 ",\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
               "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
               "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\","
               "\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
               "\"in_exc\":%u}",
               first ? "" : ",", e.seq, e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc, e.func, e.store_pc,
               e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.sr, e.epc, e.istat, e.imask,
               e.frame, e.in_exc);
}

size_t append_thread_entry(char *buf, size_t pos, size_t size, const ThreadRecord &e, bool first)
{
    if (pos >= size)
        return pos;
    // Arguments must follow the placeholders one for one. The format attribute on the append
    // helper lets the compiler check their types, but two swapped 32-bit fields would pass that
    // check and be printed under each other's keys.
    return put(buf, size, pos,
               "%s{\"seq\":%" PRIu64 ",\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
               "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\",\"target_pc\":\"0x%08X\","
               "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
               "\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\",\"saved_a1\":\"0x%08X\","
               "\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\",\"saved_s1\":\"0x%08X\","
               "\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\",\"saved_ra\":\"0x%08X\","
               "\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
               "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
               "\"in_exc\":%u}",
               first ? "" : ",", e.seq, e.kind, thread_kind_name(e.kind), e.current_tcb, e.target_tcb, e.current_state,
               e.target_state, e.current_ptr, e.target_pc, e.func, e.store_pc, e.ra, e.sp, e.a0, e.a1, e.a2, e.a3, e.s0,
               e.s1, e.s2, e.s3, e.sr, e.epc, e.saved_a0, e.saved_a1, e.saved_a2, e.saved_a3, e.saved_s0, e.saved_s1,
               e.saved_s2, e.saved_s3, e.saved_sp, e.saved_ra, e.saved_pc, e.saved_sr, e.task_ptr, e.task_state,
               e.task_mode, e.task_submode, e.istat, e.imask, e.frame, e.in_exc);
}

void emit_evcb_snapshot_json(const EvcbRecord &r)
{
    // The object is left open at the entries array and closed by the last send of this function,
    // so nothing else may be sent in between. A tag of 0 prints as "entry", other values as
    // "exit".
    debug_server_send_fmt("{\"seq\":%" PRIu64 ",\"fn_entry_seq\":%" PRIu64 ",\"tag\":\"%s\",\"evcb_base\":\"0x%08X\","
                          "\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\","
                          "\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
                          r.seq, r.fn_entry_seq, r.tag ? "exit" : "entry", r.evcb_base, r.evcb_total_bytes, r.entry_count,
                          r.a0, r.a1, r.v0, r.counter_7514, r.flag_755a, r.flag_75c0, r.frame);
    // The printed entry_count is the recorded one, while the list ends at 32 blocks: a count of 40
    // is reported as 40 with 32 entries after it.
    for (uint32_t i = 0; i < r.entry_count && i < 32; ++i) {
        if (i)
            debug_server_send_line(",");
        // The five words of a block are printed by position, 0 to 4, so the key order here has to
        // follow the order in which the snapshot stores them.
        debug_server_send_fmt("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                              "\"fhandler\":\"0x%08X\"}",
                              i, r.blocks[i][0], r.blocks[i][1], r.blocks[i][2], r.blocks[i][3], r.blocks[i][4]);
    }
    debug_server_send_line("]}");
}

// Defaults are stored first and replaced by the keys that parse, so a key that is absent or
// malformed keeps its default. With total = 1,500,000 the default range is 451,424 to 1,500,000;
// below 1,048,576 it starts at 0.
void fn_dump_parse(const DebugRequest &req, uint64_t total, uint64_t *seq_lo, uint64_t *seq_hi, uint32_t *addr_lo,
                   uint32_t *addr_hi, uint32_t *count)
{
    *seq_lo = total >= 1048576 ? total - 1048576 : 0;
    *seq_hi = total;
    *addr_lo = 0;
    *addr_hi = 0xFFFFFFFFu;
    int64_t v = 0;
    // The unsigned reader: a negative bound is taken as not given (strtoull wrapped it to a huge one).
    uint64_t seq = 0;
    if (debug_request_u64(req, "seq_lo", &seq))
        *seq_lo = seq;
    if (debug_request_u64(req, "seq_hi", &seq))
        *seq_hi = seq;
    // Without address keys the range spans the full 32-bit space and so excludes no function.
    uint32_t a = 0;
    if (debug_request_hex32(req, "addr_lo", &a) == kDebugArgOk)
        *addr_lo = a;
    if (debug_request_hex32(req, "addr_hi", &a) == kDebugArgOk)
        *addr_hi = a;
    // The clamp is done in 64 bits before narrowing: -5 becomes 1 and 5000 becomes 2048, and
    // 4294967296 also becomes 2048 instead of turning into 0 in the cast.
    int64_t c = 256;
    if (debug_request_int(req, "count", &v) == kDebugArgOk)
        c = v;
    *count = uint32_t(c < 1 ? 1 : c > 2048 ? 2048 : c);
}
