// pad_mode: the pad-mode texts of game.toml's and settings.toml's [controller] as mode codes
// (1 analog, 2 digital), and the text settings.toml stores.
#pragma once

#include <string>

namespace VelmorathV4 {

// "digital" gives 2, "analog" 1 (any case), other text the fallback. "hybrid" is a mod policy,
// never a file value: it throws std::runtime_error with the "not selectable" message.
int pad_mode_from_string(const std::string &text, int fallback);

// settings.toml's lenient form: "digital" 2, "analog" or "hybrid" 1 (any case), else fallback.
int pad_mode_from_settings_string(const std::string &text, int fallback);

// "digital" for 2, "analog" for every other mode.
const char *pad_mode_to_string(int mode);

} // namespace VelmorathV4
