// Data shard (.dss) files: a file that does not validate whole is refused with its reason and never
// replayed; one that validates is replayed only when its recorded inputs match live memory.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/datashard.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr uint32_t kKey = 0x80012340u;

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        memory_reset();
        return true;
    }();
    (void)once;
    ds_reset();
    std::string err;
    if (!ds_init(fuzz::scratch_dir().c_str(), "FUZZ", err))
        fuzz::require(false, "the scratch store opens");
    ds_set_enabled(1);
    // The file of the key, under the name the store looks for; the key word itself is fuzzed too.
    (void)fuzz::write_scratch("FUZZ/datashards/80012340_00000000.dss", data, size);
    static CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    for (int i = 0; i < 4; ++i) // the arguments the file recorded, so a valid file can replay
        cpu.gpr[4 + i] = size >= 48 ? get32(data + 32 + 4 * i) : 0;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80010000u;
    const int replayed = psx_datashard_enter(&cpu, kKey);
    if (!ds_last_refusal().empty())
        fuzz::require(replayed == 0, "a refused file is never replayed");
    if (replayed)
        fuzz::require(cpu.pc == 0x80010000u, "a replay returns to the caller");
    ds_reset();
    return 0;
}
