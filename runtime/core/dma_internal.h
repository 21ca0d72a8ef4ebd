// dma_internal: what the DMA controller and the GPU linked-list walker share; private to the core.
#pragma once

#include <cstdint>

#include "runtime/core/dma.h"
#include "runtime/core/gpu_ll.h"

// ---- gpu_ll.cpp, for the controller ----
// Channel 2's walker record (part of the DMA state and snapshot).
GpuLinkedList *gpu_ll_walker();
// Channel 2 started in linked-list mode: begin (or count a repeated start), then hold the CPU.
void gpu_ll_dma_start(uint32_t madr, uint32_t chcr);
// The game cleared channel 2's start bit during a walk.
void gpu_ll_dma_cancel(uint32_t chcr);
// A read of channel 2's CHCR (the game polling for the end of a walk).
void gpu_ll_note_chcr_read();

// ---- dma.cpp, for the walker ----
// 1 when channel n has CHCR bit 24 and its DPCR enable.
int dma_channel_running(uint32_t n);
uint32_t dma_channel_initiator_pc(uint32_t n);
uint32_t dma_channel_madr(uint32_t n);
// Ends channel 2's transfer: MADR = madr, then the completion (flag and interrupt 3).
void dma_finish_channel2(uint32_t madr);
