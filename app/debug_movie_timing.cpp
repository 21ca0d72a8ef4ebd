// debug_movie_timing: for a display-mode problem, a stalled movie or a CD streaming hiccup: the GP1
// write trace, the MDEC's registers and event trace, the movie-skip settings beside the counters that
// show a movie progressing, and the drive's per-sector timing ring. Only mdec_trace_clear changes
// anything. Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "debug/recorders.h"
#include "devices/cdrom/cdrom.h"
#include "host/mod_present.h"
#include "input/sio.h"
#include "movie/mdec.h"
#include "runtime/core/exceptions.h"

namespace {

// Filters the GP1 ring by frame and builds the whole reply in one string. newest decides more than
// the order: when more entries match than count allows, 0 keeps the oldest matches and any other
// value keeps the newest, printed backwards.
void handle_gp1_dump(const DebugRequest &req)
{
    const RingView<MmioRecord> r = trace_gp1();
    if (!r.records)
        return debug_reply_error(req, "gp1 trace not initialized");
    const int64_t lo = debug_request_int_or(req, "frame_lo", 0), hi = debug_request_int_or(req, "frame_hi", INT32_MAX);
    const uint64_t count = uint64_t(debug_request_count(req, "count", 4096, kGp1Cap));
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    // Until the ring has filled, the entries lie in slots 0 to total - 1. After that every slot is
    // in use and head, the next slot to be written, holds the oldest entry.
    const uint64_t available = r.total < kGp1Cap ? r.total : kGp1Cap;
    const uint64_t oldest_slot = r.total < kGp1Cap ? 0 : r.head;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%u,\"entries\":[", r.total, uint32_t(available));
    uint32_t emitted = 0;
    for (uint64_t k = 0; k < available && emitted < count; ++k) {
        // For newest, the walk goes back from the slot before head: with head 5 it reads slot 4,
        // then 3. Adding kGp1Cap before subtracting keeps the unsigned sum from wrapping when head
        // is 0, where the first slot read is kGp1Cap - 1.
        const uint64_t slot = newest ? (uint64_t(r.head) + kGp1Cap - 1 - k) % kGp1Cap : (oldest_slot + k) % kGp1Cap;
        const MmioRecord &e = r.records[slot];
        // Frames and bounds are both compared as signed 32-bit numbers, and both bounds are
        // inclusive, so equal bounds select a single frame.
        if (int64_t(int32_t(e.frame)) < int64_t(int32_t(lo)) || int64_t(int32_t(e.frame)) > int64_t(int32_t(hi)))
            continue;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
                           "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\","
                           "\"epc\":\"0x%08X\",\"frame\":%u}",
                           emitted++ ? "," : "", e.seq, e.value, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0, e.a1, e.sr, e.epc,
                           e.frame);
    }
    // emitted follows the array because the number of matches is known only once the loop has
    // ended. available, sent before it, counts what the ring holds without the filter.
    debug_reply_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out);
}

// Prints a single snapshot of the decoder. trace_total comes from the event counter, which is also
// what mdec_trace uses to place its window.
void handle_mdec_state(const DebugRequest &req)
{
    MdecDebugState m{};
    mdec_debug_get_state(&m);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
                          "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
                          "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
                          "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
                          "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
                          "\"trace_total\":%" PRIu64 "}",
                          debug_request_id(req), m.command, m.expected_halfwords, m.input_count, m.output_size, m.output_pos,
                          m.output_depth, m.output_signed, m.output_bit15, m.busy, m.input_full, m.enable_dma_in,
                          m.enable_dma_out, m.last_status, m.decode_macroblocks, m.decode_blocks, m.decode_stop_reason,
                          m.decode_input_pos, m.decode_input_end, m.dma_in_words, m.dma_out_words, m.dma_read_underflows,
                          mdec_debug_get_event_total());
}

void handle_mdec_trace(const DebugRequest &req)
{
    constexpr uint64_t kRing = 4096;
    const uint64_t total = mdec_debug_get_event_total();
    // The oldest event is worked out from kRing and not asked of the decoder, so kRing has to
    // agree with the size of its ring. A total of 5000 gives 904.
    const uint64_t oldest = total > kRing ? total - kRing : 0;
    // The default window is the last 256 events, 4744 to 5000 for a total of 5000. It is set
    // before the arguments are read, so either bound can be given alone.
    uint64_t seq_lo = total > 256 ? total - 256 : 0, seq_hi = total;
    debug_request_u64(req, "seq_lo", &seq_lo);
    debug_request_u64(req, "seq_hi", &seq_hi);
    // Both bounds are pulled into the range still held, and the reply repeats them as adjusted, so
    // a client can tell when part of its range was already gone.
    seq_hi = seq_hi > total ? total : seq_hi;
    seq_lo = seq_lo < oldest ? oldest : seq_lo;
    const uint32_t count = uint32_t(debug_request_count(req, "count", 256, 4096));
    // The buffer has room for exactly count events and the same count is passed as the copy's
    // capacity, so a wider range is cut there.
    std::vector<MdecTraceEvent> ev(count);
    const uint32_t n = mdec_debug_copy_events(seq_lo, seq_hi, ev.data(), count);
    // Indexed by the event's kind number, so the order must follow the numbers the decoder
    // records. The range test at the lookup keeps a kind above 11 from reading past the twelve
    // names.
    static const char *const kKinds[12] = {"unknown",       "reset",       "ctrl_write",    "cmd_begin",
                                           "cmd_done",      "decode_done", "dma_in_start",  "dma_in_end",
                                           "dma_out_start", "dma_out_end", "output_drained", "read_underflow"};
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64 ",\"entries\":[",
                       total, oldest, seq_lo, seq_hi);
    for (uint32_t i = 0; i < n; ++i) {
        const MdecTraceEvent &e = ev[i];
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
                           "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,"
                           "\"macroblocks\":%u,\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
                           i ? "," : "", e.seq, e.frame, e.kind >= 1 && e.kind <= 11 ? kKinds[e.kind] : "unknown", e.value,
                           e.command, e.input_count, e.expected_halfwords, e.output_size, e.output_pos, e.macroblocks,
                           e.blocks, e.stop_reason, e.underruns);
    }
    debug_reply_append(out, "],\"emitted\":%u}", n);
    debug_server_send_line(out);
}

void handle_mdec_trace_clear(const DebugRequest &req)
{
    mdec_debug_clear();
    debug_reply_ok(req);
}

// Puts the skip settings next to figures from the decoder, the drive and the first pad. They are
// separate reads and say little alone; asking twice and comparing the counters shows whether the
// movie moves.
void handle_fmv_state(const DebugRequest &req)
{
    int enabled = 0, no_xa_hold = 0;
    uint32_t table = 0, movie = 0;
    const char *path = nullptr;
    debug_get_fmv_config(&enabled, &table, &movie, &no_xa_hold, &path);
    MdecDebugState m{};
    mdec_debug_get_state(&m);
    // A missing path is shown as the text (null), since a string can't be built from a null
    // pointer. The cut to 1023 bytes comes before quoting so that no escape is split.
    std::string config = path ? path : "(null)";
    config = config.substr(0, 1023);
    std::string out = debug_reply_head(req);
    out += ",\"config_path\":" + debug_json_quote(config);
    debug_reply_append(out,
                       ",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,\"fmv_skip_total_table\":\"0x%08X\","
                       "\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,\"mdec_decode_macroblocks\":%u,"
                       "\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%u,\"cd_irq_delivered\":%" PRIu64
                       ",\"pad1\":\"0x%04X\"}",
                       enabled, no_xa_hold, table, movie, mdec_get_decode_count(), m.decode_macroblocks, m.dma_out_words,
                       cdrom_xa_stream_active(), cdrom_get_dataready_fires(), g_cdrom_deliver_count, sio_get_pad_buttons());
    debug_server_send_line(out);
}

// tail picks the newest records before the sector filter is applied, so a narrow sector range can
// return far fewer rows than tail, or none. With total 5000 and tail 1024, records 3976 to 4999
// are looked at.
void handle_cdrom_timing_dump(const DebugRequest &req)
{
    const uint64_t tail = uint64_t(debug_request_count(req, "tail", 1024, 4096));
    const int64_t lo = debug_request_int_or(req, "lba_lo", -1), hi = debug_request_int_or(req, "lba_hi", -1);
    const uint64_t total = cdrom_timing_total();
    const uint64_t n = tail < total ? tail : total;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", debug_request_id(req), total);
    int emitted = 0;
    for (uint64_t seq = total - n; seq < total; ++seq) {
        CdromTimingRecord r{};
        if (!cdrom_timing_record(int64_t(seq), &r))
            continue;
        // A negative bound sets no limit on its side. Both bounds are inclusive: 150 for each
        // prints only the records of sector 150.
        if ((lo >= 0 && r.lba < lo) || (hi >= 0 && r.lba > hi))
            continue;
        // Some JSON names differ from the fields behind them: due is scheduled, buffer is actual,
        // irq_arm is int1_set and intc is int1_raised. The last six members unpack flags from bit
        // 0 upwards, so flags 0x13 gives data, dma and irq_armed as 1 and the other three as 0.
        debug_server_send_fmt("%s{\"seq\":%" PRIu64 ",\"lba\":%d,\"frame\":%u,\"due\":%" PRIu64 ",\"buffer\":%" PRIu64
                              ",\"irq_arm\":%" PRIu64 ",\"intc\":%" PRIu64 ",\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,"
                              "\"irq_armed\":%u,\"intc_seen\":%u}",
                              emitted++ ? "," : "", r.seq, r.lba, r.frame, r.scheduled, r.actual, r.int1_set, r.int1_raised,
                              r.flags & 1u, (r.flags >> 1) & 1u, (r.flags >> 2) & 1u, (r.flags >> 3) & 1u, (r.flags >> 4) & 1u,
                              (r.flags >> 5) & 1u);
    }
    debug_server_send_line("]}\n");
}

const DebugCommand kMovieTimingCommands[] = {
    {"cdrom_timing_dump", handle_cdrom_timing_dump},
    {"gp1_dump", handle_gp1_dump},
    {"mdec_state", handle_mdec_state},
    {"mdec_trace", handle_mdec_trace},
    {"fmv_state", handle_fmv_state},
    {"mdec_trace_clear", handle_mdec_trace_clear},
};

// The size is taken from the table itself, so adding or removing a row can't leave the count
// behind.
const DebugCommandFamily kMovieTimingFamily = {"GP1, MDEC, movie and CD timing", kMovieTimingCommands,
                                               uint32_t(sizeof kMovieTimingCommands / sizeof kMovieTimingCommands[0])};

} // namespace

const DebugCommandFamily *debug_movie_timing_family() { return &kMovieTimingFamily; }
