// mod_runtime: placeholders for the host services and built-in plugins that are not built yet.
#include "mods/mod_runtime.h"

#include <cstring>

int psx_mod_call_guest_uncharged_counted(CPUState *, uint32_t, uint64_t, uint64_t *counted_out)
{
    if (counted_out)
        *counted_out = 0;
    return 0;
}

uint32_t mod_texture_packet_bank(uint32_t, const uint32_t *, int32_t) { return 0; }

int mod_texture_packet_precision(uint32_t, float *, float *) { return 0; }

int32_t psx_mod_internal_resolution_request() { return 0; }

void psx_mod_internal_resolution_reset() {}

void psx_mod_set_texture_bank_resolver(ModTextureBankResolver) {}

void psx_mod_set_texture_bank_batching(int) {}
