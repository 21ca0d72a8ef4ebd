// gl_dynres: dynamic resolution of the OpenGL renderer. The host frame's governor moves the internal
// scale between 1x and a ceiling fixed when the feature is first switched on; each step reallocates
// the high-resolution surface and carries its picture over (the displayed area and the draw area at
// full detail, the rest at 1x detail, the VRAM words unchanged), and the native-wide slots with the
// lines presented from them (a slot that cannot grow is dropped and made again on demand). Owns the switch, the pending step,
// the three rescale programs and the 1x copy surface (context owner only), the statistics record
// (any thread, under a one-byte spin lock) and the host ledger (written by the context owner, read
// without a lock). While the render thread runs a step takes the context to the calling thread.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_settings.h"
#include "render/gl/rt_ring.h"

using namespace glr;

namespace {

struct DynState {
    int32_t on;          // the feature is switched on
    int32_t pending;     // a step waiting for the next present (0 none)
    int32_t timing;      // PSX_DYNRES_TIMING: 0 until read, then 1 on, 2 off
    int32_t fail_allocs; // test seam: this many coming surface allocations fail
    int32_t fail_wide;   // test seam: this many coming native-wide slot allocations fail
    GLuint tl_prog, seed_prog, rs_prog;
    GLint tl_uHr, tl_uS, seed_uSrc, seed_uS, rs_uSrc, rs_uOld, rs_uNew, rs_uOff, rs_uSrcOff;
    GLuint tl_tex, tl_fbo; // 1024 x 512 RGBA8: the 1x copy of the picture during a step
    int32_t res_failed;    // the step programs or the 1x copy could not be had in this context
    DynresStats stats;      // under stats_lock
    DynresHostLedger ledger;
};

DynState s_dyn = {};
std::atomic<uint8_t> s_stats_lock{0};

void stats_lock()
{
    while (s_stats_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void stats_unlock() { s_stats_lock.store(0, std::memory_order_release); }

bool gl_ready() { return g_gl.ctx != nullptr && g_gl.raster_ok == 1; }

// The context may be used here without taking it: no render thread, on it, or already held.
bool may_use_context() { return g_gl.rth_on != 1 || rt_on_render_thread() || rt_held(); }

double ms_between(uint64_t a, uint64_t b)
{
    const uint64_t f = g_gl.host ? g_gl.host->perf_frequency() : 0;
    return f ? double(b - a) * 1000.0 / double(f) : 0.0;
}

bool timing_on()
{
    if (s_dyn.timing == 0) {
        const char *v = std::getenv("PSX_DYNRES_TIMING");
        s_dyn.timing = v && v[0] && v[0] != '0' ? 1 : 2;
    }
    return s_dyn.timing == 1;
}

// With PSX_DYNRES_TIMING the phases include the GPU work they queued.
uint64_t phase_end()
{
    if (timing_on())
        glFinish();
    return perf_now();
}

GLuint build_one(const char *frag)
{
    return build_program_ex(shader_text("fullscreen.vert"), shader_text(frag), 0);
}

GLint loc(GLuint prog, const char *name) { return p_glGetUniformLocation(prog, name); }

// Viewport, no scissor, blending or stencil, all colour writes: a plain full-target draw.
void plain_target(GLuint fbo, int32_t x, int32_t y, int32_t w, int32_t h)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(x, y, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void draw_fullscreen_triangle()
{
    p_glBindVertexArray(g_gl.empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// A VRAM rectangle clipped to VRAM; false when nothing is left.
bool clip_rect(int32_t &x, int32_t &y, int32_t &w, int32_t &h) { return clip_to(x, y, w, h, 1024, 512); }

struct KeptRect {
    int32_t x, y, w, h; // VRAM units
    int32_t sx;         // offset in the scratch texture, old-scale pixels
};

// The displayed area and the draw area (when it is not inside the display), clipped, laid side by
// side in the scratch at the old scale within the GPU limit; returns how many are kept.
int32_t choose_rects(int32_t old, KeptRect out[2])
{
    GlState &g = g_gl;
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    int32_t n = 0;
    int32_t dx = di.display_x, dy = di.display_y, dw = di.width, dh = di.height;
    const bool disp = !di.disabled && dw > 0 && dh > 0;
    if (disp && clip_rect(dx, dy, dw, dh))
        out[n++] = {dx, dy, dw, dh, 0};
    int32_t ax = g.area_x1, ay = g.area_y1, aw = g.area_x2 - g.area_x1 + 1, ah = g.area_y2 - g.area_y1 + 1;
    const bool area = g.area_x2 >= g.area_x1 && g.area_y2 >= g.area_y1;
    const bool inside = disp && g.area_x1 >= di.display_x && g.area_y1 >= di.display_y &&
                        g.area_x2 < di.display_x + di.width && g.area_y2 < di.display_y + di.height;
    if (area && !inside && clip_rect(ax, ay, aw, ah))
        out[n++] = {ax, ay, aw, ah, 0};
    int32_t kept = 0, total_w = 0, max_h = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t w = total_w + out[i].w * old, h = out[i].h * old > max_h ? out[i].h * old : max_h;
        if (g.gl_max_dim > 0 && (w > g.gl_max_dim || h > g.gl_max_dim))
            continue;
        out[kept] = out[i];
        out[kept].sx = total_w;
        total_w = w;
        max_h = h;
        kept++;
    }
    if (kept == 0)
        return 0;
    if (!stage_tex_grow(&g.scratch_tex, &g.scratch_fbo, &g.scratch_w, &g.scratch_h, total_w, max_h,
                        "copy/stencil scratch", &g.scratch_refused_logged))
        return 0;
    return kept;
}

// A new high-resolution surface (colour, depth-stencil, framebuffer) at scale s; false with nothing
// left behind when the GPU refuses it.
bool alloc_surface(int32_t s, GLuint *tex, GLuint *rb, GLuint *fbo)
{
    GlState &g = g_gl;
    *tex = *rb = *fbo = 0;
    if (s_dyn.fail_allocs > 0) {
        s_dyn.fail_allocs--;
        return false;
    }
    if (g.gl_max_dim > 0 && int64_t(s) * 1024 > g.gl_max_dim)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    *tex = make_tex(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenRenderbuffers(1, rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, *rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * s, 512 * s);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    bool ok = glGetError() == GL_NO_ERROR && make_fbo(fbo, *tex, *rb) && glGetError() == GL_NO_ERROR;
    if (ok) {
        // The stencil is rebuilt from alpha after the step; depth starts cleared.
        glDisable(GL_SCISSOR_TEST);
        glClearStencil(0);
        glStencilMask(0xFF);
        glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        return true;
    }
    delete_surface(tex, rb, fbo);
    return false;
}

// The columns of a native-wide slot that belong to it: under the centre splice only the two side
// margins (the centre comes from the high-resolution surface at every present), else all of them.
int32_t wide_spans(int32_t span[2][2])
{
    const GlState &g = g_gl;
    const int32_t inner = g.wide_w - 2 * g.wide_off;
    if (wide_centre_only() && g.wide_off > 0 && inner > 0) {
        span[0][0] = 0, span[0][1] = g.wide_off;
        span[1][0] = g.wide_off + inner, span[1][1] = g.wide_w;
        return 2;
    }
    span[0][0] = 0, span[0][1] = g.wide_w;
    return 1;
}

// A slot that keeps its allocation (a smaller one could not be had) is rescaled where it is, through
// the scratch in strips of 64 lines, so the scratch stays small. The strips go in the order that
// never writes lines a later strip has still to read: downward when shrinking, upward when growing.
void wide_rescale_in_place(int32_t i, int32_t old, int32_t s, const int32_t span[2][2], int32_t n, int32_t y0,
                           int32_t y1)
{
    GlState &g = g_gl;
    if (!stage_tex_grow(&g.scratch_tex, &g.scratch_fbo, &g.scratch_w, &g.scratch_h, g.wide_w * old, 64 * old,
                        "copy/stencil scratch", &g.scratch_refused_logged))
        return;
    const int32_t strips = (y1 - y0 + 63) / 64;
    for (int32_t k = 0; k < strips; k++) {
        const int32_t sy = y0 + 64 * (s < old ? k : strips - 1 - k);
        const int32_t sh = y1 - sy < 64 ? y1 - sy : 64;
        glDisable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.wide_fbo[i]);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
        p_glBlitFramebuffer(0, sy * old, g.wide_w * old, (sy + sh) * old, 0, 0, g.wide_w * old, sh * old,
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
        for (int32_t j = 0; j < n; j++)
            dyn_rescale_rect(g.scratch_tex, span[j][0] * old, 0, old, g.wide_fbo[i], span[j][0], sy,
                             span[j][1] - span[j][0], sh, s);
    }
}

// The native-wide slots at the new scale, each with the lines presented from it carried.
void carry_wide(int32_t old, int32_t s)
{
    GlState &g = g_gl;
    DynState &d = s_dyn;
    if (g.wide_w <= 0)
        return;
    int32_t span[2][2];
    const int32_t n = wide_spans(span);
    for (int32_t i = 0; i < 4; i++) {
        if (!g.wide_fbo[i])
            continue;
        int32_t y0 = 0, y1 = 512;
        wide_slot_band(i, &y0, &y1);
        GLuint tex = 0, rb = 0, fbo = 0;
        bool made = false;
        if (d.fail_wide > 0)
            d.fail_wide--;
        else
            made = wide_slot_alloc(s, &tex, &rb, &fbo);
        if (made) {
            for (int32_t j = 0; j < n; j++)
                dyn_rescale_rect(g.wide_tex[i], span[j][0] * old, y0 * old, old, fbo, span[j][0], y0,
                                 span[j][1] - span[j][0], y1 - y0, s);
            wide_slot_install(i, tex, rb, fbo, s);
            stats_lock();
            d.stats.wide_reallocs++;
            stats_unlock();
        } else if (s > wide_slot_scale(i)) {
            // It cannot hold the new scale: gone, and made again when a draw or present needs it.
            wide_slot_drop(i);
            continue;
        } else {
            wide_rescale_in_place(i, old, s, span, n, y0, y1);
        }
        wst_whole(i);
    }
}

} // namespace

namespace glr {

bool dyn_resources()
{
    DynState &d = s_dyn;
    GlState &g = g_gl;
    if (!d.tl_prog) {
        d.tl_prog = build_one("dyn_take1x.frag");
        if (!d.tl_prog)
            return false;
        d.tl_uHr = loc(d.tl_prog, "u_hr");
        d.tl_uS = loc(d.tl_prog, "u_s");
    }
    if (!d.seed_prog) {
        d.seed_prog = build_one("dyn_seed.frag");
        if (!d.seed_prog)
            return false;
        d.seed_uSrc = loc(d.seed_prog, "u_src");
        d.seed_uS = loc(d.seed_prog, "u_s");
    }
    if (!d.rs_prog) {
        d.rs_prog = build_one("dyn_rescale.frag");
        if (!d.rs_prog)
            return false;
        d.rs_uSrc = loc(d.rs_prog, "u_src");
        d.rs_uOld = loc(d.rs_prog, "u_old");
        d.rs_uNew = loc(d.rs_prog, "u_new");
        d.rs_uOff = loc(d.rs_prog, "u_off");
        d.rs_uSrcOff = loc(d.rs_prog, "u_src_off");
    }
    if (d.tl_fbo)
        return true;
    d.tl_tex = make_tex(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenFramebuffers(1, &d.tl_fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, d.tl_fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, d.tl_tex, 0);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    g.last_fbo_status = int32_t(status);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("velmorath: GL FBO incomplete (0x%X)\n", unsigned(status));
        std::fflush(stdout);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        p_glDeleteFramebuffers(1, &d.tl_fbo);
        glDeleteTextures(1, &d.tl_tex);
        d.tl_fbo = d.tl_tex = 0;
        return false;
    }
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

void dyn_rescale_rect(GLuint src_tex, int32_t src_x, int32_t src_y, int32_t old_scale, GLuint fbo, int32_t x, int32_t y,
                      int32_t w, int32_t h, int32_t new_scale)
{
    const DynState &d = s_dyn;
    plain_target(fbo, x * new_scale, y * new_scale, w * new_scale, h * new_scale);
    p_glUseProgram(d.rs_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src_tex);
    p_glUniform1i(d.rs_uSrc, 0);
    p_glUniform1i(d.rs_uOld, old_scale);
    p_glUniform1i(d.rs_uNew, new_scale);
    p_glUniform2i(d.rs_uOff, x * new_scale, y * new_scale);
    p_glUniform2i(d.rs_uSrcOff, src_x, src_y);
    draw_fullscreen_triangle();
}

int32_t dyn_apply(int32_t s)
{
    GlState &g = g_gl;
    DynState &d = s_dyn;
    const int32_t old = g.hr_scale;
    if (g.alloc_scale < 1 || !gl_ready() || g.hiw) {
        stats_lock();
        d.stats.refused++;
        stats_unlock();
        return 0;
    }
    s = s < 1 ? 1 : (s > g.alloc_scale ? g.alloc_scale : s);
    if (s == old)
        return 1;
    if (g.pass_active) {
        d.pending = s;
        stats_lock();
        d.stats.deferred++;
        stats_unlock();
        return 0;
    }
    // The step programs and the 1x copy are made at the first step: most runs never step, and
    // together they hold about 5 MiB of the driver's memory.
    if (d.res_failed || !dyn_resources()) {
        if (!d.res_failed)
            std::printf("velmorath: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n",
                        old);
        d.res_failed = 1;
        stats_lock();
        d.stats.refused++;
        stats_unlock();
        std::fflush(stdout);
        return 0;
    }
    const uint64_t t0 = perf_now();

    // Drain: everything queued for the old surface is drawn, and the 1x words are current.
    flush_both(11301, 11302);
    flush_cpu_upload();
    hiw_flush_queue();
    pack_flush();
    const uint64_t t1 = phase_end();

    // The 1x copy: the top-left sample of each pixel's block, the sample the word pack reads.
    plain_target(d.tl_fbo, 0, 0, 1024, 512);
    p_glUseProgram(d.tl_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.hr_tex);
    p_glUniform1i(d.tl_uHr, 0);
    p_glUniform1i(d.tl_uS, old);
    draw_fullscreen_triangle();

    KeptRect rects[2];
    const int32_t kept = choose_rects(old, rects);
    if (kept > 0) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
        for (int32_t i = 0; i < kept; i++) {
            const KeptRect &r = rects[i];
            p_glBlitFramebuffer(r.x * old, r.y * old, (r.x + r.w) * old, (r.y + r.h) * old, r.sx, 0, r.sx + r.w * old,
                                r.h * old, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }
    const uint64_t t2 = phase_end();

    // The new surface; a smaller one that cannot be had leaves the larger one in use, in part.
    GLuint tex = 0, rb = 0, fbo = 0;
    if (alloc_surface(s, &tex, &rb, &fbo)) {
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        delete_surface(&g.hr_tex, &g.hr_rb, &g.hr_fbo);
        g.hr_tex = tex;
        g.hr_rb = rb;
        g.hr_fbo = fbo;
        g.hr_alloc = s;
        stats_lock();
        d.stats.hr_reallocs++;
        stats_unlock();
    } else if (s > g.hr_alloc) {
        default_state();
        stats_lock();
        d.stats.refused++;
        stats_unlock();
        std::printf("velmorath: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", old, s);
        std::fflush(stdout);
        return 0;
    }

    // Reseed everything from the 1x copy by replication.
    plain_target(g.hr_fbo, 0, 0, 1024 * s, 512 * s);
    p_glUseProgram(d.seed_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.tl_tex);
    p_glUniform1i(d.seed_uSrc, 0);
    p_glUniform1i(d.seed_uS, s);
    draw_fullscreen_triangle();
    const uint64_t t3 = phase_end();

    // The kept rectangles back at full detail.
    for (int32_t i = 0; i < kept; i++)
        dyn_rescale_rect(g.scratch_tex, rects[i].sx, 0, old, g.hr_fbo, rects[i].x, rects[i].y, rects[i].w, rects[i].h,
                         s);
    const uint64_t t4 = phase_end();

    // The native-wide slots follow; the scratch is trimmed back to what the new scale needs.
    carry_wide(old, s);
    const int32_t tw = s < 3 ? 1024 * s : (1024 * s < 2048 ? 1024 * s : 2048);
    const int32_t th = s < 3 ? 512 * s : (512 * s < 2048 ? 512 * s : 2048);
    if (g.scratch_tex && (g.scratch_w > tw || g.scratch_h > th)) {
        glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        g.scratch_w = tw;
        g.scratch_h = th;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    const uint64_t t5 = phase_end();

    // The new scale in force: sub-pixel shift of the drawing and blit programs.
    g.out_scale = g.hr_scale = s;
    g.shift_hi = g.shift_hr = 0.5f / float(s) - 0.015625f;
    set_target_scale(s);
    p_glUseProgram(g.blit_prog);
    p_glUniform1f(g.uBlitShift, g.shift_hr);
    p_glUseProgram(0);

    // The stencil of the new surface is rebuilt from alpha; caches of the old surface go.
    g.stencil_valid = 0;
    g.stencil_stale = {0, 0, 1023, 511, 1};
    if (g.mask_check)
        rebuild_mask_stencils();
    depth_event(4);
    interp_reset();
    for (uint64_t &w : g.present_dirty)
        w = ~uint64_t(0);
    default_state();

    const uint64_t t_end = perf_now();
    stats_lock();
    d.stats.steps++;
    d.stats.last_from = old;
    d.stats.last_to = s;
    d.stats.last_ms = ms_between(t0, t_end);
    d.stats.drain_ms = ms_between(t0, t1);
    d.stats.seed_ms = ms_between(t1, t3);
    d.stats.rects_ms = ms_between(t3, t4);
    d.stats.wide_ms = ms_between(t4, t5);
    d.stats.rects = kept;
    stats_unlock();
    if (timing_on()) {
        std::printf("velmorath: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, "
                    "rects back %.2f, wide %.2f)\n",
                    old, s, ms_between(t0, t_end), ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3),
                    ms_between(t3, t4), ms_between(t4, t5));
        std::fflush(stdout);
    }
    return 1;
}

// A step for the render thread's ring would be recorded here; steps instead take the context to
// the calling thread and run there (the same result: a step between two frames in command order).
static int32_t dyn_record_step(int32_t)
{
    if (g_gl.rth_on != 1 || rt_on_render_thread() || rt_held())
        return 0;
    rth_guard("dyn_step");
    return 0;
}

void dyn_context_start()
{
    GlState &g = g_gl;
    DynState &d = s_dyn;
    d.tl_prog = d.seed_prog = d.rs_prog = 0;
    d.tl_tex = d.tl_fbo = 0;
    d.res_failed = 0;
    d.pending = 0;
    g.alloc_scale = 0;
    if (!d.on || !g.ctx || g.hiw || g.cpu_auth_dual || g.hr_scale < 2)
        return;
    g.alloc_scale = g.hr_scale;
    std::printf("velmorath: GL dynamic resolution: levels 1x..%dx (surfaces allocated at the level, ceiling %dx)\n",
                g.alloc_scale, g.alloc_scale);
    std::fflush(stdout);
}

void dyn_context_end()
{
    DynState &d = s_dyn;
    if (g_gl.ctx) {
        if (d.tl_fbo)
            p_glDeleteFramebuffers(1, &d.tl_fbo);
        if (d.tl_tex)
            glDeleteTextures(1, &d.tl_tex);
        for (GLuint p : {d.tl_prog, d.seed_prog, d.rs_prog})
            if (p)
                p_glDeleteProgram(p);
    }
    d.tl_prog = d.seed_prog = d.rs_prog = 0;
    d.tl_tex = d.tl_fbo = 0;
    d.res_failed = 0;
    d.pending = 0;
    g_gl.alloc_scale = 0;
}

void dyn_present_tail()
{
    // A present the render thread executes leaves the step to the main thread, which takes the
    // context for it (the step changes what the recorder mirrors).
    if (rt_on_render_thread() || s_dyn.pending == 0)
        return;
    if (!may_use_context())
        rth_guard("dyn_step");
    const int32_t s = s_dyn.pending;
    s_dyn.pending = 0;
    dyn_apply(s);
}

void dyn_note_pass(uint64_t ticks)
{
    if (s_dyn.on)
        s_dyn.ledger.pass_ticks += ticks;
}

void dyn_note_swap(uint64_t ticks)
{
    if (!s_dyn.on)
        return;
    s_dyn.ledger.swap_ticks += ticks;
    s_dyn.ledger.swaps++;
}

} // namespace glr

int32_t gl_renderer_set_dynamic_resolution(int32_t on)
{
    GlState &g = g_gl;
    DynState &d = s_dyn;
    if (g.ctx)
        glr::rth_guard("set_dynamic_resolution");
    d.on = on ? 1 : 0;
    if (!gl_ready())
        return d.on;
    if (!d.on) {
        // The ceiling stays for the run; the drawing goes back to it at the next present.
        if (g.alloc_scale > 0)
            d.pending = g.alloc_scale;
        return g.alloc_scale;
    }
    if (g.alloc_scale > 0)
        return g.alloc_scale;
    if (g.hiw || g.cpu_auth_dual || g.hr_scale < 2)
        return 0;
    g.alloc_scale = g.hr_scale;
    return g.alloc_scale;
}

int32_t gl_renderer_dynamic_resolution_ceiling()
{
    return gl_ready() && s_dyn.on ? g_gl.alloc_scale : 0;
}

// Steps go only below the scale a run starts at: sizing the surfaces for the display ahead of a
// developer key would cost every windowed run that memory (5x on a 1024-line screen).
int32_t gl_renderer_steps_scale_live() { return 0; }

int32_t gl_renderer_request_internal_scale(int32_t scale)
{
    GlState &g = g_gl;
    if (g.alloc_scale < 1 || !gl_ready())
        return 0;
    int32_t s = scale < 2 ? 1 : scale;
    s = s > g.alloc_scale ? g.alloc_scale : s;
    if (!dyn_record_step(s))
        s_dyn.pending = s == g.hr_scale ? 0 : s;
    return 1;
}

int32_t gl_renderer_step_internal_scale_now(int32_t scale)
{
    GlState &g = g_gl;
    if (g.alloc_scale < 1 || !gl_ready())
        return 0;
    int32_t s = scale > g.alloc_scale ? g.alloc_scale : scale;
    s = s < 2 ? 1 : s;
    if (dyn_record_step(s))
        return 1;
    s_dyn.pending = 0;
    return dyn_apply(s) == 1 && g.hr_scale == s ? 1 : 0;
}

void gl_renderer_dynres_stats(DynresStats *out)
{
    if (!out)
        return;
    stats_lock();
    *out = s_dyn.stats;
    stats_unlock();
    const bool ready = gl_ready();
    out->scale = ready ? g_gl.hr_scale : 0;
    out->ceiling = ready && s_dyn.on ? g_gl.alloc_scale : 0;
    out->pending = s_dyn.pending;
}

void gl_renderer_host_ledger(DynresHostLedger *out)
{
    if (out)
        *out = s_dyn.ledger;
}

void gl_renderer_render_thread_totals(uint64_t *frames, uint64_t *busy_ns, uint64_t *wait_ns)
{
    RenderThreadStats st{};
    rt_get_stats(&st);
    if (frames)
        *frames = st.frames_consumed;
    if (busy_ns)
        *busy_ns = st.render_busy_ns;
    if (wait_ns)
        *wait_ns = st.backpressure_ns + st.ring_full_ns + st.acquire_ns;
}

void gl_renderer_test_fail_surface_allocations(int32_t count) { s_dyn.fail_allocs = count < 0 ? 0 : count; }

void gl_renderer_test_fail_wide_allocations(int32_t count) { s_dyn.fail_wide = count < 0 ? 0 : count; }
