// shortcut_menu: on-screen notices and the reset of the menus' pictures; the shortcut menu's model
// is ui/shortcut_menu_model.h, its pages and actions ui/shortcut_pages.h, the save-state menu's
// picture ui/savestate_menu.h and its logic ui/pause_loops.h. Main thread only.
#pragma once

#include <cstdint>

#include "ui/savestate_menu.h"
#include "ui/shortcut_menu_model.h"

// The open and capture state the host frame's menu loop shares with the pages is the host's
// (shortcut_menu_shared, host/host_input.h).

// An on-screen notice for ms milliseconds (notices draw nothing in this system).
void host_osd_push(const char *text, uint32_t ms);

// Model and pictures back to their start (tests).
void shortcut_menu_reset();
