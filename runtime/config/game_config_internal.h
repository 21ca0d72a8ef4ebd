// game_config_internal: the readers of load_game_config that work on the parsed document, kept out of
// game_config.h so that the many units including it do not parse toml11. Each reads its tables into the
// record and throws the final message on its first failing check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

// The runtime block of a parsed game.toml document (a table). Relative paths resolve against
// project_root. Throws on the first bad key.
RuntimeConfig parse_runtime_block(const toml::value &doc, const std::filesystem::path &project_root);

// The [quality.low|medium|high|ultra] presets of doc, in that order (possibly none). config_path
// only appears in messages.
std::vector<QualityPreset> parse_quality_presets(const toml::value &doc,
                                                 const std::filesystem::path &config_path,
                                                 const std::filesystem::path &project_root);

// [recompiler] with [[recompiler.patch]], [video] offer_vulkan, [data_shards], the [recompiler]
// site and hot-function keys, then [load_accel.vsync_query], in that order. exe_text is the
// [game] exe (or rom) text as written, for the default out_stem.
void config_read_recompiler_tables(const toml::value &root, const std::string &exe_text, GameConfig &cfg);

// config_path as the narrow text that messages print.
inline std::string config_path_text(const GameConfig &cfg) { return cfg.config_path.string(); }

} // namespace VelmorathV4
