// gpu: the GPU core's ports and its per-VBlank work. Only the least form exists yet: commands are
// accepted and dropped, GPUSTAT reads as the idle reset value, and a VBlank raises interrupt 0.
// Main thread only.
#pragma once

#include <cstdint>

uint32_t gpu_read_gpustat();
uint32_t gpu_read_gpuread();
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
// Remembers the guest address the next GP0 word came from (0x1F801810 or a packet key).
void gpu_set_gp0_source(uint32_t source);
void gpu_vblank_tick();
void gpu_vblank_clear_deferred_present();
void gpu_vblank_flush_present();
