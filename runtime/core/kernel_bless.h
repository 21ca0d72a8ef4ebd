// kernel_bless: verification that kernel code in RAM still equals the ROM it was translated from.
// Least form: only the reset to "not decided".
#pragma once

void psx_kernel_bless_reset();
