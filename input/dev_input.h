// dev_input: pad input from developers and tools rather than the players' own devices:
// PSX_DEV_INPUT (every controller and the keyboard drive player 1), the debug server's injected pad
// words, stick bytes, types and connections, synthetic key and mouse events, PSX_HOLD_PADS, and the
// stick query mods use. Main thread only.
#pragma once

#include <cstdint>

// PSX_DEV_INPUT, read once: "1", "on", "yes" or "true" (trimmed, any case) switch it on.
bool dev_any_input_enabled();
// Every attached gamepad's sticks (opening those not open yet); a stick off its centre overwrites
// its pair of bytes, the last such gamepad winning.
void dev_any_controller_sticks(uint8_t sticks[4]);
// Reads every attached gamepad through its own map (by GUID) into an active-low word.
uint16_t dev_any_controller_buttons(bool analog);
// Player 0/1's stick bytes as the pads would see them; 0 (out centred) when not available.
int psx_mod_read_local_pad_sticks(uint32_t player, uint8_t out[4]);
// Whether SDL gamepad button n is held on player 1's gamepad, or in the debug server's host pad.
bool p1_host_button_down(void *user, int button);
// Pushes a key event for the game window; 0 for an unknown scancode name or a failed push.
int psx_debug_push_host_key(const char *scancode_name, int down);
// Pushes a motion to (x, y), then a wheel step or one left click there; 0 when a push fails.
int psx_debug_push_host_mouse(int32_t x, int32_t y, int32_t wheel);
// Drives port 0 from an injected word for this frame.
void apply_input_override_to_sio(uint16_t word);
// Drives port 1 from an injected word, or (below 0) releases it once the injection ends.
void apply_input_override_port2(int32_t word);
// Holds the pad words PSX_HOLD_PADS names ("%x,%x": port 0, then port 1) every frame.
void env_pad_hold_apply();
// Port's normal connection and configuration capability from its player (after an override).
void dev_input_restore_port(int port);
// Takes (and clears) the flag set while a debug override changed port's connection or type.
bool dev_input_take_profile_flag(int port);
// Switches and held words read again on next use, flags cleared (tests).
void dev_input_reset();
