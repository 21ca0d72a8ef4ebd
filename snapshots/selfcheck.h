// selfcheck: the determinism self-check (PSX_RB_SELFCHECK): snapshot, record the state digests of a
// span of frames, reload and replay three times, PASS or FAIL per window on stderr. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_selfcheck_poll(CPUState *state, uint32_t resume_pc);
// 1 while a self-check mode is set.
int psx_selfcheck_enabled();

// ---- Host frame hooks ----
// Finishes a load the self-check scheduled during the frame.
void psx_selfcheck_flush_load();
// 1 while a self-check replay resimulates frames.
int psx_selfcheck_resim_active();
// 1 while the self-check owns the input.
int psx_selfcheck_input_locked();

// Arms the self-check from its environment variables (PSX_RB_SELFCHECK and its _INTERVAL, _SPAN,
// _FAULT, _PRIME, _MASH, _MASH_RATE and _MASH_SEED).
void psx_selfcheck_init(CPUState *cpu, uint32_t bios_checksum, uint32_t entry_pc);

// 1 and a pseudo-random port-0 word while the self-check mashes the pad (outside its replays, one
// word per frame, seeded); else 0, word untouched.
int psx_selfcheck_mash_override(uint16_t *word);
// Notes the pad the host applied to slot (0..7) this frame; kept with the frame while a window
// records (other slots and phases: ignored).
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, uint8_t kind);
// Nonzero when the self-check supplies this frame's pad input from its recording (from the end of
// the recording until the window's last replay): live input must not reach the pads then.
int32_t psx_selfcheck_replay_input();
// While a replay runs: 1 and the pad of slot (0..7) recorded for this frame (buttons, lx ly rx ry,
// kind 0..3), for the host to apply in place of live input; 0 when that slot had none.
int psx_selfcheck_replay_pad(int slot, uint16_t *buttons, uint8_t axis[4], uint8_t *kind);
// The self-check's per-frame step after the pads were handled; flag keeps it from starting a
// recording this frame.
void psx_selfcheck_finish_frame(int32_t flag);

// Windows that passed and failed, and the last window's report line.
uint32_t psx_selfcheck_windows_passed();
uint32_t psx_selfcheck_windows_failed();
const char *psx_selfcheck_last_report();
