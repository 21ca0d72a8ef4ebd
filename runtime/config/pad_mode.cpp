// pad_mode: game.toml's strict pad-mode conversion ("hybrid" is refused, not mapped).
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

} // namespace VelmorathV4
