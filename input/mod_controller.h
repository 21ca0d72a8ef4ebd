// mod_controller: what mods may contribute to the pads: a controller source per player, a pad
// transform after the host resolved a pad, and a presentation policy choosing analog or digital.
// A placeholder until the mod interface exists: nothing is registered, so every query answers
// "none" and the host's own pad passes unchanged. Main thread only.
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

// The output of a pad transform and the default offered to it.
struct PSXModPadOutput {
    uint32_t struct_size; // 40
    uint32_t buttons;
    uint32_t type;
    uint32_t lx, ly, rx, ry;
    uint32_t extra[3];    // neGcon analog bytes in reply order for type 3
};

// What a presentation policy is told about a player's devices.
struct PadSources {
    uint8_t host_device; // the player's source is not none
    uint8_t keyboard;    // always 1
    uint8_t any_gamepad; // port 0 with developer input on
};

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
// Runs the player's transform; false when none is active.
bool mod_pad_transform_run(int player, const PSXModPadFrame *frame, const PSXModPadOutput *fallback,
                           PSXModPadOutput *out);
// Unregister every mod controller source, every pad transform, and both presentation policies (no
// callback, mode 1): a new launch starts with none of an earlier session's.
void mod_controller_source_reset();
void mod_pad_transform_reset();
void mod_controller_policy_reset();
// Whether a presentation policy is installed for the port, and its config-capable flag.
bool controller_policy_installed(int port);
bool controller_policy_config_capable(int port);
// The policy's mode for the port (1 analog, 2 digital); the offered mode without a policy.
uint32_t controller_policy_resolve_mode(int port, uint32_t player_number, uint32_t offered_mode, PadSources sources,
                                        const PlayerInput *player, uint16_t buttons, const uint8_t sticks[4]);
