// Shared helpers of the widescreen-family tests: parse a game.toml text and run the widescreen
// and draw-distance readers over it the way load_game_config does, with a fixed config path.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

#include <toml.hpp>

#include "runtime/config/game_config.h"
#include "runtime/config/widescreen_parse.h"

namespace wstest {

// The path that messages carrying a "{}: " prefix print in these tests.
inline const char *const kPath = "/games/demo/game.toml";

inline toml::value parse_text(const std::string &text) {
    std::istringstream in(text);
    return toml::parse(in, "inline.toml");
}

// Both readers in loader order ([widescreen] family, then [[draw_distance.clamp]]).
inline VelmorathV4::GameConfig read_tables(const std::string &text) {
    VelmorathV4::GameConfig cfg;
    cfg.config_path = kPath;
    const toml::value doc = parse_text(text);
    VelmorathV4::parse_widescreen_tables(doc, cfg);
    VelmorathV4::parse_draw_distance_clamps(doc, cfg);
    return cfg;
}

// The runtime_error text the readers end with, or "<no error>".
inline std::string read_error(const std::string &text) {
    try {
        read_tables(text);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no error>";
}

// kPath + ": " + rest, for the messages that carry the path.
inline std::string at_path(const std::string &rest) { return std::string(kPath) + ": " + rest; }

} // namespace wstest
