// Data shard (.dss) files: a file that does not validate whole is refused with its reason and never
// replayed; one that validates is replayed only when its recorded inputs match live memory. Each
// input gets a key of its own, so the store reads its file without a reset (which is slow) between
// inputs; the store is reset when its list of read keys is nearly full.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/datashard.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr uint32_t kKey = 0x80012340u; // the key word of the seeds

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static uint32_t inputs = 0;
    if (inputs == 0) {
        memory_reset();
        ds_reset();
        std::string err;
        fuzz::require(ds_init(fuzz::scratch_dir().c_str(), "FUZZ", err), "the scratch store opens");
        ds_set_enabled(1);
    }
    const uint32_t key = kKey + 4 * inputs;
    inputs = (inputs + 1) % 200;
    // The file of this input's key, under the name the store looks for. A key word equal to the
    // seeds' stands for this key; any other stays as it is and must be refused.
    std::string file(reinterpret_cast<const char *>(data), size);
    if (size >= 8 && get32(data + 4) == kKey)
        for (int i = 0; i < 4; ++i)
            file[4 + i] = char(uint8_t(key >> (8 * i)));
    char name[64];
    std::snprintf(name, sizeof name, "FUZZ/datashards/%08X_00000000.dss", key);
    (void)fuzz::write_scratch(name, reinterpret_cast<const uint8_t *>(file.data()), file.size());
    static CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    for (int i = 0; i < 4; ++i) // the arguments the file recorded, so a valid file can replay
        cpu.gpr[4 + i] = size >= 48 ? get32(data + 32 + 4 * i) : 0;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80010000u;
    const int replayed = psx_datashard_enter(&cpu, key);
    const std::string path = (fuzz::scratch_dir() / name).string();
    if (ds_last_refusal().rfind(path + ": ", 0) == 0)
        fuzz::require(replayed == 0, "a refused file is never replayed");
    if (replayed) {
        fuzz::accepted();
        fuzz::require(cpu.pc == 0x80010000u, "a replay returns to the caller");
    }
    // A call that was not replayed armed a recording; drop it so the next input's file is read.
    g_ds_recording = 0;
    std::remove(path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
