// game_toml_edit: sets one boolean of game.toml's [controller] table by editing the text line by
// line, so comments, key order and every other line survive. No TOML parse; no state.
#pragma once

#include <filesystem>

namespace VelmorathV4 {

// Sets "key = true|false" in [controller] of the file at path, appending the table when it is
// missing and creating the file when it does not exist. False for a null or empty key, for an
// existing file that cannot be read (it is never replaced by a near-empty one) and when the new
// text cannot be written; the file is replaced whole, so a failure leaves it as it was.
bool upsert_game_toml_controller_bool(const std::filesystem::path &path, const char *key, bool value);

} // namespace VelmorathV4
