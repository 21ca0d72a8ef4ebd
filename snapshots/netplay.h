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

// ---- Sessions and the lobby, as start-up sees them (absent from this build) ----
struct PsxNetplayConfig;
// The local player's port (-1: no session).
int psx_netplay_local_port();
// -1: this build cannot start a session.
int psx_netplay_start(const PsxNetplayConfig *config);
void psx_netplay_shutdown();
void psx_netplay_cold_reset();
void psx_netplay_bind_cpu(CPUState *cpu);
void psx_netplay_bind_guest_saves();
// The user message of a failed start in this build (netplay_rules.h has the whole rule);
// *system_detail gets the system's own text or null.
const char *netplay_start_failure_text(int code, const char **system_detail);
void psx_lobby_set_disc_fp(const char *fingerprint);
void psx_lobby_clear_launch_pending();
void psx_lobby_disconnect();
// -1: there is no lobby.
int psx_lobby_set_ready(int on);

// The frame's end under netplay (never reached in this build).
void psx_netplay_finish_frame();
