// host_events: the host's input once per VBlank: the SDL event drain (drain_host_events, ui/host_ui.h)
// with the host keymap's actions, gamepad hot-plug, the window close and the key and button presses
// it queues for the pads (input/pad_sampling.h); the gamepad hotkey codes;
// the FPS readout toggle; and the gates mods may call. Main thread only.
#pragma once

#include <cstdint>

// Pad hotkey codes: 0 or less unbound; 1..99 Back and button code-1; 100..111 Back and axis
// (code-100)/2 past 16000 (odd codes positive, even negative); 112..1000 never; above 1000 every
// button of mask code-1000, a single button needing Back unless the action is direct. Actions:
// 0 rewind (direct only while rewind is on and not blocked), 1 save-state menu, 2 fast forward
// held, 3 fast-forward latch. The debug server's injected pad stands in for player 1's gamepad.
int hotkey_shortcut_down(int action, int32_t code);
// Lets action 0..3 work as a single button without Back; 0 (nothing changes) for a larger action.
int psx_mod_allow_direct_shortcut(uint32_t action);
uint32_t psx_direct_shortcut_allowed();
// Withdraws every permission (a new launch starts with none).
void psx_mod_clear_direct_shortcuts();
void psx_mod_set_rewind_blocked(int blocked);
void psx_mod_set_savestate_blocked(int blocked);

// The FPS readout the host frame writes (host/frame_telemetry.h): flipped by the DisplayPerf key
// (PSX_FPS_TELEMETRY gives the first state).
void fps_telemetry_toggle();
int fps_telemetry_enabled();
// Its measuring base starts afresh (after a pause).
void host_events_fps_rebase();

// Developer switch and permissions read again (tests).
void host_events_reset();
