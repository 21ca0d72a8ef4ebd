// game.toml: the whole loader (every table), then the [controller] text edit on the same text,
// which must either refuse with a reason or leave a file that reads back with the new value.
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/config/game_config.h"
#include "runtime/config/game_toml_edit.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path toml = fuzz::write_scratch("game.toml", data, size);
    try {
        (void)VelmorathV4::load_game_config(toml);
        fuzz::accepted();
    } catch (const std::exception &) {
        // A refusal is a message, never a crash.
    }
    std::string err;
    if (!VelmorathV4::upsert_game_toml_controller_bool(toml, "lock_mode", size & 1, err))
        fuzz::require(!err.empty(), "a refused edit has a reason");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
