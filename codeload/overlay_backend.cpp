// overlay_backend: the compiler tier decision. State: the resolved code and its explanation.
#include "codeload/overlay_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Settles on gcc or tcc and remembers the choice together with a line that explains it.
// overlay_backend_resolve tries the environment first, then the configured wish, then what is
// installed; each path writes the explanation and stores the code, which the getters return until
// the next resolution replaces both.
struct BackendState {
    int32_t active;        // resolved code; 0 until the first resolution
    char explanation[256]; // backend_log's line
};

BackendState s;

// want is the wish as understood, not as typed: a wish of "GCC" is logged as auto.
void backend_log(const char *want, int32_t effective, int32_t has_gcc)
{
    std::snprintf(s.explanation, sizeof s.explanation, "backend resolved: want=%s effective=%s (gcc_toolchain=%d)",
                  want, overlay_backend_name(effective), has_gcc ? 1 : 0);
}

// The comparison is exact and case-sensitive, so a misspelt wish becomes the automatic choice
// without an error.
int32_t wish_code(const char *name)
{
    if (!name || !name[0])
        return kOverlayBackendAuto;
    if (std::strcmp(name, "gcc") == 0)
        return kOverlayBackendGcc;
    if (std::strcmp(name, "tcc") == 0)
        return kOverlayBackendTcc;
    if (std::strcmp(name, "auto-no-gcc") == 0)
        return kOverlayBackendAutoNoGcc;
    return kOverlayBackendAuto;
}

int32_t store(int32_t code)
{
    s.active = code;
    return code;
}

} // namespace

int32_t overlay_backend_resolve(const char *name, int32_t has_gcc)
{
    const int32_t automatic = has_gcc ? kOverlayBackendGcc : kOverlayBackendTcc;
    // An unknown value falls out of this block and the configured wish decides.
    if (const char *env = std::getenv("PSX_OVERLAY_BACKEND"); env && env[0]) {
        if (std::strcmp(env, "gcc") == 0) {
            backend_log("gcc", kOverlayBackendGcc, has_gcc);
            // An explicit gcc is taken even when has_gcc is 0; the log line then shows
            // gcc_toolchain=0.
            return store(kOverlayBackendGcc);
        }
        if (std::strcmp(env, "tcc") == 0) {
            backend_log("tcc", kOverlayBackendTcc, has_gcc);
            return store(kOverlayBackendTcc);
        }
        if (std::strcmp(env, "auto-no-gcc") == 0) {
            backend_log("auto-no-gcc", kOverlayBackendTcc, has_gcc);
            // The wish is stored as the compiler it leads to, so the active code is 3 here, not 4.
            return store(kOverlayBackendTcc);
        }
        if (std::strcmp(env, "auto") == 0) {
            backend_log("auto", automatic, has_gcc);
            return store(automatic);
        }
    }
    switch (wish_code(name)) {
    case kOverlayBackendAutoNoGcc:
        backend_log("auto-no-gcc", kOverlayBackendTcc, has_gcc);
        return store(kOverlayBackendTcc);
    case kOverlayBackendGcc:
        backend_log("gcc", kOverlayBackendGcc, has_gcc);
        return store(kOverlayBackendGcc);
    case kOverlayBackendTcc:
        backend_log("tcc", kOverlayBackendTcc, has_gcc);
        return store(kOverlayBackendTcc);
    default:
        backend_log("auto", automatic, has_gcc);
        return store(automatic);
    }
}

// 0 until overlay_backend_resolve has run.
int32_t overlay_backend_active() { return s.active; }

const char *overlay_backend_name(int32_t code)
{
    switch (code) {
    case kOverlayBackendGcc:
        return "gcc";
    case kOverlayBackendTcc:
        return "tcc";
    case kOverlayBackendAutoNoGcc:
        return "auto-no-gcc";
    // Covers codes 0 and 2 as well as unknown ones.
    default:
        return "auto";
    }
}

// Points into the static state, so the text changes with the next resolution.
const char *overlay_backend_explanation() { return s.explanation; }

int32_t psx_overlay_posix_scan_cache_dir() { return 0; }
int32_t psx_overlay_posix_find_other_cache_tag() { return 0; }
int32_t psx_overlay_posix_library_open() { return 0; }
int32_t psx_overlay_posix_library_symbol() { return 0; }
int32_t psx_overlay_posix_library_entry() { return 0; }
void psx_overlay_posix_library_close() {}
