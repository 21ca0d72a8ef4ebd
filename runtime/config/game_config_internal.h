// game_config_internal: the steps of load_game_config that live in other files of this folder.
// Each step reads its tables from the parsed document into the record and throws the final
// message on its first failing check.
#pragma once

#include <string>

#include <toml.hpp>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

// [recompiler] with [[recompiler.patch]], [video] offer_vulkan, [data_shards], the [recompiler]
// site and hot-function keys, then [load_accel.vsync_query], in that order. exe_text is the
// [game] exe (or rom) text as written, for the default out_stem.
void config_read_recompiler_tables(const toml::value &root, const std::string &exe_text, GameConfig &cfg);

// config_path as the narrow text that messages print.
inline std::string config_path_text(const GameConfig &cfg) { return cfg.config_path.string(); }

} // namespace VelmorathV4
