// gl_renderer: placeholder until the OpenGL renderer lands in this file.
#include "render/gl/gl_renderer.h"

namespace {

struct GlRendererState {
    int32_t wide_fast; // native-wide mirror mode: 1 centre splice (fast), 0 full mirror
};

GlRendererState s = {1};

} // namespace

GpuRenderBackend *gl_backend_get() { return nullptr; }

void gl_renderer_note_wide_triangle_recovery(int) {}

int gl_renderer_pgxp_render_wanted() { return 0; }

int gl_renderer_select_texture_bank(uint32_t) { return 0; }

int gl_renderer_select_texture_bank_live_clut(uint32_t) { return 0; }

bool gl_renderer_texture_banks_supported() { return false; }

int gl_renderer_frame_generation() { return 0; }

void gl_renderer_fg_source(const int32_t *, const int32_t *, const int32_t *, const int32_t *, const int32_t *) {}

void gl_renderer_set_fmv_filter(int32_t) {}

void gl_renderer_set_scanlines(int32_t, float) {}

void gl_renderer_set_frame_generation(int32_t) {}

void gl_renderer_set_interpolation_blend(int32_t) {}

void gl_renderer_set_display_aspect(int32_t, int32_t) {}

void gl_renderer_fit_wide_aspect(int32_t, int32_t *, int32_t *) {}

int32_t gl_renderer_dynamic_resolution_ceiling() { return 0; }

int gl_renderer_init_context(SDL_Window *) { return 0; }

void gl_renderer_shutdown() {}

void gl_renderer_render_thread_stop() {}

void gl_renderer_step_internal_scale_now(int) {}

void gl_renderer_request_internal_scale(int32_t) {}

int32_t gl_renderer_set_wide_fast(int32_t on)
{
    s.wide_fast = on != 0 ? 1 : 0;
    return s.wide_fast;
}

int32_t gl_renderer_get_wide_fast() { return s.wide_fast; }

void gl_renderer_set_pgxp_depth(int32_t) {}

void gl_renderer_set_pgxp_color(int32_t) {}

void gl_renderer_set_pgxp_seam(int32_t) {}

void gl_renderer_invalidate_present() {}
