// config_handoff: game.toml's values handed to the subsystems that act on them (setters and the
// process-wide settings they read), in a fixed order, with the values later steps need kept in
// the start-up context; or the built-in defaults when there is no game configuration. The
// configuration record is not read afterwards. Main thread.
#pragma once

#include "app/startup_context.h"

// Hands cfg over; a standard exception from a receiver propagates (the launch then ends).
void hand_off_game_config(StartupContext &ctx, const VelmorathV4::GameConfig &cfg);
// The run without game configuration: the context keeps its defaults; idle-loop skipping is on
// unless PSX_IDLE_SKIP says otherwise.
void hand_off_without_config(StartupContext &ctx);
