// spu_banks: mod sample banks. Placeholder until mods can register banks: no bank ever holds data,
// so a voice bound to a bank plays the silent end block and stops. Main thread only.
#include "audio/spu_state.h"

const uint8_t *spu_bank_block(int32_t, uint32_t) { return nullptr; }

void spu_banks_free_all() {}
