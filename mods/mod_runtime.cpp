// mod_runtime: placeholder until the mod runtime lands in this file.
#include "mods/mod_runtime.h"

#include <cstring>

#include "mods/mod_runtime_state.h"

namespace VelmorathV4 {

void clear_function_entry_hooks()
{
    g_psx_mod_guest_functions = 0;
    g_psx_mod_instruction_hooks = 0;
    g_psx_mod_function_entry_hooks = 0;
}

} // namespace VelmorathV4


int32_t psx_mod_dispatch_guest_function(CPUState *, uint32_t) { return 0; }

int32_t psx_mod_function_entry(CPUState *, uint32_t) { return 0; }

int32_t psx_mod_function_entry_active() { return 0; }

void mod_runtime_function_entry_context_save(void *record32)
{
    if (record32)
        std::memset(record32, 0, 32);
}

void mod_runtime_function_entry_context_restore(const void *) {}

void psx_mod_instruction(CPUState *, uint32_t, uint32_t) {}

void mod_runtime_on_dispatch(uint32_t) {}

int psx_mod_host_output_scope() { return 0; }

int psx_mod_call_guest_uncharged_counted(CPUState *, uint32_t, uint64_t, uint64_t *counted_out)
{
    if (counted_out)
        *counted_out = 0;
    return 0;
}

void mod_runtime_on_vblank() {}

uint32_t mod_texture_packet_bank(uint32_t, const uint32_t *, int32_t) { return 0; }

int mod_texture_packet_precision(uint32_t, float *, float *) { return 0; }

int32_t psx_mod_internal_resolution_request() { return 0; }

void psx_mod_internal_resolution_reset() {}

void psx_mod_set_texture_bank_resolver(ModTextureBankResolver) {}

void psx_mod_set_texture_bank_batching(int) {}

void psx_mod_set_adaptive_backdrop_preload(int) {}
