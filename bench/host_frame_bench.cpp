// 120 NTSC VBlanks through the host frame body (windowed, no window, so the CPU scan-out runs but
// SDL shows nothing): paced to the guest period they take about two seconds of wall time; with
// pacing off (period 0) they run as fast as the frame's work allows. Wall-clock times per 120
// frames; repetitions show the spread.
#include <benchmark/benchmark.h>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/sdl_present.h"

namespace {

constexpr int kVblanks = 120;

void setup()
{
    host_video_reset();
    display_cadence_reset();
    host_frame_reset();
    g_headless = false;
    gr_set_backend(0);
    gpu_vram_dirty_reset();
    gpu_init();
    gpu_write_gp1(0x08000001u);                          // 320 dots
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);   // horizontal range
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);     // 240 lines
    gpu_write_gp1(0x03000000u);                          // display on
    gpu_write_gp0(0x02204060u);
    gpu_write_gp0(0);
    gpu_write_gp0((240u << 16) | 320u);
}

void run_vblanks(benchmark::State &state, double period_ms)
{
    setup();
    HostFrameResult result;
    for (auto _ : state) {
        g_frame_period_ms = period_ms;
        for (int i = 0; i < kVblanks; ++i)
            sdl_vblank_present_body(&result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["vblanks_per_s"] = benchmark::Counter(double(kVblanks), benchmark::Counter::kIsIterationInvariantRate);
    sdl_present_shutdown();
}

void BM_HostFrame120NtscPaced(benchmark::State &state) { run_vblanks(state, kNtscFramePeriodMs); }
void BM_HostFrame120Unpaced(benchmark::State &state) { run_vblanks(state, 0.0); }

BENCHMARK(BM_HostFrame120NtscPaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_HostFrame120Unpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

} // namespace
