// host_input: placeholder input steps.
#include "host/host_input.h"

#include "host/host_frame.h"
#include "host/host_window.h"
#include "input/local_mouse.h"
#include "input/pad_sampling.h"
#include "ui/host_ui.h"

void host_input_claim_buttons() {}

bool host_input_events_and_menus(int32_t port1_override)
{
    if (g_headless)
        return true;
    psx_local_mouse_begin(host_window_get(), local_mouse_live(port1_override));
    if (!drain_host_events())
        return false;
    host_pause_service();
    host_input_open_loops();
    return true;
}

void host_input_open_loops() {}

void host_input_sample_pads(int32_t port1_override, int32_t port2_override)
{
    if (!g_headless)
        sample_pad_into_sio(port1_override);
    apply_input_override_port2(port2_override);
    env_pad_hold_apply();
}

bool host_input_rumble_traced() { return false; }

void update_controller_rumble() {}
