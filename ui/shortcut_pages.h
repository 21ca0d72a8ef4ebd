// shortcut_pages: the shortcut menu's logic over its model (ui/shortcut_menu_model.h): the eight
// pages built from the live settings every time one is shown or changed, opening, closing and going
// back, and the actions its rows run (quick save and load, disc change, quit, the performance and
// video settings with their cycles and presets written back at once, memory-card import, export
// and format through the desktop's file dialog, player devices, pad modes and rebinding).
// Main thread only, except a file dialog's completion.
#pragma once

#include <cstddef>
#include <cstdint>

// Pages: 0 root, 1 GAME, 2 PERFORMANCE, 3 MEMORY CARDS, 4 VIDEO, 5 CONTROLLER, 6 REMAP KEYBOARD,
// 7 REMAP GAMEPAD; any other number builds a one-row fallback page.
// Opens on page 1 (keycode: the key that opened it, ignored until released) or closes; nothing
// while rewind or the save-state menu is open.
void shortcut_menu_toggle(int32_t keycode);
// Ends any capture and closes with a notice.
void shortcut_menu_close();
// Pages 2 and 3 go to 1, 6 and 7 to 5; any other page closes the menu.
void shortcut_menu_back();
// Sets the page (selection reset) and builds its rows.
void shortcut_show_page(int page);
void shortcut_build_rows(int page);
// Key rows the keyboard page lists: as many buttons as fit beside its two closing rows.
int shortcut_keyboard_rows();
// Runs the selected row's action.
void shortcut_menu_activate();

// The debug server's entry: 0 closes, 1 opens, 2 opens and shows page; returns the open flag.
extern "C" int psx_debug_shortcut_menu(int request, int page);

// ---- Actions the rows run ----
// Loads a single save (mode 1) or a whole card image (mode 2) from a file into card 0/1.
void shortcut_mc_import(int card, int mode);
void shortcut_mc_format(int card);
void shortcut_mc_export(int card);
// Asks for a file (save: one to write, suggesting default_name) and waits for the answer, at most
// the dialog time-out (120 s); 1 with the path in out. An answer that comes after the wait gave up
// is dropped: the request it writes stays alive until then.
int shortcut_pick_file(int save, const char *default_name, char *out, size_t size);
// The wait's limit in ms (tests shorten it); 0 restores 120000.
void shortcut_set_dialog_timeout_ms(uint32_t ms);
// 1 OPTIMAL, any other FAITHFUL.
void shortcut_video_apply_preset(int preset);
// One field of the live display settings: 0 window mode, 1 internal resolution, 2 dynamic
// resolution, 3 texture filter, 4 FMV filter, 5 frame generation.
void shortcut_video_apply_p4_set(int field, int value);
void shortcut_video_restore_defaults();
// Keyboard -> gamepad -> none -> keyboard for player 0/1.
void shortcut_cycle_device(int player);
// 1 analog, 2 digital.
void shortcut_apply_pad_mode(int player, int mode);

// Menu closed, no capture, dialog time-out restored (tests).
void shortcut_pages_reset();
