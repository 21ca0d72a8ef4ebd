// widescreen_parse: readers of game.toml's [widescreen] family and [[draw_distance.clamp]].
// Private to runtime/config: called by load_game_config in its table order, each throwing
// std::runtime_error with the final message (the first failing check ends the load).
#pragma once

#include <toml.hpp>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

// Reads [widescreen], [widescreen.cull] (with aspect_cone), [widescreen.bg2d],
// [widescreen.backdrop] and [widescreen.dome] into cfg's widescreen_* members. Absent keys
// leave the record's defaults; cfg.config_path prefixes the messages that carry a path.
void parse_widescreen_tables(const toml::value &root, GameConfig &cfg);

// Reads [[draw_distance.clamp]] into cfg.draw_distance_clamps (replacing it). Runs after the
// runtime block, so it is a call of its own rather than part of parse_widescreen_tables.
void parse_draw_distance_clamps(const toml::value &root, GameConfig &cfg);

} // namespace VelmorathV4
