// debug_status: reports on the runtime around the game: the mods' counters, the launch stages'
// timings, the resident disc-file packs, the netplay state (compiled out), the render thread and the
// kernel-bless checks. (The capture mark and the present-image ring are the picture and trace
// families', frame generation's status host/debug_frame_gen's.) Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "mods/mod_runtime.h"
#include "platform/launch_timing.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/kernel_bless.h"
#include "snapshots/netplay.h"

namespace {

// The size of the three parallel arrays in handle_mod_counters and the limit passed to the
// snapshot call. Both must stay the same number, or the snapshot could write past the arrays.
constexpr int kModCounters = 128;
// Counts the characters kept in a name, not those read: dropped characters do not use it up.
constexpr size_t kCounterNameChars = 94;

// Takes one snapshot into fixed arrays and turns it into JSON text. The array closes before
// "overflow" is added, so that total stands beside the list and not inside an entry.
void handle_mod_counters(const DebugRequest &req)
{
    const char *names[kModCounters] = {};
    uint64_t values[kModCounters] = {}, last[kModCounters] = {}, overflow = 0;
    const int used = psx_mod_counters_snapshot(names, values, last, kModCounters, &overflow);
    // The returned count is not used as a loop bound directly: if it were 130, the loop would
    // still stop at 128, the last filled slot of the arrays.
    const int n = used < kModCounters ? used : kModCounters;
    std::string out;
    debug_reply_append(out, ",\"frame\":%" PRIu64 ",\"counters\":[", uint64_t(s_frame_count));
    for (int i = 0; i < n; ++i) {
        // Names are the mods' own texts: control characters, quotes and backslashes are left out.
        std::string name;
        // A null name reads as an empty string and still gets its entry. The unsigned cast below
        // keeps bytes from 0x80 up, such as UTF-8 text, where a signed char would make them
        // negative and drop them as control characters.
        for (const char *c = names[i] ? names[i] : ""; *c && name.size() < kCounterNameChars; ++c)
            if (static_cast<unsigned char>(*c) >= 0x20 && *c != '"' && *c != '\\')
                name += *c;
        debug_reply_append(out, "%s{\"name\":\"%s\",\"count\":%" PRIu64 ",\"last_frame\":%" PRIu64 "}", i ? "," : "",
                           name.c_str(), values[i], last[i]);
    }
    debug_reply_append(out, "],\"overflow\":%" PRIu64, overflow);
    debug_reply_object(req, out);
}

// Unlike mod_counters, this reply starts from debug_reply_head and is sent as a finished line, so
// the handler itself has to write the closing brace.
void handle_host_launch_timings(const DebugRequest &req)
{
    const uint32_t count = uint32_t(debug_request_count(req, "count", 256, VelmorathV4::HostLaunchTimingRing::kEntries));
    std::vector<VelmorathV4::HostLaunchTimingEntry> entries(count);
    uint64_t total = 0, overwritten = 0;
    // The buffer was sized from the same count, so the limit given here and the room in entries
    // agree.
    const uint32_t n = host_launch_timing_snapshot(entries.data(), count, &total, &overwritten);
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":%u,\"total\":%" PRIu64
                       ",\"overwritten\":%" PRIu64 ",\"entries\":[",
                       VelmorathV4::HostLaunchTimingRing::kEntries, total, overwritten);
    for (uint32_t i = 0; i < n; ++i) {
        const VelmorathV4::HostLaunchTimingEntry &e = entries[i];
        const VelmorathV4::HostLaunchTimingRecord &r = e.record;
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"scope_id\":%" PRIu64 ",\"parent_id\":%" PRIu64 ",\"stage\":\"%s\","
                           "\"start_us\":%" PRIu64 ",\"duration_us\":%" PRIu64 ",\"ok\":%u,\"package\":",
                           i ? "," : "", e.write_number, r.scope_id, r.parent_id, host_launch_timing_stage_name(r.stage),
                           r.start_us, r.duration_us, r.ok);
        // A label that fills its whole array has no terminating zero; strnlen stops at the array's
        // size, so nothing behind the field is read. Quoting then escapes the text for JSON.
        out += debug_json_quote(std::string(r.package, strnlen(r.package, sizeof r.package)));
        out += ",\"feature\":" + debug_json_quote(std::string(r.feature, strnlen(r.feature, sizeof r.feature)));
        debug_reply_append(out, ",\"labels_truncated\":%u}", r.labels_truncated);
    }
    out += "]}";
    debug_server_send_line(out);
}

// This build has no resident disc-file packs: the status lists none and the event log is empty.
void handle_resident_status(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"packs\":[]}", debug_request_id(req));
}

void handle_resident_events(const DebugRequest &req)
{
    // A request without a count gets 4096 and passes; only an explicit zero or negative count is
    // refused.
    if (debug_request_int_or(req, "count", 4096) <= 0)
        return debug_reply_error(req, "count must be positive");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":0,\"entries\":[]}", debug_request_id(req));
}

void handle_netplay_status(const DebugRequest &req)
{
    // Only "active" is looked up. The other members are constants, so a client finds every key
    // present.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%d,\"host\":0,\"rollback\":0,\"architecture\":\"off\","
                          "\"max_players\":0,\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\","
                          "\"remote_lead\":0,\"desync\":0,\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}",
                          debug_request_id(req), psx_netplay_active() ? 1 : 0);
}

// The renderer writes its own JSON members into a buffer, and this handler puts them between the
// reply's head and its closing brace.
void handle_render_thread(const DebugRequest &req)
{
    std::string members(4096, '\0');
    const int n = gl_renderer_render_thread_json(members.data(), members.size());
    // Text that does not fit is dropped whole, since cut JSON could not be parsed. With 4096
    // bytes, a length of 4095 is kept, while 4096, zero or a negative result leaves the string
    // empty and the reply says "active":0.
    members.resize(n > 0 && size_t(n) < members.size() ? size_t(n) : 0);
    std::string out = debug_reply_head(req);
    out += members.empty() ? ",\"active\":0" : "," + members;
    out += "}";
    debug_server_send_line(out);
}

void handle_kernel_bless(const DebugRequest &req)
{
    PsxKernelBlessStats k{};
    psx_kernel_bless_stats(&k);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%" PRIu64 ",\"clean\":%" PRIu64 ",\"mismatch\":%" PRIu64
                          ",\"native_hits\":%" PRIu64 ",\"verifies\":%" PRIu64 ",\"invalidations\":%" PRIu64
                          ",\"patch_ranges\":%" PRIu64 ",\"patch_skips\":%" PRIu64 "}",
                          debug_request_id(req), k.entries, k.clean, k.mismatch, k.native_hits, k.verifies, k.invalidations,
                          k.patch_ranges, k.patch_skips);
}

// Pairs each command's name with its handler. A handler not listed here cannot be reached through
// this family.
const DebugCommand kStatusCommands[] = {
    {"mod_counters", handle_mod_counters},
    {"host_launch_timings", handle_host_launch_timings},
    {"resident_status", handle_resident_status},
    {"netplay_status", handle_netplay_status},
    {"resident_events", handle_resident_events},
    {"render_thread", handle_render_thread},
    {"kernel_bless", handle_kernel_bless},
};

// The count is computed from the table, so a new row needs no second edit.
const DebugCommandFamily kStatusFamily = {"status", kStatusCommands,
                                          uint32_t(sizeof kStatusCommands / sizeof kStatusCommands[0])};

} // namespace

// The one name this file exports. It points at a constant with static lifetime, so the caller has
// nothing to free.
const DebugCommandFamily *debug_status_family() { return &kStatusFamily; }
