// Savestate loader: a refused state changes nothing (the machine's raw state and the CPU record
// are byte-for-byte as before); an accepted one loads and writes a state that loads again. The
// input is either a whole blob, or edits over a valid blob of this machine (so that the fuzzer
// reaches the sections behind the header): byte 0 selects, 0 = whole blob, 1 = XOR over the
// valid blob from the start, 2 = the valid blob cut to a length (bytes 1-4) with the rest XORed in,
// 3 = edits anywhere in the valid blob, 4 bytes each: an offset (3 bytes, taken modulo the blob's
// size) and a byte XORed in there. Short inputs thus reach every section of the 14,649-byte blob.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/savestate_machine.h"
#include "snapshots/savestate.h"

namespace {

using fuzz::savestate::kChecksum;
using fuzz::savestate::kEntry;

CPUState g_cpu;
std::vector<uint8_t> g_valid;

std::vector<uint8_t> raw_now()
{
    std::vector<uint8_t> b;
    std::string err;
    fuzz::require(boot_state_save_buffer(&g_cpu, kChecksum, kEntry, true, b, err), "the raw writer works");
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        g_valid = fuzz::savestate::start(g_cpu);
        ready = true;
    }
    if (size == 0)
        return 0;
    std::vector<uint8_t> blob;
    const uint8_t mode = data[0] % 4;
    if (mode == 0) {
        blob.assign(data + 1, data + size);
    } else if (mode == 3) {
        blob = g_valid;
        for (size_t i = 1; i + 4 <= size; i += 4) {
            const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16) % blob.size();
            blob[at] ^= data[i + 3];
        }
    } else {
        blob = g_valid;
        size_t from = 1;
        if (mode == 2 && size >= 5) {
            uint32_t cut;
            std::memcpy(&cut, data + 1, 4);
            blob.resize(cut % (blob.size() + 1));
            from = 5;
        }
        for (size_t i = from; i < size && i - from < blob.size(); ++i)
            blob[i - from] ^= data[i];
    }

    const std::vector<uint8_t> before = raw_now();
    const CPUState cpu_before = g_cpu;
    std::string err;
    if (!boot_state_load_buffer(blob.data(), blob.size(), kChecksum, kEntry, &g_cpu, err)) {
        fuzz::require(!err.empty(), "a refusal names its reason");
        fuzz::require(std::memcmp(&g_cpu, &cpu_before, sizeof g_cpu) == 0, "a refused state leaves the CPU record");
        fuzz::require(raw_now() == before, "a refused state changes nothing");
        return 0;
    }
    fuzz::accepted();
    const std::vector<uint8_t> after = raw_now();
    fuzz::require(boot_state_load_buffer(after.data(), after.size(), kChecksum, kEntry, &g_cpu, err),
                  "a written state loads again");
    // Back to the valid state so that every input starts from the same machine.
    fuzz::require(boot_state_load_buffer(g_valid.data(), g_valid.size(), kChecksum, kEntry, &g_cpu, err),
                  "the valid blob loads");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
