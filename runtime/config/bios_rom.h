// bios_rom: start-up's BIOS file finder, which turns a BIOS path that names no file into the
// matching image beside it (e.g. "bios/SCPH-1001.BIN" for "scph1001.bin"). No state.
#pragma once

#include <filesystem>

namespace VelmorathV4 {

// path unchanged when it is empty or names an existing file that is not a folder. Otherwise the
// first file (by name) whose letters and digits, lower-cased, contain those of path's stem is
// looked for in path's folder, then in its "bios" subfolder; that file, else path unchanged.
// Never fails.
std::filesystem::path resolve_bios_rom(const std::filesystem::path &path);

} // namespace VelmorathV4
