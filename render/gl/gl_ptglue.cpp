// gl_ptglue: the present thread's OpenGL side. Each slot of the slot protocol (pt_thread.h) is an
// off-screen framebuffer the size of the window; while the present thread runs, a bind of framebuffer
// 0 by the renderer binds the current slot instead, so every path that draws to the window draws into
// the slot unchanged. The frame completion submits the slot with a sync object; the present thread, on
// a context sharing the renderer's objects, waits for it, copies the slot to the window, swaps and
// returns a fence that says when the slot has been read. Renderer side on the thread that holds the
// renderer context; the callbacks on the present thread.
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/pt_thread.h"

#include <atomic>
#include <cstdio>

using namespace glr;

namespace {

constexpr GLenum kSyncGpuCommandsComplete = 0x9117;
constexpr GLuint64 kTimeoutIgnored = 0xFFFFFFFFFFFFFFFFull;
constexpr GLenum kAlphaSize = 0x8215; // GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE
constexpr GLenum kBackLeft = 0x0402;

struct PtGlue {
    std::atomic<int> on; // the present thread runs: binds of framebuffer 0 go to the slot
    int32_t want, slots;
    void *ctx;     // the present thread's context
    GLenum format; // slot colour format: RGBA8, or RGB8 when the window has no alpha
    // Renderer side, per slot.
    GLuint tex[4], rb[4], fbo[4];
    int32_t w[4], h[4];
    uint32_t gen[4]; // raised each time the slot's objects are made again
    // Present side (framebuffer objects are not shared between contexts).
    GLuint pfbo[4];
    uint32_t pgen[4];
    int64_t interval_applied; // the interval generation applied on the present context; -1 none
    std::atomic<uint32_t> interval_gen;
};

PtGlue s_pt{{0}, 0, 3, nullptr, GL_RGBA8, {}, {}, {}, {}, {}, {}, {}, {}, -1, {0}};

void drawable(int32_t &w, int32_t &h)
{
    w = h = 0;
    const GlState &g = g_gl;
    if (g.host && g.win)
        g.host->drawable_size(g.win, &w, &h);
    // A minimised window still gets a slot.
    w = w < 1 ? 1 : w;
    h = h < 1 ? 1 : h;
}

void delete_slot(int i)
{
    PtGlue &p = s_pt;
    delete_surface(&p.tex[i], &p.rb[i], &p.fbo[i]);
    p.w[i] = p.h[i] = 0;
}

// The current slot's framebuffer, made (again) for the window's size; 0 when the thread is off.
GLuint pt_target_fbo()
{
    PtGlue &p = s_pt;
    const int slot = pt_current();
    if (slot < 0)
        return 0;
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (p.fbo[slot] && p.w[slot] == W && p.h[slot] == H)
        return p.fbo[slot];
    GLint tex_was = 0, rb_was = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex_was);
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &rb_was);
    delete_slot(slot);
    glGenTextures(1, &p.tex[slot]);
    glBindTexture(GL_TEXTURE_2D, p.tex[slot]);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(p.format), W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    p_glGenRenderbuffers(1, &p.rb[slot]);
    p_glBindRenderbuffer(GL_RENDERBUFFER, p.rb[slot]);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, W, H);
    p_glGenFramebuffers(1, &p.fbo[slot]);
    p_glBindFramebuffer_raw(GL_FRAMEBUFFER, p.fbo[slot]);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.tex[slot], 0);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, p.rb[slot]);
    if (p_glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        std::printf("velmorath: present thread: slot FBO incomplete\n");
    glBindTexture(GL_TEXTURE_2D, GLuint(tex_was));
    p_glBindRenderbuffer(GL_RENDERBUFFER, GLuint(rb_was));
    p.w[slot] = W;
    p.h[slot] = H;
    ++p.gen[slot];
    return p.fbo[slot];
}

// ---- The present thread's callbacks ----

int pt_cb_ctx(void *, int take)
{
    PtGlue &p = s_pt;
    const GlState &g = g_gl;
    if (take) {
        if (!g.host->make_current(g.win, p.ctx))
            return 0;
        p.interval_applied = -1;
        return 1;
    }
    for (int i = 0; i < 4; ++i) {
        if (p.pfbo[i])
            p_glDeleteFramebuffers(1, &p.pfbo[i]);
        p.pfbo[i] = 0;
        p.pgen[i] = 0;
    }
    glFinish();
    g.host->release_current(g.win);
    return 1;
}

void *pt_cb_present(void *, int slot, void *sync)
{
    PtGlue &p = s_pt;
    const GlState &g = g_gl;
    const uint32_t ig = p.interval_gen.load(std::memory_order_acquire);
    if (p.interval_applied != int64_t(ig)) {
        p.interval_applied = ig;
        const int32_t want = g.swap_interval;
        if (!g.host->set_swap_interval(want) && want < 0)
            g.host->set_swap_interval(1);
    }
    if (sync) {
        p_glWaitSync(static_cast<GLsync>(sync), 0, kTimeoutIgnored);
        p_glDeleteSync(static_cast<GLsync>(sync));
    }
    if (!p.pfbo[slot])
        p_glGenFramebuffers(1, &p.pfbo[slot]);
    p_glBindFramebuffer_raw(GL_READ_FRAMEBUFFER, p.pfbo[slot]);
    if (p.pgen[slot] != p.gen[slot]) {
        p_glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.tex[slot], 0);
        p.pgen[slot] = p.gen[slot];
    }
    int32_t W = 0, H = 0;
    drawable(W, H);
    p_glBindFramebuffer_raw(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    const int32_t sw = p.w[slot], sh = p.h[slot];
    if (sw == W && sh == H) {
        p_glBlitFramebuffer(0, 0, sw, sh, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    } else {
        // The window changed size since the slot was drawn: stretched over black.
        glViewport(0, 0, W, H);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        p_glBlitFramebuffer(0, 0, sw, sh, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    }
    // After the blit: the fence signals once the slot has been read.
    GLsync fence = p_glFenceSync(kSyncGpuCommandsComplete, 0);
    g.host->swap(g.win);
    return fence;
}

void pt_cb_dispose(void *, void *fence)
{
    if (fence)
        p_glDeleteSync(static_cast<GLsync>(fence));
}

} // namespace

namespace glr {

void APIENTRY gl_bind_fb_redirect(GLenum target, GLuint framebuffer)
{
    if (framebuffer == 0 && s_pt.on.load(std::memory_order_relaxed))
        framebuffer = pt_target_fbo();
    p_glBindFramebuffer_raw(target, framebuffer);
}

void pt_begin()
{
    PtGlue &p = s_pt;
    GlState &g = g_gl;
    if (!p.want || p.on.load() || !g.win || !g.ctx)
        return;
    if (!p_glFenceSync || !p_glWaitSync || !p_glDeleteSync) {
        std::printf("velmorath: present thread: no sync objects; swaps stay on the render thread\n");
        return;
    }
    // Slots without alpha when the window has none, so that the copy keeps what the window shows.
    p_glBindFramebuffer_raw(GL_FRAMEBUFFER, 0);
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint alpha = 8;
    p_glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, kBackLeft, kAlphaSize, &alpha);
    p.format = (glGetError() == GL_NO_ERROR && alpha == 0) ? GL_RGB8 : GL_RGBA8;
    p.ctx = g.host->create_context(g.win, g.ctx);
    if (!p.ctx) {
        std::printf("velmorath: present thread: shared context failed (%s); swaps stay on the render thread\n",
                    g.host->last_error());
        g.host->make_current(g.win, g.ctx);
        return;
    }
    g.host->release_current(g.win);
    g.host->make_current(g.win, g.ctx);
    for (int i = 0; i < 4; ++i) {
        p.tex[i] = p.rb[i] = p.fbo[i] = p.pfbo[i] = 0;
        p.w[i] = p.h[i] = 0;
        p.pgen[i] = 0;
    }
    const PresentThreadConfig cfg{p.slots, pt_cb_ctx, pt_cb_present, pt_cb_dispose, nullptr};
    if (pt_start(&cfg)) {
        p.on.store(1);
        std::printf("velmorath: present thread on (%d slots)\n", p.slots);
    } else {
        std::printf("velmorath: present thread: start failed; swaps stay on the render thread\n");
        g.host->destroy_context(p.ctx);
        p.ctx = nullptr;
        g.host->make_current(g.win, g.ctx);
    }
    std::fflush(stdout);
}

void pt_end()
{
    PtGlue &p = s_pt;
    GlState &g = g_gl;
    if (!p.on.load())
        return;
    glFlush();
    pt_stop();
    p.on.store(0);
    for (int i = 0; i < 4; ++i)
        delete_slot(i);
    g.host->destroy_context(p.ctx);
    p.ctx = nullptr;
    g.host->make_current(g.win, g.ctx);
    p_glBindFramebuffer_raw(GL_FRAMEBUFFER, 0);
}

bool pt_swap_submit()
{
    PtGlue &p = s_pt;
    if (!p.on.load(std::memory_order_relaxed))
        return false;
    pt_target_fbo();
    GLsync sync = p_glFenceSync(kSyncGpuCommandsComplete, 0);
    glFlush();
    void *fence = nullptr;
    uint64_t waited = 0;
    if (pt_submit(sync, &fence, &waited) < 0) {
        p_glDeleteSync(sync);
        return false;
    }
    // The new slot may be drawn into once the present thread has read it.
    if (fence) {
        p_glWaitSync(static_cast<GLsync>(fence), 0, kTimeoutIgnored);
        p_glDeleteSync(static_cast<GLsync>(fence));
    }
    // Bindings that still name the old slot move to the new one.
    GLint draw = 0, read = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    for (int i = 0; i < 4; ++i) {
        if (!p.fbo[i])
            continue;
        if (GLuint(draw) == p.fbo[i])
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        if (GLuint(read) == p.fbo[i])
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    return true;
}

void pt_interval_changed() { s_pt.interval_gen.fetch_add(1, std::memory_order_release); }

} // namespace glr

void gl_renderer_set_present_thread(int32_t on, int32_t slots)
{
    s_pt.want = on != 0;
    s_pt.slots = slots < 2 ? 2 : (slots > 4 ? 4 : slots);
}

int gl_renderer_present_thread_active() { return s_pt.on.load(); }
