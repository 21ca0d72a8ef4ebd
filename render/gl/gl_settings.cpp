// gl_settings: the renderer settings start-up, the menus and the debug keys hand over: PGXP depth,
// colour perspective, seams and the depth threshold, texture LOD with anisotropy, accurate blending and
// dithering (applied to the programs); the others are placeholders whose work comes later (dual
// authority and texture-window batching live with the coherency and batch code).
#include "render/gl/gl_settings.h"

#include "render/gl/gl_internal.h"

using namespace glr;

void gl_renderer_set_pgxp_depth_threshold(double threshold)
{
    rth_guard("set_pgxp_depth_threshold");
    depth_set_threshold(float(threshold));
}

void gl_renderer_set_pgxp_depth(int32_t on)
{
    rth_guard("set_pgxp_depth");
    GlState &g = g_gl;
    g.pgxp_depth = on != 0 ? 1 : 0;
    depth_event(0);
    hr_rb_follow_depth_setting();
    // Depths handed over before the switch belong to no triangle drawn under it.
    g.pz_valid = 0;
}

int32_t gl_renderer_get_pgxp_depth() { return g_gl.pgxp_depth; }

void gl_renderer_set_pgxp_color(int32_t on)
{
    rth_guard("set_pgxp_color_perspective");
    g_gl.pgxp_cpersp = on != 0 ? 1 : 0;
}

int32_t gl_renderer_get_pgxp_color() { return g_gl.pgxp_cpersp; }

void gl_renderer_set_pgxp_seam(int32_t mode)
{
    rth_guard("set_pgxp_seam");
    g_gl.pgxp_seam = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
}

int32_t gl_renderer_get_pgxp_seam() { return g_gl.pgxp_seam; }

int gl_renderer_pgxp_render_wanted()
{
    const GlState &g = g_gl;
    // The bloom source marks 3D pixels, which it knows by their precise vertices too.
    return (g.pgxp_depth || g.pgxp_cpersp || g.pgxp_seam > 0 || g.bcls_on) ? 1 : 0;
}

void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5])
{
    rth_guard("pgxp_depth_clear_reasons");
    if (out)
        depth_stats(nullptr, nullptr, nullptr, out);
}

void gl_renderer_pgxp_render_stats(uint64_t *depth_tris, uint64_t *depth_clears, uint64_t *seam_tris)
{
    rth_guard("pgxp_render_stats");
    depth_stats(depth_tris, depth_clears, seam_tris, nullptr);
}

void gl_renderer_set_texture_lod(int lod, int anisotropy)
{
    rth_guard("set_texture_lod");
    GlState &g = g_gl;
    const int32_t aniso = anisotropy < 1 ? 1 : (anisotropy > 16 ? 16 : anisotropy);
    if (!g.ctx) {
        g.tex_lod = lod != 0 ? 1 : 0;
        g.tex_aniso = aniso;
        return;
    }
    // Batched primitives keep the sampling they were made with.
    flush_both(5202, 5202);
    hiw_flush_queue();
    g.tex_lod = lod != 0 ? 1 : 0;
    g.tex_aniso = aniso;
    if (!g.tex_prog)
        return;
    GLint prev = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &prev);
    if (g.uAniso < 0)
        g.uAniso = p_glGetUniformLocation(g.tex_prog, "u_aniso");
    p_glUseProgram(g.tex_prog);
    p_glUniform1i(g.uAniso, g.tex_aniso);
    tex_uniforms_changed();
    p_glUseProgram(GLuint(prev));
}

int gl_renderer_texture_lod() { return g_gl.tex_lod; }

int gl_renderer_anisotropy() { return g_gl.tex_aniso; }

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


