// mod_controller: placeholder with nothing registered.
#include "input/mod_controller.h"

void mod_controller_source_begin_frame() {}

bool mod_controller_source_sample(int, PSXModControllerState *, bool *released)
{
    if (released)
        *released = false;
    return false;
}

bool mod_controller_source_present(int) { return false; }
bool mod_controller_source_connected(int) { return false; }
int32_t mod_controller_mode_override(int) { return -1; }
int32_t mod_pad_transform_initial_type(int) { return -1; }

bool mod_pad_transform_run(int, const PSXModPadFrame *, const PSXModPadOutput *, PSXModPadOutput *)
{
    return false;
}

bool controller_policy_installed(int) { return false; }
bool controller_policy_config_capable(int) { return false; }

uint32_t controller_policy_resolve_mode(int, uint32_t, uint32_t offered_mode, PadSources, const PlayerInput *,
                                        uint16_t, const uint8_t[4])
{
    return offered_mode;
}

void mod_controller_source_reset() {}

void mod_pad_transform_reset() {}

void mod_controller_policy_reset() {}
