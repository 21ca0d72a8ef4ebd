// gl_renderer_present: the OpenGL renderer's present paths, cadence controls and render thread as the
// host frame drives them. For now a plain stand-in presents (the displayed area read back from GL and
// drawn fitted into the window); the present settings, blending, captures and the render thread are
// still inert. Main thread only.
#pragma once

#include <cstdint>

// ---- Cadence and temporal blending ----
void gl_renderer_set_swap_interval(int32_t interval); // 0 none, 1 vsync, -1 adaptive
int32_t gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_interpolation(int32_t mode, double host_refresh_hz, double rate, double guest_hz, int32_t blend);
void gl_renderer_set_interpolation_suspended(int32_t suspended);

// ---- Presents ----
void gl_renderer_present_blank();
// 0 when it did not present.
int32_t gl_renderer_present_wide_fbo(int32_t x, int32_t y, int32_t height, int32_t smoothing);
void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43);
void gl_renderer_present(const uint32_t *pixels, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43,
                         int32_t flags);
// Skips the upload when token repeats.
void gl_renderer_present_cached(const uint32_t *pixels, int32_t width, int32_t height, int32_t flags,
                                int32_t aspect_43, uint64_t token);
void gl_renderer_note_external_present();
void gl_renderer_note_present_depth24(int32_t depth24);
void gl_renderer_flush_cpu_uploads();
void gl_renderer_sync_cpu();

// ---- Captures ----
void gl_renderer_ring_capture(uint32_t frame, int32_t wide, int32_t wide_base, int32_t wide_row0, int32_t wide_rows,
                              int32_t x, int32_t y, int32_t width, int32_t height);
// Pixels captured at internal resolution; 0 without a context.
int32_t gl_renderer_capture_display_hires(uint32_t *pixels, int32_t pitch_bytes, int32_t x, int32_t y, int32_t width,
                                          int32_t height);

// ---- Render thread, present thread and frame generation ----
int32_t gl_renderer_render_thread_active();
void gl_renderer_set_present_thread(int32_t on, int32_t slots);
// 0 when the thread does not start.
int32_t gl_renderer_render_thread_start(int32_t frames_in_flight);
void gl_renderer_render_thread_frame_boundary();
void gl_renderer_set_frame_generation_method(int32_t method);
void gl_renderer_frame_gen_configure(double display_hz, double guest_hz);
