// precise_slice: interpreting blocks near events with per-instruction interrupt checks. Placeholder:
// never active.
#pragma once

#include <cstdint>

extern int32_t g_precise_mode; // a precise slice is interpreting now
