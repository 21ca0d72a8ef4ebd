// savestate_hooks: the host side reset after a savestate load and the post-load probe that watches
// the frames after it. A placeholder until savestates exist: no load happens, so the probe never
// runs. Main thread only.
#pragma once

// One step of the post-load probe at the end of a host frame: turbo when the frame was skipped for
// a turbo load, reached when it got to the present.
void post_load_probe_step(bool turbo, bool reached);
