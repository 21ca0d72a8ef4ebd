// render_pass_plan: how many passes run for a presented frame and at which phases. The phases are the
// host presents that fall inside the planning window, as Q16 fractions of it, cut to what the frame's
// spare time affords at the learned cost of one pass; the cost model takes the median of three samples
// and then a moving average, and learns again when it has not been fed for a while. Also the pure
// selections the generation present uses (the two images around a present time, the slot to write or
// promote) and the mod-facing planner. Pure functions apart from the mod entry points; main thread.
#include "render/passes/render_pass.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/passes/render_pass_internal.h"

namespace {

constexpr uint32_t kMaxPhases = 16;
constexpr uint32_t kMaxCandidates = 64;
constexpr uint32_t kGenImages = 17;
constexpr uint32_t kDefaultRewarm = 30;

// A present this close to the window's start shows the real frame; it needs no pass.
constexpr double kMinPhase = 1.0 / 64.0;
// A present whose phase rounds to a whole window is the next window's first (the window's end); the
// sums of present intervals fall a rounding error short of it when presents and frames are in step.
constexpr double kMaxPhase = 1.0 - 0.5 / 65536.0;

uint32_t q16(double f)
{
    const double v = std::floor(f * 65536.0 + 0.5);
    return uint32_t(v < 1.0 ? 1.0 : (v > 65535.0 ? 65535.0 : v));
}

struct PlanState {
    int32_t budget_percent; // -1 until PSX_RENDER_PASS_BUDGET is read
};
PlanState s_plan{-1};

} // namespace

int32_t render_pass_plan_phases(const RenderPassPlanInput *in, int32_t *phases, uint32_t *candidates)
{
    if (candidates)
        *candidates = 0;
    if (!in || !phases || in->max_phases == 0)
        return 0;
    if (!std::isfinite(in->window_length) || !std::isfinite(in->present_interval) || !std::isfinite(in->next_present) ||
        !std::isfinite(in->window_start) || in->window_length <= 0.0 || in->present_interval <= 0.0)
        return 0;
    const double end = in->window_start + in->window_length;
    double t = in->next_present;
    if (t <= in->window_start)
        t += (std::floor((in->window_start - t) / in->present_interval) + 1.0) * in->present_interval;
    if (t >= end)
        return 0;
    double found[kMaxCandidates];
    uint32_t i = 0;
    for (; t < end && i < kMaxCandidates; t += in->present_interval) {
        const double f = (t - in->window_start) / in->window_length;
        if (f >= kMaxPhase)
            break;
        if (f >= kMinPhase)
            found[i++] = f;
    }
    if (i == 0)
        return 0;
    if (candidates)
        *candidates = i;
    uint32_t n = i < in->max_phases ? i : in->max_phases;
    n = n < kMaxPhases ? n : kMaxPhases;
    if (in->budget >= 0.0) {
        double affordable;
        if (in->pass_cost > 0.0)
            affordable = std::floor(in->budget / in->pass_cost);
        else
            affordable = in->budget > 0.0 ? 1.0 : 0.0; // an unknown cost is measured by one pass first
        if (affordable < double(n))
            n = affordable > 0.0 ? uint32_t(affordable) : 0;
    }
    if (n == 0)
        return 0;
    if (n == i) {
        for (uint32_t k = 0; k < i; ++k)
            phases[k] = int32_t(q16(found[k]));
        return int32_t(i);
    }
    // Fewer passes than slots: spread them evenly, so the frame's motion is sampled across the window.
    int32_t written = 0;
    int64_t previous = -1;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t index = uint32_t(std::floor((double(k) + 0.5) * double(i) / double(n)));
        index = index < i - 1 ? index : i - 1;
        if (int64_t(index) == previous)
            continue;
        previous = index;
        phases[written++] = int32_t(q16(found[index]));
    }
    return written;
}

double render_pass_budget(double spare, double prior, double window, double share)
{
    if (window <= 0.0 || share <= 0.0)
        return 0.0;
    const double credit = (spare > 0.0 ? spare : 0.0) + (prior > 0.0 ? prior : 0.0);
    const double b = credit * (share < 1.0 ? share : 1.0);
    return b < window ? b : window;
}

void render_pass_cost_add(RenderPassCostModel *m, double x, int flagged)
{
    if (!m || !(x >= 0.0) || !std::isfinite(x))
        return;
    // A pass that created GL objects paid for them once: not its cost.
    if (flagged && m->skipped < 8) {
        m->skipped++;
        return;
    }
    m->skipped = 0;
    m->plans_since_sample = 0;
    if (m->count >= 3) {
        m->estimate = m->estimate > 0.0 ? 0.75 * m->estimate + 0.25 * x : x;
        return;
    }
    m->samples[m->count++] = x;
    if (m->count < 3)
        return;
    double a = m->samples[0], b = m->samples[1], c = m->samples[2];
    const double median = std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
    m->estimate = median;
    if (m->estimate_before_rewarm > 0.0) {
        // A re-warm that found the cost unchanged waits longer before the next one.
        if (median <= 0.75 * m->estimate_before_rewarm)
            m->rewarm_period = 0;
        else if (m->rewarm_period == 0)
            m->rewarm_period = 60;
        else
            m->rewarm_period = 2 * (m->rewarm_period < 480 ? m->rewarm_period : 480);
        m->estimate_before_rewarm = 0.0;
    }
}

double render_pass_cost_estimate(const RenderPassCostModel *m) { return m && m->count >= 3 ? m->estimate : 0.0; }

int render_pass_cost_note_plan(RenderPassCostModel *m)
{
    if (!m || m->count < 3)
        return 0;
    m->plans_since_sample++;
    const uint32_t period = m->rewarm_period ? m->rewarm_period : kDefaultRewarm;
    if (m->plans_since_sample < period)
        return 0;
    m->estimate_before_rewarm = m->estimate;
    m->count = 0;
    m->skipped = 0;
    m->plans_since_sample = 0;
    return 1;
}

double render_pass_ema(double old, double x)
{
    if (!(x >= 0.0) || !std::isfinite(x))
        return old;
    return old > 0.0 ? 0.75 * old + 0.25 * x : x;
}

int render_pass_select(const uint32_t *phases, uint32_t count, double position, uint32_t *lo, uint32_t *hi,
                       double *fraction)
{
    if (!phases || count == 0)
        return 0;
    const double t = position * 65536.0;
    uint32_t a = count - 1, b = count - 1;
    double f = 0.0;
    if (t <= double(phases[0])) {
        a = b = 0;
    } else {
        for (uint32_t i = 1; i < count; ++i) {
            if (t >= double(phases[i]))
                continue;
            const double gap = double(phases[i]) - double(phases[i - 1]);
            const double g = gap != 0.0 ? (t - double(phases[i - 1])) / gap : 0.0;
            // Within 1/256 of an image the image alone is shown: a blend that close is invisible.
            if (g <= 1.0 / 256.0) {
                a = b = i - 1;
            } else if (g >= 255.0 / 256.0) {
                a = b = i;
            } else {
                a = i - 1;
                b = i;
                f = g;
            }
            break;
        }
    }
    if (lo)
        *lo = a;
    if (hi)
        *hi = b;
    if (fraction)
        *fraction = f;
    return 1;
}

int render_pass_gen_select(const uint32_t *phases, uint32_t count, double position, uint32_t *lo, uint32_t *hi,
                           double *fraction)
{
    if (std::isnan(position) || position > 4.0)
        return 0;
    return render_pass_select(phases, count, position, lo, hi, fraction);
}

int render_pass_gen_select_mode(const uint32_t *phases, uint32_t count, double position, int hold, uint32_t *lo,
                                uint32_t *hi, double *fraction)
{
    uint32_t a = 0, b = 0;
    double f = 0.0;
    if (!render_pass_gen_select(phases, count, position, &a, &b, &f))
        return 0;
    if (hold) {
        b = a;
        f = 0.0;
    }
    if (lo)
        *lo = a;
    if (hi)
        *hi = b;
    if (fraction)
        *fraction = f;
    return 1;
}

int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t *stamps, uint32_t count)
{
    if (!stamps)
        return -1;
    const uint32_t n = count < 32 ? count : 32;
    int32_t best = -1;
    for (uint32_t i = 0; i < n; ++i)
        if ((mask >> i) & 1u)
            if (best < 0 || stamps[i] < stamps[best])
                best = int32_t(i);
    return best;
}

int32_t render_pass_generation_write(int32_t current, uint32_t mask, const uint64_t *stamps, uint32_t count)
{
    if (count == 0 || !stamps)
        return -1;
    const uint32_t n = count < 32 ? count : 32;
    for (uint32_t i = 0; i < n; ++i)
        if (int32_t(i) != current && !((mask >> i) & 1u))
            return int32_t(i);
    int32_t best = -1;
    for (uint32_t i = 0; i < n; ++i)
        if (int32_t(i) != current && (best < 0 || stamps[i] < stamps[best]))
            best = int32_t(i);
    return best;
}

int render_pass_gen_flip_matches(uint32_t flip_shown, int32_t gx, int32_t gy, int32_t gpath, int32_t gw, int32_t gh,
                                 int32_t fx, int32_t fy, int32_t fpath, int32_t fw, int32_t fh)
{
    if (gpath != fpath || gw != fw || gh != fh)
        return 0;
    // With flip_shown the generation was drawn while the other buffer was displayed: it belongs to
    // the frame whose display origin moved.
    const bool same_origin = gx == fx && gy == fy;
    return same_origin == (flip_shown == 0) ? 1 : 0;
}

uint32_t render_pass_image_limit(int64_t w, int64_t h)
{
    // Three generation slots together stay within 256 MiB of RGBA8 images.
    const int64_t image_bytes = w * h * 12;
    if (image_bytes <= 0)
        return kGenImages;
    const int64_t m = (int64_t(1) << 28) / image_bytes;
    return m > 16 ? kGenImages : uint32_t(m);
}

double render_pass_budget_share()
{
    if (s_plan.budget_percent < 0) {
        s_plan.budget_percent = 80;
        const char *e = std::getenv("PSX_RENDER_PASS_BUDGET");
        if (e && *e) {
            char *end = nullptr;
            const long v = std::strtol(e, &end, 10);
            if (end && *end == 0 && v >= 5 && v <= 100)
                s_plan.budget_percent = int32_t(v);
        }
    }
    return double(s_plan.budget_percent) / 100.0;
}

// ---- Mod-facing planner ----

int psx_mod_render_pass_plan(uint32_t window, uint32_t lead, int32_t *phases, uint32_t capacity)
{
    rpass::set_open_generation(0, 0);
    if (lead > 8 || window < 1 || window > 8 || !phases || capacity == 0 || rpass::transaction_status(0) != 0)
        return 0;
    RenderPassStats &st = rpass::stats();
    uint32_t wanted = 0;
    const int32_t planned = rpass::gl().plan(window, lead, phases, capacity, &wanted);
    st.wanted += wanted;
    if (planned <= 0) {
        if (wanted > 0)
            st.refused++;
        return 0;
    }
    rpass::plan_serial_next();
    st.plans++;
    st.planned += uint64_t(planned);
    rpass::set_open_generation(1, window);
    return planned;
}

int psx_mod_render_pass_frame(CPUState *ctx, const RenderPassFrameRequest *request, RenderPassDraw draw, void *user)
{
    // Without passes the blender cross-fades by motion; with them it holds and the passes fill in.
    const int32_t status = psx_mod_render_pass_status();
    const int32_t unavailable = (status == kPassRefused || status == kPassDisabled) ? 1 : 0;
    int32_t &remembered = rpass::frame_unavailable_state();
    if (unavailable != remembered) {
        remembered = unavailable;
        rpass::hooks().set_frame_interpolation_blend(unavailable ? 1 : 2);
    }
    if (!request || !ctx || !draw || request->struct_size < 20 || request->window == 0 || request->w == 0 ||
        request->h == 0)
        return 0;
    int32_t phases[kMaxPhases];
    const int n = psx_mod_render_pass_plan(request->window, request->lead, phases, kMaxPhases);
    int committed = 0;
    for (int i = 0; i < n; ++i) {
        const RenderPassRequest r{16, uint32_t(phases[i]), request->x, request->y, request->w, request->h};
        committed += psx_mod_render_pass(ctx, &r, draw, user) == 1 ? 1 : 0;
    }
    return committed;
}

int psx_mod_activate_render_pass_rate(const char *mod, const char *feature, const char *option, uint32_t flip)
{
    uint32_t rate = 0;
    char value[16] = {};
    if (mod && feature && option && rpass::hooks().option_value(mod, feature, option, value, sizeof value) &&
        std::strcmp(value, "display") != 0 && value[0]) {
        bool digits = true;
        uint64_t v = 0;
        for (const char *p = value; *p && digits; ++p) {
            digits = *p >= '0' && *p <= '9';
            v = v * 10 + uint64_t(*p - '0');
        }
        if (digits && v <= 0xFFFFFFFFull)
            rate = uint32_t(v);
    }
    rpass::frame_unavailable_state() = 0;
    const RenderPassHooks &h = rpass::hooks();
    if (!h.set_frame_interpolation_source(1) || !psx_mod_set_render_pass_flip(flip) || !h.set_frame_interpolation_blend(2))
        return 0;
    return h.set_frame_interpolation(rate);
}
