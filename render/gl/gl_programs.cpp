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
// Holds one replacement at a time: naming another file drops the first. It is looked up by
// shader_text, so it reaches a program only when that program is built; builds already cached keep
// the text they were made from.
ShaderOverride s_override;

// Compiles one stage and returns its shader, which the caller must delete, or 0 after printing the
// driver's log. The failed shader object is deleted here, so 0 leaves nothing to clean up.
GLuint compile(GLenum stage, const char *source)
{
    GLuint sh = p_glCreateShader(stage);
    p_glShaderSource(sh, 1, &source, nullptr);
    p_glCompileShader(sh);
    GLint ok = 0;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok)
        return sh;
    // Zeroed so that the print below has a terminated string even if the driver writes nothing; a
    // longer log is cut to 1,023 characters.
    char log[1024] = {};
    p_glGetShaderInfoLog(sh, sizeof log, nullptr, log);
    std::printf("velmorath: GL shader compile failed: %s\n", log);
    std::fflush(stdout);
    p_glDeleteShader(sh);
    return 0;
}

// A program of 0 gives -1, the same answer GL gives for a uniform the linker removed. glUniform
// calls ignore location -1, so callers can look up and set uniforms without testing for either
// case.
GLint loc(GLuint prog, const char *name) { return prog ? p_glGetUniformLocation(prog, name) : -1; }

// The text with preprocessor lines put right after its #version line (which must stay first).
std::string with_defines(const char *text, const std::string &defines)
{
    // GLSL allows only comments and blank space before #version, so the defines cannot simply be
    // prepended. For example "#version 330\nvoid main..." with "#define A 1\n" becomes "#version
    // 330\n#define A 1\nvoid main...". The defines must end in a newline of their own, or the next
    // source line would join the last one.
    std::string t = text ? text : "";
    const size_t eol = t.find('\n');
    if (eol == std::string::npos)
        return t + "\n" + defines;
    return t.substr(0, eol + 1) + defines + t.substr(eol + 1);
}

// Builds of the present program, one per combination of its choices (see present.frag), made on
// first use. Key: sampling (bits 0-1), chroma smoothing (2), scanlines (3), gamma (4).
constexpr int kPresentVariants = 32;
// One cached build. Both prog 0 and failed false means not tried yet; failed true stops a broken
// variant from being compiled and reported again at each present. The locations belong to this
// build alone, since each link may number its uniforms differently.
struct PresentVariant {
    GLuint prog;
    bool failed;
    GLint tex, uv_rect, tex_size, sharp_scale, gamma, strength, lines, scale;
};
// Indexed directly by the key. Entry 0 is the plain build and the same GL program as
// g_gl.present_prog, so the name is held in two places but must be deleted once.
PresentVariant s_present[kPresentVariants];

// Builds of the textured program, one per set of optional paths (TEX_FEATURES in tex.frag), made
// on first use. The full build is g_gl.tex_prog: uniforms that hold between draws are set on it and
// copied to a partial build when it is next bound after a change.
constexpr int kTexVariants = 32;
// Same three states as PresentVariant. The first row of locations is for values that change per
// draw and are never copied between builds; the others are read through the tex_bound_ functions
// by code that sets them on the bound build.
struct TexVariant {
    GLuint prog;
    bool failed;
    uint32_t synced; // s_tex_generation when its lasting uniforms were last copied
    GLint semipass, semimode, maskset, bcls, zbias;
    GLint shift, tscale, xoff, xhalf;
    GLint xscale, xcenter;
};
// The build bound last by use_tex_program.
TexVariant *s_tex_bound = nullptr;
TexVariant s_tex[kTexVariants];
// Starts at 1 so that a build's synced value of 0 always means "never copied".
uint32_t s_tex_generation = 1;
// The blend program's build failed in this context (not tried again until the next one).
bool s_interp_failed = false;

// The program bound before a uniform update, so that it can be bound again.
GLuint bound_program()
{
    // This asks the driver, so it is meant for the rare setting changes below and not for each
    // draw.
    GLint cur = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &cur);
    return GLuint(cur);
}

} // namespace

namespace glr {

// Returns the replacement if one is set for this name, else the embedded text, else null. A
// replacement's pointer refers to s_override's own string and goes stale when the next replacement
// is set, so use it at once, as the builders here do.
const char *shader_text(const char *name)
{
    if (!s_override.name.empty() && s_override.name == name)
        return s_override.text.c_str();
    for (const GlShaderText &t : kGlShaderTexts)
        if (std::strcmp(t.name, name) == 0)
            return t.text;
    return nullptr;
}

// Links a program from two stages, or three when geometry is not null, and returns 0 on any
// failure. A null vertex or fragment text, which shader_text gives for an unknown name, returns 0
// without printing anything.
GLuint build_program_geo(const char *vertex, const char *geometry, const char *fragment, int dual_source)
{
    if (!vertex || !fragment)
        return 0;
    // A vertex or geometry stage that fails leaves its shader 0; the program is then not linked.
    GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    GLuint gs = geometry ? compile(GL_GEOMETRY_SHADER, geometry) : 0;
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    // Checked only after all stages were compiled, so one run prints the log of every broken
    // stage. The stages that did compile are released here because no program will take them over.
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
        // Both outputs go to colour number 0: index 0 is the colour, index 1 the second source
        // that the blend function can use as a factor. These bindings take effect only at link
        // time, so they must come before p_glLinkProgram.
        p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
        p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
    }
    p_glLinkProgram(prog);
    // Deleting an attached shader only marks it; GL frees it together with the program. Doing it
    // before the link check covers both outcomes.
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

// Allocates a texture with undefined contents and leaves it bound to GL_TEXTURE_2D on the active
// unit, replacing what was bound. The minifying filter has to be set: GL's default expects
// mipmaps, and with level 0 alone the texture would be incomplete. Nearest is also the only filter
// integer formats accept.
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
    return make_fbo_at(fbo, colour_tex, depth_stencil_rb, GL_DEPTH_STENCIL_ATTACHMENT);
}

// Returns 1 when the framebuffer is complete. On 0 the new name stays in *fbo, so the caller still
// owns it and can pass it to delete_surface. Either way framebuffer 0 is bound afterwards, not the
// one bound before the call. An rb of 0 makes a colour-only framebuffer.
int make_fbo_at(GLuint *fbo, GLuint colour_tex, GLuint rb, GLenum rb_attachment)
{
    g_gl.cw_fbo_creates++;
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_tex, 0);
    if (rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, rb_attachment, GL_RENDERBUFFER, rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g_gl.last_fbo_status = int32_t(status);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return 1;
    std::printf("velmorath: GL FBO incomplete (0x%X)\n", unsigned(status));
    std::fflush(stdout);
    return 0;
}

// Zero names are skipped and all three are zeroed at the end, so calling it twice or on a
// half-made surface does nothing harmful. The framebuffer goes first, before the images attached
// to it.
void delete_surface(GLuint *tex, GLuint *rb, GLuint *fbo)
{
    if (*fbo)
        p_glDeleteFramebuffers(1, fbo);
    if (*rb)
        p_glDeleteRenderbuffers(1, rb);
    if (*tex)
        glDeleteTextures(1, tex);
    *tex = *rb = *fbo = 0;
}

namespace {

// Returns the cached program for key (0 to 31), building it on the first request, or 0 if that
// build failed. A failure is remembered until build_present_programs or delete_programs clears the
// table.
GLuint build_present_variant(int key)
{
    PresentVariant &v = s_present[key];
    if (v.prog || v.failed)
        return v.prog;
    // The key is unpacked into four defines. Key 13 is binary 01101: sampling 1, chroma 1,
    // scanline 1, gamma 0.
    char defines[160];
    std::snprintf(defines, sizeof defines,
                  "#define PRESENT_SAMPLING %d\n#define PRESENT_CHROMA %d\n#define PRESENT_SCANLINE %d\n"
                  "#define PRESENT_GAMMA %d\n",
                  key & 3, (key >> 2) & 1, (key >> 3) & 1, (key >> 4) & 1);
    const char *frag = shader_text("present.frag");
    v.prog = frag ? build_program_ex(shader_text("present.vert"), with_defines(frag, defines).c_str(), 0) : 0;
    v.failed = v.prog == 0;
    v.tex = loc(v.prog, "u_tex");
    v.uv_rect = loc(v.prog, "u_uv_rect");
    v.tex_size = loc(v.prog, "u_tex_size");
    v.sharp_scale = loc(v.prog, "u_sharp_scale");
    v.gamma = loc(v.prog, "u_gamma");
    v.strength = loc(v.prog, "u_scanline_strength");
    v.lines = loc(v.prog, "u_scanline_lines");
    v.scale = loc(v.prog, "u_scanline_scale");
    return v.prog;
}

} // namespace

// Binds the build for these choices and points the shared present_u* locations at it. Call it
// before setting any present uniform, and again when a choice changes, because the locations of
// one build mean nothing in another. Sampling 2 with scanlines and gamma gives key 2 + 8 + 16 =
// 26.
GLuint use_present_program(int32_t sampling, bool chroma, bool scanline, bool gamma)
{
    GlState &g = g_gl;
    int key = (sampling & 3) | (chroma ? 4 : 0) | (scanline ? 8 : 0) | (gamma ? 16 : 0);
    // A build that fails was reported by the compiler; the plain build keeps the picture showing.
    if (!build_present_variant(key))
        key = 0;
    const PresentVariant &v = s_present[key];
    p_glUseProgram(v.prog);
    g.present_uTex = v.tex;
    g.present_uUvRect = v.uv_rect;
    g.present_uTexSize = v.tex_size;
    g.present_uSharpScale = v.sharp_scale;
    g.present_uGamma = v.gamma;
    g.present_uScanlineStrength = v.strength;
    g.present_uScanlineLines = v.lines;
    g.present_uScanlineScale = v.scale;
    return v.prog;
}

// Packs what a draw needs into the bit set that use_tex_program takes as its key. Filter modes 1,
// 2 and 3 set bits 1, 2 and 4, and other modes set none. Mode 2 with kFilterLod and a non-zero
// hd_mode gives 2 + 8 + 16 = 26.
uint32_t tex_features(int32_t filter, int32_t hd_mode)
{
    const int32_t mode = filter & 15;
    uint32_t f = (mode >= 1 && mode <= 3) ? (1u << (mode - 1)) : 0u;
    if (filter & kFilterLod)
        f |= 8u;
    if (hd_mode != 0)
        f |= 16u;
    return f;
}

// Must follow every change of a lasting uniform on g_gl.tex_prog. Without it the partial builds
// still count as synced and go on drawing with the old value.
void tex_uniforms_changed() { s_tex_generation++; }

namespace {

void tex_locations(TexVariant &v)
{
    v.semipass = loc(v.prog, "u_semipass");
    v.semimode = loc(v.prog, "u_semimode");
    v.maskset = loc(v.prog, "u_maskset");
    v.bcls = loc(v.prog, "u_bcls");
    v.zbias = loc(v.prog, "u_zbias");
    v.shift = loc(v.prog, "u_shift");
    v.tscale = loc(v.prog, "u_tscale");
    v.xoff = loc(v.prog, "u_xoff");
    v.xhalf = loc(v.prog, "u_xhalf");
    v.xscale = loc(v.prog, "u_xscale");
    v.xcenter = loc(v.prog, "u_xcenter");
}

// Copies the lasting uniforms (all but the per-draw ones) of the full build to the bound partial one.
void tex_copy_uniforms(GLuint from, GLuint to)
{
    // Walks the uniforms the full build really uses, so a new scalar uniform in the shader is
    // carried over without being listed here.
    GLint count = 0;
    p_glGetProgramiv(from, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; i++) {
        char name[64];
        GLsizei len = 0;
        GLint size = 0;
        GLenum type = 0;
        p_glGetActiveUniform(from, GLuint(i), sizeof name, &len, &size, &type, name);
        // Arrays are passed over, and so are the five per-draw uniforms: the draw code sets those
        // on whichever build is bound, so the full build's copy may be out of date.
        if (size != 1 || std::strcmp(name, "u_semipass") == 0 || std::strcmp(name, "u_semimode") == 0 ||
            std::strcmp(name, "u_maskset") == 0 || std::strcmp(name, "u_bcls") == 0 ||
            std::strcmp(name, "u_zbias") == 0)
            continue;
        // The destination is -1 when the partial build's defines compiled the uniform out, which
        // is normal and leaves nothing to copy.
        const GLint src = p_glGetUniformLocation(from, name), dst = p_glGetUniformLocation(to, name);
        if (src < 0 || dst < 0)
            continue;
        // Floats, ints and three sampler types are handled; a lasting uniform of another type,
        // such as a vector, needs a branch of its own. The glUniform calls write to the bound
        // program, so "to" must already be in use.
        if (type == GL_FLOAT) {
            GLfloat f = 0.0f;
            p_glGetUniformfv(from, src, &f);
            p_glUniform1f(dst, f);
        } else if (type == GL_INT || type == GL_SAMPLER_2D || type == GL_UNSIGNED_INT_SAMPLER_2D ||
                   type == GL_INT_SAMPLER_2D) {
            GLint n = 0;
            p_glGetUniformiv(from, src, &n);
            p_glUniform1i(dst, n);
        }
    }
}

} // namespace

// Binds the textured build for a feature set, makes it on first use, and brings its lasting
// uniforms up to date. It also redirects the per-draw locations in g_gl, so draw code must call
// this before setting them.
void use_tex_program(uint32_t features)
{
    GlState &g = g_gl;
    const uint32_t key = features & uint32_t(kTexVariants - 1);
    TexVariant &full = s_tex[kTexVariants - 1];
    // The last slot (key 31, all features) is not built here but adopts g.tex_prog. Comparing
    // names picks up a tex_prog that was built or replaced since the last call and looks its
    // locations up again.
    if (full.prog != g.tex_prog) {
        full = TexVariant{};
        full.prog = g.tex_prog;
        tex_locations(full);
    }
    TexVariant *v = &s_tex[key];
    if (!v->prog && !v->failed) {
        char defines[48];
        std::snprintf(defines, sizeof defines, "#define TEX_FEATURES %u\n", unsigned(key));
        const char *frag = shader_text("tex.frag");
        v->prog = frag ? build_program_geo(shader_text("tex.vert"), shader_text("tex.geom"),
                                           with_defines(frag, defines).c_str(), 1)
                       : 0;
        v->failed = v->prog == 0;
        // Forces the copy below on the first bind: a fresh program has none of the values set on
        // the full one.
        v->synced = 0;
        tex_locations(*v);
    }
    // A build that fails was reported by the compiler; the full build draws in its place.
    if (!v->prog)
        v = &full;
    // Binding comes before the copy because tex_copy_uniforms writes to the program in use. The
    // full build is the source of the copy and so never needs one.
    p_glUseProgram(v->prog);
    if (v != &full && v->synced != s_tex_generation) {
        tex_copy_uniforms(full.prog, v->prog);
        v->synced = s_tex_generation;
    }
    // From here on these fields name the bound build's uniforms, no longer those that
    // lookup_uniforms read from the full build.
    g.uSemipass = v->semipass;
    g.uSemimode = v->semimode;
    g.uMaskset = v->maskset;
    g.tex_uBcls = v->bcls;
    g.tex_uZbias = v->zbias;
    s_tex_bound = v;
}

// Fills loc with shift, tscale, xoff and xhalf in that order, for the build use_tex_program bound
// last. Before the first bind all are -1, which glUniform ignores.
void tex_bound_target_locations(GLint loc[4])
{
    const TexVariant *v = s_tex_bound;
    loc[0] = v ? v->shift : -1;
    loc[1] = v ? v->tscale : -1;
    loc[2] = v ? v->xoff : -1;
    loc[3] = v ? v->xhalf : -1;
}

void tex_bound_stretch_locations(GLint loc[2])
{
    const TexVariant *v = s_tex_bound;
    loc[0] = v ? v->xscale : -1;
    loc[1] = v ? v->xcenter : -1;
}

// Empties both caches without deleting anything, so programs of a context that still lives must go
// through delete_programs first. Only the plain present build is made now; false means that even
// this one failed and use_present_program would have nothing to fall back on.
bool build_present_programs()
{
    GlState &g = g_gl;
    // A start has a new context: builds kept from an earlier one name nothing in it.
    for (PresentVariant &v : s_present)
        v = PresentVariant{};
    for (TexVariant &v : s_tex)
        v = TexVariant{};
    s_tex_bound = nullptr;
    g.present_prog = build_present_variant(0);
    g.interp_prog = 0;
    s_interp_failed = false;
    return g.present_prog != 0;
}

// Binds the blend program and returns true, or returns false with the current program left bound.
// After one failed build, later calls return false without compiling again.
bool use_interp_program()
{
    GlState &g = g_gl;
    // Built at the first blended present: most runs never blend, and a linked program holds
    // several hundred KiB of the driver's memory.
    if (!g.interp_prog && !s_interp_failed) {
        const GLuint ip = build_program_ex(shader_text("present.vert"), shader_text("interp.frag"), 0);
        s_interp_failed = ip == 0;
        g.interp_prog = ip;
        if (!ip)
            return false;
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
    }
    if (!g.interp_prog)
        return false;
    p_glUseProgram(g.interp_prog);
    return true;
}

// Builds all six programs even if an early one fails, so that each error is printed in one run.
// Those that did build stay in g_gl for delete_programs. tex.frag gets no TEX_FEATURES define
// here; that makes it the full build.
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

// Needs the programs from build_drawing_programs, and must run before set_initial_uniforms and
// set_target_scale, which write through the locations stored here.
void lookup_uniforms()
{
    GlState &g = g_gl;
    // The present program's locations come with the build use_present_program binds, the blend
    // program's with use_interp_program.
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
    tex_uniforms_changed();
    p_glUseProgram(prev);
    // These four are looked up on demand by the apply functions whenever they are negative.
    // Resetting them drops locations that belong to programs of an earlier start.
    g.uAccurate = -1;
    g.geo_uAccurate = -1;
    g.tex_uDither = -1;
    g.geo_uDither = -1;
    accurate_apply_uniforms();
    dither_apply_uniforms();
}

// Sends g.accurate_blend to both drawing programs and then restores the bound program. It may be
// called before the programs exist: the value stays in g_gl and lookup_uniforms applies it later.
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
    tex_uniforms_changed();
    if (g.geo_prog) {
        p_glUseProgram(g.geo_prog);
        p_glUniform1i(g.geo_uAccurate, g.accurate_blend);
    }
    p_glUseProgram(prev);
}

// Works like accurate_apply_uniforms for g.dither_mode, but does nothing until both programs
// exist.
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
    tex_uniforms_changed();
    p_glUseProgram(g.geo_prog);
    p_glUniform1i(g.geo_uDither, g.dither_mode);
    p_glUseProgram(prev);
}

// Sets the vertex shift and scale for a target of s times the base size; s must not be 0, as it is
// a divisor. The bound program is restored afterwards.
void set_target_scale(int32_t s)
{
    GlState &g = g_gl;
    const GLuint prev = bound_program();
    // Half a target pixel in unscaled units, less 1/64. Scale 1 gives 0.484375, scale 2 gives
    // 0.234375 and scale 4 gives 0.109375.
    const float shift = 0.5f / float(s) - 0.015625f;
    p_glUseProgram(g.geo_prog);
    p_glUniform1f(g.geo_uShift, shift);
    p_glUniform1i(g.geo_uTscale, s);
    p_glUseProgram(g.tex_prog);
    p_glUniform1f(g.tex_uShift, shift);
    p_glUniform1i(g.tex_uTscale, s);
    tex_uniforms_changed();
    p_glUseProgram(prev);
}

// Gives new programs their starting values. g.hr_scale and g.out_scale must be set and non-zero by
// now, and lookup_uniforms must have run. Unlike the apply functions it leaves no program bound.
void set_initial_uniforms()
{
    GlState &g = g_gl;
    // The same formula as in set_target_scale, kept for both target scales so that they need not
    // be worked out again.
    g.shift_hr = 0.5f / float(g.hr_scale) - 0.015625f;
    g.shift_hi = 0.5f / float(g.out_scale) - 0.015625f;
    const GLuint progs[2] = {g.geo_prog, g.tex_prog};
    // Parallel arrays: index 0 is the geometry program and index 1 the textured one, matching
    // progs. A location in the wrong column would be used with the other program.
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
    // One call covers the textured program's writes in the loop above as well as the texture
    // units, as no partial build is bound in between.
    tex_uniforms_changed();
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

// Deletes every program and clears the caches; the context that owns them must still be current.
// Names are zeroed, so a second call finds nothing to delete.
void delete_programs()
{
    GlState &g = g_gl;
    // The partial builds first: the full and plain ones are among the programs below.
    for (PresentVariant &v : s_present) {
        // The plain build is left for the list below; deleting it here too would hand GL the same
        // name twice.
        if (v.prog && v.prog != g.present_prog && p_glDeleteProgram)
            p_glDeleteProgram(v.prog);
        v = PresentVariant{};
    }
    for (TexVariant &v : s_tex) {
        // Likewise the full build, whose slot holds g.tex_prog once use_tex_program has adopted
        // it.
        if (v.prog && v.prog != g.tex_prog && p_glDeleteProgram)
            p_glDeleteProgram(v.prog);
        v = TexVariant{};
    }
    GLuint *progs[] = {&g.geo_prog,  &g.tex_prog,     &g.blit_prog,    &g.blit_hi_prog,
                       &g.pack_prog, &g.stencil_prog, &g.present_prog, &g.interp_prog};
    for (GLuint *p : progs) {
        if (*p && p_glDeleteProgram)
            p_glDeleteProgram(*p);
        *p = 0;
    }
}

} // namespace glr

// A null or empty name removes the replacement. Programs already built are not touched, so set it
// before the build it should affect. Both strings are copied, and the caller may free its own.
void gl_renderer_test_replace_shader(const char *name, const char *text)
{
    s_override.name = name ? name : "";
    s_override.text = text ? text : "";
}
