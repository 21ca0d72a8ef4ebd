// parity_trace: the parity and device trace rings (diagnostic only). Placeholder: never armed.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

int32_t parity_trace_is_armed();
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value, ParityReadFn reader,
                         CPUState *state);
// Called by the bus for every RAM store (physical address, size in bytes, storing pc).
void parity_trace_note_write(uint32_t addr, uint32_t size, uint32_t pc);
void device_trace_note(uint32_t source, uint32_t value);
// Configures and arms the parity trace (TCB, trigger pc, state offset, flags, watched words) and the
// device-event trace (placeholder: neither records).
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t state_offset, uint32_t flags, const uint32_t *watch,
                         int count);
void parity_trace_arm(int on);
void device_trace_arm(int on);
