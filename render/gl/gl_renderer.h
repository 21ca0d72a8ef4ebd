// gl_renderer: the OpenGL renderer's services to the GPU core. Only a placeholder exists yet: no
// OpenGL backend is available, so the GPU falls back to software and every query answers "no".
// Main thread only.
#pragma once

#include <cstdint>

struct GpuRenderBackend;

// The OpenGL instance of the renderer table in effect, or null while none is built.
GpuRenderBackend *gl_backend_get();
void gl_renderer_note_wide_triangle_recovery(int recovered);
// Non-zero when the renderer wants precise vertices and depth.
int gl_renderer_pgxp_render_wanted();
// Non-zero when the mod texture bank was selected for the following draws (0 deselects).
int gl_renderer_select_texture_bank(uint32_t bank);
int gl_renderer_select_texture_bank_live_clut(uint32_t bank);
bool gl_renderer_texture_banks_supported();
// Frame generation on (presentation effects).
int gl_renderer_frame_generation();
// Hands the frame-generation sources of one triangle to the presenter.
void gl_renderer_fg_source(const int32_t ids[3], const int32_t coords[9], const int32_t extra[3], const int32_t xs[3],
                           const int32_t ys[3]);

// ---- Presentation settings the display menus and mods hand over (placeholder: nothing to apply) ----
// FMV filter index 0..3; larger values are ignored.
void gl_renderer_set_fmv_filter(int32_t filter);
// Scanline overlay on/off and strength 0..1.
void gl_renderer_set_scanlines(int32_t on, float strength);
void gl_renderer_set_frame_generation(int32_t on);
// Temporal blend mode 0..2.
void gl_renderer_set_interpolation_blend(int32_t blend);
void gl_renderer_set_display_aspect(int32_t num, int32_t den);
// Adjusts a wide num:den to what the native-wide surface of that display width supports (placeholder:
// no surface, the aspect is kept).
void gl_renderer_fit_wide_aspect(int32_t display_width, int32_t *num, int32_t *den);
// Highest internal scale live steps may reach; 0 while no OpenGL renderer can step.
int32_t gl_renderer_dynamic_resolution_ceiling();

struct SDL_Window;
// ---- Life cycle (placeholder: no context is ever created, so start-up falls back to software) ----
// Creates the OpenGL context on the window and the renderer's objects; nonzero on success.
int gl_renderer_init_context(SDL_Window *window);
// Tears the renderer down; stops the render and present threads.
void gl_renderer_shutdown();
void gl_renderer_render_thread_stop();
// Moves the internal scale at once (dynamic resolution).
void gl_renderer_step_internal_scale_now(int scale);

// Asks for a fixed internal scale at the next frame boundary.
void gl_renderer_request_internal_scale(int32_t scale);
// Native-wide mirror: non-zero centre splice (the fast path, on at start), 0 full mirror. Returns the
// mode now stored (0 or 1).
int32_t gl_renderer_set_wide_fast(int32_t on);
int32_t gl_renderer_get_wide_fast();
// PGXP rendering options: depth buffer, perspective-correct colour, seam expansion 0 off, 1 fine,
// 2 wide.
void gl_renderer_set_pgxp_depth(int32_t on);
void gl_renderer_set_pgxp_color(int32_t on);
void gl_renderer_set_pgxp_seam(int32_t mode);
// The next present redraws in full (the window was shown or exposed).
void gl_renderer_invalidate_present();
