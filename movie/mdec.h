// mdec: the macroblock decoder's registers and DMA word paths. Only a placeholder exists yet: input
// is accepted and dropped, no output is ever produced, the status reads idle. Main thread only.
#pragma once

#include <cstdint>

// 0x1F801820 data/response, 0x1F801824 status.
uint32_t mdec_read(uint32_t addr);
// 0x1F801820 command/parameter, 0x1F801824 control.
void mdec_write(uint32_t addr, uint32_t value);
int mdec_dma_write_ready();
int mdec_dma_read_ready();
void mdec_dma_write_word(uint32_t word);
// Takes up to count words; returns how many were taken.
uint32_t mdec_dma_write_words(const uint32_t *words, uint32_t count);
uint32_t mdec_dma_read_word();
void mdec_debug_dma_in_start(uint32_t addr, uint32_t words);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);
