// gl_settings: renderer settings start-up, the menus and the debug keys hand to the OpenGL renderer,
// before or after it exists: PGXP depth and seams, texture LOD, accurate blending, dithering, dual
// authority and texture-window batching. Main thread only.
#pragma once

#include <cstdint>

// Batching across texture-window changes.
void gl_renderer_set_texture_window_batching(bool on);
int gl_renderer_get_texture_window_batching();

// ---- Drawing and present settings start-up hands over ----
// Average-depth jump (farther away) that starts a new depth layer; 0 or less never (4,096 at first).
void gl_renderer_set_pgxp_depth_threshold(double threshold);
int32_t gl_renderer_get_pgxp_depth();
int32_t gl_renderer_get_pgxp_color();
int32_t gl_renderer_get_pgxp_seam();
// Depth clears so far by reason: 0 depth switched, 1 draw area changed, 2 VRAM fill, 3 depth jump,
// 4 new frame.
void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5]);
// Depth-tested triangles, depth clears and seam-expanded triangles so far (null pointers skipped).
void gl_renderer_pgxp_render_stats(uint64_t *depth_tris, uint64_t *depth_clears, uint64_t *seam_tris);
// Texture LOD on/off with the anisotropy limit (clamped to 1..16).
void gl_renderer_set_texture_lod(int lod, int anisotropy);
int gl_renderer_texture_lod();
int gl_renderer_anisotropy();
// Colour basis k x 8 / 255 with the matching blend constants (on, the default) or k / 31.
void gl_renderer_set_accurate_blending(int on);
int gl_renderer_accurate_blending();
// 0 off, 1 ordered dither on the VRAM grid (the default), 2 on the target's pixel grid; other
// values are 0. Dithered are Gouraud primitives drawn with the draw mode's dither bit on.
void gl_renderer_set_dithering(int mode);
int gl_renderer_dithering();
// Chroma smoothing of 24-bit (movie) pictures; returns the state now stored.
int gl_renderer_set_fmv_chroma_smoothing(int on);
int gl_renderer_fmv_chroma_smoothing();
uint64_t gl_renderer_fmv_chroma_frames();
// Post effects (gl_post.cpp). Post anti-aliasing 0 off, 1 FXAA, 2 FXAA high quality (other values
// are 0); returns 1.
int gl_renderer_set_post_aa(int mode);
// Bloom strength 0..2 (0 off; PSX_BLOOM, when set, replaces it). Returns whether the drawing now
// keeps the mask of 3D and additive pixels.
int gl_renderer_set_bloom(double strength);
// The user's preset file (empty: none); loaded at once so an error shows at once. A path over 1,023
// characters is refused. PSX_POST_SHADER, when set at the first call, fixes the preset for the run.
// Returns the mask demand.
int gl_renderer_set_post_shader(const char *path);
// Dynamic resolution on or off (gl_dynres.cpp). Switched on with GL ready, at 2x or more, without
// the high-resolution window or dual authority, it fixes the ceiling at the current scale for the
// run; returns the ceiling, 0 when unavailable, or the flag itself before GL is ready. Switching off
// leaves a step back to the ceiling pending.
int32_t gl_renderer_set_dynamic_resolution(int32_t on);
// Dual authority: the software rasteriser at 1x also draws every primitive into CPU VRAM, which then
// stays exact and is never read back from GL. Returns the new state (0/1).
int gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
void gl_renderer_set_interpolation_source(int source);
// Bezel artwork drawn behind a letterboxed picture: RGBA8 pixels, rows top-down; null or an empty
// size removes it. 1 when done, 0 without GL.
int gl_renderer_set_bezel(const unsigned char *pixels, int width, int height);
int gl_renderer_has_bezel();
