// startup_state: definitions and initial values (the defaults of a run without configuration).
#include "app/startup_state.h"

// Holds process-wide launch state as plain globals, with initial values that serve a run without
// configuration. The start-up steps overwrite them, and startup_state_reset puts the values it
// covers back, so a default changed in a definition must be changed there too. The picker's game
// name is reached only through its two functions.
int g_main_argc = 0;
char **g_main_argv = nullptr;
int g_hidden_window = 0;

std::string g_active_config_path;

std::unordered_map<std::string, std::string> g_disc_serials;
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
std::string g_session_disc_fp;
std::string g_launcher_disc_path;

std::string g_input_ini_path;

int g_offline_pad_count = 2;
int g_audio_freq = 44100;
int g_audio_spu_hq = 0;
int g_rewind_enabled = 0;
int g_rewind_depth = 50;
int g_rewind_interval = 15;
// The same three pad defaults also stand as fallbacks in apply_remaining_settings, for codes that
// hotkey_pad_code_valid refuses, so all places must agree.
int g_hotkey_pad_rewind = 1272;
int g_hotkey_pad_save_state_menu = 2040;
int g_hotkey_pad_fast_forward = 1528;
int g_hotkey_pad_fast_forward_toggle = 0;
int g_jogcon_ffb = 0;
int g_jogcon_ffb_invert = 0;
int controller_anti_deadzone = 0;

NetplayDiscExpectation g_netplay_disc_expect = {};
int g_netplay_local_viewport = 0;
int g_netplay_local_viewport_aspect = 0;
int g_netplay_local_viewport_projection = 0;
int g_netplay_content_negotiation = 0;

int s_openbios_allowed = 1;

std::string g_ovl_argv0, g_ovl_name, g_ovl_keybinds, g_ovl_config, g_ovl_assets, g_ovl_mod_posts;

int s_emu_session = 0;

// "Velmorath" fits the short-string buffer, so this is constant-initialised.
static std::string s_picker_game_name = "Velmorath";

// Returns a reference to the stored string, not a copy: a later set or reset changes what the
// holder sees.
const std::string &startup_picker_game_name()
{
    return s_picker_game_name;
}

// read_configuration calls this only with a non-empty name, so a game without one keeps the
// default.
void startup_set_picker_game_name(const std::string &name)
{
    s_picker_game_name = name;
}

// Assigns each value by hand, so a new global is not reset until it is added here. It also clears
// g_headless and g_headless_opengl, which are defined elsewhere.
void startup_state_reset()
{
    g_main_argc = 0;
    g_main_argv = nullptr;
    g_headless = g_headless_opengl = g_hidden_window = 0;
    g_active_config_path.clear();
    g_disc_serials.clear();
    g_disc_netplay_fps.clear();
    g_session_disc_fp.clear();
    g_launcher_disc_path.clear();
    g_input_ini_path.clear();
    g_offline_pad_count = 2;
    g_audio_freq = 44100;
    g_audio_spu_hq = 0;
    g_rewind_enabled = 0;
    g_rewind_depth = 50;
    g_rewind_interval = 15;
    g_hotkey_pad_rewind = 1272;
    g_hotkey_pad_save_state_menu = 2040;
    g_hotkey_pad_fast_forward = 1528;
    g_hotkey_pad_fast_forward_toggle = 0;
    g_jogcon_ffb = g_jogcon_ffb_invert = 0;
    controller_anti_deadzone = 0;
    g_netplay_disc_expect = {};
    g_netplay_local_viewport = g_netplay_local_viewport_aspect = 0;
    g_netplay_local_viewport_projection = g_netplay_content_negotiation = 0;
    s_openbios_allowed = 1;
    s_emu_session = 0;
    s_picker_game_name = "Velmorath";
}
