// bios_module: native BIOS modules, built on this machine from the player's own console BIOS image
// when the executable carries no backend for it. For a known image (size and CRC-32) the build
// script of the toolchain folder beside the executable ("overlay_toolchain/bios_module_build.py"
// with the BIOS recompiler and a C compiler) is run once through the process layer (an argument
// vector, an explicit environment, standard input from /dev/null, a time-out); the module is kept
// in "<root>/cache/bios/linux-x64/bm2_<codegen>_f0/<id>_<CRC>.dll", loaded through the same sealed
// copy as overlay shards, checked (ABI 2, the codegen hash, its init and descriptor) and added to the
// BIOS backend registry. Main thread; a build blocks the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codeload/bios_module_abi.h"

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
// Tests only: one more row that the lookups accept (the console images cannot be used in tests);
// null removes it. The row is copied (its texts must stay alive).
void psx_bios_module_set_test_image(const PsxKnownBiosImage *row);

// 1 when the registry has its built-in backend and the toolchain folder beside root holds the
// interpreter, the build script, the recompiler and a C compiler.
bool psx_bios_module_supported(const char *exe_dir);
// The model name of a known image of that size and CRC-32; null otherwise.
const char *psx_bios_module_known_id(uint32_t crc32, uint32_t size);
// True when the file is a known image whose module is already in the cache under exe_dir.
bool psx_bios_module_is_cached(const char *bios_path, const char *exe_dir);
// The module cache path for that id and CRC-32; false when an argument is missing or it does not fit.
bool psx_bios_module_cache_path(const char *exe_dir, const char *id, uint32_t crc, char *buf, size_t size);
// A registered backend ready to activate (built first when build is set and none is cached); null with
// a NUL-terminated reason in err otherwise.
const PsxBiosBackend *psx_bios_module_acquire(const char *bios_path, const char *exe_dir, bool build, char *err,
                                              size_t err_size);
// Loads the module at path (inside exe_dir's cache) and registers its backend; null with the reason.
const PsxBiosBackend *psx_bios_module_load(const char *exe_dir, const char *module_path, char *err, size_t err_size);
// The table handed to psx_bios_module_init, filled as the loader fills it.
void psx_bios_module_fill_callbacks(BiosModuleCallbacks *table);
// The slots of the layers above (the debug server's dispatch trace and probe log, the mods' guest
// functions): each non-null slot of services is used. Start-up sets it; null restores none.
void psx_bios_module_set_services(const BiosModuleCallbacks *services);
// Progress of a build: fn(ctx, fraction 0..1 or -1, text). Null turns it off.
void psx_bios_module_set_progress(void (*fn)(void *ctx, float fraction, const char *text), void *ctx);
// A build running longer is ended with its whole process group (default 30 minutes).
void psx_bios_module_set_build_timeout_ms(int timeout_ms);
// The last note ("psx_bios_module: ..." lines on standard output); never null.
const char *psx_bios_module_last_message();
