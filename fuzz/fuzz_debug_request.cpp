// Debug server request lines: any bytes are answered (or, empty, get nothing) without a crash; every
// reply is a line of valid JSON; guest RAM and the scratchpad change only under a command that
// writes guest memory, and the CPU registers never change.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug/debug_server.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/memory.h"

namespace {

// Guest state as it stood after the last run; compared with memcmp (not instrumented), which keeps
// the program fast enough to explore.
std::vector<uint8_t> g_ram, g_scratchpad;
CPUState g_cpu, g_cpu_copy;

void keep_guest_state()
{
    const uint8_t *ram = memory_get_ram_ptr();
    g_ram.assign(ram, ram + memory_get_ram_bytes());
    const uint8_t *pad = memory_get_scratchpad_ptr();
    g_scratchpad.assign(pad, pad + 1024);
    std::memcpy(&g_cpu_copy, &g_cpu, sizeof g_cpu);
}

bool guest_state_kept()
{
    return std::memcmp(g_ram.data(), memory_get_ram_ptr(), g_ram.size()) == 0 &&
           std::memcmp(g_scratchpad.data(), memory_get_scratchpad_ptr(), g_scratchpad.size()) == 0 &&
           std::memcmp(&g_cpu_copy, &g_cpu, sizeof g_cpu) == 0;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        memory_reset();
        debug_server_set_cpu(&g_cpu);
        debug_server_set_output_folder(fuzz::scratch_dir() / "debug_output");
        keep_guest_state();
        return true;
    }();
    (void)ready;
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    std::string reply;
    debug_server_run_line(line, reply);
    const std::string_view first = line.substr(0, line.find('\n'));
    if (first.find("write_ram") != std::string_view::npos)
        keep_guest_state();
    else
        fuzz::require(guest_state_kept(), "only a write command changes guest memory or registers");
    if (first.empty() || (first.size() == 1 && first[0] == '\r'))
        return 0;
    fuzz::require(!reply.empty() && reply.back() == '\n', "a request gets a reply line");
    fuzz::require(nlohmann::json::accept(reply), "the reply is valid JSON");
    const nlohmann::json j = nlohmann::json::parse(reply);
    if (j.is_object() && j.value("ok", false) == true)
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
