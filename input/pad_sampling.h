// pad_sampling: host pads sampled into the SIO pad model once per host frame. A placeholder until
// host input exists: no host device is read, so the pads keep their idle state. Main thread only.
#pragma once

#include <cstdint>

// Samples player 1 into port 1, or applies the debug server's override when it is 0 or more.
void sample_pad_into_sio(int32_t port1_override);
// Applies the debug server's port-2 override when it is 0 or more.
void apply_input_override_port2(int32_t port2_override);
// Holds the pads PSX_HOLD_PADS names.
void env_pad_hold_apply();
