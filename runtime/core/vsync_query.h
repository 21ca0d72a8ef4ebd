// vsync_query: native replacement of one game routine during loads. Placeholder: never armed.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// 1 when a replacement ran for the entry pc; 0 = run the translated function as usual.
int psx_vsync_query_hle_try(CPUState *state, uint32_t pc);
// Adds a guest code address to the event-horizon (or extra) site list; 0 and duplicates are
// ignored, at most 48 per list.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc);
