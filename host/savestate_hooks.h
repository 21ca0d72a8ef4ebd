// savestate_hooks: the host side reset after a savestate load (the pacer's deadline, the forced
// next present, the audio pump's resync, the 60 FPS smoothing and the 24-bit cut-over, the frame
// report's base, the debug server's armed reset and the OpenGL renderer's copy of VRAM), and the
// post-load probe (PSX_POST_LOAD_PROBE): 300 VBlanks of reports on standard error showing whether
// the game resumed drawing and, if it stalled, where. Main thread only.
#pragma once

#include <cstdint>

// After the machine was replaced by a loaded state: forget what the host knew of the old moment,
// and arm the probe when PSX_POST_LOAD_PROBE begins with '1' (read on the first call).
void psx_frontend_on_savestate_loaded();

// One step of the post-load probe at the end of a host frame: turbo when the frame was skipped for
// a turbo load, reached when it got to the present. Nothing while the probe is not armed.
void post_load_probe_step(bool turbo, bool reached);

// VBlanks the armed probe still reports (0 when off).
int post_load_probe_vblanks_left();
// Test support: the probe reads its variable again at the next load, and is disarmed.
void post_load_probe_reset();
