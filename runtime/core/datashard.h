// datashard: memoised guest calls (data shards). Placeholder: never recording. Main thread only.
#pragma once

#include <cstdint>

void ds_note_read(uint32_t addr, uint32_t length);
void ds_note_write(uint32_t addr, uint32_t length);
// Spoils the recording: a DMA transfer wrote memory.
void ds_note_dma_write();
// Notes a guest thread switch (a recording cannot span one).
void ds_note_thread_switch();
