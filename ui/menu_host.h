// menu_host: the host side of an in-game menu supplied by an outside provider (registered through
// host/host_hooks.h; none exists in this program). Attaches the provider once the window exists,
// answers its callbacks from any thread, and carries out its requests on the main thread once per
// host frame in a fixed order: display settings, mod changes, disc, bindings, exit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/config/host_video_settings.h"

// The callbacks handed to the provider; the layout is the interface between separately built parts.
struct PsxMenuHostCallbacks {
    uint32_t version; // 1
    int (*set_paused)(int paused);
    int (*netplay_active)();
    void (*video_get)(PsxHostVideoSettings *out);
    uint32_t (*video_apply)(const PsxHostVideoSettings *wanted);
    int (*mod_set)(const char *package, const char *feature, const char *option, const char *value);
    void (*reload_bindings)();
    void (*request_exit)(int kind); // 0 quit, 1 return to the front end, 2 relaunch
    int (*disc_count)();
    int (*disc_mounted)();
    const char *(*disc_path)(int disc);
    int (*disc_insert)(int disc);
    void *reserved[3];
    const char *assets_dir;   // the "assets" folder beside the executable, null before attach
    int32_t default_selection; // row the provider selects first
};

// Attaches the registered provider (when there is one, OpenGL draws, the run has a window and
// PSX_OVERLAY does not begin with "0").
void recomp_overlay_setup(const char *argv0);
// The per-frame service; nothing while no provider is attached.
void host_pause_service();
// The debug server's fields (no braces) with snprintf's result; the provider name is not escaped.
int psx_debug_menu_host_json(char *text, size_t size);
// The table handed to providers (tests call it as a provider would).
const PsxMenuHostCallbacks *menu_host_callbacks();
// How a relaunch starts the new program: psx_relaunch_self by default, which returns only when it
// could not (errno tells why). Tests give one that fails; null restores the default.
void menu_host_set_relaunch(void (*relaunch)(const char *argv0));
// Detached, nothing queued (tests).
void menu_host_reset();
