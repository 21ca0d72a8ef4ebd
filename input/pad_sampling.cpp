// pad_sampling: placeholder that reads no host device.
#include "input/pad_sampling.h"

void sample_pad_into_sio(int32_t) {}

void apply_input_override_port2(int32_t) {}

void env_pad_hold_apply() {}
