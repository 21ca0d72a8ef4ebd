// host_input: the input steps of the host frame: buttons claimed by shortcuts, hotkey chords, the
// shortcut-menu, savestate-menu, rewind and pause loops, the pads of both ports and rumble. A
// placeholder until host input exists: host events are drained (a window close ends the process)
// and the pads are sampled through the SIO pad placeholders. Main thread only.
#pragma once

#include <cstdint>

// Player-1 buttons withheld from the guest this frame.
void host_input_claim_buttons();
// Events, hotkeys and menu loops; false when the event drain refused and the frame must end.
bool host_input_events_and_menus(int32_t port1_override);
// The savestate-menu, rewind and host pause loops, each when open.
void host_input_open_loops();
// Pads of both ports for this frame.
void host_input_sample_pads(int32_t port1_override, int32_t port2_override);
// Rumble runs in headless frames only while it is traced.
bool host_input_rumble_traced();
void update_controller_rumble();
