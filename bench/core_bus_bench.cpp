// Benchmarks of the guest ABI's hot paths in ns per operation: the inline main-RAM word load (with
// and without the load-delay model), a word store through the bus, the per-instruction charge step
// and the device deadline check of a committed charge.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/icache.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

void fresh_cpu(CPUState &cpu)
{
    memory_reset();
    psx_cycles_reset_for_boot();
    psx_guest_cycle_scale_reset();
    psx_icache_reset();
    memory_reset_cpu_record(&cpu);
}

void BM_InlineRamWordLoad(benchmark::State &state)
{
    const bool model = state.range(0) != 0;
    setenv("PSX_LOAD_DELAY", model ? "1" : "0", 1);
    psx_load_timing_reset_switches();
    CPUState cpu;
    fresh_cpu(cpu);
    uint32_t addr = 0x80000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_cyc_load_word(&cpu, addr, 2, 1u << 4));
        addr = 0x80000000 | ((addr + 4) & 0xFFFC);
    }
    unsetenv("PSX_LOAD_DELAY");
    psx_load_timing_reset_switches();
}
BENCHMARK(BM_InlineRamWordLoad)->Arg(0)->Arg(1);

void BM_RamWordStore(benchmark::State &state)
{
    CPUState cpu;
    fresh_cpu(cpu);
    uint32_t addr = 0x80010000;
    uint32_t v = 0;
    for (auto _ : state) {
        cpu.write_word(addr, v++);
        addr = 0x80010000 | ((addr + 4) & 0xFFFC);
    }
}
BENCHMARK(BM_RamWordStore);

void BM_ChargeStep(benchmark::State &state)
{
    CPUState cpu;
    fresh_cpu(cpu);
    for (auto _ : state) {
        psx_cyc_step(&cpu, (1u << 4) | (1u << 5));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ChargeStep);

void BM_DeviceDeadlineCheck(benchmark::State &state)
{
    CPUState cpu;
    fresh_cpu(cpu);
    for (auto _ : state) {
        psx_advance_cycles(1); // commit, compare with the deadline, service every 0x4000 cycles
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DeviceDeadlineCheck);

void BM_IcacheHit(benchmark::State &state)
{
    CPUState cpu;
    fresh_cpu(cpu);
    psx_icache_fetch(&cpu, 0x80010000);
    for (auto _ : state) {
        psx_icache_fetch(&cpu, 0x80010000);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IcacheHit);

} // namespace
