// debug_commands: the server's own command families: ping and quit, and the frame, register and
// memory commands (frame counter, fingerprints, the per-frame access record, the CPU registers,
// guest memory through the bus). Also the device sources the recorders read. Emulator thread.
#include "debug/debug_commands.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "debug/crash_trace.h"
#include "debug/debug_history.h"
#include "debug/recorders.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"

namespace {

// ---- Device sources (inert until start-up fills them) ----

void inert_display_info(DebugDisplayInfo *out) { *out = DebugDisplayInfo{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; }
// Returning 0 tells capture_display that nothing was copied, so the ring slot stays marked as not
// valid.
int inert_copy_vram(uint16_t *, int32_t) { return 0; }
uint16_t inert_u16() { return 0; }
void inert_sio_freeze_diag(int32_t *pending, int32_t *countdown, uint16_t *stat, uint16_t *ctrl, int32_t *card_busy)
{
    *pending = 0;
    *countdown = 0;
    *stat = 0;
    *ctrl = 0;
    *card_busy = 0;
}
uint32_t inert_u32() { return 0; }
int inert_mdec_recently_active(uint32_t) { return 0; }

// Without the host's loop there is no orderly road but the core's own: its main loop returns.
void inert_request_quit(const char *origin, int)
{
    // The origin is stored before the return is requested, so it is already on record when the run
    // starts to end. Only the pointer's text matters to the report, so callers pass a literal that
    // lives for the whole run.
    psx_crash_trace_set_exit_origin(origin);
    psx_request_return_to_lobby();
}
uint32_t inert_note(uint32_t) { return 0; }
uint32_t inert_note_tagged(uint32_t, uint32_t) { return 0; }
void inert_pad_slot(int, DebugPadSlot *out) { *out = DebugPadSlot{0xFFFF, 0, 0, {128, 128, 128, 128}, {0, 0, 0}, 0}; }

// The entries are matched to the members of DebugMachineSources by position. Several neighbours
// share one signature (three inert_u16, runs of inert_u32), so a member inserted or moved in the
// struct can shift them without a compile error; change both together.
const DebugMachineSources kInertSources = {inert_display_info,
                                           inert_copy_vram,
                                           inert_u16,
                                           inert_u16,
                                           inert_u16,
                                           inert_sio_freeze_diag,
                                           inert_u32,
                                           inert_u32,
                                           inert_mdec_recently_active,
                                           inert_u32,
                                           inert_request_quit,
                                           inert_note,
                                           inert_note_tagged,
                                           inert_note,
                                           inert_u32,
                                           inert_pad_slot,
                                           inert_u32,
                                           inert_u32,
                                           inert_u32};
// Starts as a copy of the inert table, so the recorder and the handlers can call through a member
// without a null test, even before start-up has supplied real sources.
DebugMachineSources s_sources = kInertSources;

// ---- Server family ----

void handle_ping(const DebugRequest &req)
{
    uint32_t unique = 0;
    trace_unknown_unique(&unique);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"dispatch_miss_total\":%" PRIu64
                          ",\"dispatch_miss_unique\":%u,\"segment_miss_total\":%" PRIu64 "}",
                          debug_request_id(req), s_frame_count, trace_unknown().total, unique, psx_segment_miss_total());
}

void handle_quit(const DebugRequest &req)
{
    // The order matters to the client: the answer is sent first, and the quit request then lets
    // the poll running this command end the process with status 0 once the reply is out.
    debug_server_send_ok(debug_request_id(req));
    debug_server_request_quit();
}

const DebugCommand kServerCommands[] = {
    {"ping", handle_ping},
    {"quit", handle_quit},
};

// ---- Frame, register and memory family ----

const char *access_kind_name(uint8_t kind)
{
    // The index is the kind number that the hooks in debug_history.cpp pass to record_access: 0
    // RAM store, 1 scratchpad store, 2 I/O write, 3 I/O read, 4 watched RAM read. A new kind needs
    // a name here and a higher bound in the next line.
    static const char *const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    return kind < 5 ? names[kind] : "?";
}

// Zero and negative counts become 1, so a request is never refused for its count. With max 4000:
// -5 gives 1, 1500 stays 1500 and 9000 gives 4000.
int64_t clamp_count(int64_t v, int64_t max) { return v < 2 ? 1 : v > max ? max : v; }

void handle_frame(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"game_started\":%d}", debug_request_id(req),
                          s_frame_count, fntrace_is_game_started() ? 1 : 0);
}

void handle_frame_fingerprint(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    int64_t reset = 0;
    // A non-zero reset_on_load turns the request into an arming call: no entries are returned and
    // the other keys are ignored. The restart itself happens at the next savestate load, in
    // debug_server_note_savestate_loaded.
    if (debug_request_int(req, "reset_on_load", &reset) == kDebugArgOk && reset != 0) {
        debug_fingerprint_arm_reset_on_load();
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
        return;
    }
    // A negative frame_lo or frame_hi means no bound on that side. Both bounds are inclusive, so
    // lo 100 with hi 102 lets three frame numbers through.
    int64_t count = 1024, lo = -1, hi = -1;
    debug_request_int(req, "count", &count);
    debug_request_int(req, "frame_lo", &lo);
    debug_request_int(req, "frame_hi", &hi);
    count = clamp_count(count, kFingerprintEntries);
    const uint64_t total = debug_fingerprint_total();
    // The total keeps growing after the ring is full, so it is capped here to the number of
    // entries that can still be read.
    const uint32_t available = uint32_t(total < kFingerprintEntries ? total : kFingerprintEntries);
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) +
                      ",\"available\":" + std::to_string(available) + ",\"entries\":[";
    const FrameFingerprintEntry *ring = debug_fingerprint_ring();
    // Until the ring has filled, the oldest entry sits in slot 0. Afterwards the head, the slot to
    // be overwritten next, holds the oldest one: three writes after the ring filled, the head is 3
    // and the walk starts at slot 3.
    const uint32_t first = total < kFingerprintEntries ? 0 : debug_fingerprint_head();
    int64_t printed = 0;
    // Ten digits for the frame and full-width 64-bit fields come to fewer than 300 characters, so
    // an entry is not cut and the JSON stays well formed. Recheck this size when adding a field.
    char buf[400];
    for (uint32_t k = 0; ring && k < available && printed < count; ++k) {
        // Wrapping with a mask works only while kFingerprintEntries is a power of two.
        const FrameFingerprintEntry &e = ring[(first + k) & (kFingerprintEntries - 1)];
        const int32_t f = int32_t(e.frame);
        // Entries outside the bounds are skipped without using up the count. The walk runs from
        // oldest to newest, so a small count returns the oldest matches; a client that wants
        // recent frames has to set frame_lo.
        if ((lo >= 0 && f < lo) || (hi >= 0 && f > hi))
            continue;
        std::snprintf(buf, sizeof buf,
                      "%s{\"frame\":%u,\"wr\":\"0x%016" PRIx64 "\",\"pc\":\"0x%016" PRIx64 "\",\"wc\":%" PRIu64
                      ",\"ws\":%" PRIu64 ",\"mmio\":\"0x%016" PRIx64 "\",\"mc\":%" PRIu64 ",\"sp\":\"0x%016" PRIx64
                      "\",\"sc\":%" PRIu64 ",\"qc\":%" PRIu64 ",\"cyc\":%" PRIu64 "}",
                      printed ? "," : "", e.frame, e.wr, e.pc, e.wc, e.ws, e.mmio, e.mc, e.sp, e.sc, e.qc, e.cyc);
        out += buf;
        ++printed;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_record_frame(const DebugRequest &req)
{
    int64_t frame = -1;
    // A missing frame is accepted: frame is then still -1, and arming with it switches the access
    // record off. A value that cannot be read as a number is refused before the present record is
    // disturbed.
    if (debug_request_int(req, "frame", &frame) == kDebugArgBad)
        return debug_server_send_error(debug_request_id(req), "bad frame");
    // Arming sets the record's counters back to zero, so a client must fetch an earlier record
    // before it arms the next one.
    debug_frame_record_arm(frame);
    // The reply reads the armed frame back, so any negative request shows as -1. The current frame
    // lets the client see whether it was in time: accesses are kept only while the counter equals
    // the armed frame, and a frame already passed catches nothing.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%" PRId64 ",\"cur_frame\":%u}", debug_request_id(req),
                          debug_frame_record_frame(), s_frame_count);
}

void handle_record_frame_dump(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    // A negative kind selects all kinds; 0 to 4 select one of those listed in access_kind_name.
    int64_t offset = 0, count = 1500, kind = -1;
    debug_request_int(req, "offset", &offset);
    debug_request_int(req, "count", &count);
    debug_request_int(req, "kind", &kind);
    offset = offset < 0 ? 0 : offset;
    count = clamp_count(count, 4000);
    const uint32_t total = debug_frame_record_count();
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" +
                      std::to_string(debug_frame_record_frame()) + ",\"total\":" + std::to_string(total) +
                      ",\"overflow\":" + std::to_string(debug_frame_record_overflow()) +
                      ",\"offset\":" + std::to_string(offset) + ",\"entries\":[";
    const FrameAccessRecord *rec = debug_frame_record_entries();
    int64_t printed = 0;
    char buf[200];
    // The offset counts records of all kinds, not matches. With kinds 0, 3, 0, 3, 3 and a request
    // for kind 3, offset 0 and count 2, the entries printed have i 1 and 3; the next page then
    // starts at offset 4, one past the last i. The pointer is null until a frame has been armed.
    for (int64_t i = offset; rec && i < int64_t(total) && printed < count; ++i) {
        const FrameAccessRecord &e = rec[i];
        if (kind >= 0 && e.kind != kind)
            continue;
        std::snprintf(buf, sizeof buf,
                      "%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                      "\"cyc\":%" PRIu64 "}",
                      printed ? "," : "", int(i), access_kind_name(e.kind), e.addr, e.value, e.pc, e.ra, e.cycle);
        out += buf;
        ++printed;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_record_reads_dump(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    int64_t offset = 0, count = 1500;
    debug_request_int(req, "offset", &offset);
    debug_request_int(req, "count", &count);
    offset = offset < 1 ? 0 : offset;
    count = clamp_count(count, 4000);
    // The total covers all kinds of access, so it can be larger than the number of reads that
    // paging will deliver.
    const uint32_t total = debug_frame_record_count();
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" +
                      std::to_string(debug_frame_record_frame()) + ",\"total\":" + std::to_string(total) +
                      ",\"offset\":" + std::to_string(offset) + ",\"entries\":[";
    const FrameAccessRecord *rec = debug_frame_record_entries();
    // Here the offset counts I/O reads alone, unlike in record_frame_dump. With kinds 0, 3, 0, 3,
    // 3, offset 1 and count 1, the first read is passed over and the entry with i 3 is printed; i
    // remains the index in the whole record.
    int64_t ordinal = 0, printed = 0;
    char buf[160];
    for (uint32_t i = 0; rec && i < total && printed < count; ++i) {
        // Kind 3 is the I/O read. Watched RAM reads are kind 4 and are reached through
        // record_frame_dump.
        if (rec[i].kind != 3)
            continue;
        // The ordinal advances for skipped reads too; otherwise the offset would never be used up.
        if (ordinal++ < offset)
            continue;
        std::snprintf(buf, sizeof buf, "%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                      printed ? "," : "", i, rec[i].addr, rec[i].value, rec[i].pc);
        out += buf;
        ++printed;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_get_registers(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    // The pointer is tested because the server can be asked for registers while no CPU state is
    // attached.
    const CPUState *cpu = debug_cpu_ptr;
    if (!cpu)
        return debug_server_send_error(id, "no cpu");
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" + std::to_string(s_frame_count) +
                      ",\"gpr\":[";
    char buf[64];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(buf, sizeof buf, "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
        out += buf;
    }
    char tail[320];
    // In the MIPS system coprocessor, registers 12, 13 and 14 are the status, cause and exception
    // return address. The interrupt status and mask are globals of the core, not members of the
    // CPU state.
    std::snprintf(tail, sizeof tail,
                  "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
                  "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                  cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], i_stat, i_mask, cpu->pc);
    out += tail;
    debug_server_send_line(out);
}

void handle_read_ram(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    uint32_t addr = 0;
    const DebugArg a = debug_request_hex32(req, "addr", &addr);
    if (a != kDebugArgOk)
        return debug_server_send_error(id, a == kDebugArgAbsent ? "missing addr" : "bad addr");
    int64_t len = 1;
    // A missing len is allowed and reads a single byte; an unreadable one is an error.
    if (debug_request_int(req, "len", &len) == kDebugArgBad)
        return debug_server_send_error(id, "bad len");
    // One read is at most the whole RAM: a bound every request is held to.
    len = len < 2 ? 1 : len > int64_t(g_psx_ram_size) ? int64_t(g_psx_ram_size) : len;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two hex digits, and the extra 96 covers the head, so the string need not
    // grow while a large read is appended.
    out.reserve(size_t(len) * 2 + 96);
    char head[96];
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, int(len));
    out += head;
    // The limit on len bounds the amount of work, not the addresses: a range that starts near the
    // end of RAM simply carries on past it, and the 32-bit sum wraps to 0 after 0xFFFFFFFF.
    for (int64_t i = 0; i < len; ++i) {
        // The mask keeps both digit indexes within 0 to 15. A byte 0x3F is sent as 3f, in
        // ascending address order.
        const uint32_t b = psx_read_byte(addr + uint32_t(i)) & 0xFF;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    out += "\"}";
    debug_server_send_line(out);
}

void handle_write_ram(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    uint32_t addr = 0, val = 0;
    const DebugArg a = debug_request_hex32(req, "addr", &addr);
    if (a != kDebugArgOk)
        return debug_server_send_error(id, a == kDebugArgAbsent ? "missing addr" : "bad addr");
    const DebugArg v = debug_request_hex32(req, "val", &val);
    if (v != kDebugArgOk)
        return debug_server_send_error(id, v == kDebugArgAbsent ? "missing val" : "bad val");
    // One byte is written per request. Higher bits of val are dropped, so 0x1234 stores 0x34.
    psx_host_write_byte(addr, val & 0xFF);
    debug_server_send_ok(id);
}

// The name dump_ram is a second entry for the read_ram handler, with the same keys, limit and
// reply.
const DebugCommand kMemoryCommands[] = {
    {"frame", handle_frame},
    {"frame_fingerprint", handle_frame_fingerprint},
    {"record_frame", handle_record_frame},
    {"record_frame_dump", handle_record_frame_dump},
    {"record_reads_dump", handle_record_reads_dump},
    {"get_registers", handle_get_registers},
    {"read_ram", handle_read_ram},
    {"dump_ram", handle_read_ram},
    {"write_ram", handle_write_ram},
};

// The row count is taken from the array itself, so adding a command to the table is enough to have
// it included.
const DebugCommandFamily kServerFamily = {"server", kServerCommands,
                                          uint32_t(sizeof kServerCommands / sizeof kServerCommands[0])};
const DebugCommandFamily kMemoryFamily = {"frame, registers and memory", kMemoryCommands,
                                          uint32_t(sizeof kMemoryCommands / sizeof kMemoryCommands[0])};

} // namespace

const DebugCommandFamily *debug_server_family() { return &kServerFamily; }

const DebugCommandFamily *debug_memory_family() { return &kMemoryFamily; }

void debug_set_machine_sources(const DebugMachineSources *sources)
{
    psx_port_set(s_sources, sources, kInertSources);
}

// Returns a reference to the table itself, not a copy, so a caller that keeps the reference also
// sees sources set later.
const DebugMachineSources &debug_machine_sources() { return s_sources; }
