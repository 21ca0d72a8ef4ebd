// timers: the three root counters. Only their least form exists yet: the twelve register words at
// 0x1F801100-0x1F80112F are plain storage; counters do not count and raise nothing. Main thread only.
#pragma once

#include <cstdint>

void timers_init();
// Word of the register block at a physical address in 0x1F801100-0x1F80112F (others read 0).
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
void timers_advance(uint32_t cycles);
// Cycles to the next counter interrupt among the sources in mask; 0xFFFFFFFF = none.
uint32_t timers_cycles_to_irq(uint32_t mask);
