// disc_roster: the disc images that belong to a launch when the game configuration lists none:
// the "disc" folders near the executable, their filtered and sorted images, matching a disc to
// a roster position by stem, and finding a roster entry's image on this machine.
#pragma once

#include <filesystem>
#include <vector>

// The existing "disc" folders beside the executable, one level up and two levels up, nearest first.
std::vector<std::filesystem::path> disc_folder_candidates(const char *argv0);
// The folder's images (.cue .chd .iso .img .car .bin), sorted by lower-cased name, with a .bin
// dropped when a .cue of the same stem is listed. Unreadable folders give what was kept so far.
std::vector<std::filesystem::path> scan_disc_folder(const std::filesystem::path &folder);
// 0-based index of the first entry whose upper-cased stem equals the disc's; -1 when none does.
int roster_index_for_disc(const std::vector<std::filesystem::path> &roster, const std::filesystem::path &disc);
// The entry's image on this machine, normalised for launch, or empty when it cannot be found.
std::filesystem::path resolve_roster_disc(const std::filesystem::path &entry, const char *argv0,
                                          const std::filesystem::path &anchor);
// The image that would really be mounted for `path` (a BIN owned by a cue sheet becomes the sheet).
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path &path);
