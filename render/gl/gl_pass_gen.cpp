// gl_pass_gen: pass generations. The pictures the passes of one plan draw form a generation: the real
// frame (image 0) and up to 16 in-between images sorted by phase, in one of three slots. Temporal
// blending promotes a generation when the game flips to the frame it belongs to and then presents,
// for every host present, the two images around the present time. Also the GL planner (how many
// passes the spare time affords, from the learned cost of one) and the dumps of promoted generations
// into the debug output folder. Owns the slots, their textures, the cost model and the counters. The
// thread that holds the context only.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_pass_internal.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_abi.h"

namespace glr {

namespace {

// Image 0 plus 16 in-between images. pass_gen_add tests the count against 16 as a literal, so the
// two must change together.
constexpr uint32_t kImages = 17;
constexpr int32_t kSlots = 3;

// A slot is valid and not promoted from its begin until a flip selects it, valid and promoted
// while it is shown, and not valid once dropped. The texture names here are borrowed: SlotTextures
// owns them and is where they are deleted.
struct PassGenSlot {
    int32_t valid, promoted;
    uint64_t order;       // stamp of the open; older is smaller
    uint64_t guest_cycle; // guest cycle counter at the open
    PassCaptureArea area; // what each image holds
    int32_t x, y, w, h;   // the pass rectangle
    int32_t requested_w, requested_h;
    uint32_t count;
    uint32_t alpha[kImages]; // ascending; image 0 (alpha 0) is the real frame
    GLuint tex[kImages];     // the image of each alpha
    uint32_t period;         // source frames the generation spans
    // The global flag as it stood at the open. Changing the flag later leaves this generation
    // alone.
    uint32_t flip_shown;
    double base, duration;   // ticks, set at promotion
};

// Kept apart from the slot record so that the textures outlive it: reopening a slot clears the
// record and reuses whatever was allocated at the same size. Entries 0 to n - 1 are live and share
// one size.
struct SlotTextures {
    GLuint tex[kImages]; // the slot's textures, in no order (the slot record orders them)
    uint32_t n;
    int32_t w, h;
};

struct GenState {
    PassGenSlot slot[kSlots];
    SlotTextures textures[kSlots];
    // Starts away from cur, which is 0.
    int32_t write_slot = 1; // the slot the next generation opens in
    int32_t cur;        // the slot being presented
    int32_t promote = -1; // chosen at the last new frame, -1 none
    uint64_t order;
    int32_t flip_shown;
    RenderPassGlDiag counters;
    char dump_dir[400];
    int32_t dump_left;
    uint64_t dump_serial;
    RenderPassCostModel cost;
    int32_t cost_w, cost_h; // the capture size the model was measured at
    uint64_t pass_ticks;    // since the last plan
    RenderPassPlanDiag plan;
};

constinit GenState s_gen{};

// Bit i stands for slot i: with slots 0 and 2 valid the mask is 1 + 4 = 5.
uint32_t all_slots_mask_valid()
{
    uint32_t m = 0;
    for (int32_t i = 0; i < kSlots; ++i)
        if (s_gen.slot[i].valid)
            m |= 1u << i;
    return m;
}

// Stamps of invalid slots are copied too, so they mean something only together with a slot mask.
void slot_stamps(uint64_t stamps[kSlots])
{
    for (int32_t i = 0; i < kSlots; ++i)
        stamps[i] = s_gen.slot[i].order;
}

// The slot's images as RGB rows, top row first, written as PNGs into the dump folder.
void dump_generation(const PassGenSlot &sl)
{
    GenState &g = s_gen;
    const int32_t w = sl.requested_w, h = sl.requested_h;
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(w) * size_t(h) * 3);
    } catch (...) {
        return; // no memory for the dump: skipped
    }
    // RGB rows are 3 * w bytes. With the default alignment of 4, a width of 5 would be stored as
    // 16 bytes instead of 15, skewing the picture and running past the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (uint32_t i = 0; i < sl.count; ++i) {
        glBindTexture(GL_TEXTURE_2D, sl.tex[i]);
        // Texture rows run as VRAM rows, top first, as a picture file does.
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        char leaf[64];
        // Serial 3, image 1 and alpha 32768 give /g003_01_a32768.png. The image number comes
        // before the alpha, so names sort in phase order.
        std::snprintf(leaf, sizeof leaf, "/g%03llu_%02u_a%05u.png", (unsigned long long)g.dump_serial, i,
                      sl.alpha[i]);
        const std::string name = std::string(g.dump_dir) + leaf;
        std::filesystem::path out;
        std::string err;
        if (!debug_server_write_png(name.c_str(), rgb.data(), uint32_t(w), uint32_t(h), out, err))
            std::fprintf(stderr, "velmorath: render pass dump: %s\n", err.c_str());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // A picture that fails to write still uses up one armed dump, while the early return for lack
    // of memory uses none.
    g.dump_serial++;
    g.dump_left--;
}

} // namespace

// Copies on the GPU from framebuffer to texture. The copy allocates nothing, so the texture must
// already have storage large enough for the scaled area. When no wide surface has base column a.x,
// the texture keeps its old contents.
void pass_capture_into(GLuint texture, const PassCaptureArea &a)
{
    GlState &g = g_gl;
    // The copy reads the surface directly, so queued work has to reach it first.
    hiw_flush_queue();
    GLuint src = g.hr_fbo;
    int32_t sx, sy, w, h;
    if (a.wide) {
        const GLuint wide = pass_wide_fbo_for(a.x);
        if (!wide)
            return;
        // The framebuffer's index is needed because each wide surface can have a scale of its own.
        int32_t slot = 0;
        for (int32_t i = 0; i < 4; ++i)
            if (g.wide_fbo[i] == wide)
                slot = i;
        // The fast path leaves the 4:3 centre to the present: bring it into the wide surface first.
        if (wide_centre_only())
            wide_blit_center(wide, a.x);
        // A slot without a positive scale uses the scale of the high-resolution surface. The copy
        // then spans the surface's full width and a.w is not used: with S = 4, wide_w = 400, a.y =
        // 8 and a.h = 224 it starts at row 32 and is 1600 x 896.
        const int32_t S = wide_slot_scale(slot) > 0 ? wide_slot_scale(slot) : g.hr_scale;
        src = wide;
        sx = 0;
        sy = S * a.y;
        w = S * g.wide_w;
        h = S * a.h;
    } else {
        const int32_t s = g.hr_scale;
        sx = s * a.x;
        sy = s * a.y;
        w = s * a.w;
        h = s * a.h;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    glBindTexture(GL_TEXTURE_2D, texture);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sx, sy, w, h);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// Grows the slot's textures to at least n and keeps any surplus. The limit is the smaller of the
// record's array size and what render_pass_image_limit allows at this size.
int32_t pass_gen_reserve(int32_t slot, uint32_t n, int32_t w, int32_t h)
{
    RenderPassBeginDiag &d = pass_begin_diag_record();
    SlotTextures &t = s_gen.textures[slot];
    if (n > kImages || n > render_pass_image_limit(w, h)) {
        d.resource = "generation_slot_cap";
        return 0;
    }
    // All textures of a slot have one size, so a new size drops the whole set. Without a context
    // the names are only forgotten.
    if (t.w != w || t.h != h) {
        if (g_gl.ctx && t.n)
            glDeleteTextures(GLsizei(t.n), t.tex);
        std::memset(t.tex, 0, sizeof t.tex);
        t.n = 0;
        t.w = w;
        t.h = h;
        s_gen.slot[slot].count = 0; // its images went with the textures
    }
    while (t.n < n) {
        // Reading the error also clears it, so an error left by earlier calls is recorded apart
        // from one raised by this allocation.
        d.gl_error_before = glGetError();
        d.resource = "generation_texture";
        GLuint tex = 0;
        glGenTextures(1, &tex);
        if (!tex) {
            d.gl_error = glGetError();
            return 0;
        }
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Only storage is made here; the contents are undefined until a capture fills them.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        d.gl_error = glGetError();
        t.tex[t.n++] = tex;
        pass_count_allocation();
        if (d.gl_error != GL_NO_ERROR)
            return 0;
    }
    return 1;
}

int32_t pass_gen_write_slot() { return s_gen.write_slot; }

// Besides filling the diagnostics, this is where the write slot is chosen. It must therefore run
// before pass_gen_begin, which takes write_slot as it finds it. Eyes (kind 1) and passes that join
// an open generation leave the choice alone.
void pass_gen_note_slot(int32_t open_generation, int32_t kind, RenderPassBeginDiag &d)
{
    GenState &g = s_gen;
    if (open_generation && kind != 1) {
        uint64_t stamps[kSlots];
        slot_stamps(stamps);
        const int32_t chosen = render_pass_generation_write(g.cur, all_slots_mask_valid(), stamps, kSlots);
        if (chosen >= 0)
            g.write_slot = chosen;
    }
    const PassGenSlot &sl = g.slot[g.write_slot];
    d.generation = g.write_slot;
    d.valid = sl.valid;
    d.promoted = sl.promoted;
    d.generation_rect[0] = sl.x;
    d.generation_rect[1] = sl.y;
    d.generation_rect[2] = sl.w;
    d.generation_rect[3] = sl.h;
}

// With open_generation 0 nothing is captured or changed: the pass may only join a generation that
// is valid, not yet promoted and has exactly the same rectangle. Otherwise the slot's old record
// is replaced and the picture now in the surface becomes image 0.
const char *pass_gen_begin(int32_t open_generation, uint32_t period, int32_t x, int32_t y, int32_t w, int32_t h,
                           const PassCaptureArea &area, int32_t requested_w, int32_t requested_h)
{
    GenState &g = s_gen;
    const int32_t i = g.write_slot;
    PassGenSlot &sl = g.slot[i];
    if (!open_generation)
        return sl.valid && !sl.promoted && sl.x == x && sl.y == y && sl.w == w && sl.h == h ? nullptr
                                                                                             : "generation_state";
    InterpPassView iv{};
    interp_pass_view(&iv);
    // pass_gen_present compares the same sizes, so a generation captured at any other size could
    // not be shown.
    if (requested_w != iv.w || requested_h != iv.h)
        return "capture_size";
    if (!pass_gen_reserve(i, 1, requested_w, requested_h))
        return "generation_reserve";
    // Cleared only after the reserve succeeded. The textures are held outside the record and
    // survive this.
    sl = PassGenSlot{};
    sl.order = ++g.order;
    sl.guest_cycle = psx_cycle_count;
    sl.area = area;
    sl.x = x;
    sl.y = y;
    sl.w = w;
    sl.h = h;
    sl.requested_w = requested_w;
    sl.requested_h = requested_h;
    // A period of 0 would make both the age limit and the presented duration zero.
    sl.period = period ? period : 1;
    sl.flip_shown = uint32_t(g.flip_shown);
    sl.tex[0] = g.textures[i].tex[0];
    pass_capture_into(sl.tex[0], area);
    sl.alpha[0] = 0;
    sl.count = 1;
    sl.valid = 1;
    return nullptr;
}

// Captures into the next unused texture, then inserts it by alpha. Only the record's entries move;
// no pixels are copied again.
void pass_gen_add(uint32_t alpha)
{
    GenState &g = s_gen;
    const int32_t i = g.write_slot;
    PassGenSlot &sl = g.slot[i];
    if (!sl.valid || sl.promoted || sl.count > 16)
        return;
    const uint32_t n = sl.count;
    if (n >= render_pass_image_limit(sl.requested_w, sl.requested_h) ||
        !pass_gen_reserve(i, n + 1, sl.requested_w, sl.requested_h))
        return;
    // The slot's textures not yet holding an image: the one after the last used.
    const GLuint tex = g.textures[i].tex[n];
    pass_capture_into(tex, sl.area);
    // Starting at 1 keeps the real frame first, and equal alphas stay in order of arrival. Adding
    // 32768 to 0, 16384, 49152 stops at position 2, moves 49152 to position 3 and gives 0, 16384,
    // 32768, 49152.
    uint32_t pos = 1;
    while (pos < n && sl.alpha[pos] <= alpha)
        ++pos;
    for (uint32_t k = n; k > pos; --k) {
        sl.alpha[k] = sl.alpha[k - 1];
        sl.tex[k] = sl.tex[k - 1];
    }
    sl.alpha[pos] = alpha;
    sl.tex[pos] = tex;
    sl.count = n + 1;
}

// Only selects: the chosen slot waits in g.promote until pass_gen_on_interval supplies the time
// span it is to cover.
void pass_gen_on_new_frame(int32_t origin_x, int32_t origin_y, int32_t path, int32_t w, int32_t h)
{
    GenState &g = s_gen;
    uint32_t mask = 0;
    for (int32_t i = 0; i < kSlots; ++i) {
        PassGenSlot &sl = g.slot[i];
        if (!sl.valid || sl.promoted)
            continue;
        // Four times the generation's span, taking a source frame as one vblank: period 2 allows 8
        // vblanks. A cycle counter lower than at the open also drops the slot, and testing that
        // first keeps the unsigned subtraction from wrapping.
        const uint64_t limit = uint64_t(sl.period) * g_psx_vblank_cycles * 4;
        if (psx_cycle_count < sl.guest_cycle || psx_cycle_count - sl.guest_cycle > limit) {
            sl.valid = 0;
            continue;
        }
        if (render_pass_gen_flip_matches(sl.flip_shown, sl.area.x, sl.area.y, sl.area.wide, sl.requested_w,
                                         sl.requested_h, origin_x, origin_y, path, w, h))
            mask |= 1u << i;
    }
    uint64_t stamps[kSlots];
    slot_stamps(stamps);
    g.promote = render_pass_generation_oldest(mask, stamps, kSlots);
    // No generation belongs to this flip, so the one on show is stale. Dropping it makes
    // pass_gen_present return 0 and leaves the presents to temporal blending.
    if (g.promote < 0) {
        PassGenSlot &cur = g.slot[g.cur];
        if (cur.valid)
            g.counters.unmatched_flips++;
        cur.valid = 0;
        cur.promoted = 0;
    }
}

void pass_gen_on_interval(double span_start, double span_end)
{
    GenState &g = s_gen;
    if (g.promote < 0)
        return;
    g.slot[g.cur].valid = 0;
    g.slot[g.cur].promoted = 0;
    g.cur = g.promote;
    g.promote = -1;
    PassGenSlot &sl = g.slot[g.cur];
    sl.promoted = 1;
    sl.base = span_start;
    // With period 2 and a span from 100 to 150 the duration is 100, so a present at tick 125 falls
    // at position 0.25.
    sl.duration = double(sl.period) * (span_end - span_start);
    // Unless the passes drew while the other buffer was shown, the real frame is the one just drawn.
    if (sl.flip_shown == 0)
        pass_capture_into(sl.tex[0], sl.area);
    g.counters.promotions++;
    // Done last, because image 0 may just have been captured again.
    if (g.dump_left > 0)
        dump_generation(sl);
}

int32_t pass_gen_present(double tick)
{
    GenState &g = s_gen;
    PassGenSlot &sl = g.slot[g.cur];
    InterpPassView iv{};
    interp_pass_view(&iv);
    // The source path or size can change after promotion, and the images would no longer fit the
    // present. The negated comparison also rejects a duration that is not a number.
    if (!sl.valid || !sl.promoted || !(sl.duration > 0.0) || sl.area.wide != iv.source_path ||
        sl.requested_w != iv.w || sl.requested_h != iv.h)
        return 0;
    const double position = (tick - sl.base) / sl.duration;
    uint32_t lo = 0, hi = 0;
    double f = 0.0;
    // Once no image fits the position, the slot is dropped, so later presents return early and the
    // expiry is counted once.
    if (!render_pass_gen_select_mode(sl.alpha, sl.count, position, iv.hold, &lo, &hi, &f)) {
        sl.valid = 0;
        g.counters.expired++;
        return 0;
    }
    if (!interp_present_pair(sl.tex[lo], sl.tex[hi], f, iv.blend_mode))
        return 0;
    g.counters.pass_presents++;
    if (lo != hi)
        g.counters.blended_presents++;
    // Allows 1/64 of the duration as slack: for 6400 ticks, a present counts as late after tick
    // 6500.
    if (position > 65.0 / 64.0)
        g.counters.late_presents++;
    return 1;
}

// Counters, the cost model and the flip flag survive a release; only what depends on the textures
// is reset.
void pass_gen_release(bool have_context)
{
    GenState &g = s_gen;
    for (SlotTextures &t : g.textures) {
        if (have_context && t.n)
            glDeleteTextures(GLsizei(t.n), t.tex);
        t = SlotTextures{};
    }
    for (PassGenSlot &sl : g.slot)
        sl = PassGenSlot{};
    g.promote = -1;
}

} // namespace glr

using namespace glr;

int32_t gl_renderer_pass_plan(uint32_t window, uint32_t lead, int32_t *phases, uint32_t capacity, uint32_t *wanted_out)
{
    rth_guard("pass_plan");
    GenState &g = s_gen;
    uint32_t wanted = 0;
    if (wanted_out)
        *wanted_out = 0;
    uint64_t present_last = 0, idle_last = 0;
    int32_t intervals = 0;
    double present_avg = 0.0;
    // Taken before any early return, as is pass_ticks below, so that a call that plans nothing
    // does not leave its ticks for the next plan.
    interp_take_plan_accumulators(&present_last, &idle_last, &intervals, &present_avg);
    const uint64_t pass_last = g.pass_ticks;
    g.pass_ticks = 0;
    double next_slot = 0.0, spacing = 0.0, span_start = 0.0, span_end = 0.0;
    const bool scheduled = interp_schedule_state(&next_slot, &spacing, &span_start, &span_end) != 0;
    InterpPassView iv{};
    interp_pass_view(&iv);
    if (capacity == 0 || !phases || !gl_renderer_pass_ready() || intervals <= 0 || !scheduled || !(spacing > 0.0) ||
        !(span_end > 0.0) || !(iv.source_hz > 0.0))
        return 0;
    const double share = render_pass_budget_share();
    const uint32_t m = render_pass_image_limit(iv.w, iv.h);
    // The limit includes the real frame, so a limit of 1 leaves no room for an in-between image;
    // max_phases below is m - 1 for the same reason.
    if (m <= 1)
        return 0;
    const double freq = double(interp_frequency());
    // Ticks per source frame. At 10,000,000 ticks a second and 50 Hz this is 200,000; lead 1 and
    // window 2 then give a window starting 200,000 ticks after the span's end and lasting 400,000.
    const double S = freq / iv.source_hz;
    RenderPassPlanInput in{};
    in.next_present = next_slot;
    in.present_interval = spacing;
    in.window_start = span_end + double(lead) * S;
    in.window_length = double(window) * S;
    const bool model_here = g.cost_w == iv.w && g.cost_h == iv.h;
    // A cost measured at another capture size does not apply, so 0 is passed, as in the replan of
    // a cold model below.
    in.pass_cost = model_here ? render_pass_cost_estimate(&g.cost) : 0.0;
    // Time spent presenting and idling counts as available, less a reserve of two average
    // presents. Present 3, idle 10 and average 2 leave 13 - 4 = 9; a negative result becomes 0.
    double spare = double(present_last) + double(idle_last) - 2.0 * present_avg;
    spare = spare > 0.0 ? spare : 0.0;
    in.budget = render_pass_budget(spare, double(pass_last), in.window_length, share);
    in.max_phases = capacity < m - 1 ? capacity : m - 1;
    int32_t planned = render_pass_plan_phases(&in, phases, &wanted);
    // The order of the tests matters: the model is told of a plan only when phases were wanted and
    // it was measured at this size.
    if (wanted > 0 && model_here && render_pass_cost_note_plan(&g.cost)) {
        // The model went cold: one pass measures the cost again.
        g.counters.cost_rewarms++;
        in.pass_cost = 0.0;
        planned = render_pass_plan_phases(&in, phases, nullptr);
    }
    RenderPassPlanDiag &d = g.plan;
    const double ms = freq > 0.0 ? 1000.0 / freq : 0.0;
    d.plans++;
    d.frame = s_frame_count;
    d.idle_ms = double(idle_last) * ms;
    d.present_ms = double(present_last) * ms;
    d.prior_pass_ms = double(pass_last) * ms;
    d.present_reserve_ms = 2.0 * present_avg * ms;
    d.spare_ms = spare * ms;
    d.frame_ms = in.window_length * ms;
    d.cost_ms = in.pass_cost * ms;
    d.budget_ms = in.budget * ms;
    d.wanted = wanted;
    d.planned = uint32_t(planned);
    if (wanted > 0 && planned == 0 && !(in.budget > 0.0))
        d.zero_credit_refusals++;
    if (wanted_out)
        *wanted_out = wanted;
    return planned;
}

void gl_renderer_pass_plan_diag(RenderPassPlanDiag *out)
{
    if (out)
        *out = s_gen.plan;
}

// Feeds three accounts: the cost model, the tick sum the next plan takes as prior pass time, and
// dynamic resolution. A new capture size starts the model afresh.
void gl_renderer_pass_note_cost(uint64_t ticks)
{
    GenState &g = s_gen;
    InterpPassView iv{};
    interp_pass_view(&iv);
    if (g.cost_w != iv.w || g.cost_h != iv.h) {
        g.cost = RenderPassCostModel{};
        g.cost_w = iv.w;
        g.cost_h = iv.h;
    }
    // The sample is flagged when GL objects were made since the begin, as allocation adds time
    // that a repeated pass does not have.
    render_pass_cost_add(&g.cost, double(ticks), pass_allocations() != pass_allocations_at_begin());
    g.pass_ticks += ticks;
    dyn_note_pass(ticks);
}

void gl_renderer_pass_service_presents()
{
    rth_guard("pass_service_presents");
    // Presenting is held back while a transaction is active, since the renderer is then set up for
    // the pass.
    if (!gl_renderer_pass_ready() || pass_active_rect().active)
        return;
    InterpPassView iv{};
    interp_pass_view(&iv);
    const double period = iv.source_hz > 0.0 ? double(interp_frequency()) / iv.source_hz : 0.0;
    for (;;) {
        double next_slot = 0.0, spacing = 0.0, span_start = 0.0, span_end = 0.0;
        if (!interp_schedule_state(&next_slot, &spacing, &span_start, &span_end))
            return;
        uint64_t tick = 0;
        // Looks at most one source frame past the current span; with no known source rate the
        // limit is the span's end.
        if (!interp_schedule_due(interp_now(), span_end + period, &tick))
            return;
        latency_ring_mark(2);
        const int32_t presented = pass_gen_present(double(tick));
        latency_ring_mark(3);
        // The slot is not consumed, so it stays due for the ordinary present.
        if (!presented)
            return;
        // This is what moves the loop on: without it the same slot would be found due again.
        interp_schedule_consume();
        s_gen.counters.early_presents++;
    }
}

void gl_renderer_pass_diag(RenderPassGlDiag *out)
{
    if (!out)
        return;
    const GenState &g = s_gen;
    *out = g.counters;
    const uint64_t freq = interp_frequency();
    out->cost_us = freq ? uint64_t(render_pass_cost_estimate(&g.cost) * 1e6 / double(freq)) : 0;
    out->frame_images = g.slot[g.cur].count;
}

uint32_t gl_renderer_pass_image_textures(uint64_t *bytes)
{
    uint32_t n = 0;
    uint64_t b = 0;
    for (const SlotTextures &t : s_gen.textures) {
        n += t.n;
        // Four bytes a texel for RGBA8: a 1280 x 960 texture counts 4,915,200. The factors are
        // widened first so the product cannot overflow 32 bits.
        b += uint64_t(t.n) * uint64_t(t.w) * uint64_t(t.h) * 4;
    }
    if (bytes)
        *bytes = b;
    return n;
}

// Applies to generations opened from now on, as each slot keeps the value from its open.
int32_t gl_renderer_pass_set_flip_shown(int32_t on)
{
    s_gen.flip_shown = on ? 1 : 0;
    return s_gen.flip_shown;
}

int32_t gl_renderer_pass_dump_arm(const char *folder, int32_t count)
{
    GenState &g = s_gen;
    // Disarms first, so a refused call also stops a dump armed earlier. The serial is left
    // running, so arming the same folder again continues the numbering.
    g.dump_left = 0;
    g.dump_dir[0] = 0;
    if (!folder || !folder[0] || count <= 0 || std::strlen(folder) >= sizeof g.dump_dir)
        return 0;
    std::filesystem::path out;
    std::string err;
    // The folder is a client's name: it must stay inside the debug output folder.
    if (!debug_server_output_path(folder, out, err)) {
        std::fprintf(stderr, "velmorath: render pass dump refused: %s\n", err.c_str());
        return 0;
    }
    // The client's relative name is kept, not the resolved path, because dump_generation hands the
    // PNG writer a name built from it.
    std::snprintf(g.dump_dir, sizeof g.dump_dir, "%s", folder);
    g.dump_left = count;
    return count;
}
