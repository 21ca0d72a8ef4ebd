// disc_host_paths: the few host-path rules the disc code needs (absolute paths, non-throwing
// existence tests, the executable's folder and runtime-file lookup) under the names the disc
// code uses; the rules themselves are the platform's. Private to devices/cdrom.
#pragma once

#include <filesystem>
#include <string>

#include "platform/host_paths.h"

namespace disc_host {

inline bool path_is_absolute(const std::filesystem::path &p) { return VelmorathV4::host_path_is_absolute(p); }
inline std::filesystem::path absolute_or_self(const std::filesystem::path &p) { return host_absolute_or_self(p); }
inline bool path_exists(const std::filesystem::path &p) { return host_path_exists(p); }
inline bool is_dir(const std::filesystem::path &p) { return host_is_dir(p); }
inline bool is_regular(const std::filesystem::path &p) { return host_is_regular(p); }
inline std::filesystem::path exe_dir_from_argv(const char *argv0) { return ::exe_dir_from_argv(argv0); }
inline std::filesystem::path resolve_existing_runtime_path(const std::string &name, const char *argv0)
{
    return ::resolve_existing_runtime_path(name, argv0);
}

// Both exist and the filesystem calls them equivalent, else lexically normal forms compare equal.
bool same_file_path(const std::filesystem::path &a, const std::filesystem::path &b);
// ASCII upper-casing, byte by byte.
std::string upper_ascii(std::string s);
std::string lower_ascii(std::string s);

} // namespace disc_host
