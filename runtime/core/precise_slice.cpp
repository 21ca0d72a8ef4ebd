// precise_slice: interpreting blocks near events with per-instruction interrupt checks. Placeholder:
// off, so every block runs as translated.
#include "runtime/core/precise_slice.h"

#include <cstdlib>

#include "runtime/core/psx_abi.h"

int32_t g_psx_precise_slice = 0;
int32_t g_precise_mode = 0;

void psx_precise_slice_init_from_env()
{
    const char *v = std::getenv("PSX_PRECISE_SLICE");
    g_psx_precise_slice = (v && v[0] == '1') ? 1 : 0;
}

int psx_slice_block_impl(CPUState *, uint32_t, uint32_t, uint32_t) { return 0; }
