// mod_runtime_state: the mod runtime's one state object (the package manager, the committed plan
// and the sector indexes the disc hooks read) and the launch-side steps its files share: image
// fingerprints, the stock image's data file, derived discs and the install step. Private to mods/.
// Main thread only; no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"
#include "runtime/core/psx_abi.h"

namespace VelmorathV4 {

struct RuntimeMods {
    // Sectors a plugin appends to the disc while it is activated.
    struct DiscExtent {
        uint32_t first_sector = 0;
        uint32_t sector_count = 0;
        const uint8_t *sectors = nullptr; // sector_count 2336-byte bodies inside a resource's media
    };
    // A CD-DA track a plugin adds while it is activated.
    struct AudioTrack {
        uint32_t start = 0; // first sector in the added CD-DA layout
        uint32_t sector_count = 0;
        uint32_t source_sector = 0;   // stock sector the track reads when it carries no data
        const uint8_t *data = nullptr; // sector_count 2352-byte sectors inside resource media, or null
    };
    using SectorIndex = std::map<uint32_t, std::vector<uint64_t>>; // sector -> positions in the plan's list

    std::vector<DiscExtent> disc_extents;
    std::vector<AudioTrack> audio_tracks;
    uint32_t extent_start_sector = 0; // 0 without extents
    bool appending_open = false;      // only while plugins are activated
    ModPackageManager manager;
    ModResolution plan;      // the committed plan; not ok until an install succeeds
    ModResolution last_plan; // the last plan handed to the install step, installed or not
    SectorIndex raw_write_sectors;    // disc_raw writes under the sector of their first byte
    SectorIndex user_write_sectors;   // disc_user writes likewise
    SectorIndex raw_overlay_sectors;  // disc_raw overlays under every sector they cover
    SectorIndex user_overlay_sectors; // disc_user overlays likewise
    std::string game_id;
    std::string error;       // the last error text of any step
    std::string exe_sha256;  // empty when the executable could not be fingerprinted
    std::string disc_sha256; // of disc_path; empty when hashing failed
    std::filesystem::path disc_path;           // the stock image the last commit hashed
    std::filesystem::path effective_disc_path; // the derived disc to mount, or empty
    uint32_t game_entry = 0;  // masked to 29 bits
    bool initialized = false;
    bool first_dispatch_done = false;
    bool disc_patches_enabled = false;
    bool disc_guard_failed = false;
    bool own_view_committed = false;
    // The plugin-call context, saved and restored as one around every plugin call.
    const ModResolution::Plugin *current_plugin = nullptr;
    CPUState *current_cpu = nullptr;
    bool function_finished = false;

    // Option values changed live from the menu since the last install: "<package>/<feature>/<option>".
    std::map<std::string, std::string> live_option_values;
    // The package whose own content (an overlay, a derived disc, a netplay resource) made the last
    // install fail; empty when the failure was not one package's. Start-up leaves that package out.
    std::string failed_package;
};

// Made on first use, destroyed at process exit.
RuntimeMods &state();

// ---- image fingerprints and derived discs ----

// The path's extension in ASCII lower case (".chd", ".cue").
std::string lowercase_extension(const std::filesystem::path &path);
// A 32-byte digest as 64 lowercase hex digits.
std::string hex_digest(const uint8_t digest[32]);

// SHA-256 of a disc image as 64 lowercase hex digits: a CHD over its decoded raw sectors, any other
// image (a cue sheet's data file) over its bytes. An empty path gives true and an empty digest.
bool sha256_file(const std::filesystem::path &image, std::string &digest, std::string *error);
// The file that holds the stock disc's sectors: disc_path, or the first FILE of its cue sheet. Empty
// with error set when the sheet cannot be read or names no file.
std::filesystem::path raw_image_path();
// A regular file of exactly the disc's output size.
bool valid_cached_disc(const std::filesystem::path &file, const ModResolution::DerivedDisc &disc);
// A cached image that can be mounted: of the disc's size, and either as its stamp says (digest, size
// and modification time as published) or of the disc's digest when read again (the stamp is then
// written anew). An image that fails is removed, so that it is built again.
bool cached_disc_matches(const std::filesystem::path &cached, const ModResolution::DerivedDisc &disc);
// Removes the builds' temporaries in the cache folder whose writer is gone (a killed run's); the
// number removed.
int remove_stale_derived_temporaries(const std::filesystem::path &cache);
// Runs the decoder once on (source, patch) into output and waits for it: argv only, a scrubbed
// environment, a time-out and bounded output. False with error set.
bool run_xdelta_decode(const std::filesystem::path &decoder, const std::filesystem::path &source,
                       const std::filesystem::path &patch, const std::filesystem::path &output, uint64_t output_limit);
// The decoder: VELMORATH_XDELTA3 when set, else "xdelta3" beside the mods root, else Debian's.
std::filesystem::path xdelta_decoder_path();
// Builds the plan's derived disc into the cache folder (which exists), synced and stamped, and returns
// the cached image; empty with error set on failure, nothing left behind.
std::filesystem::path build_derived_disc(const ModResolution::DerivedDisc &disc, const std::string &fingerprint);
// How long one decode may take: a minute plus a second for every MiB it writes.
int xdelta_decode_timeout_ms(uint64_t output_size);

// ---- the install step and the launch life cycle ----

// Verifies the plan against the real media, provides its derived disc, saves the selections and
// makes it the committed plan with its sector indexes. All or nothing; false with error.
bool install_plan(ModResolution plan, bool save_selections, bool verify_netplay, std::string *error);
// Asks the progress callback of the preparation running on this thread, if any; false (error set
// to "Preparation canceled.") when it says stop.
bool preparation_continues(float fraction, const char *message, std::string *error);
// Empties the guest hook tables and their published counts; recounts the entry hooks.
void clear_function_entry_hooks();
void update_function_entry_count();
// Fills the hook tables from the registry for the committed plan's plugins (a live plan only).
void build_hook_tables();
// Nesting of host-output scopes, and the bus of their private CPU copy (peeking reads, dropped writes).
int mod_runtime_host_output_depth();
void mod_runtime_host_output_bus(CPUState *copy);
// Lays the committed plan's disc writes and overlays over one sector (raw: then its Form 1 user data).
void mod_runtime_patch_committed_disc_sector(uint32_t sector, bool raw, uint8_t *data, uint32_t length);
// A new plan starts unrejected.
void mod_runtime_reset_rejection();
// Fingerprints the disc into disc_sha256 when its path is not disc_path (an unreadable disc: an
// empty digest) and records the path.
void mod_runtime_fingerprint_disc(const std::filesystem::path &disc);
// Drops the committed plan and everything built from it: hook tables, extents and CD-DA tracks, live
// option values, the last plan, the sector indexes, the derived disc, the run's flags and the error.
void mod_runtime_drop_committed_plan();
// Forgets the manager kept before a netplay session and the session's plan fingerprint.
void mod_runtime_drop_netplay_state();

} // namespace VelmorathV4

// VBlanks the mod runtime has counted (the counters' last_vblank).
extern uint64_t g_mod_vblanks;

// Test hook: the decoder's time-out in milliseconds (0 puts back the size-based one).
void mod_runtime_set_decoder_timeout_for_tests(int timeout_ms);
