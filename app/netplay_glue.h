// netplay_glue: the start-up and host-frame code a netplay session would use: per-disc expectations,
// the session start and its failure report, the lockstep barrier, the soft exit, the software-GPU
// authority switch, held and catch-up presents, the split-screen local view and the exclusive
// capture of one local pad. Netplay is absent from this build (psx_netplay_active is always 0), so
// only the failure report, the viewport's off switch and the early returns ever run. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "devices/cdrom/disc_identity.h"
#include "gpu/gpu.h"

struct PsxNetplayConfig;
struct PsxNetPad;

// The configured netplay expectation, with the disc's own fingerprint when game.toml lists one.
VelmorathV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path &disc);
// "velmorath: netplay start failed (%d) — ..." on standard error.
void netplay_start_failure(int code, const PsxNetplayConfig &config);
// Ends a session: a lobby-launched process returns to the lobby, any other shuts down and exits 0.
void netplay_soft_exit(const char *reason);
// The split-screen local viewport and the display aspect a netplay session asks for; off for every
// ordinary launch.
void apply_netplay_local_viewport_aspect(bool requested);
// The lockstep barrier; returns at once while netplay is not active.
void netplay_barrier_admit(int local_slot);
// Switches to the software GPU as the authority; 0 when done.
int psx_frontend_netplay_force_sw_gpu();
bool netplay_gl_dual_quality();
// Re-presents the last frame while netplay holds (at most once per interval).
void netplay_hold_last_present_tick();
// The re-present interval: the host frame period rounded, within 8..33 ms.
int netplay_hold_interval_ms(double host_frame_period_ms);
bool netplay_replay_catchup_should_live_present(uint32_t frames_left);
bool netplay_game_local_view(const GpuDisplayInfo &info, int *x, int *y, int *w, int *h);
int netplay_local_viewport_slot();
void netplay_note_present();
// Reduces each row to the local port's half in place (width in/out); false when no split applies.
bool crop_present_to_netplay_local_viewport(uint32_t *pixels, int *width, int rows);
// The same crop for a given local port (0 left, 1 right), whatever the session: the rule itself.
void crop_rows_to_half(uint32_t *pixels, int *width, int rows, int port);
bool capture_pad_slot_exclusive(int slot, PsxNetPad *pad, int port);

// ---- Netplay present modes (all off outside netplay) ----
void netplay_present_modes_clear();
void netplay_set_gl_present(bool on);
void netplay_set_sim_native_scale(bool on);
bool netplay_gl_present();
// Any of the three modes is on.
bool netplay_present_modes_active();
// Whether this process was started by the lobby.
bool netplay_from_lobby();
