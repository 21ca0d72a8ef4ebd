// openxr: the OpenXR front end as this build has it: the backend is compiled out, so the records, their
// validation, the debug overrides and the statistics work while every operation that would reach a
// runtime answers 0 and no session ever runs. Owns the live and injected input and hands records, the
// two surface slots and their pixel buffers, the native-surface setting and the desktop mirror mode.
// Main thread only.
#include "render/passes/openxr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/passes/render_pass_internal.h"
#include "runtime/core/cycle_freeze.h"

namespace {

// Validates, stores and hands back headset records, all held in the one static s_xr. An input
// override is checked and stored first, and the next input read copies it through the live record
// to the caller, masked by its focus and active flags. Hand poses work alike, except that a read
// returns the injected record directly. Surfaces are checked and then copied into a buffer their
// slot owns. The psx_mod_ functions forward to the plain ones, several of them refusing while a
// render pass runs. Enable and shutdown both release the slot buffers.
constexpr uint32_t kNoAge = 0xFFFFFFFFu;

// Owns pixels, which come from realloc and are freed in reset_records. The capacity is in bytes
// and may exceed what the record needs, because the buffer is kept when a smaller surface follows.
// record.pixels points at this same buffer.
struct SurfaceSlot {
    uint8_t *pixels;
    uint64_t capacity;
    PsxOpenXrSurface record;
};

struct NativeSurface {
    int32_t enabled, pending;
    double distance_m, width_m, units;
};

// hands_sequence lives outside the hand records so that it survives their being zeroed. The native
// setting, begin_pair_id and the mirror choice are not touched by reset_records, so they outlast
// enable and shutdown.
struct XrState {
    PsxOpenXrStats stats;
    PsxOpenXrInput live_input, injected_input;
    int32_t input_override;
    PsxOpenXrHands live_hands, injected_hands;
    int32_t hands_override;
    uint64_t hands_sequence;
    SurfaceSlot slot[2];
    uint32_t filled; // bit per filled surface slot
    NativeSurface native;
    uint64_t begin_pair_id; // the published pair when the last begin ran
    int32_t mirror_read;    // PSX_VR_DESKTOP_MIRROR was read into mirror
    int32_t mirror;
};

XrState s_xr{};

// Both bounds are inclusive, and NaN and the infinities fail, so the negated form at the callers
// refuses them as well.
bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

double len2(const float q[4]) { return double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]; }

bool quat_finite(const float q[4])
{
    return std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3]);
}

// Leaves a well-formed record that says "no data". With bump the shared counter advances, so a
// reader comparing sequences sees a change; without it the record is emptied under the current
// number, as an ordinary input read does.
void clear_live_hands(bool bump)
{
    PsxOpenXrHands &h = s_xr.live_hands;
    std::memset(&h, 0, sizeof h);
    h.struct_size = 240;
    if (bump)
        ++s_xr.hands_sequence;
    h.sequence = s_xr.hands_sequence;
    h.age_ms = kNoAge;
}

void reset_records()
{
    XrState &x = s_xr;
    // Freeing a slot that was never filled is harmless because its pointer is null. Clearing the
    // slot afterwards also zeroes the capacity, which makes the next upload allocate again.
    for (SurfaceSlot &sl : x.slot) {
        std::free(sl.pixels);
        sl = SurfaceSlot{};
    }
    x.filled = 0;
    // This also restarts the input sequence, so the next successful read reports 1. The hand
    // sequence keeps counting across the reset.
    std::memset(&x.live_input, 0, sizeof x.live_input);
    std::memset(&x.injected_input, 0, sizeof x.injected_input);
    x.input_override = 0;
    std::memset(&x.injected_hands, 0, sizeof x.injected_hands);
    x.hands_override = 0;
    clear_live_hands(true);
}

bool pass_running() { return g_psx_render_pass_active || render_pass_transaction_open(); }

} // namespace

// ---- Front end ----

int psx_openxr_enable(int on)
{
    reset_records();
    std::memset(&s_xr.stats, 0, sizeof s_xr.stats);
    s_xr.stats.stage = "not_compiled";
    return on == 0 ? 1 : 0;
}

// The stage pointer is saved before the statistics are zeroed and put back after, so a reader can
// still tell whether enable was ever called.
uint64_t psx_openxr_shutdown()
{
    const char *stage = s_xr.stats.stage;
    reset_records();
    std::memset(&s_xr.stats, 0, sizeof s_xr.stats);
    s_xr.stats.stage = stage;
    s_xr.stats.enabled = 0;
    return s_xr.hands_sequence;
}

// Empties the live hands under a new sequence number. An injected hands record stays in force.
uint64_t psx_openxr_recenter()
{
    clear_live_hands(true);
    return s_xr.hands_sequence;
}

int psx_openxr_begin(int32_t, int32_t, double) { return 0; }
int psx_openxr_quad(double, double, double) { return 0; }
int psx_openxr_end(int) { return 0; }
int psx_openxr_view() { return 0; }
void psx_openxr_pair_metadata(uint64_t, uint64_t) {}
void psx_openxr_native_metadata(uint64_t) {}

int psx_openxr_session_active()
{
    const PsxOpenXrStats &st = s_xr.stats;
    return st.compiled && st.enabled && st.initialized && st.running ? 1 : 0;
}

int psx_openxr_interp_gate(int a, int b, int c, int d) { return a && b && c && d ? 1 : 0; }

void psx_openxr_stats(PsxOpenXrStats *out)
{
    if (out)
        *out = s_xr.stats;
}

int psx_openxr_input(PsxOpenXrInput *out)
{
    if (!out || out->struct_size != 96)
        return 0;
    XrState &x = s_xr;
    // Taken before the record is zeroed and written back at the end, so neither the reset nor the
    // sequence inside an injected record disturbs the count.
    const uint64_t seq = x.live_input.sequence + 1;
    std::memset(&x.live_input, 0, sizeof x.live_input);
    if (x.input_override) {
        x.live_input = x.injected_input;
        x.live_input.synthetic = 1;
        PsxOpenXrInput &in = x.live_input;
        // Values whose active flag is off are zeroed here rather than refused at injection. For
        // buttons the mask works per bit: buttons 5 with buttons_active 4 reads as 4.
        if (in.focused) {
            for (int c = 0; c < 2; ++c) {
                if (!in.active[c])
                    in.stick[c][0] = in.stick[c][1] = 0.0f;
                if (!in.trigger_active[c])
                    in.trigger[c] = 0.0f;
                if (!in.squeeze_active[c])
                    in.squeeze[c] = 0.0f;
                in.buttons[c] &= in.buttons_active[c];
            }
        } else {
            // An unfocused application sees no input at all.
            std::memset(in.stick, 0, sizeof in.stick);
            std::memset(in.buttons, 0, sizeof in.buttons);
            std::memset(in.trigger, 0, sizeof in.trigger);
            std::memset(in.squeeze, 0, sizeof in.squeeze);
            clear_live_hands(false);
        }
    } else {
        clear_live_hands(false);
    }
    x.live_input.struct_size = 96;
    x.live_input.sequence = seq;
    *out = x.live_input;
    return 1;
}

void psx_openxr_input_snapshot(PsxOpenXrInput *out)
{
    if (out)
        *out = s_xr.live_input;
}

// Every check comes before the first write, so a refused record leaves an earlier override
// working. The caller's sequence and synthetic fields are not checked because psx_openxr_input
// replaces them.
int psx_openxr_input_override(const PsxOpenXrInput *r)
{
    XrState &x = s_xr;
    if (!r) {
        x.input_override = 0;
        std::memset(&x.injected_input, 0, sizeof x.injected_input);
        return 1;
    }
    if (r->struct_size != 96 || r->focused > 1 || r->active[0] > 1 || r->active[1] > 1)
        return 0;
    for (int c = 0; c < 2; ++c) {
        if (!finite_in(r->stick[c][0], -1.0, 1.0) || !finite_in(r->stick[c][1], -1.0, 1.0))
            return 0;
        if (!finite_in(r->trigger[c], 0.0, 1.0) || !finite_in(r->squeeze[c], 0.0, 1.0))
            return 0;
        if (r->trigger_active[c] > 1 || r->squeeze_active[c] > 1 || r->buttons_active[c] > 15 || r->buttons[c] > 15)
            return 0;
    }
    x.injected_input = *r;
    x.input_override = 1;
    return 1;
}

int psx_openxr_hands(PsxOpenXrHands *out)
{
    if (!out || out->struct_size != 240)
        return 0;
    if (s_xr.hands_override) {
        *out = s_xr.injected_hands;
        return 1;
    }
    *out = s_xr.live_hands;
    // Before the first reset the live record is all zero, and an age of 0 would read as fresh
    // data. Setting the size and age on the copy makes that early read report "no data" too.
    out->struct_size = 240;
    out->age_ms = kNoAge;
    return 1;
}

int psx_openxr_hands_override(const PsxOpenXrHands *r)
{
    XrState &x = s_xr;
    if (!r) {
        x.hands_override = 0;
        // The bump gives the live record a newer number than the injected one had: after an
        // injection numbered 5, clearing the override yields 6.
        clear_live_hands(true);
        return 1;
    }
    if (r->struct_size != 240 || r->focused > 1 || r->origin_valid > 1)
        return 0;
    for (double q : r->origin_orientation_xyzw)
        if (!std::isfinite(q))
            return 0;
    for (double p : r->origin_position_m)
        if (!finite_in(p, -100.0, 100.0))
            return 0;
    // Finite values are required even for an invalid origin, but the length matters only for a
    // valid one. The test is on the squared length, so an orientation of length 1.2 passes with
    // 1.44 and one of 1.3 fails with 1.69.
    if (r->origin_valid) {
        const double *q = r->origin_orientation_xyzw;
        const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        if (n < 0.5 || n > 1.5)
            return 0;
    }
    for (const PsxOpenXrHandPose &p : r->pose) {
        if (p.active > 1 || p.flags > 15 || !quat_finite(p.orientation_xyzw))
            return 0;
        for (float v : p.position_m)
            if (!finite_in(v, -100.0, 100.0))
                return 0;
        // Either validity bit demands a usable orientation, even position alone. An all-zero
        // orientation passes only when both bits are clear.
        if ((p.flags & 3u) && (len2(p.orientation_xyzw) < 0.5 || len2(p.orientation_xyzw) > 1.5))
            return 0;
    }
    x.injected_hands = *r;
    x.injected_hands.synthetic = 1;
    x.injected_hands.sequence = ++x.hands_sequence;
    x.injected_hands.age_ms = 0;
    // Poses are blanked after the copy, so readers get zeros instead of stale coordinates. Without
    // focus or a valid origin all four go; otherwise just the inactive ones.
    for (PsxOpenXrHandPose &p : x.injected_hands.pose)
        if (!(r->focused && r->origin_valid) || !p.active)
            p = PsxOpenXrHandPose{};
    x.hands_override = 1;
    return 1;
}

// The slot is checked here before psx_openxr_surface uses it as an index. Orientation is held
// tighter than for hands: a length of 1.004 squares to about 1.008 and passes, while 1.006 squares
// to about 1.012 and fails.
int psx_openxr_surface_valid(const PsxOpenXrSurface *r)
{
    if (!r || r->struct_size != 64 || r->slot > 1 || r->width < 1 || r->width > 1024 || r->height < 1 ||
        r->height > 1024 || r->mode > 1 || !r->pixels)
        return 0;
    for (float p : r->position_m)
        if (!finite_in(p, -100.0, 100.0))
            return 0;
    if (!quat_finite(r->orientation_xyzw) || std::fabs(len2(r->orientation_xyzw) - 1.0) > 0.01)
        return 0;
    return finite_in(r->width_m, 0.001, 2.0) && finite_in(r->height_m, 0.001, 2.0) ? 1 : 0;
}

int psx_openxr_surface(const PsxOpenXrSurface *r)
{
    XrState &x = s_xr;
    // tracking and frame_open stay 0 in this build, so even a valid surface is refused here and
    // nothing below runs.
    if (!psx_openxr_surface_valid(r) || !x.stats.tracking || !x.stats.frame_open)
        return 0;
    SurfaceSlot &sl = x.slot[r->slot];
    const uint64_t bytes = uint64_t(r->width) * r->height * 4;
    if (sl.capacity < bytes) {
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated. The slot then keeps its earlier buffer, record and filled bit.
        void *p = std::realloc(sl.pixels, bytes);
        if (!p) {
            x.stats.surface_failures++;
            return 0;
        }
        sl.pixels = static_cast<uint8_t *>(p);
        sl.capacity = bytes;
    }
    std::memcpy(sl.pixels, r->pixels, bytes);
    sl.record = *r;
    // The copied record still holds the caller's pointer. Redirecting it to the slot's buffer lets
    // the caller release its pixels after the call.
    sl.record.pixels = sl.pixels;
    x.filled |= 1u << r->slot;
    x.stats.surface_uploads++;
    return 1;
}

int psx_openxr_surface_get(uint32_t slot, PsxOpenXrSurface *out)
{
    // The slot range is tested before the shift. The record handed out borrows the slot's buffer,
    // so its pixels last until a larger upload moves them or a reset frees them.
    if (slot >= 2 || !out || !((s_xr.filled >> slot) & 1u) || !s_xr.stats.frame_open)
        return 0;
    *out = s_xr.slot[slot].record;
    return 1;
}

// ---- Mod-facing wrappers ----

int psx_mod_openxr_enable(int on)
{
    if (pass_running() || s_xr.stats.frame_open)
        return 0;
    return psx_openxr_enable(on);
}

uint64_t psx_mod_openxr_recenter() { return psx_openxr_recenter(); }

int psx_mod_openxr_quad() { return pass_running() ? 0 : psx_openxr_quad(0.0, 0.0, 0.0); }

int psx_mod_openxr_surface(const PsxOpenXrSurface *record) { return pass_running() ? 0 : psx_openxr_surface(record); }

int psx_mod_openxr_native_surface(double distance_m, double width_m, double units)
{
    XrState &x = s_xr;
    if (pass_running() || x.stats.frame_open || !x.stats.compiled)
        return 0;
    if (!std::isfinite(distance_m) || !std::isfinite(width_m) || !std::isfinite(units))
        return 0;
    // A distance of 0 turns the native surface off, and then width and units need only be finite.
    // Any other distance must lie in 0.25..20, which also rules out negative ones.
    if (distance_m != 0.0 && (distance_m < 0.25 || distance_m > 20.0 || width_m <= 0.0 || width_m > 10.0 ||
                              units < 1.0 || units > 65536.0))
        return 0;
    x.native = NativeSurface{distance_m != 0.0 ? 1 : 0, 0, distance_m, width_m, units};
    return 1;
}

int psx_mod_openxr_begin(int32_t width, int32_t height, uint64_t)
{
    if (s_xr.native.enabled || pass_running() || width < 1 || width > 1024 || height < 1 || height > 512 ||
        rpass::gl().stereo_unavailable() != 0)
        return 0;
    const RenderStereoStats &st = rpass::stereo_stats();
    // Remembers which stereo pair was newest at begin, 0 for none, so that the end call can tell
    // whether a new one was published in between.
    s_xr.begin_pair_id = st.pairs ? st.last_pair_id : 0;
    return psx_openxr_begin(width, height, 0.0);
}

int psx_mod_openxr_view() { return psx_openxr_view(); }

int psx_mod_openxr_input(PsxOpenXrInput *out) { return pass_running() ? 0 : psx_openxr_input(out); }

int psx_mod_openxr_hands(PsxOpenXrHands *out) { return psx_openxr_hands(out); }

int psx_mod_openxr_end(int submit)
{
    const RenderStereoStats &st = rpass::stereo_stats();
    // Metadata is passed on just for a pair newer than the one noted at begin: with 7 at begin, 7
    // at end passes nothing and 8 passes its id and guest cycle.
    if (submit && st.pairs && !pass_running() && st.last_pair_id != s_xr.begin_pair_id)
        psx_openxr_pair_metadata(st.last_pair_id, st.last_guest_cycle);
    return psx_openxr_end(submit);
}

// ---- Desktop mirror ----

int32_t xr_mirror_mode_parse(const char *v)
{
    if (!v || !*v)
        return 1;
    if (v[0] == '0')
        return 0;
    if (std::strcmp(v, "sbs") == 0 || std::strcmp(v, "both") == 0 || std::strcmp(v, "2") == 0)
        return 2;
    if (std::strcmp(v, "right") == 0 || std::strcmp(v, "3") == 0 || std::strcmp(v, "r") == 0)
        return 3;
    return 1;
}

int32_t xr_mirror_mode()
{
    if (!s_xr.mirror_read) {
        s_xr.mirror = xr_mirror_mode_parse(std::getenv("PSX_VR_DESKTOP_MIRROR"));
        s_xr.mirror_read = 1;
    }
    return s_xr.mirror;
}

int32_t xr_mirror_active() { return xr_mirror_mode() != 0 && s_xr.stats.running ? 1 : 0; }
