// debug_renderer: the renderer's performance counters and switches: post anti-aliasing, movie chroma
// smoothing, texture LOD and anisotropy, accurate blending, the texture filter, bloom, dithering,
// widescreen ablation, the native-wide fast path and texture-window batching (each applied, then read
// back from its owner), the precise normal-clip statistics, the per-frame performance ring's
// aggregates, batch flushes by call site, the temporal blending state and the native stack guard's
// self-test. Emulator thread.
#include <algorithm>
#include <string>
#include <vector>

#include "app/debug_families.h"
#include "debug/recorders.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"

namespace {

// Casts for the %llu conversions below: uint64_t is unsigned long on some platforms, and a
// variadic call does not convert its arguments to match the format.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// A switch key: applied when present and not negative.
bool given(const DebugRequest &req, const char *key, int64_t *v)
{
    // The parse result is tested first, so *v is not judged when the key is absent or malformed. A
    // client that wants to read a setting without changing it leaves the key out or sends -1.
    return debug_request_int(req, key, v) == kDebugArgOk && *v >= 0;
}

// Saturates where a plain cast would wrap: 4294967297 becomes 2147483647, not 1.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The pattern of the switch handlers: an optional change first, then a reply built from the
// getters. The reply therefore shows what the renderer holds after the call, which can differ from
// the number the client sent.
void handle_post_aa(const DebugRequest &req)
{
    int64_t v = 0;
    // given() has ruled out negative numbers, so clamp32 matters here just for values above the
    // int32 range. No upper limit on the mode is applied at this point.
    if (given(req, "mode", &v))
        gl_renderer_set_post_aa(clamp32(v));
    std::string s;
    debug_reply_append(s, ",\"mode\":%d,\"passes\":%llu,\"gpu_us\":%.1f", gl_renderer_post_aa(),
                       u(gl_renderer_post_aa_passes()), gl_renderer_post_aa_gpu_us());
    debug_reply_object(req, s);
}

void handle_fmv_chroma(const DebugRequest &req)
{
    int64_t v = 0;
    // Any positive number counts as on and is passed as 1, so on=5 and on=1 are the same request.
    if (given(req, "on", &v))
        gl_renderer_set_fmv_chroma_smoothing(v != 0 ? 1 : 0);
    std::string s;
    debug_reply_append(s, ",\"on\":%d,\"frames\":%llu", gl_renderer_fmv_chroma_smoothing(),
                       u(gl_renderer_fmv_chroma_frames()));
    debug_reply_object(req, s);
}

void handle_texture_lod(const DebugRequest &req)
{
    int64_t mode = 0, aniso = 0;
    // Two separate declarators, not one && expression, so both keys are parsed even when the first
    // is missing.
    const bool m = given(req, "mode", &mode), a = given(req, "aniso", &aniso);
    // The setter takes both values at once, so a key that was not given is filled in with the
    // current setting. A request with just aniso=32 keeps the present mode and sets anisotropy to
    // 16; aniso=0 is raised to 1.
    if (m || a)
        gl_renderer_set_texture_lod(m ? (mode != 0 ? 1 : 0) : gl_renderer_texture_lod(),
                                    a ? int32_t(std::clamp<int64_t>(aniso, 1, 16)) : gl_renderer_anisotropy());
    std::string s;
    debug_reply_append(s, ",\"mode\":%d,\"aniso\":%d", gl_renderer_texture_lod(), gl_renderer_anisotropy());
    debug_reply_object(req, s);
}

void handle_accurate_blending(const DebugRequest &req)
{
    int64_t v = 0;
    if (given(req, "on", &v))
        gl_renderer_set_accurate_blending(v != 0 ? 1 : 0);
    std::string s;
    debug_reply_append(s, ",\"on\":%d", gl_renderer_accurate_blending());
    debug_reply_object(req, s);
}

void handle_texture_filter(const DebugRequest &req)
{
    int64_t v = 0;
    // A mode above 3 selects 0 and is not an error. The comparison is made on the 64-bit value
    // before the cast, so a huge number cannot wrap into 0..3.
    if (given(req, "mode", &v))
        gr_set_texture_filter(v <= 3 ? int32_t(v) : 0);
    std::string s;
    debug_reply_append(s, ",\"mode\":%d", gr_texture_filter());
    debug_reply_object(req, s);
}

void handle_dithering(const DebugRequest &req)
{
    int64_t v = 0;
    // Modes 1 and 2 pass through; every other accepted number, such as 3, becomes 0.
    if (given(req, "mode", &v))
        gl_renderer_set_dithering(v == 1 || v == 2 ? int32_t(v) : 0);
    std::string s;
    debug_reply_append(s, ",\"mode\":%d", gl_renderer_dithering());
    debug_reply_object(req, s);
}

void handle_gl_ws_ablate(const DebugRequest &req)
{
    int64_t v = 0;
    // Same rule as the texture filter: 0..3 are kept and larger numbers fall back to 0. The mode
    // in force is also reported by handle_frame_perf, so that timings can be read together with
    // it.
    if (given(req, "mode", &v))
        gl_renderer_set_ws_ablate(v <= 3 ? int32_t(v) : 0);
    std::string s;
    debug_reply_append(s, ",\"mode\":%d", gl_renderer_get_ws_ablate());
    debug_reply_object(req, s);
}

void handle_gl_wide_fast(const DebugRequest &req)
{
    int64_t v = 0;
    if (given(req, "on", &v))
        gl_renderer_set_wide_fast(v != 0 ? 1 : 0);
    std::string s;
    debug_reply_append(s, ",\"on\":%d", gl_renderer_get_wide_fast());
    debug_reply_object(req, s);
}

void handle_gl_texwin_batch(const DebugRequest &req)
{
    int64_t v = 0;
    if (given(req, "on", &v))
        gl_renderer_set_texture_window_batching(v != 0);
    std::string s;
    debug_reply_append(s, ",\"on\":%d", gl_renderer_get_texture_window_batching());
    debug_reply_object(req, s);
}

// Does not use given(): strength and threshold are fractional, and the three values travel in one
// call that also fills the report.
void handle_bloom(const DebugRequest &req)
{
    // -1 marks a key that was not given. It is assigned again after a failed read, so the result
    // does not depend on what the parser left in the variable.
    double strength = -1.0, threshold = -1.0;
    if (debug_request_number(req, "strength", &strength) != kDebugArgOk)
        strength = -1.0;
    if (debug_request_number(req, "threshold", &threshold) != kDebugArgOk)
        threshold = -1.0;
    const int64_t time = debug_request_int_or(req, "time", -1);
    // Zeroed first, so each number in the reply is defined even if the renderer leaves some fields
    // alone.
    GlBloomReport r{};
    // Called for a request without keys too, since this call is what fills the report. The int64
    // time is saturated to int32 on the way.
    gl_renderer_bloom_debug(float(strength), float(threshold), clamp32(time), &r);
    std::string s;
    debug_reply_append(
        s,
        ",\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,\"timed\":%llu,\"us_mean\":%.1f,\"gen_timed\":%llu,"
        "\"gen_us_mean\":%.1f,\"reused\":%llu",
        double(r.strength), double(r.threshold), u(r.passes), u(r.timed), r.us_mean, u(r.gen_timed), r.gen_us_mean,
        u(r.reused));
    debug_reply_object(req, s);
}

// Appends one named array of statistics. The caller must keep n within 0..v.size(), because the
// elements are indexed without a check, and name goes into the JSON unescaped, so it must be a
// plain word.
void nclip_list(std::string &s, const char *name, const std::vector<NclipStat> &v, int32_t n)
{
    debug_reply_append(s, ",\"%s\":[", name);
    for (int32_t i = 0; i < n; ++i) {
        const NclipStat &e = v[size_t(i)];
        // Each record is a bare array, so clients depend on the position of the values: key,
        // total, changed, third, last frame. The comma comes before every element but the first,
        // which keeps an empty or one-element list valid.
        debug_reply_append(s, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", e.key, e.total, e.changed, e.third,
                           e.last_frame);
    }
    s += "]";
}

void handle_nclip_stats(const DebugRequest &req)
{
    std::vector<NclipStat> funcs(256), sites(256);
    // The returned count becomes the loop bound in nclip_list. Clamping it to the buffer size
    // keeps a negative or larger result from indexing outside the vectors.
    const int32_t nf = std::clamp(gte_nclip_func_stats(funcs.data(), 256), 0, 256);
    const int32_t ns = std::clamp(gte_nclip_site_stats(sites.data(), 256), 0, 256);
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    std::string s;
    debug_reply_append(s, ",\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,\"disagreements\":%llu",
                       gpu_ws_precise_nclip_enabled(), gte_nclip_exact_enabled(), u(hits), u(fallbacks),
                       u(disagreements));
    nclip_list(s, "funcs", funcs, nf);
    nclip_list(s, "sites", sites, ns);
    // The reply shows the state before this request's reset and switch.
    int64_t v = 0;
    // Any nonzero number resets, -1 included, unlike the exact key below, which ignores negatives.
    // The text in s is already complete here, so moving these two steps above the formatting would
    // change what the client sees; a second request shows their effect.
    if (debug_request_int_or(req, "reset", 0) != 0)
        gte_nclip_stats_reset();
    if (given(req, "exact", &v))
        gte_nclip_exact_set_enabled(v != 0 ? 1 : 0);
    debug_reply_object(req, s);
}

// Reports frame timings three times over: for all sampled frames, for the wide ones and for the
// 4:3 ones, with a few figures derived here from the averages.
void handle_frame_perf(const DebugRequest &req)
{
    FramePerfAggregate all{}, wide{}, narrow{};
    // The first argument picks the frames: -1 for all, 1 for wide, 0 for 4:3. No samples at all is
    // an error, but the results of the next two calls are not checked, because a session may well
    // have frames of one shape only; the structures start zeroed for that case.
    if (gl_renderer_perf_aggregate(-1, &all) == 0)
        return debug_reply_error(req, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    gl_renderer_perf_aggregate(1, &wide);
    gl_renderer_perf_aggregate(0, &narrow);
    double tex = 0.0;
    gl_renderer_perf_prim_split(&tex);
    GlBatchDiag bd{};
    gl_renderer_batch_diag(&bd);
    // Average GPU time per primitive in microseconds: 4 ms of scene time over 2000 primitives is 4
    // * 1000 / 2000 = 2 us. Without primitives it yields 0, since a division by zero would print
    // inf or nan, which JSON does not allow.
    auto per_prim = [](const FramePerfAggregate &a) {
        return a.prims_avg > 0.0 ? a.scene_gpu_ms_avg * 1000.0 / a.prims_avg : 0.0;
    };
    // Scene time without the mirror part: 5.0 ms less 1.5 ms gives 3.5 ms. The floor at 0 keeps a
    // mirror average above the scene average from showing as negative time.
    const double canon = std::max(0.0, wide.scene_gpu_ms_avg - wide.mirror_gpu_ms_avg);
    // Microseconds per mirror pass: 1.5 ms spread over 3 passes is 500 us. It is 0 when no passes
    // were made, for the same reason as in per_prim.
    const double mirror_pass = wide.mirror_passes_avg > 0.0 ? wide.mirror_gpu_ms_avg * 1000.0 / wide.mirror_passes_avg : 0.0;
    std::string s;
    // batch_diag is positional: the total comes first, then the eight reason counters in index
    // order.
    debug_reply_append(s,
                       ",\"samples\":%.0f,\"wide_frames\":%.0f,\"frames_4_3\":%.0f,\"tex_frac\":%.3f,\"ws_ablate\":%d,"
                       "\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu]",
                       all.samples, wide.samples, narrow.samples, tex, gl_renderer_get_ws_ablate(), u(bd.total),
                       u(bd.reason[0]), u(bd.reason[1]), u(bd.reason[2]), u(bd.reason[3]), u(bd.reason[4]),
                       u(bd.reason[5]), u(bd.reason[6]), u(bd.reason[7]));
    debug_reply_append(
        s,
        ",\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"present_wall_ms_avg\":%.3f,"
        "\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,"
        "\"present_gpu_ms_max\":%.3f,\"prims_avg\":%.0f}",
        all.total_ms_avg, all.total_ms_max, all.emu_cpu_ms_avg, all.present_wall_ms_avg, all.scene_gpu_ms_avg,
        all.scene_gpu_ms_max, all.present_gpu_ms_avg, all.present_gpu_ms_max, all.prims_avg);
    // The values must stay in the order of the keys in the format string. canon, mirror_pass and
    // the per-primitive cost are computed above; the others come straight from the aggregate.
    debug_reply_append(
        s,
        ",\"wide_16_9\":{\"n\":%.0f,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
        "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
        "\"mirror_gpu_ms_avg\":%.3f,\"mirror_gpu_ms_max\":%.3f,\"canon_gpu_ms_avg\":%.3f,\"mirror_passes_avg\":%.1f,"
        "\"mirror_pass_us\":%.3f,\"cpu_flush_ms_avg\":%.3f,\"cpu_wide_ms_avg\":%.3f,\"batches_avg\":%.1f,"
        "\"wide_sets_avg\":%.1f,\"fbo_creates_avg\":%.2f}",
        wide.samples, wide.total_ms_avg, wide.emu_cpu_ms_avg, wide.scene_gpu_ms_avg, wide.scene_gpu_ms_max,
        wide.present_gpu_ms_avg, wide.prims_avg, per_prim(wide), wide.mirror_gpu_ms_avg, wide.mirror_gpu_ms_max, canon,
        wide.mirror_passes_avg, mirror_pass, wide.cpu_flush_ms_avg, wide.cpu_wide_ms_avg, wide.batches_avg,
        wide.wide_sets_avg, wide.fbo_creates_avg);
    // The same layout as the wide group without the mirror, canon, cpu_wide, wide_sets and
    // fbo_creates members, so a client must not expect those here.
    debug_reply_append(s,
                       ",\"a4_3\":{\"n\":%.0f,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
                       "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
                       "\"cpu_flush_ms_avg\":%.3f,\"batches_avg\":%.1f}",
                       narrow.samples, narrow.total_ms_avg, narrow.emu_cpu_ms_avg, narrow.scene_gpu_ms_avg,
                       narrow.scene_gpu_ms_max, narrow.present_gpu_ms_avg, narrow.prims_avg, per_prim(narrow),
                       narrow.cpu_flush_ms_avg, narrow.batches_avg);
    debug_reply_object(req, s);
}

// Appends the [site, count] pairs of one kind of batch. sites and counts are parallel arrays: the
// same index belongs to the same call site.
void site_list(std::string &s, const char *name, int32_t kind)
{
    int32_t sites[128] = {};
    uint64_t counts[128] = {};
    const int32_t n = std::clamp(gl_renderer_batch_sites(kind, sites, counts, 128), 0, 128);
    debug_reply_append(s, ",\"%s\":[", name);
    // The length limit covers the whole reply, not this list. A pair takes at most 35 characters,
    // so one full list stays near 4480, but two can pass 8127; the second is then cut short. The
    // closing bracket is added either way, so the JSON stays valid, without a sign that pairs were
    // dropped.
    for (int32_t i = 0; i < n && s.size() <= 8127; ++i)
        debug_reply_append(s, "%s[%d,%llu]", i ? "," : "", sites[i], u(counts[i]));
    s += "]";
}

void handle_batch_sites(const DebugRequest &req)
{
    std::string s;
    // Kind 0 is listed as tex and kind 1 as flat. Both lists share one string, so the first one
    // uses up part of the room of the second.
    site_list(s, "tex", 0);
    site_list(s, "flat", 1);
    debug_reply_object(req, s);
}

void handle_gl_interp(const DebugRequest &req)
{
    uint32_t enabled = 0, suspended = 0;
    int32_t history = 0, flip_aware = 0, cadence = 0;
    double host_hz = 0.0, target_hz = 0.0;
    uint64_t swaps = 0, captures = 0, duplicates = 0;
    // Two queries fill one reply: this one gives the switch state, rates and swaps, the next one
    // where the frames come from. It is read-only, with no key to change anything.
    gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
    gl_renderer_interpolation_source_diag(&flip_aware, &cadence, &captures, &duplicates);
    std::string s;
    // source is a word chosen from flip_aware: nonzero gives flip, 0 gives vblank. The cadence is
    // printed as flip_period after a cast to unsigned, to match %u.
    debug_reply_append(
        s,
        ",\"enabled\":%u,\"suspended\":%u,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,\"swaps\":%llu,"
        "\"source\":\"%s\",\"flip_period\":%u,\"captures\":%llu,\"duplicates\":%llu",
        enabled, suspended, history, host_hz, target_hz, u(swaps), flip_aware ? "flip" : "vblank", uint32_t(cadence),
        u(captures), u(duplicates));
    debug_reply_object(req, s);
}

// Arms the self-test and answers at once. The reply confirms the arming and says nothing of how
// the test ends.
void handle_synth_recurse(const DebugRequest &req)
{
    debug_server_synth_recurse_arm();
    debug_reply_object(req, ",\"armed\":true");
}

// Maps the command names clients send to their handlers. A new handler cannot be reached until it
// has a row here, and renaming a row changes the protocol.
const DebugCommand kCommands[] = {
    {"nclip_stats", handle_nclip_stats},
    {"frame_perf", handle_frame_perf},
    {"batch_sites", handle_batch_sites},
    {"post_aa", handle_post_aa},
    {"fmv_chroma", handle_fmv_chroma},
    {"texture_lod", handle_texture_lod},
    {"accurate_blending", handle_accurate_blending},
    {"texture_filter", handle_texture_filter},
    {"bloom", handle_bloom},
    {"dithering", handle_dithering},
    {"gl_ws_ablate", handle_gl_ws_ablate},
    {"gl_interp", handle_gl_interp},
    {"gl_wide_fast", handle_gl_wide_fast},
    {"gl_texwin_batch", handle_gl_texwin_batch},
    {"synth_recurse", handle_synth_recurse},
};

// The count is computed from the array, so rows can be added without touching it. This needs the
// real array in scope; a pointer would give a wrong size.
const DebugCommandFamily kFamily = {"renderer counters and switches", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// The way into this file's handlers, as the rest has internal linkage. The pointer refers to a
// static object, so it stays valid for the life of the program and must not be freed.
const DebugCommandFamily *debug_renderer_family() { return &kFamily; }
