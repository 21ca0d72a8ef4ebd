// Interpreter throughput: a compute-bound PS-X EXE (CRC-32, shell sort, matrix multiply) runs
// interpreted under the scheduler to its top-level return; the counter "guest_ips" is interpreted
// guest instructions per second of wall time (the benchmark runs on real time, so the rate and the
// reported time are wall-clock, not CPU time). The console's CPU runs 33.9 MHz. Argument "fast" 1 is
// the interpreter as it runs; 0 forces its general form everywhere (the fast form off), as a peer.
// Argument "scale" is the guest cycle scale (instructions charge 1/scale of their cycles).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/compute_kernel.h"

namespace {

void BM_InterpretComputeProgram(benchmark::State &state)
{
    std::string err;
    compute_kernel::Kernel kernel;
    if (!compute_kernel::load(kernel, VM_INTERP_BENCH_EXE, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    g_interp_fast_paths = int32_t(state.range(0));
    psx_guest_cycle_scale_reset();
    psx_guest_cycle_scale_set(uint32_t(state.range(1)));
    uint64_t insns = 0;
    uint32_t result = 0;
    for (auto _ : state)
        insns += compute_kernel::run(kernel, &result);
    g_interp_fast_paths = 1;
    psx_guest_cycle_scale_reset();
    benchmark::DoNotOptimize(result);
    state.counters["guest_ips"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
    state.counters["guest_insns_per_run"] = double(insns) / double(state.iterations());
}
BENCHMARK(BM_InterpretComputeProgram)
    ->ArgNames({"fast", "scale"})
    ->ArgsProduct({{1, 0}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

} // namespace
