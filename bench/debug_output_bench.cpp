// The cost of one debug file write (a client's 4 KiB dump, replacing its file) while the output folder
// holds 4,090 files, near its 4,096-file cap: the writes run on the emulator thread, so whatever the
// cap's bookkeeping costs there is a frame's time. The folder is in /dev/shm, so that the file's own
// sync costs next to nothing and the bookkeeping is what is measured. Five repetitions give the spread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "debug/debug_server.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

// Made on first use, removed when the program ends.
const fs::path &folder()
{
    static const fs::path &dir = []() -> const fs::path & {
        const fs::path &d = vmtest::process_temp_dir("vm_debug_output_bench_", "/dev/shm");
        for (int i = 0; i < 4090; ++i) {
            const fs::path sub = d / ("run" + std::to_string(i / 100));
            fs::create_directories(sub);
            std::ofstream(sub / ("f" + std::to_string(i) + ".bin")) << "x";
        }
        return d;
    }();
    return dir;
}

void BM_DebugWriteNearTheFileCap(benchmark::State &state)
{
    debug_server_set_output_folder(folder());
    const std::string bytes(4096, 'd');
    fs::path out;
    std::string err;
    for (auto _ : state) {
        if (!debug_server_write_output("dumps/now.bin", bytes, out, err)) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.counters["walks"] = double(debug_server_output_walks());
}
BENCHMARK(BM_DebugWriteNearTheFileCap)->Repetitions(5)->Unit(benchmark::kMicrosecond);

} // namespace
