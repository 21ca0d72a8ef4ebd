// The sample game booted from its disc on the stand-in BIOS, run headless and unpaced: the wall time
// from power-on to the first frame the GPU displays, guest frames per host second over 60 s of guest
// time (3,600 NTSC frames, the boot included), and the process's peak resident memory at the end.
// The same two figures are also given per second of this process's CPU time, which a busy shared
// machine disturbs far less than the wall clock. The machine is the one the program's first start
// runs headless: an analog pad in port 1 (its default device), a memory card in each slot (fresh
// files in a scratch folder), and the SPU mixed at every VBlank by the host frame's audio step (and its
// mid-frame pump), so a guest frame costs what it costs the program. Run with idle-loop skipping off
// (every guest cycle interpreted) and on (the sample's wait for the next VBlank skipped), and once
// more with widescreen on (16:9 projection, every frame counted as gameplay) to show what the widened
// frame costs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "host/fast_forward.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "runtime/core/idle_skip.h"
#include "tests/guest/guest_machine.h"
#include "tests/test_temp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kGuestFrames = 3600;

// CPU time of this process, in seconds.
double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct BootTiming {
    Clock::time_point start;
    double cpu_start;
    Clock::time_point first_shown; // first VBlank with the display on
    double cpu_first_shown;
    uint32_t first_shown_frame;    // its guest frame number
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
        g_timing.cpu_first_shown = cpu_seconds();
        g_timing.first_shown_frame = g_guest_machine.frames;
    }
}

// The pads, cards and audio pump of the program's first start, headless (its start-up sets the same).
void first_start_devices(const std::string &card_folder)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 1, 128, 128, 128, 128);
    sio_set_pad_config_capable(0, 1);
    sio_set_pad_connected(1, 0);
    const MemcardSlotConfig slots[2] = {{"", 1}, {"", 1}};
    memcard_init_slots(card_folder, slots);
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    spu_set_output_gate(spu_output_suppressed);
}

void sample_boot(benchmark::State &state, bool widescreen)
{
    const vmtest::OwnedDir own("velmorath-boot-bench-");
    const std::filesystem::path cards = own / "cards";
    for (auto _ : state) {
        g_timing = BootTiming{Clock::now(), cpu_seconds(), {}, 0.0, 0, false};
        psx_idle_skip_reset();
        g_idle_skip_enabled = int32_t(state.range(0));
        std::string err;
        std::error_code ec;
        std::filesystem::remove_all(cards, ec);
        if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
            state.SkipWithError(err.c_str());
            return;
        }
        first_start_devices(cards.string());
        gpu_ws_reset_for_tests();
        gte_set_display_aspect(widescreen ? 16 : 4, widescreen ? 9 : 3);
        if (widescreen) {
            gpu_ws_set_full_2d(true);
            gpu_ws_configure(16, 9, 0, 0, 1);
        }
        gpu_set_vblank_callback([] {
            note_display();
            load_turbo_and_audio_update(nullptr);
            guest_machine_vblank();
        });
        const GuestRunEnd ran = guest_machine_run(kGuestFrames);
        const auto end = Clock::now();
        if (ran != GuestRunEnd::frame_limit) {
            state.SkipWithError((std::string("the sample's run: ") + guest_run_end_name(ran)).c_str());
            break;
        }
        const double cpu_s = cpu_seconds() - g_timing.cpu_start;
        const double run_s = std::chrono::duration<double>(end - g_timing.start).count();
        state.SetIterationTime(run_s);
        state.counters["first_frame_ms"] =
            g_timing.shown ? std::chrono::duration<double, std::milli>(g_timing.first_shown - g_timing.start).count()
                           : -1.0;
        state.counters["first_frame_guest_frames"] = g_timing.first_shown_frame;
        state.counters["first_frame_cpu_ms"] = g_timing.shown ? (g_timing.cpu_first_shown - g_timing.cpu_start) * 1e3 : -1.0;
        state.counters["guest_fps"] = g_guest_machine.frames / run_s;
        state.counters["guest_fps_cpu"] = g_guest_machine.frames / cpu_s;
    }
    psx_idle_skip_reset();
    gpu_ws_reset_for_tests();
    gte_set_display_aspect(4, 3);
    memcard_flush_all();
    std::error_code ec;
    std::filesystem::remove_all(cards, ec);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}

void BM_SampleBoot(benchmark::State &state) { sample_boot(state, false); }
void BM_SampleBootWidescreen(benchmark::State &state) { sample_boot(state, true); }

BENCHMARK(BM_SampleBoot)->ArgName("idle_skip")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleBootWidescreen)
    ->ArgName("idle_skip")
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
