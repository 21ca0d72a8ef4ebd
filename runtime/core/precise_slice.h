// precise_slice: interpreting blocks near events with per-instruction interrupt checks. Placeholder:
// never active.
#pragma once

#include <cstdint>

extern int32_t g_precise_mode; // a precise slice is interpreting now

// The per-block slice hook on when PSX_PRECISE_SLICE begins with '1', else off.
void psx_precise_slice_init_from_env();
