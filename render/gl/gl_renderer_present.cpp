// gl_renderer_present: placeholder; no OpenGL context exists to present with.
#include "render/gl/gl_renderer_present.h"

void gl_renderer_set_swap_interval(int32_t) {}

int32_t gl_renderer_interpolation_owns_cadence() { return 0; }

void gl_renderer_set_interpolation(int32_t, double, double, double, int32_t) {}

void gl_renderer_set_interpolation_suspended(int32_t) {}

void gl_renderer_present_blank() {}

int32_t gl_renderer_present_wide_fbo(int32_t, int32_t, int32_t, int32_t) { return 0; }

void gl_renderer_present_vram(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}

void gl_renderer_present(const uint32_t *, int32_t, int32_t, int32_t, int32_t, int32_t) {}

void gl_renderer_present_cached(const uint32_t *, int32_t, int32_t, int32_t, int32_t, uint64_t) {}

void gl_renderer_note_external_present() {}

void gl_renderer_note_present_depth24(int32_t) {}

void gl_renderer_flush_cpu_uploads() {}

void gl_renderer_sync_cpu() {}

void gl_renderer_ring_capture(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}

int32_t gl_renderer_capture_display_hires(uint32_t *, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }

int32_t gl_renderer_render_thread_active() { return 0; }

void gl_renderer_set_present_thread(int32_t, int32_t) {}

int32_t gl_renderer_render_thread_start(int32_t) { return 0; }

void gl_renderer_render_thread_frame_boundary() {}

void gl_renderer_set_frame_generation_method(int32_t) {}

void gl_renderer_frame_gen_configure(double, double) {}
