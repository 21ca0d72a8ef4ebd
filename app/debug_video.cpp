// debug_video: the picture pipeline's diagnostics: which renderer runs at which internal resolution
// and why, HD texture replacement (reported, switched and reloaded), dynamic resolution with a check
// that stepping the internal scale leaves the emulated VRAM as it was, what the GPU was told (opcode
// counts, the GP0 ring, upload and read-back histories, the shaded-quad capture) and what the GTE
// computed (registers and its three rings, armed as the diagnostic ring "gte"). Emulator thread.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/debug_families.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/dynres.h"
#include "host/internal_res.h"
#include "host/present_dispatch.h"
#include "movie/fmv_external.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/machine.h"
#include "textures/gpu_hd_textures.h"

namespace {

// The replies print 64-bit values with %llu, but uint64_t is unsigned long on some platforms. The
// cast makes the argument match the format everywhere.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// Any value other than 1 or 2 is reported as software, so a new backend number needs its own case
// here.
const char *backend_name()
{
    const int32_t b = gr_backend();
    return b == 1 ? "opengl" : (b == 2 ? "vulkan" : "software");
}

// Collects the values from several modules first and then prints them in one long format. The
// arguments are matched to the format by position only, so a member added to the text needs its
// argument at the same place in the list.
void handle_video_info(const DebugRequest &req)
{
    int dynamic = 0, level = 0, floor = 0, ceiling = 0;
    psx_dynres_summary(&dynamic, &level, &floor, &ceiling);
    int preset = 0, ref_lines = 0, requested = 0, hidpi = 0, win_w = 0, win_h = 0, px_w = 0, px_h = 0;
    psx_video_resolution_info(&preset, &ref_lines, &requested, &hidpi, &win_w, &win_h, &px_w, &px_h);
    GlScaleInfo si{};
    const int gl = gl_renderer_scale_info(&si);
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    // Start values for the aspect ratio, 4:3, which stand unless the call below overwrites them.
    int32_t num = 4, den = 3;
    gl_renderer_get_display_aspect(&num, &den);
    const int32_t want = fmv_external_want(), shown = fmv_external_shown();
    // Movie frames still owed to the screen. With 120 wanted and 117 shown the lag is 3; it is 0
    // when either number is negative or when the shown frame has caught up.
    const int32_t lag = want >= 0 && shown >= 0 && shown < want ? want - shown : 0;
    const int32_t scale = gr_scale();
    std::string s;
    // Some members are adjusted on the way out: "floor" is 0 while dynamic resolution is off, and
    // "alloc_scale" is 0 without GL scale information. "internal_lines" is scale times display
    // height, so scale 4 and height 240 give 960; a scale below 1 counts as 1 and a negative
    // height as 0.
    debug_reply_append(
        s,
        ",\"post_shader\":%d,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
        "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
        "\"internal_lines\":%u,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
        "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
        "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,"
        "\"display_x\":%u,\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,"
        "\"hires_window_x\":%d,\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,"
        "\"hires_window_grows\":%d,\"hires_window_tiles\":%d,\"hires_window_mib\":%d,\"aspect_num\":%d,"
        "\"aspect_den\":%d,\"fmv_external_available\":%d,\"fmv_external_active\":%d,\"fmv_external\":",
        gl_renderer_post_shader_loaded(), dynamic, level, dynamic ? floor : 0, gl ? si.alloc_scale : 0, backend_name(),
        preset, ref_lines, requested, scale, gr_texture_filter(), uint32_t(std::max(scale, 1) * std::max(di.height, 0)),
        gl ? 1 : 0, si.gl_max_dim, si.gl_max_scale, gl_renderer_get_swap_interval(), si.gl_clamp_reason,
        si.gl_alloc_retries, si.gl_budget_mib, si.fbo_w, si.fbo_h, hidpi, win_w, win_h, px_w, px_h,
        uint32_t(di.display_x), uint32_t(di.display_y), uint32_t(di.width), uint32_t(di.height), si.hr_scale,
        si.windowed, si.hires_window_x, si.hires_window_w, si.hires_fbo_w, si.hires_fbo_h, si.hires_window_grows,
        si.hires_window_tiles, si.hires_window_mib, num, den, fmv_external_available(), fmv_external_active());
    // Free text goes through the JSON quoting rather than through a %s in the format, so quotes
    // inside it cannot break the reply. Null becomes an empty string.
    const char *status = fmv_external_status();
    s += debug_json_quote(status ? status : "");
    debug_reply_append(
        s,
        ",\"fmv_ext_pres\":%llu,\"fmv_nat15_pres\":%llu,\"fmv_natcpu_pres\":%llu,\"fmv_want\":%d,\"fmv_shown\":%d,"
        "\"fmv_lag\":%d,\"cd_busy\":%d",
        u(g_fmv_ext_pres), u(g_fmv_nat15_pres), u(g_fmv_natcpu_pres), want, shown, lag, cdrom_disc_busy());
    debug_reply_object(req, s);
}

// With no argument this only reports. With any of the three it first applies the change and then
// reports through the same code, so the reply to a switch has the same shape as a plain query.
void handle_hd_textures(const DebugRequest &req)
{
    HdTexturesDiag d{};
    gpu_hd_textures_get_diag(&d);
    int64_t replacements = -1, dump = -1, reload = 0;
    // An argument counts as given only when it parses as an integer; otherwise it is handled as if
    // it were absent.
    const bool has_r = debug_request_int(req, "replacements", &replacements) == kDebugArgOk,
               has_d = debug_request_int(req, "dump", &dump) == kDebugArgOk,
               has_l = debug_request_int(req, "reload", &reload) == kDebugArgOk;
    if (has_r || has_d || has_l) {
        // Both switches are checked before anything is changed, so a bad "dump" cannot leave
        // "replacements" already applied. "reload" has no range: any value but 0 asks for one.
        if ((has_r && replacements != 0 && replacements != 1) || (has_d && dump != 0 && dump != 1))
            return debug_reply_error(req, "replacements and dump must be 0 or 1");
        // An own copy of the path, so that the string passed to the configure call does not point
        // into storage that the diagnostics refer to.
        const std::string root = d.root ? d.root : "";
        if (root.empty())
            return debug_reply_error(req, "no texture pack is configured; enable the mod and click Play");
        char err[512] = {};
        // Configuring sets both switches at once, so a "dump" that was not given is filled in from
        // the current state to keep it unchanged. "reload" is looked at only in the other branch.
        if (has_r) {
            if (!gpu_hd_textures_configure(root.c_str(), int(replacements), has_d ? int(dump) : d.dump, err, sizeof err))
                return debug_reply_error(req, err);
        } else {
            // The dump switch comes before the reload, so it stays changed even if the reload
            // fails and the request ends in an error.
            if (has_d)
                gpu_hd_textures_set_dump_enabled(int(dump));
            if (has_l && reload != 0 && !gpu_hd_textures_reload(err, sizeof err))
                return debug_reply_error(req, err);
        }
        // Read again, because the first copy was taken before the change and the reply must show
        // the result.
        gpu_hd_textures_get_diag(&d);
    }
    const bool gl = gr_backend() == 1;
    std::string s = ",\"root\":" + debug_json_quote(d.root ? d.root : "");
    debug_reply_append(s,
                       ",\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%d,\"backend\":\"%s\","
                       "\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
                       "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
                       "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
                       "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
                       "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":",
                       d.active ? "true" : "false", d.replacements ? "true" : "false", d.dump ? "true" : "false",
                       d.format, backend_name(), gl ? "true" : "false", u(d.replacement_count), u(d.draw_queries),
                       u(d.matched_draws), u(d.ready_draws), u(d.applied_draws), u(d.dumped_textures),
                       u(d.pending_dump_sources), u(d.composition_hits), u(d.composition_builds),
                       u(d.composition_pixels), u(d.gl_uploads), u(d.gl_evictions), u(d.decoded_images),
                       u(d.decode_evictions), u(d.decoded_bytes));
    s += debug_json_quote(d.diagnostic ? d.diagnostic : "");
    debug_reply_object(req, s);
}

void handle_dynres(const DebugRequest &req)
{
    char body[2048] = {};
    const int n = psx_dynres_status_json(body, sizeof body);
    // A length equal to the buffer's size or above means the text was cut, and cut JSON must not
    // be sent. 2047 characters are the most that fit beside the terminating zero.
    if (n <= 0 || size_t(n) >= sizeof body)
        return debug_reply_error(req, "dynamic resolution status does not fit");
    // The status text has no leading comma of its own, while members handed to debug_reply_object
    // begin with one.
    debug_reply_object(req, std::string(",") + body);
}

void handle_dynres_force(const DebugRequest &req)
{
    // The start value is outside the accepted range. The upper bound of 1024 also makes the
    // narrowing to int below lossless.
    int64_t scale = -1;
    if (debug_request_int(req, "scale", &scale) != kDebugArgOk || scale < 0 || scale > 1024)
        return debug_reply_error(req, "need scale (0 releases)");
    const int level = psx_dynres_force(int(scale));
    // A negative level is the refusal; zero and above are reported as the level reached.
    if (level < 0)
        return debug_reply_error(req, "dynamic resolution is not on");
    std::string s;
    // "forced" follows the request: 0 for the releasing scale 0, otherwise 1.
    debug_reply_append(s, ",\"level\":%d,\"forced\":%d", level, scale != 0 ? 1 : 0);
    debug_reply_object(req, s);
}

// FNV-1a over every VRAM word (rows 0..511, columns 0..1023), low byte then high byte, after the CPU
// copy caught up with the renderer.
uint64_t vram_hash()
{
    gl_renderer_sync_cpu();
    uint64_t h = 0x14650fb0739d0383ull;
    // Each call walks 524,288 words, one MiB, after a sync with the renderer. handle_dynres_check
    // does this once per step and twice more, so long sequences take noticeable time.
    for (uint32_t y = 0; y < 512; ++y)
        for (uint32_t x = 0; x < 1024; ++x) {
            const uint16_t w = gpu_vram_peek(x, y);
            h = (h ^ (w & 0xFFu)) * 0x100000001b3ull;
            h = (h ^ (w >> 8)) * 0x100000001b3ull;
        }
    return h;
}

// Hashes the VRAM, steps through the scales listed in "seq", hashes again after each step, then
// returns to the first scale and checks once more. The steps are really carried out on the running
// renderer.
void handle_dynres_check(const DebugRequest &req)
{
    std::string seq;
    if (debug_request_text(req, "seq", &seq, 255) != kDebugArgOk || seq.empty())
        return debug_reply_error(req, "need seq");
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    // A ceiling of 1 leaves no other scale to step to, so the check would prove nothing.
    if (st.ceiling <= 1)
        return debug_reply_error(req, "runtime scale steps are not available");
    // Saved now because st is overwritten after every step, and the way back at the end needs the
    // starting scale.
    const int32_t l0 = st.scale;
    const uint64_t hash0 = vram_hash();
    int mismatches = 0;
    std::string steps = "[";
    size_t start = 0;
    bool first = true;
    // Ends after the last token or once the report has grown to 3936 characters; steps beyond that
    // are neither run nor listed.
    while (start <= seq.size() && steps.size() < 3936) {
        const size_t comma = seq.find(',', start);
        const std::string token = seq.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For "2,4" the first comma is at 1, giving token "2" and start 2. The second search finds
        // none, giving "4" and start 4, which is past the size of 3 and ends the loop.
        start = comma == std::string::npos ? seq.size() + 1 : comma + 1;
        char *end = nullptr;
        // Base 0 accepts prefixes: "0x4" is 4 and "010" is octal 8.
        const long to = std::strtol(token.c_str(), &end, 0);
        // Skips empty tokens, as from "2,,4", and tokens with trailing characters or outside 0 to
        // 64. An overflowing number comes back as LONG_MAX or LONG_MIN and falls out by the same
        // range test. Skipped tokens leave no entry in the report.
        if (token.empty() || *end != 0 || to < 0 || to > 64)
            continue;
        const int32_t ok = gl_renderer_step_internal_scale_now(int32_t(to));
        // Refreshed after the step, so "level", "ms" and "rects" are read after this step and
        // "level" shows the scale in effect, which may differ from "to".
        gl_renderer_dynres_stats(&st);
        // Compared with the first hash, not with the previous step's. Damage that persists
        // therefore counts again at every later step, and the first entry with "same":0 is the one
        // to look at.
        const bool same = vram_hash() == hash0;
        mismatches += same ? 0 : 1;
        debug_reply_append(steps, "%s{\"to\":%ld,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}",
                           first ? "" : ",", to, ok, st.scale, same ? 1 : 0, st.last_ms, st.rects);
        first = false;
    }
    steps += "]";
    gl_renderer_step_internal_scale_now(l0);
    // The return to the starting scale is checked too but has no entry of its own, so "mismatches"
    // can be one higher than the number of entries with "same":0.
    mismatches += vram_hash() == hash0 ? 0 : 1;
    std::string s;
    // "restored" holds the scale that was asked for on the way back, not a yes or no.
    debug_reply_append(s, ",\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,\"steps\":", u(hash0), mismatches,
                       l0);
    s += steps;
    debug_reply_object(req, s);
}

void handle_gpu_opcodes(const DebugRequest &req)
{
    std::string s = ",\"opcodes\":{";
    // The separator cannot depend on op as in the other lists, because opcodes with a zero count
    // are left out and the first one printed may be any number.
    bool first = true;
    for (uint32_t op = 0; op < 256; ++op) {
        const uint32_t n = gpu_get_opcode_count(op);
        if (!n)
            continue;
        debug_reply_append(s, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
        first = false;
    }
    s += "}";
    debug_reply_object(req, s);
}

void handle_gpu_ring_stats(const DebugRequest &req)
{
    int32_t oldest = 0, newest = 0;
    // Asks the ring for the frames it still covers, which tells a client what frame number is
    // worth passing to gpu_frame_dump.
    gpu_gp0_ring_frame_span(&oldest, &newest);
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,\"newest_frame\":%u",
                       u(gpu_gp0_ring_total()), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), uint32_t(oldest),
                       uint32_t(newest));
    debug_reply_object(req, s);
}

// Copies one frame's entries out of the GP0 ring into a local buffer and prints them from there,
// so the formatting works on the copy.
void handle_gpu_frame_dump(const DebugRequest &req)
{
    int64_t frame = -1;
    // The upper bound keeps the later cast to int32_t from wrapping to another frame.
    if (debug_request_int(req, "frame", &frame) != kDebugArgOk || frame < 0 || frame > INT32_MAX)
        return debug_reply_error(req, "missing frame");
    if (gpu_gp0_ring_bytes() == 0)
        return debug_reply_error(req, "gp0 ring not initialized");
    const int64_t count = debug_request_count(req, "count", 8192, 65536);
    std::vector<Gp0RingEntry> e;
    // The buffer can be large, up to the requested number of entries, so a failed allocation is
    // answered as an error rather than thrown out of the handler.
    try {
        e.resize(size_t(count));
    } catch (...) {
        return debug_reply_error(req, "alloc failed");
    }
    // Clamped at both ends: a negative result becomes an empty list, and none above the requested
    // count can index past the buffer.
    const int32_t n = std::clamp(gpu_gp0_ring_dump_frame(int32_t(frame), e.data(), int32_t(count)), 0, int32_t(count));
    std::string s;
    debug_reply_append(s, ",\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[", uint32_t(frame), n,
                       gpu_gp0_ring_max_words());
    for (int32_t i = 0; i < n; ++i) {
        const Gp0RingEntry &r = e[size_t(i)];
        debug_reply_append(s,
                           "%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                           "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[",
                           i ? "," : "", r.seq, r.opcode, r.word_count, r.source, r.ot_rank, r.last_store_pc,
                           r.current_function, r.return_address);
        // At most 12 words are printed while "n" keeps the full count, so a client can see that a
        // list was shortened: "n":16 comes with 12 words.
        const uint32_t words = std::min<uint32_t>(r.word_count, 12);
        for (uint32_t k = 0; k < words; ++k)
            debug_reply_append(s, "%s\"0x%08X\"", k ? "," : "", r.words[k]);
        s += "]";
        // Only entries with opcode 0x80 carry "csp" and "bld", so a client has to treat both as
        // optional. The call chain ends at its first zero or after six addresses.
        if (r.opcode == 0x80) {
            debug_reply_append(s, ",\"csp\":\"0x%08X\",\"bld\":[", r.copy_sp);
            for (int k = 0; k < 6 && r.call_chain[k]; ++k)
                debug_reply_append(s, "%s\"0x%08X\"", k ? "," : "", r.call_chain[k]);
            s += "]";
        }
        s += "}";
    }
    s += "]";
    debug_reply_object(req, s);
}

void handle_a0_history(const DebugRequest &req)
{
    const int32_t n = gpu_get_a0_count();
    std::string s;
    debug_reply_append(s, ",\"count\":%d,\"uploads\":[", n);
    // The length is tested before each entry, so the reply can pass the limit by one entry but is
    // never cut inside one. "count" is written beforehand and may be larger than the number of
    // uploads listed.
    for (int32_t i = 0; i < n && s.size() < 65036; ++i) {
        uint32_t x = 0, y = 0, w = 0, h = 0, w0 = 0, w1 = 0, fn = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0,
                 frame = 0, stk[10] = {};
        int32_t words = 0;
        // Three calls with the same index fill one entry between them. The variables are zeroed
        // anew on each pass, so a value that a call does not write prints as 0 and not as the
        // previous entry's.
        gpu_get_a0_history(i, &x, &y, &w, &h, &w0, &w1, &words);
        gpu_get_a0_extra(i, &fn, &sp, &ra, &s1, stk);
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        debug_reply_append(
            s,
            "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
            "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
            "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
            i ? "," : "", i, int32_t(x), int32_t(y), int32_t(w), int32_t(h), w0, w1, words, fn, sp, ra, s1, s2, a0, a1,
            frame);
        for (int k = 0; k < 10; ++k)
            debug_reply_append(s, "%s\"0x%08X\"", k ? "," : "", stk[k]);
        s += "]}";
    }
    s += "]";
    debug_reply_object(req, s);
}

// "total" is reported beside "count", and the loop stops on length as in handle_a0_history, so the
// list can again be shorter than "count".
void handle_c0_history(const DebugRequest &req)
{
    const int32_t n = gpu_get_c0_count();
    std::string s;
    debug_reply_append(s, ",\"count\":%d,\"total\":%llu,\"reads\":[", n, u(gpu_get_c0_total()));
    for (int32_t i = 0; i < n && s.size() < 65236; ++i) {
        uint32_t x = 0, y = 0, w = 0, h = 0, fn = 0, sp = 0, s1 = 0, w0 = 0, w1 = 0;
        int32_t reads = 0;
        gpu_get_c0_history(i, &x, &y, &w, &h, &fn, &sp, &s1, &w0, &w1, &reads);
        debug_reply_append(
            s,
            "%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
            i ? "," : "", i, uint32_t(gpu_get_c0_frame(i)), int32_t(x), int32_t(y), int32_t(w), int32_t(h), fn, sp, s1,
            w0, w1, reads);
    }
    s += "]";
    debug_reply_object(req, s);
}

// The first half of a two-step command pair: this arms the capture and replies at once, without
// any quads. The result is fetched later with get_quads.
void handle_capture_quads(const DebugRequest &req)
{
    gpu_arm_shaded_quad_capture();
    debug_server_send_ok(debug_request_id(req));
}

void handle_get_quads(const DebugRequest &req)
{
    const GpuShadedQuadCapture *q = nullptr;
    // The count is held to 32, and the loop below also tests the pointer, so a null capture yields
    // an empty list.
    const int32_t n = std::clamp(gpu_get_shaded_quad_capture(&q), 0, 32);
    std::string s;
    debug_reply_append(s, ",\"count\":%d,\"quads\":[", n);
    for (int32_t i = 0; i < n && q && s.size() < 7936; ++i) {
        const GpuShadedQuadCapture &c = q[i];
        // The four corners go out as x,y pairs in one flat array. The mask drops the top byte of
        // each colour, so 0x38FF8040 prints as the six digits 0xFF8040.
        debug_reply_append(s, "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                           i ? "," : "", c.xs[0], c.ys[0], c.xs[1], c.ys[1], c.xs[2], c.ys[2], c.xs[3], c.ys[3],
                           uint32_t(c.colours[0]) & 0xFFFFFFu, uint32_t(c.colours[1]) & 0xFFFFFFu,
                           uint32_t(c.colours[2]) & 0xFFFFFFu, uint32_t(c.colours[3]) & 0xFFFFFFu);
    }
    s += "]";
    debug_reply_object(req, s);
}

void handle_gte_state(const DebugRequest &req)
{
    const CPUState *cpu = debug_cpu_ptr;
    // The pointer is tested before use because the registers are read straight from the CPU state.
    if (!cpu)
        return debug_reply_error(req, "no cpu");
    std::string s;
    debug_reply_append(s, ",\"gte_exec\":%llu,\"gte_ctrl\":[", u(gte_get_exec_count()));
    for (int i = 0; i < 32; ++i)
        debug_reply_append(s, "%s\"0x%08X\"", i ? "," : "", cpu->gte_ctrl[i]);
    s += "],\"gte_data\":[";
    for (int i = 0; i < 32; ++i)
        debug_reply_append(s, "%s\"0x%08X\"", i ? "," : "", cpu->gte_data[i]);
    s += "]";
    debug_reply_object(req, s);
}

// A GTE ring dump into a buffer of per-entry bytes; false when an error was sent.
bool gte_dump(const DebugRequest &req, size_t per_entry, int64_t count, std::vector<char> &buf)
{
    // Tested first, so that no buffer is allocated for rings that do not exist. Since the error
    // has already been sent here, callers must return without replying again.
    if (gte_rings_bytes() == 0) {
        debug_reply_error(req, "gte rings not initialized");
        return false;
    }
    try {
        // 256 bytes are added to the entries' share: 64 entries of 720 bytes make 46,336. The zero
        // fill matters as well, because callers append buf.data() as a C string, and it reads as
        // empty if nothing was written.
        buf.assign(size_t(count) * per_entry + 256, '\0');
    } catch (...) {
        debug_reply_error(req, "oom");
        return false;
    }
    return true;
}

// Reads "newest" as true unless it is given as the number 0.
int32_t newest_key(const DebugRequest &req)
{
    int64_t v = 1;
    // Any other number, 5 for instance, counts as true as well, and so does a value that is not a
    // number.
    return debug_request_int(req, "newest", &v) == kDebugArgOk && v == 0 ? 0 : 1;
}

void handle_gte_ring_dump(const DebugRequest &req)
{
    // Out-of-range counts are pulled in rather than refused: 0 becomes 1 and 10000 becomes 4096.
    // The largest buffer is then 2,949,376 bytes, so its size fits the int32_t parameter below.
    const int64_t count = std::clamp<int64_t>(debug_request_int_or(req, "count", 64), 1, 4096);
    const int64_t frame = debug_request_int_or(req, "frame", -1),
                  offset = std::max<int64_t>(debug_request_int_or(req, "offset", 0), 0);
    int64_t render = debug_request_int_or(req, "render", -1);
    // Anything but 0 or 1 becomes -1, the same value as when "render" is not given.
    render = render == 0 || render == 1 ? render : -1;
    std::vector<char> buf;
    if (!gte_dump(req, 720, count, buf))
        return;
    // The 64-bit arguments are clamped before they are narrowed. A plain cast would turn frame
    // 5000000000 into 705032704, a different but plausible frame; the clamp gives INT32_MAX.
    const int32_t n = gte_rtp_ring_dump_json(buf.data(), int32_t(buf.size()), int32_t(count), newest_key(req),
                                             int32_t(std::clamp<int64_t>(frame, -1, INT32_MAX)),
                                             int32_t(std::min<int64_t>(offset, INT32_MAX)), int32_t(render));
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"emitted\":%d,\"entries\":[", u(gte_rtp_ring_total()), n);
    // Appended as a C string, so only the text up to the first zero is taken and not the unused
    // rest of the buffer.
    s += buf.data();
    s += "]";
    debug_reply_object(req, s);
}

void handle_gte_intpl_dump(const DebugRequest &req)
{
    // The limit of 512 entries at 420 bytes keeps this buffer at or below 215,296 bytes.
    const int64_t count = std::clamp<int64_t>(debug_request_int_or(req, "count", 64), 1, 512);
    const int64_t frame = debug_request_int_or(req, "frame", -1),
                  offset = std::max<int64_t>(debug_request_int_or(req, "offset", 0), 0);
    std::vector<char> buf;
    if (!gte_dump(req, 420, count, buf))
        return;
    const int32_t n = gte_intpl_ring_dump_json(buf.data(), int32_t(buf.size()), int32_t(count), newest_key(req),
                                               int32_t(std::clamp<int64_t>(frame, -1, INT32_MAX)),
                                               int32_t(std::min<int64_t>(offset, INT32_MAX)));
    std::string s;
    // "offset" is echoed after negative values were raised to 0, so a request with -5 reads back
    // 0.
    debug_reply_append(s, ",\"total\":%llu,\"emitted\":%d,\"offset\":%lld,\"entries\":[", u(gte_intpl_ring_total()), n,
                       static_cast<long long>(offset));
    s += buf.data();
    s += "]";
    debug_reply_object(req, s);
}

void handle_gte_frame_stats(const DebugRequest &req)
{
    // Here the count is in frames, and each has 96 bytes of room: the default of 120 frames makes
    // a buffer of 11,776 bytes.
    const int64_t frames = std::clamp<int64_t>(debug_request_int_or(req, "frames", 120), 1, 512);
    std::vector<char> buf;
    if (!gte_dump(req, 96, frames, buf))
        return;
    const int32_t n = gte_fstat_dump_json(buf.data(), int32_t(buf.size()), int32_t(frames));
    std::string s;
    debug_reply_append(s, ",\"emitted\":%d,\"frames\":[", n);
    s += buf.data();
    s += "]";
    debug_reply_object(req, s);
}

void handle_gte_latch_dump(const DebugRequest &req)
{
    // This dump takes only a count; "newest", "frame" and "offset" are not read. At most 256
    // entries of 720 bytes are asked for.
    const int64_t count = std::clamp<int64_t>(debug_request_int_or(req, "count", 64), 1, 256);
    std::vector<char> buf;
    if (!gte_dump(req, 720, count, buf))
        return;
    const int32_t n = gte_latch_dump_json(buf.data(), int32_t(buf.size()), int32_t(count));
    std::string s;
    debug_reply_append(s, ",\"latch_total\":%llu,\"emitted\":%d,\"entries\":[", u(gte_latch_total()), n);
    s += buf.data();
    s += "]";
    debug_reply_object(req, s);
}

// The names clients send, each with its handler. A new command needs a row here before this family
// can offer it.
const DebugCommand kCommands[] = {
    {"video_info", handle_video_info},
    {"hd_textures", handle_hd_textures},
    {"dynres", handle_dynres},
    {"dynres_force", handle_dynres_force},
    {"dynres_check", handle_dynres_check},
    {"gpu_opcodes", handle_gpu_opcodes},
    {"gpu_ring_stats", handle_gpu_ring_stats},
    {"gpu_frame_dump", handle_gpu_frame_dump},
    {"a0_history", handle_a0_history},
    {"c0_history", handle_c0_history},
    {"capture_quads", handle_capture_quads},
    {"get_quads", handle_get_quads},
    {"gte_state", handle_gte_state},
    {"gte_ring_dump", handle_gte_ring_dump},
    {"gte_intpl_dump", handle_gte_intpl_dump},
    {"gte_frame_stats", handle_gte_frame_stats},
    {"gte_latch_dump", handle_gte_latch_dump},
};

// The number of rows is worked out from the table itself, so it stays right when commands are
// added or removed.
const DebugCommandFamily kFamily = {"video, GPU and GTE diagnostics", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// Everything else in this file has internal linkage; this accessor is the way to the table, which
// lives as long as the program.
const DebugCommandFamily *debug_video_family() { return &kFamily; }
