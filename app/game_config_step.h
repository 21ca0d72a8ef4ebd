// game_config_step: finding game.toml, loading it, and deciding the graphics preset of this run
// (host probe, the player's settings, PSX_QUALITY), whose runtime values then replace the
// configuration's and whose decision is saved back to settings.toml; and the first start's display
// set-up on a software OpenGL, from the same renderer probe. Main thread.
#pragma once

#include <cstddef>

#include "app/startup_context.h"
#include "runtime/config/user_settings.h"

// --game (absolute, or found beside/above the executable, else as typed), else "game.toml" found
// in the current folder, beside or above the executable. Sets ctx.has_config, ctx.config_path and
// g_active_config_path.
void locate_game_config(StartupContext &ctx);

// Loads ctx.config_path and applies the graphics preset decision; throws a standard exception on
// a configuration that cannot be loaded.
VelmorathV4::GameConfig load_game_config_and_decide(StartupContext &ctx);

// The OpenGL renderer probe handed to the preset decision: 1 with the renderer name in buf, else 0
// (no probe under the "dummy" or "offscreen" video drivers, or without a video subsystem). The probe
// runs once per run; later calls give its answer again.
int quality_gl_probe(char *buf, size_t cap);

// The first start's display set-up (video.ini missing, in a window), which follows the renderer that
// will draw: the software renderer (from the command line, settings.toml or game.toml) starts
// FAITHFUL. With the renderer left to game.toml's or the built-in OpenGL (not chosen on the command
// line or in settings), when the OpenGL renderer probe names a software rasteriser (Mesa's llvmpipe
// and its kin) the software renderer draws, saved as settings.toml's renderer unless that file does
// not parse, and video.ini starts FAITHFUL too. Returns the video.ini preset for load_video_config:
// 2 then, else 1 (OpenGL keeps OPTIMAL).
int decide_first_start_display(const StartupContext &ctx, const VelmorathV4::UserSettings &settings,
                               const std::filesystem::path &settings_path);
