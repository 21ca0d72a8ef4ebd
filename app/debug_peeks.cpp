// debug_peeks: what is in guest memory and VRAM now, whether the OpenGL copy of VRAM agrees with the
// CPU copy, and what the renderer and the presenter did lately: guest words read through the bus (with
// the side effects a guest load would have), VRAM words, the GL coherency and present rings, the host
// present ring, the GPU timeline, GL surface words and the whole GL-against-CPU comparison. Emulator
// thread.
#include <SDL.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/debug_families.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "host/present_ring.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/psx_abi.h"

namespace {

// The cast makes the argument match %llu on platforms where uint64_t is unsigned long and not
// unsigned long long.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// Answers with consecutive 32-bit words from addr upward, four bytes apart. A missing or
// unreadable addr ends the request before any guest load happens.
void handle_mem_words(const DebugRequest &req)
{
    uint32_t addr = 0;
    // A quoted address is hexadecimal (0x optional); a bare number is its own value.
    if (debug_request_hex32(req, "addr", &addr) != kDebugArgOk)
        return debug_reply_error(req, "missing addr");
    const int64_t count = debug_request_count(req, "count", 16, 256);
    std::string s;
    debug_reply_append(s, ",\"addr\":\"0x%08X\",\"words\":[", addr);
    // The address is summed in 32 bits, so a run reaching past 0xFFFFFFFF continues at 0. For addr
    // 0x80010000 the fourth word (i = 3) comes from 0x8001000C.
    for (int64_t i = 0; i < count; ++i)
        debug_reply_append(s, "%s\"0x%08X\"", i ? "," : "", psx_read_word(addr + uint32_t(i) * 4));
    s += "]";
    debug_reply_object(req, s);
}

// A rectangle of VRAM words as lower-case hex, row by row; the clamps of the peek commands.
struct PeekRect {
    // Signed and wide, so a negative origin survives until the handler decides what to do with it.
    int64_t x, y, w, h;
};

// Only w and h get a limit here, which bounds a reply to 128 * 128 = 16384 words. x and y are
// passed on as given, so each caller has to do its own range check against the 1024 by 512 VRAM.
PeekRect peek_rect(const DebugRequest &req)
{
    return PeekRect{debug_request_int_or(req, "x", 0), debug_request_int_or(req, "y", 0),
                    debug_request_count(req, "w", 8, 128), debug_request_count(req, "h", 1, 128)};
}

// Accepts a rectangle hanging over the edge of VRAM and pads it, where handle_gl_fbo_peek refuses
// one.
void handle_vram_peek(const DebugRequest &req)
{
    const PeekRect r = peek_rect(req);
    std::string hex;
    // Four hex digits per word: the default 8 by 1 rectangle needs 32 characters.
    hex.reserve(size_t(r.w * r.h * 4));
    for (int64_t row = 0; row < r.h; ++row)
        for (int64_t col = 0; col < r.w; ++col) {
            const int64_t x = r.x + col, y = r.y + row;
            // Cells outside VRAM print as 0000 and do not wrap round, so the word at (col, row)
            // starts at digit 4 * (row * w + col) whatever the origin. With x = 1020 and w = 8,
            // the first four words are real and the last four are padding.
            const bool inside = x >= 0 && x < 1024 && y >= 0 && y < 512;
            // The casts to unsigned are evaluated only when inside holds, so a negative coordinate
            // does not reach gpu_vram_peek as a huge one.
            debug_reply_append(hex, "%04x", inside ? gpu_vram_peek(uint32_t(x), uint32_t(y)) : 0u);
        }
    std::string s;
    debug_reply_append(s, ",\"x\":%lld,\"y\":%lld,\"w\":%lld,\"h\":%lld,\"hex\":\"", static_cast<long long>(r.x),
                       static_cast<long long>(r.y), static_cast<long long>(r.w), static_cast<long long>(r.h));
    s += hex + "\"";
    debug_reply_object(req, s);
}

// The first sequence number of a window of the newest n records.
uint64_t window_start(uint64_t total, int64_t n) { return total > uint64_t(n) ? total - uint64_t(n) : 0; }

void handle_gl_coh_ring(const DebugRequest &req)
{
    // Indexed by the event's kind number, so the order is fixed by the renderer's numbering. The
    // bound of 11 in the loop has to change together with the length of this table.
    static const char *const kKinds[] = {"?",       "flush", "fill",    "copy_src", "copy", "draw",
                                         "pack",    "ensure", "present", "upload",   "peek", "diff"};
    // A negative frame_min, the default, turns the frame filter off.
    const int64_t n = debug_request_count(req, "n", 200, 8192), frame_min = debug_request_int_or(req, "frame_min", -1);
    const uint64_t total = gl_renderer_coh_total();
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"events\":[", u(total));
    bool first = true;
    // With total 1000 and n 200 this walks 800 to 999, oldest first. The frame filter works inside
    // that window, so the reply can hold fewer than n events even if older ones would match.
    for (uint64_t seq = window_start(total, n); seq < total; ++seq) {
        GlCohEvent e{};
        if (!gl_renderer_coh_get(seq, &e) || (frame_min >= 0 && int64_t(e.frame) < frame_min))
            continue;
        debug_reply_append(s, "%s[%llu,%u,\"%s\",%u,%u,%u,%u]", first ? "" : ",", u(seq), e.frame,
                           e.kind <= 11 ? kKinds[e.kind] : "?", e.x0, e.y0, e.x1, e.y1);
        // Cleared only once a record is printed: testing seq instead would leave a leading comma
        // whenever the first records are skipped.
        first = false;
    }
    s += "]";
    debug_reply_object(req, s);
}

// Same walk as the coherency ring, without a frame filter. now_ms is SDL's millisecond counter at
// the time of the reply.
void handle_gl_present_ring(const DebugRequest &req)
{
    static const char *const kPaths[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
    const int64_t n = debug_request_count(req, "n", 300, 4096);
    const uint64_t total = gl_renderer_pres_total();
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"now_ms\":%u,\"events\":[", u(total), uint32_t(SDL_GetTicks()));
    bool first = true;
    for (uint64_t seq = window_start(total, n); seq < total; ++seq) {
        GlPresentRecord r{};
        if (!gl_renderer_pres_get(seq, &r))
            continue;
        // Rows carry no keys, so readers depend on position: the two rectangles are source then
        // destination, and source_sampled travels as the fourth element of the last array, behind
        // the source colour.
        debug_reply_append(s, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
                           first ? "" : ",", u(seq), r.frame, r.path <= 5 ? kPaths[r.path] : "?", r.ticks, r.src[0],
                           r.src[1], r.src[2], r.src[3], r.dst[0], r.dst[1], r.dst[2], r.dst[3], r.drawable_rgb[0],
                           r.drawable_rgb[1], r.drawable_rgb[2], r.gl_error, r.source_rgb[0], r.source_rgb[1],
                           r.source_rgb[2], r.source_sampled);
        first = false;
    }
    s += "]";
    debug_reply_object(req, s);
}

void handle_present_ring(const DebugRequest &req)
{
    static const char *const kKinds[] = {"blank", "native43", "wide", "canonical"};
    const int64_t n = debug_request_count(req, "n", 300, 4096);
    const uint64_t total = present_ring_total();
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"events\":[", u(total));
    bool first = true;
    for (uint64_t seq = window_start(total, n); seq < total; ++seq) {
        PresentRingEntry e{};
        if (!present_ring_get(seq, &e))
            continue;
        // The literal 0 fills the ninth column. Dropping it would shift frames_since_tag and the
        // four columns after it for anyone reading by position.
        debug_reply_append(s, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u,%u]", first ? "" : ",", u(seq), e.frame,
                           e.kind <= 3 ? kKinds[e.kind] : "?", e.presented_width, e.width, e.height, e.game_mode,
                           e.native_43, e.frames_since_tag, e.nw_offset, e.gte_verts, e.ovh_prims, e.backdrop_fresh);
        first = false;
    }
    s += "]";
    debug_reply_object(req, s);
}

// Prints the events of a frame range, by default the newest eight frames. It first finds the
// oldest and newest readable records, then scans the span oldest first, so when a limit stops it
// the earliest matching events are the ones kept.
void handle_gpu_timeline(const DebugRequest &req)
{
    constexpr uint64_t kCapacity = 32768;
    // One limit is on events, the other on text. The text size is tested before an event is
    // appended, so the reply can exceed kMaxText by the last event and the closing members.
    constexpr size_t kMaxEvents = 4096, kMaxText = 327807;
    const uint64_t total = gpu_timeline_total();
    GpuTimelineEntry newest{}, oldest{};
    // The total > 0 test has to come first, since total - 1 would wrap to the largest sequence
    // number on an empty ring.
    const bool any = total > 0 && gpu_timeline_get(total - 1, &newest);
    const uint64_t first_seq = total > kCapacity ? total - kCapacity : 0;
    // The body is empty because the condition does the work: it steps over unreadable records and
    // stops as soon as one has been stored in oldest.
    if (any)
        for (uint64_t seq = first_seq; seq < total && !gpu_timeline_get(seq, &oldest); ++seq) {
        }
    const int64_t to = debug_request_int_or(req, "to", any ? int64_t(newest.frame) : 0);
    // Both ends are inclusive. If the newest frame is 100 the default range is 93 to 100; if it is
    // 3, from becomes -4 and is raised to 0. A negative to therefore ends in the error below.
    int64_t from = debug_request_int_or(req, "from", to - 7);
    from = from < 0 ? 0 : from;
    if (to < from)
        return debug_reply_error(req, "to < from");
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"frames\":[%u,%u],\"events\":[", u(total), any ? oldest.frame : 0u,
                       any ? newest.frame : 0u);
    size_t printed = 0;
    for (uint64_t seq = first_seq; seq < total && printed < kMaxEvents && s.size() <= kMaxText; ++seq) {
        GpuTimelineEntry e{};
        // Frame numbers are read as signed, so one with its top bit set turns negative and falls
        // below from, which is at least 0.
        if (!gpu_timeline_get(seq, &e) || int64_t(int32_t(e.frame)) < from || int64_t(int32_t(e.frame)) > to)
            continue;
        debug_reply_append(s, "%s[%llu,%llu,%u,\"%s\",%u,%u]", printed ? "," : "", u(seq), u(e.cycle), e.frame,
                           gpu_timeline_kind_name(e.kind), e.a, e.b);
        ++printed;
    }
    debug_reply_append(s, "],\"truncated\":%s", printed >= kMaxEvents ? "true" : "false");
    debug_reply_object(req, s);
}

void handle_gl_fbo_peek(const DebugRequest &req)
{
    const PeekRect r = peek_rect(req);
    std::vector<uint16_t> words(size_t(r.w * r.h));
    // Tested before the renderer is called, so the narrowing to int32_t below cannot change a
    // value. For w = 8, x = 1016 is the last origin that fits.
    const bool fits = r.x >= 0 && r.y >= 0 && r.x + r.w <= 1024 && r.y + r.h <= 512;
    if (!fits || !gl_renderer_fbo_peek(int32_t(r.x), int32_t(r.y), int32_t(r.w), int32_t(r.h), words.data()))
        return debug_reply_error(req, "GL pipeline inactive or rect out of range");
    int32_t newer = 0, up[5] = {}, pack[5] = {};
    // Queried after the peek has run, so the reply gives the state as the peek left it.
    gl_renderer_diag(&newer, up, pack);
    std::string s;
    debug_reply_append(s,
                       ",\"x\":%lld,\"y\":%lld,\"w\":%lld,\"h\":%lld,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
                       "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
                       static_cast<long long>(r.x), static_cast<long long>(r.y), static_cast<long long>(r.w),
                       static_cast<long long>(r.h), newer, up[0], up[1], up[2], up[3], up[4], pack[0], pack[1], pack[2],
                       pack[3], pack[4]);
    for (uint16_t w : words)
        debug_reply_append(s, "%04x", w);
    s += "\"";
    debug_reply_object(req, s);
}

// Compares the whole surface and replies with the mismatch count, its bounding box and up to eight
// sample positions with both values.
void handle_gl_vram_diff(const DebugRequest &req)
{
    uint32_t count = 0;
    int32_t box[4] = {}, pos[16] = {};
    uint16_t values[16] = {};
    // The result is one more than the number of samples: 0 or less means no pipeline, 1 means no
    // samples, 4 means three.
    const int n = gl_renderer_vram_diff(&count, box, pos, values);
    if (n <= 0)
        return debug_reply_error(req, "GL pipeline inactive");
    int32_t newer = 0;
    gl_renderer_diag(&newer, nullptr, nullptr);
    std::string s;
    debug_reply_append(s, ",\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[", count,
                       box[0], box[1], box[2], box[3], newer);
    // Each sample takes two entries of pos and two of values, so the 16-entry arrays hold eight.
    // The cap of 8 and the array sizes belong together.
    for (int i = 0; i < n - 1 && i < 8; ++i)
        debug_reply_append(s, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", pos[i * 2], pos[i * 2 + 1],
                           values[i * 2], values[i * 2 + 1]);
    s += "]";
    debug_reply_object(req, s);
}

const DebugCommand kCommands[] = {
    {"mem_words", handle_mem_words},         {"vram_peek", handle_vram_peek},
    {"gl_coh_ring", handle_gl_coh_ring},     {"gl_present_ring", handle_gl_present_ring},
    {"present_ring", handle_present_ring},   {"gpu_timeline", handle_gpu_timeline},
    {"gl_fbo_peek", handle_gl_fbo_peek},     {"gl_vram_diff", handle_gl_vram_diff},
};

// The count is taken from the array itself, so a new row in kCommands is picked up without another
// edit.
const DebugCommandFamily kFamily = {"memory, VRAM and GL peeks, renderer rings", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// The only name here visible to other sources. The family has static storage, so the pointer stays
// valid while the program runs.
const DebugCommandFamily *debug_peek_family() { return &kFamily; }
