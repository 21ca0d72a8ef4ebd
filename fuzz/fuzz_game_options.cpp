// game_options.toml: loads or throws a message; never crashes; an accepted option is in range.
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_support.h"
#include "runtime/config/game_options.h"

// Puts the input bytes in a scratch file, because the loader takes a path, then checks each option
// of a successful load.
static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path toml = fuzz::write_scratch("game_options.toml", data, size);
    try {
        // A std::exception thrown here is a normal refusal; another type would escape the catch.
        const VelmorathV4::GameOptions o = VelmorathV4::load_game_options(toml);
        fuzz::accepted();
        for (const VelmorathV4::GameOption &opt : o.options) {
            fuzz::require(opt.size == 1 || opt.size == 2, "option size 1 or 2");
            // Equal bounds pass, so a range may hold a single value.
            fuzz::require(!opt.has_range || opt.min <= opt.max, "option range ordered");
        }
    } catch (const std::exception &) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
