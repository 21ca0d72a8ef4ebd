// gl_fgen_report: how the rest of the program drives frame generation and reads it back: the switch
// and the method (under the render-thread guard, so the render thread is parked while captures and
// GL objects change), the host's refresh and guest rates, the holds dynamic resolution asks for, the
// frame counts and costs, and the status text of the debug server. Main thread; the readers load
// only published values.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "render/gl/gl_fgen_internal.h"
#include "render/gl/gl_host.h"
#include "render/gl/rt_ring.h"

using namespace glr;

namespace {

// Appends formatted text while it fits; the text stays zero-terminated when cut short.
struct Out {
    char *buf;
    // len counts the characters written so far without the terminator and stays at or below size -
    // 1.
    int size, len;
};

// Each call continues at len, so a row of calls builds one text. Once the buffer is full, later
// calls do nothing.
template <typename... A> void put(Out &o, const char *fmt, A... args)
{
    if (o.len >= o.size - 1)
        return;
    const int n = std::snprintf(o.buf + o.len, size_t(o.size - o.len), fmt, args...);
    if (n < 0)
        return;
    // snprintf returns the length it wanted, not what it wrote. With size 10 and len 6 there is
    // room for 4: n = 3 fits and gives len 9, while n = 4 was cut to 3 characters and also gives
    // 9.
    o.len = n < o.size - o.len ? o.len + n : o.size - 1;
}

// Passing a null pointer to %s is undefined, and the reasons are null until something sets them.
const char *text(const char *s) { return s ? s : ""; }

} // namespace

int gl_renderer_frame_generation() { return fg_driver().on.load(std::memory_order_relaxed); }

void gl_renderer_set_frame_generation(int32_t on)
{
    // The render thread is parked (and its cycle ended) while the captures change under it.
    rth_guard("frame_generation");
    FgDriver &f = fg_driver();
    const char *force = std::getenv("PSX_FRAME_GEN_FORCE");
    // Read again at every switch, so clearing the variable takes effect at the next call; the step
    // setting below only ever turns on.
    f.force.store(force && force[0] == '1' ? 1 : 0, std::memory_order_relaxed);
    const char *step = std::getenv("PSX_FRAME_GEN_STEP");
    // The exchange returns the earlier value, so the clock is taken over once however often the
    // switch is used.
    if (step && step[0] == '1' && !f.step.exchange(1)) {
        rt_clock_drive(1); // for the rest of the run: the clock never goes back
        std::fprintf(stderr, "velmorath: the render thread's clock driven by the guest's frames for the rest of the "
                             "run (PSX_FRAME_GEN_STEP, debug)\n");
    }

    const int32_t v = on ? 1 : 0;
    // The old value limits the teardown below to a real change from on to off.
    const int32_t was = f.on.exchange(v);
    if (!v && was && g_gl.ctx) {
        // The held frame must be shown first, because fg_free_gl deletes the surface it is kept
        // in.
        if (f.pending)
            fg_present_real();
        fg_free_gl();
    }
    // Runs even when the value did not change, so every call discards the captures.
    fg_capture_reset();
}

int32_t gl_renderer_frame_generation_method() { return fg_driver().reproject.load(std::memory_order_relaxed); }

void gl_renderer_set_frame_generation_method(int32_t method)
{
    rth_guard("frame_generation_method");
    FgDriver &f = fg_driver();
    // Any value other than 1 selects replay.
    const int32_t rp = method == 1 ? 1 : 0;
    // Setting the same method again keeps the captures and the reprojection resources.
    if (f.reproject.load(std::memory_order_relaxed) == rp)
        return;
    f.reproject.store(rp, std::memory_order_relaxed);
    if (!rp)
        rp_free();
    fg_capture_reset();
}

void gl_renderer_frame_gen_configure(double display_hz, double guest_hz)
{
    FgDriver &f = fg_driver();
    // An unknown or negative display rate is stored as 0, which makes the real share below answer
    // 1.0.
    f.refresh_hz.exchange(display_hz > 0 ? display_hz : 0.0);
    // A guest rate of 1 Hz or less is ignored and the last good one stays, 59.94 at the start.
    if (guest_hz > 1.0)
        f.guest_hz.exchange(guest_hz);
}

// Asks for no generated frames for a while: reason 1 is over budget, any other value a step down.
// Does nothing while frame generation is off.
void gl_renderer_frame_gen_hold(int32_t reason, double seconds)
{
    FgDriver &f = fg_driver();
    if (!f.on.load(std::memory_order_relaxed))
        return;
    const bool rp = f.reproject.load(std::memory_order_relaxed) != 0;
    // Reprojection costs little, so being over budget does not stop it.
    if (rp && reason == 1)
        return;
    // Only string literals are stored, so the render thread can read the pointer at any time
    // without a lock.
    f.hold_reason.exchange(reason == 1 ? "dynres over budget" : "dynres stepped down");
    // Zero or negative seconds mean 0.1 s. Reprojection caps every hold at 0.05 s, that default
    // included.
    double s = seconds > 0 ? seconds : 0.1;
    if (rp && s > 0.05)
        s = 0.05;
    const uint64_t until = rt_now_ns() + uint64_t(s * 1e9);
    // Holds only ever extend.
    uint64_t cur = f.hold_until.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the test runs again against the newest deadline and a
    // longer hold set meanwhile is kept.
    while (until > cur && !f.hold_until.compare_exchange_weak(cur, until, std::memory_order_relaxed)) {
    }
}

void gl_renderer_frame_gen_counts(uint64_t *generated, uint64_t *real)
{
    // Every window swap is a frame shown; the real ones are those frame generation did not make.
    const uint64_t gen = fg_driver().generated.load(std::memory_order_relaxed);
    const uint64_t swaps = gl_host_sdl_swaps();
    if (generated)
        *generated = gen;
    // The counters are read separately and are unsigned: without the test, a generated count ahead
    // of the swaps would wrap to a huge number. 100 swaps with 60 generated give 40 real.
    if (real)
        *real = swaps > gen ? swaps - gen : 0;
}

// Loads the sample count and total cost between two reads of gen_cost_seq, retrying while that
// number is odd or has changed. The generated count is loaded afterwards, outside the loop, so it
// may be newer than the other two. Each pointer may be null; the total cost is also the return
// value.
uint64_t gl_renderer_frame_gen_costs(uint64_t *generated, uint64_t *measured, uint64_t *cost_ns)
{
    const FgDriver &f = fg_driver();
    uint64_t m = 0, c = 0;
    for (;;) {
        const uint32_t s0 = f.gen_cost_seq.load(std::memory_order_acquire);
        if (s0 & 1)
            continue;
        m = f.gen_measured.load(std::memory_order_relaxed);
        c = f.gen_cost_ns.load(std::memory_order_relaxed);
        if (f.gen_cost_seq.load(std::memory_order_acquire) == s0)
            break;
    }
    if (generated)
        *generated = f.generated.load(std::memory_order_relaxed);
    if (measured)
        *measured = m;
    if (cost_ns)
        *cost_ns = c;
    return c;
}

double gl_renderer_frame_gen_real_share()
{
    const FgDriver &f = fg_driver();
    const int32_t vb = f.flip_vb.load(std::memory_order_relaxed);
    const double r = f.guest_hz.load(std::memory_order_relaxed) > 1.0 ? f.guest_hz.load(std::memory_order_relaxed)
                                                                       : 59.94;
    // t is the time one guest picture stays up, in seconds: 2 vblanks at 60 Hz are 33.3 ms.
    const double t = vb / r, refresh = f.refresh_hz.load(std::memory_order_relaxed);
    if (!f.on.load(std::memory_order_relaxed) || !rth_recording() || vb < 2 || !(t > 0) || !(refresh > 0))
        return 1.0;
    const int32_t slots = fg_slots(t, refresh);
    double gen = f.cost_ema_pub.load(std::memory_order_relaxed);
    // The swap is added only to a known cost; on its own it would pass for a measured one in the
    // test below.
    if (gen > 0)
        gen += f.swap_ema.load(std::memory_order_relaxed);
    if (slots < 2 || !(gen > 0))
        return 1.0;
    // One slot belongs to the real frame, the rest to generated ones, and 15% of the time is kept
    // in reserve. With t 33.3 ms, 4 slots and 2 ms each: (28.3 - 6) / 33.3 = 0.67. At 10 ms each
    // the result is negative and becomes 0.35.
    const double share = (0.85 * t - gen * (slots - 1)) / t;
    return share < 0.35 ? 0.35 : (share > 1.0 ? 1.0 : share);
}

// Writes the members of a JSON object without the enclosing braces, which the caller adds. Returns
// the length written, at most size - 1; a buffer too small leaves the text cut off mid-member.
int gl_renderer_frame_gen_json(char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    FgDriver &f = fg_driver();
    FgPublished p;
    {
        // The lock covers only the copy, so the render thread never waits for the formatting.
        std::lock_guard<std::mutex> lk(f.pub_lock);
        p = f.pub;
    }
    const uint64_t now_ns = rt_now_ns();
    const double now = double(now_ns) / 1e9;
    // Open here means generation may run; a breaker not yet set up counts as open.
    const bool open = !p.brk_init || fg_breaker_open(&p.brk, now);
    // These defaults go into the local copy only; the render thread's own records are not touched.
    if (!p.cost_init)
        fg_cost_init(&p.cost, 2, 16);
    if (!p.ceil_init)
        fg_ceiling_init(&p.ceil, 15, 2.0);
    const uint64_t hold = f.hold_until.load(std::memory_order_relaxed);
    // Compared before subtracting, since an expired hold would wrap the unsigned difference.
    const double held_s = hold > now_ns ? double(hold - now_ns) / 1e9 : 0.0;
    const double breaker_s = open ? 0.0 : p.brk.rearm - now;
    const int32_t on = f.on.load(std::memory_order_relaxed);
    RpStats rp{};
    rp_stats(&rp);
    using ull = unsigned long long;
    const auto u = [](const std::atomic<uint64_t> &v) { return ull(v.load(std::memory_order_relaxed)); };
    const auto d = [](const std::atomic<double> &v) { return v.load(std::memory_order_relaxed); };
    Out o{buf, size, 0};
    buf[0] = 0;
    put(o, "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,",
        on, (gl_renderer_render_thread_active() == 1 && open && on) ? 1 : 0, f.force.load(std::memory_order_relaxed),
        u(f.generated), u(f.real_presents), u(f.flips), u(f.dups));
    put(o, "\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f,",
        u(f.flushed), u(f.skipped_plan), f.last_n.load(), f.last_slots.load(), f.flip_vb.load(), d(f.refresh_hz));
    put(o, "\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,",
        d(f.real_ema) * 1000.0, p.cost.estimate * 1000.0, d(f.gen_cpu_ms), d(f.gen_gpu_ms), d(f.swap_ema) * 1000.0,
        d(f.last_match_ms));
    put(o, "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%u,\"breaker_s\":%.2f,\"trips\":%u,",
        p.prims, p.views, p.pairs0, p.inliers0, f.src_seen.load(), breaker_s, p.brk.trips);
    put(o, "\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,\"gen_samples\":%u,\"gen_cold\":%u,",
        text(p.brk.last_reason), held_s, text(f.hold_why.load(std::memory_order_relaxed)), ull(gl_host_sdl_swaps()),
        p.cost.samples, p.cost.cold);
    put(o, "\"gen_probes\":%u,\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,",
        p.cost.probes, u(f.ignored_late), u(f.ignored_bp), d(f.real_ema) * 1000.0, d(f.real_gpu_ema) * 1000.0);
    put(o, "\"ceiling\":%d,\"trips_late\":%u,\"trips_backed_up\":%u,\"trips_behind\":%u,", fg_ceiling_get(&p.ceil, now),
        f.trip_late.load(), f.trip_bp.load(), f.trip_behind.load());
    put(o, "\"place_camera\":%u,\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,", p.place_camera,
        p.place_object, p.place_neighbour, p.place_unchanged);
    // The angle of a rotation is twice the arc cosine of its scalar part, here in degrees: 0.9962
    // gives about 10. The sign is dropped because both signs describe the same rotation, and the
    // limit of 1.0 keeps rounding from making acos return NaN.
    put(o, "\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,",
        2.0 * std::acos(std::fmin(std::fabs(p.w0), 1.0)) * 57.29578, p.shift0, p.clamped, p.guessed, p.verdict_ok);
    put(o, "\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\",", u(f.rejected), p.reject_why,
        p.noplan_why);
    put(o, "\"rp_ms\":[%.3f,%.3f,%.3f],\"rp_zn\":%u,\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d,",
        0.0, rp.t_z_ms, rp.t_w_ms, rp.zn, ull(rp.frames), ull(rp.fallback), f.reproject.load());
    // The last piece ends without a comma so that the object can be closed right after it.
    put(o, "\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu", u(f.np_brk),
        u(f.np_stale), u(f.np_held), u(f.np_room), u(f.end_ahead), u(f.end_bp), u(f.end_phase));
    return o.len;
}
