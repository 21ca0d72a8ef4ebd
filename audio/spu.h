// spu: the sound processor's registers and DMA port. Only the least form exists yet: registers read
// 0, writes and DMA words are dropped, and no interrupt is raised. Main thread only.
#pragma once

#include <cstdint>

// 16-bit register at a physical address in 0x1F801C00-0x1F801FFF.
uint32_t spu_read(uint32_t addr);
void spu_write(uint32_t addr, uint32_t value);
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
// SPUCNT; bit 6 enables the SPU interrupt.
uint32_t spu_ctrl_read();
// The CD-audio input: count interleaved stereo 16-bit frames at 44,100 Hz (nothing for count <= 0).
void spu_cd_audio_push(const int16_t *frames, int count);
// Empties the CD-audio input.
void spu_cd_audio_reset();
