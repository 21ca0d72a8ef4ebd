// vorn_ot: placeholder; no observer records ordering-table candidates yet.
#include "geometry/vorn_ot.h"

uint32_t psx_vorn_wood_batch_ot() { return 0; }

uint32_t psx_vorn_sibling_ot_hint() { return 0; }
