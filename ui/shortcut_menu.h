// shortcut_menu: the in-game shortcut menu and savestate menu as the host frame drives them: their
// shared open/capture state, page navigation, the modal pause loops, on-screen notices, the input
// guard after a menu closes, and the gamepad shortcut chords. The menu pages themselves are
// placeholders until the menus exist: no rows are built and nothing is drawn. Main thread only.
#pragma once

#include <cstdint>

#include "ui/savestate_menu.h"
#include "ui/shortcut_menu_model.h"

// The open and capture state the host frame's menu loop shares with the pages is the host's
// (shortcut_menu_shared, host/host_input.h).

// The page, rows, selection, texts and open flag are the model's (ui/shortcut_menu_model.h).
void shortcut_menu_activate();
void shortcut_build_rows(int page);

// The savestate menu's open flag and slot are its own (ui/savestate_menu.h).

// Modal loops that keep the guest stopped while their menu or pause lasts.
void savestate_menu_host_pause_loop();
void rewind_host_pause_loop();
void host_pause_loop();
// Presents the held picture with the menus over it once.
void rewind_pause_present();
// An on-screen notice for ms milliseconds.
void host_osd_push(const char *text, uint32_t ms);

// The input guard after a menu closes or a state loads: active until min_until (SDL ms), and until
// max_until while confirm or cancel keys, player 1's bound keys or gamepad buttons are still held;
// it ends itself when it lapses.
void savestate_input_guard_set(uint32_t min_until, uint32_t max_until);
int savestate_input_guard_active();

// Pad shortcut codes: 0 unbound; 1..99 Back held with gamepad button code-1; 100..111 Back held with
// axis (code-100)/2 pushed past 16000 (odd codes positive); 1000+m every button of mask m held (a
// single button only while its direct shortcut is allowed or Back is held). Actions: 0 rewind,
// 1 savestate menu, 2 fast forward, 3 fast-forward toggle.
int hotkey_shortcut_down(int action, int32_t code);
// Lets a mod allow action 0-3 as a single-button shortcut; 0 for a larger action.
int psx_mod_allow_direct_shortcut(uint32_t action);
uint32_t psx_direct_shortcut_allowed();
// Withdraws every mod's single-button permission (a new launch starts with none).
void psx_mod_clear_direct_shortcuts();
// Menus, guard and shortcut permissions back to their start (tests).
void shortcut_menu_reset();
