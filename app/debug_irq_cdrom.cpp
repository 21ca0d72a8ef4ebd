// debug_irq_cdrom: what a game that waits for the hardware is waiting on: pending and masked
// interrupts, how VBlanks are raised and delivered, the cycles to each device's next interrupt, the
// root counters, and the CD-ROM drive's state, last sector and its command, sector and event
// histories. Only the three clear commands change anything. Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "devices/cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

namespace {

// Appends two lowercase digits per byte, high half first, so 0xA5 becomes "a5". With n at 0
// nothing is added and the pointer is not read.
void hex_bytes(std::string &out, const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// "pending" is the AND of the two interrupt registers: i_stat 0x05 with i_mask 0x04 gives 0x04, so
// the source in bit 0 is raised but masked. For the CPU to take it, IEc (bit 0 of the status
// register) and IM2 (bit 10) must be set too, which is why they are split out beside it.
void handle_irq_state(const DebugRequest &req)
{
    // Register 12 of coprocessor 0 is the status register. Without a CPU pointer it is reported as
    // 0, so IEc, IM2 and BEV then read 0 as well.
    const uint32_t sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
                          debug_request_id(req), i_stat, i_mask, i_stat & i_mask, sr, sr & 1u, (sr >> 10) & 1u,
                          (sr >> 22) & 1u, dma_get_dpcr(), dma_get_dicr());
}

// The reply holds counts, not a rate: a client asks twice and compares. Raised and delivered are
// separate counters, so a growing gap between them shows VBlanks that were raised without reaching
// the game. The timing values alongside give the scale for cycle figures.
void handle_vblank_rate(const DebugRequest &req)
{
    uint64_t pollhack = 0;
    int32_t dmin = 0, dmax = 0;
    uint32_t dcnt = 0;
    gpu_get_vblank_diag(&pollhack, &dmin, &dmax, &dcnt);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%" PRIu64 ",\"delivered\":%" PRIu64
                          ",\"pollhack_raise\":%" PRIu64 ",\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u,"
                          "\"video_standard\":\"%s\",\"vblank_cycles\":%u,\"hblank_cycles\":%u,\"lines_per_frame\":%u,"
                          "\"video_standard_changes\":%u}",
                          debug_request_id(req), g_vblank_raise_count, g_vblank_deliver_count, pollhack, dmin, dmax, dcnt,
                          psx_video_timing_is_pal() ? "PAL" : "NTSC", g_psx_vblank_cycles, g_psx_hblank_cycles,
                          g_psx_lines_per_frame, psx_video_timing_generation());
}

void handle_cycles_to_next_event(const DebugRequest &req)
{
    // One copy of the mask serves all four device queries and the reply, so the figures can be
    // compared with each other. cycles_to_next_event takes no mask from here and works out its own
    // answer.
    const uint32_t mask = i_mask;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
                          "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          debug_request_id(req), i_stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask),
                          cdrom_cycles_to_irq(mask), dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

// The snapshot fills all five arrays in one call, one element per channel, so they must keep three
// elements each. Its argument order is counter, mode, target, toggle, frac, which differs from the
// order of declaration here.
void handle_timers_state(const DebugRequest &req)
{
    uint16_t counter[3], target[3];
    uint32_t mode[3], toggle[3], frac[3];
    timers_get_snapshot(counter, mode, target, toggle, frac);
    std::string out = debug_reply_head(req);
    out += ",\"timers\":[";
    for (int c = 0; c < 3; ++c)
        debug_reply_append(out, "%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}",
                           c ? "," : "", c, counter[c], mode[c], target[c], int32_t(toggle[c]), frac[c]);
    // This closes the array and also the object that debug_reply_head opened. Handlers that build
    // on that head must write the final brace themselves.
    out += "]}";
    debug_server_send_line(out);
}

// All fields come from one snapshot, so the two appends below describe the same moment. Some JSON
// names differ from the snapshot's: "phase" is pending_armed, "int1_pending_now" is
// dataready_waiting and "sector_available" is fifo_has_data.
void handle_cdrom_state(const DebugRequest &req)
{
    CdromDebugSnapshot d{};
    cdrom_debug_snapshot(&d);
    // A countdown that has run past zero is shown as 0, so -12 cycles reads as no delay left.
    // read_delay gets no such treatment and can appear negative.
    const int32_t delay = d.pending_cycles < 0 ? 0 : d.pending_cycles;
    std::string out = debug_reply_head(req);
    // This half ends in a comma and the next begins with a key, so neither can be moved or dropped
    // alone. The two read_hold fields are constants in the format text, not readings.
    debug_reply_append(out,
                       ",\"seq\":%" PRIu64 ",\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
                       "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,"
                       "\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,"
                       "\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,"
                       "\"read_hold_cycles\":0,\"read_hold_events\":0,",
                       d.trace_seq, d.has_disc, d.index, d.status, d.request, d.irq_enable, d.irq_flag, d.mode,
                       d.param_count, d.response_read, d.response_count, d.fifo_has_data, d.fifo_pos, d.fifo_size,
                       d.reading, d.read_min, d.read_sec, d.read_sect, d.read_cmd, d.read_delay);
    debug_reply_append(out,
                       "\"int1_pended\":%" PRIu64 ",\"int1_lost\":%" PRIu64 ",\"int1_pending_now\":%u,"
                       "\"accel_consumer_waits\":%" PRIu64 ",\"accel_consumer_wait_cycles\":%" PRIu64 ",\"ring_starved\":%" PRIu64
                       ",\"ring_dropped\":%" PRIu64 ",\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,"
                       "\"seek_msf\":[%u,%u,%u],\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
                       "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
                       "\"i_stat\":\"0x%08X\"}",
                       d.int1_pended, d.int1_lost, d.dataready_waiting, d.accel_waits, d.accel_wait_cycles, d.ring_starved,
                       d.ring_dropped, d.filter_file, d.filter_channel, d.muted, d.seek_min, d.seek_sec, d.seek_sect,
                       d.pending_cmd, d.pending_active, delay, d.pending_armed, d.last_lba, d.last_size, d.last_frame,
                       d.last_mode, d.last_raw, d.i_stat);
    debug_server_send_line(out);
}

void handle_cdrom_sector_dump(const DebugRequest &req)
{
    int64_t offset = debug_request_int_or(req, "offset", 0);
    // The offset is brought into 0..0x7FFFFFFF before it is narrowed to int, so a negative one
    // starts at the first byte and a huge one cannot wrap round to a small one.
    offset = offset < 0 ? 0 : offset > 0x7FFFFFFF ? 0x7FFFFFFF : offset;
    const int64_t len = debug_request_count(req, "len", 128, 2340);
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    CdromLastSectorInfo info{};
    // The return value is the number of bytes copied, and zero or less is taken as none. The
    // reply's "len" is that number and not the length asked for, and only those bytes are printed,
    // so the zero filling of the rest of the vector never shows.
    const int n = cdrom_debug_copy_last_sector(int(offset), int(len), bytes.data(), &info);
    const int copied = n > 0 ? n : 0;
    std::string out = debug_reply_head(req);
    // "current" is the read position in the sector buffer, and available means bytes are left in
    // it: position 2048 of size 2048 gives 0. "last" describes the last sector and is the one the
    // hex bytes belong to.
    debug_reply_append(out,
                       ",\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,\"size\":%d,"
                       "\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%d,\"hex\":\"",
                       info.fifo_pos < info.fifo_size && info.fifo_size > 0 ? 1 : 0, info.fifo_pos, info.fifo_size,
                       info.last_lba, info.last_size, info.last_frame, info.last_mode, info.raw, int(offset), copied);
    hex_bytes(out, bytes.data(), size_t(copied));
    out += "\"}";
    debug_server_send_line(out);
}

// The newest-first walk of the two histories: a filter searches the whole retained ring.
template <typename Record, typename Match, typename Print>
void history_reply(const DebugRequest &req, uint64_t total, const Record *ring, uint32_t cap, int64_t count,
                   size_t reserve, Match match, Print print)
{
    // Sequence numbers count up from 0 and the ring keeps the last cap of them. With total 1000
    // and a cap of 256, records 744 to 999 are the ones that can remain; before the ring fills,
    // oldest is 0.
    const uint64_t oldest = total > cap ? total - cap : 0;
    // The size limit grows with the number of entries asked for: 64 entries at 760 bytes give 64 *
    // 760 + 256 - 760 = 48136. It is tested before an entry is printed, so the last one may run
    // past it, and a reply can stop short of count. "emitted" tells how many came.
    const size_t budget = size_t(count) * reserve + 256 - reserve;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", total, oldest);
    int emitted = 0;
    // A null ring or a total of 0 skips the loop and yields an empty list. Only printed entries
    // count towards the limit, so a narrow filter can walk back to oldest.
    for (uint64_t k = 0; ring && k < total - oldest && emitted < count && out.size() < budget; ++k) {
        const uint64_t seq = total - 1 - k;
        const Record &e = ring[seq % cap];
        // A slot whose own number differs from the one sought does not hold that record, and is
        // passed over rather than shown under the wrong number.
        if (e.seq != seq || !match(e))
            continue;
        // The comma waits until a record has passed the filter, so skipped records leave no stray
        // commas in the JSON.
        if (emitted++)
            out += ",";
        print(out, e);
    }
    debug_reply_append(out, "],\"emitted\":%d}", emitted);
    debug_server_send_line(out);
}

// The lba is read by the hex parser, unlike the decimal "lba" that the replies print. If it is
// missing or cannot be read, the filter is off and every retained record matches.
void handle_cdrom_sector_history(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 64, kCdromSectorHistorySize);
    uint32_t lba = 0;
    const bool by_lba = debug_request_hex32(req, "lba", &lba) == kDebugArgOk;
    const CdromSectorRecord *ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    history_reply(
        req, total, ring, kCdromSectorHistorySize, count, 760,
        [&](const CdromSectorRecord &e) { return !by_lba || uint32_t(e.lba) == lba; },
        [](std::string &out, const CdromSectorRecord &e) {
            // The captured length is capped at the size of the record's own array, so the dump
            // cannot read beyond it. bytes_len is this capped number, and the hex text is twice as
            // long.
            const uint32_t n = e.captured < sizeof e.bytes ? e.captured : sizeof e.bytes;
            debug_reply_append(out,
                               "{\"seq\":%" PRIu64 ",\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                               "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                               "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":0,"
                               "\"bytes_len\":%u,\"hex\":\"",
                               e.seq, e.lba, e.length, e.frame, e.mode, e.raw_ok, e.raw_mode, e.file, e.channel, e.submode,
                               e.coding, e.delivered, e.realtime_audio, n);
            hex_bytes(out, e.bytes, n);
            out += "\"}";
        });
}

// Records are filtered by frame, both ends included: frame_lo 100 with frame_hi 120 keeps 100 and
// 120. A missing or negative bound leaves that side open.
void handle_cdrom_command_history(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 128, kCdromCommandHistorySize);
    const int64_t lo = debug_request_int_or(req, "frame_lo", -1), hi = debug_request_int_or(req, "frame_hi", -1);
    const CdromCommandRecord *ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    history_reply(
        req, total, ring, kCdromCommandHistorySize, count, 800,
        [&](const CdromCommandRecord &e) {
            // The sign must be tested before the cast, since -1 as uint64_t is the largest value
            // and as a lower bound would reject every record.
            return (lo < 0 || e.frame >= uint64_t(lo)) && (hi < 0 || e.frame <= uint64_t(hi));
        },
        [](std::string &out, const CdromCommandRecord &e) {
            const char *kind = e.kind == 'C' ? "exec" : e.kind == 'Q' ? "queued" : "unknown";
            debug_reply_append(out, "{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\","
                                    "\"param_count\":%u,\"params\":[",
                               e.seq, e.cycle, e.frame, kind, e.cmd, e.param_count);
            // param_count is printed as recorded, but at most 16 parameters are listed, so the
            // array can be shorter than the count says.
            for (uint32_t i = 0; i < e.param_count && i < 16; ++i)
                debug_reply_append(out, "%s\"0x%02X\"", i ? "," : "", e.params[i]);
            debug_reply_append(out,
                               "],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                               "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
                               "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,"
                               "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"response\":[",
                               e.status, e.request, e.irq_enable, e.irq_flag, e.mode, e.seek_min, e.seek_sec, e.seek_sect,
                               e.read_min, e.read_sec, e.read_sect, e.read_cmd, e.reading, e.pending_cmd, e.pending_active,
                               e.queued_cmd, e.queued_flag, e.func, e.store_pc, e.i_stat);
            // Responses are also cut at 16. Their count is not printed, so a client has only the
            // array's length to go by.
            for (uint32_t i = 0; i < e.response_count && i < 16; ++i)
                debug_reply_append(out, "%s\"0x%02X\"", i ? "," : "", e.response[i]);
            out += "]}";
        });
}

// Codes are case-sensitive: 'S' is a sector and 's' a skipped one, 'D' is DMA and 'd' a CD audio
// sector. A new code needs a case here or it shows as "unknown". The names are string literals, so
// callers can keep the pointer.
const char *trace_kind_name(uint8_t code)
{
    switch (code) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

// Unlike history_reply, this lists records oldest first and picks its window before filtering. The
// frame bounds only thin out the newest count records, so matches further back appear only when
// the client raises count.
void handle_cdrom_trace_dump(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 256, kCdromTraceSize);
    const int64_t lo = debug_request_int_or(req, "frame_lo", -1), hi = debug_request_int_or(req, "frame_hi", -1);
    const CdromTraceRecord *ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    const uint64_t oldest = total > kCdromTraceSize ? total - kCdromTraceSize : 0;
    // Starts count records before the end, but not before oldest. With total 1000 and count 256
    // that is 744; with total 100 it is 0. Comparing total with count first keeps the unsigned
    // subtraction from wrapping.
    const uint64_t start = total > uint64_t(count) && total - uint64_t(count) > oldest ? total - uint64_t(count) : oldest;
    // 256 entries allow 256 * 640 - 384 = 163456 bytes, and the comparison stops a tiny count from
    // wrapping below zero. As the walk runs forward, reaching the limit drops the newest entries,
    // not the oldest.
    const size_t budget = size_t(count) * 640 > 384 ? size_t(count) * 640 - 384 : 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", total, oldest);
    int emitted = 0;
    for (uint64_t seq = start; ring && seq < total && out.size() < budget; ++seq) {
        const CdromTraceRecord &e = ring[seq % kCdromTraceSize];
        // The same slot check as in history_reply, joined with the frame bounds; a negative bound
        // is tested before its cast and so filters nothing.
        if (e.seq != seq || (lo >= 0 && e.frame < uint64_t(lo)) || (hi >= 0 && e.frame > uint64_t(hi)))
            continue;
        // The post-increment picks the separator and counts the entry in one step: the first sees
        // 0 and gets no comma. No other argument uses emitted, so the order in which arguments are
        // evaluated does not matter.
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,"
                           "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,"
                           "\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                           "\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,"
                           "\"sector_pos\":%d,\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,"
                           "\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                           emitted++ ? "," : "", e.seq, trace_kind_name(e.code), uint32_t(e.a), uint32_t(e.b), e.extra,
                           e.func, e.store_pc, e.frame, e.i_stat, e.index, e.status, e.request, e.irq_enable, e.irq_flag,
                           e.mode, e.param_count, e.response_read, e.response_count, e.fifo_has_data, e.fifo_pos,
                           e.fifo_size, e.pending_cmd, e.pending_active, e.pending_cycles, e.reading, e.read_cmd,
                           e.read_delay);
    }
    debug_reply_append(out, "],\"emitted\":%d}", emitted);
    debug_server_send_line(out);
}

// Each history has its own clear command, so emptying this one leaves the commands and the event
// trace in place for comparison.
void handle_cdrom_sector_history_clear(const DebugRequest &req)
{
    cdrom_debug_clear_sector_history();
    debug_reply_ok(req);
}

void handle_cdrom_command_history_clear(const DebugRequest &req)
{
    cdrom_debug_clear_command_history();
    debug_reply_ok(req);
}

void handle_cdrom_trace_clear(const DebugRequest &req)
{
    cdrom_debug_clear_trace();
    debug_reply_ok(req);
}

// The strings are what clients send, so renaming one breaks existing scripts even though the code
// still builds.
const DebugCommand kIrqCdromCommands[] = {
    {"irq_state", handle_irq_state},
    {"vblank_rate", handle_vblank_rate},
    {"cycles_to_next_event", handle_cycles_to_next_event},
    {"timers_state", handle_timers_state},
    {"cdrom_state", handle_cdrom_state},
    {"cdrom_sector_dump", handle_cdrom_sector_dump},
    {"cdrom_sector_history", handle_cdrom_sector_history},
    {"cdrom_sector_history_clear", handle_cdrom_sector_history_clear},
    {"cdrom_command_history", handle_cdrom_command_history},
    {"cdrom_command_history_clear", handle_cdrom_command_history_clear},
    {"cdrom_trace_dump", handle_cdrom_trace_dump},
    {"cdrom_trace_clear", handle_cdrom_trace_clear},
};

// kIrqCdromCommands must stay a true array with its rows in view here, because sizeof on a pointer
// would give a wrong count.
const DebugCommandFamily kIrqCdromFamily = {"interrupts, timers and CD-ROM", kIrqCdromCommands,
                                            uint32_t(sizeof kIrqCdromCommands / sizeof kIrqCdromCommands[0])};

} // namespace

// The rest of the code sits in an unnamed namespace, so this function is the one way in for other
// code.
const DebugCommandFamily *debug_irq_cdrom_family() { return &kIrqCdromFamily; }
