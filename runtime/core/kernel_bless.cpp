// kernel_bless: least form; no verdicts are kept yet.
#include "runtime/core/kernel_bless.h"

void psx_kernel_bless_reset() {}

int32_t psx_kernel_bless_dispatchable(uint32_t) { return 0; }

int32_t psx_kernel_patch_range_ends_at(uint32_t) { return 0; }

void psx_kernel_bless_note_write(uint32_t) {}

void psx_kernel_bless_note_range(uint32_t, uint32_t) {}

void psx_kernel_bless_resync_after_restore() {}
