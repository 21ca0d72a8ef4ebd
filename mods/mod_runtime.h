// mod_runtime: the mod runtime's hooks into guest execution. Only a placeholder exists yet: no mod
// is installed, so no hook takes over and the own-view scope is never open. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// The mod runtime's hooks as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxModPort;
const PsxModPort *mod_runtime_machine_port();

// The flags the core tests before asking (machine.h): g_psx_mod_guest_functions,
// g_psx_mod_instruction_hooks, g_psx_mod_function_entry_hooks.

int32_t psx_mod_dispatch_guest_function(CPUState *state, uint32_t pc);
int32_t psx_mod_function_entry(CPUState *state, uint32_t pc);
int32_t psx_mod_function_entry_active();
// 32-byte context records of the function-entry hooks.
void mod_runtime_function_entry_context_save(void *record32);
void mod_runtime_function_entry_context_restore(const void *record32);
void psx_mod_instruction(CPUState *state, uint32_t pc, uint32_t insn);
void mod_runtime_on_dispatch(uint32_t pc);
// Nonzero while a mod hook runs on the local player's private view of the guest.
int psx_mod_host_output_scope();
// Calls guest code at entry without charging game time; 0 = no call made (no dispatcher yet).
int psx_mod_call_guest_uncharged_counted(CPUState *state, uint32_t entry, uint64_t budget, uint64_t *counted_out);
// Counts the VBlank and runs the committed plan's VBlank plugins (none yet).
void mod_runtime_on_vblank();
// Bank id of a 9-word gouraud textured triangle inside a registered texture-packet arena, else 0.
uint32_t mod_texture_packet_bank(uint32_t packet_addr, const uint32_t *words, int32_t count);
// Non-zero with three perspective weights and six screen positions for a packet carrying them.
int mod_texture_packet_precision(uint32_t packet_addr, float weights[3], float positions[6]);
// Internal-resolution target (lines, -1 match display) the session's mods request; 0 for none.
int32_t psx_mod_internal_resolution_request();
void psx_mod_internal_resolution_reset();
// Mod-settable hooks cleared at every commit: the texture-bank resolver (null: none) and its batching,
// and the adaptive backdrop preload.
using ModTextureBankResolver = uint32_t (*)(uint32_t packet_addr);
void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver);
void psx_mod_set_texture_bank_batching(int on);
void psx_mod_set_adaptive_backdrop_preload(int on);

// Named counters the debug server reports: adds amount to the counter of that text (a null or empty
// name is ignored); the 129th distinct name and later ones add to one overflow sum instead. The text
// is kept, not copied: pass a literal or a text that lives as long.
void psx_mod_counter_add(const char *name, uint32_t amount);
// Copies up to capacity counters in creation order (each array may be null) and the overflow sum;
// returns how many counters there are.
int psx_mod_counters_snapshot(const char **names, uint64_t *values, uint64_t *last_vblanks, int capacity,
                              uint64_t *overflow);
