// game_options: game_options.toml, the list of guest-RAM fields that hold the game's own options
// so the runtime can keep them between plays. Read once at start-up; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VelmorathV4 {

// One option field in guest RAM.
struct GameOption {
    std::string name;
    std::uint32_t addr = 0;          // guest address as written
    std::int32_t size = 1;           // bytes: 1 or 2
    std::uint32_t init_store_pc = 0; // pc of the game's first store to the field; 0 none
    bool has_range = false;          // min and max apply
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// The [[option]] entries of game_options.toml in file order.
struct GameOptions {
    std::vector<GameOption> options;
};

// Reads game_options.toml at path. An empty path, a missing file or a file without option gives an
// empty list. Any bad entry throws (TOML library errors, parse_hex's message, or the size and
// range messages) and no partial list is returned.
GameOptions load_game_options(const std::filesystem::path &path);

} // namespace VelmorathV4
