// bios_choice: which BIOS image a launch runs. The BIOS code is translated ahead of time, so only
// an image matching a linked backend (by size and CRC-32), or one a native module can be built
// for, will do. The BIOS step tries the explicit path (command line or settings.toml), the
// remembered "bios.cfg", the built-in image beside the executable and the player's file dialog,
// and explains what is accepted when an image does not match. Main thread, once per launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/config/bios_rom.h"

struct PsxBiosBackend;

// A BIOS file for spec: as given, a model-token match beside it, in a folder above the executable,
// in a "bios" folder of an ancestor, or under "velmorath-v4"; spec itself (possibly missing) when
// none exists, empty for a null or empty spec.
std::filesystem::path resolve_bios_path(const char *spec, const char *argv0);

// The first registered backend whose image has exactly the file's size and CRC-32; null when none
// does or the file cannot be read. crc and size (optional) receive what was measured.
const PsxBiosBackend *bios_backend_for_file(const std::filesystem::path &path, uint32_t *crc, uint64_t *size);

// The images this build accepts, e.g. "SCPH-1001 (512 KB, built on first use), ...", or
// "(this build ships its own BIOS)".
std::string bios_accepted_images();

// Activates the backend for the file (building a native module first when that is possible);
// false after the notice that explains why the file cannot be used, which ends with then (what
// runs instead) when it is not empty. Without then the start fails there: a signal while the
// notice's box waits ends the run with status 1.
bool validate_bios_for_launch(const std::filesystem::path &path, const std::string &then = {});

// The BIOS step: the chosen, validated and activated BIOS file, or empty after the "no BIOS
// selected" line (the launch then ends). explicit_path is used only when bios_given is set. A BIOS
// named there or remembered in bios.cfg is always checked; one that cannot be used is reported
// before anything takes its place.
std::filesystem::path choose_bios_for_launch(bool bios_given, const std::string &explicit_path, const char *argv0);

// The executable folder as the BIOS step recorded it (empty before the step).
const std::string &bios_exe_dir();
// Clears what the BIOS step recorded. For tests.
void bios_choice_reset();
