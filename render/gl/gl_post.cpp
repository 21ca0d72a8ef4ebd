// gl_post: runs the post-effect stages (bloom, user preset, FXAA, FXAA high quality) over the
// presented picture, builds each pass's program on first use, keeps the intermediate textures and
// the mask of 3D and additive pixels, and holds the effect settings. Owns its GL objects (forgotten
// with the context); the thread that owns the context only.
#include "render/gl/gl_post.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_post_preset.h"
#include "render/gl/gl_settings.h"

using namespace glr;

namespace {

constexpr int32_t kStages = 4;
constexpr int32_t kMinRect = 8;

struct PassGl {
    GLuint prog;
    GLint loc_rcp, loc_size, loc_org, loc_uv;
    GLint loc_in[kPfxMaxInputs];
    GLint loc_uni[kPfxMaxUniforms];
    GLuint out_tex, out_fbo;
    int32_t out_w, out_h;
    GLuint red_tex, red_fbo; // the reduced picture of a "source_down" input
    int32_t red_w, red_h;
};

struct Stage {
    PfxChain chain;
    int32_t loaded, failed;
    PassGl pass[kPfxMaxPasses];
};

struct MaskSlot {
    GLuint rb, tex, fbo;
    GLenum rb_at; // where rb is attached: the surface's renderbuffer holds depth only at times
    int32_t w, h;
};

// A surface whose stencil gives the mask: its renderbuffer, where that is attached, the colour
// texture's true size and the rectangle in its texels.
struct SurfNote {
    int32_t valid;
    GLuint rb;
    GLenum rb_at;
    int32_t tw, th;
    int32_t r[4];
};

struct PostState {
    Stage stage[kStages]; // 0 bloom, 1 user preset, 2 FXAA, 3 FXAA high quality
    // Mask programs: a constant, and the map from a surface's mask into the target rectangle.
    GLuint mask_prog, map_prog;
    GLint mask_uV, map_uS, map_uSrc, map_uDst;
    int32_t mask_prog_failed;
    GLuint mask_tex, mask_fbo; // R8 mask of the clipped target rectangle
    int32_t mask_w, mask_h, mask_ok;
    MaskSlot smask[2]; // 0 the presented surface, 1 the surface that drew the 4:3 centre
    // The source note (the presented surface's stencil and the source rectangle in texels) and the
    // centre note (where a native-wide present's centre really lies); both valid for one present.
    SurfNote src, centre;
    float centre_x0, centre_x1; // the centre's columns as fractions of the presented width
    GLuint copy_tex; // the "source" input
    int32_t copy_w, copy_h;
    // FXAA's edge pre-pass: marks in the window's stencil the pixels FXAA may change, so that the
    // full shader runs only there (software rasterisers pay for every pixel of every branch).
    GLuint edge_prog;
    GLint edge_uTex, edge_uOrg, edge_uLim, edge_uThr;
    int32_t edge_failed;
    int32_t win_stencil = -1; // the window's stencil bits; -1 until asked
    GLint stencil_fb;         // the framebuffer they were asked of
    uint64_t edge_runs;
    int32_t edge_on = 1; // tests switch the pre-pass off to compare
    // Settings
    float bloom, bloom_thr = 0.55f;
    int32_t bloom_time;
    int32_t post_aa;
    char user_path[kPfxMaxPath + 1];
    int32_t user_env_read, user_env;
    int32_t paa_time = -1; // PSX_POST_AA_TIME repeat count, -1 until read
    // Statistics
    uint64_t bloom_passes, paa_passes;
    uint64_t bloom_us_n, bloom_gus_n, paa_gpu_n;
    double bloom_us_sum, bloom_gus_sum, paa_gpu_us_sum;
    uint64_t reused, builds;
};

PostState s_post{};

// The FXAA stage's first test (luma range of the centre and its four neighbours against the
// threshold), with a margin of one 8-bit step so that a pixel FXAA would treat as an edge is never
// left unmarked; marked pixels that are not edges come out of FXAA unchanged.
const char kEdgeFs[] = R"(#version 330
uniform sampler2D u_tex;
uniform ivec2 u_org;
uniform ivec2 u_lim;
uniform float u_thr;
out vec4 o;
float L(ivec2 p) { return dot(texelFetch(u_tex, clamp(p, ivec2(0), u_lim), 0).rgb, vec3(0.299, 0.587, 0.114)); }
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) - u_org;
    float m = L(p), n = L(p + ivec2(0, 1)), s = L(p - ivec2(0, 1)), e = L(p + ivec2(1, 0)), w = L(p - ivec2(1, 0));
    float hi = max(m, max(max(n, s), max(e, w)));
    float lo = min(m, min(min(n, s), min(e, w)));
    if (hi - lo < max(u_thr, hi * 0.125) - 1.0 / 255.0)
        discard;
    o = vec4(0.0);
}
)";

const char kMaskFs[] = "#version 330\nuniform float u_v;\nout vec4 o;\nvoid main() { o = vec4(u_v); }\n";
// A nearest-texel resample of the noted rectangle of a surface mask, turned from the surface's
// top-down rows into the window's bottom-up rows.
const char kMapFs[] = R"(#version 330
uniform sampler2D u_s;
uniform ivec4 u_src;
uniform ivec4 u_dst;
out vec4 o;
void main()
{
    vec2 f = gl_FragCoord.xy;
    int tx = u_src.x + int(floor((f.x - float(u_dst.x)) * float(u_src.z - u_src.x) / float(u_dst.y)));
    int ty = u_src.y + int(floor((float(u_dst.z) - f.y) * float(u_src.w - u_src.y) / float(u_dst.z)));
    o = vec4(texelFetch(u_s, ivec2(tx, ty), 0).r);
}
)";

bool have_context() { return g_gl.ctx != nullptr && g_gl.raster_ok == 1; }

void log_once_flush(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

bool stage_enabled(int32_t st)
{
    const PostState &p = s_post;
    switch (st) {
    case 0:
        return p.bloom > 0.0f;
    case 1:
        return p.user_path[0] != 0;
    case 2:
        return p.post_aa == 1;
    default:
        return p.post_aa == 2;
    }
}

void delete_stage_gl(Stage &s, bool gl_alive)
{
    for (PassGl &pg : s.pass) {
        if (gl_alive) {
            if (pg.prog && p_glDeleteProgram)
                p_glDeleteProgram(pg.prog);
            if (pg.out_fbo)
                p_glDeleteFramebuffers(1, &pg.out_fbo);
            if (pg.red_fbo)
                p_glDeleteFramebuffers(1, &pg.red_fbo);
            if (pg.out_tex)
                glDeleteTextures(1, &pg.out_tex);
            if (pg.red_tex)
                glDeleteTextures(1, &pg.red_tex);
        }
        pg = PassGl{};
    }
}

// (Re)allocates a texture: format -1 R8, 1 RGBA16F, else RGBA8; edges clamped.
void tex_alloc(GLuint *tex, int32_t w, int32_t h, int32_t format, bool nearest)
{
    if (!*tex)
        glGenTextures(1, tex);
    glBindTexture(GL_TEXTURE_2D, *tex);
    if (format == -1)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    else if (format == 1)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const GLint f = nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void attach(GLuint *fbo, GLuint tex)
{
    if (!*fbo)
        p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
}

void draw_triangle()
{
    p_glBindVertexArray(g_gl.present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

bool stage_load(int32_t st)
{
    PostState &p = s_post;
    Stage &s = p.stage[st];
    if (s.failed)
        return false;
    if (s.loaded)
        return true;
    std::string err;
    bool ok = false;
    if (st == 1) {
        ok = pfx_chain_load_file(p.user_path, &s.chain, err);
    } else {
        static const char *const kNames[kStages] = {"bloom", nullptr, "fxaa", "fxaa_hq"};
        ok = pfx_chain_builtin(kNames[st], &s.chain, err);
    }
    if (!ok) {
        std::printf("velmorath: post effect '%s' not loaded: %s\n", st == 1 ? p.user_path : "built-in", err.c_str());
        std::fflush(stdout);
        s.failed = 1;
        return false;
    }
    s.loaded = 1;
    if (st == 1) {
        std::printf("velmorath: post shader '%s' (%d passes%s)\n", p.user_path, s.chain.count,
                    s.chain.needs_mask ? ", mask" : "");
        std::fflush(stdout);
    }
    return true;
}

int32_t recompute_demand()
{
    PostState &p = s_post;
    int32_t demand = 0;
    if (p.bloom > 0.0f) {
        demand = 1;
    } else {
        const Stage &u = p.stage[1];
        demand = (p.user_path[0] && u.loaded && !u.failed && u.chain.needs_mask) ? 1 : 0;
    }
    if (p.post_aa == 1 || p.post_aa == 2) {
        const Stage &a = p.stage[p.post_aa + 1];
        if (a.loaded)
            demand = a.chain.needs_mask ? 1 : demand;
    }
    GlState &g = g_gl;
    if (demand != g.bcls_on) {
        // Pending primitives are drawn under the marking rule they were queued with.
        if (have_context())
            flush_both(11601, 11602);
        g.bcls_on = uint8_t(demand);
    }
    return demand;
}

bool build_mask_programs()
{
    PostState &p = s_post;
    if (p.mask_prog && p.map_prog)
        return true;
    if (p.mask_prog_failed)
        return false;
    const char *vs = shader_text("present.vert");
    p.mask_prog = build_program_ex(vs, kMaskFs, 0);
    p.map_prog = build_program_ex(vs, kMapFs, 0);
    if (!p.mask_prog || !p.map_prog) {
        p.mask_prog_failed = 1;
        p.mask_prog = 0;
        return false;
    }
    p.mask_uV = p_glGetUniformLocation(p.mask_prog, "u_v");
    p.map_uS = p_glGetUniformLocation(p.map_prog, "u_s");
    p.map_uSrc = p_glGetUniformLocation(p.map_prog, "u_src");
    p.map_uDst = p_glGetUniformLocation(p.map_prog, "u_dst");
    return true;
}

// A noted surface's stencil mark (value 2) as 1 / 0 in the slot's R8 texture, inside the noted
// rectangle.
void surf_mask(MaskSlot &m, const SurfNote &n)
{
    PostState &p = s_post;
    const GLuint rb = n.rb;
    const GLenum at = n.rb_at;
    const int32_t w = n.tw, h = n.th;
    const int32_t *rect = n.r;
    if (m.rb != rb || m.rb_at != at || m.w != w || m.h != h) {
        tex_alloc(&m.tex, w, h, -1, true);
        attach(&m.fbo, m.tex);
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, at, GL_RENDERBUFFER, rb);
        m.rb = rb;
        m.rb_at = at;
        m.w = w;
        m.h = h;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, m.fbo);
    glViewport(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
    p_glUseProgram(p.mask_prog);
    p_glUniform1f(p.mask_uV, 0.0f);
    draw_triangle();
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_EQUAL, 2, 2);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    p_glUniform1f(p.mask_uV, 1.0f);
    draw_triangle();
    glDisable(GL_STENCIL_TEST);
}

// Resamples a slot's noted rectangle into columns [c0, c0 + cols) of the bound mask framebuffer.
void map_slot(const MaskSlot &m, const SurfNote &n, int32_t c0, int32_t cols, int32_t h)
{
    const PostState &p = s_post;
    glViewport(c0, 0, cols, h);
    glBindTexture(GL_TEXTURE_2D, m.tex);
    p_glUniform4i(p.map_uSrc, n.r[0], n.r[1], n.r[2], n.r[3]);
    p_glUniform4i(p.map_uDst, c0, cols, h, 0);
    draw_triangle();
}

// The mask of the clipped target (w x h): from the fresh source note when allowed, else the mask of
// an earlier call of the same size. False when there is none.
bool prepare_mask(int32_t from_source, int32_t w, int32_t h)
{
    PostState &p = s_post;
    if (!build_mask_programs())
        return false;
    if (!p.mask_tex || p.mask_w != w || p.mask_h != h) {
        tex_alloc(&p.mask_tex, w, h, -1, true);
        attach(&p.mask_fbo, p.mask_tex);
        p.mask_w = w;
        p.mask_h = h;
        p.mask_ok = 0;
    }
    if (from_source && p.src.valid) {
        surf_mask(p.smask[0], p.src);
        if (p.centre.valid)
            surf_mask(p.smask[1], p.centre);
        p_glBindFramebuffer(GL_FRAMEBUFFER, p.mask_fbo);
        p_glUseProgram(p.map_prog);
        p_glActiveTexture(GL_TEXTURE0);
        p_glUniform1i(p.map_uS, 0);
        map_slot(p.smask[0], p.src, 0, w, h);
        // The wide surface's centre columns hold only the splice's colour: their marks are the
        // high-resolution surface's, which drew them.
        const int32_t c0 = int32_t(std::lrintf(p.centre_x0 * float(w)));
        const int32_t c1 = int32_t(std::lrintf(p.centre_x1 * float(w)));
        if (p.centre.valid && c1 > c0)
            map_slot(p.smask[1], p.centre, c0, c1 - c0, h);
        p.mask_ok = 1;
        return true;
    }
    return p.mask_ok != 0;
}

bool build_pass(Stage &s, int32_t i)
{
    PassGl &pg = s.pass[i];
    const PfxPass &ps = s.chain.passes[i];
    std::string fs = "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 "
                     "u_org;\n";
    for (int32_t j = 0; j < ps.input_count; j++)
        fs += std::string("uniform sampler2D ") + ps.inputs[j].sampler + ";\n";
    fs += ps.shader;
    pg.prog = build_program_ex(shader_text("present.vert"), fs.c_str(), 0);
    if (!pg.prog)
        return false;
    s_post.builds++;
    pg.loc_rcp = p_glGetUniformLocation(pg.prog, "u_rcp");
    pg.loc_size = p_glGetUniformLocation(pg.prog, "u_size");
    pg.loc_org = p_glGetUniformLocation(pg.prog, "u_org");
    pg.loc_uv = p_glGetUniformLocation(pg.prog, "u_uv_rect");
    for (int32_t j = 0; j < ps.input_count; j++)
        pg.loc_in[j] = p_glGetUniformLocation(pg.prog, ps.inputs[j].sampler);
    for (int32_t j = 0; j < ps.uniform_count; j++)
        pg.loc_uni[j] = p_glGetUniformLocation(pg.prog, ps.uniforms[j].name);
    return true;
}

void set_uniform(GLint loc, const PfxUniform &u)
{
    if (loc < 0 || u.n < 1)
        return;
    const float *v = u.values;
    switch (u.n) {
    case 1:
        p_glUniform1f(loc, v[0]);
        break;
    case 2:
        p_glUniform2f(loc, v[0], v[1]);
        break;
    case 3:
        p_glUniform3f(loc, v[0], v[1], v[2]);
        break;
    default:
        p_glUniform4f(loc, v[0], v[1], v[2], v[3]);
        break;
    }
}

// Whether the picture's target (framebuffer 0: the window, or what a present thread puts in its
// place) has a stencil the edge pre-pass can use; asked again only when that framebuffer changes.
bool window_has_stencil()
{
    PostState &p = s_post;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GLint fb = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fb);
    if (p.win_stencil < 0 || fb != p.stencil_fb) {
        GLint bits = 0;
        p_glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, fb ? GL_STENCIL_ATTACHMENT : GL_STENCIL,
                                                GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE, &bits);
        while (glGetError() != GL_NO_ERROR) {
        }
        p.win_stencil = bits;
        p.stencil_fb = fb;
    }
    return p.win_stencil > 0;
}

// Marks the pixels of (x, y, w, h) that FXAA may change with stencil 1 (the rest 0) and leaves the
// stencil test set to pass only those; false when the pre-pass cannot run (FXAA then runs over every
// pixel). The colour buffer is not written.
bool edge_mark(GLuint copy_tex, int32_t x, int32_t y, int32_t w, int32_t h, bool hq)
{
    PostState &p = s_post;
    if (p.edge_failed || !window_has_stencil())
        return false;
    if (!p.edge_prog) {
        p.edge_prog = build_program_ex(shader_text("present.vert"), kEdgeFs, 0);
        if (!p.edge_prog) {
            p.edge_failed = 1;
            return false;
        }
        p.edge_uTex = p_glGetUniformLocation(p.edge_prog, "u_tex");
        p.edge_uOrg = p_glGetUniformLocation(p.edge_prog, "u_org");
        p.edge_uLim = p_glGetUniformLocation(p.edge_prog, "u_lim");
        p.edge_uThr = p_glGetUniformLocation(p.edge_prog, "u_thr");
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(x, y, w, h);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_ALWAYS, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    p_glUseProgram(p.edge_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, copy_tex);
    p_glUniform1i(p.edge_uTex, 0);
    p_glUniform2i(p.edge_uOrg, x, y);
    p_glUniform2i(p.edge_uLim, w - 1, h - 1);
    p_glUniform1f(p.edge_uThr, hq ? 0.0417f : 0.0625f);
    draw_triangle();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glStencilFunc(GL_EQUAL, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilMask(0);
    p.edge_runs++;
    return true;
}

void edge_unmark()
{
    glDisable(GL_STENCIL_TEST);
    glStencilMask(0xFF);
    glStencilFunc(GL_ALWAYS, 0, 0xFF);
}

// One run of a stage's passes over (x, y, w, h); false when a pass program cannot be built (the
// stage is then off).
bool run_stage(int32_t st, int32_t real, int32_t x, int32_t y, int32_t w, int32_t h)
{
    PostState &p = s_post;
    Stage &s = p.stage[st];
    bool copied = false;
    for (int32_t i = 0; i < s.chain.count; i++) {
        const PfxPass &ps = s.chain.passes[i];
        PassGl &pg = s.pass[i];
        const bool last = i == s.chain.count - 1;
        int32_t ow = w, oh = h;
        if (!last) {
            ow = int32_t(ps.scale * float(w));
            oh = int32_t(ps.scale * float(h));
            ow = ow < 1 ? 1 : ow;
            oh = oh < 1 ? 1 : oh;
        }
        if (!pg.prog && !build_pass(s, i)) {
            std::printf("velmorath: post effect '%s' pass '%s' did not compile; effect off\n", s.chain.name, ps.name);
            std::fflush(stdout);
            s.failed = 1;
            return false;
        }
        if (!real && ps.generated == 1 && pg.out_fbo && pg.out_w == ow && pg.out_h == oh) {
            p.reused++;
            continue;
        }
        if (!last && (pg.out_w != ow || pg.out_h != oh || !pg.out_tex)) {
            tex_alloc(&pg.out_tex, ow, oh, ps.format == 1 ? 1 : 0, ps.filter == 1);
            attach(&pg.out_fbo, pg.out_tex);
            pg.out_w = ow;
            pg.out_h = oh;
        }
        GLuint in_tex[kPfxMaxInputs] = {};
        for (int32_t j = 0; j < ps.input_count; j++) {
            const int32_t src = ps.inputs[j].source;
            if (src == kPfxSource) {
                if (!copied) {
                    if (!p.copy_tex || p.copy_w != w || p.copy_h != h) {
                        tex_alloc(&p.copy_tex, w, h, 0, false);
                        p.copy_w = w;
                        p.copy_h = h;
                    }
                    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                    glBindTexture(GL_TEXTURE_2D, p.copy_tex);
                    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, w, h);
                    copied = true;
                }
                in_tex[j] = p.copy_tex;
            } else if (src == kPfxSourceDown) {
                if (!pg.red_tex || pg.red_w != ow || pg.red_h != oh) {
                    tex_alloc(&pg.red_tex, ow, oh, 0, false);
                    attach(&pg.red_fbo, pg.red_tex);
                    pg.red_w = ow;
                    pg.red_h = oh;
                }
                p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pg.red_fbo);
                p_glBlitFramebuffer(x, y, x + w, y + h, 0, 0, ow, oh, GL_COLOR_BUFFER_BIT, GL_LINEAR);
                in_tex[j] = pg.red_tex;
            } else if (src == kPfxMask) {
                in_tex[j] = p.mask_tex;
            } else {
                in_tex[j] = s.pass[src].out_tex;
            }
        }
        if (last) {
            p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glViewport(x, y, w, h);
        } else {
            p_glBindFramebuffer(GL_FRAMEBUFFER, pg.out_fbo);
            glViewport(0, 0, ow, oh);
        }
        p_glUseProgram(pg.prog);
        for (int32_t j = 0; j < ps.input_count; j++) {
            p_glActiveTexture(GLenum(GL_TEXTURE0 + j));
            glBindTexture(GL_TEXTURE_2D, in_tex[j]);
            if (pg.loc_in[j] >= 0)
                p_glUniform1i(pg.loc_in[j], j);
        }
        p_glActiveTexture(GL_TEXTURE0);
        if (pg.loc_rcp >= 0)
            p_glUniform2f(pg.loc_rcp, 1.0f / float(ow), 1.0f / float(oh));
        if (pg.loc_size >= 0)
            p_glUniform2f(pg.loc_size, float(ow), float(oh));
        if (pg.loc_org >= 0)
            p_glUniform2i(pg.loc_org, last ? x : 0, last ? y : 0);
        for (int32_t j = 0; j < ps.uniform_count; j++)
            set_uniform(pg.loc_uni[j], ps.uniforms[j]);
        // v_uv runs from (0, 0) at the target's bottom-left to (1, 1) at its top-right, as GL
        // textures are addressed.
        if (pg.loc_uv >= 0)
            p_glUniform4f(pg.loc_uv, 0.0f, 1.0f, 1.0f, 0.0f);
        if (last && ps.blend == 1) {
            // Screen: colour = src + dst * (1 - src); the window's alpha is kept.
            glEnable(GL_BLEND);
            p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            p_glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
        }
        // The built-in FXAA stages read only the source, which is this window rectangle itself: a
        // pixel FXAA leaves alone already holds its output.
        const bool marked = last && st >= 2 && s.chain.count == 1 && ps.blend != 1 && copied && p.edge_on &&
                            edge_mark(p.copy_tex, x, y, w, h, st == 3);
        if (marked) {
            p_glUseProgram(pg.prog);
            glBindTexture(GL_TEXTURE_2D, in_tex[0]);
        }
        draw_triangle();
        if (marked)
            edge_unmark();
        if (last && ps.blend == 1)
            glDisable(GL_BLEND);
    }
    return true;
}

int32_t aa_time_count()
{
    PostState &p = s_post;
    if (p.paa_time < 0) {
        const char *e = std::getenv("PSX_POST_AA_TIME");
        long n = e ? std::strtol(e, nullptr, 10) : 0;
        p.paa_time = n < 1 ? 0 : (n > 64 ? 64 : int32_t(n));
    }
    return p.paa_time;
}

double ticks_to_us(uint64_t t)
{
    const GlHost *h = g_gl.host;
    const uint64_t f = (h && h->perf_frequency) ? h->perf_frequency() : 0;
    return f ? double(t) * 1e6 / double(f) : 0.0;
}

} // namespace

// ---- Presents ----

int32_t postfx_enabled()
{
    for (int32_t st = 0; st < kStages; st++)
        if (stage_enabled(st))
            return 1;
    return 0;
}

namespace {

// Notes where a surface's mask comes from: the stencil renderbuffer of the high-resolution surface,
// of a window tile or of a native-wide surface whose framebuffer is fbo. Left invalid without one. The
// texture's size in 1x units may be fractional (a surface allocated above its drawing scale): the
// rectangle is rounded only on the texture's true size.
void note_surface(SurfNote &n, uint32_t fbo, uint32_t tex, float tex_w, float tex_h, int32_t x, int32_t y, int32_t w,
                  int32_t h)
{
    const GlState &g = g_gl;
    n.valid = 0;
    if (!(tex_w > 0.0f) || !(tex_h > 0.0f) || !tex || !fbo || !g.bcls_on || !have_context())
        return;
    GLuint rb = 0;
    GLenum at = GL_DEPTH_STENCIL_ATTACHMENT; // tiles and wide surfaces keep depth and stencil together
    if (fbo == g.hr_fbo) {
        rb = g.hr_rb;
        at = hr_rb_attachment();
    } else if (!(rb = hiw_tile_rb(fbo))) {
        rb = wide_slot_rb(fbo);
    }
    if (!rb)
        return;
    GLint tw = 0, th = 0;
    glBindTexture(GL_TEXTURE_2D, tex);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (tw <= 0 || th <= 0)
        return;
    const float sx = float(tw) / tex_w, sy = float(th) / tex_h;
    n.r[0] = int32_t(std::lrintf(float(x) * sx));
    n.r[1] = int32_t(std::lrintf(float(y) * sy));
    n.r[2] = int32_t(std::lrintf(sx * float(x + w)));
    n.r[3] = int32_t(std::lrintf(float(y + h) * sy));
    n.rb = rb;
    n.rb_at = at;
    n.tw = tw;
    n.th = th;
    n.valid = 1;
}

} // namespace

void postfx_note_source(uint32_t fbo, uint32_t tex, int32_t tex_w, int32_t tex_h, int32_t x, int32_t y, int32_t w,
                        int32_t h)
{
    PostState &p = s_post;
    p.centre.valid = 0;
    note_surface(p.src, fbo, tex, float(tex_w), float(tex_h), x, y, w, h);
}

void postfx_note_center(uint32_t fbo, uint32_t tex, float tex_w, float tex_h, int32_t x, int32_t y, int32_t w,
                        int32_t h, int32_t off, int32_t wide_w)
{
    PostState &p = s_post;
    p.centre.valid = 0;
    if (wide_w == 0)
        return;
    p.centre_x0 = float(off) / float(wide_w);
    p.centre_x1 = float(w + off) / float(wide_w);
    note_surface(p.centre, fbo, tex, tex_w, tex_h, x, y, w, h);
}

void postfx_present(int32_t from_source, int32_t real, int32_t x, int32_t y, int32_t w, int32_t h)
{
    PostState &p = s_post;
    if (!have_context())
        return;
    int32_t W = 0, H = 0;
    if (g_gl.host && g_gl.win)
        g_gl.host->drawable_size(g_gl.win, &W, &H);
    clip_to(x, y, w, h, W, H);
    if (w < kMinRect || h < kMinRect) {
        p.src.valid = p.centre.valid = 0;
        return;
    }
    const GLboolean was_blend = glIsEnabled(GL_BLEND), was_depth = glIsEnabled(GL_DEPTH_TEST),
                    was_scissor = glIsEnabled(GL_SCISSOR_TEST), was_stencil = glIsEnabled(GL_STENCIL_TEST);
    GLint vp[4] = {};
    glGetIntegerv(GL_VIEWPORT, vp);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);

    int32_t mask_state = -1; // -1 not asked yet this call, 0 none, 1 ready
    for (int32_t st = 0; st < kStages; st++) {
        if (!stage_enabled(st) || (!real && st >= 2) || !stage_load(st))
            continue;
        Stage &s = p.stage[st];
        if (s.chain.needs_mask) {
            if (mask_state < 0)
                mask_state = prepare_mask(from_source, w, h) ? 1 : 0;
            if (mask_state == 0)
                continue;
        }
        if (st == 0) {
            const float strength = p.bloom, thr = p.bloom_thr;
            pfx_chain_set_uniform(&s.chain, "u_strength", 1, &strength);
            pfx_chain_set_uniform(&s.chain, "u_thr", 1, &thr);
        }
        int32_t runs = 1;
        bool timed = false;
        if (st >= 2 && aa_time_count() > 0) {
            runs = aa_time_count();
            timed = true;
        } else if (st == 0 && p.bloom_time) {
            timed = true;
        }
        uint64_t t0 = 0;
        if (timed) {
            glFinish();
            t0 = perf_now();
        }
        bool ok = true;
        for (int32_t r = 0; r < runs && ok; r++)
            ok = run_stage(st, real, x, y, w, h);
        for (int32_t u = kPfxMaxInputs - 1; u >= 0; u--) {
            p_glActiveTexture(GLenum(GL_TEXTURE0 + u));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        p_glBindVertexArray(0);
        p_glUseProgram(0);
        if (!ok)
            continue;
        if (timed) {
            glFinish();
            const double us = ticks_to_us(perf_now() - t0) / double(runs);
            if (st >= 2) {
                p.paa_gpu_us_sum += us;
                p.paa_gpu_n++;
            } else if (real) {
                p.bloom_us_sum += us;
                p.bloom_us_n++;
            } else {
                p.bloom_gus_sum += us;
                p.bloom_gus_n++;
            }
        }
        if (st == 0)
            p.bloom_passes++;
        else if (st >= 2)
            p.paa_passes++;
    }

    p.src.valid = p.centre.valid = 0;
    if (was_blend)
        glEnable(GL_BLEND);
    if (was_depth)
        glEnable(GL_DEPTH_TEST);
    if (was_scissor)
        glEnable(GL_SCISSOR_TEST);
    if (was_stencil)
        glEnable(GL_STENCIL_TEST);
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    p_glActiveTexture(GL_TEXTURE0);
}

void postfx_set_edge_prepass(int32_t on)
{
    s_post.edge_on = on != 0;
}

uint64_t postfx_edge_prepass_runs()
{
    return s_post.edge_runs;
}

void postfx_context_reset()
{
    PostState &p = s_post;
    for (Stage &s : p.stage) {
        delete_stage_gl(s, false);
        s.failed = 0;
    }
    p.mask_prog = p.map_prog = 0;
    p.mask_prog_failed = 0;
    p.mask_tex = p.mask_fbo = 0;
    p.mask_w = p.mask_h = p.mask_ok = 0;
    p.smask[0] = p.smask[1] = MaskSlot{};
    p.src.valid = p.centre.valid = 0;
    p.copy_tex = 0;
    p.copy_w = p.copy_h = 0;
    p.edge_prog = 0;
    p.edge_failed = 0;
    p.win_stencil = -1;
}

// ---- Settings ----

int gl_renderer_set_bloom(double strength)
{
    glr::rth_guard("set_bloom");
    PostState &p = s_post;
    const char *env = std::getenv("PSX_BLOOM");
    if (env && env[0])
        strength = std::strtod(env, nullptr);
    // Not-a-number fails both comparisons and ends at 0.
    p.bloom = strength > 0.0 ? (strength < 2.0 ? float(strength) : 2.0f) : 0.0f;
    return recompute_demand();
}

float gl_renderer_get_bloom() { return s_post.bloom; }

void gl_renderer_bloom_debug(float strength, float threshold, int32_t time, GlBloomReport *out)
{
    glr::rth_guard("bloom_debug");
    PostState &p = s_post;
    if (strength >= 0.0f && strength <= 2.0f) {
        p.bloom = strength;
        recompute_demand();
    }
    if (threshold > 0.0f)
        p.bloom_thr = threshold;
    if (time >= 0)
        p.bloom_time = time != 0 ? 1 : 0;
    if (out) {
        out->strength = p.bloom;
        out->threshold = p.bloom_thr;
        out->passes = p.bloom_passes;
        out->timed = p.bloom_us_n;
        out->us_mean = p.bloom_us_n ? p.bloom_us_sum / double(p.bloom_us_n) : 0.0;
        out->gen_us_mean = p.bloom_gus_n ? p.bloom_gus_sum / double(p.bloom_gus_n) : 0.0;
        out->gen_timed = p.bloom_gus_n;
        out->reused = p.reused;
    }
    p.bloom_us_n = p.bloom_gus_n = 0;
    p.bloom_us_sum = p.bloom_gus_sum = 0.0;
}

int gl_renderer_set_post_aa(int mode)
{
    glr::rth_guard("post_aa");
    s_post.post_aa = (mode >= 0 && mode < 3) ? mode : 0;
    return 1;
}

int32_t gl_renderer_post_aa()
{
    glr::rth_guard("post_aa");
    return s_post.post_aa;
}

uint64_t gl_renderer_post_aa_passes()
{
    glr::rth_guard("post_aa_stats");
    return s_post.paa_passes;
}

double gl_renderer_post_aa_gpu_us()
{
    glr::rth_guard("post_aa_stats");
    PostState &p = s_post;
    const double mean = p.paa_gpu_n ? p.paa_gpu_us_sum / double(p.paa_gpu_n) : 0.0;
    p.paa_gpu_n = 0;
    p.paa_gpu_us_sum = 0.0;
    return mean;
}

int gl_renderer_set_post_shader(const char *path)
{
    glr::rth_guard("post_shader");
    PostState &p = s_post;
    if (!p.user_env_read) {
        p.user_env_read = 1;
        const char *env = std::getenv("PSX_POST_SHADER");
        if (env && env[0]) {
            p.user_env = 1;
            if (std::strlen(env) > size_t(kPfxMaxPath)) {
                log_once_flush("velmorath: post effect from PSX_POST_SHADER not loaded: preset path is too long\n");
            } else {
                std::snprintf(p.user_path, sizeof p.user_path, "%s", env);
                stage_load(1);
            }
            return recompute_demand();
        }
    }
    if (p.user_env)
        return recompute_demand();
    Stage &u = p.stage[1];
    delete_stage_gl(u, have_context());
    pfx_chain_free(&u.chain);
    u.loaded = u.failed = 0;
    p.user_path[0] = 0;
    // A path that does not fit is refused whole: cut short it could name another file.
    if (path && std::strlen(path) > size_t(kPfxMaxPath)) {
        log_once_flush("velmorath: post effect not loaded: preset path is too long (over 1023 characters)\n");
    } else if (path) {
        std::snprintf(p.user_path, sizeof p.user_path, "%s", path);
    }
    if (p.user_path[0])
        stage_load(1);
    return recompute_demand();
}

int32_t gl_renderer_post_shader_loaded()
{
    glr::rth_guard("post_shader");
    const Stage &u = s_post.stage[1];
    return (s_post.user_path[0] && u.loaded && !u.failed) ? 1 : 0;
}

int32_t gl_renderer_post_mask_demand() { return g_gl.bcls_on; }

int32_t gl_renderer_post_pass_size(int32_t stage, int32_t pass, int32_t *w, int32_t *h)
{
    if (stage < 0 || stage >= kStages || pass < 0 || pass >= kPfxMaxPasses)
        return 0;
    const PassGl &pg = s_post.stage[stage].pass[pass];
    if (!pg.out_tex)
        return 0;
    if (w)
        *w = pg.out_w;
    if (h)
        *h = pg.out_h;
    return 1;
}

void gl_renderer_post_counts(uint64_t *reused, uint64_t *builds)
{
    if (reused)
        *reused = s_post.reused;
    if (builds)
        *builds = s_post.builds;
}
