// pad_sampling: the host's input devices turned into one pad record per port once per host frame
// and applied to the SIO pad model. A port is resolved through a table of hooks (local capture, mod
// controller source, pad transform, local mouse), so one resolver serves the live host and tools.
// Also the stick reading of a player and the conversion of a host stick into DualShock bytes.
// Main thread only; records are built on the stack each frame.
#pragma once

#include <cstdint>

#include "input/mod_controller.h"
#include "input/sio.h"

struct PlayerInput;
struct SDL_Window;

// What input asks of the host frame and the menus above it; start-up installs it. Until then (and
// for any null slot) input sees a host that is not headless, has no window and no open menu.
struct InputHostQueries {
    int (*headless)();                     // no window: frames go to the present-image ring only
    SDL_Window *(*window)();               // the game window, null while none exists
    int (*ui_capture_active)();            // a menu of the host takes the input
    int (*savestate_menu_open)();          // the savestate menu is open
    int (*savestate_input_guard_active)(); // the input guard after a menu or a load
};
void input_set_host_queries(const InputHostQueries *queries);
// The queries in force (never null slots).
const InputHostQueries &input_host();

// The resolver's hooks; any hook may be null (skipped).
struct PadExtHooks {
    void *user;
    bool (*guard_active)(void *user);
    bool (*capture_local)(void *user, int port, PsxNetPad *out, bool guarded);
    bool (*source_sample)(void *user, int port, PSXModControllerState *out, bool *released);
    void (*source_release)(void *user, int port, PsxNetPad *pad);
    void (*source_resolve)(void *user, int port, const PSXModControllerState *state, bool guarded, PsxNetPad *pad);
    void (*mouse_reset)(void *user);
    void (*mouse_fold)(void *user, uint8_t flags, uint8_t kind, uint16_t buttons, uint8_t *rx, uint8_t *ry);
    void (*host_extras)(void *user, int port, uint32_t *flags, uint32_t *left_trigger, uint32_t *right_trigger);
    bool (*pad_transform)(void *user, int port, const PSXModPadFrame *frame, const PSXModPadOutput *fallback,
                          PSXModPadOutput *out);
    bool (*host_pad)(void *user, int port, uint16_t *buttons, uint8_t sticks[4]);
};

// What keeps live local input from driving the pads; all zero means live.
struct PadExtBlockers {
    uint32_t debug_input_override;
    uint32_t headless;
    uint32_t netplay_active;
    uint32_t netplay_resimulating;
    uint32_t selfcheck_input_locked;
    uint32_t selfcheck_resim_active;
    uint32_t render_pass_active;
    uint32_t savestate_menu_open;
    uint32_t rewind_open;
    uint32_t savestate_input_guard;
    uint32_t host_ui_capture;
};

// Samples both ports (port 0 only with one local player) into the pad model; an injected word of
// 0 or more (or the self-check's mash word) drives port 0 instead.
void sample_pad_into_sio(int32_t injected_word);
// A key (SDL scancode) or a gamepad's button (by joystick instance id) went down, as the event drain
// saw it: each press is queued and shown to the pads for a frame of its own (with a released frame
// between two presses), so that a tap, or two, between two frames still reaches the game as that
// many presses. Out-of-range values are ignored; a full queue drops the press.
void pad_sampling_queue_key(int scancode);
void pad_sampling_queue_button(int32_t instance_id, int button);
// A new host frame begins: the next sample takes the next queued press.
void pad_sampling_new_frame();
// Forgets every queued press (tests).
void pad_sampling_reset();
// Resolves one port: the record in *out, false when the port has no input this frame.
bool pad_ext_resolve(const PadExtHooks *hooks, int port, PsxNetPad *out);
bool pad_ext_live(const PadExtBlockers *blockers);
// Whether live local input may drive the pads now (the local mouse is served only then).
bool local_mouse_live(int32_t injected_word);
// The local view of one port: false when the port has no local source.
bool capture_pad_slot_view(int port, PsxNetPad *out, bool suppress, bool want_sticks);
// The debug server's stand-in for player 1's gamepad as a port-0 record.
void capture_host_layer_pad(PsxNetPad *out, uint16_t buttons, const uint8_t sticks[4], bool suppress,
                            bool want_sticks, int port);
// The player's four stick bytes (lx, ly, rx, ry); player_number is 1-based.
void pad_sticks_for(const PlayerInput &player, int player_number, uint8_t out[4]);
// A signed 16-bit stick position as DualShock bytes (0x80 centre) after the dead zone, with the
// anti-dead zone lifting the first step past it.
void psx_stick_to_dualshock(int16_t x, int16_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t *out_x,
                            uint8_t *out_y);
// The PSX button bit of SDL gamepad button 0-14 (0 for guide and the rest).
uint16_t pad_psx_bit_of_sdl_button(int button);
// Number of local players (2 by default; below 2 only port 0 is sampled).
int32_t offline_pad_count();
void set_offline_pad_count(int32_t count);
// Player-1 gamepad buttons withheld from the guest this frame (bit n = SDL gamepad button n).
uint32_t p1_claimed_buttons();
void set_p1_claimed_buttons(uint32_t mask);
