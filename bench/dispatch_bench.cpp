// Benchmark of the dispatcher in ns per dispatched function: a chain of native functions found by
// binary search in a BIOS table of 4,000 rows (the size of a translated BIOS), each leaving the next
// address in pc, with the per-dispatch observer and the interrupt checks at the loop's ends.
#include <benchmark/benchmark.h>

#include "bench/dispatch_chain.h"
#include "runtime/core/memory.h"

namespace {

void BM_DispatchTableChain(benchmark::State &state)
{
    memory_reset();
    dispatch_chain::install();
    CPUState cpu;
    memory_reset_cpu_record(&cpu);
    for (auto _ : state) {
        dispatch_chain::run(cpu);
        benchmark::DoNotOptimize(cpu.pc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * dispatch_chain::kChain);
}
BENCHMARK(BM_DispatchTableChain);

} // namespace
