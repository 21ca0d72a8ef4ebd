// launch_prep: the preparations that close the configuration half of start-up: the persistent
// game options, the mod runtime bound to the mods folder, and the overlay tool chain prepared on
// a worker thread that the main thread joins at once. None of them is fatal. Main thread.
#pragma once

#include "app/startup_context.h"

// game_options.toml beside the game configuration, stored as "<game id>.options" in the
// memory-card folder. Nothing without a game configuration or without options.
void arm_game_options(const StartupContext &ctx);
// The mod runtime over the "mods" folder beside the executable.
void init_mod_runtime(const StartupContext &ctx);
// With [runtime] overlay_cache on: the overlay set-up job on its own thread, joined at once and
// timed as the launch stage "overlay_join".
void run_overlay_worker(const StartupContext &ctx);
