// fntrace: least form; the flag changes only through fntrace_restore_game_started.
#include "runtime/core/fntrace.h"

namespace {

struct FntraceState {
    int32_t game_started = 0; // the game proper has started
};

FntraceState s;

} // namespace

int32_t fntrace_is_game_started() { return s.game_started; }

void fntrace_restore_game_started(int32_t started) { s.game_started = started ? 1 : 0; }

void fntrace_maybe_mark_game_started(CPUState *, uint32_t) {}

uint32_t psx_segment_miss_note(uint32_t, PsxIsEntryFn, uint32_t, uint32_t, uint32_t) { return 0; }
