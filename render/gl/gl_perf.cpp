// gl_perf: the renderer's per-frame performance ring. Each VRAM or native-wide present is bracketed
// by two time queries, the present's own and the scene's (everything drawn since the previous
// present), read four presents late so that reading never waits for the GPU; with the CPU time of the
// present, the frame interval and the CPU-work counters of the drawing they make one record of a
// 256-entry ring, which the aggregates read. The ring belongs to the thread that presents (the main
// thread, or the render thread while it runs); readers take the render-thread guard.
#include <cstring>
#include <initializer_list>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

namespace glr {

namespace {

constexpr GLenum kTimeElapsed = 0x88BF, kQueryResult = 0x8866, kTimestamp = 0x8E28;
constexpr uint32_t kRing = 256;
constexpr int32_t kBuffers = 4;

struct Pending {
    double total_ms, present_wall_ms, prims, cpu_flush_ms, cpu_wide_ms, batches, wide_sets, fbo_creates;
    int32_t kind;
    uint64_t frame;
};

struct PerfState {
    FramePerfRecord ring[kRing];
    Pending pending[kBuffers];
    Pending work; // the counters moved out at the enter, kept for the exit
    uint64_t enter_ticks;
    uint64_t prims_at_enter;
    int32_t open; // a present's query is open
};

PerfState s_pf;

// The probe applies unless the render thread's own frame timing or frame generation holds the GPU
// queries (GL has one time query open at a time).
bool probe_on()
{
    const GlState &g = g_gl;
    return g.pf_on && g.ctx && !rth_gpu_queries_taken();
}

} // namespace

void perf_present_enter()
{
    GlState &g = g_gl;
    PerfState &p = s_pf;
    if (!probe_on() || p.open)
        return;
    const uint64_t now = perf_now();
    Pending &w = p.work;
    w.total_ms = g.pf_last_enter ? double(now - g.pf_last_enter) * 1000.0 / double(g.pf_freq) : 0.0;
    g.pf_last_enter = now;
    p.enter_ticks = now;
    w.prims = double(g.scene_prims - p.prims_at_enter);
    p.prims_at_enter = g.scene_prims;
    w.cpu_flush_ms = g.cw_flush_ms;
    w.cpu_wide_ms = g.cw_wide_ms;
    w.batches = double(g.cw_batches);
    w.wide_sets = double(g.cw_wide_sets);
    w.fbo_creates = double(g.cw_fbo_creates);
    g.cw_flush_ms = g.cw_wide_ms = 0.0;
    g.cw_batches = g.cw_wide_sets = g.cw_wide_cfgs = g.cw_wide_clears = g.cw_fbo_creates = 0;
    if (g.pf_scene_active) {
        p_glEndQuery(kTimeElapsed);
        g.pf_scene_active = 0;
    }
    p_glBeginQuery(kTimeElapsed, g.pf_present_q[g.pf_b]);
    p.open = 1;
}

void perf_mirror_begin()
{
    GlState &g = g_gl;
    if (!g.mq_ok || !probe_on() || g.mq_open)
        return;
    if (g.mq_n[g.pf_b] >= kMqPairs) {
        g.mq_over[g.pf_b]++;
        return;
    }
    p_glQueryCounter(g.mq_q[g.pf_b][2 * g.mq_n[g.pf_b]], kTimestamp);
    g.mq_open = 1;
}

void perf_mirror_end()
{
    GlState &g = g_gl;
    if (!g.mq_open)
        return;
    p_glQueryCounter(g.mq_q[g.pf_b][2 * g.mq_n[g.pf_b] + 1], kTimestamp);
    g.mq_n[g.pf_b]++;
    g.mq_open = 0;
}

void perf_present_exit(int32_t path)
{
    GlState &g = g_gl;
    PerfState &p = s_pf;
    if (!p.open)
        return;
    p.open = 0;
    p_glEndQuery(kTimeElapsed);
    const uint64_t now = perf_now();
    Pending &b = p.pending[g.pf_b];
    b = p.work;
    b.present_wall_ms = double(now - p.enter_ticks) * 1000.0 / double(g.pf_freq);
    b.kind = path == 1 ? 1 : 0;
    b.frame = uint64_t(g.pf_count);
    const int32_t e = (g.pf_b + 1) % kBuffers;
    // Buffer e was written four presents ago: its queries have long finished.
    if (g.pf_count >= kBuffers) {
        GLuint64 scene = 0, present = 0, mirror = 0;
        p_glGetQueryObjectui64v(g.pf_scene_q[e], kQueryResult, &scene);
        p_glGetQueryObjectui64v(g.pf_present_q[e], kQueryResult, &present);
        // The mirror draws of that frame: the GPU time between each pair of timestamps.
        for (int32_t i = 0; g.mq_ok && i < g.mq_n[e]; ++i) {
            GLuint64 t0 = 0, t1 = 0;
            p_glGetQueryObjectui64v(g.mq_q[e][2 * i], kQueryResult, &t0);
            p_glGetQueryObjectui64v(g.mq_q[e][2 * i + 1], kQueryResult, &t1);
            mirror += t1 > t0 ? t1 - t0 : 0;
        }
        const Pending &o = p.pending[e];
        FramePerfRecord &r = p.ring[g.pf_ring_seq % kRing];
        r = FramePerfRecord{o.total_ms,
                            o.present_wall_ms,
                            double(scene) / 1e6,
                            double(present) / 1e6,
                            double(mirror) / 1e6,
                            o.prims,
                            double(g.mq_n[e] + g.mq_over[e]),
                            o.cpu_flush_ms,
                            o.cpu_wide_ms,
                            o.batches,
                            o.wide_sets,
                            o.fbo_creates,
                            o.kind,
                            o.frame};
        g.pf_ring_seq++;
    }
    g.mq_n[e] = 0;
    g.mq_over[e] = 0;
    g.pf_count++;
    g.pf_b = e;
    p_glBeginQuery(kTimeElapsed, g.pf_scene_q[e]);
    g.pf_scene_active = 1;
}

void perf_reset()
{
    s_pf = PerfState{};
}

void perf_context_end()
{
    GlState &g = g_gl;
    // A time query still running when its context goes is left on the driver's active list.
    if (s_pf.open || g.pf_scene_active)
        p_glEndQuery(kTimeElapsed);
    s_pf.open = 0;
    g.pf_scene_active = 0;
}

} // namespace glr

using namespace glr;

uint64_t gl_renderer_perf_aggregate(int32_t kind, FramePerfAggregate *out)
{
    rth_guard("perf_aggregate");
    if (!out)
        return 0;
    *out = FramePerfAggregate{};
    const GlState &g = g_gl;
    const PerfState &p = s_pf;
    if (!g.pf_on || g.pf_ring_seq == 0)
        return 0;
    const uint64_t n = g.pf_ring_seq < kRing ? g.pf_ring_seq : kRing;
    FramePerfAggregate &a = *out;
    double count = 0.0;
    for (uint64_t seq = g.pf_ring_seq - n; seq < g.pf_ring_seq; ++seq) {
        const FramePerfRecord &r = p.ring[seq % kRing];
        if (kind >= 0 && r.kind != kind)
            continue;
        count += 1.0;
        a.total_ms_avg += r.total_ms;
        a.total_ms_max = r.total_ms > a.total_ms_max ? r.total_ms : a.total_ms_max;
        const double emu = r.total_ms - r.present_wall_ms;
        a.emu_cpu_ms_avg += emu > 0.0 ? emu : 0.0;
        a.present_wall_ms_avg += r.present_wall_ms;
        a.scene_gpu_ms_avg += r.scene_gpu_ms;
        a.scene_gpu_ms_max = r.scene_gpu_ms > a.scene_gpu_ms_max ? r.scene_gpu_ms : a.scene_gpu_ms_max;
        a.present_gpu_ms_avg += r.present_gpu_ms;
        a.present_gpu_ms_max = r.present_gpu_ms > a.present_gpu_ms_max ? r.present_gpu_ms : a.present_gpu_ms_max;
        a.prims_avg += r.prims;
        a.mirror_gpu_ms_avg += r.mirror_gpu_ms;
        a.mirror_gpu_ms_max = r.mirror_gpu_ms > a.mirror_gpu_ms_max ? r.mirror_gpu_ms : a.mirror_gpu_ms_max;
        a.mirror_passes_avg += r.mirror_passes;
        a.cpu_flush_ms_avg += r.cpu_flush_ms;
        a.cpu_wide_ms_avg += r.cpu_wide_ms;
        a.batches_avg += r.batches;
        a.wide_sets_avg += r.wide_sets;
        a.fbo_creates_avg += r.fbo_creates;
    }
    if (count == 0.0)
        return 0;
    a.samples = count;
    for (double *v : {&a.total_ms_avg, &a.emu_cpu_ms_avg, &a.present_wall_ms_avg, &a.scene_gpu_ms_avg,
                      &a.present_gpu_ms_avg, &a.prims_avg, &a.mirror_gpu_ms_avg, &a.mirror_passes_avg,
                      &a.cpu_flush_ms_avg, &a.cpu_wide_ms_avg, &a.batches_avg, &a.wide_sets_avg, &a.fbo_creates_avg})
        *v /= count;
    return uint64_t(count);
}
