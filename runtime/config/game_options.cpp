// game_options: the game_options.toml reader. Strict: the first bad entry ends the load.
#include "runtime/config/game_options.h"

#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

#include "runtime/config/config_file.h"
#include "runtime/config/config_toml.h"
#include "runtime/config/game_config.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A game_options.toml lists a few dozen fields; anything this large is not one.
static constexpr std::uintmax_t kMaxOptionsBytes = 4u << 20;
static constexpr int kMaxOptionsNesting = 64;

static GameOption read_option(const toml::value &entry)
{
    GameOption o;
    o.name = toml::find<std::string>(entry, "name");
    o.addr = parse_hex(toml::find<std::string>(entry, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name));
    // The whole TOML integer is checked: its low 32 bits alone would take 4294967297 for 1.
    const std::int64_t size = toml::find<std::int64_t>(entry, "size");
    if (size != 1 && size != 2)
        throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
    o.size = static_cast<std::int32_t>(size);
    if (entry.contains("init_store_pc"))
        o.init_store_pc = parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                    fmt::format("game_options '{}' init_store_pc", o.name));
    if (!entry.contains("max"))
        return o; // a min without a max is not a range
    o.max = toml::find<std::int64_t>(entry, "max");
    o.min = entry.contains("min") ? toml::find<std::int64_t>(entry, "min") : 0;
    if (o.max < o.min)
        throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
    o.has_range = true;
    return o;
}

GameOptions load_game_options(const fs::path &path)
{
    GameOptions out;
    if (path.empty())
        return out;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return out;

    std::string text;
    std::string err;
    if (!cfg_read_file(path, kMaxOptionsBytes, text, err))
        throw std::runtime_error("toml::parse: file open error -> " + err);
    const toml::value doc = cfg_parse_toml_text(text, path.string(), kMaxOptionsNesting);
    if (!doc.contains("option"))
        return out;
    for (const toml::value &entry : toml::find(doc, "option").as_array())
        out.options.push_back(read_option(entry));
    return out;
}

} // namespace VelmorathV4
