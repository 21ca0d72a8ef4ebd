// overlay_backend: which C compiler builds shards, gcc or tcc (their output lands in the cache's
// "gcc" and "tcc" tiers), from the configured wish, PSX_OVERLAY_BACKEND and whether a gcc toolchain
// is there; keeps the decision and a one-line explanation. Main thread (start-up worker) only.
#pragma once

#include <cstdint>

enum : int32_t {
    kOverlayBackendAuto = 0,      // not decided yet
    kOverlayBackendGcc = 1,
    kOverlayBackendAutoName = 2,  // a name entry only
    kOverlayBackendTcc = 3,
    kOverlayBackendAutoNoGcc = 4, // a configured wish: never gcc
};

// Resolves and stores the effective backend, 1 (gcc) or 3 (tcc). name is the configured wish
// ("gcc", "tcc", "auto-no-gcc"; null, empty or anything else: automatic); PSX_OVERLAY_BACKEND
// ("gcc", "tcc", "auto", "auto-no-gcc") overrides it, any other value of it is ignored. Only the
// automatic choice looks at has_gcc_toolchain.
int32_t overlay_backend_resolve(const char *name, int32_t has_gcc_toolchain);
int32_t overlay_backend_active();
// "auto", "gcc", "auto", "tcc", "auto-no-gcc" for 0..4; "auto" for anything else.
const char *overlay_backend_name(int32_t code);
// "backend resolved: want=<wish> effective=<name> (gcc_toolchain=<0|1>)"; empty before a resolution.
const char *overlay_backend_explanation();
// The POSIX backend's entry points of the original loader; they do nothing (the loader itself is
// the POSIX implementation here).
int32_t psx_overlay_posix_scan_cache_dir();
int32_t psx_overlay_posix_find_other_cache_tag();
int32_t psx_overlay_posix_library_open();
int32_t psx_overlay_posix_library_symbol();
int32_t psx_overlay_posix_library_entry();
void psx_overlay_posix_library_close();
