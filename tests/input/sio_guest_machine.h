// Test support for the input tests that run the whole machine: guest programs driving SIO0 through
// the interpreter, with the host frame at every VBlank (they link the machine start-up assembles).
#pragma once

#include "app/machine.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/sio.h"
#include "tests/runtime/core/interp_test_support.h"

namespace inputtest {

// A machine for the guest programs that drive SIO0: the interpreter, the GPU, the host frame run
// headless at every VBlank, the host input and the port at their power-on state.
inline void reset_sio_guest_machine(CPUState &cpu)
{
    machine_assemble();
    interp_test_reset(cpu);
    gpu_init();
    host_frame_reset();
    host_input_reset();
    input_config_reset();
    dev_input_reset();
    sio_init();
    g_headless = 1;
    gpu_set_vblank_callback(sdl_vblank_present);
}

} // namespace inputtest
