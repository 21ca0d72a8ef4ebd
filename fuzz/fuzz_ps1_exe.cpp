// PS-X EXE parser: any bytes parse or are refused with a reason; an accepted image validates.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/ps1_exe.h"

// Each input is parsed from a fresh copy, and an accepted image goes on through validation and
// then the static analysis bound.
static int one_input(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    std::string err;
    const std::optional<Velmorath::PS1Executable> exe = Velmorath::PS1ExeParser::parse_buffer(bytes, err);
    if (!exe) {
        fuzz::require(!err.empty(), "a refused EXE has a reason");
        return 0;
    }
    fuzz::accepted();
    std::string again;
    fuzz::require(exe->validate(again), "an accepted EXE validates");
    // The parsed image is const, so the bound gets a mutable copy; its result is dropped, so
    // either outcome passes.
    Velmorath::PS1Executable bounded = *exe;
    std::string why;
    (void)Velmorath::apply_static_analysis_bound(bounded, exe->header.text_size(), why);
    return 0;
}

// libFuzzer calls this entry by its unmangled name, hence the C linkage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
