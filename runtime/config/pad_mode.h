// pad_mode: the pad-mode text of game.toml's [controller] as a mode code (1 analog, 2 digital).
#pragma once

#include <string>

namespace VelmorathV4 {

// "digital" gives 2, "analog" 1 (any case), other text the fallback. "hybrid" is a mod policy,
// never a file value: it throws std::runtime_error with the "not selectable" message.
int pad_mode_from_string(const std::string &text, int fallback);

} // namespace VelmorathV4
