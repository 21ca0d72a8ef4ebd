// dma: least form of the DMA controller: register storage only; no channel ever starts.
#include "runtime/core/dma.h"

int32_t g_dma_exec_depth = 0;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint32_t g_dma_initiator_pc = 0;

namespace {

constexpr uint32_t kBase = 0x1F801080;
constexpr uint32_t kWords = 32;

struct DmaState {
    uint32_t regs[kWords] = {}; // MADR, BCR, CHCR (and one unused word) per channel, then DPCR, DICR
};

DmaState s;

} // namespace

void dma_init()
{
    s = DmaState{};
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = 0;
    g_dma_cur_bcr = 0;
    g_dma_initiator_pc = 0;
}

uint32_t dma_read(uint32_t addr)
{
    uint32_t i = (addr - kBase) >> 2;
    return i < kWords ? s.regs[i] : 0;
}

void dma_write(uint32_t addr, uint32_t value) { dma_write_masked(addr, value, 0xFFFFFFFFu); }

void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask)
{
    uint32_t i = (addr - kBase) >> 2;
    if (i < kWords)
        s.regs[i] = (s.regs[i] & ~mask) | (value & mask);
}

void dma_advance(uint32_t) {}

uint32_t dma_cycles_to_internal_event() { return 0xFFFFFFFFu; }

uint32_t dma_cycles_to_deliverable_irq(uint32_t) { return 0xFFFFFFFFu; }
