// timers: the three root counters at 0x1F801100 + 16 * n, advanced lazily by the device service in
// runs up to the next target or wrap, raising interrupts 4, 5 and 6. Owns the counter records, the
// clock-divider accumulators and the per-counter interrupt counts. Main thread only.
#pragma once

#include <cstdint>

// Zeroes the three counters and accumulators; the interrupt counts survive (diagnostic).
void timers_init();
// Register read (counter, mode, target); reading a mode clears its bits 11 and 12. 0 outside
// 0x1F801100-0x1F80112F and at unused offsets.
uint32_t timers_read(uint32_t addr);
// Register write; a mode write also zeroes the counter, toggle state and accumulator. Ignored
// outside the range and at unused offsets.
void timers_write(uint32_t addr, uint32_t value);
// Advances all three counters by elapsed cycles; nothing for 0.
void timers_advance(uint32_t cycles);
// Cycles until the next counter event that can interrupt, over the counters whose line (bit 4, 5
// or 6) is in mask: 0 when one is due, 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// The older per-tick stepper (counter 1 in line mode steps one frame of lines per call); the
// device service does not use it. Nothing for cycles <= 0.
void timers_tick(int32_t cycles);

// The counters' whole state, counter by counter: values, modes, targets, toggle states, accumulators.
void timers_get_snapshot(uint16_t counter[3], uint32_t mode[3], uint16_t target[3], uint32_t toggle[3],
                         uint32_t frac[3]);
// Replaces the state: 1 applied, 0 refused with nothing changed (a null array, a mode with bits
// above 12, a toggle state above 1 or an accumulator not below its divisor).
int timers_set_snapshot(const uint16_t counter[3], const uint32_t mode[3], const uint16_t target[3],
                        const uint32_t toggle[3], const uint32_t frac[3]);
// For index <= 2 writes whichever outputs are non-null; nothing for a larger index.
void timers_get_debug(uint32_t index, uint16_t *counter, uint16_t *target, uint32_t *mode, uint64_t *irq_fired);
