// codegen_hash: one 32-bit digest of the game.toml members that change generated overlay code.
// The overlay loader tags its shard cache with it, so shards built under another widescreen,
// hook or patch configuration are never reused.
#pragma once

#include <cstdint>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

// FNV-style fold from 0x8FA669A6 over the code-relevant members in a fixed order. Site lists
// enter sorted and de-duplicated, so their file order and repeats do not change the value.
std::uint32_t overlay_codegen_config_hash(const GameConfig &cfg);

} // namespace VelmorathV4
