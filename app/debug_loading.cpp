// debug_loading: how the game loads from the disc and how to steer it: the log of sectors delivered
// by DMA, the multi-disc roster with disc swapping (refused while the drive is busy unless forced)
// and lid reinsertion, the accelerated-read rate and bursts, the interrupt overwrite counters, the
// drive's timing statistics, the host frame's turbo loads and turbo audio sink, and the load
// transitions. (The event ring commands are the trace family's.) Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <string>

#include "audio/sdl_audio.h"
#include "debug/debug_server.h"
#include "devices/cdrom/cdrom.h"
#include "host/fast_forward.h"
#include "host/host_video.h"
#include "host/present_ring.h"
#include "runtime/core/dma.h"
#include "runtime/core/fntrace.h"

namespace {

// Prints the newest part of the DMA log from oldest to newest. tail limits the window before the
// sector filters run, and max_entries limits the rows printed after them, so the reply's count is
// the size of the window and can be larger than the number of entries that follow.
void handle_cd_read_log(const DebugRequest &req)
{
    const int64_t tail = debug_request_int_or(req, "tail", 256), lba_lo = debug_request_int_or(req, "lba_lo", -1);
    const int64_t max_entries = debug_request_int_or(req, "max_entries", 65536);
    int64_t lba_hi = -1;
    debug_request_int(req, "lba_hi", &lba_hi);
    const uint32_t total = cd_dma_log_get_total();
    // The window never reaches back more than 65536 entries. With total 70000 and the default tail
    // of 256, count is 256 and the loop reads entries 69744 to 69999; a negative tail leaves the
    // window at its full 65536.
    uint64_t count = total < 65536u ? total : 65536u;
    if (tail >= 0 && uint64_t(tail) < count)
        count = uint64_t(tail);
    // lba_hi compares unsigned: a negative or absent bound sets no upper limit.
    const uint32_t hi = lba_hi < 0 ? 0xFFFFFFFFu : uint32_t(lba_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", debug_request_id(req), total,
                          int(count));
    int64_t printed = 0;
    for (uint64_t k = 0; k < count && printed < max_entries; ++k) {
        // Starting at -1 means that an entry the getter leaves unwritten is dropped by the lba < 0
        // test below instead of being printed as sector 0.
        int32_t lba = -1;
        uint32_t dest = 0, size = 0;
        cd_dma_log_get_entry(uint32_t(total - count + k), &lba, &dest, &size);
        // The sign test comes first, so the cast for the upper bound only sees numbers from 0 up.
        // The default lba_lo of -1 lets every such sector through.
        if (lba < 0 || lba < lba_lo || uint32_t(lba) > hi)
            continue;
        // printed++ gives 0 for the first row only, which puts the comma before each later row
        // however many entries the filters skip in between.
        debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", printed++ ? "," : "", lba, dest, size);
    }
    debug_server_send_line("]}\n");
}

// Shared by the listing and the swap. The caller's select has already run when this body starts,
// so selected, has_disc and the sector and track counts describe the state after the swap, while
// ok carries its result.
void send_roster(const DebugRequest &req, bool ok)
{
    const int count = cdrom_disc_roster_count();
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":" + (ok ? "true" : "false");
    debug_reply_append(out, ",\"count\":%d,\"selected\":%d,\"discs\":[", count, cdrom_disc_selected());
    // Disc numbers start at 1, here and in the n argument of disc_select, which leaves 0 free to
    // mean "list only".
    for (int n = 1; n <= count; ++n) {
        const char *path = cdrom_disc_roster_path(n);
        // A null path prints as an empty string. The cut to 2047 bytes is made before quoting, so
        // it cannot split an escape sequence and break the JSON.
        out += (n > 1 ? "," : "") + debug_json_quote(std::string(path ? path : "").substr(0, 2047));
    }
    debug_reply_append(out, "],\"has_disc\":%s,\"sectors\":%u,\"tracks\":%d}", cdrom_has_disc() ? "true" : "false",
                       cdrom_mounted_sector_count(), cdrom_mounted_track_count());
    debug_server_send_line(out);
}

// With n absent or 0 this only lists the roster, and it does so even while the drive is busy
// because that return comes before the busy test. An empty roster is an error for both uses.
void handle_disc_select(const DebugRequest &req)
{
    const int count = cdrom_disc_roster_count();
    if (count <= 0)
        return debug_reply_error(req, "no multi-disc roster registered");
    const int64_t n = debug_request_int_or(req, "n", 0);
    if (n == 0)
        return send_roster(req, true);
    // A swap while the drive streams or answers would pull the disc from under the read.
    if (debug_request_flag(req, "force") != 1 && cdrom_disc_busy()) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"count\":%d,\"selected\":%d,\"error\":\"disc busy (active "
                              "read/transition); add force:true to override\"}",
                              debug_request_id(req), count, cdrom_disc_selected());
        return;
    }
    // The range test short-circuits, so a number outside 1..count never reaches cdrom_disc_select
    // and int(n) cannot lose bits. With three discs, n=4 changes nothing and the reply is ok:false
    // with the unchanged roster.
    send_roster(req, n > 0 && n <= count && cdrom_disc_select(int(n)) != 0);
}

void handle_cd_reinsert(const DebugRequest &req)
{
    debug_force_cd_reinsert();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"has_disc\":%s}", debug_request_id(req), cdrom_has_disc() ? "true" : "false");
}

// Only a positive n changes the rate, held to 4096 at most, so 5000 stores 4096. Zero, a negative
// number or no argument just asks. The reply reads the rate back from the drive code instead of
// echoing the request.
void handle_cdrom_instant_rate(const DebugRequest &req)
{
    const int64_t n = debug_request_int_or(req, "n", 0);
    if (n > 0)
        cdrom_set_instant_rate(n > 4096 ? 4096 : int(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", debug_request_id(req),
                          cdrom_get_instant_rate());
}

void handle_cd_overwrite(const DebugRequest &req)
{
    // The drive never replaces an unacknowledged interrupt, so nothing counts an overwrite.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
                          "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n",
                          debug_request_id(req));
}

void handle_cdrom_bursts(const DebugRequest &req)
{
    // The limit given for count equals the size of bursts, and the same count is passed on as the
    // capacity, so the two 128s have to change together.
    const int64_t count = debug_request_count(req, "count", 32, 128);
    CdromBurstRecord bursts[128];
    const int n = cdrom_get_bursts(bursts, int(count));
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", cdrom_get_burst_total(),
                       cdrom_get_instant_rate());
    debug_server_send_line(out);
    for (int i = 0; i < n; ++i) {
        const CdromBurstRecord &b = bursts[i];
        // Both end frames belong to the burst, hence the + 1: first 100 and last 104 make 5
        // frames. The ms value is a plain difference, so a burst that starts and ends on one tick
        // shows 0.
        debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%" PRIu64 ",\"sectors\":%u,"
                              "\"rate\":%u,\"divisor\":%u}",
                              i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                              b.last_tick_ms - b.first_tick_ms, b.sectors, uint32_t(b.rate), uint32_t(b.divisor));
    }
    debug_server_send_line("]}\n");
}

// The reset is done before the statistics are read, so a request with reset=1 gets the figures as
// they stand after it, not the ones it threw away.
void handle_cdrom_timing(const DebugRequest &req)
{
    if (debug_request_int_or(req, "reset", 0) == 1)
        cdrom_timing_reset();
    char members[2048] = {};
    cdrom_timing_stats_json(members, sizeof members);
    // members holds bare JSON members without braces. The comma is added only when there is text,
    // which keeps the reply valid when the buffer stays empty.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}\n", debug_request_id(req), members[0] ? "," : "", members);
}

// The default of -1 turns a request without n into a query; any number other than 0 or 1 is
// ignored in the same way, and the reply then shows the unchanged setting.
void handle_turbo_loads(const DebugRequest &req)
{
    const int64_t n = debug_request_int_or(req, "n", -1);
    if (n == 0 || n == 1)
        host_video_state().turbo_loads_enabled = int32_t(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%" PRIu64
                          "}\n",
                          debug_request_id(req), host_video_state().turbo_loads_enabled, cdrom_load_in_progress(),
                          fntrace_is_game_started(), fast_forward_turbo_frames());
}

void handle_turbo_audio_sink(const DebugRequest &req)
{
    const int64_t n = debug_request_int_or(req, "n", -1);
    if (n == 0 || n == 1)
        host_video_state().turbo_audio_sink_enabled = int32_t(n);
    // enabled is the stored setting, while active is asked of the fast-forward code, so the two
    // can differ.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%" PRIu64 "}\n",
                          debug_request_id(req), host_video_state().turbo_audio_sink_enabled, fast_forward_audio_sink_active(),
                          sdl_audio_sink_frames());
}

void handle_load_transitions(const DebugRequest &req)
{
    const uint64_t count = uint64_t(debug_request_count(req, "count", 128, kLoadTransitionRingSize));
    const uint64_t total = load_transition_total(), n = count < total ? count : total;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"edges\":[", total);
    debug_server_send_line(out);
    int printed = 0;
    // Sequence numbers run up to total - 1. With total 1000 and count 128 the loop covers 872 to
    // 999, oldest first; n is never above total, so the subtraction cannot wrap.
    for (uint64_t seq = total - n; seq < total; ++seq) {
        LoadTransitionEntry e{};
        // An entry that can't be fetched is left out, so seq may have gaps in the reply.
        if (!load_transition_get(seq, &e))
            continue;
        debug_server_send_fmt("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                              "\"load_run\":%u}",
                              printed++ ? "," : "", seq, e.frame, e.ticks_ms, e.data_read, e.loading, e.turbo, e.run);
    }
    debug_server_send_line("]}\n");
}

const DebugCommand kLoadingCommands[] = {
    {"cd_read_log", handle_cd_read_log},
    {"disc_select", handle_disc_select},
    {"cd_reinsert", handle_cd_reinsert},
    {"cdrom_instant_rate", handle_cdrom_instant_rate},
    {"cd_overwrite", handle_cd_overwrite},
    {"cdrom_bursts", handle_cdrom_bursts},
    {"cdrom_timing", handle_cdrom_timing},
    {"turbo_loads", handle_turbo_loads},
    {"turbo_audio_sink", handle_turbo_audio_sink},
    {"load_transitions", handle_load_transitions},
};

// The entry count is computed from the table, so a new command needs only its row there.
const DebugCommandFamily kLoadingFamily = {"CD-ROM loading", kLoadingCommands,
                                           uint32_t(sizeof kLoadingCommands / sizeof kLoadingCommands[0])};

} // namespace

const DebugCommandFamily *debug_loading_family() { return &kLoadingFamily; }
