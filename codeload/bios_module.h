// bios_module: native BIOS modules, built on this machine from the player's own console BIOS image
// when the executable carries no backend for it. Placeholder: the module builder and its toolchain
// are not built yet, so no module can be built or loaded; the table of known images is real.
#pragma once

#include <cstddef>
#include <cstdint>

struct PsxBiosBackend;

// A console BIOS image for which a module can be built.
struct PsxKnownBiosImage {
    const char *stem;  // file-name stem, e.g. "SCPH1001"
    const char *model; // e.g. "SCPH-1001"
    uint32_t crc32;    // CRC-32 of the whole image
    uint32_t size;     // bytes
};
// The four known images, in the order SCPH-1001, SCPH-5500, SCPH-5501, SCPH-5552.
const PsxKnownBiosImage *psx_known_bios_images(size_t *count);

// Loads the module at path and registers its backend; 0 = not loaded.
int psx_bios_module_load(const char *module_path);
// True when modules can be built beside the executable (its "overlay_toolchain" folder holds the
// interpreter, the build script, the recompiler and a C compiler).
bool psx_bios_module_supported(const char *exe_dir);
// The model name of a known image of that size and CRC-32; null otherwise.
const char *psx_bios_module_known_id(uint32_t crc32, uint32_t size);
// True when the file is a known image whose module is already in the cache under exe_dir.
bool psx_bios_module_is_cached(const char *bios_path, const char *exe_dir);
// A backend ready to activate (built first when build is set and none is cached); null with a
// NUL-terminated reason in err otherwise.
const PsxBiosBackend *psx_bios_module_acquire(const char *bios_path, const char *exe_dir, bool build, char *err,
                                              size_t err_size);
