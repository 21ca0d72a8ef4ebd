// bios_rom: finding a BIOS image by model name. The model token of a file name, the test of a
// file against it, and resolve_bios_rom, which turns a BIOS path that names no file into a
// matching image beside it (e.g. "bios/scph-1001.rom" for "SCPH-1001.bin"). No state; any thread.
// Start-up's BIOS choice and the BIOS profile loader both use these, so the rule lives here once.
#pragma once

#include <filesystem>
#include <string>

namespace VelmorathV4 {

// The part of path's stem after its last '-' (the whole stem when it has none), upper-cased
// (ASCII): "SCPH-1001.bin" gives "1001", "scph1001.bin" "SCPH1001", "psx-scph-5501.ROM" "5501".
std::string bios_model_token(const std::filesystem::path &path);

// True when file's extension is ".bin" or ".rom" (any case) and its model token equals token
// exactly; false for an empty token.
bool bios_name_matches(const std::filesystem::path &file, const std::string &token);

// path unchanged when it is empty or names an existing file that is not a folder. Otherwise the
// regular file whose name matches path's model token (bios_name_matches) is looked for in path's
// folder, then in its "bios" subfolder; of several in one folder the first by name wins. That
// file, else path unchanged. Never fails.
std::filesystem::path resolve_bios_rom(const std::filesystem::path &path);

} // namespace VelmorathV4
