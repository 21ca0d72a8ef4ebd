// kernel_bless: least form; no verdicts are kept yet.
#include "runtime/core/kernel_bless.h"

void psx_kernel_bless_reset() {}
