// host_video: the display settings of the host frame loop. Owns the display values that start-up
// fills from game.toml, settings.toml, video.ini and the environment, that the in-game menus, mods
// and developer keys change while the game runs, and that the window set-up and the host frame
// read; the 13-field record the menus exchange, and its live apply. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/config/host_video_settings.h"

// Every display value, at its built-in default until start-up or a setter changes it. Field names
// are the settings' names; read and write them through host_video_state().
struct HostVideoState {
    // ---- Picture and window (video.ini, settings.toml, game.toml) ----
    int32_t video_mode = 1;                    // video.ini preset: 1 OPTIMAL, 2 FAITHFUL, 0 custom
    int32_t fullscreen = 0;                    // window mode wanted at start: 0 windowed, 1 borderless, 2 exclusive
    int32_t video_renderer = 1;                // 0 software, 1 OpenGL, 2 Vulkan
    int32_t video_scale = 1;                   // internal scale in force
    int32_t video_requested_scale = 1;         // scale start-up asked for (reported to the debug server)
    int32_t video_ss_milli = 1000;             // supersampling in thousandths, 1000 = none
    int32_t video_internal_res = 0;            // target lines: 1 native, -1 match display, 0 none
    int32_t video_internal_res_env = 0;        // target from PSX_INTERNAL_RESOLUTION, 0 when absent
    int32_t video_ref_lines = 240;             // native picture height the scale is measured against
    int32_t video_hidpi_window = 0;            // the window was created high-density
    int32_t video_depth24_trailing_margin = 8; // columns staged past a 24-bit display's right edge
    int32_t video_dynres = 0;                  // dynamic resolution wanted
    int32_t video_dynres_min = 720;            // lowest lines dynamic resolution may use
    int32_t video_win_w = 0;                   // window width asked for; 0 sizes from the display
    int32_t video_aa = 1;                      // antialiasing on
    int32_t video_post_aa = 0;                 // post antialiasing: 0 off, 1 FXAA, 2 FXAA high quality
    double video_bloom = 0.0;                  // bloom strength (video.ini keeps it times ten)
    std::string video_post_shader;             // user post-effect chain file, empty for none
    int32_t video_texfilter = 0;               // 0 nearest, 1 bilinear, 2 stable world, 3 xbr
    int32_t video_fmv_filter = 0;              // FMV filter index for the GL presenter
    int32_t video_geometry_correction = 0;     // PGXP geometry correction on
    int32_t video_perspective_texturing = 0;   // perspective-correct texturing on
    int32_t video_pgxp_cpu_mode = 0;              // PGXP tracking of CPU operations
    double video_pgxp_tolerance = 0.5;
    int32_t video_pgxp_tolerance_set = 0;         // game.toml gave the tolerance
    int32_t video_pgxp_position_fallback = 1;
    int32_t video_pgxp_position_fallback_set = 0; // game.toml gave the fallback
    int32_t video_pgxp_preserve_projection = 0;
    int32_t video_pgxp_mod_only = 0;              // PGXP only where a mod asks for it
    int32_t video_pgxp_seam = 0;                  // 0 off, 1 fine, 2 wide
    double video_pgxp_depth_threshold = 4096.0;
    int32_t video_pgxp_depth_buffer = 0;
    int32_t video_pgxp_color_correction = 0;
    int32_t video_fmv_chroma = 0;              // FMV chroma smoothing on
    int32_t video_texture_lod = 0;             // texture level-of-detail filtering on
    int32_t video_aniso = 1;                   // anisotropy level used with it
    int32_t video_accurate_blending = 1;
    int32_t video_dithering = 1;
    int32_t video_fmv_mode = 1;                // enhanced FMV presentation on
    int32_t video_screen = 0;                  // screen colour model: 0 raw, 1 crt, 2 composite, 3 trinitron
    int32_t video_scanlines = 0;               // 0 off, 1 on
    float video_scanline_strength = 0.5f;      // 0..1
    int32_t video_aspect_num = 4;              // display aspect in force
    int32_t video_aspect_den = 3;
    int32_t video_desired_anum = 4;            // aspect video.ini asked for
    int32_t video_desired_aden = 3;
    int32_t video_vsync = 1;                   // requested swap: -1 adaptive, 0 off, 1 on, 2 variable
    double fov_scale = 1.0;                    // field-of-view scale, 0 < scale <= 8
    int32_t low_latency_input = 1;
    int32_t render_thread = 0;                 // GL render thread on
    int32_t render_thread_frames = 2;          // its frames in flight, 1 or 2
    int32_t present_thread = 0;                // GL present thread on
    int32_t present_thread_slots = 3;          // its slots (the renderer keeps 2 to 4)
    int32_t frame_generation = 0;
    int32_t frame_generation_method = 0;
    int32_t frame_interpolation = 0;           // temporal blending on
    int32_t frame_interpolation_fps = 0;       // its rate, 0 = the display's refresh
    int32_t frame_interpolation_blend = 0;     // 0 linear, 1 motion-adaptive, 2 hold
    int32_t frame_interpolation_source = 0;    // 0 every guest VBlank, 1 guest frame flips
    int32_t smooth_60fps = 0;                  // 60 FPS smoothing of the software present
    int32_t gl_fbo_present = 0;
    int32_t turbo_audio_sink_config_enabled = 0; // game.toml asked for the turbo audio sink
    int32_t turbo_audio_sink_enabled = 0;      // discard SPU output while turbo loads run
    int32_t turbo_loads_enabled = 0;           // legacy turbo loads (mod-owned; start-up clears it)

    // ---- Movie skipping (game.toml) ----
    uint32_t fmv_skip_total_table = 0; // guest address of the movies' total-frame table
    uint32_t fmv_skip_movie_id = 0;    // guest address of the playing movie's id
    int32_t fmv_skip_end_total = 3;
    int32_t fmv_skip_no_xa = 0;
    int32_t fmv_skip_no_xa_hold = 4;
    int32_t auto_skip_fmv = 0;         // automatic FMV skipping (mod-owned)
    std::string fmv_skip_config_path;  // file the skip values came from, empty when none

    // ---- Widescreen and projection ----
    uint32_t ws_anchor_addr = 0;     // guest anchor address handed to the widescreen layer
    int32_t ws_hud_sprt = 0;         // HUD sprites are widened
    int32_t ws_native_wide = 1;      // the engine renders wide itself; GTE stays 4:3
    int32_t ws_auto_ui_proportional_cfg = 0; // game.toml's HUD size for the widescreen layer
    int32_t ws_adaptive_view = 0;    // the aspect follows the window
    int32_t ws_adaptive_max_num = 0; // widest adaptive aspect; 0:0 no limit
    int32_t ws_adaptive_max_den = 0;
    int32_t ws_projection_mode = -1; // last projection applied; -1 forces the next refresh
    int32_t ws_projection_num = 0;
    int32_t ws_projection_den = 0;
    int32_t ws_engaged = 0;          // boot hold: projection stays 4:3 until the game starts

    // ---- Presentation fixed by mods ----
    int32_t mod_native_vblank_rate = 0;       // a mod fixed the guest VBlank pacing rate
    double mod_native_vblank_period_ms = 0.0; // its period (0 uncapped); the cadence code paces by it
    std::string bezel_path;                   // bezel artwork image, empty for none
    uint32_t mod_load_wall_multiplier = 0;    // load acceleration 0..1024, 0 off
    uint32_t mod_load_release_frames = 0;     // 0..60
    int32_t mod_disc_speed_divisor = -1;      // 1..1024, 0 instant, -1 none chosen
    int32_t mod_disc_instant_rate = -1;       // instant-read budget 1..256, -1 none
    int32_t mod_texfilter = -1;               // texture filter fixed by a mod 0..2, -1 none
    int32_t logical_w = 640;                  // software presenter's logical width

    // ---- Loading and latency (tuning.ini) ----
    int32_t perf_fastload = 0;   // load-acceleration multiplier, 0 off
    int32_t perf_cdspeed = 1;    // CD speed divisor handed to the drive
    int32_t perf_idleskip = 0;   // idle-loop skipping 0/1
    int32_t perf_rt = -1;        // render thread 1/0, -1 leaves the start-up choice alone
    int32_t perf_rt_frames = 2;  // 1 or 2

    // ---- Files beside the executable; a writer does nothing while its path is empty ----
    std::string video_ini_path;
    std::string tuning_ini_path;
    std::string settings_path; // settings.toml, for the live write-back
};

// The one display-settings record. Created at its defaults on first use.
HostVideoState &host_video_state();
// Puts every value back to its default, forgets the boot snapshot and the quality state.
void host_video_reset();

// Fills *out from the display values; the first read (of this or the live apply) is also kept as
// the boot record that restart needs are judged against. Null does nothing.
void psx_video_current(PsxHostVideoSettings *out);
// The boot record into *out; *out is left alone while none has been taken.
void psx_video_boot(PsxHostVideoSettings *out);
// Applies the changed fields of *wanted at once, writes them back to settings.toml (a new internal
// resolution also to video.ini, where the next start reads it) and returns the restart bits:
// 1 renderer, 2 internal resolution or scale, 4 thread flags (each against the boot record),
// 8 netplay refused a change. Null returns 0.
int psx_video_apply_live(const PsxHostVideoSettings *wanted);
// Writes a change the menus made: video.ini, and the keys settings.toml shares with it (fullscreen,
// internal and dynamic resolution with its floor, aspect ratio, texture and FMV filters, scanlines,
// perspective texturing) into settings.toml, so the two files agree. A settings.toml that does not
// parse is left alone (said on stderr). The result of the video.ini write.
bool psx_video_save_menu_change();

// Bits 0 fullscreen, 1 texture filter, 2 FMV filter, 3 scanlines or strength, 4 antialiasing,
// 5 dynamic resolution, 6 frame generation: set where cur and want differ. 0 for a null argument.
uint32_t psx_host_video_live_changes(const PsxHostVideoSettings *cur, const PsxHostVideoSettings *want);
// Bit 0 renderer, bit 1 internal resolution or scale, bit 2 render or present thread: set where
// boot and want differ. 0 for a null argument.
uint32_t psx_host_video_restart_bits(const PsxHostVideoSettings *boot, const PsxHostVideoSettings *want);
