// fntrace: dispatch observers and game-start detection. Least form: only the game-started flag.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// 1 once the game proper has started.
int32_t fntrace_is_game_started();
// Sets the flag (savestate restore; start-up tests).
void fntrace_restore_game_started(int32_t started);
// Game start is declared at the dispatch of the game's entry or of pristine game text (least form: never).
void fntrace_maybe_mark_game_started(CPUState *ctx, uint32_t pc);
using PsxIsEntryFn = int (*)(uint32_t pc);
// Notes a dispatch that used another segment than the function's home (least form: nothing kept).
uint32_t psx_segment_miss_note(uint32_t pc, PsxIsEntryFn is_entry, uint32_t ra, uint32_t sp, uint32_t frame);
