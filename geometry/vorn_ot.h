// vorn_ot: candidate ordering-table addresses that one game's diagnostics record for the GTE's
// ordering-table batching. Placeholder: nothing is ever recorded, so both answer 0. Main thread.
#pragma once

#include <cstdint>

// The preferred recorded ordering-table address; 0 when none.
uint32_t psx_vorn_wood_batch_ot();
// The recorded sibling ordering-table address; 0 when none.
uint32_t psx_vorn_sibling_ot_hint();
