// mdec: placeholder for the MDEC until the real one lands in this file.
#include "movie/mdec.h"

namespace {

// Status after reset: output FIFO empty, no command running.
constexpr uint32_t kIdleStatus = 0x80040000u;

} // namespace

uint32_t mdec_read(uint32_t addr) { return addr == 0x1F801824u ? kIdleStatus : 0; }

void mdec_write(uint32_t, uint32_t) {}

int mdec_dma_write_ready() { return 1; }

int mdec_dma_read_ready() { return 0; }

void mdec_dma_write_word(uint32_t) {}

uint32_t mdec_dma_write_words(const uint32_t *words, uint32_t count) { return words ? count : 0; }

uint32_t mdec_dma_read_word() { return 0; }

void mdec_debug_dma_in_start(uint32_t, uint32_t) {}

void mdec_debug_dma_in_end(uint32_t, uint32_t) {}

void mdec_debug_dma_out_start(uint32_t, uint32_t) {}

void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

int32_t mdec_recently_active(uint32_t) { return 0; }

uint64_t mdec_color_decode_count() { return 0; }

int64_t mdec_color_age_cycles() { return -1; }
