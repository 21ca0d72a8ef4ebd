// shortcut_menu: the savestate menu's picture state as the menu logic (ui/pause_loops.h) writes
// it, and on-screen notices; the shortcut menu's model is ui/shortcut_menu_model.h, its pages and
// actions ui/shortcut_pages.h. Placeholders: nothing is drawn. Main thread only.
#pragma once

#include <cstdint>

#include "ui/shortcut_menu_model.h"

// The open and capture state the host frame's menu loop shares with the pages is the host's
// (shortcut_menu_shared, host/host_input.h).

// The savestate menu's picture: shown flag and slot.
void psx_savestate_menu_set_state(int open, int slot);
int psx_savestate_menu_is_open();
int psx_savestate_menu_slot();

// An on-screen notice for ms milliseconds.
void host_osd_push(const char *text, uint32_t ms);

// Model and pictures back to their start (tests).
void shortcut_menu_reset();
