// user_settings: the player's settings.toml, read after game.toml and written by the launcher,
// the in-game menus and the graphics-preset decision. Every key is optional, so each value
// carries a set flag: the game configuration supplies what is not set, and a save writes only
// what is set, keeping what the player wrote around it. No state outside the record; main thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace VelmorathV4 {

// One settings.toml. A value member holds its default while its has_ flag is false.
struct UserSettings {
    bool parse_failed = false; // the file exists but could not be read or parsed; never written
    std::string parse_error;   // why, as "<path>: <reason>", when parse_failed is set

    bool has_renderer = false;
    std::int32_t renderer = 1; // 0 software, 1 opengl, 2 vulkan
    bool has_supersampling = false;
    std::int32_t supersampling = 1;
    bool has_internal_resolution = false;
    std::int32_t internal_resolution = 0; // lines: 1 native, -1 display, 2..8640
    bool has_dynamic_resolution = false;
    bool dynamic_resolution = false;
    bool has_dynamic_resolution_min = false;
    std::int32_t dynamic_resolution_min = 720; // as internal_resolution
    bool has_window_width = false;
    std::int32_t window_width = 1280;
    bool has_antialiasing = false;
    bool antialiasing = true;
    bool has_texture_filtering = false;
    std::int32_t texture_filtering = 0; // 0 nearest, 1 bilinear, 3 xbr
    bool has_fmv_filter = false;
    std::int32_t fmv_filter = 0; // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    bool has_geometry_correction = false;
    bool geometry_correction = false;
    bool has_perspective_texturing = false;
    bool perspective_texturing = false;
    bool has_crt_filter = false;
    std::int32_t crt_filter = 0; // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool has_scanlines = false;
    bool scanlines = false;
    bool has_scanline_strength = false;
    double scanline_strength = 0.5; // 0..1
    bool has_fov_scale = false;
    double fov_scale = 1.0; // range tested by start-up, not here
    bool has_auto_skip_fmv = false;
    bool auto_skip_fmv = false;
    bool has_turbo_loads = false;
    bool turbo_loads = false; // legacy: read so start-up can report it, never written
    bool has_fast_boot = false;
    bool fast_boot = false;
    bool has_bios_hle = false;
    bool bios_hle = false;
    bool has_fullscreen = false;
    std::int32_t fullscreen = 0; // 0 windowed, 1 borderless, 2 exclusive
    bool has_low_latency_input = false;
    bool low_latency_input = true;
    bool has_render_thread = false;
    bool render_thread = false;
    bool has_present_thread = false;
    bool present_thread = false;
    bool has_frame_generation = false;
    bool frame_generation = false;
    bool has_vsync = false;
    std::int32_t vsync = 1; // -1 adaptive, 0 immediate, 1 on, 2 vrr
    bool has_frame_interpolation = false;
    bool frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    std::int32_t frame_interpolation_fps = 0; // 0 or at least 90
    bool has_quality_preset = false;
    std::string quality_preset;
    bool has_quality_base = false;
    std::string quality_base;
    bool has_quality_hardware = false;
    std::string quality_hardware;
    bool has_quality_detected = false;
    std::string quality_detected;
    bool has_skip_launcher = false;
    bool skip_launcher = false;
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false; // one flag for both numbers
    std::int32_t aspect_num = 4;
    std::int32_t aspect_den = 3;
    bool has_adaptive_view = false;
    bool adaptive_view = false;
    bool has_rewind = false;
    bool rewind = false;
    bool has_rewind_depth = false;
    std::int32_t rewind_depth = 50; // 50, 100, 150 or 200
    bool has_rewind_interval = false;
    std::int32_t rewind_interval = 15; // 1, 4, 8, 12 or 15
    // Pad hotkey codes: 0 none, 1..99 button code-1, 100..111 a stick direction, 1001 and up a
    // chord of the button mask code-1000 (21 buttons, so at most 2098151).
    bool has_rewind_pad = false;
    std::int32_t rewind_pad = 1272;
    bool has_save_state_menu_pad = false;
    std::int32_t save_state_menu_pad = 2040;
    bool has_fast_forward_pad = false;
    std::int32_t fast_forward_pad = 1528;
    bool has_fast_forward_toggle_pad = false;
    std::int32_t fast_forward_toggle_pad = 0;
    bool has_spu_hq = false;
    bool spu_hq = false;
    bool has_frequency = false;
    std::int32_t frequency = 44100; // 32000, 32040, 44100 or 48000
    bool has_bios_path = false;
    std::filesystem::path bios_path;
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_disc_selected = false;
    std::int32_t disc_selected = 1; // 1-based
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_memcard_card1 = false;
    std::filesystem::path memcard_card1;
    bool has_memcard_card2 = false;
    std::filesystem::path memcard_card2;
    bool has_memcard_enable1 = false;
    bool memcard_enable1 = true;
    bool has_memcard_enable2 = false;
    bool memcard_enable2 = true;
    // Players 1 to 5.
    std::array<bool, 5> has_pad_device{};
    std::array<std::string, 5> pad_device{"keyboard", "none", "none", "none", "none"};
    std::array<bool, 5> has_pad_mode{};
    std::array<std::int32_t, 5> pad_mode{1, 1, 1, 1, 1}; // 1 analog, 2 digital
    std::array<bool, 5> has_pad_deadzone{};
    std::array<std::int32_t, 5> pad_deadzone{3277, 3277, 3277, 3277, 3277}; // stick units
    bool has_deadzone = false;
    std::int32_t deadzone = 3277;
    bool has_multitap = false;
    bool multitap = true;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_jogcon_force_feedback = false;
    bool jogcon_force_feedback = false;
    bool has_language = false;
    std::string language = "en";
    bool has_timing_mode = false;
    std::string timing_mode = "stock"; // lower case
    bool has_timing_extra_early = false;
    std::int32_t timing_extra_early = 0; // 0..60
    bool has_timing_extra_late = false;
    std::int32_t timing_extra_late = 0; // 0..60
};

// Reads settings.toml leniently: a key of the wrong type or outside its accepted values is
// skipped silently. A missing file (or empty path) gives the defaults; a file that cannot be
// read or parsed, or whose known sections are not tables, gives the defaults with parse_failed
// set and the reason in parse_error (also written to stderr), so that callers never overwrite
// it. Never throws.
UserSettings load_user_settings(const std::filesystem::path &path);

// Writes the set values of settings, creating missing parent folders: a new file in the fixed
// settings.toml layout; an existing file edited in place, so that its comments, blank lines, other
// tables and unknown keys stay as they are (each known key's line is replaced by the fixed
// layout's line, an unset known key's line removed, a missing one added at the end of its table).
// An existing file that cannot be read or parsed, or whose layout cannot be edited without
// changing what it means, is left alone and the save fails. The file is replaced whole (temporary
// file, sync, rename): a failure leaves the old file as it was. True when the new file is in
// place; otherwise err holds "<path>: <reason>", which is also written to stderr.
bool save_user_settings(const std::filesystem::path &path, const UserSettings &settings, std::string &err);
bool save_user_settings(const std::filesystem::path &path, const UserSettings &settings);

// path relative to folder when it is absolute and lies inside folder (both made canonical as far
// as they exist); otherwise path unchanged.
std::filesystem::path relative_to_folder(const std::filesystem::path &path, const std::filesystem::path &folder);

} // namespace VelmorathV4
