// host_menus: the in-game menus and the on-screen UI as the host frame reaches them. The menus sit
// above the host frame (ui/); start-up installs their table (app/machine.h). Until then, and for any
// null slot, no menu ever opens, no notice shows and nothing is drawn. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Renderer;

struct HostMenuPort {
    // Polls every pending SDL event for the menus and hotkeys; false only after a netplay soft exit.
    bool (*drain_events)();
    void (*pause_service)();
    // Modal loops that keep the guest stopped while their menu or pause lasts.
    void (*savestate_menu_pause_loop)();
    void (*rewind_pause_loop)();
    void (*pause_loop)();
    void (*rewind_pause_present)();
    // Whether the pad shortcut of an action is held (codes of hotkey_shortcut_down).
    int (*hotkey_shortcut_down)(int action, int32_t code);
    uint32_t (*direct_shortcut_allowed)();
    // The shortcut menu's pages as its modal loop drives them.
    void (*shortcut_menu_activate)();
    void (*shortcut_build_rows)(int page);
    int (*shortcut_menu_page)();
    void (*shortcut_menu_set_page)(int page);
    int (*shortcut_menu_category)();
    void (*shortcut_menu_move)(int rows);
    void (*shortcut_menu_set_open)(int open);
    void (*shortcut_menu_set_capturing)(const char *prompt);
    // The savestate menu's open flag and slot.
    void (*savestate_menu_set_state)(int open, int slot);
    int (*savestate_menu_is_open)();
    int (*savestate_menu_slot)();
    // The input guard after a menu closes or a state loads.
    void (*savestate_input_guard_set)(uint32_t min_until, uint32_t max_until);
    int (*savestate_input_guard_active)();
    // On-screen notices and the overlays over the software present.
    void (*osd_push)(const char *text, uint32_t ms);
    void (*osd_draw_sdl)(SDL_Renderer *renderer);
    // The host output volume in per cent, 0..100.
    int32_t (*volume_get)();
    // The menu's texture-filter index as a filter.
    int (*texture_filter_from_ui)(int index);
};

void host_set_menus(const HostMenuPort *menus);
// The menus in force (never a null slot).
const HostMenuPort &host_menus();
