// game_toml_edit: sets one boolean of game.toml's [controller] table by editing the text line by
// line, so comments, key order, line endings and every other line survive. The edited text is
// parsed and checked before it replaces the file. No state.
#pragma once

#include <filesystem>
#include <string>

namespace VelmorathV4 {

// Sets "key = true|false" in [controller] of the file at path, appending the table when it is
// missing and creating the file when it does not exist. The edited text must parse as TOML and
// read back with the new value, or nothing is written. False with err ("<path>: <reason>") for a
// null or empty key, an existing file that cannot be read, an edit that would not read back and
// a failed write; the file is replaced whole (temporary file, rename), so a failure leaves it as
// it was. The form without err writes the reason to stderr.
bool upsert_game_toml_controller_bool(const std::filesystem::path &path, const char *key, bool value, std::string &err);
bool upsert_game_toml_controller_bool(const std::filesystem::path &path, const char *key, bool value);

} // namespace VelmorathV4
