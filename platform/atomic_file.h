// atomic_file: small files taken whole: a bounded read, and a replacement that a crash or a failed
// write leaves either the old file or the new one, never a partial one. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Writes text to a new temporary file "<path>.XXXXXX.tmp" in the same folder (unique, created
// exclusively), syncs it, renames it over path and syncs the folder. The old file's permission
// bits are kept and a symbolic link at path is followed (its target is replaced). False with err
// ("<path>: <reason>") on any failure; the temporary file is removed then and path is untouched.
bool host_write_file_atomic(const std::filesystem::path &path, const std::string &text, std::string &err);

// Reads the whole regular file at path into text. False with err ("<path>: <reason>") when it cannot
// be opened or read, is not a regular file, or is larger than max_bytes; text is untouched then.
bool host_read_file_bounded(const std::filesystem::path &path, std::uintmax_t max_bytes, std::string &text,
                            std::string &err);

// As host_write_file_atomic, but only where nothing is called path yet: an existing file, folder
// or link (even one to nothing) is never replaced, and the test and the creation are one step.
// False with err then too ("<path>: File exists").
bool host_create_file_atomic(const std::filesystem::path &path, const std::string &text, std::string &err);
// Removes the temporary files "<path>.XXXXXX.tmp" that a writer killed before its rename left
// beside path (regular files whose six-character middle is a temporary name's; nothing else).
// Only for files that one process writes at a time. The number removed.
int host_remove_stale_temporaries(const std::filesystem::path &path);
