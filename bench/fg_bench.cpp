// Frame generation's per-frame mathematics on one core: the robust camera fit (fg_cam_fit) and the
// vertex placement at a phase (fg_cam_place) that the render thread runs once per real frame. On the
// sample game's two newest captures (its first 120 frames, recorded with projection sources and
// captured on the render thread at scale 1 on llvmpipe) and on synthetic captures of 300 to 12,000
// traced points (a fifth of them moving on their own), beside Eigen's single SVD fit (Umeyama) of the
// same points as the peer. A 60 Hz frame has 16.7 ms.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cstdio>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "tests/render/gl/backend_stream.h"
#include "tests/render/gl/fg_scenes.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

struct Lists {
    FgPrimList a{}, b{};
    bool ok = false;
};

void copy_list(const FgPrimList &from, FgPrimList &to)
{
    fg_prims_reset(&to);
    for (uint32_t i = 0; i < from.count; ++i)
        fg_prims_add(&to, &from.items[i]);
}

// The sample's two newest captures, taken once: its stream replayed through the render thread with
// frame generation on, each frame presented from the buffer it drew.
const Lists &sample_lists()
{
    static Lists l;
    static bool done = false;
    if (done)
        return l;
    done = true;
    std::vector<uint32_t> stream;
    std::string err;
    if (!bstream::load(VM_GL_SAMPLE_FG_STREAM, stream, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return l;
    }
    static std::vector<uint16_t> vram(1024 * 512);
    gltest::Headless h;
    if (!h.start(vram.data(), 1, err, 320, 240)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return l;
    }
    gr_install_backend_for_test(&GL_BACKEND, 1);
    gl_renderer_render_thread_start(2);
    gl_renderer_set_frame_generation(1);
    gl_renderer_render_thread_frame_boundary();
    const GpuRenderBackend *t = gl_backend_get();
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0;
    int32_t ax = 0, ay = 0;
    int frame = 0;
    bstream::Call c;
    while (frame < 120 && bstream::next(stream, pos, c)) {
        if (c.op == bstream::kFgSource) {
            const int32_t *a = reinterpret_cast<const int32_t *>(c.a);
            gl_renderer_fg_source(a, a + 3, a + 12, a + 15, a + 18);
        } else if (c.op == bstream::kFrame) {
            ++frame;
            gl_renderer_present_vram(ax, ay, 320, 240, 0, 0);
            gl_renderer_render_thread_frame_boundary();
        } else {
            if (c.op == bstream::kSetDrawArea) {
                ax = int32_t(c.a[0]);
                ay = int32_t(c.a[1]);
            }
            bstream::play(t, c, pixels, scratch);
        }
    }
    gl_renderer_render_thread_sync("bench_read");
    glr::FgIndices ix{};
    glr::fg_indices(&ix);
    copy_list(glr::fg_capture(ix.older)->prims, l.a);
    copy_list(glr::fg_capture(ix.newer)->prims, l.b);
    l.ok = glr::fg_capture(ix.older)->valid && glr::fg_capture(ix.newer)->valid;
    gl_renderer_set_frame_generation(0);
    gl_renderer_render_thread_stop();
    h.stop();
    return l;
}

struct Synthetic {
    fgscene::Scene s;
};

const fgscene::Scene &synthetic(uint32_t points)
{
    static std::vector<std::pair<uint32_t, fgscene::Scene *>> made;
    for (auto &m : made)
        if (m.first == points)
            return *m.second;
    auto *s = new fgscene::Scene;
    const fgscene::Rigid m = fgscene::rigid_axis_angle(0.1, 1, 0.05, 0.02, 6, -2, 9);
    fgscene::build(*s, points, m, fgscene::first_k_outliers(points, points / 5, 1), 0.02, 2);
    made.push_back({points, s});
    return *s;
}

void fit_once(benchmark::State &state, const FgPrimList &a, const FgPrimList &b)
{
    FgCamParams p;
    fg_cam_defaults(&p);
    FgCamFit fit{};
    std::vector<FgVertexNote> notes(3 * (b.count ? b.count : 1));
    int ok = 0;
    for (auto _ : state) {
        ok = fg_cam_fit(&a, &b, &p, &fit, notes.data());
        benchmark::DoNotOptimize(fit);
    }
    state.counters["prims"] = double(b.count);
    state.counters["fit_ok"] = ok;
    state.counters["inliers"] = double(fit.view[0].inliers);
    state.SetLabel(fit.reason ? fit.reason : "fit");
}

void place_once(benchmark::State &state, const FgPrimList &a, const FgPrimList &b)
{
    FgCamParams p;
    fg_cam_defaults(&p);
    FgCamFit fit{};
    std::vector<FgVertexNote> notes(3 * (b.count ? b.count : 1));
    fg_cam_fit(&a, &b, &p, &fit, notes.data());
    std::vector<float> x(3 * (b.count ? b.count : 1)), y(x.size());
    float margins[16];
    for (auto _ : state) {
        fg_cam_place(&b, &fit, notes.data(), 0.5, x.data(), y.data(), margins);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["prims"] = double(b.count);
    state.counters["fit_ok"] = fit.ok;
}

void BM_FitSample(benchmark::State &state)
{
    const Lists &l = sample_lists();
    if (!l.ok) {
        state.SkipWithError("the sample's captures could not be made");
        return;
    }
    fit_once(state, l.a, l.b);
}

void BM_PlaceSample(benchmark::State &state)
{
    const Lists &l = sample_lists();
    if (!l.ok) {
        state.SkipWithError("the sample's captures could not be made");
        return;
    }
    place_once(state, l.a, l.b);
}

void BM_FitSynthetic(benchmark::State &state)
{
    const fgscene::Scene &s = synthetic(uint32_t(state.range(0)));
    fit_once(state, s.la, s.lb);
}

void BM_PlaceSynthetic(benchmark::State &state)
{
    const fgscene::Scene &s = synthetic(uint32_t(state.range(0)));
    place_once(state, s.la, s.lb);
}

// The peer: one least-squares SVD fit over every point (no robustness, no classification).
void BM_UmeyamaPeer(benchmark::State &state)
{
    const fgscene::Scene &s = synthetic(uint32_t(state.range(0)));
    const Eigen::Index n = Eigen::Index(s.a.size() / 3);
    Eigen::Matrix3Xd src(3, n), dst(3, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        src.col(i) << s.a[3 * i], s.a[3 * i + 1], s.a[3 * i + 2];
        dst.col(i) << s.b[3 * i], s.b[3 * i + 1], s.b[3 * i + 2];
    }
    for (auto _ : state) {
        Eigen::Matrix4d m = Eigen::umeyama(src, dst, false);
        benchmark::DoNotOptimize(m);
    }
    state.counters["prims"] = double(s.lb.count);
}

} // namespace

BENCHMARK(BM_FitSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitSynthetic)->Arg(300)->Arg(3000)->Arg(12000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceSynthetic)->Arg(300)->Arg(3000)->Arg(12000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UmeyamaPeer)->Arg(300)->Arg(3000)->Arg(12000)->Unit(benchmark::kMicrosecond);
