// parity_trace: placeholder; nothing is recorded.
#include "snapshots/parity_trace.h"

int32_t parity_trace_is_armed() { return 0; }

void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityReadFn, CPUState *) {}

void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}

void device_trace_note(uint32_t, uint32_t) {}

void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t *, int) {}

void parity_trace_arm(int) {}

void device_trace_arm(int) {}
