// kernel_bless: verification that kernel code in RAM still equals the ROM it was translated from.
// Least form: no verdicts are kept, so no kernel function is ever blessed and the notes do nothing.
#pragma once

#include <cstdint>

void psx_kernel_bless_reset();
// 1 when the kernel function at the physical address may run natively.
int32_t psx_kernel_bless_dispatchable(uint32_t phys);
// 1 when an active patch range ends exactly at the physical address.
int32_t psx_kernel_patch_range_ends_at(uint32_t phys);
// A CPU store into RAM at phys: forgets the verdicts of the kernel bodies that hold it.
void psx_kernel_bless_note_write(uint32_t phys);
// RAM in [address, address + length) was replaced wholesale: forgets all verdicts when it touches the window.
void psx_kernel_bless_note_range(uint32_t address, uint32_t length);
// Forgets every verdict (after a snapshot restore).
void psx_kernel_bless_resync_after_restore();
