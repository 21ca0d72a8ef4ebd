// input.ini and keybinds.ini (read together from one folder): any text reads without a crash, and
// what was read is written, read and written again to the same text. The first input byte picks
// the file the rest goes to (the other file is absent: its defaults are then written) and may bind
// one key as the menu does before the first write. A file is taken when what is written from it is
// not what the same folder without it gives.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "input/input_config.h"
#include "input/keybinds.h"

namespace fs = std::filesystem;

namespace {

// Both files as the writers leave them after a load of the folder, with one key bound as the menu
// binds it first when key is not 0.
std::string load_and_save(const fs::path &folder, uint32_t key)
{
    input_config_reset();
    psx_keybinds_reset();
    load_input_config_in(folder);
    if (key)
        psx_keybinds_set_button(1, int(key % kKeybindInputs), key);
    std::string err;
    fuzz::require(save_input_ini(err), "input.ini is written");
    fuzz::require(psx_keybinds_save(), "keybinds.ini is written");
    return fuzz::read_back(folder / "input.ini") + '\0' + fuzz::read_back(folder / "keybinds.ini");
}

// What the writers leave for a folder without either file, with the same key bound.
const std::string &defaults(uint32_t key)
{
    static std::map<uint32_t, std::string> known;
    auto it = known.find(key);
    if (it == known.end()) {
        const fs::path empty = fuzz::scratch_dir() / "input-defaults";
        std::error_code ec;
        fs::remove_all(empty, ec);
        fs::create_directories(empty);
        it = known.emplace(key, load_and_save(empty, key)).first;
    }
    return it->second;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) // the readers log on stdout
        std::abort();
    return 0;
}

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const fs::path folder = fuzz::scratch_dir() / "input";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    // Bit 0 picks the file; bit 1 binds the key in the next two bytes (1..517) as the menu does.
    const bool keybinds = data[0] & 1;
    uint32_t key = 0;
    size_t skip = 1;
    if ((data[0] & 2) && size >= 3) {
        key = (uint32_t(data[1]) | uint32_t(data[2]) << 8) % 518u;
        skip = 3;
    }
    const std::string &plain = defaults(key);
    (void)fuzz::write_scratch(keybinds ? "input/keybinds.ini" : "input/input.ini", data + skip, size - skip);
    const std::string first = load_and_save(folder, key);
    fuzz::require(load_and_save(folder, 0) == first, "write, read, write is stable");
    if (first != plain)
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
