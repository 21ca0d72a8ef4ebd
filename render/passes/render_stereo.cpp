// render_stereo: stereo eye pairs and one-shot RGBA captures. Each eye is a render transaction of its
// own (kind 0 or 1) from the identical guest state; the GL renderer stages each eye's picture and the
// pair is published only when both eyes succeeded from the same state, so a failed pair keeps the
// one shown before. Pairs that cost more than their frames allow are shed, every 30th rendered anyway.
// Owns the stereo statistics and the pair-busy flag. Main thread only.
#include "render/passes/render_pass.h"

#include <cstring>

#include "render/passes/render_pass_internal.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

// The PSX CPU clock of 33.8688 MHz expressed per millisecond; it turns guest cycles into the time
// budget a pair is held to.
constexpr double kGuestCyclesPerMs = 33868.8;
constexpr uint32_t kShedRetries = 29;

struct StereoState {
    RenderStereoStats stats;
    int32_t busy;        // a pair or capture is being rendered
    uint32_t shed_retry; // sheds in a row
};
StereoState s_st{{}, 0, 0};

// Carries the caller's draw and user through the transaction's single user pointer and adds the
// eye index. It lives on the loop's stack, so it holds only for the duration of one
// render_transaction call.
struct EyeCall {
    RenderStereoDraw draw;
    void *user;
    int eye;
};

int stereo_eye_draw(CPUState *ctx, void *user, uint32_t)
{
    const EyeCall *c = static_cast<const EyeCall *>(user);
    return c->draw(ctx, c->user, c->eye);
}

// Edges may touch the limit but not pass it: x 704 with w 320 gives 1024 and fits, w 321 does not.
// An empty rectangle is refused.
bool rect_fits(const RenderPassRequest *r)
{
    return r->struct_size >= 16 && r->w != 0 && r->h != 0 && uint32_t(r->x) + r->w <= 1024 && uint32_t(r->y) + r->h <= 512;
}

// Common exit once busy is set: drops the staged eyes, clears busy and returns 0 so callers can
// return it directly. The reason is kept as a pointer, so it must outlive the statistics. last_eye
// must already name the failing eye.
int fail_pair(const char *reason)
{
    RenderStereoStats &st = s_st.stats;
    st.failed++;
    st.last_failure = reason;
    st.last_failed_attempt = st.attempts;
    st.last_failed_eye = st.last_eye;
    st.last_failed_reason = reason;
    st.retained_pair_id = st.last_pair_id;
    rpass::gl().stereo_stage_reset();
    s_st.busy = 0;
    return 0;
}

} // namespace

namespace rpass {

RenderStereoStats &stereo_stats() { return s_st.stats; }

// last_eye is set after the clear because 0 is a real eye index; -1 means no eye was reached.
void stereo_reset_session()
{
    std::memset(&s_st.stats, 0, sizeof s_st.stats);
    s_st.stats.last_eye = -1;
    s_st.busy = 0;
    s_st.shed_retry = 0;
}

} // namespace rpass

int psx_mod_render_stereo(CPUState *ctx, const RenderPassRequest *request, RenderStereoDraw draw, void *user)
{
    // Tested before attempts is raised, so a nested call from inside a draw callback leaves the
    // running pair's counters and last_eye alone.
    if (s_st.busy)
        return 0;
    RenderStereoStats &st = s_st.stats;
    st.attempts++;
    st.last_eye = -1;
    if (!request || !ctx || !draw || !rect_fits(request) || request->param < 1 || request->param > 8) {
        st.refused++;
        st.last_failure = "arguments";
        return 0;
    }
    if (rpass::transaction_status(1) != kPassMayRun) {
        st.refused++;
        st.last_failure = "status";
        return 0;
    }
    // The budget is 80% of param vblank periods. With 564480 cycles per vblank and param 2, that
    // is 33.33 ms * 0.8 = 26.67 ms.
    const double allowed_ms = double(g_psx_vblank_cycles) * double(request->param) / kGuestCyclesPerMs * 0.8;
    if (st.avg_pair_ms > allowed_ms) {
        // A shed pair does not update avg_pair_ms, so without a forced retry a high average could
        // never come down. Sheds 1 to 29 return here; the next call makes the counter 30 and falls
        // through to render.
        if (++s_st.shed_retry <= kShedRetries) {
            st.shed++;
            return 0;
        }
    }
    s_st.shed_retry = 0;

    // Flush before sampling: cycles added to the count later would make it differ from the
    // checkpoint and fail the pair.
    rpass::flush_pending_cycles();
    const uint64_t cycle = psx_cycle_count, stores = g_guest_store_count;
    RenderPassStats &ps = rpass::stats();
    const uint64_t mismatches = ps.verify_mismatch, aborted = ps.aborted;
    // Cleared so that a non-null value after a failed transaction belongs to this pair and not to
    // an earlier one.
    st.last_failure = nullptr;
    std::memset(st.eye_cycles, 0, sizeof st.eye_cycles);
    std::memset(st.eye_hashes, 0, sizeof st.eye_hashes);
    const RenderPassGlPort &gl = rpass::gl();
    gl.stereo_stage_reset();
    s_st.busy = 1;
    rpass::plan_serial_next();
    const uint64_t t0 = gl.perf_ticks();

    for (int eye = 0; eye < 2; ++eye) {
        st.last_eye = eye;
        // Checked before each eye, so the second eye is not drawn if the first left the cycle or
        // store count changed.
        if (psx_cycle_count != cycle || g_guest_store_count != stores)
            return fail_pair("checkpoint_changed");
        EyeCall call{draw, user, eye};
        const RenderPassRequest r{16, 0, request->x, request->y, request->w, request->h};
        if (rpass::render_transaction(ctx, &r, stereo_eye_draw, &call, eye))
            continue;
        if (st.last_failure)
            return fail_pair(st.last_failure); // "eye_capture" or "restore_verify" from the transaction
        // The aborted counter is cumulative; a change since the sample above tells an abort from a
        // refusal.
        return fail_pair(ps.aborted != aborted ? "eye_abort" : "eye_refused_or_discarded");
    }
    if (ps.verify_mismatch != mismatches || st.eye_cycles[0] != st.eye_cycles[1] ||
        (rpass::render_pass_verify_enabled() && st.eye_hashes[0] != st.eye_hashes[1]))
        return fail_pair("eye_checkpoint_mismatch");
    const uint64_t t1 = gl.perf_ticks();
    const uint64_t freq = gl.perf_frequency();
    st.last_pair_ms = freq ? double(t1 - t0) * 1000.0 / double(freq) : 0.0;
    // The first timed pair seeds the average, later ones weigh a tenth: average 10 ms and a 20 ms
    // pair give 11 ms. It is updated before publishing, so a pair that fails to publish still
    // counts as cost.
    st.avg_pair_ms = st.avg_pair_ms > 0.0 ? 0.9 * st.avg_pair_ms + 0.1 * st.last_pair_ms : st.last_pair_ms;
    if (!gl.stereo_publish(st.attempts, cycle, st.eye_view))
        return fail_pair("pair_publish");
    st.pairs++;
    // Pair ids are attempt numbers, so they rise but skip the attempts that were refused, shed or
    // failed.
    st.last_pair_id = st.attempts;
    st.last_guest_cycle = cycle;
    s_st.busy = 0;
    return 1;
}

int psx_mod_render_capture_rgba(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user,
                                uint8_t *rgba, uint64_t size)
{
    if (!ctx || !request || !draw || !rgba || s_st.busy || !rect_fits(request) ||
        size < uint64_t(request->w) * request->h * 4 || rpass::transaction_status(1) != kPassMayRun)
        return 0;
    rpass::flush_pending_cycles();
    s_st.busy = 1;
    rpass::plan_serial_next();
    const RenderPassGlPort &gl = rpass::gl();
    gl.stereo_stage_reset();
    const RenderPassRequest r{16, 0, request->x, request->y, request->w, request->h};
    int ok = rpass::render_transaction(ctx, &r, draw, user, 0);
    // Captures use eye 0's stage, and the readback has to come before the reset below discards it.
    if (ok)
        ok = gl.stereo_stage_readback(0, request->w, request->h, rgba) ? 1 : 0;
    gl.stereo_stage_reset();
    s_st.busy = 0;
    return ok;
}

int32_t psx_mod_render_stereo_status() { return s_st.busy ? kPassBusy : rpass::transaction_status(1); }

int psx_mod_set_stereo_presentation(uint32_t mode)
{
    if (mode > 1)
        return 0;
    return rpass::gl().stereo_set_presentation(mode);
}

void render_stereo_get_stats(RenderStereoStats *out)
{
    if (out)
        *out = s_st.stats;
}

int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t vblank_cycles)
{
    // The first test guards the unsigned subtraction, which would wrap for a pair newer than now.
    // At 564480 cycles per vblank a pair stays fresh for 13547520 cycles, the last one included.
    return now >= pair_cycle && now - pair_cycle <= 24 * vblank_cycles ? 1 : 0;
}
