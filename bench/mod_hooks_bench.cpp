// What a mod hook costs on the sample game, as a fixed cost while it is installed and as a cost per
// firing. One benchmark per hook kind (instruction hook, function-entry hook); each iteration boots
// the sample four times in turn, with no mod and with one empty hook, and times the same 40 frames
// after the boot's 60, unpaced, in this thread's CPU time:
//   base   no mod
//   never  a hook where the sample never runs (0x80180000): the fixed cost of an installed hook
//   isin   a hook on the first word of isin, which the sample calls 12 times a frame
//   hot    a hook on the first word of the frame loop's VBlank wait, which the sample runs a few
//          thousand times a frame
// The hooks count their calls, so each variant fires a known number of times a frame. Counters,
// every figure a ratio or difference within the iteration's own alternation:
//   base_ms_per_frame      the frame without a mod
//   fixed_cost_ratio       never / base (1.0 is free)
//   isin_ratio, hot_ratio  isin / base and hot / base
//   isin_calls_per_frame, hot_calls_per_frame   the hook's firings
//   ns_per_firing          (hot - never) / hot firings: what one firing costs (isin's 12 firings a
//                          frame are too few against the frame's spread to give it)
// Pin it and run with repetitions for the spread, e.g.
//   taskset -c 14 build/bench/mod_hooks_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>

#include "bench/sample_hooks.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "tests/guest/guest_machine.h"
#include "tests/test_temp.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBootFrames = 60;       // through the BIOS and the sample's start into its frame loop
constexpr uint32_t kTimedFrames = 40;

uint64_t g_calls = 0;

void on_insn(CPUState *, uint32_t) { ++g_calls; }
void on_entry(CPUState *, uint32_t) { ++g_calls; }

struct Sites {
    uint32_t isin = 0, isin_word = 0, hot = 0, hot_word = 0;
};

const Sites &sites()
{
    static Sites s = [] {
        Sites v;
        v.isin = sample_hooks::symbol("isin");
        v.isin_word = sample_hooks::word(v.isin);
        v.hot = sample_hooks::vblank_wait();
        v.hot_word = sample_hooks::word(v.hot);
        return v;
    }();
    return s;
}

void register_plugins()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    const Sites &s = sites();
    psx_mod_register_instruction_plugin("bench.insn-never", sample_hooks::kNeverRun, 0, on_insn);
    psx_mod_register_instruction_plugin("bench.insn-isin", s.isin, s.isin_word, on_insn);
    psx_mod_register_instruction_plugin("bench.insn-hot", s.hot, s.hot_word, on_insn);
    psx_mod_register_function_entry_plugin("bench.entry-never", sample_hooks::kNeverRun, on_entry);
    psx_mod_register_function_entry_plugin("bench.entry-isin", s.isin, on_entry);
    psx_mod_register_function_entry_plugin("bench.entry-hot", s.hot, on_entry);
}

// A mods root whose one package runs the plugin (none: no package), in this process's own folder.
fs::path mods_root(const std::string &plugin)
{
    const fs::path root = vmtest::process_temp_dir("velmorath_mod_hooks_bench_") / (plugin.empty() ? "none" : plugin);
    fs::remove_all(root);
    fs::create_directories(root);
    if (plugin.empty())
        return root;
    const fs::path dir = root / "installed" / "bench" / "1.0.0";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "format_version = 10\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"bench\"\n"
                                            "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
                                            "default_enabled = true\n[[plugin]]\nfeature = \"main\"\nid = \""
                                         << plugin << "\"\n";
    return root;
}

// This thread's CPU time: what the frames cost, without the time other work on a shared core took.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timed {
    double seconds = 0.0;
    uint64_t calls = 0;
};

// One boot with the plugin's package (or none) and the timed frames after it.
bool timed_run(const std::string &plugin, Timed &out, std::string &err)
{
    const fs::path root = mods_root(plugin);
    if (!VelmorathV4::mod_runtime_initialize(root, "", 0x80010000, {}, err) ||
        !VelmorathV4::mod_runtime_commit(VM_SAMPLE_CUE, err, false)) {
        err = "mods: " + err;
        return false;
    }
    mod_runtime_activate_plugins();
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE))
        return false;
    if (const GuestRunEnd end = guest_machine_run(kBootFrames); end != GuestRunEnd::frame_limit) {
        err = std::string("the boot's frames: ") + guest_run_end_name(end);
        return false;
    }
    g_calls = 0;
    const double t0 = thread_cpu_seconds();
    const GuestRunEnd end = guest_machine_run(kTimedFrames);
    out.seconds += thread_cpu_seconds() - t0;
    if (end != GuestRunEnd::frame_limit) {
        err = std::string("the timed frames: ") + guest_run_end_name(end);
        return false;
    }
    out.calls += g_calls;
    fs::remove_all(root);
    return true;
}

void run(benchmark::State &state, const char *kind)
{
    register_plugins();
    const Sites &s = sites();
    if (!s.isin || !s.isin_word || !s.hot || !s.hot_word) {
        state.SkipWithError("the sample's isin or VBlank wait was not found");
        return;
    }
    const std::string k = kind;
    const std::string plugins[4] = {"", "bench." + k + "-never", "bench." + k + "-isin", "bench." + k + "-hot"};
    Timed t[4];
    uint64_t round = 0;
    for (auto _ : state) {
        double spent = 0.0;
        for (int i = 0; i < 4; ++i) {
            const int v = sample_hooks::variant_at(round, i);
            std::string err;
            const double before = t[v].seconds;
            if (!timed_run(plugins[v], t[v], err)) {
                state.SkipWithError(err.c_str());
                return;
            }
            spent += t[v].seconds - before;
        }
        state.SetIterationTime(spent);
        ++round;
    }
    const double frames = double(state.iterations()) * kTimedFrames;
    double per_frame[sample_hooks::kVariants], calls_per_frame[sample_hooks::kVariants];
    for (int v = 0; v < sample_hooks::kVariants; ++v) {
        per_frame[v] = t[v].seconds / frames;
        calls_per_frame[v] = double(t[v].calls) / frames;
    }
    state.counters["base_ms_per_frame"] = 1e3 * per_frame[sample_hooks::kBase];
    state.counters["never_calls_per_frame"] = calls_per_frame[sample_hooks::kNever];
    sample_hooks::figures(state, per_frame, calls_per_frame);
}

void BM_InstructionHook(benchmark::State &state) { run(state, "insn"); }
void BM_FunctionEntryHook(benchmark::State &state) { run(state, "entry"); }

} // namespace

// Fixed iteration counts, so that repetitions line up.
BENCHMARK(BM_InstructionHook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_FunctionEntryHook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
