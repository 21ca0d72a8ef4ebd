// mod_controller: what mods may contribute to the pads: a controller source per player, a pad
// transform after the host resolved a pad, a presentation policy choosing analog or digital, and a
// fixed mode override. Mods register through the psx_mod_set_* entry points; the per-frame
// resolver (pad_sampling) asks the rest. Every mod result is checked before use; a bad one becomes
// neutral input and is reported once per 600. Main thread only.
#pragma once

#include <cstdint>

struct PlayerInput;

// A mod controller source's frame for a player.
struct PSXModControllerState {
    uint32_t struct_size; // 28
    uint32_t buttons;     // active-low word
    uint32_t lx, ly, rx, ry;
    uint32_t analog;      // 0 digital, 1 analog
};

// The input of a pad transform.
struct PSXModPadFrame {
    uint32_t struct_size; // 44
    uint32_t player;      // port 0 or 1
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
    uint32_t type;        // pad kind 0-3
    uint32_t flags;       // 1 host gamepad, 2 left trigger, 4 right trigger, 8 from a mod source
    uint32_t left_trigger, right_trigger;
};

// The registration record of a pad transform.
struct PSXModPadTransform {
    uint32_t struct_size;   // 24
    uint32_t allowed_types; // bit n: the transform may output pad kind n (0-3); 1..15
    uint32_t initial_type;  // kind presented before the first frame; must be allowed
    uint32_t reserved;
    int (*callback)(const PSXModPadFrame *in, struct PSXModPadOutput *out);
};
static_assert(sizeof(PSXModPadTransform) == 24);

// The output of a pad transform and the default offered to it.
struct PSXModPadOutput {
    uint32_t struct_size; // 40
    uint32_t buttons;
    uint32_t type;
    uint32_t lx, ly, rx, ry;
    uint32_t extra[3];    // neGcon analog bytes in reply order for type 3
};

// The argument of a presentation policy.
struct PSXModControllerPolicyQuery {
    uint32_t struct_size;     // 48
    uint32_t player_number;   // 1-based
    uint32_t port;
    uint32_t configured_mode; // 2 digital, else 1 analog
    uint32_t current_mode;
    uint32_t stick_moved;     // a left stick is outside the dead zone
    uint32_t dpad_pressed;    // a d-pad direction is held
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
};

// What a presentation policy is told about a player's devices.
struct PadSources {
    uint8_t host_device; // the player's source is not none
    uint8_t keyboard;    // always 1
    uint8_t any_gamepad; // port 0 with developer input on
};

// ---- Mod entry points: 1 = accepted, 0 = refused (nothing changes) ----

// Registers (or with null unregisters) player 0/1's controller source; unregistering delivers one
// released neutral state. 0 for a player above 1.
int psx_mod_set_controller_source(uint32_t player, int (*callback)(PSXModControllerState *out));
// Marks a registered source connected (1) or not (0).
int psx_mod_set_controller_source_connected(uint32_t player, uint32_t connected);
// Registers a pad transform (copied); null unregisters. A bad record is refused with a message.
int psx_mod_set_pad_transform(uint32_t player, const PSXModPadTransform *transform);
// A policy choosing the port's presentation mode (1 analog, 2 digital) from what the player does.
int psx_mod_set_controller_presentation_policy(uint32_t player, int (*callback)(const PSXModControllerPolicyQuery *),
                                               uint32_t initial_mode, uint32_t config_capable);
// Forces the player's mode: 1 analog or 2 digital.
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);

// ---- Host side ----

// Starts a frame: the sources' per-frame caches are invalidated.
void mod_controller_source_begin_frame();
// A source's state for the player this frame; false when no source is registered.
bool mod_controller_source_sample(int player, PSXModControllerState *out, bool *released);
// Registered, and registered and connected.
bool mod_controller_source_present(int player);
bool mod_controller_source_connected(int player);
// The player's mode override: -1 none, else 1 analog or 2 digital.
int32_t mod_controller_mode_override(int player);
// The active transform's initial pad kind, else -1.
int32_t mod_pad_transform_initial_type(int player);
// Runs the player's transform (or delivers its pending release); false when none is active.
bool mod_pad_transform_run(int player, const PSXModPadFrame *frame, const PSXModPadOutput *fallback,
                           PSXModPadOutput *out);
// Unregister every mod controller source, every pad transform, and both presentation policies (no
// callback, mode 1) with the mode overrides: a new launch starts with none of an earlier session's.
void mod_controller_source_reset();
void mod_pad_transform_reset();
void mod_controller_policy_reset();
// Whether a presentation policy is installed for the port, and its config-capable flag.
bool controller_policy_installed(int port);
bool controller_policy_config_capable(int port);
// The policy's mode for the port (1 analog, 2 digital); the offered mode without a policy.
uint32_t controller_policy_resolve_mode(int port, uint32_t player_number, uint32_t offered_mode, PadSources sources,
                                        const PlayerInput *player, uint16_t buttons, const uint8_t sticks[4]);
