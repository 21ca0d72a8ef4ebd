// disc_host_paths: the few host-path rules the disc code needs (absolute paths, non-throwing
// existence tests, the executable's folder and runtime-file lookup). Private to devices/cdrom.
#pragma once

#include <filesystem>
#include <string>

namespace disc_host {

// Linux rule: a path is absolute when it starts with '/'.
bool path_is_absolute(const std::filesystem::path &p);
// The path when absolute, else its absolute form, or the path itself when that cannot be formed.
std::filesystem::path absolute_or_self(const std::filesystem::path &p);
// Non-throwing status tests; an unreadable entry counts as missing.
bool path_exists(const std::filesystem::path &p);
bool is_dir(const std::filesystem::path &p);
bool is_regular(const std::filesystem::path &p);
// Both exist and the filesystem calls them equivalent, else lexically normal forms compare equal.
bool same_file_path(const std::filesystem::path &a, const std::filesystem::path &b);
// ASCII upper-casing, byte by byte.
std::string upper_ascii(std::string s);
std::string lower_ascii(std::string s);
// The executable's folder: /proc/self/exe, else $APPIMAGE, else argv0, else ".".
std::filesystem::path exe_dir_from_argv(const char *argv0);
// An existing file or folder called `name`: as given, beside the executable, or in a folder
// above it; empty when none exists.
std::filesystem::path resolve_existing_runtime_path(const std::string &name, const char *argv0);

} // namespace disc_host
