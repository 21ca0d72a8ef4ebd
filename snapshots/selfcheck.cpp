// selfcheck: placeholder; the self-check is never on.
#include "snapshots/selfcheck.h"

void psx_selfcheck_poll(CPUState *, uint32_t) {}

int psx_selfcheck_enabled() { return 0; }

void psx_selfcheck_flush_load() {}

int psx_selfcheck_resim_active() { return 0; }

int psx_selfcheck_input_locked() { return 0; }

void psx_selfcheck_init(CPUState *, uint32_t, uint32_t) {}

int psx_selfcheck_mash_override(uint16_t *) { return 0; }

void psx_selfcheck_note_pad(int, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}

int32_t psx_selfcheck_replay_input() { return 0; }

void psx_selfcheck_finish_frame(int32_t) {}
