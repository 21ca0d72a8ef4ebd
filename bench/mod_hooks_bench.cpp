// What an empty mod hook costs per call on the sample game: the sample boots once per benchmark and
// then runs 20 frames an iteration, unpaced, with no mod, with an empty instruction hook on the first
// word of its isin (which it calls hundreds of times a frame), or with an empty function-entry hook on
// isin, or with an instruction hook on a word the sample never runs. The hooks count their calls. An
// installed instruction hook sends every interpreted instruction down the interpreter's hooked path,
// so the never-hit hook shows that path's cost and the hit one adds the calls themselves (compare the
// repetitions' means and spread beside the run without hooks).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "tests/guest/guest_machine.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_calls = 0;

void on_insn(CPUState *, uint32_t) { ++g_calls; }
void on_entry(CPUState *, uint32_t) { ++g_calls; }

uint32_t isin_address()
{
    const std::string command = std::string(VM_MIPS_NM) + " " + VM_SAMPLE_ELF;
    FILE *p = popen(command.c_str(), "r");
    char line[256];
    uint32_t found = 0;
    while (p && std::fgets(line, sizeof line, p))
        if (std::strstr(line, " T isin\n"))
            found = uint32_t(std::strtoul(line + 8, nullptr, 16)); // past the sign-extended upper half
    if (p)
        pclose(p);
    return found;
}

uint32_t word_of_exe(uint32_t address)
{
    std::ifstream in(VM_SAMPLE_EXE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t load = 0, word = 0;
    std::memcpy(&load, bytes.data() + 0x18, 4);
    std::memcpy(&word, bytes.data() + 0x800 + (address - load), 4);
    return word;
}

// A mods root whose one package runs the plugin (none: no package).
fs::path mods_root(const char *plugin)
{
    const fs::path root = fs::temp_directory_path() / ("velmorath_mod_hooks_bench_" + std::string(plugin ? plugin : "none"));
    fs::remove_all(root);
    fs::create_directories(root);
    if (!plugin)
        return root;
    const fs::path dir = root / "installed" / "bench" / "1.0.0";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "format_version = 10\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"bench\"\n"
                                            "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
                                            "default_enabled = true\n[[plugin]]\nfeature = \"main\"\nid = \""
                                         << plugin << "\"\n";
    return root;
}

void run(benchmark::State &state, const char *plugin)
{
    static const uint32_t isin = isin_address();
    static bool registered = false;
    if (!registered) {
        registered = true;
        psx_mod_register_instruction_plugin("bench.insn", isin, word_of_exe(isin), on_insn);
        psx_mod_register_function_entry_plugin("bench.entry", isin, on_entry);
        // A word the sample never runs: the interpreter's hooked path alone, with no hook called.
        psx_mod_register_instruction_plugin("bench.insn-idle", 0x80180000, 0, on_insn);
    }
    std::string err;
    if (!isin || !VelmorathV4::mod_runtime_initialize(mods_root(plugin), "", 0x80010000, {}, err) ||
        !VelmorathV4::mod_runtime_commit(VM_SAMPLE_CUE, err, false)) {
        state.SkipWithError(("mods: " + err).c_str());
        return;
    }
    mod_runtime_activate_plugins();
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
        state.SkipWithError(err.c_str());
        return;
    }
    guest_machine_run(60); // through the boot into the frame loop
    g_calls = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        guest_machine_run(20);
        frames += 20;
    }
    state.counters["calls_per_frame"] = frames ? double(g_calls) / double(frames) : 0.0;
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SampleWithoutHooks(benchmark::State &state) { run(state, nullptr); }
void BM_SampleEmptyInstructionHook(benchmark::State &state) { run(state, "bench.insn"); }
void BM_SampleEmptyFunctionEntryHook(benchmark::State &state) { run(state, "bench.entry"); }
void BM_SampleInstructionHookNeverHit(benchmark::State &state) { run(state, "bench.insn-idle"); }

} // namespace

BENCHMARK(BM_SampleWithoutHooks)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SampleEmptyInstructionHook)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SampleEmptyFunctionEntryHook)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SampleInstructionHookNeverHit)->Unit(benchmark::kMillisecond)->MinTime(0.5);
