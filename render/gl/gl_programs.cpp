// gl_programs: the renderer's GL programs (built from the embedded GLSL texts), their uniform
// locations and fixed values, and the small GL object helpers (textures, framebuffers).
#include <cstdio>
#include <cstring>
#include <string>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_shader_texts.h"

namespace {

// A test's replacement text for one shader file, used by the next builds (empty name: none).
struct ShaderOverride {
    std::string name;
    std::string text;
};
ShaderOverride s_override;

GLuint compile(GLenum stage, const char *source)
{
    GLuint sh = p_glCreateShader(stage);
    p_glShaderSource(sh, 1, &source, nullptr);
    p_glCompileShader(sh);
    GLint ok = 0;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok)
        return sh;
    char log[1024] = {};
    p_glGetShaderInfoLog(sh, sizeof log, nullptr, log);
    std::printf("velmorath: GL shader compile failed: %s\n", log);
    std::fflush(stdout);
    p_glDeleteShader(sh);
    return 0;
}

GLint loc(GLuint prog, const char *name) { return prog ? p_glGetUniformLocation(prog, name) : -1; }

// The program bound before a uniform update, so that it can be bound again.
GLuint bound_program()
{
    GLint cur = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &cur);
    return GLuint(cur);
}

} // namespace

namespace glr {

const char *shader_text(const char *name)
{
    if (!s_override.name.empty() && s_override.name == name)
        return s_override.text.c_str();
    for (const GlShaderText &t : kGlShaderTexts)
        if (std::strcmp(t.name, name) == 0)
            return t.text;
    return nullptr;
}

GLuint build_program_geo(const char *vertex, const char *geometry, const char *fragment, int dual_source)
{
    if (!vertex || !fragment)
        return 0;
    // A vertex or geometry stage that fails leaves its shader 0; the program is then not linked.
    GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    GLuint gs = geometry ? compile(GL_GEOMETRY_SHADER, geometry) : 0;
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    if (!fs || !vs || (geometry && !gs)) {
        if (vs)
            p_glDeleteShader(vs);
        if (gs)
            p_glDeleteShader(gs);
        if (fs)
            p_glDeleteShader(fs);
        return 0;
    }
    GLuint prog = p_glCreateProgram();
    p_glAttachShader(prog, vs);
    if (gs)
        p_glAttachShader(prog, gs);
    p_glAttachShader(prog, fs);
    if (dual_source) {
        p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
        p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
    }
    p_glLinkProgram(prog);
    p_glDeleteShader(vs);
    if (gs)
        p_glDeleteShader(gs);
    p_glDeleteShader(fs);
    GLint ok = 0;
    p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (ok)
        return prog;
    char log[1024] = {};
    p_glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    std::printf("velmorath: GL program link failed: %s\n", log);
    std::fflush(stdout);
    if (p_glDeleteProgram)
        p_glDeleteProgram(prog);
    return 0;
}

GLuint build_program_ex(const char *vertex, const char *fragment, int dual_source)
{
    return build_program_geo(vertex, nullptr, fragment, dual_source);
}

GLuint make_tex(GLenum internal_format, int32_t w, int32_t h, GLenum format, GLenum type)
{
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal_format), w, h, 0, format, type, nullptr);
    return tex;
}

int make_fbo(GLuint *fbo, GLuint colour_tex, GLuint depth_stencil_rb)
{
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_tex, 0);
    if (depth_stencil_rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g_gl.last_fbo_status = int32_t(status);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return 1;
    std::printf("velmorath: GL FBO incomplete (0x%X)\n", unsigned(status));
    std::fflush(stdout);
    return 0;
}

bool build_present_programs()
{
    GlState &g = g_gl;
    g.present_prog = build_program_ex(shader_text("present.vert"), shader_text("present.frag"), 0);
    g.interp_prog = build_program_ex(shader_text("present.vert"), shader_text("interp.frag"), 0);
    return g.present_prog != 0 && g.interp_prog != 0;
}

bool build_drawing_programs()
{
    GlState &g = g_gl;
    g.geo_prog = build_program_geo(shader_text("geo.vert"), shader_text("geo.geom"), shader_text("geo.frag"), 0);
    g.tex_prog = build_program_geo(shader_text("tex.vert"), shader_text("tex.geom"), shader_text("tex.frag"), 1);
    g.blit_prog = build_program_ex(shader_text("blit.vert"), shader_text("blit.frag"), 0);
    g.blit_hi_prog = build_program_ex(shader_text("blit_hi.vert"), shader_text("blit.frag"), 0);
    g.pack_prog = build_program_ex(shader_text("fullscreen.vert"), shader_text("pack.frag"), 0);
    g.stencil_prog = build_program_ex(shader_text("fullscreen.vert"), shader_text("stencil.frag"), 0);
    return g.geo_prog && g.tex_prog && g.blit_prog && g.blit_hi_prog && g.pack_prog && g.stencil_prog;
}

void lookup_uniforms()
{
    GlState &g = g_gl;
    const GLuint pp = g.present_prog, ip = g.interp_prog;
    g.present_uTex = loc(pp, "u_tex");
    g.present_uUvRect = loc(pp, "u_uv_rect");
    g.present_uTexSize = loc(pp, "u_tex_size");
    g.present_uSharpScale = loc(pp, "u_sharp_scale");
    g.present_uSharp = loc(pp, "u_sharp");
    g.present_uGamma = loc(pp, "u_gamma");
    g.present_uChroma = loc(pp, "u_chroma");
    g.present_uScanline = loc(pp, "u_scanline");
    g.present_uScanlineStrength = loc(pp, "u_scanline_strength");
    g.present_uScanlineLines = loc(pp, "u_scanline_lines");
    g.present_uScanlineScale = loc(pp, "u_scanline_scale");
    g.interp_uScanline = loc(ip, "u_scanline");
    g.interp_uScanlineStrength = loc(ip, "u_scanline_strength");
    g.interp_uScanlineLines = loc(ip, "u_scanline_lines");
    g.interp_uScanlineScale = loc(ip, "u_scanline_scale");
    g.interp_uPrev = loc(ip, "u_prev");
    g.interp_uCurr = loc(ip, "u_curr");
    g.interp_uAlpha = loc(ip, "u_alpha");
    g.interp_uUvRect = loc(ip, "u_uv_rect");
    g.interp_uBlendMode = loc(ip, "u_blend_mode");
    g.interp_uGamma = loc(ip, "u_gamma");

    const GLuint tp = g.tex_prog, gp = g.geo_prog;
    g.uVram = loc(tp, "u_vram");
    g.uPalette = loc(tp, "u_palette");
    g.uSemipass = loc(tp, "u_semipass");
    g.uSemimode = loc(tp, "u_semimode");
    g.uMaskset = loc(tp, "u_maskset");
    g.uHdTexture = loc(tp, "u_hd_texture");
    g.tex_uBcls = loc(tp, "u_bcls");
    g.tex_uOne = loc(tp, "u_one");
    g.geo_uBcls = loc(gp, "u_bcls");
    g.geo_uBadd = loc(gp, "u_badd");
    g.uBlitSrc = loc(g.blit_prog, "u_src");
    g.uBlitPass = loc(g.blit_prog, "u_stp_pass");
    g.uBlitMaskset = loc(g.blit_prog, "u_maskset");
    g.uBlitSrcDiv = loc(g.blit_prog, "u_src_div");
    g.uBlitSrcOff = loc(g.blit_prog, "u_src_off");
    g.uBlitShift = loc(g.blit_prog, "u_shift");
    g.uPackHr = loc(g.pack_prog, "u_hr");
    g.uPackScale = loc(g.pack_prog, "u_scale");
    g.uStencilSrc = loc(g.stencil_prog, "u_src");
    g.uStencilOff = loc(g.stencil_prog, "u_off");
    const GLuint bh = g.blit_hi_prog;
    g.uBhSrc = loc(bh, "u_src");
    g.uBhPass = loc(bh, "u_stp_pass");
    g.uBhMaskset = loc(bh, "u_maskset");
    g.uBhSrcDiv = loc(bh, "u_src_div");
    g.uBhSrcOff = loc(bh, "u_src_off");
    g.uBhShift = loc(bh, "u_shift");
    g.uBhXoff = loc(bh, "u_xoff");
    g.uBhXhalf = loc(bh, "u_xhalf");
    g.geo_uShift = loc(gp, "u_shift");
    g.geo_uXoff = loc(gp, "u_xoff");
    g.geo_uXhalf = loc(gp, "u_xhalf");
    g.geo_uXscale = loc(gp, "u_xscale");
    g.geo_uXcenter = loc(gp, "u_xcenter");
    g.geo_uZbias = loc(gp, "u_zbias");
    g.geo_uTscale = loc(gp, "u_tscale");
    g.tex_uShift = loc(tp, "u_shift");
    g.tex_uXoff = loc(tp, "u_xoff");
    g.tex_uXhalf = loc(tp, "u_xhalf");
    g.tex_uXscale = loc(tp, "u_xscale");
    g.tex_uXcenter = loc(tp, "u_xcenter");
    g.tex_uZbias = loc(tp, "u_zbias");
    g.tex_uTscale = loc(tp, "u_tscale");

    // Anisotropy now; accurate blending and dither through their apply functions.
    const GLuint prev = bound_program();
    g.uAniso = loc(tp, "u_aniso");
    p_glUseProgram(tp);
    p_glUniform1i(g.uAniso, g.tex_aniso);
    p_glUseProgram(prev);
    g.uAccurate = -1;
    g.geo_uAccurate = -1;
    g.tex_uDither = -1;
    g.geo_uDither = -1;
    accurate_apply_uniforms();
    dither_apply_uniforms();
}

void accurate_apply_uniforms()
{
    GlState &g = g_gl;
    if (!g.tex_prog)
        return;
    const GLuint prev = bound_program();
    if (g.uAccurate < 0)
        g.uAccurate = loc(g.tex_prog, "u_accurate");
    if (g.geo_uAccurate < 0)
        g.geo_uAccurate = loc(g.geo_prog, "u_accurate");
    p_glUseProgram(g.tex_prog);
    p_glUniform1i(g.uAccurate, g.accurate_blend);
    if (g.geo_prog) {
        p_glUseProgram(g.geo_prog);
        p_glUniform1i(g.geo_uAccurate, g.accurate_blend);
    }
    p_glUseProgram(prev);
}

void dither_apply_uniforms()
{
    GlState &g = g_gl;
    if (!g.tex_prog || !g.geo_prog)
        return;
    const GLuint prev = bound_program();
    if (g.tex_uDither < 0)
        g.tex_uDither = loc(g.tex_prog, "u_dither");
    if (g.geo_uDither < 0)
        g.geo_uDither = loc(g.geo_prog, "u_dither");
    p_glUseProgram(g.tex_prog);
    p_glUniform1i(g.tex_uDither, g.dither_mode);
    p_glUseProgram(g.geo_prog);
    p_glUniform1i(g.geo_uDither, g.dither_mode);
    p_glUseProgram(prev);
}

void set_target_scale(int32_t s)
{
    GlState &g = g_gl;
    const GLuint prev = bound_program();
    const float shift = 0.5f / float(s) - 0.015625f;
    p_glUseProgram(g.geo_prog);
    p_glUniform1f(g.geo_uShift, shift);
    p_glUniform1i(g.geo_uTscale, s);
    p_glUseProgram(g.tex_prog);
    p_glUniform1f(g.tex_uShift, shift);
    p_glUniform1i(g.tex_uTscale, s);
    p_glUseProgram(prev);
}

void set_initial_uniforms()
{
    GlState &g = g_gl;
    g.shift_hr = 0.5f / float(g.hr_scale) - 0.015625f;
    g.shift_hi = 0.5f / float(g.out_scale) - 0.015625f;
    const GLuint progs[2] = {g.geo_prog, g.tex_prog};
    const GLint xs[2] = {g.geo_uXscale, g.tex_uXscale}, xc[2] = {g.geo_uXcenter, g.tex_uXcenter};
    const GLint sh[2] = {g.geo_uShift, g.tex_uShift}, xo[2] = {g.geo_uXoff, g.tex_uXoff};
    const GLint xh[2] = {g.geo_uXhalf, g.tex_uXhalf}, ts[2] = {g.geo_uTscale, g.tex_uTscale};
    const GLint zb[2] = {g.geo_uZbias, g.tex_uZbias};
    for (int i = 0; i < 2; i++) {
        p_glUseProgram(progs[i]);
        p_glUniform1f(xs[i], 1.0f);
        p_glUniform1f(xc[i], 0.0f);
        p_glUniform1f(sh[i], g.shift_hr);
        p_glUniform1f(xo[i], 0.0f);
        p_glUniform1f(xh[i], 512.0f);
        p_glUniform1i(ts[i], g.hr_scale);
        p_glUniform1f(zb[i], 0.0f);
    }
    // Texture units of the textured program: VRAM words, CLUT entries, replacement image.
    p_glUseProgram(g.tex_prog);
    p_glUniform1i(g.uVram, 0);
    p_glUniform1i(g.uPalette, 1);
    p_glUniform1i(g.uHdTexture, 2);
    p_glUniform1f(g.tex_uOne, 1.0f);
    p_glUseProgram(g.blit_prog);
    p_glUniform1f(g.uBlitShift, g.shift_hr);
    p_glUniform1i(g.uBlitSrc, 0);
    p_glUseProgram(g.blit_hi_prog);
    p_glUniform1i(g.uBhSrc, 0);
    p_glUseProgram(g.pack_prog);
    p_glUniform1i(g.uPackHr, 0);
    p_glUseProgram(g.stencil_prog);
    p_glUniform1i(g.uStencilSrc, 0);
    p_glUseProgram(0);
}

void delete_programs()
{
    GlState &g = g_gl;
    GLuint *progs[] = {&g.geo_prog,  &g.tex_prog,     &g.blit_prog,    &g.blit_hi_prog,
                       &g.pack_prog, &g.stencil_prog, &g.present_prog, &g.interp_prog};
    for (GLuint *p : progs) {
        if (*p && p_glDeleteProgram)
            p_glDeleteProgram(*p);
        *p = 0;
    }
}

} // namespace glr

void gl_renderer_test_replace_shader(const char *name, const char *text)
{
    s_override.name = name ? name : "";
    s_override.text = text ? text : "";
}
