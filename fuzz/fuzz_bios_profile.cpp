// BIOS profile TOML: loads or throws a message; accepted call-vector tables are within bounds.
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_support.h"
#include "runtime/config/bios_profile.h"

// A std::exception while loading counts as a refused profile and still returns 0; any other
// exception type leaves this function.
static int one_input(const uint8_t *data, size_t size)
{
    // Stays outside the try, so an exception from writing the file is not mistaken for a refused
    // profile.
    const std::filesystem::path toml = fuzz::write_scratch("bios.toml", data, size);
    try {
        const VelmorathV4::BiosProfile p = VelmorathV4::load_bios_config(toml);
        fuzz::accepted();
        for (const VelmorathV4::BiosVectorTable &v : p.bios_vectors) {
            fuzz::require(v.index_reg >= 0 && v.index_reg < 32, "index register is a register");
            fuzz::require(v.table_count >= 1 && v.table_count <= 131072, "table fits the ROM");
        }
    } catch (const std::exception &) {
    }
    return 0;
}

// C linkage keeps the name unmangled, as libFuzzer needs to link its entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
