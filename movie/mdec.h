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

// ---- Recent activity (placeholder: the decoder never decodes) ----
// 1 when the last colour decode lies at most n frames (n x 338,688 + 169,344 cycles) back.
int32_t mdec_recently_active(uint32_t n);
// Colour decodes since start, and cycles since the last one (-1 when none).
uint64_t mdec_color_decode_count();
int64_t mdec_color_age_cycles();
