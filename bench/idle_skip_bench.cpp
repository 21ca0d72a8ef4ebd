// Idle-loop skipping: an interpreted PS-X EXE waits for 60 VBlanks in a read-only polling loop on a
// counter that a RAM interrupt handler raises; "guest_fps" is guest frames per second of wall time,
// argument 0 with skipping off, 1 with it on.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/core/idle_skip.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr double kFramesPerRun = 60;

void BM_WaitForVBlanks(benchmark::State &state)
{
    CPUState cpu{};
    uint64_t skips = 0;
    for (auto _ : state) {
        interp_test_reset(cpu);
        psx_idle_skip_reset();
        g_idle_skip_enabled = int32_t(state.range(0));
        interp_test_install_irq_handler();
        std::string err;
        if (!interp_test_load_exe(cpu, VM_IDLE_BENCH_EXE, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        psx_scheduler_run(&cpu);
        if (ram_word_at(0x80180008u) != uint32_t(kFramesPerRun)) {
            state.SkipWithError("the program did not count its VBlanks");
            return;
        }
        skips += g_idle_skip_count;
    }
    psx_idle_skip_reset();
    state.counters["guest_fps"] =
        benchmark::Counter(kFramesPerRun * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["skips_per_run"] = double(skips) / double(state.iterations());
}
BENCHMARK(BM_WaitForVBlanks)->ArgName("idle_skip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace
