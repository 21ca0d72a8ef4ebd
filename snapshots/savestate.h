// savestate: savestates and their safe-point polls. Only a placeholder exists yet: nothing is ever
// pending, so the polls do nothing and loads and saves are refused. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/machine.h"

// Savestates, rewind, the self-check, the traces and netplay as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxSnapshotPort;
const PsxSnapshotPort *snapshot_machine_port();

// The loader sets g_boot_state_cpu_timing_restored (machine.h) when a state carried the CPU timing
// section; the cycle resync keeps it once.

void savestate_poll(CPUState *state, uint32_t resume_pc);
void boot_state_trigger_capture(CPUState *state);
// Restores a savestate blob; 0 = refused (always, in this form).
int boot_state_load_buffer(const uint8_t *data, size_t size, CPUState *state);
// Writes a savestate of the machine to path; 0 = not written (always, in this form).
int boot_state_save_to(const char *path, CPUState *state);
// The disc token of slot file names ("_disc%d" for n >= 1, none for 0).
void savestate_set_disc_scope(int n);

// ---- Start-up's set-up (placeholder: nothing is saved or loaded) ----
// The savestate folder (root/token) and the identity of the BIOS and game they belong to.
void savestate_configure(const char *root, uint32_t bios_checksum, uint32_t entry_pc, const char *bios_token,
                         uint32_t image_identity);
// Requests a load of slot 0..11 at the next safe point; false when refused.
bool savestate_request_load(int slot);
// Blocks or unblocks savestates for the current game mode.
void savestate_set_title_blocked(int on);
