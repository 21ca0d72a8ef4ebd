// Debug server request lines: any bytes are answered (or, empty, get nothing) without a crash; every
// reply is a line of valid JSON; and guest RAM and the scratchpad change only under a command that
// writes guest memory.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "debug/debug_server.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/memory.h"

namespace {

uint64_t guest_memory_hash()
{
    uint64_t h = 1469598103934665603ull;
    const uint8_t *ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < memory_get_ram_bytes(); i += 8) {
        uint64_t w;
        std::memcpy(&w, ram + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    const uint8_t *pad = memory_get_scratchpad_ptr();
    for (uint32_t i = 0; i < 1024; i += 8) {
        uint64_t w;
        std::memcpy(&w, pad + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    return h;
}

CPUState g_cpu;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        memory_reset();
        debug_server_set_cpu(&g_cpu);
        debug_server_set_output_folder(fuzz::scratch_dir() / "debug_output");
        return true;
    }();
    (void)ready;
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    const uint64_t before = guest_memory_hash();
    std::string reply;
    debug_server_run_line(line, reply);
    const std::string_view first = line.substr(0, line.find('\n'));
    const bool writes = first.find("write_ram") != std::string_view::npos;
    fuzz::require(writes || guest_memory_hash() == before, "only a write command changes guest memory");
    if (first.empty() || (first.size() == 1 && first[0] == '\r'))
        return 0;
    fuzz::require(!reply.empty() && reply.back() == '\n', "a request gets a reply line");
    fuzz::require(nlohmann::json::accept(reply), "the reply is valid JSON");
    return 0;
}
