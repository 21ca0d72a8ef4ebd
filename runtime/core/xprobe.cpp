// xprobe: placeholder; the probes and the instruction log keep nothing yet.
#include "runtime/core/xprobe.h"

int32_t g_xprobe_insn_log_on = 0;

void dirty_ram_log_instruction(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t) {}

void xprobe_event(uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t) {}

int32_t g_xprobe_watch(uint32_t) { return 0; }

void xprobe_count_entry(uint32_t) {}
