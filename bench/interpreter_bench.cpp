// Interpreter throughput: a compute-bound PS-X EXE (CRC-32, shell sort, matrix multiply) runs
// interpreted under the scheduler to its top-level return; the counter "guest_ips" is interpreted
// guest instructions per second of wall time (the benchmark runs on real time, so the rate and the
// reported time are wall-clock, not CPU time). The console's CPU runs 33.9 MHz. Argument "fast" 1 is
// the interpreter as it runs; 0 forces its general form everywhere (the fast form off), as a peer.
// Argument "scale" is the guest cycle scale (instructions charge 1/scale of their cycles).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ps1_exe.h"
#include "runtime/core/scheduler.h"

namespace {

PsxBiosTable g_table = {nullptr, 0, 0, 0, 0, 0, 0, 0};
const PsxBiosImage kImage = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "interp-bench", 0};
void bench_dispatch(CPUState *state, uint32_t pc) { psx_dispatch_impl(state, pc, 0, &g_table); }
void bench_dispatch_call(CPUState *state, uint32_t pc, uint32_t ret) { psx_dispatch_impl(state, pc, ret, &g_table); }
const PsxBiosBackend kBackend = {&kImage, bench_dispatch, bench_dispatch_call, nullptr, 0, nullptr, 0};

void BM_InterpretComputeProgram(benchmark::State &state)
{
    std::string err;
    auto exe = Velmorath::PS1ExeParser::parse_file(VM_INTERP_BENCH_EXE, err);
    if (!exe) {
        state.SkipWithError(err.c_str());
        return;
    }
    CPUState cpu{};
    memory_reset();
    psx_cycles_reset_for_boot();
    psx_devices_set_event_sources(nullptr);
    psx_icache_reset();
    interrupts_reset();
    psx_scheduler_reset();
    psx_bios_registry_reset();
    psx_bios_activate(&kBackend);
    memory_set_sr_ptr(&cpu.cop0[12]);
    psx_irq_set_cause_ptr(&cpu.cop0[13]);
    const uint32_t at = exe->header.load_address() & 0x1FFFFFFFu;
    g_interp_fast_paths = int32_t(state.range(0));
    psx_guest_cycle_scale_reset();
    psx_guest_cycle_scale_set(uint32_t(state.range(1)));
    uint64_t insns = 0;
    uint32_t result = 0;
    for (auto _ : state) {
        std::memcpy(memory_get_ram_ptr() + at, exe->code.data(), exe->code.size());
        dirty_ram_mark_executable_range(at, uint32_t(exe->code.size()));
        memory_reset_cpu_record(&cpu);
        cpu.pc = exe->header.initial_pc();
        cpu.gpr[28] = exe->header.initial_gp();
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0;
        const uint64_t before = g_dirty_ram_insns_run;
        psx_scheduler_run(&cpu);
        insns += g_dirty_ram_insns_run - before;
        result = cpu.gpr[2];
    }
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
