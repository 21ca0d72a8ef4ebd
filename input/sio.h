// sio: serial port SIO0 (pads and memory cards). Only a placeholder exists yet: no device is
// attached, so the data register floats high, transfers never complete and no interrupt is raised.
// Main thread only.
#pragma once

#include <cstdint>

// Register at a physical address in 0x1F801040-0x1F80105F.
uint32_t sio_read(uint32_t addr);
// Byte writes arrive with the address aligned down to 4.
void sio_write(uint32_t addr, uint32_t value);
// With 0: advances a pending acknowledge countdown by one step.
uint32_t sio_tick(int32_t elapsed);
// Cycles to the next SIO0 interrupt; 0xFFFFFFFF when bit 7 is clear in mask or nothing is pending.
uint32_t sio_cycles_to_irq(uint32_t mask);
void sio_advance(uint32_t cycles);
uint32_t sio_get_seq();
int sio_card_protocol_active();
// Records a card hand-off entry when I_MASK bit 7 changes during a hand-off (diagnostic).
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
