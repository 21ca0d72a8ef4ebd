// bios_backend: storage of the active image record (zero until a backend is activated).
#include "runtime/core/bios_backend.h"

PsxBiosImage psx_bios_image = {};
int32_t g_psx_dispatch_depth = 0;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_dispatch_static_hits = 0;

void psx_dispatch_call(CPUState *, uint32_t, uint32_t) {}
