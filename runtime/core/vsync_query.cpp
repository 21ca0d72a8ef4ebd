// vsync_query: placeholder; the acceleration is not armed in this build.
#include "runtime/core/vsync_query.h"

int psx_vsync_query_hle_try(CPUState *, uint32_t) { return 0; }
