// elf2psx: any bytes convert or are refused with a reason; a converted EXE is one the runtime's
// parser accepts, and converting does not depend on what the output buffer held.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/ps1_exe.h"
#include "tools/elf2psx.h"

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    Elf2PsxOptions opts;
    opts.stack_addr = data[0] & 1 ? 0x801FFF00u : 0;
    const std::vector<uint8_t> elf(data + 1, data + size);
    std::vector<uint8_t> exe{1, 2, 3};
    std::string err;
    if (!elf2psx_convert(elf, opts, exe, err)) {
        fuzz::require(!err.empty(), "a refused ELF has a reason");
        fuzz::require(exe == std::vector<uint8_t>({1, 2, 3}), "a refused ELF leaves the output alone");
        return 0;
    }
    fuzz::accepted();
    std::string why;
    fuzz::require(Velmorath::PS1ExeParser::parse_buffer(exe, why).has_value(), "the runtime loads what elf2psx made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
