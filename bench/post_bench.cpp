// The post-effect chain's cost per frame at 1920x1080 on Mesa's llvmpipe (EGL surfaceless,
// LP_NUM_THREADS=2 unless set): a 320x180 guest picture with a bright additive square (the bloom
// mask) is presented once to the 16:9 window, then each iteration runs the enabled stages over the
// whole window and waits for the GPU (glFinish), so llvmpipe's work is counted. Stages: bloom, FXAA,
// FXAA high quality (each also without its edge pre-pass, the peer), bloom with FXAA, and a
// generated frame's bloom (bright and blur reused, only the composite runs). Real time per
// iteration = the chain's cost of one frame.
//   build/bench/post_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

void run(benchmark::State &state, double bloom, int aa, int real, int edge = 1)
{
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    std::string err;
    void *surface = gl_host_egl_open(1920, 1080, err);
    if (!surface) {
        state.SkipWithError(err.c_str());
        return;
    }
    GL_BACKEND.init(g_vram.data());
    GL_BACKEND.set_scale(1);
    if (gl_renderer_init_context_on(gl_host_egl(), surface) != 1) {
        state.SkipWithError("no GL context");
        gl_host_egl_close(surface);
        return;
    }
    gl_renderer_set_display_aspect(16, 9);
    gl_renderer_set_bloom(bloom);
    gl_renderer_set_post_aa(0);
    const GpuRenderBackend &b = GL_BACKEND;
    b.set_draw_area(0, 0, 1023, 511);
    b.fill_rect(0, 0, 320, 180, 0x0842);
    b.set_semi_transparency(1, 1);
    b.draw_flat_rect(60, 40, 120, 90, 0x6B5A);
    b.set_semi_transparency(0, 0);
    gl_renderer_present_vram(0, 0, 320, 180, 0, 0); // the picture and its mask
    gl_renderer_set_post_aa(aa);
    postfx_set_edge_prepass(edge);
    postfx_present(0, 1, 0, 0, 1920, 1080); // programs and textures are built outside the timing
    glFinish();
    for (auto _ : state) {
        postfx_present(0, real, 0, 0, 1920, 1080);
        glFinish();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    gl_renderer_set_bloom(0);
    gl_renderer_set_post_aa(0);
    postfx_set_edge_prepass(1);
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
}

void BM_PostBloom1080p(benchmark::State &s) { run(s, 1.0, 0, 1); }
void BM_PostFxaa1080p(benchmark::State &s) { run(s, 0.0, 1, 1); }
void BM_PostFxaaHq1080p(benchmark::State &s) { run(s, 0.0, 2, 1); }
// The peers: FXAA's full shader over every pixel, without the edge pre-pass.
void BM_PostFxaa1080pEveryPixel(benchmark::State &s) { run(s, 0.0, 1, 1, 0); }
void BM_PostFxaaHq1080pEveryPixel(benchmark::State &s) { run(s, 0.0, 2, 1, 0); }
void BM_PostBloomFxaa1080p(benchmark::State &s) { run(s, 1.0, 1, 1); }
void BM_PostBloomGenerated1080p(benchmark::State &s) { run(s, 1.0, 0, 0); }

BENCHMARK(BM_PostBloom1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostFxaa1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostFxaaHq1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostFxaa1080pEveryPixel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostFxaaHq1080pEveryPixel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostBloomFxaa1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostBloomGenerated1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
