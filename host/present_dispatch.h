// present_dispatch: how one host frame shows the guest's display: one blank per display-off
// period, a replacement-video frame, the OpenGL present paths, or the CPU scan-out of
// host/sdl_present.h; and, headless, the copy of the displayed picture into the debug server's
// present-image ring. Main thread only.
#pragma once

#include <cstdint>

extern uint64_t g_fmv_ext_pres;    // external-video presents
extern uint64_t g_fmv_nat15_pres;  // native presents through the VRAM path while external video runs
extern uint64_t g_fmv_natcpu_pres; // native presents through the CPU path while external video runs

// Back to the start: no blank shown, no forced present, no external-video frame seen.
void present_dispatch_reset();
// The next present is made even if unchanged, a blank included, and a display-off period starts
// over (after a savestate load).
void present_force_after_load();
// Headless: pushes the displayed picture into the present-image ring when it accepts one and the
// display is visible, 15-bit and non-empty.
void headless_present_image_ring_capture();
// Windowed: chooses the present path for this frame and presents.
void present_dispatch();
// The external replacement-video check of the GL paths; true when it handled the frame.
bool present_external_video(bool aspect_43);
