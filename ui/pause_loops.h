// pause_loops: the modal loops the host frame runs instead of returning to the guest while the
// save-state menu, the rewind browser or a host pause is active; the save-state menu's open state,
// slot and submit; the paused present they and the shortcut menu's loop share; the input guard that
// keeps the key or button that closed a menu from the game; and the save and load result notices.
// Main thread only; while a loop runs the guest does not advance.
#pragma once

#include <cstdint>

// ---- Save-state menu ----
// The SaveStateMenu key (keycode, ignored until released) and shortcut action 7 (keycode 0): closes
// an open menu with a notice or opens a closed one. Nothing while rewind is open.
void savestate_menu_toggle(int32_t keycode);
// The pad chord's open (no key; the chord must be released before it can close the menu) or close
// (no notice: the caller gives it).
void savestate_menu_set_open(int open, int slot);
int savestate_menu_is_open();
// Selected slot 0..11, kept while the menu is closed.
int savestate_menu_slot();
// Saves (1) or loads (0) the selected slot; refusals are notices.
void savestate_menu_submit(int save);

// ---- Loops ----
void savestate_menu_host_pause_loop();
void rewind_host_pause_loop();
// Holds the guest while the host pause stack is not empty (1 ms turns headless, 8 ms windowed).
void host_pause_loop();
// Turns the running host pause loop has made (each one serves the debug server, the menus and a
// paused present); 0 outside it. A debug reply says by it that the guest is held.
uint32_t host_pause_loop_turns();
// The held picture with the menus over it, once.
void rewind_pause_present();

// ---- Input guard ----
// Active for 90 ms after arming, then until 700 ms while confirm keys (Return, keypad Enter, Space,
// L), a key bound to player 1's pad or any gamepad button is held; it clears itself when it ends.
void savestate_input_guard_arm();
void savestate_input_guard_set(uint32_t min_until, uint32_t max_until);
int savestate_input_guard_active();
// The guard's limits are taken and checked on now_ms (milliseconds) instead of SDL's tick count, so
// a test decides when they have passed; null restores SDL's ticks (tests).
void savestate_input_guard_set_clock_for_test(uint32_t (*now_ms)());

// ---- Save and load results ----
extern "C" {
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_refused(int is_load, int slot, const char *reason);
}

// Everything back to the start: menu closed on slot 0, no guard, pad memory cleared (tests).
void pause_loops_reset();
