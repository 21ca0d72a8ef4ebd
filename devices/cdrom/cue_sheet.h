// cue_sheet: cue-sheet parsing and the choice of the image to mount for a disc path the player
// picked (cue sheet, BIN, ISO/IMG/CAR or CHD). Free functions over host paths; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VelmorathV4 {

struct CueFileRef {
    std::string name;           // as written in the sheet
    std::filesystem::path path; // resolved beside the sheet
    bool binary = false;        // type word BINARY
    bool exists = false;        // path exists and is not a folder
};

struct CueTrackRef {
    int32_t number = 0;
    bool audio = false;
    uint64_t file_index = 0; // the FILE this track follows
    int32_t index01 = 0;     // frames from the start of that file
    int32_t index00 = 0;
    bool has_index00 = false;
    int32_t pregap = 0;      // frames of PREGAP
    int32_t postgap = 0;     // frames of POSTGAP
    uint32_t sector_size = 0; // 0, 2048, 2336 or 2352
};

struct CueSheet {
    bool ok = false;     // the file could be opened
    std::string error;   // first malformed line ("line N: ..."); such a sheet is not usable
    std::vector<CueFileRef> files;
    std::vector<CueTrackRef> tracks;

    bool usable() const;
    bool has_non_binary_file() const;
    // FILE of the first data track; 0 when there is none.
    uint64_t data_file_index() const;
};

struct DiscPathResolution {
    std::filesystem::path requested;  // the chosen path made absolute
    std::filesystem::path mount_path; // the image to open with PS1::ISOReader
    std::filesystem::path data_path;  // the single data file that can be read directly
    bool via_cue = false;
    bool owning_cue = false;
    bool fallback = false;
    std::string note; // empty, advisory, or why the choice cannot be mounted
};

// Never throws; an unreadable sheet gives ok = false.
CueSheet parse_cue_sheet(const std::filesystem::path &sheet);
// Finds `name` beside the sheet even when its case or separators differ.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path &folder, const std::string &name);
// Extension (dot included) equal to `ext` ignoring ASCII case.
bool path_has_extension_ci(const std::filesystem::path &p, const std::string &ext);
DiscPathResolution resolve_disc_path(const std::filesystem::path &chosen);

} // namespace VelmorathV4
