// host_input: the input steps of the host frame: player-1 gamepad buttons claimed by shortcuts,
// the edge-triggered hotkey chords (rewind, savestate menu, fast-forward toggle), the shortcut
// menu's modal loop with its key and gamepad navigation and rebinding capture, the hand-over to the
// savestate-menu, rewind and pause loops, the pads of both ports, and rumble and JogCon force
// feedback. Main thread only, inside the VBlank callback.
#pragma once

#include <cstdint>

// State the shortcut menu's modal loop here and the menu pages (ui/) share.
struct ShortcutMenuShared {
    bool open;              // the shortcut menu is open
    int32_t open_key;       // key that opened it, ignored until released (0 none)
    int32_t capture;        // 0 none, 1 capturing a keyboard key, 2 a gamepad button
    int32_t capture_button; // input being rebound
};
ShortcutMenuShared *shortcut_menu_shared();

// Player-1 buttons withheld from the guest this frame (before any event handling).
void host_input_claim_buttons();
// Events, hotkeys and menu loops; false when the event drain refused and the frame must end.
bool host_input_events_and_menus(int32_t port1_override);
// The savestate-menu, rewind and host pause loops, each when open.
void host_input_open_loops();
// The shortcut menu's modal loop; returns when the menu has closed.
void host_input_shortcut_menu_loop();
// Pads of both ports for this frame.
void host_input_sample_pads(int32_t port1_override, int32_t port2_override);
// Rumble runs in headless frames only while it is traced (PSX_RUMBLE_TRACE).
bool host_input_rumble_traced();
// Rumble and JogCon force feedback of both slots, once per frame.
void update_controller_rumble();

// Pad shortcut codes of the actions (see hotkey_shortcut_down); defaults: Back + right stick
// rewinds, Back + right shoulder opens the savestate menu, Back + left shoulder fast-forwards.
struct HostPadHotkeys {
    int32_t rewind;
    int32_t save_state_menu;
    int32_t fast_forward;
    int32_t fast_forward_toggle;
};
HostPadHotkeys *host_input_pad_hotkeys();
// Rewind is configured (its shortcut may then claim a button).
void host_input_set_rewind_enabled(int on);
int host_input_rewind_enabled();
// Back to start-up: defaults, no latches, edges or rumble memory (tests).
void host_input_reset();
