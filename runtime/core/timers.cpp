// timers: least form of the root counters: register storage only, no counting, no interrupts.
#include "runtime/core/timers.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
constexpr uint32_t kWords = 12;

struct TimersState {
    uint32_t regs[kWords] = {}; // counter, mode, target (and one unused word) per counter
};

TimersState s;

} // namespace

void timers_init() { s = TimersState{}; }

uint32_t timers_read(uint32_t addr)
{
    uint32_t i = (addr - kBase) >> 2;
    return i < kWords ? s.regs[i] : 0;
}

void timers_write(uint32_t addr, uint32_t value)
{
    uint32_t i = (addr - kBase) >> 2;
    if (i < kWords)
        s.regs[i] = value;
}

void timers_advance(uint32_t) {}

uint32_t timers_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
