// bios_hle: BIOS call interception. The dispatcher's BIOS hook carries out the B0 event calls 07-0D
// on the host (the kernel-call tier) and can skip the boot shell once; every call through the A0, B0
// and C0 vectors is recorded in a ring of 16,384 records while the hook is installed. Both features
// need anchors in the active BIOS image. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Start-up input, in this order.
struct PsxBiosHlePlan {
    int32_t call_tier_wanted;
    int32_t keep_opening;
    int32_t boot_skip_wanted;
    int32_t has_deliver_event_anchor;
    int32_t has_shell_entry_anchor;
    int32_t boot_skip_permitted;
};

struct PsxBiosHlePlanResult {
    int32_t call_tier_on;
    int32_t boot_skip_on;
    int32_t call_tier_unavailable;
    int32_t boot_skip_unavailable;
};

struct PsxHleCallRecord {
    uint64_t seq;
    uint64_t first_cycle;
    uint64_t last_cycle;
    uint32_t vector; // 0xA0, 0xB0, 0xC0 or the shell entry
    uint32_t function;
    uint32_t a0, a1, a2, a3;
    uint32_t ra;
    uint32_t result;
    uint32_t repeat;
    uint32_t tcb;
    uint8_t kind; // 0 passed to the BIOS, 1 handled on the host, 2 shell skipped
    uint8_t in_exception;
};

constexpr uint32_t kHleRingSize = 16384;

void psx_bios_hle_plan(PsxBiosHlePlanResult *out, const PsxBiosHlePlan *plan);
// Turns the features on where the active image has their anchor; installs or removes the hook.
void psx_bios_hle_configure(int32_t call_tier, int32_t boot_skip);
int32_t psx_bios_hle_enabled();
int32_t psx_bios_hle_boot_skip_enabled();
int32_t psx_bios_hle_boot_turbo_active();
const char *psx_bios_hle_backend_name();
// The hook: nonzero when the call was carried out (the dispatcher resumes at ra).
int bios_hle_dispatch(CPUState *state, uint32_t phys_pc);
void hle_record(uint32_t vector, uint32_t function, CPUState *state, uint32_t result, uint8_t kind);
uint64_t psx_hle_ring_seq();
// The record of that sequence, or null when not below the counter or more than 16,384 behind it.
const PsxHleCallRecord *psx_hle_ring_entry(uint64_t seq);
// EnableEvent/DisableEvent: sets the status of a used EvCB (index a0 & 0xFFFF, bounded by count).
void hle_set_event_status(CPUState *state, uint32_t array, uint32_t count, uint32_t status);
// Clean slate: features off, hook removed, ring empty.
void psx_bios_hle_reset();
