// netplay: the netplay interface; compiled out in this build, every operation is neutral.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

int psx_netplay_active();
void psx_netplay_poll_snap(CPUState *state, uint32_t resume_pc);
// Always 0; *out_pc is left untouched.
int psx_netplay_rb_recover_null_pc(CPUState *state, uint32_t *out_pc);
// Local-viewport mode of a netplay session; 0 (none) in this build.
int psx_netplay_local_view();
// The CD-ROM command log of a netplay session: never active, no simulation tick, never resimulating.
int psx_netplay_cd_bisect_active();
uint32_t psx_netplay_sim_tick();
int psx_netplay_is_resimulating();
// The host frame's netplay steps around its present: no catch-up budget, nothing held.
int psx_netplay_catchup_budget();
void psx_netplay_catchup_consume_frame();
int psx_netplay_rb_tip_holding();
void psx_netplay_rb_flush_resume();
// The frame's end under netplay (never reached in this build).
void psx_netplay_finish_frame();
