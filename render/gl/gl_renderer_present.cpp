// gl_renderer_present: the present paths of the OpenGL renderer. Once per host frame the displayed
// VRAM rectangle (or the native-wide surface, a CPU image, a blank or the held picture) is fitted into
// the window with the display aspect and drawn through the present program (area resolve, FMV
// filters, chroma smoothing, scanlines, gamma); the frame then completes with the host's overlays, a
// pending screenshot and the swap. Unchanged frames are not redrawn: the 16 x 16 tile map of GL
// writes proves that nothing under the display moved. Post effects (gl_post.cpp) and temporal
// blending (gl_frame_blend.cpp) are called out from here, and a published stereo eye pair
// (gl_stereo.cpp) is shown side by side in place of the frame; frame generation (gl_fgen.cpp) may
// keep a finished real frame back instead of swapping it. While the render thread runs, the main
// thread records the VRAM and native-wide presents with the host's overlay images (gl_rthread.cpp)
// and the render thread executes them here; everything else runs on the thread that holds the context.
#include "render/gl/gl_renderer_present.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"
#include "render/gl/rt_ring.h"
#include "render/passes/openxr.h"
#include "runtime/core/machine.h"

using namespace glr;

namespace {

constexpr int32_t kMaxSkipStreak = 119; // 120 unchanged presents in a row at most are skipped
constexpr int32_t kRingSize = 4096;
constexpr int32_t kShotPath = 512;

// Sampling of the bound 2D texture: the given filter, edges clamped.
void set_sampling(GLint filter)
{
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// A BGRA picture into the bound texture, reusing its storage while the size (tw x th) stays.
void upload_bgra(const uint32_t *pixels, int32_t w, int32_t h, int32_t &tw, int32_t &th)
{
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (w == tw && h == th) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        return;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    tw = w;
    th = h;
}

int inert_int() { return 0; }
int inert_take(char *, int) { return 0; }
void inert_done(int) {}
void inert_overlays(int32_t, int32_t) {}
void inert_void() {}
void inert_collect(int32_t, int32_t, GlOverlaySet *out) { *out = GlOverlaySet{}; }

const GlPresentHostHooks kInertHooks = {inert_int, inert_take, inert_done, inert_int,
                                        inert_int, inert_overlays, inert_void, inert_collect};
GlPresentHostHooks s_host_hooks = kInertHooks; // the table in force

struct PresentState {
    const GlPresentHostHooks *hooks;
    // Fit and bookkeeping
    int32_t aspect_num, aspect_den;
    int32_t crop_dx, crop_dy, crop_w, crop_h;
    int32_t last_dx, last_dy, last_dw, last_dh;
    int32_t skip_streak;
    int32_t force_remaining;
    uint64_t probe_skip, probe_swap;
    // Settings
    int32_t fmv_filter, fmv_chroma, present_d24, scanline_on;
    uint64_t fmv_chroma_frames;
    float scanline_strength, gamma;
    // CPU image
    int32_t image_w, image_h;
    int32_t skip_upload;
    uint8_t external, ext_vsync;
    uint64_t uploads;
    uint64_t last_token;
    // Held frame
    GLuint hold_tex, hold_fbo;
    int32_t hold_tw, hold_th, hold_kind, hold_force_4_3, hold_linear;
    uint32_t hold_phase;
    // Overlays and bezel
    GLuint osd_tex, bezel_tex;
    int32_t osd_tw, osd_th;
    uint64_t swaps_total;
    // Present ring
    GlPresentRecord ring[kRingSize];
    uint64_t ring_seq;
    int32_t probe_env; // -1 until PSX_GL_PRESENT_PROBE is read
};

PresentState s_pr;

void state_defaults()
{
    PresentState &p = s_pr;
    if (!p.hooks)
        p.hooks = &s_host_hooks;
    p.aspect_num = 4;
    p.aspect_den = 3;
    p.fmv_filter = 0;
    p.fmv_chroma = 0;
    p.present_d24 = 0;
    p.scanline_on = 0;
    p.scanline_strength = 0.5f;
    p.gamma = 1.0f;
    p.last_token = ~uint64_t(0);
    p.probe_env = -1;
}

struct Defaults {
    Defaults() { state_defaults(); }
} s_defaults;

bool have_context() { return g_gl.ctx != nullptr && g_gl.raster_ok == 1; }

void drawable(int32_t &w, int32_t &h)
{
    w = h = 0;
    if (g_gl.host && g_gl.win)
        g_gl.host->drawable_size(g_gl.win, &w, &h);
}

uint32_t ticks_ms()
{
    const GlHost *h = g_gl.host;
    if (!h || !h->perf_frequency || h->perf_frequency() == 0)
        return 0;
    return uint32_t(h->perf_counter() * 1000 / h->perf_frequency());
}

// Rows lo..hi and the column mask of a VRAM rectangle, clipped to VRAM; false when empty.
bool tile_span(int32_t x, int32_t y, int32_t w, int32_t h, int32_t &r0, int32_t &r1, uint64_t &mask)
{
    const int32_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int32_t x1 = (x + w > 1024 ? 1024 : x + w) - 1, y1 = (y + h > 512 ? 512 : y + h) - 1;
    if (w <= 0 || h <= 0 || x1 < x0 || y1 < y0)
        return false;
    const int32_t c0 = x0 >> 4, c1 = x1 >> 4;
    mask = (c1 - c0 == 63) ? ~uint64_t(0) : (((uint64_t(1) << (c1 - c0 + 1)) - 1) << c0);
    r0 = y0 >> 4;
    r1 = y1 >> 4;
    return true;
}

bool rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    int32_t r0 = 0, r1 = 0;
    uint64_t mask = 0;
    if (!tile_span(x, y, w, h, r0, r1, mask))
        return false;
    for (int32_t r = r0; r <= r1; r++)
        if (g_gl.present_dirty[r] & mask)
            return true;
    return false;
}

void rect_clear(int32_t x, int32_t y, int32_t w, int32_t h)
{
    int32_t r0 = 0, r1 = 0;
    uint64_t mask = 0;
    if (!tile_span(x, y, w, h, r0, r1, mask))
        return;
    for (int32_t r = r0; r <= r1; r++)
        g_gl.present_dirty[r] &= ~mask;
}

// The largest picture of the aspect that fits W x H, its other side rounded to the nearest pixel: a
// window as wide as 480 lines at 16:9 (853, itself rounded down) must show all 480, not 479 of them
// resampled.
void fit_size(int32_t W, int32_t H, int32_t force_4_3, int32_t &fw, int32_t &fh)
{
    const int64_t num = force_4_3 ? 4 : s_pr.aspect_num, den = force_4_3 ? 3 : s_pr.aspect_den;
    fw = W;
    fh = int32_t((int64_t(W) * den + num / 2) / num);
    if (fh > H) {
        fw = int32_t(std::min<int64_t>(W, (int64_t(H) * num + den / 2) / den));
        fh = H;
    }
}

// The output gamma takes the pow path only when it changes the picture.
bool gamma_applies(float gamma) { return gamma > 0.0f && gamma != 1.0f; }

void set_if(GLint loc, float v)
{
    if (loc >= 0)
        p_glUniform1f(loc, v);
}

void set_if_i(GLint loc, int32_t v)
{
    if (loc >= 0)
        p_glUniform1i(loc, v);
}

void set_if2(GLint loc, float a, float b)
{
    if (loc >= 0)
        p_glUniform2f(loc, a, b);
}

void set_if4(GLint loc, float a, float b, float c, float d)
{
    if (loc >= 0)
        p_glUniform4f(loc, a, b, c, d);
}

void clear_black()
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void bookkeeping(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (s_pr.force_remaining > 0)
        s_pr.force_remaining--;
    s_pr.skip_streak = 0;
    g_gl.last_present_path = path;
    s_pr.last_dx = x;
    s_pr.last_dy = y;
    s_pr.last_dw = w;
    s_pr.last_dh = h;
}

void pres_record(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy, int32_t dw,
                 int32_t dh)
{
    PresentState &p = s_pr;
    // The post-effect chain runs over the fitted picture of the VRAM, native-wide and blended
    // presents, before the overlays.
    if ((path == 0 || path == 1 || path == 4) && postfx_enabled())
        postfx_present(path != 4 ? 1 : 0, 1, dx, dy, dw, dh);
    if (p.probe_env < 0) {
        const char *e = std::getenv("PSX_GL_PRESENT_PROBE");
        p.probe_env = (e && e[0] == '1') ? 1 : 0;
    }
    GlPresentRecord &r = p.ring[p.ring_seq % kRingSize];
    r = GlPresentRecord{};
    r.frame = s_frame_count;
    r.ticks = ticks_ms();
    r.path = uint8_t(path);
    r.gl_error = p.probe_env ? uint16_t(glGetError()) : 0;
    r.src[0] = int16_t(x);
    r.src[1] = int16_t(y);
    r.src[2] = int16_t(w);
    r.src[3] = int16_t(h);
    r.dst[0] = int16_t(dx);
    r.dst[1] = int16_t(dy);
    r.dst[2] = int16_t(dw);
    r.dst[3] = int16_t(dh);
    if (p.probe_env && dw > 0 && dh > 0) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(dx + int32_t(uint32_t(dw) / 2), dy + int32_t(uint32_t(dh) / 2), 1, 1, GL_RGB, GL_UNSIGNED_BYTE,
                     r.drawable_rgb);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
    }
    if (p.probe_env && path == 0 && w > 0 && h > 0 && g_gl.hr_fbo) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels((x + w / 2) * g_gl.hr_scale, (y + h / 2) * g_gl.hr_scale, 1, 1, GL_RGB, GL_UNSIGNED_BYTE,
                     r.source_rgb);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        r.source_sampled = 1;
    }
    p.ring_seq++;
}

void hold_ensure_tex(int32_t w, int32_t h)
{
    PresentState &p = s_pr;
    w = w < 2 ? 1 : w;
    h = h < 2 ? 1 : h;
    if (!p.hold_tex)
        glGenTextures(1, &p.hold_tex);
    if (!p.hold_fbo)
        p_glGenFramebuffers(1, &p.hold_fbo);
    if (w == p.hold_tw && h == p.hold_th)
        return;
    glBindTexture(GL_TEXTURE_2D, p.hold_tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    set_sampling(GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, p.hold_fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.hold_tex, 0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    p.hold_tw = w;
    p.hold_th = h;
}

// Copies the finished picture (before the overlays) on the first call and every fourth after it,
// so that a pause can keep showing it.
void hold_capture_drawable()
{
    PresentState &p = s_pr;
    if (!have_context())
        return;
    if (p.hold_phase++ % 4 != 0)
        return;
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (W <= 0 || H <= 0)
        return;
    hold_ensure_tex(W, H);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, p.hold_tex);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
    glBindTexture(GL_TEXTURE_2D, 0);
    p.hold_kind = 1;
    p.hold_force_4_3 = 0;
    p.hold_linear = 0;
}

void draw_triangle()
{
    p_glBindVertexArray(g_gl.present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
}

// The plain present program set-up of the overlay and bezel draws: no filter, no scanlines, no
// gamma, the whole texture with row 0 at the top.
void plain_program()
{
    const GlState &g = g_gl;
    use_present_program(0, false, false, false);
    set_if_i(g.present_uTex, 0);
    set_if4(g.present_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
}

void present_bezel(int32_t W, int32_t H, int32_t fx, int32_t fy, int32_t fw, int32_t fh)
{
    const GlState &g = g_gl;
    if (W <= 0 || H <= 0 || !s_pr.bezel_tex || !g.present_prog)
        return;
    if (fx <= 0 && fy <= 0 && fw >= W && fh >= H)
        return;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, W, H);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_pr.bezel_tex);
    plain_program();
    draw_triangle();
}

// The finished window picture as rows of R, G, B bytes, top row first; false when memory ran out.
bool read_window_rgb(int32_t W, int32_t H, std::vector<uint8_t> &rgb)
{
    std::vector<uint8_t> px;
    try {
        px.resize(size_t(W) * size_t(H) * 3);
        rgb.resize(px.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The drawable's bottom row comes first; the file's first row is the top.
    const size_t row = size_t(W) * 3;
    for (int32_t y = 0; y < H; y++)
        std::memcpy(rgb.data() + size_t(y) * row, px.data() + size_t(H - 1 - y) * row, row);
    return true;
}

// A burst of screenshots: the frames of consecutive swaps, each tagged real ('r') or generated ('g')
// with frame generation's flip count, written together once the last is taken. The files are encoded
// and written on a thread of their own: a present that spent that long would back the render thread's
// queue up and trip the frame generation it is watching.
constexpr int32_t kBurstMax = 240;
struct BurstFrames {
    std::vector<uint8_t> *frame[kBurstMax] = {};
    char kind[kBurstMax] = {};
    uint64_t flip[kBurstMax] = {};
    int32_t length = 0, w = 0, h = 0;
    char path[kShotPath] = {};
};
struct ShotBurst {
    int32_t gen_only = -1; // PSX_PRESENT_SHOT_GENERATED: only generated frames answer a request
    int32_t length = -1;   // PSX_PRESENT_SHOT_BURST, 0 none
    BurstFrames taking;
    int32_t taken = 0;
    // The last burst's files; joined before the next one and at shutdown (a pointer: a thread still
    // joinable when the process's statics are destroyed would end the process).
    std::thread *writer = nullptr;
};
ShotBurst s_burst;

void shot_settings()
{
    ShotBurst &b = s_burst;
    if (b.gen_only >= 0)
        return;
    const char *g = std::getenv("PSX_PRESENT_SHOT_GENERATED");
    b.gen_only = (g && g[0] && g[0] != '0') ? 1 : 0;
    const char *n = std::getenv("PSX_PRESENT_SHOT_BURST");
    const long v = n ? std::strtol(n, nullptr, 10) : 0;
    b.length = v < 0 ? 0 : (v > kBurstMax ? kBurstMax : int32_t(v));
}

void burst_take(int32_t W, int32_t H)
{
    ShotBurst &b = s_burst;
    BurstFrames &t = b.taking;
    auto *px = new (std::nothrow) std::vector<uint8_t>();
    if (!px || W != t.w || H != t.h || !read_window_rgb(W, H, *px)) {
        delete px;
        b.taken = b.length; // the missing frame makes the burst fail
        return;
    }
    t.frame[b.taken] = px;
    t.kind[b.taken] = fg_presenting() ? 'g' : 'r';
    t.flip[b.taken] = fg_flip_count();
    b.taken++;
}

// Writes the frames and frees them, then tells the outcome.
void burst_files(BurstFrames &t, void (*done)(int))
{
    bool ok = true;
    for (int32_t i = 0; i < t.length; ++i) {
        if (!t.frame[i]) {
            ok = false;
            continue;
        }
        char name[600];
        std::snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", t.path, int(i), t.kind[i],
                      (unsigned long long)t.flip[i]);
        std::string err;
        std::filesystem::path written;
        if (!debug_server_write_png(name, t.frame[i]->data(), uint32_t(t.w), uint32_t(t.h), written, err)) {
            std::fprintf(stderr, "velmorath: screenshot not written: %s\n", err.c_str());
            ok = false;
        }
        delete t.frame[i];
        t.frame[i] = nullptr;
    }
    done(ok ? 1 : 0);
}

void burst_join()
{
    ShotBurst &b = s_burst;
    if (!b.writer)
        return;
    b.writer->join();
    delete b.writer;
    b.writer = nullptr;
}

void burst_write()
{
    ShotBurst &b = s_burst;
    BurstFrames frames = b.taking;
    b.taking = BurstFrames{};
    b.taken = 0;
    burst_join();
    void (*done)(int) = s_pr.hooks->shot_done;
    if (auto *t = new (std::nothrow) BurstFrames(frames)) {
        try {
            b.writer = new std::thread([t, done] {
                burst_files(*t, done);
                delete t;
            });
            return;
        } catch (const std::exception &) {
            delete t;
        }
    }
    // No thread: written here rather than lost.
    burst_files(frames, done);
}

// Screenshot of the finished window picture (overlays included), written atomically inside the
// debug server's output folder (the debug server is what asks for it); the outcome goes back
// through the host's hand-over. With a burst configured a request takes that many consecutive frames.
void take_screenshot()
{
    const GlPresentHostHooks &hk = *s_pr.hooks;
    ShotBurst &b = s_burst;
    shot_settings();
    int32_t W = 0, H = 0;
    if (b.length > 0 && b.taken > 0) {
        drawable(W, H);
        burst_take(W, H);
        if (b.taken >= b.length)
            burst_write();
        return;
    }
    if (b.length == 0 && b.gen_only && !fg_presenting())
        return; // the request waits for a generated frame
    char path[kShotPath];
    if (!hk.shot_take(path, kShotPath))
        return;
    drawable(W, H);
    if (b.length > 0) {
        b.taking.w = W;
        b.taking.h = H;
        b.taking.length = b.length;
        std::snprintf(b.taking.path, sizeof b.taking.path, "%s", path);
        if (W <= 0 || H <= 0) {
            hk.shot_done(0);
            return;
        }
        burst_take(W, H);
        if (b.taken >= b.length)
            burst_write();
        return;
    }
    bool ok = false;
    if (W > 0 && H > 0) {
        std::vector<uint8_t> rgb;
        if (read_window_rgb(W, H, rgb)) {
            std::string err;
            std::filesystem::path written;
            ok = debug_server_write_png(path, rgb.data(), uint32_t(W), uint32_t(H), written, err);
            if (!ok)
                std::fprintf(stderr, "velmorath: screenshot not written: %s\n", err.c_str());
        }
    } else {
        std::fprintf(stderr, "velmorath: screenshot not written: %s: the window has no picture\n", path);
    }
    hk.shot_done(ok ? 1 : 0);
}

void present_draw_image(const uint32_t *pixels, int32_t w, int32_t h, int32_t filtered, int32_t force_4_3,
                        int32_t visible_w);

} // namespace

// ---- Host hooks ----

void gl_present_set_host_hooks(const GlPresentHostHooks *hooks)
{
    psx_port_set(s_host_hooks, hooks, kInertHooks);
    s_pr.hooks = &s_host_hooks;
}

namespace glr {

void present_module_reset()
{
    burst_join();
    PresentState &p = s_pr;
    // The context took the objects with it.
    p.hold_tex = p.hold_fbo = 0;
    p.hold_tw = p.hold_th = 0;
    p.hold_kind = 0;
    p.hold_phase = 0;
    p.osd_tex = 0;
    p.osd_tw = p.osd_th = 0;
    p.bezel_tex = 0;
    p.image_w = p.image_h = 0;
    p.skip_streak = 0;
    p.force_remaining = 0;
    p.ext_vsync = 0;
    p.last_token = ~uint64_t(0);
}

} // namespace glr

// ---- Present program ----

void present_target_quad(GLuint tex, float tex_w, float tex_h, int32_t src_x, int32_t src_y, int32_t src_w,
                         int32_t src_h, int32_t linear, int32_t vp_x, int32_t vp_y, int32_t vp_w, int32_t vp_h,
                         int32_t vram_rows, int32_t apply_gamma, int32_t scale)
{
    const GlState &g = g_gl;
    const PresentState &p = s_pr;
    const bool area = scale >= 2 && vp_w > 0 && vp_h > 0 && src_w > 0 && src_h > 0 &&
                      (float(scale * src_w) / float(vp_w) > 1.25f || float(scale * src_h) / float(vp_h) > 1.25f);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(vp_x, vp_y, vp_w, vp_h);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    // A picture drawn at its own size maps each window pixel onto its own texel under nearest
    // sampling; filtering would only blend in neighbours (the rectangle runs from the first texel
    // centre to the last), and costs a software rasteriser over twice as much.
    const bool own_size = vp_w == scale * src_w && vp_h == scale * src_h;
    const GLint filter = ((linear || area) && !own_size) ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    const bool scan = p.scanline_on && vram_rows && tex_h > 0 && vp_h > 0 && src_h > 0;
    const float gamma = apply_gamma ? p.gamma : 1.0f;
    use_present_program(area ? 3 : 0, false, scan, gamma_applies(gamma));
    set_if_i(g.present_uTex, 0);
    set_if(g.present_uGamma, gamma);
    if (area) {
        set_if2(g.present_uTexSize, tex_w * float(scale), tex_h * float(scale));
        set_if2(g.present_uSharpScale, float(vp_w) / float(src_w * scale), float(vp_h) / float(src_h * scale));
    }
    if (scan) {
        set_if(g.present_uScanlineStrength, p.scanline_strength);
        set_if(g.present_uScanlineLines, tex_h);
        set_if(g.present_uScanlineScale, float(vp_h) / float(src_h));
    }
    const float k = scale >= 2 ? 0.5f / float(scale) : 0.5f;
    float top = (float(src_y) + k) / tex_h, bottom = (float(src_y + src_h) - k) / tex_h;
    if (!vram_rows) {
        const float t = top;
        top = bottom;
        bottom = t;
    }
    set_if4(g.present_uUvRect, (float(src_x) + k) / tex_w, top, (float(src_x + src_w) - k) / tex_w, bottom);
    draw_triangle();
    // The surfaces that the drawing programs read keep nearest sampling.
    if (tex != p.hold_tex) {
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- Swap, overlays, screenshots ----

void gl_draw_osd_image(const uint32_t *pixels, int32_t w, int32_t h, int32_t dst_w, int32_t dst_h, int32_t x,
                       int32_t y, int32_t W, int32_t H)
{
    glr::rth_guard("draw_osd_image");
    PresentState &p = s_pr;
    const GlState &g = g_gl;
    if (!pixels || w <= 0 || h <= 0 || dst_w <= 0 || dst_h <= 0 || W <= 0 || H <= 0 || !g.present_prog)
        return;
    // The visible part of the destination, and the same part of the image: a panel sliding in from
    // an edge shows its first rows, not the whole picture squeezed into the rows that are in.
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + dst_w, W), y1 = std::min(y + dst_h, H);
    if (x1 <= x0 || y1 <= y0)
        return;
    if (!p.osd_tex)
        glGenTextures(1, &p.osd_tex);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, p.osd_tex);
    set_sampling(GL_NEAREST);
    upload_bgra(pixels, w, h, p.osd_tw, p.osd_th);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    // The menus draw translucent panels over the game: straight alpha, as the software present
    // composites them (SDL's blend mode), so an opaque pixel still replaces the one under it exactly.
    glEnable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    p_glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glViewport(x0, H - y1, x1 - x0, y1 - y0);
    plain_program();
    set_if4(g.present_uUvRect, float(x0 - x) / float(dst_w), float(y0 - y) / float(dst_h),
            float(x1 - x) / float(dst_w), float(y1 - y) / float(dst_h));
    draw_triangle();
    glDisable(GL_BLEND);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void gl_present_overlays(const GlOverlaySet &set, int32_t W, int32_t H)
{
    glr::rth_guard("present_overlays");
    if (!g_gl.present_prog || !g_gl.ctx || W <= 0 || H <= 0)
        return;
    const int32_t s = std::clamp(H / 480, 1, 8), m = 8 * s;
    const GlOverlayImage &osd = set.osd, &vol = set.volume, &rw = set.rewind, &menu = set.menu;
    gl_draw_osd_image(osd.pixels, osd.w, osd.h, osd.w * s, osd.h * s, m, m, W, H);
    if (vol.pixels && vol.w > 0 && vol.h > 0) {
        const int32_t vx = W - vol.w * s - m > 0 ? W - vol.w * s - m : m;
        const int32_t vy = vol.h * s >= H ? m : (H - vol.h * s) / 2;
        gl_draw_osd_image(vol.pixels, vol.w, vol.h, vol.w * s, vol.h * s, vx, vy, W, H);
    }
    if (rw.pixels && rw.h > 0)
        gl_draw_osd_image(rw.pixels, rw.w, rw.h, W, rw.h, 0, H - int32_t(float(rw.h) * set.rewind_slide + 0.5f), W,
                          H);
    gl_draw_osd_image(menu.pixels, menu.w, menu.h, W, H, 0, 0, W, H);
    s_pr.hooks->host_overlay_draw(W, H);
}

namespace glr {
void present_collect_overlays(int32_t w, int32_t h, GlOverlaySet *out) { s_pr.hooks->collect_overlays(w, h, out); }
} // namespace glr

namespace {
// The driver's shader builds free far more heap than they keep, and the C library does not return
// free pages in the middle of its heap by itself (about 9 MiB after a start with no shader cache).
// Start-up's builds are done by the 300th frame and the first states of a game by the 600th.
void trim_heap_after_start_up(uint64_t swaps)
{
#if defined(__GLIBC__)
    if (swaps == 300 || swaps == 600)
        malloc_trim(0);
#else
    (void)swaps;
#endif
}
} // namespace

void gl_swap_now()
{
    s_pr.swaps_total++;
    trim_heap_after_start_up(s_pr.swaps_total);
    // The render thread's swaps are not part of what its frames cost.
    const uint64_t t0 = on_render_thread() ? rt_now_ns() : 0;
    const uint64_t p0 = perf_now();
    if (!pt_swap_submit())
        g_gl.host->swap(g_gl.win);
    dyn_note_swap(perf_now() - p0);
    if (t0) {
        const uint64_t ns = rt_now_ns() - t0;
        rth_note_swap_ns(ns);
        fg_note_swap_ns(ns);
    }
}

void gl_swap_with_osd()
{
    PresentState &p = s_pr;
    GlState &g = g_gl;
    depth_event(4); // a new frame starts a new depth scene
    // Replacement video ran with vsync forced on; the first other present puts the setting back.
    if (!p.external && p.ext_vsync && g.ctx) {
        g.host->set_swap_interval(g.swap_interval);
        p.ext_vsync = 0;
    }
    int32_t W = 0, H = 0;
    drawable(W, H);
    // The render thread draws the overlay set recorded with its present and never asks the host's
    // overlay owners, which live on the main thread; the recording told them the frame was done.
    if (g.present_prog && g.ctx && W > 0 && H > 0) {
        if (const RthPresentView *rec = rth_present_view())
            gl_present_overlays(rec->set, W, H);
        else if (!on_render_thread()) {
            GlOverlaySet set{};
            p.hooks->collect_overlays(W, H, &set);
            gl_present_overlays(set, W, H);
        }
    }
    if (!on_render_thread())
        p.hooks->osd_present_done();
    take_screenshot();
    default_state();
    g.present_w = W;
    g.present_h = H;
    // Frame generation may hold this real frame back, to show it after the frames it generates.
    if (fg_keep_real(W, H))
        return;
    gl_swap_now();
}

namespace {

// The swap with its latency marks on either side, counted by the present probe.
void swap_counted()
{
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
    s_pr.probe_swap++;
}

// After a CPU-image or blank present: one forced present used, the skip streak over.
void image_path_done(int32_t path)
{
    PresentState &p = s_pr;
    if (p.force_remaining > 0)
        p.force_remaining--;
    p.skip_streak = 0;
    g_gl.last_present_path = path;
}

} // namespace

int gl_renderer_set_bezel(const unsigned char *rgba, int w, int h)
{
    glr::rth_guard("set_bezel");
    PresentState &p = s_pr;
    if (!have_context())
        return 0;
    if (p.bezel_tex) {
        glDeleteTextures(1, &p.bezel_tex);
        p.bezel_tex = 0;
    }
    if (!rgba || w <= 0 || h <= 0)
        return 1;
    glGenTextures(1, &p.bezel_tex);
    if (!p.bezel_tex)
        return 0;
    glBindTexture(GL_TEXTURE_2D, p.bezel_tex);
    set_sampling(GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return 1;
}

int gl_renderer_has_bezel() { return s_pr.bezel_tex ? 1 : 0; }

void gl_renderer_set_swap_interval(int32_t interval)
{
    glr::rth_guard("set_swap_interval");
    GlState &g = g_gl;
    g.swap_interval = interval;
    pt_interval_changed();
    if (!g.ctx)
        return;
    if (!g.host->set_swap_interval(interval) && interval < 0) {
        g.host->set_swap_interval(1);
        g.swap_interval = 1;
    }
}

int32_t gl_renderer_get_swap_interval() { return g_gl.ctx ? g_gl.swap_interval : -2; }

// (Temporal blending and its cadence setters are in gl_frame_blend.cpp.)

// ---- Aspect ----

int32_t gl_renderer_set_display_aspect(int32_t num, int32_t den)
{
    glr::rth_guard("set_display_aspect");
    if (num > 0 && den > 0) {
        s_pr.aspect_num = num;
        s_pr.aspect_den = den;
    } else {
        s_pr.aspect_num = 4;
        s_pr.aspect_den = 3;
    }
    return s_pr.aspect_num;
}

void gl_renderer_get_display_aspect(int32_t *num, int32_t *den)
{
    if (num)
        *num = s_pr.aspect_num;
    if (den)
        *den = s_pr.aspect_den;
}

int32_t gl_renderer_fit_wide_aspect(int32_t display_w, int32_t *num, int32_t *den)
{
    const GlState &g = g_gl;
    if (g.gl_max_dim <= 0 || g.raster_ok != 1)
        return 0;
    int32_t s = g.out_scale > g.alloc_scale ? g.out_scale : g.alloc_scale;
    if (s < 2)
        s = 1;
    int64_t cols = (int64_t(512) * s > g.gl_max_dim) ? 1 : g.gl_max_dim / s;
    if (cols < 1)
        cols = 1;
    if (!num || !den || display_w <= 0)
        return 0;
    uint64_t needed = uint64_t(display_w);
    if (*num > 0 && *den > 0 && 3 * int64_t(*num) > 4 * int64_t(*den)) {
        const uint64_t n = uint64_t(*num), d = uint64_t(*den);
        needed = uint64_t(display_w) + 2 * ((4 * d + uint64_t(display_w) * (3 * n - 4 * d)) / (8 * d));
    }
    if (needed <= uint64_t(cols))
        return 0;
    if (cols - 1 <= display_w) {
        *num = 4;
        *den = 3;
        return 1;
    }
    int64_t a = (cols - 1) * 4, b = int64_t(display_w) * 3;
    int64_t x = a, y = b;
    while (y) {
        const int64_t t = x % y;
        x = y;
        y = t;
    }
    *num = int32_t(a / x);
    *den = int32_t(b / x);
    return 1;
}

// ---- VRAM and native-wide presents ----

namespace {
void present_vram_body(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43);
int32_t present_wide_body(int32_t base, int32_t y, int32_t height, int32_t smoothing);
} // namespace

// A waiting dynamic-resolution step is applied after every VRAM and native-wide present, whatever
// the present did: the step then falls between two frames.
void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43)
{
    present_vram_body(x, y, width, height, smoothing, aspect_43);
    dyn_present_tail();
}

int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t height, int32_t smoothing)
{
    const int32_t done = present_wide_body(base, y, height, smoothing);
    dyn_present_tail();
    return done;
}

namespace {

// The unchanged-frame rule apart from the dirty test: the same path and rectangle as the last drawn
// present, nothing forced, no overlay, screenshot or outside cadence that needs a fresh frame, and
// fewer than 120 skipped in a row (so that a frame is drawn at least every 121 presents).
bool may_skip(int32_t path, int32_t x, int32_t y, int32_t width, int32_t height)
{
    const PresentState &p = s_pr;
    const GlPresentHostHooks &hk = *p.hooks;
    const RthPresentView *rec = rth_present_view();
    return p.force_remaining <= 0 && g_gl.last_present_path == path && x == p.last_dx && y == p.last_dy &&
           width == p.last_dw && height == p.last_dh && !(rec ? rec->needs_present : hk.osd_needs_present()) &&
           !hk.shot_wanted() && p.skip_streak <= kMaxSkipStreak &&
           !(rec ? rec->vsync_owns_cadence : hk.vsync_owns_cadence()) && !gl_renderer_interpolation_owns_cadence();
}

// The wide surface stands for whole VRAM lines: any GL write on lines y..y+h-1, in any column,
// counts (words of the tile map, clipped to VRAM).
bool lines_dirty(int32_t y, int32_t height)
{
    const int32_t r0 = y < 0 ? 0 : y, r1 = (y + height > 512 ? 512 : y + height) - 1;
    for (int32_t r = r0 >> 4; r0 <= r1 && r <= (r1 >> 4); r++)
        if (g_gl.present_dirty[r])
            return true;
    return false;
}

void lines_clear(int32_t y, int32_t height)
{
    const int32_t r0 = y < 0 ? 0 : y, r1 = (y + height > 512 ? 512 : y + height) - 1;
    for (int32_t r = r0 >> 4; r0 <= r1 && r <= (r1 >> 4); r++)
        g_gl.present_dirty[r] = 0;
}

// The published stereo pair in place of the displayed area: both eyes side by side at twice the
// display aspect (one eye when the headset mirror asks for it); false when no pair may be shown.
bool present_stereo_pair(int32_t x, int32_t y, int32_t width, int32_t height)
{
    PresentState &p = s_pr;
    StereoPresentPair pair{};
    if (!stereo_pair_for_present(x, y, width, height, &pair))
        return false;
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (W <= 0 || H <= 0)
        return false;
    perf_present_enter();
    const int32_t mirror = xr_mirror_active() ? xr_mirror_mode() : 2;
    const bool one_eye = mirror == 1 || mirror == 3;
    const int32_t eye = mirror == 3 ? 1 : 0;
    const int32_t num = one_eye ? pair.tex_w[eye] : 2 * p.aspect_num, den = one_eye ? pair.tex_h[eye] : p.aspect_den;
    int32_t fw = W, fh = W * den / num;
    if (fh > H) {
        fw = H * num / den;
        fh = H;
    }
    const int32_t fx = (W - fw) / 2, fy = (H - fh) / 2;
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    clear_black();
    const auto quad = [&](int32_t i, int32_t qx, int32_t qw) {
        present_target_quad(pair.tex[i], float(pair.tex_w[i]), float(pair.tex_h[i]), 0, 0, pair.tex_w[i],
                            pair.tex_h[i], 1, qx, fy, qw, fh, 1, 1, 1);
    };
    if (one_eye) {
        quad(eye, fx, fw);
    } else {
        quad(0, fx, fw / 2);
        quad(1, fx + fw / 2, fw - fw / 2);
    }
    pres_record(5, pair.x, pair.y, pair.w, pair.h, fx, fy, fw, fh);
    hold_capture_drawable();
    swap_counted();
    perf_present_exit(0);
    stereo_note_present();
    present_dirty_rect(pair.x, pair.y, pair.x + pair.w - 1, pair.y + pair.h - 1);
    rect_clear(pair.x, pair.y, pair.w, pair.h);
    if (p.force_remaining > 0)
        p.force_remaining--;
    p.skip_streak = 0;
    g_gl.last_present_path = 5;
    return true;
}

void present_vram_body(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43)
{
    GlState &g = g_gl;
    PresentState &p = s_pr;
    // The display description is the GPU core's, on the main thread: the render thread skips the crop
    // publication (temporal blending, which reads the display origin, never runs with that thread).
    GpuDisplayInfo di{};
    if (!on_render_thread()) {
        gpu_get_display_info(&di);
        p.crop_dx = x - di.display_x;
        p.crop_dy = y - di.display_y;
        p.crop_w = width;
        p.crop_h = height;
        const uint32_t args[6] = {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height), uint32_t(smoothing),
                                  uint32_t(aspect_43)};
        if (rth_record_present(31, 6, args, p.hooks->osd_needs_present(), p.hooks->vsync_owns_cadence())) {
            p.hooks->osd_present_done(); // the overlays went with the record
            return;
        }
    }
    if (!have_context())
        return;
    flush_both(10239, 10240);
    flush_cpu_upload();
    // The frame's drawing is all in: its backdrop diagnostics are published where it executes.
    wide_backdrop_frame_end();

    if (present_stereo_pair(x, y, width, height))
        return;
    if (may_skip(0, x, y, width, height) && !rect_dirty(x, y, width, height)) {
        p.skip_streak++;
        p.probe_skip++;
        gpu_timeline_note(7, 2, uint32_t(x) | uint32_t(y) << 16);
        perf_present_enter();
        perf_present_exit(0);
        return;
    }
    perf_present_enter();

    // Window mode: the displayed columns come from their tile (or, refused, from the 1x surface).
    GLuint src_tex = g.hr_tex, src_fbo = g.hr_fbo;
    int32_t src_x0 = 0, src_x1 = 1024, scale = g.out_scale > 0 ? g.out_scale : 1;
    if (g.hiw && !hiw_tile(hiw_ensure(x, x + width), &src_tex, &src_fbo, &src_x0, &src_x1))
        scale = 1;
    // Temporal blending takes the frame and presents the in-between frames itself.
    if (interp_capture(src_fbo, x - src_x0, y, width, height, smoothing, aspect_43, 0, di.display_x, di.display_y,
                       rect_dirty(x, y, width, height) ? 1 : 0)) {
        interp_present_source_interval();
        perf_present_exit(0);
        rect_clear(x, y, width, height);
        bookkeeping(0, x, y, width, height);
        return;
    }
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (W <= 0 || H <= 0) {
        perf_present_exit(0);
        return;
    }
    int32_t fw = 0, fh = 0;
    fit_size(W, H, aspect_43, fw, fh);
    const int32_t fx = (W - fw) / 2, fy = (H - fh) / 2;

    // The high-resolution surface holds VRAM row y at texture row y, at hr_scale texels per pixel.
    float tex_w = float(src_x1 - src_x0), tex_h = 512.0f;
    if (g.hr_scale > 0 && g.hr_scale < g.hr_alloc) {
        tex_w *= float(g.hr_alloc) / float(g.hr_scale);
        tex_h *= float(g.hr_alloc) / float(g.hr_scale);
    }
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (fw != W || fh != H)
        clear_black();
    present_bezel(W, H, fx, fy, fw, fh);
    present_target_quad(src_tex, tex_w, tex_h, x - src_x0, y, width, height, smoothing, fx, fy, fw, fh, 1, 1, scale);
    postfx_note_source(src_fbo, src_tex, int32_t(tex_w), int32_t(tex_h), x - src_x0, y, width, height);
    pres_record(0, x, y, width, height, fx, fy, fw, fh);
    gpu_timeline_note(6, 2, uint32_t(x) | uint32_t(y) << 16);
    hold_capture_drawable();
    swap_counted();
    perf_present_exit(0);
    rect_clear(x, y, width, height);
    bookkeeping(0, x, y, width, height);
    coh_record(8, x, y, x + width - 1, y + height - 1);
}

int32_t present_wide_body(int32_t base, int32_t y, int32_t height, int32_t smoothing)
{
    GlState &g = g_gl;
    if (!on_render_thread()) {
        const uint32_t args[4] = {uint32_t(base), uint32_t(y), uint32_t(height), uint32_t(smoothing)};
        int32_t recorded = 0;
        if (rth_record_wide_present(base, args, s_pr.hooks->osd_needs_present(), s_pr.hooks->vsync_owns_cadence(),
                                    &recorded)) {
            if (recorded)
                s_pr.hooks->osd_present_done();
            return recorded;
        }
    }
    if (!have_context() || g.wide_w <= 0)
        return 0;
    int32_t i = 0;
    while (i < 4 && !(g.wide_fbo[i] && g.wide_base[i] == base))
        i++;
    if (i == 4)
        return 0;
    wide_note_present_band(i, y, height);
    flush_both(10468, 10469);
    flush_cpu_upload();
    wide_backdrop_frame_end();
    hiw_flush_queue();
    if (may_skip(1, base, y, g.wide_w, height) && !lines_dirty(y, height)) {
        s_pr.skip_streak++;
        s_pr.probe_skip++;
        gpu_timeline_note(7, 1, uint32_t(base) | uint32_t(y) << 16);
        perf_present_enter();
        perf_present_exit(1);
        return 1;
    }
    perf_present_enter();
    // The fast path left the 4:3 centre to the high-resolution surface: splice it in first.
    wide_blit_center(g.wide_fbo[i], base);
    if (interp_capture(g.wide_fbo[i], 0, y, g.wide_w, height, smoothing, 0, 1, base, y,
                       lines_dirty(y, height) ? 1 : 0)) {
        interp_present_source_interval();
        perf_present_exit(1);
        lines_clear(y, height);
        bookkeeping(1, base, y, g.wide_w, height);
        return 1;
    }
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (W <= 0 || H <= 0) {
        perf_present_exit(1);
        return 0;
    }
    int32_t fw = 0, fh = 0;
    fit_size(W, H, 0, fw, fh);
    const int32_t fx = (W - fw) / 2, fy = (H - fh) / 2;
    const int32_t scale = g.out_scale > 0 ? g.out_scale : 1;
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (fw != W || fh != H)
        clear_black();
    // No bezel here: a bezel frames the 4:3 picture, and the native-wide picture is what fills that frame.
    // A surface allocated at a larger scale than the output holds the picture in its lower-left part.
    const int32_t as = wide_slot_scale(i);
    const float k = (g.out_scale > 0 && as > g.out_scale) ? float(as) / float(g.out_scale) : 1.0f;
    present_target_quad(g.wide_tex[i], float(g.wide_w) * k, 512.0f * k, 0, y, g.wide_w, height, smoothing, fx, fy, fw,
                        fh, 1, 1, scale);
    postfx_note_source(g.wide_fbo[i], g.wide_tex[i], int32_t(float(g.wide_w) * k), int32_t(512.0f * k), 0, y,
                       g.wide_w, height);
    wide_note_centre(base, y, height);
    pres_record(1, base, y, g.wide_w, height, fx, fy, fw, fh);
    gpu_timeline_note(6, 1, uint32_t(base) | uint32_t(y) << 16);
    hold_capture_drawable();
    swap_counted();
    perf_present_exit(1);
    lines_clear(y, height);
    bookkeeping(1, base, y, g.wide_w, height);
    coh_record(8, 0, y, g.wide_w - 1, y + height - 1);
    return 1;
}

} // namespace

// A replacement-video frame went out through the CPU-image path, which takes no step of its own:
// without this a step asked for during a movie would wait until the game's own picture returns.
void gl_renderer_note_external_present() { dyn_present_tail(); }

// ---- CPU image, blank and held frames ----

namespace {

void present_draw_image(const uint32_t *pixels, int32_t w, int32_t h, int32_t filtered, int32_t force_4_3,
                        int32_t visible_w)
{
    GlState &g = g_gl;
    PresentState &p = s_pr;
    interp_reset();
    int32_t W = 0, H = 0;
    drawable(W, H);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    clear_black();
    int32_t fw = 0, fh = 0;
    fit_size(W, H, force_4_3, fw, fh);
    int32_t fy = (H - fh) / 2;
    // A short picture keeps the line height of a 240-line frame.
    if (h >= 1 && h <= 191) {
        int32_t l = fh * h / 240;
        l = l < 1 ? 1 : l;
        fy += (fh - l) / 2;
        fh = l;
    }
    const bool cropped = visible_w > 0 && visible_w < w;
    int32_t vw = fw;
    if (cropped) {
        vw = fw * visible_w / w;
        vw = vw < 1 ? 1 : vw;
    }
    const int32_t fx = (W - fw) / 2;
    glViewport(fx, fy, vw, fh);
    const int32_t m = filtered ? p.fmv_filter - 1 : -1;

    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.present_tex);
    if (!(p.skip_upload && w == p.image_w && h == p.image_h) && pixels && w > 0 && h > 0) {
        set_sampling(m < 0 ? GL_NEAREST : GL_LINEAR);
        upload_bgra(pixels, w, h, p.image_w, p.image_h);
        p.uploads++;
    }
    const bool sharp = m >= 1 && m <= 3 && w >= 1 && h >= 1;
    const bool scan = p.scanline_on && h >= 1 && fh >= 1;
    const bool chroma = p.fmv_chroma && p.present_d24;
    use_present_program(sharp ? m : 0, chroma, scan, gamma_applies(p.gamma));
    set_if_i(g.present_uTex, 0);
    set_if(g.present_uGamma, p.gamma);
    if (sharp || chroma)
        set_if2(g.present_uTexSize, float(w), float(h));
    if (sharp)
        set_if2(g.present_uSharpScale, float(vw) / float(w), float(fh) / float(h));
    if (scan) {
        set_if(g.present_uScanlineStrength, p.scanline_strength);
        set_if(g.present_uScanlineLines, float(h));
        set_if(g.present_uScanlineScale, float(fh) / float(h));
    }
    if (cropped)
        set_if4(g.present_uUvRect, 0.5f / float(w), h >= 1 ? 0.5f / float(h) : 0.0f,
                float(visible_w) / float(w) - 0.5f / float(w), h >= 1 ? 1.0f - 0.5f / float(h) : 0.0f);
    else if (w < 1 || h < 1)
        set_if4(g.present_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
    else
        set_if4(g.present_uUvRect, 0.5f / float(w), 0.5f / float(h), 1.0f - 0.5f / float(w), 1.0f - 0.5f / float(h));
    p_glBindVertexArray(g.present_vao);
    if (chroma)
        p.fmv_chroma_frames++;
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    pres_record(2, 0, 0, w, h, fx, fy, vw, fh);
    if (p.external && !p.ext_vsync) {
        g.host->set_swap_interval(1);
        p.ext_vsync = 1;
    }
    hold_capture_drawable();
    swap_counted();
    image_path_done(2);
}

} // namespace

void gl_renderer_present(const uint32_t *pixels, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43,
                         int32_t visible_w)
{
    glr::rth_guard("present");
    if (!have_context())
        return;
    present_draw_image(pixels, width, height, smoothing, aspect_43, visible_w);
}

void gl_renderer_present_cached(const uint32_t *pixels, int32_t width, int32_t height, int32_t filtered,
                                int32_t aspect_43, uint64_t token)
{
    glr::rth_guard("present_cached");
    PresentState &p = s_pr;
    p.skip_upload = token == p.last_token ? 1 : 0;
    p.last_token = token;
    p.external = 1;
    gl_renderer_present(pixels, width, height, filtered, aspect_43, 0);
    p.external = 0;
    p.skip_upload = 0;
}

void gl_renderer_present_blank()
{
    glr::rth_guard("present_blank");
    if (!have_context())
        return;
    interp_reset();
    int32_t W = 0, H = 0;
    drawable(W, H);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    clear_black();
    pres_record(3, 0, 0, 0, 0, 0, 0, W, H);
    hold_capture_drawable();
    swap_counted();
    image_path_done(3);
}

int32_t gl_renderer_present_hold_last()
{
    glr::rth_guard("present_hold_last");
    PresentState &p = s_pr;
    if (!have_context() || !p.hold_kind || !p.hold_tex)
        return 0;
    int32_t W = 0, H = 0;
    drawable(W, H);
    if (W <= 0 || H <= 0)
        return 0;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    clear_black();
    const int32_t tw = p.hold_tw, th = p.hold_th;
    if (p.hold_kind == 1) {
        // A copy of an earlier drawable: letterboxed by its own shape, already gamma-corrected.
        int32_t x = 0, y = 0, w = W, h = H;
        const int64_t a = int64_t(tw) * H, b = int64_t(th) * W;
        if (a < b) {
            w = int32_t(a / th);
            w = w < 1 ? 1 : w;
            x = (W - w) / 2;
        } else if (a > b) {
            h = int32_t(b / tw);
            h = h < 1 ? 1 : h;
            y = (H - h) / 2;
        }
        present_target_quad(p.hold_tex, float(tw), float(th), 0, 0, tw, th, 0, x, y, w, h, 0, 0, 1);
    } else {
        int32_t fw = 0, fh = 0;
        fit_size(W, H, p.hold_force_4_3, fw, fh);
        present_target_quad(p.hold_tex, float(tw), float(th), 0, 0, tw, th, p.hold_linear, (W - fw) / 2, (H - fh) / 2,
                            fw, fh, 1, 1, 1);
        hold_capture_drawable();
    }
    gpu_timeline_note(6, 4, 0);
    swap_counted();
    return 1;
}

// ---- Present settings, probe and ring ----

int gl_renderer_set_fmv_chroma_smoothing(int on)
{
    glr::rth_guard("fmv_chroma");
    s_pr.fmv_chroma = on != 0 ? 1 : 0;
    return s_pr.fmv_chroma;
}

int gl_renderer_fmv_chroma_smoothing() { return s_pr.fmv_chroma; }

uint64_t gl_renderer_fmv_chroma_frames()
{
    glr::rth_guard("fmv_chroma_stats");
    return s_pr.fmv_chroma_frames;
}

void gl_renderer_note_present_depth24(int32_t depth24)
{
    glr::rth_guard("present_d24");
    s_pr.present_d24 = depth24 != 0 ? 1 : 0;
}

void gl_renderer_set_fmv_filter(int32_t filter)
{
    glr::rth_guard("set_fmv_filter");
    if (filter >= 0 && filter <= 3)
        s_pr.fmv_filter = filter;
}

int32_t gl_renderer_get_fmv_filter() { return s_pr.fmv_filter; }

void gl_renderer_set_scanlines(int32_t on, float strength)
{
    glr::rth_guard("set_scanlines");
    s_pr.scanline_on = on != 0 ? 1 : 0;
    // NaN compares false both ways: it ends at 0.
    s_pr.scanline_strength = strength >= 1.0f ? 1.0f : (strength > 0.0f ? strength : 0.0f);
}

int32_t gl_renderer_get_scanlines(float *strength)
{
    if (strength)
        *strength = s_pr.scanline_strength;
    return s_pr.scanline_on;
}

void gl_renderer_set_post_gamma(float gamma)
{
    glr::rth_guard("set_post_gamma");
    PresentState &p = s_pr;
    float v = std::isfinite(gamma) ? gamma : 1.0f;
    v = v < 0.5f ? 0.5f : (v > 3.0f ? 3.0f : v);
    if (std::fabs(v - 1.0f) <= 0.005f)
        v = 1.0f;
    if (v == p.gamma && !std::isnan(p.gamma))
        return;
    p.gamma = v;
    for (uint64_t &w : g_gl.present_dirty)
        w = ~uint64_t(0);
    g_gl.last_present_path = -1;
    p.force_remaining = 2;
    p.hold_kind = 0;
}

float gl_renderer_get_post_gamma() { return s_pr.gamma; }

void gl_renderer_invalidate_present()
{
    glr::rth_guard("invalidate_present");
    PresentState &p = s_pr;
    for (uint64_t &w : g_gl.present_dirty)
        w = ~uint64_t(0);
    g_gl.last_present_path = -1;
    p.force_remaining = 8;
    p.hold_kind = 0;
    interp_reset();
}

uint64_t gl_renderer_pres_total()
{
    glr::rth_guard("pres_total");
    return s_pr.ring_seq;
}

int gl_renderer_pres_get(uint64_t i, GlPresentRecord *out)
{
    glr::rth_guard("pres_get");
    const uint64_t total = s_pr.ring_seq;
    if (!out || i >= total || total - i > uint64_t(kRingSize))
        return 0;
    *out = s_pr.ring[i % kRingSize];
    return 1;
}

void gl_renderer_present_probe_reset()
{
    glr::rth_guard("present_probe_reset");
    s_pr.probe_skip = s_pr.probe_swap = 0;
    g_gl.probe_dirty_marks = 0;
}

void gl_renderer_present_probe_take(uint64_t *skips, uint64_t *swaps, uint64_t *marks, int32_t *force)
{
    glr::rth_guard("present_probe_take");
    if (skips) {
        *skips = s_pr.probe_skip;
        s_pr.probe_skip = 0;
    }
    if (swaps) {
        *swaps = s_pr.probe_swap;
        s_pr.probe_swap = 0;
    }
    if (marks) {
        *marks = g_gl.probe_dirty_marks;
        g_gl.probe_dirty_marks = 0;
    }
    if (force)
        *force = s_pr.force_remaining;
}

int gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    glr::rth_guard("present_rect_dirty");
    if (g_gl.raster_ok != 1)
        return 0;
    return rect_dirty(x, y, w, h) ? 1 : 0;
}

uint64_t gl_renderer_present_uploads() { return s_pr.uploads; }

// ---- What temporal blending uses of the presents ----

namespace glr {

void present_bezel_at(int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h)
{
    present_bezel(W, H, x, y, w, h);
}

void present_record_at(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy, int32_t dw,
                       int32_t dh)
{
    pres_record(path, x, y, w, h, dx, dy, dw, dh);
}

void present_fit(int32_t W, int32_t H, int32_t force_4_3, int32_t *fw, int32_t *fh) { fit_size(W, H, force_4_3, *fw, *fh); }

} // namespace glr

// ---- What render passes read and restore (gl_pass_internal.h) ----

namespace glr {

void present_crop(int32_t out[4])
{
    out[0] = s_pr.crop_dx;
    out[1] = s_pr.crop_dy;
    out[2] = s_pr.crop_w;
    out[3] = s_pr.crop_h;
}

void present_pass_state(int32_t out[5])
{
    out[0] = s_pr.force_remaining;
    out[1] = s_pr.last_dx;
    out[2] = s_pr.last_dy;
    out[3] = s_pr.last_dw;
    out[4] = s_pr.last_dh;
}

void present_pass_state_set(const int32_t in[5])
{
    s_pr.force_remaining = in[0];
    s_pr.last_dx = in[1];
    s_pr.last_dy = in[2];
    s_pr.last_dw = in[3];
    s_pr.last_dh = in[4];
}

} // namespace glr
