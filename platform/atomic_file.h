// atomic_file: small files taken whole: a bounded read, and a replacement that a crash or a failed
// write leaves either the old file or the new one, never a partial one; a replacement staged now and
// put in place later (files that belong together); and a replacement confined to a folder, where
// no link below the folder is followed. No state; any thread.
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

// A replacement written and synced under a temporary name beside its file, renamed into place later:
// a save and its companion files are each staged first and put in place only once the save is, so
// a failure leaves no companion of an older save beside a newer one.
struct HostStagedFile {
    std::filesystem::path path; // the file it replaces (a link's target, as host_write_file_atomic)
    std::string temp;           // the temporary's name; empty when nothing is staged
    unsigned mode = 0644;       // the permission bits it takes
};
// Writes and syncs text under a temporary name. False with err ("<path>: <reason>"); nothing is
// left staged then.
bool host_stage_file(const std::filesystem::path &path, const std::string &text, HostStagedFile &staged,
                     std::string &err);
// Renames the staged temporary over its file and syncs the folder. False with err when nothing was
// staged or the rename failed (the temporary is removed then and the old file stays).
bool host_commit_staged(HostStagedFile &staged, std::string &err);
// Removes a staged temporary that will not be put in place; nothing for an empty record.
void host_discard_staged(HostStagedFile &staged);

// Writes text as folder/rel, the way host_write_file_atomic does, without following any link below
// folder: the folders on the way are created (0755) or must be folders, and the file itself must be
// a regular file or not exist yet. folder itself is created when missing and may be reached through
// links (the program chose it). rel must be relative, without "." or ".." parts. False with err
// ("<folder/rel>: <reason>"); nothing is changed then but the folders made on the way.
bool host_write_file_confined(const std::filesystem::path &folder, const std::filesystem::path &rel,
                              const std::string &text, std::string &err);

// Makes the folder folder/rel and the folders on the way under the same rules (an existing folder is
// fine; no link below folder is followed). False with err ("<folder/rel>: <reason>").
bool host_make_folder_confined(const std::filesystem::path &folder, const std::filesystem::path &rel,
                               std::string &err);

// Removes the temporary files "<path>.XXXXXX.tmp" that a writer killed before its rename left
// beside path (regular files whose six-character middle is a temporary name's; nothing else).
// Only for files that one process writes at a time. The number removed.
int host_remove_stale_temporaries(const std::filesystem::path &path);
