// settings_layers: the player's choices laid over the game configuration: settings.toml (a broken
// file is moved aside and ignored), video.ini for the display values, the features mods own in
// this runtime, the display environment overrides, and --memcard-dir. Main thread.
#pragma once

#include "app/startup_context.h"

// settings.toml, video.ini, the remaining settings, the mod-owned clamps and the environment.
void apply_player_settings(StartupContext &ctx);

// --memcard-dir (when given): relative to the executable's folder unless absolute, lexically
// normal; becomes the memory-card folder and clears explicit card files. With create, the folder
// is made (false after the "cannot create" line when that fails). Without any folder chosen, the
// executable's folder is used.
bool apply_memcard_dir_option(StartupContext &ctx, bool create);

// A hotkey pad code: 0, 1..26, 100..111, or above 1000 (1000 plus a gamepad button mask).
bool hotkey_pad_code_valid(int code);
