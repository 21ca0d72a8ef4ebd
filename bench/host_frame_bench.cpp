// 120 NTSC VBlanks through the host frame body (windowed, no window, so the CPU scan-out runs but
// SDL shows nothing): paced to the guest period they take about two seconds of wall time; with
// pacing off (period 0) they run as fast as the frame's work allows. Wall-clock times per 120
// frames; repetitions show the spread. Below them, the pacer alone: lateness and CPU per frame.
#include <benchmark/benchmark.h>

#include <ctime>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/frame_pacer.h"
#include "host/host_clock.h"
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

// The pacer alone at the NTSC period, 60 frames a run, one thread: lateness (the counter after each
// wait minus the deadline it waited for) and the thread's CPU time per frame. Argument 0 waits as a
// clock without an absolute sleep is waited on (whole milliseconds, then a spin over the last 2 ms:
// the pacer before it slept to the deadline), 1 as the host clock is (one sleep to the deadline).
namespace {

const FramePacerClock kSpinClock = {psx_host_perf_counter, psx_host_perf_frequency, psx_host_sleep_ms, nullptr};
const FramePacerClock kHostClockAbs = {psx_host_perf_counter, psx_host_perf_frequency, psx_host_sleep_ms,
                                       psx_host_sleep_until};

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

void BM_PacerLatenessAndCpu(benchmark::State &state)
{
    const FramePacerClock *clock = state.range(0) ? &kHostClockAbs : &kSpinClock;
    constexpr int kFrames = 60;
    double late_sum = 0.0, late_max = 0.0, cpu = 0.0;
    int64_t frames = 0;
    for (auto _ : state) {
        FramePacer p{0};
        frame_pacer_wait_on(&p, kNtscFramePeriodMs, clock);
        const double c0 = thread_cpu_ms();
        for (int i = 0; i < kFrames; ++i) {
            const uint64_t deadline = p.deadline;
            frame_pacer_wait_on(&p, kNtscFramePeriodMs, clock);
            const double late_us = double(psx_host_perf_counter() - deadline) / 1000.0;
            late_sum += late_us;
            late_max = late_us > late_max ? late_us : late_max;
        }
        cpu += thread_cpu_ms() - c0;
        frames += kFrames;
    }
    state.counters["lateness_us_mean"] = late_sum / double(frames);
    state.counters["lateness_us_max"] = late_max;
    state.counters["cpu_ms_per_frame"] = cpu / double(frames);
    state.counters["cpu_share_at_60"] = cpu / double(frames) / kNtscFramePeriodMs;
}
BENCHMARK(BM_PacerLatenessAndCpu)->ArgName("absolute")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5);

} // namespace
