// pad_mode: game.toml's strict pad-mode conversion ("hybrid" is refused, not mapped) and
// settings.toml's lenient one.
#include "runtime/config/pad_mode.h"

#include <stdexcept>

#include "runtime/config/config_toml.h"

namespace VelmorathV4 {

int pad_mode_from_string(const std::string &text, int fallback)
{
    const std::string mode = cfg_lower(text);
    if (mode == "digital")
        return 2;
    if (mode == "analog")
        return 1;
    if (mode == "hybrid")
        throw std::runtime_error("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                                 "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    return fallback;
}

int pad_mode_from_settings_string(const std::string &text, int fallback)
{
    const std::string mode = cfg_lower(text);
    if (mode == "digital")
        return 2;
    // Hybrid is a mod policy, never a file value; settings.toml plays it as analog instead of refusing.
    if (mode == "analog" || mode == "hybrid")
        return 1;
    return fallback;
}

const char *pad_mode_to_string(int mode)
{
    return mode == 2 ? "digital" : "analog";
}

} // namespace VelmorathV4
