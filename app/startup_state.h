// startup_state: the process-wide values that start-up decides and later code reads: the run mode,
// the argument vector, the game configuration in use, the graphics preset decision, the per-disc
// maps and the player-facing settings that are not display values (host/host_video.h). Their
// initial values are the defaults of a run without game.toml, settings.toml and the environment.
// Written by the start-up sequence on the main thread; read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_frame.h"


// ---- Process and run mode (g_headless and g_headless_opengl are the host frame's) ----
extern int g_main_argc;
extern char **g_main_argv;
extern int g_hidden_window; // the normal set-up with the window hidden

// ---- Game configuration (its graphics preset decision is host_video_quality()'s) ----
extern std::string g_active_config_path; // game.toml in use; empty for none

// ---- Discs ----
// Upper-case disc-file stem -> the serial expected on that disc / its netplay fingerprint.
extern std::unordered_map<std::string, std::string> g_disc_serials;
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
extern std::string g_session_disc_fp;
extern std::string g_launcher_disc_path;

// ---- Files beside the executable (set at start-up; settings.toml, video.ini and tuning.ini are
// host_video_state()'s) ----
extern std::string g_input_ini_path;

// ---- Players, audio, rewind, hotkeys ----
extern int g_offline_pad_count;                   // 1..2
extern int g_audio_freq;
extern int g_audio_spu_hq;
extern int g_rewind_enabled;
extern int g_rewind_depth;
extern int g_rewind_interval;
// Pad hotkey codes: 0 unbound, 1..26 and 100..111 single inputs, 1000 + a gamepad button mask.
extern int g_hotkey_pad_rewind;
extern int g_hotkey_pad_save_state_menu;
extern int g_hotkey_pad_fast_forward;
extern int g_hotkey_pad_fast_forward_toggle;
extern int g_jogcon_ffb;
extern int g_jogcon_ffb_invert;
extern int controller_anti_deadzone;

// ---- Netplay block of game.toml (netplay itself is compiled out) ----
struct NetplayDiscExpectation {
    bool require_full_cue;
    bool check_leadout;
    int32_t track_count;
    uint32_t leadout_lba;
    std::string toc_fingerprint;
};
extern NetplayDiscExpectation g_netplay_disc_expect;
extern int g_netplay_local_viewport;            // 1 vertical split
extern int g_netplay_local_viewport_aspect;     // 1 16:9, 2 21:9, 3 adaptive, 4 fixed, 0 none
extern int g_netplay_local_viewport_projection; // 1 projection renderer
extern int g_netplay_content_negotiation;

// ---- BIOS ----
extern int s_openbios_allowed; // game.toml [runtime] openbios

// ---- Outside in-game menu provider texts (no provider exists; constructed empty) ----
extern std::string g_ovl_argv0, g_ovl_name, g_ovl_keybinds, g_ovl_config, g_ovl_assets, g_ovl_mod_posts;

// The launch counter: a value above 0 before a boot means a second boot in the same process.
extern int s_emu_session;

// The name shown in file-dialog titles: "Velmorath" until game.toml names the game.
const std::string &startup_picker_game_name();
void startup_set_picker_game_name(const std::string &name);

// Every value above back to its initial value. For tests.
void startup_state_reset();
