// dma_commands: the debug commands of the DMA controller: the seven channels and the GPU
// ordering-table walks (dma_state), the channel trace and the CD-ROM transfer history. They read
// the controller through its diagnostics (runtime/core/dma.h, gpu_ll.h); only dma_trace_clear
// changes anything. Emulator thread.
#include "debug/debug_commands.h"

#include <cinttypes>
#include <string>

#include "debug/dump_writers.h"
#include "runtime/core/dma.h"
#include "runtime/core/gpu_ll.h"

namespace {

// Record kinds are stored as character codes in an integer. A code without a case prints as
// "unknown", so a new kind needs a case here to be readable in the dump.
const char *trace_kind_name(uint32_t kind)
{
    switch (kind) {
    case 'W':
        return "write";
    case 'S':
        return "start";
    case 'C':
        return "complete";
    default:
        return "unknown";
    }
}

// Takes snapshots of the controller and the ordering-table statistics first, then formats from
// these copies. Both are zeroed beforehand, so a field left unfilled prints as 0.
void handle_dma_state(const DebugRequest &req)
{
    DmaDebugState st{};
    dma_debug_get_state(&st);
    GpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    // The reply's parts that repeat stop short of a 4,096-byte reply, as the fixed buffer did.
    constexpr size_t kRepeatLimit = 3904;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", st.dpcr, st.dicr);
    // Stopping early drops whole channels, not parts of one, because the size is tested between
    // entries.
    for (int c = 0; c < 7 && out.size() < kRepeatLimit; ++c) {
        const DmaDebugChannel &ch = st.ch[c];
        debug_reply_append(out,
                           "%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%d,"
                           "\"remaining_words\":%u,\"cycles_accum\":%u}",
                           c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, ch.busy ? 1 : 0, ch.words, ch.cycles);
    }
    // The reply's field names differ from the structure's: words_last and words_max are filled
    // from last_steps and max_steps, so the argument order is what ties them together.
    debug_reply_append(out,
                       "],\"gpu_ot\":{\"starts\":%" PRIu64 ",\"starts_dropped\":%" PRIu64 ",\"completes\":%" PRIu64
                       ",\"cancels\":%" PRIu64 ",\"nodes_last\":%u,\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,"
                       "\"cycles_last\":%" PRIu64 ",\"cycles_max\":%" PRIu64 ",\"active\":%d},",
                       ot.walks_started, ot.starts_while_running, ot.walks_completed, ot.walks_cancelled, ot.last_nodes,
                       ot.max_nodes, ot.last_steps, ot.max_steps, ot.last_cycles, ot.max_cycles, ot.walk_active ? 1 : 0);
    debug_reply_append(out,
                       "\"gpu_ot_chcr\":{\"reads_total\":%" PRIu64 ",\"reads_in_walk\":%" PRIu64
                       ",\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
                       ot.chcr_reads, ot.chcr_reads_during_walk, ot.cancel_records, ot.initiator_pc);
    const uint32_t n = ot.cancel_records < 8 ? ot.cancel_records : 8;
    for (uint32_t k = 0; k < n && out.size() < kRepeatLimit; ++k) {
        // The cancel ring has eight slots and is printed oldest first. With 11 records, n = 8 and
        // the slots read are 3 to 7 and then 0 to 2, that is records 3 to 10.
        const GpuOtCancelRecord &c = ot.cancels[(ot.cancel_records - n + k) & 7];
        debug_reply_append(out,
                           "%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
                           k ? "," : "", c.store_pc, c.chcr, c.nodes, c.steps, c.cycles, c.polls);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_dma_trace_dump(const DebugRequest &req)
{
    const DmaTraceRecord *ring = nullptr;
    const uint64_t total = dma_debug_get_trace(&ring);
    const uint64_t count = uint64_t(debug_request_count(req, "count", 256, kDmaTraceSize));
    const uint64_t oldest = total > kDmaTraceSize ? total - kDmaTraceSize : 0;
    // total > count is tested first because the unsigned subtraction would wrap otherwise. With
    // total 1000 and count 256 the dump starts at 744; if that record is already overwritten, it
    // starts at the oldest one held.
    const uint64_t start = total > count && total - count > oldest ? total - count : oldest;
    const size_t budget = size_t(count) * 512 - 256;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", total, oldest);
    uint32_t emitted = 0;
    // A null ring ends the loop at once and gives a successful reply with no entries, unlike the
    // function dumps, which answer with an error.
    for (uint64_t seq = start; ring && seq < total && out.size() < budget; ++seq) {
        const DmaTraceRecord &e = ring[seq & (kDmaTraceSize - 1)];
        // A slot whose stored sequence differs does not hold the record sought, so it is left out;
        // "emitted" then tells the client the real number of entries.
        if (e.seq != seq)
            continue;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
                           "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                           "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                           "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                           emitted ? "," : "", e.seq, e.frame, trace_kind_name(e.kind), int32_t(e.channel), e.words, e.madr,
                           e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.istat_before, e.istat_after, e.func,
                           e.store_pc);
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out);
}

void handle_dma_trace_clear(const DebugRequest &req)
{
    dma_debug_clear_trace();
    debug_reply_ok(req);
}

// Lists CD-ROM transfers in ascending order, optionally limited to a range of start frames.
// "newest" moves the starting point and does not reverse the order, unlike in card_mgr_trace.
void handle_dma_cdrom_history(const DebugRequest &req)
{
    const CdromDmaHistoryRecord *ring = nullptr;
    const uint64_t total = dma_debug_get_cdrom_history(&ring);
    const uint64_t count = uint64_t(debug_request_count(req, "count", 256, kCdromDmaHistorySize));
    const int64_t frame_lo = debug_request_int_or(req, "frame_lo", -1), frame_hi = debug_request_int_or(req, "frame_hi", -1);
    const bool newest = debug_request_int_or(req, "newest", 0) != 0;
    const uint64_t oldest = total > kCdromDmaHistorySize ? total - kCdromDmaHistorySize : 0;
    // With total 500, count 100 and nothing overwritten, newest starts at 400 and the default at
    // 0. The start is chosen before the frame filter runs, so newest with a frame range searches
    // just those last 100 records.
    const uint64_t start = newest && count < total && oldest < total - count ? total - count : oldest;
    const size_t budget = size_t(count) * 1152 - 896;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", total, oldest);
    uint32_t emitted = 0;
    for (uint64_t seq = start; ring && seq < total && emitted < count && out.size() < budget; ++seq) {
        const CdromDmaHistoryRecord &e = ring[seq & (kCdromDmaHistorySize - 1)];
        if (e.seq != seq)
            continue;
        // Both bounds are inclusive and compare the start frame: a transfer running from frame 9
        // to 10 is left out by frame_lo = 10. A negative bound means no limit, and testing the
        // sign first keeps it out of the unsigned cast.
        if ((frame_lo >= 0 && e.start_frame < uint64_t(frame_lo)) || (frame_hi >= 0 && e.start_frame > uint64_t(frame_hi)))
            continue;
        // Ends at the "first_words" key with the object still open; the two word arrays and the
        // closing brace below complete it.
        debug_reply_append(
            out,
            "%s{\"seq\":%" PRIu64 ",\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
            "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
            "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
            "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
            "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
            "\"completed\":%u,\"first_words\":",
            emitted ? "," : "", e.seq, e.start_frame, e.end_frame, e.start_addr, e.end_addr, e.words, e.moved, e.bcr, e.chcr,
            e.dpcr, e.dicr_start, e.dicr_end, e.istat_start, e.istat_end, e.func, e.store_pc, e.drive_start.lba,
            e.drive_start.sector_len, e.drive_start.fifo_pos, e.drive_end.fifo_pos, e.drive_start.mode,
            e.drive_start.has_data, e.drive_end.has_data, e.completed);
        // The words kept: the first 16 moved, and the last 16 in their rolling window (slot = word & 15).
        uint32_t first[16], last[16];
        // With fewer than 16 words moved, both lists cover the whole transfer: 5 words moved gives
        // the same five in each.
        const uint32_t nfirst = e.moved < 16 ? e.moved : 16, nlast = nfirst;
        for (uint32_t i = 0; i < nfirst; ++i)
            first[i] = e.first[i];
        // Unrolls the window into transfer order. With 20 words moved, the slots read are 4 to 15
        // and then 0 to 3, which are words 4 to 19.
        for (uint32_t i = 0; i < nlast; ++i)
            last[i] = e.last[(e.moved - nlast + i) & 15];
        char words[16 * 13 + 32];
        size_t pos = 0;
        append_word_array(words, sizeof words, &pos, first, nfirst);
        out.append(words, pos);
        out += ",\"last_words\":";
        // The buffer is used again for the second list, so the position must return to 0, or the
        // append below would repeat the first list.
        pos = 0;
        append_word_array(words, sizeof words, &pos, last, nlast);
        out.append(words, pos);
        out += "}";
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out);
}

// Names the four commands; a handler has to be listed here to be callable from outside.
const DebugCommand kDmaCommands[] = {
    {"dma_state", handle_dma_state},
    {"dma_trace_dump", handle_dma_trace_dump},
    {"dma_trace_clear", handle_dma_trace_clear},
    {"dma_cdrom_history", handle_dma_cdrom_history},
};

const DebugCommandFamily kDmaFamily = {"dma", kDmaCommands, uint32_t(sizeof kDmaCommands / sizeof kDmaCommands[0])};

} // namespace

// Hands out the address of a static table, so the caller must not free it and may keep it.
const DebugCommandFamily *debug_dma_family() { return &kDmaFamily; }
