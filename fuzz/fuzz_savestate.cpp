// Savestate loader: a refused state changes nothing (the machine's raw state and the CPU record
// are byte-for-byte as before); an accepted one loads and writes a state that loads again. The
// input is either a whole blob, or edits over a valid blob of this machine (so that the fuzzer
// reaches the sections behind the header): byte 0 selects, 0 = whole blob, 1 = XOR over the
// valid blob from the start, 2 = the valid blob cut to a length (bytes 1-4) with the rest XORed in.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "snapshots/savestate.h"

namespace {

constexpr uint32_t kChecksum = 0x1234ABCDu, kEntry = 0x80010000u;

// The CD-audio ring is the one device section the loader demands content of (4 bytes at least):
// an empty ring stands in for the SPU here.
uint32_t ring_bytes() { return 4; }
void ring_write(uint8_t *out) { std::memset(out, 0, 4); }
int ring_check(const uint8_t *d, uint32_t n) { return n == 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0; }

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memory_reset();
        dma_init();
        timers_init();
        interrupts_init();
        SavestateDevicePort dev = savestate_devices();
        dev.spu_cd_bytes = ring_bytes;
        dev.spu_cd_write = ring_write;
        dev.spu_cd_validate = ring_check;
        dev.spu_cd_read = ring_check;
        savestate_set_devices(&dev);
        std::memset(&g_cpu, 0, sizeof g_cpu);
        g_cpu.pc = 0x80010000u;
        std::string err;
        fuzz::require(boot_state_save_buffer(&g_cpu, kChecksum, kEntry, false, g_valid, err), "a valid blob");
        ready = true;
    }
    if (size == 0)
        return 0;
    std::vector<uint8_t> blob;
    const uint8_t mode = data[0] % 3;
    if (mode == 0) {
        blob.assign(data + 1, data + size);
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
    const std::vector<uint8_t> after = raw_now();
    fuzz::require(boot_state_load_buffer(after.data(), after.size(), kChecksum, kEntry, &g_cpu, err),
                  "a written state loads again");
    // Back to the valid state so that every input starts from the same machine.
    fuzz::require(boot_state_load_buffer(g_valid.data(), g_valid.size(), kChecksum, kEntry, &g_cpu, err),
                  "the valid blob loads");
    return 0;
}
