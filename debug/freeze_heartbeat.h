// freeze_heartbeat: the freeze watchdog that notices a guest which stops making progress, and the host
// sampler that records where the emulator thread runs. Placeholder until the diagnostics exist:
// neither thread starts. Main thread.
#pragma once

// Starts the watchdog for the named backend (its host-paused flag is in debug/rings.h).
void freeze_heartbeat_start(const char *backend);
// Starts the host sampler thread on the emulator (calling) thread.
void host_sampler_start();
