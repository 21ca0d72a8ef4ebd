// runtime_paths: paths anchored on the executable's folder and the one-line choice files beside it
// ("disc.cfg", "bios.cfg"): one path on the first line, relative to the executable's folder with
// '/' separators when it lies inside that folder, absolute otherwise. No state; main thread.
#pragma once

#include <filesystem>
#include <string>

// Empty for an empty path, else VelmorathV4::host_resolve(executable folder, path).
std::filesystem::path anchor_on_exe_dir(const char *argv0, const std::filesystem::path &path);
// executable folder / file.
std::filesystem::path sidecar_cfg_path(const char *argv0, const char *file);
// The remembered path anchored on the executable folder; empty when the file is missing,
// unreadable or its first line is empty. A trailing "\r\n" or "\n" is accepted. No existence check.
std::filesystem::path read_cached_path(const char *argv0, const char *file);
// Remembers path (relative to the executable folder when inside it) as the file's only line. The
// file is replaced whole (temporary file, sync, rename). False when it could not be written.
bool write_cached_path(const char *argv0, const char *file, const std::filesystem::path &path);
