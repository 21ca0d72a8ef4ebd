// savestate_hooks: the host side reset after a savestate load (the pacer's deadline, the forced
// next present, the audio pump's resync, the 24-bit cut-over and the OpenGL renderer's copy of
// VRAM), and the post-load probe, still a placeholder that never arms. Main thread only.
#pragma once

// After the machine was replaced by a loaded state: forget what the host knew of the old moment.
void psx_frontend_on_savestate_loaded();

// One step of the post-load probe at the end of a host frame: turbo when the frame was skipped for
// a turbo load, reached when it got to the present.
void post_load_probe_step(bool turbo, bool reached);
