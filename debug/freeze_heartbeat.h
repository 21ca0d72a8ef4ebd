// freeze_heartbeat: the freeze watchdog that notices a guest which stops making progress, and the host
// sampler that records where the emulator thread runs. Placeholder until the diagnostics exist:
// neither thread starts. Main thread.
#pragma once

// Starts the watchdog for the named backend; its host-paused flag (menus and barriers).
void freeze_heartbeat_start(const char *backend);
void freeze_heartbeat_set_paused(int on);
// Starts the host sampler thread on the emulator (calling) thread.
void host_sampler_start();
