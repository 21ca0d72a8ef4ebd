// The sample game on the stand-in BIOS, run headless and unpaced the way the runtime runs it: the
// wall time from power-on to the first frame the GPU displays, guest frames per host second over 60 s
// of guest time (3,600 NTSC frames), and the process's peak resident memory at the end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>

#include "tests/guest/guest_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kGuestFrames = 3600;

struct BootTiming {
    Clock::time_point start;
    Clock::time_point first_shown; // first VBlank with the display on
    bool shown;
};

BootTiming g_timing;

void note_display()
{
    if (g_timing.shown)
        return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (!d.disabled && d.height > 0) {
        g_timing.shown = true;
        g_timing.first_shown = Clock::now();
    }
}

void BM_SampleBoot(benchmark::State &state)
{
    for (auto _ : state) {
        g_timing = BootTiming{Clock::now(), {}, false};
        std::string err;
        if (!guest_machine_power_on(err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        gpu_set_vblank_callback([] {
            note_display();
            guest_machine_vblank();
        });
        guest_machine_run(600);
        if (!guest_machine_load_exe(VM_SAMPLE_EXE, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        const auto run_start = Clock::now();
        guest_machine_run(kGuestFrames);
        const auto end = Clock::now();
        const double run_s = std::chrono::duration<double>(end - run_start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - g_timing.start).count());
        state.counters["first_frame_ms"] =
            g_timing.shown ? std::chrono::duration<double, std::milli>(g_timing.first_shown - g_timing.start).count()
                           : -1.0;
        state.counters["guest_fps"] = g_machine.frames / run_s;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_SampleBoot)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
