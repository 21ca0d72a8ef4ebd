// config_file: whole-file reads and crash-safe replacement for the configuration files this
// folder writes (settings.toml, the game.toml controller edit), and TOML string quoting. The
// guarded file read and TOML parse also serve readers of single keys elsewhere (the GTE's
// fov_scale). No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <toml.hpp>

namespace VelmorathV4 {

// Reads the whole regular file at path into text. False with err ("<path>: <reason>") when it
// cannot be opened or read, is not a regular file, or is larger than max_bytes.
bool cfg_read_file(const std::filesystem::path &path, std::uintmax_t max_bytes, std::string &text,
                   std::string &err);

// Replaces the file at path by text: writes a new temporary file "<path>.XXXXXX.tmp" (unique,
// created exclusively, so concurrent writers never share one), syncs it, renames it over path
// and syncs the folder, so a crash or a failed write leaves either the old file or the new one,
// never a partial one. The old file's permission bits are kept, and a symbolic link at path is followed
// (its target is replaced). False with err on any failure; the temporary file is removed then.
bool cfg_write_file_replace(const std::filesystem::path &path, const std::string &text, std::string &err);

// text as a TOML basic string, quotes included: '"', '\\' and control characters escaped, other
// bytes (UTF-8 included) copied.
std::string cfg_toml_quote(const std::string &text);

// Parses a TOML text held in memory; name appears in the library's messages. Refuses (runtime
// error) a text whose arrays and tables nest deeper than max_nesting, since the library parses
// nesting by recursion, and an integer outside the signed 64-bit range, which the library would
// saturate. Syntax errors throw the library's own error.
toml::value cfg_parse_toml_text(const std::string &text, const std::string &name, int max_nesting);

} // namespace VelmorathV4
