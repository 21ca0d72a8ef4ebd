// fntrace: dispatch observers and game-start detection. Least form: only the game-started flag.
#pragma once

#include <cstdint>

// 1 once the game proper has started.
int32_t fntrace_is_game_started();
// Sets the flag (savestate restore; start-up tests).
void fntrace_restore_game_started(int32_t started);
