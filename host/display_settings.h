// display_settings: the display values the window set-up and the host frame read (picture,
// presentation, pacing, movie skipping and widescreen switches), with video.ini, the in-game
// display menu's file beside the executable. Placeholder of the display-settings module: the
// values and the video.ini reader/writer start-up needs, nothing of the live apply yet.
// Written at start-up and by the menus on the main thread.
#pragma once

#include <cstdint>
#include <string>

extern int g_video_mode;     // 1 OPTIMAL, 2 FAITHFUL, 0 custom
extern int g_fullscreen;     // 0 windowed, 1 borderless, 2 exclusive
extern int g_video_renderer; // 0 software, 1 opengl, 2 vulkan
extern int g_video_scale;    // supersampling factor
extern int g_video_ss_milli; // supersample in thousandths
extern int g_video_internal_res; // lines: 1 native, -1 match display, 0 unset
extern int g_video_ref_lines;
extern int g_video_depth24_trailing_margin;
extern int g_video_dynres;
extern int g_video_dynres_min;
extern int g_video_win_w; // 0 automatic
extern int g_video_aa;
extern int g_video_post_aa; // 0 off, 1 FXAA, 2 FXAA high quality
extern float g_video_bloom;
extern std::string g_video_post_shader;
extern int g_video_texfilter;
extern int g_video_fmv_filter;
extern int g_video_geometry_correction;
extern int g_video_perspective_texturing;
extern int g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int g_video_pgxp_tolerance_set;
extern int g_video_pgxp_position_fallback;
extern int g_video_pgxp_position_fallback_set;
extern int g_video_pgxp_preserve_projection;
extern int g_video_pgxp_mod_only;
extern int g_video_pgxp_depth_buffer;
extern int g_video_pgxp_color_correction;
extern int g_video_pgxp_seam;
extern float g_video_pgxp_depth_threshold;
extern int g_video_fmv_chroma;
extern int g_video_texture_lod;
extern int g_video_aniso;
extern int g_video_accurate_blending;
extern int g_video_dithering;
extern int g_video_fmv_mode;
extern int g_video_screen; // 0 raw, 1 crt, 2 composite, 3 trinitron
extern int g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num;
extern int g_video_aspect_den;
extern int g_video_desired_anum;
extern int g_video_desired_aden;
extern int g_video_vsync; // -1 adaptive, 0 off, 1 on, 2 vrr
extern double g_fov_scale;
extern int g_low_latency_input;
extern int g_render_thread;
extern int g_present_thread;
extern int g_frame_generation;
extern int g_frame_generation_method;
extern int g_frame_interpolation;
extern int g_frame_interpolation_fps;
extern int g_smooth_60fps;
extern int g_gl_fbo_present;
extern int g_fmv_skip_total_table;
extern int g_fmv_skip_movie_id;
extern int g_fmv_skip_end_total;
extern int g_fmv_skip_no_xa;
extern int g_fmv_skip_no_xa_hold;
extern int g_auto_skip_fmv;
extern int g_turbo_loads_enabled;
extern uint32_t g_ws_anchor_addr;
extern int g_ws_hud_sprt;
extern int g_ws_native_wide;
extern int g_ws_auto_ui_proportional_cfg;
extern int g_turbo_audio_sink_config_enabled;
extern int g_turbo_audio_sink_enabled;
extern std::string g_video_ini_path; // video.ini beside the executable

// Start-up's read of video.ini at g_video_ini_path: a missing file gets the OPTIMAL defaults
// written; an existing one is read (keys absent from it take their defaults) and reported.
void load_video_config();
// Writes video.ini from the values above (nothing while the path is empty).
void save_video_ini();
// The trim of video.ini keys and values: spaces, tabs, carriage returns and double quotes at
// both ends.
std::string video_ini_trim(const std::string &text);
