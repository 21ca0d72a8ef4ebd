// kernel_bless: verification that a kernel function in RAM still equals the ROM bytes it was
// translated from ("blessing"), once per function, skipping the ranges the kernel patches itself.
// Owns one verdict per kernel body row of the active backend (at most 4,096). Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/bios_backend.h"

struct PsxKernelBlessStats {
    uint64_t entries, clean, mismatch, native_hits, verifies, invalidations, patch_ranges, patch_skips;
};

// 1 when the kernel function entered at this physical address may run natively.
int32_t psx_kernel_bless_dispatchable(uint32_t phys);
// RAM [address, address + length) was replaced wholesale: forget every verdict if it touches the window.
void psx_kernel_bless_note_range(uint32_t address, uint32_t length);
// A guest store into the window: forget the verdict of every body holding the address.
void psx_kernel_bless_note_write(uint32_t phys);
void psx_kernel_bless_stats(PsxKernelBlessStats *out);
void psx_kernel_bless_resync_after_restore();
// Settle again on next use (boot).
void psx_kernel_bless_reset_for_boot();
void psx_kernel_bless_reset();
// 1 when RAM [start, end) differs from the ROM copy outside the patch ranges (sorted, disjoint).
int32_t psx_kernel_patch_cmp(const PsxBiosPatchRange *ranges, uint32_t count, const uint8_t *ram, const uint8_t *rom,
                             uint32_t window_start, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t *skips);
int32_t psx_kernel_patch_ends_at(const PsxBiosPatchRange *ranges, uint32_t count, uint32_t address);
int32_t psx_kernel_patch_range_ends_at(uint32_t address);
// Verdict of a body row (0 not verified, 1 equal, 2 different); 0 beyond the rows.
uint8_t psx_kernel_bless_verdict(uint32_t row);
