// mod_present: the presentation setters that mods, the shortcut menu and the debug server call
// (display aspect, VBlank pacing rate, temporal blending, FMV skipping, bezel, load acceleration,
// disc speed, texture filter, scanlines, 60 FPS smoothing, native-wide), each validated, and the
// widescreen projection refresh that turns the display aspect into the GTE's projection. Setters
// return 1 when they take the value, 0 when they refuse it (stderr "velmorath: mod rejected ...",
// nothing changed). The values live in host_video_state(). Main thread only.
#pragma once

#include <cstdint>

extern "C" {

int psx_mod_set_widescreen_hud_size(uint32_t size);
// num:den within 1..99 each and no narrower than 4:3; adaptive view off.
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
// Adaptive view with the widest aspect num:den (0:0 = no limit), else as the fixed setter.
int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den);
// 0 (uncapped) or 60..1000 guest VBlanks per second.
int psx_mod_set_native_vblank_rate(uint32_t rate);
// 0 (display refresh) or 60..1000 presents per second; selects OpenGL and turns blending on.
int psx_mod_set_frame_interpolation(uint32_t rate);
int psx_mod_set_frame_interpolation_blend(uint32_t blend);   // 0..2
int psx_mod_set_frame_interpolation_source(uint32_t source); // 0..1
int psx_mod_set_auto_skip_fmv(int32_t flag);                 // 0..1
// A non-empty image path; selects OpenGL.
int psx_mod_set_bezel_artwork(const char *path);
// Multiplier at most 1024 (0 off), release frames at most 60.
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
// Divisor 1..1024 (budget ignored), or divisor 0 (instant) with a budget of 1..256.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
// 0..2 fixes the texture filter; other values are ignored without a message.
int psx_mod_set_texture_filter(int32_t filter);

} // extern "C"

// Scanlines on/off; a strength within 0..1 is taken, otherwise the previous one stays.
void psx_video_set_scanlines(int on, float strength);
// The on flag; *strength (when not null) takes the strength.
int psx_video_get_scanlines(float *strength);
// Returns the stored flag, 0 or 1.
int psx_smooth_60fps_set(int on);
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide();
// The host's own choice (shortcut menu, developer toggle, debug server): with adaptive set, as the
// adaptive setter; otherwise a validated fixed aspect handed to both presenters and the software
// presenter's logical size, then a projection refresh. 1 or 0. Its lines do not name a mod.
int psx_debug_display_aspect(int num, int den, int adaptive);
// Makes num:den the display aspect in force and hands it to both presenters and, when the software
// presenter exists, to its logical size. The projection follows at the next refresh.
void video_apply_display_aspect(int num, int den);
// Start-up: makes a non-4:3 aspect asked for by video.ini the display aspect.
void video_reapply_aspect();
// The FMV auto-skip configuration for the debug server; each out pointer may be null. path takes
// "(null)" when no configuration is active.
void debug_get_fmv_config(int *enabled, uint32_t *total_table, uint32_t *movie_id, int *no_xa_hold,
                          const char **path);
// Per host frame: holds the projection at 4:3 until the game starts, then configures the GTE
// aspect and the widescreen layer from the display aspect whenever that changes.
void refresh_widescreen_projection();
