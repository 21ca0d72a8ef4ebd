// spu: least form of the SPU until the real one lands in this file.
#include "audio/spu.h"

uint32_t spu_read(uint32_t) { return 0; }

void spu_write(uint32_t, uint32_t) {}

void spu_dma_write(uint32_t) {}

uint32_t spu_dma_read() { return 0; }

uint32_t spu_ctrl_read() { return 0; }

void spu_cd_audio_push(const int16_t *, int) {}

void spu_cd_audio_reset() {}
