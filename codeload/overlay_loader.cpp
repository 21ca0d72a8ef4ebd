// overlay_loader: placeholder until the shard loader lands in this file.
#include "codeload/overlay_loader.h"

#include <cstring>


namespace {

struct OverlayLoaderState {
    uint32_t code_write_gen = 0;    // bumped on every code write note
    uint32_t codegen_config_hash = 0;
};

OverlayLoaderState s;

} // namespace

int32_t overlay_loader_dispatch(CPUState *, uint32_t) { return 0; }

int32_t overlay_loader_is_candidate(uint32_t) { return 0; }

int32_t overlay_loader_call_native(CPUState *, uint32_t) { return 0; }

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t *flag)
{
    if (flag)
        *flag = 0;
    return 0;
}

int32_t overlay_fp_enabled() { return 0; }

void overlay_regs_snap(OverlayRegsSnapshot *out, const CPUState *state)
{
    if (!out || !state)
        return;
    std::memcpy(out->gpr, state->gpr, sizeof out->gpr);
    out->hi = state->hi;
    out->lo = state->lo;
}

void overlay_fp_log(uint32_t, const OverlayRegsSnapshot *, const CPUState *, int32_t) {}

int32_t overlay_loader_shadow_native_thread_switch_bail() { return 0; }

void overlay_loader_shadow_escape_fixup(uint32_t, uint32_t) {}

void overlay_loader_shadow_scheduler_escape_fixup() {}

void overlay_loader_note_code_write() { s.code_write_gen++; }

void overlay_loader_active_write_check(uint32_t, uint32_t) {}

void overlay_loader_resync_validation_after_restore() {}

void overlay_loader_init(uint32_t codegen_config_hash) { s.codegen_config_hash = codegen_config_hash; }

const CodeProviderOps *code_provider_active()
{
    // No command can be configured yet, so the provider has nothing to poll.
    static const CodeProviderOps gcc = {"gcc", nullptr, nullptr, nullptr, nullptr};
    return &gcc;
}
