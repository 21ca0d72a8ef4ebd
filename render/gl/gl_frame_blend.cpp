// gl_frame_blend: temporal frame blending on the main thread. A present offers its framebuffer to the
// capture; a taken frame is copied GPU to GPU into one of two capture textures, and the interval then
// presents blended frames at the schedule's slots (the clock and schedule come from the host through
// GlBlendHooks) and waits out the guest frame's span. Owns the capture state and counters; the
// capture textures and the blend program are the renderer's (gl_internal.h).
#include "render/gl/gl_frame_blend.h"

#include <cstdio>
#include <cstdlib>

#include "debug/rings.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"

using namespace glr;

namespace {

// One instance holds everything the setters, the capture and the interval share. A capture fills
// the texture indices, sizes and phase range; the interval hands the phases to the schedule and
// the indices to interp_present_pair, which reads back the filter and aspect stored at capture
// time.
struct BlendState {
    const GlBlendHooks *hooks; // null until start-up wires the host's clock and schedule
    // Settings
    int32_t enabled;
    // Target and source are stored as 0 when the requested rates are rejected or blending is
    // switched off; host_hz keeps whatever was passed.
    double target_hz, source_hz, host_hz;
    // hold and blend_mode come from one mode number and are not both 1: mode 1 sets blend_mode,
    // mode 2 sets hold, anything else clears both.
    int32_t blend_mode, hold, suspended, source, diag;
    // Captures
    int32_t valid; // 0, 1 or 2 captures hold a frame
    // Indices into g_gl.interp_tex: cur is the newest capture, prev the one before it. With a
    // single capture both are 0, so a blend mixes that picture with itself.
    uint32_t cur, prev;
    // w and h are the stored capture size; src_w and src_h are the scaled source size before any
    // reduction to the window.
    int32_t w, h, src_w, src_h;
    int32_t source_path = -1;
    int32_t linear, force_4_3;
    int32_t origin_x = -1, origin_y = -1;
    // The part of the blend the next interval covers, passed to schedule_begin; 0 to 1 is the
    // whole step from prev to cur.
    double phase_lo, phase_hi = 1.0;
    GLuint fbo; // for scaled captures
    // Counters
    uint64_t captures, duplicates, swaps;
    // Cleared with the two tick totals by interp_take_plan_accumulators, while captures,
    // duplicates and swaps keep running.
    int32_t intervals;
    uint64_t present_ticks_accum, idle_ticks_accum;
    double present_cost_ema;
    int32_t diag_started;
    uint64_t diag_t0, diag_captures, diag_swaps;
};

// The empty braces zero the members that have no initializer of their own, so blending starts
// disabled, without hooks or captures.
BlendState s_bl{};

bool have_context() { return g_gl.ctx != nullptr && g_gl.raster_ok == 1; }

void drawable(int32_t &w, int32_t &h)
{
    // Both sizes stay 0 without a host or window, which interp_capture takes as no window limit.
    w = h = 0;
    if (g_gl.host && g_gl.win)
        g_gl.host->drawable_size(g_gl.win, &w, &h);
}

// The picture's size inside a W x H drawable at the display aspect (4:3 with force_4_3).
void fit(int32_t W, int32_t H, int32_t force_4_3, int32_t &w, int32_t &h)
{
    int32_t num = 4, den = 3;
    if (!force_4_3)
        gl_renderer_get_display_aspect(&num, &den);
    w = W;
    // Tries full width first and falls back to full height. For 1920x1080 at 4:3 the height would
    // be 1440, too tall, so the result is 1440x1080. Integer division rounds down.
    h = W * den / num;
    if (h > H) {
        h = H;
        w = H * num / den;
    }
}

// Waits until tick t: sleeps until 200 microseconds before it, then spins, so presents land on their
// slots. The wait counts as idle time.
void wait_until(uint64_t t, uint64_t freq)
{
    // Needs hooks to be set and freq to be nonzero, because the remaining time is divided by it;
    // the interval checks both before calling.
    const GlBlendHooks &hk = *s_bl.hooks;
    const uint64_t start = hk.now();
    for (uint64_t now = start; now < t; now = hk.now()) {
        const uint64_t rem_us = (t - now) * 1000000 / freq;
        // With 5000 microseconds left it sleeps 4800 and spins the rest. One sleep is capped at a
        // second, and the clock is read again after it, so a short sleep just leads to another
        // round.
        if (rem_us > 300)
            hk.sleep_us(uint32_t(rem_us - 200 > 1000000 ? 1000000 : rem_us - 200));
    }
    const uint64_t end = hk.now();
    s_bl.idle_ticks_accum += end > start ? end - start : 0;
}

} // namespace

void gl_frame_blend_set_hooks(const GlBlendHooks *hooks)
{
    // The pointer is kept, not a copy, so the table must outlive its use here. It is stored before
    // the reset so that the new schedule is the one cleared.
    s_bl.hooks = hooks;
    interp_reset();
}

void interp_context_reset()
{
    // The framebuffer name is dropped without a delete call, and the next scaled capture generates
    // a fresh one.
    s_bl.fbo = 0;
    interp_reset();
}

// Forgets the captured pair but leaves settings and counters alone. Zeroing w and h makes the next
// accepted capture see changed geometry, which reallocates both textures and restarts the indices
// at 0.
void interp_reset()
{
    BlendState &b = s_bl;
    b.valid = 0;
    b.w = b.h = 0;
    b.src_w = b.src_h = 0;
    b.source_path = -1;
    if (b.hooks) {
        b.hooks->schedule_reset();
        b.hooks->flip_reset();
    }
    b.origin_x = b.origin_y = -1;
    b.phase_lo = 0.0;
    b.phase_hi = 1.0;
}

// ---- Settings ----

void gl_renderer_set_interpolation(int32_t on, double host_hz, double target_hz, double source_hz, int32_t mode)
{
    glr::rth_guard("set_interpolation");
    BlendState &b = s_bl;
    // A target of 0 or less means the host rate, and the result is raised to the source rate if
    // lower: target 30 with source 60 gives 60 presents per second.
    double target = target_hz > 0.0 ? target_hz : host_hz;
    target = source_hz > target ? source_hz : target;
    // Rates outside these limits turn blending off just as on == 0 does.
    const int32_t valid = (on != 0 && source_hz >= 1.0 && source_hz <= 1000.0 && target <= 1000.0) ? 1 : 0;
    const char *e = std::getenv("PSX_GL_INTERP_DIAG");
    // The variable is read again at each call; unset, empty or starting with 0 means no cadence
    // report.
    b.diag = (e && e[0] && e[0] != '0') ? 1 : 0;
    const double new_target = valid ? target : 0.0, new_source = valid ? source_hz : 0.0;
    // Compared with the old values before they are overwritten. Changing just the mode or host
    // rate keeps the captures, so the picture pair survives.
    if (valid != b.enabled || new_source != b.source_hz || new_target != b.target_hz)
        interp_reset();
    b.enabled = valid;
    b.host_hz = host_hz;
    b.target_hz = new_target;
    b.source_hz = new_source;
    b.blend_mode = mode == 1 ? 1 : 0;
    b.hold = mode == 2 ? 1 : 0;
    if (valid) {
        const char *text = b.hold ? "hold, in-between frames from render passes"
                                  : (b.blend_mode ? "change-adaptive blend" : "linear blend");
        std::printf("velmorath: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                    "main thread (%s; no motion vectors)\n",
                    b.target_hz, b.source_hz, text);
    } else {
        std::printf("velmorath: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    }
    std::fflush(stdout);
}

void gl_renderer_set_interpolation_blend(int32_t blend)
{
    glr::rth_guard("set_interpolation_blend");
    // No reset here: the captured pair stays usable and the next present picks up the new mode.
    s_bl.blend_mode = blend == 1 ? 1 : 0;
    s_bl.hold = blend == 2 ? 1 : 0;
}

void gl_renderer_set_interpolation_suspended(int32_t suspended)
{
    const int32_t v = suspended != 0 ? 1 : 0;
    // The host frame says this every frame; while the render thread records, an unchanged value
    // touches nothing, so it does not take the context (a change resets blending, which does).
    if (v == s_bl.suspended && rth_recording())
        return;
    glr::rth_guard("set_interpolation_suspended");
    // Dropping the captures on both edges keeps a resumed blend from mixing in a picture taken
    // before the suspension.
    if (v != s_bl.suspended)
        interp_reset();
    s_bl.suspended = v;
}

void gl_renderer_set_interpolation_source(int source)
{
    glr::rth_guard("set_interpolation_source");
    const int32_t v = source == 1 ? 1 : 0;
    // The two sources set the phase range differently, so a switch starts over with no captures.
    if (v != s_bl.source)
        interp_reset();
    s_bl.source = v;
    if (v && s_bl.enabled) {
        std::printf("velmorath: GL temporal blending follows guest frame flips (flip-aware source)\n");
        std::fflush(stdout);
    }
}

int32_t gl_renderer_interpolation_owns_cadence()
{
    // Turns 0 as well once interp_present_pair has cleared enabled because the blend program
    // failed.
    if (!have_context() || !s_bl.enabled || !s_bl.hooks)
        return 0;
    return s_bl.suspended ? 0 : 1;
}

void gl_renderer_interpolation_source_diag(int32_t *flip_aware, int32_t *cadence, uint64_t *captures,
                                           uint64_t *duplicates)
{
    if (flip_aware)
        *flip_aware = s_bl.source;
    if (cadence)
        *cadence = 0; // the flip tracker is the host's
    if (captures)
        *captures = s_bl.captures;
    if (duplicates)
        *duplicates = s_bl.duplicates;
}

void gl_renderer_interpolation_diag(uint32_t *enabled, uint32_t *suspended, int32_t *valid, double *host_hz,
                                    double *target_hz, uint64_t *swaps)
{
    if (enabled)
        *enabled = uint32_t(s_bl.enabled);
    if (suspended)
        *suspended = uint32_t(s_bl.suspended);
    if (valid)
        *valid = s_bl.valid;
    if (host_hz)
        *host_hz = s_bl.host_hz;
    if (target_hz)
        *target_hz = s_bl.target_hz;
    if (swaps)
        *swaps = s_bl.swaps;
}

// ---- Capture ----

int32_t interp_capture(uint32_t fbo, int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear,
                       int32_t force_4_3, int32_t source_path, int32_t origin_x, int32_t origin_y,
                       int32_t area_changed)
{
    // Returns 1 when the frame is accepted, including a repeat that copies nothing, and 0 when
    // blending cannot take it. It draws nothing to the window; that happens in
    // interp_present_source_interval.
    BlendState &b = s_bl;
    GlState &g = g_gl;
    if (!b.enabled || !b.hooks || !have_context())
        return 0;
    if (height <= 0 || width <= 0 || fbo == 0 || b.suspended)
        return 0;
    // The rectangle arrives in unscaled units: 320x240 at scale 4 reads 1280x960 pixels, with x
    // and y multiplied alike.
    const int32_t s = g.out_scale > 0 ? g.out_scale : 1;
    const int32_t src_w = width * s, src_h = height * s;
    int32_t cap_w = src_w, cap_h = src_h;
    if (g.hiw) {
        // A capture never stores more pixels than the window shows.
        int32_t W = 0, H = 0, w = 0, h = 0;
        drawable(W, H);
        if (W >= 1 && H >= 1) {
            fit(W, H, force_4_3, w, h);
            // Areas are compared in 64 bits. A 1280x960 source in an 800x600 window at 4:3 is
            // stored as 800x600, while a larger window leaves the source size in place.
            if (w > 0 && h > 0 && int64_t(w) * h < int64_t(src_w) * src_h) {
                cap_w = w;
                cap_h = h;
            }
        }
    }
    // A difference in any of these makes the old captures unfit to blend with the new one, so it
    // counts as a new frame and discards them below.
    const bool geometry_changed = cap_w != b.w || cap_h != b.h || src_w != b.src_w || src_h != b.src_h ||
                                  source_path != b.source_path || force_4_3 != b.force_4_3;
    if (b.source == 1) {
        // valid == 0 forces a new frame, so the duplicate path below is reached only when there is
        // already a capture to present.
        const bool new_frame =
            geometry_changed || b.valid == 0 || area_changed || origin_x != b.origin_x || origin_y != b.origin_y;
        b.origin_x = origin_x;
        b.origin_y = origin_y;
        // Runs for repeats too, since the tracker hands back the phase range this interval should
        // cover.
        b.hooks->flip_vblank(new_frame ? 1 : 0, &b.phase_lo, &b.phase_hi);
        if (!new_frame) {
            // The interval continues the blend of the same pair over the next phase range.
            b.duplicates++;
            return 1;
        }
        // A new guest frame: the pass generation drawn ahead for it is promoted at the interval.
        pass_gen_on_new_frame(origin_x, origin_y, source_path, cap_w, cap_h);
    } else {
        // Without flip tracking each accepted call counts as a new guest frame, and its interval
        // spans the whole blend.
        b.phase_lo = 0.0;
        b.phase_hi = 1.0;
    }
    if (geometry_changed) {
        b.valid = 0;
        b.w = cap_w;
        b.h = cap_h;
        b.src_w = src_w;
        b.src_h = src_h;
        b.cur = b.prev = 0;
        // Both textures are reallocated together so that they share one size. Null data leaves
        // their contents undefined, which is why valid drops to 0 first.
        for (int i = 0; i < 2; i++) {
            glBindTexture(GL_TEXTURE_2D, g.interp_tex[i]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cap_w, cap_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The write goes to the texture that can be spared: 0 at first, then the other one, then the
    // older of the pair. Successive captures therefore land in 0, 1, 0, 1, and cur is not
    // overwritten.
    const uint32_t target = b.valid == 1 ? 1 - b.cur : (b.valid == 2 ? b.prev : 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // At equal size the copy reads straight from the bound read framebuffer; a reduced capture
    // needs a blit, because glCopyTexSubImage2D cannot scale.
    if (cap_w == src_w && cap_h == src_h) {
        glBindTexture(GL_TEXTURE_2D, g.interp_tex[target]);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * s, y * s, src_w, src_h);
        glBindTexture(GL_TEXTURE_2D, 0);
    } else {
        if (!b.fbo)
            p_glGenFramebuffers(1, &b.fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, b.fbo);
        p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g.interp_tex[target], 0);
        // The scissor test also clips blits, so a leftover rectangle would cut the capture short.
        glDisable(GL_SCISSOR_TEST);
        p_glBlitFramebuffer(x * s, y * s, x * s + src_w, y * s + src_h, 0, 0, cap_w, cap_h, GL_COLOR_BUFFER_BIT,
                            linear ? GL_LINEAR : GL_NEAREST);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (b.valid) {
        // Must come before cur takes the new target, or the previous picture's index would be
        // lost.
        b.prev = b.cur;
        b.valid = 2;
    } else {
        b.valid = 1;
    }
    b.cur = target;
    // Kept for the present, which filters the capture the same way and fits it to the same aspect.
    b.linear = linear ? 1 : 0;
    b.force_4_3 = force_4_3;
    b.source_path = source_path;
    b.captures++;
    return 1;
}

// ---- Interval and blended present ----

void interp_present_source_interval()
{
    BlendState &b = s_bl;
    if (!b.hooks)
        return;
    const GlBlendHooks &hk = *b.hooks;
    // now is read once: the schedule calls and the diagnostic all work from the interval's start,
    // not from the time after each wait.
    const uint64_t freq = hk.frequency(), now = hk.now();
    // A refusal ends the interval with no present and no wait.
    if (!hk.schedule_begin(now, freq, b.source_hz, b.target_hz, b.phase_lo, b.phase_hi))
        return;
    b.intervals++;
    double next_slot = 0.0, spacing = 0.0, span_start = 0.0, span_end = 0.0;
    // schedule_state is an optional hook; without it, or when it returns 0, the passes are not
    // told the span.
    if (hk.schedule_state && hk.schedule_state(&next_slot, &spacing, &span_start, &span_end))
        pass_gen_on_interval(span_start, span_end);
    uint64_t t = 0;
    float alpha = 0.0f;
    while (hk.schedule_next(now, &t, &alpha)) {
        // A slot of 0 is presented at once, and a zero frequency skips the wait that would divide
        // by it.
        if (t != 0 && freq != 0)
            wait_until(t, freq);
        latency_ring_mark(2);
        // A promoted pass generation shows the in-between images the passes drew.
        if (!pass_gen_present(double(t))) {
            const GLuint *tex = g_gl.interp_tex;
            // Hold replaces the schedule's fraction with 1.0. With nothing captured the call
            // returns 0 and the slot passes without a swap.
            interp_present_pair(tex[b.prev], tex[b.cur], b.hold ? 1.0 : double(alpha), b.blend_mode);
        }
        latency_ring_mark(3);
    }
    const uint64_t end = hk.schedule_end();
    if (end != 0 && freq != 0)
        wait_until(end, freq);
    // The first interval just sets the baseline. Later reports need at least 5 seconds since it:
    // 300 captures over 5 seconds print as 60.00 captures/s. The baseline moves only when a line
    // is printed.
    if (!b.diag_started) {
        b.diag_started = 1;
        b.diag_t0 = now;
        b.diag_captures = b.captures;
        b.diag_swaps = b.swaps;
    } else if (freq != 0 && b.diag && now - b.diag_t0 >= 5 * freq) {
        const double secs = double(now - b.diag_t0) / double(freq);
        std::printf("velmorath: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                    double(b.captures - b.diag_captures) / secs, double(b.swaps - b.diag_swaps) / secs);
        std::fflush(stdout);
        b.diag_t0 = now;
        b.diag_captures = b.captures;
        b.diag_swaps = b.swaps;
    }
}

// Draws one blended picture into the window and swaps, returning 1, or returns 0 with nothing
// drawn. The textures are GL names, not indices; size, filter and aspect come from the latest
// capture.
int32_t interp_present_pair(uint32_t prev_tex, uint32_t curr_tex, double alpha, int32_t mode)
{
    BlendState &b = s_bl;
    const GlState &g = g_gl;
    if (!have_context() || !b.enabled || b.suspended || b.valid == 0 || !b.hooks)
        return 0;
    if (!use_interp_program()) {
        // The plain presents carry on without blending.
        b.enabled = 0;
        std::printf("velmorath: GL temporal frame blending unavailable (blend program failed); blending off\n");
        std::fflush(stdout);
        return 0;
    }
    const uint64_t start = b.hooks->now();
    int32_t W = 0, H = 0, w = 0, h = 0;
    drawable(W, H);
    fit(W, H, b.force_4_3, w, h);
    // Centres the picture: 1440x1080 in a 1920x1080 window starts at x 240, with bars of 240 on
    // each side.
    const int32_t x0 = (W - w) / 2, y0 = (H - h) / 2;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // glClear obeys the scissor test, so it has to be off for the bars to be cleared across the
    // whole window.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (w != W || h != H) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    present_bezel_at(W, H, x0, y0, w, h);
    // Target and viewport are set again after the bezel, so the blend lands in the fitted
    // rectangle whatever that call left bound.
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(x0, y0, w, h);
    const GLint filter = b.linear ? GL_LINEAR : GL_NEAREST;
    const GLuint tex[2] = {prev_tex, curr_tex};
    // Counting down leaves unit 0 active. The previous picture sits on unit 0 and the current one
    // on unit 1, matching the sampler uniforms set below.
    for (int i = 1; i >= 0; i--) {
        p_glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        // The textures have just level 0, and GL's default minifying filter expects mipmaps, so a
        // plain filter must be set for them to be sampled.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    p_glUseProgram(g.interp_prog); // present_bezel_at may have bound another
    auto set_i = [](GLint loc, int32_t v) {
        if (loc >= 0)
            p_glUniform1i(loc, v);
    };
    auto set_f = [](GLint loc, float v) {
        if (loc >= 0)
            p_glUniform1f(loc, v);
    };
    set_i(g.interp_uPrev, 0);
    set_i(g.interp_uCurr, 1);
    set_f(g.interp_uAlpha, float(alpha));
    set_i(g.interp_uBlendMode, mode);
    set_f(g.interp_uGamma, gl_renderer_get_post_gamma());
    if (g.interp_uUvRect >= 0)
        p_glUniform4f(g.interp_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
    float strength = 0.0f;
    // Scanlines follow the source height rather than the stored one, so a reduced capture keeps
    // its line count. A 960 line source shown 1080 high gives a scale of 1.125.
    const bool scan = b.src_h > 0 && gl_renderer_get_scanlines(&strength) && h > 0;
    set_i(g.interp_uScanline, scan ? 1 : 0);
    if (scan) {
        set_f(g.interp_uScanlineStrength, strength);
        set_f(g.interp_uScanlineLines, float(b.src_h));
        set_f(g.interp_uScanlineScale, float(h) / float(b.src_h));
    }
    p_glBindVertexArray(g.present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    present_record_at(4, 0, 0, b.w, b.h, x0, y0, w, h);
    gl_swap_with_osd();
    b.swaps++;
    // Taken after the swap, so any time the swap blocks counts as present cost and not as idle
    // time.
    const uint64_t end = b.hooks->now();
    const uint64_t elapsed = end > start ? end - start : 0;
    b.present_ticks_accum += elapsed;
    // The first sample is used as it is, then each new one weighs a quarter: an average of 1000
    // ticks followed by 2000 becomes 1250.
    b.present_cost_ema =
        b.present_cost_ema <= 0.0 ? double(elapsed) : 0.75 * b.present_cost_ema + 0.25 * double(elapsed);
    return 1;
}

// ---- What render passes read (gl_pass_internal.h) ----

namespace glr {

// Copies the state out, so passes hold a snapshot that later captures do not change. enabled also
// requires hooks here, and an unset source path of -1 reads as 0.
void interp_pass_view(InterpPassView *out)
{
    const BlendState &b = s_bl;
    out->enabled = b.enabled && b.hooks ? 1 : 0;
    out->suspended = b.suspended;
    out->source = b.source;
    out->valid = b.valid;
    out->hold = b.hold;
    out->blend_mode = b.blend_mode;
    out->source_hz = b.source_hz;
    out->w = b.w;
    out->h = b.h;
    out->source_path = b.source_path < 0 ? 0 : b.source_path;
}

void interp_take_plan_accumulators(uint64_t *present_ticks, uint64_t *idle_ticks, int32_t *intervals,
                                   double *present_cost_ema)
{
    // Reads and clears in one step, so each call reports what accumulated since the last. The cost
    // average is not cleared, and all four pointers must be valid.
    BlendState &b = s_bl;
    *present_ticks = b.present_ticks_accum;
    *idle_ticks = b.idle_ticks_accum;
    *intervals = b.intervals;
    *present_cost_ema = b.present_cost_ema;
    b.present_ticks_accum = 0;
    b.idle_ticks_accum = 0;
    b.intervals = 0;
}

int32_t interp_schedule_state(double *next_slot, double *spacing, double *span_start, double *span_end)
{
    const GlBlendHooks *hk = s_bl.hooks;
    // Returns 0 and leaves the outputs untouched when the hook is absent, so callers must check
    // the result before using them.
    return hk && hk->schedule_state ? hk->schedule_state(next_slot, spacing, span_start, span_end) : 0;
}

int32_t interp_schedule_due(uint64_t now, double latest, uint64_t *tick)
{
    const GlBlendHooks *hk = s_bl.hooks;
    // As with the state query, 0 without the hook means tick was not written.
    return hk && hk->schedule_due ? hk->schedule_due(now, latest, tick) : 0;
}

void interp_schedule_consume()
{
    const GlBlendHooks *hk = s_bl.hooks;
    if (hk && hk->schedule_consume)
        hk->schedule_consume();
}

uint64_t interp_now() { return s_bl.hooks ? s_bl.hooks->now() : perf_now(); }

// Falls back to the host's counter before hooks are set, and to 0 with no host either, so check
// for 0 before dividing by it.
uint64_t interp_frequency()
{
    if (s_bl.hooks)
        return s_bl.hooks->frequency();
    return g_gl.host ? g_gl.host->perf_frequency() : 0;
}

} // namespace glr
