// debug_profiling: where time and control go and whether translated code still agrees with the
// interpreter: the parity and device trace rings, the switches and counters of the core's
// accelerations (data shards, the VSync-query replacement, idle skipping, lockstep, the execution
// probe), the CD-ROM warm route, and thin wrappers around other reports (game_options is the game
// options' own family). Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "devices/cdrom/cdrom.h"
#include "gpu/vk_renderer.h"
#include "host/frame_telemetry.h"
#include "runtime/core/datashard.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/vsync_query.h"
#include "runtime/core/xprobe.h"
#include "snapshots/parity_trace.h"

namespace {

// A report of another module written into a buffer of its size: what it wrote, or "" for nothing.
template <typename Fn> std::string report(size_t size, Fn fn)
{
    // Zero-filled, so a writer that leaves the buffer alone yields an empty string. The writer's
    // return value is not used: the length is found by looking for the first zero byte, and a
    // 1024-byte buffer with 300 characters written shrinks to 300.
    std::string buf(size, '\0');
    fn(buf.data(), int(size));
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// A switch key given as 0 or 1; other values (and none) leave the switch.
int switch_key(const DebugRequest &req, const char *key)
{
    // The default -1 doubles as the "leave it" answer, so callers need one test, on >= 0. A
    // request with 2 is treated like one without the key.
    const int64_t v = debug_request_int_or(req, key, -1);
    return v == 0 || v == 1 ? int(v) : -1;
}

// Finishes a reply from the opened head and a bare member list, meaning "key":value pairs without
// braces. With no members the comma is left out too, since a trailing one would break the JSON.
// tail goes behind the closing brace.
void members_reply(const DebugRequest &req, const std::string &members, const char *tail = "")
{
    std::string out = debug_reply_head(req);
    if (!members.empty())
        out += "," + members;
    out += "}";
    out += tail;
    debug_server_send_line(out);
}

void handle_data_shards(const DebugRequest &req)
{
    // The switch is applied before the statistics are collected, so the reply already reflects it.
    // Without the key the command is a plain query; the other switch commands here keep the same
    // order.
    if (const int on = switch_key(req, "enable"); on >= 0)
        ds_set_enabled(on);
    members_reply(req, report(1024, ds_stats_json));
}

// Three independent switches: any subset can be given in one request, and those left out keep
// their setting.
void handle_vsync_query_hle(const DebugRequest &req)
{
    if (const int on = switch_key(req, "enable"); on >= 0)
        psx_vsync_query_hle_set_enabled(on);
    if (const int on = switch_key(req, "horizon"); on >= 0)
        psx_vsync_query_hle_set_horizon_enabled(on);
    if (const int on = switch_key(req, "extra"); on >= 0)
        psx_vsync_query_hle_set_extra_horizon_enabled(on);
    members_reply(req, report(512, psx_vsync_query_hle_stats_json));
}

void handle_warm_cd_route(const DebugRequest &req)
{
    if (const int on = switch_key(req, "enable"); on >= 0)
        cdrom_warm_route_set_enabled(on);
    members_reply(req, report(512, cdrom_warm_route_stats_json), "\n");
}

void handle_idle_skip(const DebugRequest &req)
{
    // This switch is a plain global that is written directly; the reply below reads it back
    // together with the skip counters.
    if (const int on = switch_key(req, "enable"); on >= 0)
        g_idle_skip_enabled = on;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%" PRIu64 ",\"cycles_skipped\":%" PRIu64
                          ",\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          debug_request_id(req), g_idle_skip_enabled, g_idle_skip_count, g_idle_skip_cycles,
                          g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

// The compare window and record-only switch of a lockstep check; record_only first, then the window.
void lockstep_keys(const DebugRequest &req, void (*set_window)(uint32_t, uint32_t), void (*set_record_only)(int32_t))
{
    // Unlike switch_key, any value above 0 counts as on, so 5 is passed on as 1. Negative values
    // are ignored along with a missing key.
    const int64_t record_only = debug_request_int_or(req, "record_only", -1);
    if (record_only >= 0)
        set_record_only(int32_t(record_only != 0));
    // The window changes only when both ends are given and not negative; lo alone has no effect.
    const int64_t lo = debug_request_int_or(req, "lo", -1), hi = debug_request_int_or(req, "hi", -1);
    if (lo >= 0 && hi >= 0)
        set_window(uint32_t(lo), uint32_t(hi));
}

// Shares its key handling with handle_lockstep_func; the two differ in the setters passed in, the
// report called and its buffer size.
void handle_lockstep(const DebugRequest &req)
{
    lockstep_keys(req, ls_set_window, ls_set_record_only);
    std::string out = debug_reply_head(req);
    // The report goes in unquoted as the member's value, so ls_get_diverge_json has to write one
    // complete JSON value. The same holds for the other replies built this way.
    out += ",\"lockstep\":" + report(4096, ls_get_diverge_json) + "}";
    debug_server_send_line(out);
}

void handle_lockstep_func(const DebugRequest &req)
{
    lockstep_keys(req, ls_func_set_window, ls_func_set_record_only);
    std::string out = debug_reply_head(req);
    out += ",\"lockstep_func\":" + report(8192, ls_get_func_json) + "}";
    debug_server_send_line(out);
}

void handle_xprobe(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    out += ",\"xprobe\":" + report(56000, dirty_ram_xprobe_json) + "}";
    debug_server_send_line(out);
}

// Arms on each call, whatever keys are present: a missing one is passed as 0, so this cannot serve
// as a query.
void handle_xprobe_arm(const DebugRequest &req)
{
    const int64_t trip = debug_request_int_or(req, "frame_trip", 0), kb = debug_request_int_or(req, "stk_kb", 0),
                  warmup = debug_request_int_or(req, "warmup", 0);
    dirty_ram_xprobe_arm(int32_t(trip), int32_t(kb), int32_t(warmup));
    // Echoes the arguments after narrowing to 32 bits; they are not read back from the probe.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", debug_request_id(req),
                          int32_t(trip), int32_t(kb), int32_t(warmup));
}

// Sets the watch list if targets is given and then lists what is watched, so a call without
// targets is a query.
void handle_xprobe_watch(const DebugRequest &req)
{
    std::string targets;
    // The text may have up to 511 characters. Any result other than kDebugArgOk leaves the present
    // list in place, and the command still answers with it.
    if (debug_request_text(req, "targets", &targets, 511) == kDebugArgOk)
        dirty_ram_xprobe_watch_set(targets.c_str());
    const int32_t n = dirty_ram_xprobe_watch_count();
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"count\":%d,\"watching\":[", n);
    // Bounds the reply's length. An entry with its comma takes 13 characters, so the list can end
    // a little past 744. count still gives the full number, which shows a reader that the list was
    // cut.
    for (int32_t i = 0; i < n && out.size() < 744; ++i) {
        uint32_t t = 0;
        if (dirty_ram_xprobe_watch_get(i, &t))
            debug_reply_append(out, "%s\"0x%08X\"", i ? "," : "", t);
    }
    out += "]";
    if (n == 0)
        out += ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the game "
               "calls; pass targets=0x... to watch\"";
    out += "}";
    debug_server_send_line(out);
}

void handle_parity_ctl(const DebugRequest &req)
{
    // Reset comes before arm, so one request with reset=1 and arm=1 clears the trace and then
    // starts recording. The reply is read after both.
    if (debug_request_int_or(req, "reset", 0) != 0)
        parity_trace_reset();
    if (const int on = switch_key(req, "arm"); on >= 0)
        parity_trace_arm(on);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%" PRIu64 "}\n", debug_request_id(req),
                          parity_trace_is_armed(), parity_trace_is_frozen(), parity_trace_total());
}

// Begins with a comma, so it can only follow an earlier member of an open object. The parameter is
// really a pointer, and the caller must supply six words.
void words_json(std::string &out, const char *key, const uint32_t w[6])
{
    debug_reply_append(out, ",\"%s\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]", key, w[0], w[1],
                       w[2], w[3], w[4], w[5]);
}

// Copies the events out of the ring first and formats them from the copy. With transitions set,
// runs of equal dispatch entries are folded into one.
void handle_parity_dump(const DebugRequest &req)
{
    // Default and ceiling are the same, so a request without count asks for the whole ring.
    const uint32_t count = uint32_t(debug_request_count(req, "count", kParityRingEvents, kParityRingEvents));
    const bool transitions = debug_request_int_or(req, "transitions", 0) != 0;
    std::vector<ParityTraceEvent> ev(count);
    const uint32_t n = parity_trace_get(ev.data(), count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[",
                       parity_trace_total(), parity_trace_is_armed(), parity_trace_is_frozen(), n);
    // A run of dispatch entries with the same epc, state and watched words prints once, as its last.
    const auto same = [](const ParityTraceEvent &a, const ParityTraceEvent &b) {
        // Only kind 0 entries can fold. Sequence number, frame, cycle and the registers other than
        // epc are not compared, so the printed entry shows those of the last one in its run.
        if (a.kind != 0 || b.kind != 0 || a.epc != b.epc || a.state != b.state)
            return false;
        for (int i = 0; i < 6; ++i)
            if (a.w[i] != b.w[i])
                return false;
        return true;
    };
    uint32_t emitted = 0, reps = 1;
    constexpr size_t kLimit = 12580864;
    for (uint32_t i = 0; i < n && out.size() <= kLimit; ++i) {
        const ParityTraceEvent &e = ev[i];
        // Looks ahead one entry: for A A A B, the first two A only raise reps to 3, the third
        // prints with reps 3, and B starts again at 1. The i + 1 < n test guards the read of ev[i
        // + 1] and makes the final entry print.
        if (transitions && i + 1 < n && same(e, ev[i + 1])) {
            ++reps;
            continue;
        }
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"cycle\":%" PRIu64 ",\"reps\":%u,\"kind\":\"%s\","
                           "\"cur_tcb\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\","
                           "\"state\":\"0x%08X\",\"target\":\"0x%08X\"",
                           emitted ? "," : "", e.seq, e.frame, e.cycle, reps, parity_kind_str(e.kind), e.cur_tcb, e.pc, e.ra,
                           e.sp, e.epc, e.state, e.target);
        words_json(out, "w", e.w);
        words_json(out, "wwpc", e.wwpc);
        // The cycles are 64-bit, so they are printed here in decimal; words_json handles 32-bit
        // words only.
        debug_reply_append(out, ",\"wwcy\":[%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "]",
                           e.wwcy[0], e.wwcy[1], e.wwcy[2], e.wwcy[3], e.wwcy[4], e.wwcy[5]);
        debug_reply_append(out, ",\"wwf\":[%u,%u,%u,%u,%u,%u]", e.wwf[0], e.wwf[1], e.wwf[2], e.wwf[3], e.wwf[4], e.wwf[5]);
        words_json(out, "wwt", e.wwt);
        out += "}";
        ++emitted;
        reps = 1;
    }
    // count in the head is what was fetched and emitted what was printed. Unless the size limit
    // stopped the loop, the reps of all entries add up to count.
    debug_reply_append(out, "],\"emitted\":%u}\n", emitted);
    debug_server_send_line(out);
}

// Works like handle_parity_ctl, reset before arm, but on the device trace, whose reply has no
// frozen member.
void handle_devtrace_ctl(const DebugRequest &req)
{
    if (debug_request_int_or(req, "reset", 0) != 0)
        device_trace_reset();
    if (const int on = switch_key(req, "arm"); on >= 0)
        device_trace_arm(on);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%" PRIu64 "}\n", debug_request_id(req),
                          device_trace_is_armed(), device_trace_total());
}

// Fetches up to count events and filters them afterwards, so a narrow cycle window can print few
// events or none while count in the reply is large.
void handle_devtrace_dump(const DebugRequest &req)
{
    const uint32_t count = uint32_t(debug_request_count(req, "count", 65536, 1048576));
    // The starting values admit every cycle below the 64-bit maximum.
    uint64_t cyc_lo = 0, cyc_hi = ~uint64_t(0);
    debug_request_u64(req, "cyc_lo", &cyc_lo);
    debug_request_u64(req, "cyc_hi", &cyc_hi);
    // A negative src, the default, lets all sources through.
    const int64_t src = debug_request_int_or(req, "src", -1);
    std::vector<DeviceTraceEvent> ev(count);
    const uint32_t n = device_trace_get(ev.data(), count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"armed\":%d,\"count\":%u,\"events\":[", device_trace_total(),
                       device_trace_is_armed(), n);
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < n && out.size() <= 12582656; ++i) {
        const DeviceTraceEvent &e = ev[i];
        // The cycle window is half open: with cyc_lo 100 and cyc_hi 200, cycle 100 is printed and
        // 200 is not. Adjacent windows can thus be dumped without duplicates.
        if (e.cycle < cyc_lo || e.cycle >= cyc_hi || (src >= 0 && e.srcn != uint64_t(src)))
            continue;
        // emitted++ does two jobs: its old value is 0 only for the first printed event, which
        // suppresses the comma, and the new value becomes the total given at the end.
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                           emitted++ ? "," : "", e.seq, e.cycle, e.frame, e.srcn, device_source_str(e.srcn), e.detail);
    }
    debug_reply_append(out, "],\"emitted\":%u}\n", emitted);
    debug_server_send_line(out);
}

// Wraps the renderer's own report; its text has to fit in the 48 KiB buffer passed along.
void handle_vk_perf(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    out += ",\"vk_perf\":" + report(48 * 1024, vk_perf_json) + "}";
    debug_server_send_line(out);
}

void handle_stack_profile(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    out += ",\"sp\":" + report(24 * 1024, stack_profile_json) + "}";
    debug_server_send_line(out);
}

// Maps each request name to its handler. The handlers are local to this source, so a new one is
// reachable only through a row here.
const DebugCommand kProfilingCommands[] = {
    {"data_shards", handle_data_shards},
    {"vsync_query_hle", handle_vsync_query_hle},
    {"warm_cd_route", handle_warm_cd_route},
    {"idle_skip", handle_idle_skip},
    {"lockstep", handle_lockstep},
    {"lockstep_func", handle_lockstep_func},
    {"parity_dump", handle_parity_dump},
    {"parity_ctl", handle_parity_ctl},
    {"devtrace_dump", handle_devtrace_dump},
    {"devtrace_ctl", handle_devtrace_ctl},
    {"vk_perf", handle_vk_perf},
    {"stack_profile", handle_stack_profile},
    {"xprobe", handle_xprobe},
    {"xprobe_arm", handle_xprobe_arm},
    {"xprobe_watch", handle_xprobe_watch},
};

const DebugCommandFamily kProfilingFamily = {"profiling and timing", kProfilingCommands,
                                             uint32_t(sizeof kProfilingCommands / sizeof kProfilingCommands[0])};

} // namespace

const DebugCommandFamily *debug_profiling_family() { return &kProfilingFamily; }
