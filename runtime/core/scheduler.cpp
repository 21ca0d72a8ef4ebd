// scheduler: least form of the bail ledger and tripwire.
#include "runtime/core/scheduler.h"

void psx_bail_record(uint32_t, uint32_t, uint32_t, uint32_t) {}

void psx_ra_tripwire(CPUState *, uint32_t, uint32_t, uint32_t) {}
