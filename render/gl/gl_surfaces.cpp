// gl_surfaces: what the drawing paths need of the render surfaces: binding the high-resolution
// surface for a draw, growing scratch textures, and rebuilding the mask-bit stencil from alpha (the
// window tiles' in gl_window.cpp, the native-wide surfaces' in gl_wide.cpp).
#include <cstdio>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"

namespace glr {

void hr_begin()
{
    GlState &g = g_gl;
    const int32_t s = g.hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    int32_t x0 = g.area_x1 < 0 ? 0 : g.area_x1, y0 = g.area_y1 < 0 ? 0 : g.area_y1;
    int32_t x1 = g.area_x2 > 1023 ? 1023 : g.area_x2, y1 = g.area_y2 > 511 ? 511 : g.area_y2;
    // A render pass draws only inside its rectangle: that is all its restore puts back.
    pass_clip(&x0, &y0, &x1, &y1);
    const int32_t w = x1 >= x0 ? x1 - x0 + 1 : 0, h = y1 >= y0 ? y1 - y0 + 1 : 0;
    glScissor(x0 * s, y0 * s, w * s, h * s);
}

bool stage_tex_grow(GLuint *tex, GLuint *fbo, int32_t *cur_w, int32_t *cur_h, int32_t w, int32_t h, const char *name,
                    uint8_t *logged)
{
    GlState &g = g_gl;
    if (!*tex || !*fbo)
        return false;
    if (w <= *cur_w && h <= *cur_h)
        return true;
    const int32_t nw = w > *cur_w ? w : *cur_w, nh = h > *cur_h ? h : *cur_h;
    if (g.gl_max_dim > 0 && (nw > g.gl_max_dim || nh > g.gl_max_dim)) {
        if (!*logged) {
            std::printf("velmorath: GL %s of %dx%d refused (GPU max %d)\n", name, nw, nh, g.gl_max_dim);
            std::fflush(stdout);
            *logged = 1;
        }
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, *tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    *cur_w = nw;
    *cur_h = nh;
    return true;
}

void rebuild_mask_stencils()
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || (g.stencil_valid && !g.stencil_stale.valid))
        return;
    const int32_t s = g.hr_scale, W = 1024 * s, H = 512 * s;
    // The surface is read through the scratch copy (a texture may not be sampled while it is drawn
    // to), one scratch-sized tile at a time.
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, W, H);
    glDisable(GL_SCISSOR_TEST);
    glStencilMask(1);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    for (int32_t ty = 0; ty < H; ty += g.scratch_h)
        for (int32_t tx = 0; tx < W; tx += g.scratch_w) {
            const int32_t tw = W - tx < g.scratch_w ? W - tx : g.scratch_w;
            const int32_t th = H - ty < g.scratch_h ? H - ty : g.scratch_h;
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
            p_glBlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
            glEnable(GL_SCISSOR_TEST);
            glScissor(tx, ty, tw, th);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glDisable(GL_BLEND);
            glEnable(GL_STENCIL_TEST);
            glStencilMask(1);
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            p_glUseProgram(g.stencil_prog);
            p_glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
            p_glUniform2i(g.uStencilOff, tx, ty);
            p_glBindVertexArray(g.empty_vao);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glDisable(GL_SCISSOR_TEST);
        }
    default_state();
    if (g.hiw)
        hiw_rebuild_stencils();
    wide_rebuild_mask_stencils();
    g.stencil_valid = 1;
    g.stencil_stale.valid = 0;
}

} // namespace glr
