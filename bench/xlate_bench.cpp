// Benchmark of text translation's per-dispatch hook in ns per dispatch: off (nothing loaded, the one
// flag test), on with argument registers that hold no string, on with a0 at a string the table does
// not know (collected, hashed, looked up), and on with a0 at a translated string (copy written); then
// the dispatcher's chain of native functions (as dispatch_bench) with the hook off and on.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/dispatch_chain.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"
#include "xlate/text_xlate.h"

namespace {

constexpr uint32_t kKnown = 0x80100000u;   // こんにちは, in the table
constexpr uint32_t kUnknown = 0x80100100u; // twenty ASCII letters, not in the table

// A project folder holding one table, kept for the whole run.
std::string table_project()
{
    static std::string root;
    if (!root.empty())
        return root;
    std::string pattern = (std::filesystem::temp_directory_path() / "vmxlate_bench_XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return root;
    root = pattern;
    std::filesystem::create_directory(root + "/translations");
    std::ofstream(root + "/translations/t.toml") << "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"HELLO\"\n";
    return root;
}

void guest_setup(CPUState &cpu)
{
    memory_reset();
    memory_reset_cpu_record(&cpu);
    cpu.gpr[29] = 0x801FFF00u;
    uint8_t *ram = memory_get_ram_ptr();
    const uint8_t hello[] = {0x82, 0xb1, 0x82, 0xf1, 0x82, 0xc9, 0x82, 0xbf, 0x82, 0xcd, 0};
    std::memcpy(ram + (kKnown & 0x1FFFFF), hello, sizeof hello);
    std::memcpy(ram + (kUnknown & 0x1FFFFF), "ABCDEFGHIJKLMNOPQRST", 21);
}

// 0 off, 1 on.
void set_translation(int on)
{
    text_xlate_reset();
    if (on)
        text_xlate_init(table_project().c_str(), "en");
}

void run_hook(benchmark::State &state, int on, uint32_t a0)
{
    CPUState cpu;
    guest_setup(cpu);
    set_translation(on);
    for (auto _ : state) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = 3; // counts and flags, as most calls pass
        cpu.gpr[6] = 0x1F801070u;
        cpu.gpr[7] = 0;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        benchmark::DoNotOptimize(cpu.gpr[4]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    text_xlate_reset();
}

void BM_XlateHookOff(benchmark::State &state) { run_hook(state, 0, kKnown); }
void BM_XlateHookOnNoString(benchmark::State &state) { run_hook(state, 1, 0x00000010u); }
void BM_XlateHookOnUnknownString(benchmark::State &state) { run_hook(state, 1, kUnknown); }
void BM_XlateHookOnTranslated(benchmark::State &state) { run_hook(state, 1, kKnown); }
BENCHMARK(BM_XlateHookOff);
BENCHMARK(BM_XlateHookOnNoString);
BENCHMARK(BM_XlateHookOnUnknownString);
BENCHMARK(BM_XlateHookOnTranslated);

// ---- The dispatcher's loop with the hook in place ----
void BM_DispatchChainXlate(benchmark::State &state)
{
    CPUState cpu;
    guest_setup(cpu);
    dispatch_chain::install();
    psx_machine_set_xlate(text_xlate_machine_port());
    set_translation(int(state.range(0)));
    for (auto _ : state) {
        cpu.gpr[4] = 0x00000010u;
        dispatch_chain::run(cpu);
        benchmark::DoNotOptimize(cpu.pc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * dispatch_chain::kChain);
    text_xlate_reset();
    psx_machine_set_xlate(nullptr);
}
BENCHMARK(BM_DispatchChainXlate)->Arg(0)->Arg(1)->ArgName("translation");

} // namespace
