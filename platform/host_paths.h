// host_paths: the host's rules for files a run keeps beside its executable: the executable's folder,
// what counts as an absolute path, anchoring a relative path, the upward search and the lookup of a
// runtime file. Linux forms (UTF-8 byte paths; absolute means a leading '/'). No state; any thread.
#pragma once

#include <filesystem>
#include <string>

// The executable's folder: /proc/self/exe, else $APPIMAGE's folder, else argv0's, else ".". Never
// empty; a truncated link text counts as a failure of that step.
std::filesystem::path exe_dir_from_argv(const char *argv0);

// Non-throwing status tests: a failing query reads as "not there".
bool host_path_exists(const std::filesystem::path &p);
bool host_is_dir(const std::filesystem::path &p);
bool host_is_regular(const std::filesystem::path &p);
// p when absolute or empty, else its absolute form, or p itself when that cannot be formed.
std::filesystem::path host_absolute_or_self(const std::filesystem::path &p);

// The first folder, from start (its parent when start is not a folder) upward, that holds rel;
// empty when none does.
std::filesystem::path find_upward(const std::filesystem::path &start, const std::filesystem::path &rel);
// An existing file or folder called name: as given (relative to the current folder), beside the
// executable, or in a folder above it; absolute, or empty when none exists.
std::filesystem::path resolve_existing_runtime_path(const std::string &name, const char *argv0);
// Where p leads with every link resolved, when that is real_root (itself resolved) or lies inside it.
// False when p cannot be resolved or leads elsewhere; real is set only on success.
bool host_resolves_inside(const std::filesystem::path &real_root, const std::filesystem::path &p,
                          std::filesystem::path &real);

namespace VelmorathV4 {

// A path is absolute when it begins with '/'.
bool host_path_is_absolute(const std::filesystem::path &path);
// path unchanged when absolute, else base / path made absolute against the current folder (the
// join itself when the current folder is gone).
std::filesystem::path host_resolve(const std::filesystem::path &base, const std::filesystem::path &path);

} // namespace VelmorathV4
