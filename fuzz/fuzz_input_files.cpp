// input.ini and keybinds.ini (read together from one folder): any text reads without a crash, and
// what was read is written, read and written again to the same text. The first input byte picks
// the file the rest goes to; the other file is absent (its defaults are then written).
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "runtime/config/config_file.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
    std::string text, err;
    if (!VelmorathV4::cfg_read_file(p, 1 << 20, text, err))
        fuzz::require(false, "a written ini reads back");
    return text;
}

// Both files as the writers leave them after a load of the folder.
std::string load_and_save(const fs::path &folder)
{
    input_config_reset();
    psx_keybinds_reset();
    load_input_config_in(folder);
    std::string err;
    fuzz::require(save_input_ini(err), "input.ini is written");
    fuzz::require(psx_keybinds_save(), "keybinds.ini is written");
    return slurp(folder / "input.ini") + '\0' + slurp(folder / "keybinds.ini");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) // the readers log on stdout
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const fs::path folder = fuzz::scratch_dir() / "input";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const bool keybinds = data[0] & 1;
    (void)fuzz::write_scratch(keybinds ? "input/keybinds.ini" : "input/input.ini", data + 1, size - 1);
    const std::string first = load_and_save(folder);
    fuzz::require(load_and_save(folder) == first, "write, read, write is stable");
    return 0;
}
