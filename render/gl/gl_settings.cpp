// gl_settings: the renderer settings start-up hands over. Accurate blending and dithering are applied to
// the programs; the others are placeholders whose work comes later (dual authority and texture-window
// batching live with the coherency and batch code).
#include "render/gl/gl_settings.h"

#include "render/gl/gl_internal.h"

using namespace glr;

void gl_renderer_set_pgxp_depth_threshold(double) {}

void gl_renderer_set_texture_lod(int, int) {}

void gl_renderer_set_accurate_blending(int on)
{
    glr::rth_guard("accurate_blending");
    GlState &g = g_gl;
    const int32_t v = on != 0 ? 1 : 0;
    if (!g.ctx) {
        g.accurate_blend = v;
        return;
    }
    // Drawn and pending primitives keep the basis they were made in.
    flush_both(5222, 5222);
    hiw_flush_queue();
    g.accurate_blend = v;
    accurate_apply_uniforms();
}

int gl_renderer_accurate_blending() { return g_gl.accurate_blend; }

void gl_renderer_set_dithering(int mode)
{
    glr::rth_guard("dithering");
    GlState &g = g_gl;
    const int32_t v = (mode == 1 || mode == 2) ? mode : 0;
    if (v == g.dither_mode)
        return;
    if (!g.ctx) {
        g.dither_mode = v;
        return;
    }
    flush_both(5245, 5245);
    hiw_flush_queue();
    g.dither_mode = v;
    dither_apply_uniforms();
}

int gl_renderer_dithering() { return g_gl.dither_mode; }

void gl_renderer_set_dynamic_resolution(int) {}


