// gl_renderer: the OpenGL renderer's life cycle: the context on the host's surface, the entry points,
// the internal scale the GPU limits and the memory budget allow, the programs, the fixed surfaces and
// the bookkeeping reset; the ordered shutdown. Also the services the GPU core and the host frame ask
// of the renderer that belong to later work (they answer "off" until then).
#include "render/gl/gl_renderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_post.h"

namespace glr {

constinit GlState g_gl = {
    .host = nullptr,
    .win = nullptr,
    .ctx = nullptr,
    .raster_ok = 0,
    .swap_interval = 1,
    .present_w = 0,
    .present_h = 0,
    .vram = nullptr,
    .rth_on = 0,
    .req_scale = 1,
    .hr_scale = 1,
    .out_scale = 1,
    .hr_alloc = 0,
    .hiw = 0,
    .gl_max_dim = 0,
    .vram_budget = 0,
    .scale_clamp_reason = 0,
    .scale_alloc_retries = 0,
    .alloc_scale = 0,
    .shift_hr = 0.484375f,
    .shift_hi = 0.484375f,
    .last_fbo_status = 0,
    .present_tex = 0,
    .interp_tex = {},
    .up_tex = 0,
    .raw_tex = 0,
    .raw_fbo = 0,
    .hr_tex = 0,
    .hr_rb = 0,
    .hr_fbo = 0,
    .hr_rb_depth = 0,
    .hr_rb_s8_refused = 0,
    .scratch_tex = 0,
    .scratch_fbo = 0,
    .scratch_w = 0,
    .scratch_h = 0,
    .scratch_refused_logged = 0,
    .hiw_scratch_tex = 0,
    .hiw_scratch_fbo = 0,
    .hiw_scratch_w = 0,
    .hiw_scratch_h = 0,
    .conv = nullptr,
    .raw_pbo = 0,
    .geo_prog = 0,
    .tex_prog = 0,
    .blit_prog = 0,
    .blit_hi_prog = 0,
    .pack_prog = 0,
    .stencil_prog = 0,
    .present_prog = 0,
    .interp_prog = 0,
    .geo_vao = 0,
    .geo_vbo = 0,
    .tex_vao = 0,
    .tex_vbo = 0,
    .blit_vao = 0,
    .blit_vbo = 0,
    .empty_vao = 0,
    .present_vao = 0,
    .present_vbo = 0,
    .uVram = -1,
    .uPalette = -1,
    .uSemipass = -1,
    .uSemimode = -1,
    .uMaskset = -1,
    .uHdTexture = -1,
    .uAniso = -1,
    .uAccurate = -1,
    .tex_uBcls = -1,
    .tex_uDither = -1,
    .tex_uOne = -1,
    .geo_uBcls = -1,
    .geo_uBadd = -1,
    .geo_uAccurate = -1,
    .geo_uDither = -1,
    .geo_uShift = -1,
    .geo_uXoff = -1,
    .geo_uXhalf = -1,
    .geo_uXscale = -1,
    .geo_uXcenter = -1,
    .geo_uZbias = -1,
    .geo_uTscale = -1,
    .tex_uShift = -1,
    .tex_uXoff = -1,
    .tex_uXhalf = -1,
    .tex_uXscale = -1,
    .tex_uXcenter = -1,
    .tex_uZbias = -1,
    .tex_uTscale = -1,
    .uBlitSrc = -1,
    .uBlitPass = -1,
    .uBlitMaskset = -1,
    .uBlitSrcDiv = -1,
    .uBlitSrcOff = -1,
    .uBlitShift = -1,
    .uBhSrc = -1,
    .uBhPass = -1,
    .uBhMaskset = -1,
    .uBhSrcDiv = -1,
    .uBhSrcOff = -1,
    .uBhShift = -1,
    .uBhXoff = -1,
    .uBhXhalf = -1,
    .uPackHr = -1,
    .uPackScale = -1,
    .uStencilSrc = -1,
    .uStencilOff = -1,
    .present_uTex = -1,
    .present_uUvRect = -1,
    .present_uTexSize = -1,
    .present_uSharpScale = -1,
    .present_uGamma = -1,
    .present_uScanlineStrength = -1,
    .present_uScanlineLines = -1,
    .present_uScanlineScale = -1,
    .interp_uScanline = -1,
    .interp_uScanlineStrength = -1,
    .interp_uScanlineLines = -1,
    .interp_uScanlineScale = -1,
    .interp_uPrev = -1,
    .interp_uCurr = -1,
    .interp_uAlpha = -1,
    .interp_uUvRect = -1,
    .interp_uBlendMode = -1,
    .interp_uGamma = -1,
    .pf_scene_q = {},
    .pf_present_q = {},
    .mq_q = {},
    .mq_n = {},
    .mq_over = {},
    .mq_open = 0,
    .mq_ok = 0,
    .pf_on = 0,
    .pf_freq = 1,
    .pf_b = 0,
    .pf_scene_active = 0,
    .pf_count = 0,
    .pf_ring_seq = 0,
    .pf_last_enter = 0,
    .semi_en = 0,
    .semi_mode = 0,
    .mask_set = 0,
    .mask_check = 0,
    .tw_mask_x = 0,
    .tw_mask_y = 0,
    .tw_off_x = 0,
    .tw_off_y = 0,
    .mod_r = 128,
    .mod_g = 128,
    .mod_b = 128,
    .mod_raw = 0,
    .dither_bit = 0,
    .tex_filter = 0,
    .pc_valid = 0,
    .pc_x = {},
    .pc_y = {},
    .pq_valid = 0,
    .pq = {},
    .pz_valid = 0,
    .pz = {},
    .projected_uv_valid = 0,
    .projected_u = {},
    .projected_v = {},
    .area_x1 = 0,
    .area_y1 = 0,
    .area_x2 = 1023,
    .area_y2 = 511,
    .off_x = 0,
    .off_y = 0,
    .view_enabled = 0,
    .view_shift = 0,
    .view_pad_left = 0,
    .view_pad_right = 0,
    .wide_w = 0,
    .wide_off = 0,
    .wide_cur = 0,
    .wide_cur_base = 0,
    .prim_shaded = 0,
    .prim_rect = 0,
    .wide_suppress = 0,
    .cw_wide_cfgs = 0,
    .cw_wide_sets = 0,
    .cw_wide_clears = 0,
    .cw_wide_ms = 0.0,
    .wide_fast = 1,
    .pgxp_depth = 0,
    .pgxp_cpersp = 0,
    .pgxp_seam = 0,
    .tex_lod = 0,
    .tex_aniso = 1,
    .accurate_blend = 1,
    .dither_mode = 1,
    .selected_bank_tex = 0,
    .selected_bank_live_clut = 0,
    .bcls_on = 0,
    .fg_drawing = 0,
    .pass_active = 0,
    .depth_used = 0,
    .wide_tex = {},
    .wide_fbo = {},
    .wide_base = {-1, -1, -1, -1},
    .ws_ablate = 0,
    .fb_n = 0,
    .fb_semi = -1,
    .fb_mask = 0,
    .fb_gate = 0,
    .fb_depth = 0,
    .fb_b3d = 0,
    .tb_n = 0,
    .tb_semi = -1,
    .tb_mask = 0,
    .tb_filter = 0,
    .tb_gate = 0,
    .tb_twin = {},
    .tb_depth = 0,
    .tb_b3d = 0,
    .tb_features = 0,
    .tb_bank_tex = 0,
    .tb_bank_live_clut = 0,
    .tb_hd_tex = 0,
    .batch_total = 0,
    .batch_reason = {},
    .twin_batching = 0,
    .cw_batches = 0,
    .cw_flush_depth = 0,
    .cw_fbo_creates = 0,
    .cw_flush_ms = 0.0,
    .cw_freq = 0.0,
    .cw_flush_start = 0,
    .scene_prims = 0,
    .scene_prims_tex = 0,
    .bdg_prims = 0,
    .ptrace_n = 0,
    .up_rects = {},
    .up_nrects = 0,
    .pack_dirty = {},
    .cpu_dirty = {},
    .gpu_dirty = 0,
    .d24_skip_fb = {},
    .cpu_auth_dual = 0,
    .hd_native_authority = 0,
    .hd_authority_pending = 0,
    .depth24_skip_up = 0,
    .rth_a0_open = 0,
    .stencil_valid = 1,
    .stencil_stale = {},
    .present_dirty = {},
    .probe_dirty_marks = 0,
    .last_present_path = -1,
    .coh_seq = 0,
    .rt_up_diag = {},
    .up_diag_enabled = -1,
    .pbo_upload_env = -1,
    .hd_gl_cache_bytes = 0,
    .hd_gl_cache_clock = 0,
};

constinit GlBuffers g_glbuf{};

uint64_t perf_now() { return g_gl.host ? g_gl.host->perf_counter() : 0; }

void default_state()
{
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// (gl_bind_fb_redirect, the present thread's bind of framebuffer 0, is in gl_ptglue.cpp.)

// The high-resolution surface's depth-stencil storage. The stencil (mask bit, bloom marks) is always
// drawn to; depth only by PGXP depth's passes. A software GL keeps renderbuffers in the process's
// memory and a stencil-only one is a quarter of the packed 24/8 one (24 MiB fewer at 4x), so depth
// is there only while PGXP depth is on.
static GLenum hr_rb_format(uint8_t depth) { return depth ? GL_DEPTH24_STENCIL8 : GL_STENCIL_INDEX8; }

GLenum hr_rb_attachment() { return g_gl.hr_rb_depth ? GL_DEPTH_STENCIL_ATTACHMENT : GL_STENCIL_ATTACHMENT; }

void hr_rb_follow_depth_setting()
{
    GlState &g = g_gl;
    const uint8_t want = g.pgxp_depth || g.hr_rb_s8_refused ? 1 : 0;
    if (g.raster_ok != 1 || !g.ctx || !g.hr_rb || !g.hr_fbo || g.hr_rb_depth == want)
        return;
    // Batched primitives were set up for the storage in place.
    flush_flat_batch_impl();
    flush_tex_batch_impl();
    const int32_t s = g.hr_alloc;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, hr_rb_attachment(), GL_RENDERBUFFER, 0);
    g.hr_rb_depth = want;
    p_glBindRenderbuffer(GL_RENDERBUFFER, g.hr_rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, hr_rb_format(want), 1024 * s, 512 * s);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, hr_rb_attachment(), GL_RENDERBUFFER, g.hr_rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    g.last_fbo_status = int32_t(status);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("velmorath: GL FBO incomplete (0x%X)\n", unsigned(status));
        std::fflush(stdout);
        if (!want) {
            // Stencil-only refused here: keep depth and stencil for the rest of the run.
            g.hr_rb_s8_refused = 1;
            p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
            hr_rb_follow_depth_setting();
            return;
        }
    }
    // New storage holds no stencil: cleared, then the mask bit rebuilt from alpha, where it also
    // lives (bloom marks come back with the next frame's drawing). Depth needs nothing: the depth
    // setting's change already asks for a clear before the next depth-tested triangle.
    glDisable(GL_SCISSOR_TEST);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    default_state();
    g.stencil_valid = 0;
    if (g.mask_check) {
        flush_cpu_upload();
        rebuild_mask_stencils();
    }
}

} // namespace glr

using namespace glr;

namespace {

// A decimal environment value, or -1 when unset, empty or not a number.
long env_decimal(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !v[0])
        return -1;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (*end == 0) ? n : -1;
}

uint64_t read_budget()
{
    const char *v = std::getenv("PSX_GL_VRAM_BUDGET_MB");
    constexpr uint64_t kDefault = 2048ull << 20;
    if (!v || !v[0])
        return kDefault;
    uint64_t n = 0;
    const char *p = v;
    while (*p >= '0' && *p <= '9' && n <= 16777216u)
        n = n * 10 + uint64_t(*p++ - '0');
    if (*p)
        return kDefault;
    return n << 20;
}

void failure_exit()
{
    GlState &g = g_gl;
    std::printf("velmorath: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
    std::fflush(stdout);
    if (g.ctx) {
        g.host->release_current(g.win);
        g.host->destroy_context(g.ctx);
    }
    g.ctx = nullptr;
    g.raster_ok = 0;
}

// The largest scale of the full-VRAM surface the limits allow, with the reasons of every
// rejected scale.
int32_t choose_full_scale(int32_t r, int32_t m, int32_t *reason)
{
    GlState &g = g_gl;
    *reason = r > 32 ? 4 : 0;
    if (r < 2)
        return m;
    for (int32_t k = m; k >= 2; k--) {
        const bool dim_ok = g.gl_max_dim == 0 || int64_t(k) * 1024 <= g.gl_max_dim;
        const bool mem_ok = g.vram_budget == 0 || uint64_t(k) * uint64_t(k) * 4194304u <= g.vram_budget;
        if (dim_ok && mem_ok)
            return k;
        if (!dim_ok)
            *reason |= 1;
        if (!mem_ok)
            *reason |= 2;
    }
    return 1;
}

// The largest scale of the window tiles the limits allow (0 when none from 2 up).
int32_t choose_window_scale(int32_t m)
{
    const GlState &g = g_gl;
    for (int32_t k = m; k >= 2; k--) {
        const bool dim_ok = g.gl_max_dim == 0 || int64_t(k) * 512 <= g.gl_max_dim;
        const bool mem_ok = g.vram_budget == 0 || uint64_t(k) * uint64_t(k) * 1310720u <= g.vram_budget;
        if (dim_ok && mem_ok)
            return k;
    }
    return 0;
}

void delete_hr_objects()
{
    GlState &g = g_gl;
    if (g.hr_fbo)
        p_glDeleteFramebuffers(1, &g.hr_fbo);
    if (g.scratch_fbo)
        p_glDeleteFramebuffers(1, &g.scratch_fbo);
    if (g.hr_rb)
        p_glDeleteRenderbuffers(1, &g.hr_rb);
    if (g.hr_tex)
        glDeleteTextures(1, &g.hr_tex);
    if (g.scratch_tex)
        glDeleteTextures(1, &g.scratch_tex);
    g.hr_fbo = g.scratch_fbo = g.hr_rb = g.hr_tex = g.scratch_tex = 0;
    g.scratch_w = g.scratch_h = 0;
    g.hr_alloc = 0;
}

// The high-resolution surface with its scratch, lowering the scale after a failed
// allocation. False only when even 1x fails.
bool allocate_hr_surface()
{
    GlState &g = g_gl;
    for (;;) {
        while (glGetError() != GL_NO_ERROR) {
        }
        const int32_t s = g.hr_scale;
        g.hr_tex = make_tex(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
        // The copy scratch starts at 1x VRAM's size and grows when a copy needs more (stencil
        // rebuilds go through it in pieces): a software GL keeps every texture in the process's
        // memory, and most frames copy nothing (16 MiB fewer at 4x).
        g.scratch_w = 1024;
        g.scratch_h = 512;
        g.scratch_tex = make_tex(GL_RGBA8, g.scratch_w, g.scratch_h, GL_RGBA, GL_UNSIGNED_BYTE);
        g.hr_rb_depth = g.pgxp_depth || g.hr_rb_s8_refused ? 1 : 0;
        p_glGenRenderbuffers(1, &g.hr_rb);
        p_glBindRenderbuffer(GL_RENDERBUFFER, g.hr_rb);
        p_glRenderbufferStorage(GL_RENDERBUFFER, hr_rb_format(g.hr_rb_depth), 1024 * s, 512 * s);
        p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
        bool ok = glGetError() == GL_NO_ERROR;
        int hr_ok = 0;
        if (ok) {
            hr_ok = make_fbo_at(&g.hr_fbo, g.hr_tex, g.hr_rb, hr_rb_attachment());
            const int scratch_ok = make_fbo(&g.scratch_fbo, g.scratch_tex, 0);
            ok = hr_ok && scratch_ok && glGetError() == GL_NO_ERROR;
        }
        if (ok) {
            g.hr_alloc = s;
            return true;
        }
        delete_hr_objects();
        if (!g.hr_rb_depth && !hr_ok) {
            // A driver without stencil-only framebuffers: the packed format, as with depth on.
            g.hr_rb_s8_refused = 1;
            continue;
        }
        if (s < 2)
            return false;
        std::printf("velmorath: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * s, 512 * s,
                    s, s - 1);
        g.hr_scale = s - 1;
        g.out_scale = s - 1;
        g.scale_alloc_retries++;
    }
}

void create_vertex_arrays()
{
    GlState &g = g_gl;
    p_glGenVertexArrays(1, &g.geo_vao);
    p_glGenBuffers(1, &g.geo_vbo);
    p_glBindVertexArray(g.geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
    p_glEnableVertexAttribArray(0);
    p_glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(FlatVertex), reinterpret_cast<void *>(0));
    p_glEnableVertexAttribArray(1);
    p_glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(FlatVertex), reinterpret_cast<void *>(8));

    // Textured vertices: attribute i at the float offset below, with its component count.
    static const int kTexAttr[14][2] = {{0, 2},  {2, 2},  {4, 4},  {8, 2},  {10, 2}, {12, 1}, {13, 1},
                                        {14, 4}, {18, 1}, {19, 1}, {20, 1}, {21, 4}, {25, 1}, {26, 1}};
    p_glGenVertexArrays(1, &g.tex_vao);
    p_glGenBuffers(1, &g.tex_vbo);
    p_glBindVertexArray(g.tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
    for (int i = 0; i < 14; i++) {
        p_glEnableVertexAttribArray(GLuint(i));
        p_glVertexAttribPointer(GLuint(i), kTexAttr[i][1], GL_FLOAT, GL_FALSE, sizeof(TexVertex),
                                reinterpret_cast<void *>(uintptr_t(kTexAttr[i][0]) * 4));
    }

    p_glGenVertexArrays(1, &g.blit_vao);
    p_glGenBuffers(1, &g.blit_vbo);
    p_glBindVertexArray(g.blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.blit_vbo);
    p_glEnableVertexAttribArray(0);
    p_glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<void *>(0));

    p_glGenVertexArrays(1, &g.empty_vao);
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void create_present_vertex_array()
{
    GlState &g = g_gl;
    // The present triangle takes its corners from the vertex number: no attributes.
    p_glGenVertexArrays(1, &g.present_vao);
}

GLuint clamp_texture()
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

void reset_bookkeeping()
{
    GlState &g = g_gl;
    g.pack_dirty.valid = 0;
    g.stencil_stale.valid = 0;
    g.up_nrects = 0;
    up_add(0, 0, 1023, 511);
    g.gpu_dirty = 0;
    g.cpu_dirty.valid = 0;
    g.stencil_valid = 1;
    for (uint64_t &w : g.present_dirty)
        w = ~uint64_t(0);
    g.last_present_path = -1;
    present_module_reset();
    postfx_context_reset();
    interp_context_reset();
    wide_release();
    g.wide_w = g.wide_off = 0;
    g.wide_cur = 0;
    g.wide_cur_base = 0;
    g.fb_n = 0;
    g.tb_n = 0;
}

void start_gpu_timing()
{
    GlState &g = g_gl;
    const char *perf = std::getenv("PSX_GL_PERF");
    if (perf && perf[0] == '0')
        return;
    if (!p_glGenQueries || !p_glBeginQuery || !p_glEndQuery || !p_glGetQueryObjectui64v)
        return;
    p_glGenQueries(4, g.pf_scene_q);
    p_glGenQueries(4, g.pf_present_q);
    g.mq_ok = p_glQueryCounter != nullptr;
    if (g.mq_ok) {
        for (int r = 0; r < 4; r++) {
            p_glGenQueries(2 * kMqPairs, g.mq_q[r]);
            g.mq_n[r] = 0;
            g.mq_over[r] = 0;
        }
    }
    g.mq_open = 0;
    g.pf_freq = g.host->perf_frequency();
    if (g.pf_freq == 0)
        g.pf_freq = 1;
    g.pf_b = 0;
    g.pf_scene_active = 0;
    g.pf_count = 0;
    g.pf_ring_seq = 0;
    g.pf_last_enter = 0;
    perf_reset();
    g.pf_on = 1;
}

} // namespace

int gl_renderer_init_context_on(const GlHost *host, void *surface)
{
    GlState &g = g_gl;
    if (!host || !surface)
        return 0;
    // Context and current.
    g.host = host;
    g.win = surface;
    g.present_w = g.present_h = 0;
    g.ctx = host->create_context(surface, nullptr);
    if (!g.ctx) {
        std::printf("velmorath: GL context creation failed (%s)\n", host->last_error());
        std::fflush(stdout);
        return 0;
    }
    if (!host->make_current(surface, g.ctx)) {
        std::printf("velmorath: MakeCurrent failed (%s)\n", host->last_error());
        std::fflush(stdout);
        host->destroy_context(g.ctx);
        g.ctx = nullptr;
        return 0;
    }
    // Swap interval, fixed state, the banner.
    if (!host->set_swap_interval(g.swap_interval) && g.swap_interval < 0) {
        host->set_swap_interval(1);
        g.swap_interval = 1;
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    std::printf("velmorath: OpenGL context created (%s; %s)\n", version ? version : "?", renderer ? renderer : "?");
    std::fflush(stdout);

    // Entry points.
    if (const char *missing = gl_loader_load(host)) {
        std::printf("velmorath: GL entry point %s missing\n", missing);
        failure_exit();
        return 0;
    }

    // Present objects.
    g.present_tex = clamp_texture();
    if (!build_present_programs()) {
        failure_exit();
        return 0;
    }
    create_present_vertex_array();
    for (GLuint &t : g.interp_tex)
        t = clamp_texture();

    // Limits and budget.
    GLint max_tex = 0, max_rb = 0, max_vp[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_rb);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, max_vp);
    while (glGetError() != GL_NO_ERROR) {
    }
    g.gl_max_dim = 0;
    for (GLint v : {max_tex, max_rb, max_vp[0], max_vp[1]})
        if (v > 0 && (g.gl_max_dim == 0 || v < g.gl_max_dim))
            g.gl_max_dim = v;
    const long env_dim = env_decimal("PSX_GL_MAX_DIM");
    if (env_dim > 0 && (g.gl_max_dim == 0 || env_dim <= g.gl_max_dim))
        g.gl_max_dim = int32_t(env_dim);
    g.vram_budget = read_budget();

    // The scale and the high-resolution window decision.
    const int32_t r = g.req_scale;
    const int32_t m = r < 1 ? 1 : (r > 32 ? 32 : r);
    int32_t reason = 0;
    const int32_t n = choose_full_scale(r, m, &reason);
    g.scale_clamp_reason = reason;
    g.out_scale = g.hr_scale = n;
    g.hiw = 0;
    g.hiw_scratch_tex = g.hiw_scratch_fbo = 0;
    g.hiw_scratch_w = g.hiw_scratch_h = 0;
    hiw_reset();
    // The high-resolution window: VRAM at 1x and only the displayed columns at the scale, when the
    // full-VRAM surface cannot reach as far (or PSX_GL_HIRES_WINDOW=1 forces it).
    const unsigned long long budget_mib = (unsigned long long)(g.vram_budget >> 20);
    const char *hw = std::getenv("PSX_GL_HIRES_WINDOW");
    const bool forced = hw && hw[0] == '1', allowed = !(hw && hw[0] == '0');
    const int32_t w = choose_window_scale(m);
    if (allowed && w >= 2 && (forced || w > n)) {
        std::printf("velmorath: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
                    "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
                    r, n, g.gl_max_dim, budget_mib, w);
        g.hiw = 1;
        g.out_scale = w;
        g.hr_scale = 1;
        g.scale_clamp_reason = w < r ? 1 : 0;
    } else if (n != r)
        std::printf("velmorath: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                    r, n, (reason & 1) ? "texture limit " : "", (reason & 2) ? "memory budget " : "",
                    (reason & 4) ? "ceiling " : "", g.gl_max_dim, budget_mib);
    std::fflush(stdout);

    // The six drawing programs.
    g.scale_alloc_retries = 0;
    if (!build_drawing_programs()) {
        failure_exit();
        return 0;
    }

    // Conversion buffer, staging and raw textures.
    g.conv = static_cast<uint32_t *>(std::malloc(size_t(1024) * 512 * 4));
    if (!g.conv) {
        failure_exit();
        return 0;
    }
    const uint32_t zero32 = 0;
    const uint16_t zero16 = 0;
    g.up_tex = make_tex(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero32);
    g.raw_tex = make_tex(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero16);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glFinish();

    // The high-resolution surface, the raw framebuffer.
    if (!allocate_hr_surface()) {
        failure_exit();
        return 0;
    }
    if (!make_fbo(&g.raw_fbo, g.raw_tex, 0)) {
        failure_exit();
        return 0;
    }
    // Window mode draws its tiles' stencil through the scratch, in pieces of up to 2048 x 2048.
    if (g.hiw)
        stage_tex_grow(&g.scratch_tex, &g.scratch_fbo, &g.scratch_w, &g.scratch_h, 2048, 2048,
                       "copy/stencil scratch", &g.scratch_refused_logged);

    // Uniforms, initial values, vertex arrays.
    lookup_uniforms();
    set_initial_uniforms();
    create_vertex_arrays();

    // Clear the high-resolution surface.
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // Bookkeeping; ready.
    reset_bookkeeping();
    g.raster_ok = 1;

    // Dynamic resolution: its ceiling is this scale when it is switched on.
    dyn_context_start();

    // GPU timing.
    start_gpu_timing();
    default_state();

    // The ready lines.
    if (g.cpu_auth_dual)
        std::printf("velmorath: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
                    "readback)\n",
                    g.out_scale, g.hiw ? " windowed" : "");
    else
        std::printf("velmorath: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
                    "copy/upload)\n",
                    g.out_scale, g.hiw ? " windowed" : "");
    std::printf("velmorath: GL textured batching = %s\n", gl_batch_policy_name());
    std::fflush(stdout);
    return 1;
}

int gl_renderer_init_context(SDL_Window *window) { return gl_renderer_init_context_on(gl_host_sdl(), window); }

void gl_renderer_shutdown()
{
    GlState &g = g_gl;
    // The render thread hands the context back first.
    gl_renderer_render_thread_stop();
    hd_cache_clear_textures();
    // Read back what only GL holds, then the context goes and takes its objects with it.
    banks_release(g.ctx != nullptr);
    pass_gl_release(g.ctx != nullptr);
    if (g.ctx) {
        ensure_cpu();
        hiw_discard_queue();
        hiw_free_all();
        wide_release();
        dyn_context_end();
        fg_free_gl();
        if (g.raw_pbo)
            p_glDeleteBuffers(1, &g.raw_pbo);
        perf_context_end();
        delete_programs();
        g.host->release_current(g.win);
        g.host->destroy_context(g.ctx);
        g.ctx = nullptr;
        present_module_reset();
        postfx_context_reset();
        interp_context_reset();
    }
    // Host memory and the statics that name GL objects.
    fg_module_reset();
    std::free(g.conv);
    g.conv = nullptr;
    g.raster_ok = 0;
    g.present_w = g.present_h = 0;
    g.present_tex = g.up_tex = g.raw_tex = g.raw_fbo = g.hr_tex = g.hr_rb = g.hr_fbo = 0;
    for (GLuint &t : g.interp_tex)
        t = 0;
    g.scratch_tex = g.scratch_fbo = 0;
    g.scratch_w = g.scratch_h = 0;
    g.hr_alloc = 0;
    g.raw_pbo = 0;
    g.geo_vao = g.geo_vbo = g.tex_vao = g.tex_vbo = g.blit_vao = g.blit_vbo = g.empty_vao = 0;
    g.present_vao = g.present_vbo = 0;
    g.pf_on = 0;
    g.mq_ok = 0;
    g.depth24_skip_up = 0;
    g.fb_n = 0;
    g.tb_n = 0;
    g.up_nrects = 0;
    g.gpu_dirty = 0;
    for (int i = 0; i < 4; i++) {
        g.wide_tex[i] = g.wide_fbo[i] = 0;
        g.wide_base[i] = -1;
    }
    g.wide_cur = 0;
    gl_loader_clear();
}

// ---- Services of later work: inactive answers until they exist ----



int32_t gl_renderer_set_wide_fast(int32_t on)
{
    glr::rth_guard("set_wide_fast");
    g_gl.wide_fast = on != 0 ? 1 : 0;
    return g_gl.wide_fast;
}

int32_t gl_renderer_get_wide_fast() { return g_gl.wide_fast; }

