// dma: the seven-channel DMA controller. Only its least form exists yet: the register words at
// 0x1F801080-0x1F8010FF are plain storage and no transfer runs. The globals tell the bus's write
// notes whether (and for which channel) DMA is moving data. Main thread only.
#pragma once

#include <cstdint>

extern int32_t g_dma_exec_depth;    // > 0 while DMA moves data
extern int32_t g_dma_cur_ch;        // channel moving data, -1 when idle
extern uint32_t g_dma_cur_madr;     // its MADR
extern uint32_t g_dma_cur_bcr;      // its BCR
extern uint32_t g_dma_initiator_pc; // guest pc of the store that started the transfer

void dma_init();
// Word of the register block at a physical address in 0x1F801080-0x1F8010FF (others read 0).
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
// Merges the bits of value selected by mask into the register word at addr (word-aligned).
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event();
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
