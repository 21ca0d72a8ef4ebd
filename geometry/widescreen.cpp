// widescreen: the mode and its ratio, the margin every widened test uses, the widened-or-native
// decision of each frame with the GTE activity behind it, the configuration setters, the per-site
// predicates and transforms the interpreter and overlay shards call, angle widening and the aspect
// cone. Every transform returns the console's answer while the margin is not positive, so a
// configured site with widescreen off runs as on the console. Main thread only.
#include "geometry/widescreen.h"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_internal.h"
#include "geometry/ws_session.h"
#include "runtime/core/psx_abi.h"

// The default is not wider than 4:3, since 3*4 equals 4*3, so ws_wider_than_43 is false until
// gpu_ws_configure runs.
int ws_cfg_num = 4, ws_cfg_den = 3;

namespace {

constexpr int32_t kSiteCap = 256;
constexpr int32_t kSignedBoundCap = 64;
// Strips the segment bits, so 0x80012340 and 0xA0012340 name the same site. Stored addresses and
// looked-up ones both pass through it; masking just one side would make lookups miss.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

struct SiteList {
    uint32_t a[kSiteCap];
    int32_t n;
};

// A site bound to an instruction word as well as an address. The lookup needs both to match, so
// different code loaded at the same address keeps its console behaviour.
struct InsnSite {
    uint32_t address, insn;
    int32_t value, extra; // masked reject: mask; keep: result; scale: operand, base
};

struct AngleSite {
    uint32_t address, insn;
};

// One aspect-cone test. The register fields index the CPU's 32 general registers, and the counters
// repeat the global ones for this site alone.
struct ConeSite {
    uint32_t address, insn;
    int32_t cosine;
    uint8_t obj, x, y, z, queue_guard;
    uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
        queue_reject;
};

// Remembers whether an object was last kept at a site, which the hysteresis test needs. An object
// of 0 marks a free slot.
struct ConeSlot {
    uint32_t site, object, frame;
    uint8_t inside;
};

struct Layer {
    // -1 means no override. Zero or more replaces the computed margin, so 0 forces the console's
    // answers even when widescreen is on.
    int32_t margin_override = -1;
    int32_t cull_guard = 0;
    int32_t activation_guard = 0;
    int32_t local_view_only = 0;
    int32_t local_view_scope = 0;
    int32_t full_2d = 0;
    int32_t auto_ui_in_place = 0, auto_ui_proportional = 0, auto_ui_squash = 0;
    int32_t gte_game_mode = 0;
    int32_t auto_cull = 0, auto_backdrop = 0;
    int32_t force_2d_env = -1; // PSX_WS_FORCE_2D, -1 until read
    uint32_t gate_addr = 0;
    uint32_t gate_values[16] = {};
    int32_t gate_count = 0;
    uint32_t view_camera_min_max_active[4] = {};
    int32_t view_bounds_override = 0, view_bounds_min = 0, view_bounds_max = 0;
    WsScenePredicate native_pred = nullptr, world_pred = nullptr, retained_pred = nullptr;
    uint64_t nw_projection_vertices = 0;

    SiteList bias, slti, range, bias_lower, slti_lower, negsub, vxrange, depth, plane_nx, xclip_load, bltz, bgez,
        branch_keep, clip_edge;
    int32_t clip_edge_width = 320;
    InsnSite masked[kSiteCap];
    int32_t masked_n = 0;
    InsnSite keep[kSiteCap];
    int32_t keep_n = 0;
    InsnSite scale[kSiteCap];
    int32_t scale_n = 0;
    InsnSite signed_bound[kSignedBoundCap];
    int32_t signed_bound_n = 0;
    // The screen-width immediates the automatic detection looks for; the first w_n entries count.
    uint32_t w_imms[8] = {320, 321};
    int32_t w_n = 2;
    uint32_t h_imms[8] = {224, 241};
    int32_t h_n = 2;

    AngleSite angles[kSiteCap];
    int32_t angle_n = 0;
    WsAngleStats angle_stats = {};

    ConeSite cones[kSiteCap];
    int32_t cone_n = 0;
    uint32_t cone_forward = 0, cone_type_offset = 0;
    int32_t cone_hysteresis = 0, cone_reserve = 0;
    uint32_t queue_count_addr[3] = {}, queue_capacity[3] = {}, queue_type_mask[3] = {};
    ConeSlot cone_state[512] = {};
    uint8_t cone_latched = 0;
    WsAspectConeCounters cone_counters = {};
};

Layer *g_layer = new Layer; // large; allocated once, never freed
// The reset for tests assigns a new value through the pointer and does not reallocate, so this
// reference stays bound to the live object.
Layer &L = *g_layer;

int32_t sign_ext16(uint32_t v) { return int16_t(v & 0xFFFFu); }

// Rounds symmetrically about zero: 5/2 gives (5+1)/2 = 3 and -5/2 gives (-5-1)/2 = -3. The sign is
// moved to the numerator first because C++ division truncates toward zero. The denominator must
// not be 0, which callers check.
int32_t round_half_away(int64_t num, int64_t den)
{
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const int64_t half = den / 2;
    return int32_t(num >= 0 ? (num + half) / den : (num - half) / den);
}

int32_t clamp_s32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The binary search relies on the ascending, masked order that store_sorted leaves behind.
bool find_sorted(const SiteList &l, uint32_t pc)
{
    if (l.n == 0)
        return false;
    return std::binary_search(l.a, l.a + l.n, pc & kPhysMask);
}

// A named list: masked, sorted, deduplicated; more than the cap is cut with a message.
int32_t store_sorted(SiteList &l, const uint32_t *a, uint32_t count, const char *name, bool dedupe)
{
    // Each call replaces the list. A null pointer, a zero count or a count that turns negative as
    // a signed number leaves it empty, and the live flag is refreshed on that path too.
    l.n = 0;
    if (!a || int32_t(count) <= 0) {
        ws_refresh_interp_live();
        return 0;
    }
    int32_t n = int32_t(count);
    if (n > kSiteCap) {
        if (name)
            std::fprintf(stderr,
                         "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay "
                         "vanilla in interpreted code\n",
                         name, n, kSiteCap);
        // The cut comes before sorting, so the first 256 sites in the caller's order survive, not
        // the 256 lowest addresses. Duplicates among them use up room.
        n = kSiteCap;
    }
    for (int32_t i = 0; i < n; i++)
        l.a[i] = a[i] & kPhysMask;
    // Sorting has to follow masking, since removing segment bits can change the order of two
    // addresses or make them equal, and std::unique finds equal neighbours only.
    std::sort(l.a, l.a + n);
    if (dedupe)
        n = int32_t(std::unique(l.a, l.a + n) - l.a);
    l.n = n;
    ws_refresh_interp_live();
    return n;
}

// A linear scan, because these lists stay in the caller's order. When two entries match, the first
// wins.
const InsnSite *find_insn_site(const InsnSite *sites, int32_t n, uint32_t pc, uint32_t insn)
{
    const uint32_t a = pc & kPhysMask;
    for (int32_t i = 0; i < n; i++)
        if (sites[i].address == a && sites[i].insn == insn)
            return &sites[i];
    return nullptr;
}

bool force_2d()
{
    // The environment is read on first use and cached; a change afterwards has no effect until the
    // layer is reset.
    if (L.force_2d_env < 0) {
        const char *v = std::getenv("PSX_WS_FORCE_2D");
        L.force_2d_env = v && v[0] == '1' ? 1 : 0;
    }
    return L.force_2d_env != 0;
}

// Reads the guest word once and compares it whole, so a listed value has to match all 32 bits.
bool gate_matches(uint32_t addr, const uint32_t *values, int32_t count)
{
    const uint32_t v = psx_read_word(addr);
    for (int32_t i = 0; i < count; i++)
        if (values[i] == v)
            return true;
    return false;
}

// The scene latch as the GPU's snapshot keeps it (16 raw bytes).
struct SceneLatch {
    uint32_t last, held;
    int32_t initialised, state;
};
// The latch is copied to and from the raw bytes with memcpy, so a size mismatch would read or
// write past one of them.
static_assert(sizeof(SceneLatch) == sizeof ws_scene_latch);

bool local_split_applies() { return ws_local_viewport_cfg && ws_local_viewport_native && ws_split_recent(); }

// The order of the tests is the priority: a local view out of scope beats the override, and the
// override beats both widescreen modes. A result that is not positive tells the transforms to give
// the console's answer.
int32_t computed_margin()
{
    if (L.local_view_only && !L.local_view_scope)
        return 0;
    if (L.margin_override >= 0)
        return L.margin_override;
    // Mode 2 widens by the configured native-wide offset, doubled when a view camera address is
    // set. It returns before the native-frame test below, which therefore applies to the squeezing
    // ratio alone.
    if (ws_mode == 2 && ws_wider_than_43())
        return ws_nw_configured_offset() * (ws_view_camera_addr ? 2 : 1) + L.cull_guard;
    // Equal terms mean no squeeze, and a frame shown in 4:3 needs no extra margin. The cheap ratio
    // tests come first, so the frame decision is not worked out when the ratio already settles it.
    if (ws_xnum == ws_xden || ws_xnum <= 0 || gpu_ws_present_native_43())
        return 0;
    // Half of the 320-pixel screen is 160, and the margin is what the ratio adds to it on one
    // side. For 16:9 the ratio is 3/4, so (1*160 + 1) / 3 = 53, plus the guard. A ratio narrower
    // than 4:3 gives a negative number before the guard.
    return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + L.cull_guard;
}

} // namespace

// ---- Shared with the layer's other files ----

bool ws_wider_than_43() { return 3 * int64_t(ws_cfg_num) > 4 * int64_t(ws_cfg_den); }

bool ws_local_gate_matches()
{
    // With no address or no values configured the gate counts as open, so a local viewport without
    // a gate applies in every state.
    if (!ws_local_viewport_state_addr || !ws_local_viewport_state_value_count)
        return true;
    return gate_matches(ws_local_viewport_state_addr, ws_local_viewport_state_values,
                        int32_t(std::min<uint32_t>(ws_local_viewport_state_value_count, 16)));
}

bool ws_split_recent()
{
    // The ages start very large, so a hook that leaves them alone reads as no split. Both halves
    // must have been seen within 8 frames; one half alone does not count.
    int32_t left = 1 << 30, right = 1 << 30;
    ws_hooks().split_ages(&left, &right);
    return left <= 8 && right <= 8;
}

void ws_refresh_interp_live()
{
    // Every SiteList of the layer has to appear here. If one were left out and it was the sole
    // configured list, the flag would stay 0 and the interpreter would skip its sites.
    const SiteList *lists[] = {&L.bias,     &L.slti,       &L.range,      &L.bias_lower, &L.slti_lower,
                               &L.negsub,   &L.vxrange,    &L.depth,      &L.plane_nx,   &L.xclip_load,
                               &L.bltz,     &L.bgez,       &L.branch_keep, &L.clip_edge};
    // The backdrop's adaptive preload and its x-sites are interpreter rewrites like the cull sites.
    bool live = L.masked_n || L.keep_n || L.scale_n || L.signed_bound_n || L.angle_n || L.cone_n || L.auto_cull ||
                L.auto_backdrop || ws_local_width_site_count() || ws_backdrop_site_count();
    for (const SiteList *l : lists)
        live = live || l->n;
    // With widescreen off (and no margin forced) every site answers as the console, so the
    // interpreter skips the rewrites altogether.
    g_ws_interp_sites_live = live && (ws_mode != 0 || L.margin_override >= 0) ? 1 : 0;
}

// ---- Configuration ----

void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor, int32_t hud_sprt, int32_t mode)
{
    // Each term falls back separately, so 16:0 becomes 16:3, not 4:3. Both end up positive, which
    // the divisions by them rely on.
    ws_cfg_num = num <= 0 ? 4 : num;
    ws_cfg_den = den <= 0 ? 3 : den;
    ws_mode = mode;
    // A 1:1 ratio means no horizontal squeeze and is what remains in every mode but 1.
    ws_xnum = ws_xden = 1;
    if (mode == 1) {
        // The squeeze is 4:3 divided by the chosen ratio. For 16:9, a = 36 and b = 48 with a
        // common divisor of 12, which gives 3/4. The products are 64-bit so that large terms
        // cannot overflow.
        const int64_t a = 4 * int64_t(ws_cfg_den), b = 3 * int64_t(ws_cfg_num);
        const int64_t g = std::gcd(a, b);
        ws_xnum = int(a / g);
        ws_xden = int(b / g);
    }
    ws_anchor_addr_cfg = anchor;
    ws_hud_sprt = hud_sprt;
    // Has to follow the mode assignment, because the live flag depends on ws_mode.
    ws_refresh_interp_live();
    ws_nw_sync_target();
}

void gpu_ws_set_full_2d(bool on) { L.full_2d = on; }
void gpu_ws_set_auto_ui_in_place(bool on) { L.auto_ui_in_place = on; }
void gpu_ws_set_auto_ui_proportional(bool on) { L.auto_ui_proportional = on; }
void gpu_ws_set_auto_ui_squash(bool on)
{
    L.auto_ui_squash = on;
    // The UI grouping starts over (its pre-pass state belongs to the GPU-facing side).
    ws_ui_prepass_count = 0;
    ws_ui_prepass_node_count = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
}
void gpu_ws_set_clear_reveal(bool on) { ws_clear_reveal = on ? 1 : 0; }
void gpu_ws_set_gte_game_mode(bool on) { L.gte_game_mode = on; }

void gpu_ws_set_precise_nclip(bool on)
{
    // The flag is stored first because the call below reads it to decide whether PGXP stays on.
    ws_precise_nclip_cfg = on ? 1 : 0;
    gpu_pgxp_rederive_enable();
}

void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t *values, uint32_t count)
{
    // A count that is negative as a signed number becomes 0 and one above 16 is cut to 16. A gate
    // left with no values is treated by ws_game_mode as absent, so the later rules decide, whereas
    // a gate that fails to match answers "not gameplay".
    L.gate_addr = address;
    L.gate_count = int32_t(std::min<uint32_t>(int32_t(count) < 0 ? 0 : count, 16));
    if (L.gate_count > 0 && values)
        std::memcpy(L.gate_values, values, size_t(L.gate_count) * 4);
    else
        L.gate_count = 0;
}

void gpu_ws_set_cull_guard_pixels(uint32_t pixels) { L.cull_guard = int32_t(std::min<uint32_t>(pixels, 256)); }
void gpu_ws_set_activation_guard_pixels(uint32_t pixels)
{
    L.activation_guard = int32_t(std::min<uint32_t>(pixels, 256));
}
void gpu_ws_set_margin_override(int32_t pixels)
{
    // Every negative value is folded to -1. The refresh is needed because an override makes
    // configured sites live even in mode 0.
    L.margin_override = pixels < 0 ? -1 : pixels;
    ws_refresh_interp_live();
}
void gpu_ws_set_local_view_only(bool on) { L.local_view_only = on; }
// Has an effect only together with local_view_only: outside the scope the margin is then 0, and
// inside it the usual rules apply.
void gpu_ws_set_local_view_scope(int32_t inside) { L.local_view_scope = inside != 0; }
int32_t gpu_ws_local_view_only() { return L.local_view_only; }

void gpu_ws_set_auto_hooks(bool auto_cull, bool auto_backdrop)
{
    L.auto_cull = auto_cull;
    L.auto_backdrop = auto_backdrop;
    ws_refresh_interp_live();
}

void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active)
{
    ws_view_camera_addr = camera;
    ws_view_min_addr = min;
    ws_view_max_addr = max;
    ws_view_active_addr = active;
    // Setting the anchor drops a bounds override, so a caller that wants both has to set the
    // override afterwards.
    L.view_bounds_override = 0;
    ws_hooks().wide_set_view(0, 0, 0, 0);
}

int32_t gpu_ws_set_view_bounds_override(int32_t on, int32_t min, int32_t max)
{
    // Bounds that run backwards switch the override off, while min equal to max is accepted. The
    // returned flag tells the caller whether the bounds are in force.
    L.view_bounds_override = on != 0 && max >= min;
    L.view_bounds_min = min;
    L.view_bounds_max = max;
    return L.view_bounds_override;
}

void gpu_ws_set_native_scene_predicate(WsScenePredicate p) { L.native_pred = p; }
void psx_mod_set_world_scene_predicate(WsScenePredicate p) { L.world_pred = p; }
void psx_mod_set_retained_scene_predicate(WsScenePredicate p)
{
    L.retained_pred = p;
    // Clears the held decision, so a new predicate does not inherit a frame choice made under the
    // previous one. The first entry being 0 marks the value in the second as not valid.
    s_ws_scene_hold[0] = 0;
    s_ws_scene_hold[1] = 1;
    s_ws_scene_hold[2] = 0;
    s_ws_scene_hold[3] = 0;
}

void psx_mod_set_native_wide_projection_correction(int on)
{
    // Set before the calls below, since they take the flag as their input. The vertex counter
    // restarts each time, even if the setting is unchanged.
    s_native_wide_projection_correction = on != 0;
    s_native_wide_projection_vertices = 0;
    // The projective draw needs the projection of every vertex the GTE makes.
    pgxp_set_projection_tracking(s_native_wide_projection_correction);
    gpu_pgxp_rederive_enable();
}

int32_t gpu_ws_native_wide_projection_correction(uint64_t *vertices)
{
    if (vertices)
        *vertices = s_native_wide_projection_vertices;
    return s_native_wide_projection_correction;
}

int32_t gpu_pgxp_rederive_enable()
{
    // PGXP is shared by four features, so it is worked out again from all of them. Switching one
    // off leaves it running while another still needs it.
    const int on = ws_hooks().texture_correction() || gte_geometry_correction_enabled() || ws_precise_nclip_cfg
                       ? 1
                       : s_native_wide_projection_correction;
    pgxp_set_enabled(on);
    return on;
}

// ---- Margin and the frame decision ----

int32_t psx_ws_x_margin() { return computed_margin(); }

uint32_t psx_ws_activation_margin()
{
    const int32_t m = computed_margin();
    // The activation guard widens an existing margin but cannot create one: with a guard of 32, a
    // margin of 53 gives 85 and a margin of 0 gives 0.
    return m <= 0 ? 0u : uint32_t(m + L.activation_guard);
}

// Off whenever the margin is not positive, so the precise sign cannot change a branch in a frame
// that runs as on the console.
int gpu_ws_precise_nclip_enabled()
{
    if (!ws_precise_nclip_cfg || (L.local_view_only && !L.local_view_scope))
        return 0;
    return computed_margin() > 0;
}

void psx_ws_note_gte_project(uint32_t vertices)
{
    const int32_t f = int32_t(ws_frame());
    if (f != ws_gte_frame) {
        // The finished count is carried over only from the frame directly before; after a gap the
        // previous count is 0, not an old number.
        ws_gte_prev_verts = ws_gte_frame + 1 == f ? ws_gte_count : 0;
        ws_gte_frame = f;
        ws_gte_count = 0;
    }
    ws_gte_count += vertices;
    if (L.gte_game_mode && ws_gte_count > 2)
        ws_last_gte_stamp = f;
    // Acts once in a frame, when the count first reaches 48. The sustained stamp also needs the
    // previous frame to have got there, so one busy frame is not enough. The last stamp still
    // holds the earlier frame at this point, which is why it is updated after the test.
    if (ws_gte_count >= 48 && ws_last_world3d_stamp != f) {
        if (ws_last_world3d_stamp + 1 == f)
            ws_sust_world3d_stamp = f;
        ws_last_world3d_stamp = f;
    }
}

// Returns 1 for gameplay. The first rule that applies decides, and a configured memory gate is
// final in both directions: if its value does not match, the activity rules below it are not
// consulted.
int32_t ws_game_mode()
{
    const uint32_t f = ws_frame();
    if (ws_mode == 2 && L.world_pred && L.world_pred())
        return 1;
    if (local_split_applies() && ws_local_gate_matches())
        return 1;
    if (L.gate_addr && L.gate_count)
        return gate_matches(L.gate_addr, L.gate_values, L.gate_count) ? 1 : 0;
    if (force_2d() || L.full_2d)
        return 1;
    // The unsigned difference also covers a frame counter that has gone back: a stamp of 100 seen
    // at frame 90 wraps to a huge age and counts as old.
    if (L.gte_game_mode && f - uint32_t(ws_last_gte_stamp) <= 45u)
        return 1;
    return f - uint32_t(ws_last_tag_stamp) < 3u ? 1 : 0;
}

// Returns 1 when the frame is shown in 4:3 and 0 when it is widened. A first answer comes from the
// scene rules; movie playback and the retained-scene predicate can then change it. The call
// updates the latch and the hold, so it is not a pure query.
int gpu_ws_present_native_43()
{
    if (ws_mode == 0)
        return 0;
    if (L.native_pred && L.native_pred())
        return 1;
    const uint32_t f = ws_frame();
    SceneLatch latch;
    std::memcpy(&latch, ws_scene_latch, sizeof latch);
    int r;
    if (!ws_game_mode()) {
        // Leaving gameplay drops the latch, so the next gameplay scene has to show overhanging
        // geometry again before this path widens it.
        latch.state = 0;
        r = 1;
    } else if (ws_mode == 2 && L.world_pred && L.world_pred()) {
        r = 0;
    } else if (local_split_applies() && ws_local_gate_matches()) {
        r = 0;
    } else if (L.full_2d || force_2d() || L.gte_game_mode) {
        r = 0;
    } else {
        // Overhang latch: sustained geometry past the screen edges keeps the frame widened for
        // a few frames. (No backdrop coverage probe exists yet to veto it.)
        if (latch.initialised && int32_t(f - latch.last) < 0)
            latch.state = 0;
        latch.initialised = 1;
        latch.last = f;
        // Recent overhang sets the latch and renews its hold. Once set, recent world geometry is
        // enough to renew it, so a scene stays wide when nothing crosses the edges for a while.
        // With neither, an overhang last stamped at frame 100 renews the hold up to 106, and the
        // frame stays wide up to 112.
        if (f - uint32_t(ws_sust_ovh_stamp) <= 6u) {
            latch.state = 1;
            latch.held = f;
        } else if (latch.state == 1 && f - uint32_t(ws_last_world3d_stamp) < 3u) {
            latch.held = f;
        }
        if (latch.state == 1 && f - latch.held <= 6u) {
            r = 0;
        } else {
            latch.state = 0;
            r = 1;
        }
    }
    // Written back before the early returns below, or the latch changes would be lost on those
    // paths.
    std::memcpy(ws_scene_latch, &latch, sizeof latch);
    // A native answer is final unless mode 2 has a retained-scene predicate, which may still
    // replace it with an earlier widened one.
    if (r == 1 && (ws_mode != 2 || !L.retained_pred))
        return 1;
    // The display and movie queries run once per frame and later calls reuse the answer, since the
    // margin can be asked for many times in a frame.
    if (s_ws_fmv_frame_cache != int32_t(f)) {
        WsDisplay d{};
        ws_hooks().display(&d);
        s_ws_fmv_cached = d.depth24 || ws_hooks().movie_recent(30);
        s_ws_fmv_frame_cache = int32_t(f);
    }
    if (!L.retained_pred || ws_mode != 2)
        return s_ws_fmv_cached;
    const int v = L.retained_pred();
    uint32_t *hold = s_ws_scene_hold; // valid, value, holding, key
    // A movie forces 4:3 and is recorded as the last decision, so a hold that begins right after
    // it continues in 4:3. Any hold in progress ends.
    if (s_ws_fmv_cached) {
        hold[0] = 1;
        hold[1] = 1;
        hold[2] = 0;
        return 1;
    }
    WsDisplay d{};
    ws_hooks().display(&d);
    // Joins the display origin into one number: x = 320, y = 240 gives 240*1024 + 320 = 246080.
    // Values stay distinct while x is below 1024.
    const uint32_t key = uint32_t(d.y) * 1024u + uint32_t(d.x);
    // Records the fresh decision as the one a later hold will repeat.
    auto store = [&]() {
        hold[0] = 1;
        hold[1] = uint32_t(r);
        return r;
    };
    // A predicate result of 1 starts or renews a hold: the previous decision is returned in place
    // of this frame's, and the display position is remembered. With nothing recorded yet, the
    // fresh decision is used and stored.
    if (v == 1) {
        hold[2] = 1;
        hold[3] = key;
        return hold[0] ? int(hold[1]) : store();
    }
    // A result of 2 continues a hold but cannot start one, and it does so only while the display
    // stays at the remembered position. Otherwise the hold ends below.
    if (v == 2 && hold[2] && hold[3] == key)
        return hold[0] ? int(hold[1]) : store();
    hold[2] = 0;
    return store();
}

// ---- Site lists ----

void gpu_ws_set_explicit_cull_sites(const uint32_t *bias, uint32_t bias_n, const uint32_t *slti, uint32_t slti_n,
                                    const uint32_t *range, uint32_t range_n)
{
    store_sorted(L.bias, bias, bias_n, "bias_sites", true);
    store_sorted(L.slti, slti, slti_n, "slti_sites", true);
    store_sorted(L.range, range, range_n, "range_sites", true);
}
// Keeps duplicates, which do not disturb the binary search, and passes no name, so a list over the
// cap is cut without a message.
void gpu_ws_set_bias_lower_cull_sites(const uint32_t *s, uint32_t n) { store_sorted(L.bias_lower, s, n, nullptr, false); }
void gpu_ws_set_slti_lower_cull_sites(const uint32_t *s, uint32_t n)
{
    store_sorted(L.slti_lower, s, n, "slti_lower_sites", true);
}
void gpu_ws_set_negsub_cull_sites(const uint32_t *s, uint32_t n) { store_sorted(L.negsub, s, n, "negsub_sites", true); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t *s, uint32_t n)
{
    store_sorted(L.vxrange, s, n, "vxrange_sites", true);
}
void gpu_ws_set_depth_cull_sites(const uint32_t *s, uint32_t n) { store_sorted(L.depth, s, n, "depth_sites", true); }
void gpu_ws_set_plane_nx_sites(const uint32_t *s, uint32_t n) { store_sorted(L.plane_nx, s, n, "plane_nx_sites", true); }
void gpu_ws_set_xclip_load_sites(const uint32_t *s, uint32_t n)
{
    store_sorted(L.xclip_load, s, n, "xclip_load_sites", true);
}
void gpu_ws_set_branch_cull_sites(const uint32_t *bltz, uint32_t bltz_n, const uint32_t *bgez, uint32_t bgez_n,
                                  const uint32_t *keep, uint32_t keep_n)
{
    store_sorted(L.bltz, bltz, bltz_n, "bltz_sites", true);
    store_sorted(L.bgez, bgez, bgez_n, "bgez_sites", true);
    store_sorted(L.branch_keep, keep, keep_n, "branch_keep_sites", true);
}
void gpu_ws_set_clip_edge_x_load_sites(const uint32_t *s, uint32_t n, uint32_t width)
{
    store_sorted(L.clip_edge, s, n, "clip_edge_x_load_sites", true);
    L.clip_edge_width = width ? int32_t(width) : 320;
}

void gpu_ws_set_masked_reject_sites(const uint32_t *addresses, const uint32_t *expected, const uint32_t *masks,
                                    uint32_t count)
{
    L.masked_n = 0;
    if (int32_t(count) > kSiteCap || (int32_t(count) < 0)) {
        // The configuration never passes more; a caller that does keeps none rather than a cut list.
        std::fprintf(stderr, "velmorath: invalid masked reject site count %d\n", int32_t(count));
    } else if (addresses && expected && masks) {
        for (uint32_t i = 0; i < count; i++)
            L.masked[i] = {addresses[i] & kPhysMask, expected[i], int32_t(masks[i]), 0};
        L.masked_n = int32_t(count);
    }
    ws_refresh_interp_live();
}

void gpu_ws_set_cull_keep_sites(const uint32_t *addresses, const uint32_t *expected, const int32_t *results,
                                uint32_t count)
{
    L.keep_n = 0;
    if (addresses && expected && results && int32_t(count) > 0) {
        // Unlike the masked reject sites, a list over the cap is shortened here and the first
        // entries in the caller's order are used. The results are reduced to 0 or 1.
        L.keep_n = std::min(int32_t(count), kSiteCap);
        for (int32_t i = 0; i < L.keep_n; i++)
            L.keep[i] = {addresses[i] & kPhysMask, expected[i], results[i] != 0, 0};
    }
    ws_refresh_interp_live();
}

void gpu_ws_set_cull_scale_sites(const uint32_t *addresses, const uint32_t *expected, const uint32_t *operands,
                                 const int32_t *bases, uint32_t count)
{
    L.scale_n = 0;
    if (addresses && expected && operands && bases && int32_t(count) > 0) {
        L.scale_n = std::min(int32_t(count), kSiteCap);
        // The operand choice becomes 0 for rs and 1 for rt, with the base beside it, which is how
        // psx_ws_cull_scale_site reads the pair.
        for (int32_t i = 0; i < L.scale_n; i++)
            L.scale[i] = {addresses[i] & kPhysMask, expected[i], int32_t(operands[i] != 0), bases[i]};
    }
    ws_refresh_interp_live();
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t *addresses, const uint32_t *expected, uint32_t count)
{
    L.signed_bound_n = 0;
    if (addresses && expected && int32_t(count) > 0) {
        L.signed_bound_n = std::min(int32_t(count), kSignedBoundCap);
        for (int32_t i = 0; i < L.signed_bound_n; i++)
            L.signed_bound[i] = {addresses[i] & kPhysMask, expected[i], 0, 0};
    }
    ws_refresh_interp_live();
}

void gpu_ws_set_cull_imms(const uint32_t *w, uint32_t w_n, const uint32_t *h, uint32_t h_n)
{
    // A null or empty list leaves the current immediates in place, unlike the site setters, where
    // it clears. Up to 8 values are taken for each axis.
    if (w && int32_t(w_n) > 0) {
        L.w_n = std::min(int32_t(w_n), 8);
        std::memcpy(L.w_imms, w, size_t(L.w_n) * 4);
    }
    if (h && int32_t(h_n) > 0) {
        L.h_n = std::min(int32_t(h_n), 8);
        std::memcpy(L.h_imms, h, size_t(L.h_n) * 4);
    }
}

// ---- Lookups ----

int32_t psx_ws_is_cull_bltz_site(uint32_t pc) { return find_sorted(L.bltz, pc); }
int32_t psx_ws_is_cull_bgez_site(uint32_t pc) { return find_sorted(L.bgez, pc); }
int32_t psx_ws_is_cull_bias_site(uint32_t pc) { return find_sorted(L.bias, pc); }
int32_t psx_ws_is_cull_bias_lower_site(uint32_t pc) { return find_sorted(L.bias_lower, pc); }
int32_t psx_ws_is_cull_depth_site(uint32_t pc) { return find_sorted(L.depth, pc); }
int32_t psx_ws_is_cull_slti_site(uint32_t pc) { return find_sorted(L.slti, pc); }
int32_t psx_ws_is_cull_slti_lower_site(uint32_t pc) { return find_sorted(L.slti_lower, pc); }
int32_t psx_ws_is_cull_vxrange_site(uint32_t pc) { return find_sorted(L.vxrange, pc); }
int32_t psx_ws_is_cull_range_site(uint32_t pc) { return find_sorted(L.range, pc); }
int32_t psx_ws_is_cull_negsub_site(uint32_t pc) { return find_sorted(L.negsub, pc); }
int32_t psx_ws_is_cull_plane_nx_site(uint32_t pc) { return find_sorted(L.plane_nx, pc); }
int32_t psx_ws_is_cull_xclip_load_site(uint32_t pc) { return find_sorted(L.xclip_load, pc); }
int32_t psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc) { return find_sorted(L.clip_edge, pc); }
int32_t psx_ws_is_cull_branch_keep_site(uint32_t pc) { return find_sorted(L.branch_keep, pc); }
int32_t psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn)
{
    return find_insn_site(L.signed_bound, L.signed_bound_n, pc, insn) != nullptr;
}

int32_t psx_ws_is_cull_w_imm(uint32_t imm)
{
    for (int32_t i = 0; i < L.w_n; i++)
        if (L.w_imms[i] == imm)
            return 1;
    return 0;
}

int32_t psx_ws_auto_cull_on() { return L.auto_cull; }
int32_t psx_ws_clip_edge_width() { return L.clip_edge_width; }

// ---- Transforms ----

int32_t psx_ws_cull_bltz(int32_t v)
{
    const int32_t m = computed_margin();
    // Moves the left edge outward: with a margin of 53, x = -40 is no longer rejected, while -54
    // still is.
    return m > 0 ? v < -m : v < 0;
}

int32_t psx_ws_cull_bgez(int32_t v)
{
    const int32_t m = computed_margin();
    // The exact complement of psx_ws_cull_bltz for the same margin, so code that tests one edge
    // with both branch forms gets consistent answers.
    return m > 0 ? v >= -m : v >= 0;
}

// The interpreter hands over the instruction's 16-bit immediate; SLTI compares against it signed.
int32_t psx_ws_cull_slti(int32_t v, int32_t imm)
{
    const int32_t m = computed_margin();
    const int64_t bound = sign_ext16(uint32_t(imm));
    // Pushes an upper limit to the right: an immediate of 320 with a margin of 53 accepts values
    // up to 372. The 64-bit sum cannot wrap for a large margin.
    return m > 0 ? int64_t(v) < bound + m : int64_t(v) < bound;
}

int32_t psx_ws_cull_slti_lower(int32_t v, int32_t imm)
{
    const int32_t m = computed_margin();
    const int64_t bound = sign_ext16(uint32_t(imm));
    // Pushes a lower limit to the left: the immediate 0xFFE0 is -32, so with a margin of 53 the
    // test becomes v < -85.
    return m > 0 ? int64_t(v) < bound - m : int64_t(v) < bound;
}

int32_t psx_ws_cull_sltiu(uint32_t v, uint32_t imm)
{
    const int32_t m = computed_margin();
    const uint32_t bound = uint32_t(sign_ext16(imm));
    if (m <= 0)
        return v < bound;
    // One unsigned compare checks both edges. Adding the margin shifts the range to start at 0:
    // with 320 and 53 the limit is 426, so x from -53 to 372 passes, while -54 becomes -1, a huge
    // unsigned number, and fails. The value is cut to 16 signed bits first.
    return uint32_t(sign_ext16(v) + m) < bound + 2u * uint32_t(m);
}

int32_t psx_ws_cull_vxrange(uint32_t v, int32_t imm)
{
    const int32_t m = computed_margin();
    const uint32_t bound = uint32_t(sign_ext16(uint32_t(imm)));
    if (m <= 0)
        return v < bound;
    // The sum wraps at 16 bits because x may arrive zero-extended: 0xFFF0 stands for -16, and
    // adding 53 gives 37 after the mask, which is inside the limit of 426.
    return ((v + uint32_t(m)) & 0xFFFFu) < bound + 2u * uint32_t(m);
}

uint32_t psx_ws_screen_x_bound(uint32_t imm)
{
    const int32_t m = computed_margin();
    const int32_t v = int32_t(imm);
    // Zero has no side to move toward and is returned as it is. Other bounds move away from zero,
    // so 320 becomes 373 and -320 becomes -373 at a margin of 53.
    if (m <= 0 || v == 0)
        return imm;
    return uint32_t(v < 0 ? v - m : v + m);
}

uint32_t psx_ws_player_x_bound(uint32_t value)
{
    const int32_t m = computed_margin();
    if (m <= 0)
        return value;
    // Scales about zero by the widened width over 320. A margin of 53 gives 426/320, so 160
    // becomes 213. The product is formed in 64 bits and the division truncates.
    return uint32_t(int32_t(int64_t(int32_t(value)) * (320 + 2 * int64_t(m)) / 320));
}

int32_t psx_ws_depth_bound(int32_t v)
{
    if (computed_margin() <= 0 || ws_cfg_den <= 0)
        return v;
    // The margin serves only as the on switch; the factor is the chosen ratio over 4:3. At 16:9 a
    // bound of 300 becomes 14400 / 36 = 400.
    return round_half_away(int64_t(v) * 3 * ws_cfg_num, 4 * int64_t(ws_cfg_den));
}

uint32_t psx_ws_plane_nx(uint32_t value)
{
    if (computed_margin() <= 0)
        return value;
    const int32_t v = int32_t(value);
    int32_t half = 0, wide = 0;
    int64_t num, den;
    // A local viewport supplies its own pair of widths, so its planes follow that view and not the
    // whole screen. Otherwise the inverse of the aspect gain applies: at 16:9 a component of 4096
    // becomes 3072, which opens the side plane outward.
    if (ws_local_viewport_layout(nullptr, &half, &wide, nullptr)) {
        num = half;
        den = wide;
    } else {
        num = 4 * int64_t(ws_cfg_den);
        den = 3 * int64_t(ws_cfg_num);
    }
    if (den <= 0)
        return value;
    return uint32_t(round_half_away(int64_t(v) * num, den));
}

// The largest signed value, which no signed coordinate exceeds, so a comparison against this clip
// limit stops cutting.
uint32_t psx_ws_xclip_bound(uint32_t value) { return computed_margin() > 0 ? 0x7FFFFFFFu : value; }

int32_t psx_ws_clip_edge_x(int32_t v, int32_t width)
{
    const int32_t m = computed_margin();
    if (m <= 0)
        return v;
    // Only the two exact edge values move: at a margin of 53, 0 becomes -53 and a width of 320
    // becomes 373. A value of 319 is an ordinary coordinate and stays put.
    if (v == 0)
        return -m;
    if (v == width)
        return width + m;
    return v;
}

int32_t psx_ws_masked_reject(int32_t flags, int32_t mask)
{
    // When widened, only the flag bits in the mask can still reject: flags of 5 with a mask of 4
    // reject, and flags of 1 with the same mask do not. The console test rejects on any set bit.
    return computed_margin() > 0 ? (flags & mask) != 0 : flags != 0;
}

int32_t psx_ws_masked_reject_site(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken)
{
    const InsnSite *s = find_insn_site(L.masked, L.masked_n, pc, insn);
    if (!s || computed_margin() <= 0)
        return taken;
    return psx_ws_masked_reject(int32_t(value), s->value);
}

int32_t psx_ws_cull_keep_result(int32_t computed, int32_t keep)
{
    return computed_margin() > 0 ? keep != 0 : computed;
}

int32_t psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int32_t computed, int32_t *out)
{
    // The return value says whether the site matched, and the comparison result goes to out. On no
    // match out is left untouched and the caller carries on with the console's instruction.
    const InsnSite *s = find_insn_site(L.keep, L.keep_n, pc, insn);
    if (!s)
        return 0;
    if (out)
        *out = psx_ws_cull_keep_result(computed, s->value);
    return 1;
}

int32_t psx_ws_cull_scale(int32_t v, int32_t base)
{
    const int32_t m = computed_margin();
    if (m <= 0 || base <= 0)
        return v;
    // Scales by the widened half or full width that the base stands for: with a base of 160 and a
    // margin of 53, 320 becomes 320*213/160 = 426. The clamp keeps a large operand from wrapping
    // to the other sign.
    return clamp_s32(int64_t(v) * (int64_t(base) + m) / base);
}

int32_t psx_ws_cull_scale_site(uint32_t pc, uint32_t insn, int32_t rs, int32_t rt, int32_t *out)
{
    const InsnSite *s = find_insn_site(L.scale, L.scale_n, pc, insn);
    if (!s)
        return 0;
    // Only the configured operand is scaled. Scaling both would leave the comparison nearly
    // unchanged.
    if (s->value == 0)
        rs = psx_ws_cull_scale(rs, s->extra);
    else
        rt = psx_ws_cull_scale(rt, s->extra);
    // Function code 0x2A is SLT, compared signed; any other word at the site is compared unsigned,
    // as SLTU does.
    if (out)
        *out = (insn & 0x3Fu) == 0x2A ? rs < rt : uint32_t(rs) < uint32_t(rt);
    return 1;
}

// No precise normal-clip sign source exists in this build, so the console's outcome stands.
// ---- Native-wide NCLIP sites: branches on an NCLIP result decided by the precise sign ----

namespace {

struct NclipSite {
    uint32_t address, insn;
    uint8_t previous; // decide by the NCLIP evaluation before the last one
};

struct NclipSites {
    NclipSite site[kSiteCap];
    int32_t n;
    // Counts branches whose outcome differed from the console's. Storing a new site list sets it
    // back to zero.
    uint64_t rescues;
};
NclipSites s_nclip = {};

// BLTZ and BGEZ (REGIMM, rt 0 or 1), BLEZ and BGTZ (rt 0): the branches that test an NCLIP sign.
bool nclip_branch_form(uint32_t w)
{
    // The rt test also keeps out the linking forms BLTZAL and BGEZAL, whose rt values are 16 and
    // 17.
    const uint32_t op = w >> 26, rt = (w >> 16) & 31;
    return (op == 1 && rt <= 1) || ((op == 6 || op == 7) && rt == 0);
}

NclipSite *find_nclip_site(uint32_t address, uint32_t insn)
{
    const uint32_t a = address & kPhysMask;
    NclipSite *end = s_nclip.site + s_nclip.n;
    // Lands on the first entry with this address and walks over its neighbours, since one address
    // may be listed with several instruction words. It needs the order by address that the
    // setter's sort provides.
    NclipSite *it = std::lower_bound(s_nclip.site, end, a, [](const NclipSite &e, uint32_t k) { return e.address < k; });
    for (; it != end && it->address == a; ++it)
        if (it->insn == insn)
            return it;
    return nullptr;
}

} // namespace

int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t *addresses, const uint32_t *insns, int32_t count)
{
    // A bad list is refused whole (the mod is told, nothing is stored): a mod's mistake must not
    // end the game.
    if (count < 0 || count > kSiteCap || (count > 0 && (!addresses || !insns))) {
        std::fprintf(stderr, "velmorath: mod rejected native-wide NCLIP sites: %d sites (at most %d)\n", count,
                     kSiteCap);
        return 0;
    }
    // Every word is checked before the first one is stored, so a refusal leaves the earlier list
    // working.
    for (int32_t i = 0; i < count; i++)
        if (!nclip_branch_form(insns[i])) {
            std::fprintf(stderr,
                         "velmorath: mod rejected native-wide NCLIP sites: %08X at %08X is not BLTZ, BGEZ, BLEZ or "
                         "BGTZ\n",
                         insns[i], addresses[i]);
            return 0;
        }
    s_nclip.n = count;
    for (int32_t i = 0; i < count; i++)
        s_nclip.site[i] = NclipSite{addresses[i] & kPhysMask, insns[i], 0};
    std::sort(s_nclip.site, s_nclip.site + count,
              [](const NclipSite &a, const NclipSite &b) { return a.address < b.address; });
    s_nclip.rescues = 0;
    return 1;
}

int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t address, uint32_t insn)
{
    NclipSite *e = find_nclip_site(address, insn);
    if (!e) {
        std::fprintf(stderr, "velmorath: mod rejected native-wide NCLIP previous site %08X: not a listed site\n",
                     address);
        return 0;
    }
    // Storing a site list clears this mark, so it has to be set again after each new list.
    e->previous = 1;
    return 1;
}

uint64_t gpu_ws_native_wide_nclip_rescues() { return s_nclip.rescues; }

int32_t psx_ws_nclip_branch(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken)
{
    if (s_nclip.n == 0 || !gpu_ws_precise_nclip_enabled())
        return taken;
    const NclipSite *e = find_nclip_site(pc, insn);
    if (!e)
        return taken;
    int32_t s = 0;
    // The raw NCLIP value goes along with the request. A zero return means no precise sign is
    // available for it, and the branch then keeps the console's outcome.
    const int32_t have = e->previous ? gte_nclip_native_wide_previous_sign(int32_t(value), &s)
                                     : gte_nclip_native_wide_sign(int32_t(value), &s);
    if (!have)
        return taken;
    const uint32_t op = insn >> 26;
    int32_t outcome;
    // Opcode 7 is BGTZ and 6 is BLEZ; for the REGIMM pair, bit 16 tells BGEZ from BLTZ. A sign of
    // 0 therefore takes BLEZ and BGEZ and leaves the other two untaken.
    if (op == 7)
        outcome = s > 0;
    else if (op == 6)
        outcome = s <= 0;
    else if ((insn >> 16) & 1)
        outcome = s >= 0;
    else
        outcome = s < 0;
    if (outcome != (taken != 0))
        s_nclip.rescues++;
    return outcome;
}

// The bound is widened as whole pixels and then moved to the upper half, as LUI does: 320 at a
// margin of 53 becomes 373, so the register holds 0x01750000.
int32_t psx_ws_cull_lui_hi(int16_t imm) { return int32_t(psx_ws_screen_x_bound(uint32_t(int32_t(imm))) << 16); }

int32_t psx_ws_cull_bltz_hi(int32_t v)
{
    const int32_t m = computed_margin();
    // The value carries its pixels in the upper 16 bits, so the margin is scaled by 65536 to
    // match. The 64-bit product holds even for a margin too large for 32 bits.
    return m > 0 ? int64_t(v) < -int64_t(m) * 65536 : v < 0;
}

// ---- Automatic detection ----

namespace {

bool is_slti_screen(uint32_t w, const uint32_t *imms, int32_t n)
{
    // Opcodes 0x0A and 0x0B are SLTI and SLTIU. The low 16 bits are compared as stored, so the
    // listed immediates are unsigned 16-bit patterns.
    const uint32_t op = w >> 26;
    if (op != 0x0A && op != 0x0B)
        return false;
    for (int32_t i = 0; i < n; i++)
        if ((w & 0xFFFFu) == imms[i])
            return true;
    return false;
}

} // namespace

int32_t psx_ws_func_has_screen_cull(const uint32_t *words, int32_t count)
{
    bool w = false, h = false;
    // A function qualifies when it compares against both a width and a height, since a lone 320
    // may have nothing to do with the screen. The loop stops once both are found, and a null
    // pointer gives 0.
    for (int32_t i = 0; words && i < count && !(w && h); i++) {
        w = w || is_slti_screen(words[i], L.w_imms, L.w_n);
        h = h || is_slti_screen(words[i], L.h_imms, L.h_n);
    }
    return w && h;
}

int32_t psx_ws_cull_bltz_at(const uint32_t *words, int32_t count, int32_t i)
{
    if (!words || i < 0 || i >= count)
        return 0;
    const uint32_t b = words[i];
    if ((b >> 26) != 1 || ((b >> 16) & 31) != 0)
        return 0;
    // First pattern: a width comparison sits in the branch's delay slot, so the left and right
    // edges are tested together.
    if (i + 1 < count && is_slti_screen(words[i + 1], L.w_imms, L.w_n))
        return 1;
    if (i == 0)
        return 0;
    // Second pattern: the word before the branch is an ADDU that writes the tested register, so
    // the branch asks whether centre plus extent lies left of the screen.
    const uint32_t add = words[i - 1];
    if ((add >> 26) != 0 || (add & 0x3F) != 0x21 || ((add >> 11) & 31) != ((b >> 21) & 31))
        return 0;
    for (int32_t k = i + 1; k < count && k <= i + 4; k++) {
        const uint32_t s = words[k];
        // Within four words there must be a SUBU with the same rs and rt as the ADDU, which forms
        // the opposite edge, followed within two words by the width comparison. Requiring the same
        // operands ties both edges to one object.
        if ((s >> 26) == 0 && (s & 0x3F) == 0x23 && (s & 0xFFE00000u) == (add & 0xFFE00000u) &&
            ((s >> 16) & 31) == ((add >> 16) & 31)) {
            for (int32_t j = k + 1; j < count && j <= k + 2; j++)
                if (is_slti_screen(words[j], L.w_imms, L.w_n))
                    return 1;
        }
    }
    return 0;
}

// ---- Angle widening ----

int32_t psx_ws_widen_angle_q12(int32_t a, int32_t m)
{
    if (m <= 0)
        return a;
    if (a == 0)
        return 0;
    // Negative angles become huge as unsigned and take this exit too. A quarter turn is 1024,
    // where the tangent has no finite value, so 1023 is the widest answer.
    if (uint32_t(a) < 1 || uint32_t(a) > 1023)
        return 1023;
    const double kTurn = 2.0 * M_PI / 4096.0;
    // The half-width of the view grows, not the angle itself, so the scaling is done on the
    // tangent. At a margin of 53, 512 (45 degrees) has tangent 1, which becomes 213/160, and the
    // arctangent gives 604.
    const double r = std::atan(std::tan(a * kTurn) * (m + 160.0) / 160.0) / kTurn;
    const long v = std::lround(r); // halves away from zero
    return int32_t(std::clamp<long>(v, 1, 1023));
}

int32_t psx_ws_angle_widen(int32_t v)
{
    L.angle_stats.calls++;
    const int32_t m = computed_margin();
    // Console frames are counted but kept out of the maxima, so those describe widened calls
    // alone.
    if (m <= 0) {
        L.angle_stats.identity_43++;
        return v;
    }
    const int32_t w = psx_ws_widen_angle_q12(v, m);
    L.angle_stats.max_vanilla = std::max(L.angle_stats.max_vanilla, v);
    L.angle_stats.max_widened = std::max(L.angle_stats.max_widened, w);
    return w;
}

void gpu_ws_set_angle_sites(const uint32_t *addresses, const uint32_t *expected, uint32_t count)
{
    L.angle_n = 0;
    if (addresses && expected && int32_t(count) > 0) {
        L.angle_n = std::min(int32_t(count), kSiteCap);
        for (int32_t i = 0; i < L.angle_n; i++)
            L.angles[i] = {addresses[i] & kPhysMask, expected[i]};
    }
    // The statistics restart with each site list, even an empty one.
    L.angle_stats = {};
    ws_refresh_interp_live();
}

int32_t psx_ws_angle_site(uint32_t pc, uint32_t insn, int32_t *out)
{
    const uint32_t a = pc & kPhysMask;
    for (int32_t i = 0; i < L.angle_n; i++) {
        if (L.angles[i].address == a && L.angles[i].insn == insn) {
            // The angle is the instruction's own immediate: a word ending in 0x0200 loads 512, and
            // at a margin of 53 the caller gets 604 to load in its place.
            const int32_t v = psx_ws_angle_widen(sign_ext16(insn));
            if (out)
                *out = v;
            return 1;
        }
    }
    return 0;
}

void gpu_ws_angle_stats(WsAngleStats *out)
{
    if (out)
        *out = L.angle_stats;
}

// ---- Aspect cone ----

int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t y, int32_t z, int32_t fx, int32_t fy, int32_t fz, int32_t c,
                                    int32_t m)
{
    // The cosine is in units of 1/1024. At 0 the opening would divide by zero, and at 1024 it
    // would have no width.
    if (c < 1 || c > 1023 || m < 0)
        return 0;
    const double L2 = double(fx) * fx + double(fy) * fy;
    const double len = std::sqrt(L2);
    // A view straight up or down has no horizontal direction, so left and right cannot be told
    // apart and the answer is "outside".
    if (len < 1.0)
        return 0;
    // Depth along the forward vector, whose components use 4096 for 1.0. Points at or behind the
    // camera plane are outside.
    const double d = (double(x) * fx + double(y) * fy + double(z) * fz) / 4096.0;
    if (d <= 0)
        return 0;
    const double t = c / 1024.0;
    // The opening at this depth, from the tangent of the cone's angle. A cosine of 724 is close to
    // 45 degrees, so at depth 1000 the half-size is about 1000.
    const double half = d * std::sqrt((1.0 - t * t) / (t * t));
    // Offset along the view's up direction, built from the forward vector. It is held to the
    // unwidened opening, because a wider screen shows no more above or below.
    const double v = (double(fz) * fy * y + double(fx) * fz * x - L2 * z) / (len * 4096.0);
    if (std::fabs(v) > half)
        return 0;
    const double h = std::fabs(double(x) * fy - double(y) * fx) / len;
    // Only the sideways limit grows: at a margin of 53 a half-size of 1000 admits offsets up to
    // about 1331.
    return h <= half * (m + 160.0) / 160.0 ? 1 : 0;
}

void gpu_ws_set_aspect_cone(const uint32_t *addresses, const uint32_t *expected, const int32_t *cosines,
                            const uint32_t *object_regs, const uint32_t *x_regs, const uint32_t *z_regs,
                            const uint32_t *y_regs, const uint32_t *queue_guards, uint32_t count,
                            uint32_t forward_addr, uint32_t object_type_offset, uint32_t hysteresis_pixels,
                            uint32_t queue_reserve, const uint32_t queue_count_addrs[3],
                            const uint32_t queue_capacities[3], const uint32_t queue_type_masks[3])
{
    L.cone_n = 0;
    if (addresses && int32_t(count) > 0) {
        L.cone_n = std::min(int32_t(count), kSiteCap);
        for (int32_t i = 0; i < L.cone_n; i++) {
            ConeSite s{};
            s.address = addresses[i] & kPhysMask;
            // A site without an expected word stores 0, which psx_ws_aspect_cone_site accepts as
            // matching any instruction.
            s.insn = expected ? expected[i] : 0;
            s.cosine = cosines ? cosines[i] : 0;
            s.obj = uint8_t(object_regs ? object_regs[i] & 31 : 0);
            s.x = uint8_t(x_regs ? x_regs[i] & 31 : 0);
            s.y = uint8_t(y_regs ? y_regs[i] & 31 : 0);
            s.z = uint8_t(z_regs ? z_regs[i] & 31 : 0);
            s.queue_guard = queue_guards ? queue_guards[i] != 0 : 0;
            L.cones[i] = s;
        }
    }
    L.cone_forward = forward_addr;
    L.cone_type_offset = object_type_offset;
    L.cone_hysteresis = int32_t(hysteresis_pixels);
    L.cone_reserve = int32_t(queue_reserve);
    for (int q = 0; q < 3; q++) {
        L.queue_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
        L.queue_capacity[q] = queue_capacities ? queue_capacities[q] : 0;
        L.queue_type_mask[q] = queue_type_masks ? queue_type_masks[q] : 0;
    }
    // Slots filled under the earlier configuration would feed the hysteresis test with answers
    // from other sites, so they go along with the counters.
    std::memset(L.cone_state, 0, sizeof L.cone_state);
    L.cone_latched = 0;
    L.cone_counters = {};
    ws_refresh_interp_live();
}

// Takes the game's own verdict in r and returns 0 to keep the object or 1 to reject it. An address
// that is not listed passes r through.
int32_t psx_ws_aspect_cone_result(uint32_t pc, int32_t r, uint32_t object, int32_t x, int32_t y, int32_t z)
{
    const uint32_t a = pc & kPhysMask;
    ConeSite *site = nullptr;
    for (int32_t i = 0; i < L.cone_n && !site; i++)
        if (L.cones[i].address == a)
            site = &L.cones[i];
    if (!site)
        return r;
    WsAspectConeCounters &c = L.cone_counters;
    c.calls++;
    site->calls++;
    const int32_t m = computed_margin();
    if (m <= 0) {
        c.identity_43++;
        site->identity_43++;
        // On the first console call after widened ones the object memory is wiped, so old "inside"
        // marks do not return with the next widened frame. The latch spares later calls the
        // clearing.
        if (L.cone_latched) {
            std::memset(L.cone_state, 0, sizeof L.cone_state);
            L.cone_latched = 0;
        }
        return r;
    }
    L.cone_latched = 1;
    for (int q = 0; q < 3; q++) {
        if (!L.queue_count_addr[q])
            continue;
        const uint32_t n = psx_read_half(L.queue_count_addr[q]) & 0xFFFFu;
        c.queue_highwater[q] = std::max(c.queue_highwater[q], n);
    }
    // Object slot: the pair's own slot, else a free one, else the stalest of the eight probed.
    const uint32_t f = ws_frame();
    // Spreads site and object over the table; the probe wraps at 512 slots through the mask.
    const uint32_t h = ((a >> 2) * 0x77u) ^ ((object >> 2) * 0x1B1u);
    ConeSlot *slot = nullptr;
    ConeSlot *oldest = nullptr;
    for (uint32_t k = 0; k < 8 && !slot; k++) {
        ConeSlot &s = L.cone_state[(h + k) & 511];
        if (s.site == a && s.object == object && s.object != 0) {
            s.frame = f;
            slot = &s;
        } else if (s.object == 0 || f - s.frame > 120) {
            s = {a, object, f, 0};
            // The signed difference orders frames correctly even when the counter wraps between
            // them.
            slot = &s;
        } else if (!oldest || int32_t(s.frame - oldest->frame) < 0) {
            oldest = &s;
        }
    }
    // Reached when all eight probes held recent entries of other pairs; the first of them set
    // oldest, so it is not null. The evicted pair loses its hysteresis.
    if (!slot) {
        *oldest = {a, object, f, 0};
        slot = oldest;
    }
    auto keep = [&](uint64_t &global, uint64_t &own) {
        slot->inside = 1;
        global++;
        own++;
        return 0;
    };
    auto reject = [&](uint64_t &global, uint64_t &own) {
        slot->inside = 0;
        global++;
        own++;
        return 1;
    };
    // Widening can rescue an object but does not reject one the game keeps.
    if (r == 0)
        return keep(c.vanilla_keep, site->vanilla_keep);
    const int32_t fx = int16_t(psx_read_half(L.cone_forward));
    const int32_t fy = int16_t(psx_read_half(L.cone_forward + 2));
    const int32_t fz = int16_t(psx_read_half(L.cone_forward + 4));
    // The guard pixels come off to get the edge of the visible picture. An object inside it is
    // kept before the queue check, so a full queue holds back only objects in the guard or
    // hysteresis band.
    const int32_t g = std::max(m - L.cull_guard, 0);
    if (psx_ws_aspect_cone_contains(x, y, z, fx, fy, fz, site->cosine, g))
        return keep(c.visible_keep, site->visible_keep);
    const bool k = psx_ws_aspect_cone_contains(x, y, z, fx, fy, fz, site->cosine, m);
    // Hysteresis stops an object from flickering at the edge. With a margin of 61, a guard of 8
    // and a hysteresis of 16, an object enters at 61 but, once kept, stays until it passes 77.
    if (!k && (!slot->inside || !psx_ws_aspect_cone_contains(x, y, z, fx, fy, fz, site->cosine, m + L.cone_hysteresis)))
        return reject(c.outside_reject, site->outside_reject);
    if (site->queue_guard) {
        // Without an object there is no type byte to read, so no queue can be chosen and the
        // object is rejected.
        if (object == 0)
            return reject(c.queue_reject, site->queue_reject);
        const uint32_t t = psx_read_byte(object + L.cone_type_offset) & 0xFFu;
        // Each queue mask has 32 bits, so a larger type belongs to no queue and a shift by it
        // would be undefined.
        if (t < 32) {
            for (int q = 0; q < 3; q++) {
                if (!(L.queue_type_mask[q] & (1u << t)))
                    continue;
                if (L.queue_capacity[q] && L.queue_count_addr[q]) {
                    const int32_t cap = int32_t(L.queue_capacity[q]);
                    const int32_t reserve = L.cone_reserve > cap ? 0 : L.cone_reserve;
                    const int32_t n = int32_t(psx_read_half(L.queue_count_addr[q]) & 0xFFFFu);
                    // Room is left for objects the game keeps itself: with a capacity of 64 and a
                    // reserve of 8, extra objects are refused from a count of 56 on. A reserve
                    // above the capacity counts as 0.
                    if (n >= cap - reserve)
                        return reject(c.queue_reject, site->queue_reject);
                }
                // The first queue that lists the type settles the matter, even when its capacity
                // or count address is not configured.
                break;
            }
        }
    }
    return k ? keep(c.guard_keep, site->guard_keep) : keep(c.hysteresis_keep, site->hysteresis_keep);
}

int32_t psx_ws_aspect_cone_site(CPUState *state, uint32_t pc, uint32_t insn, int32_t t, int32_t *out)
{
    const uint32_t a = pc & kPhysMask;
    for (int32_t i = 0; i < L.cone_n; i++) {
        const ConeSite &s = L.cones[i];
        if (s.address != a || (s.insn != 0 && s.insn != insn))
            continue;
        // Coordinates are cut to signed 16 bits, while the object register stays whole because it
        // is an address. The result function looks the site up again by address alone, so with two
        // entries at one address it uses the first.
        const int32_t v = psx_ws_aspect_cone_result(pc, t, state->gpr[s.obj], int16_t(state->gpr[s.x]),
                                                    int16_t(state->gpr[s.y]), int16_t(state->gpr[s.z]));
        if (out)
            *out = v;
        return 1;
    }
    return 0;
}

void gpu_ws_aspect_cone_counters(WsAspectConeCounters *out)
{
    if (out)
        *out = L.cone_counters;
}

int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, WsAspectConeCounters *out)
{
    const uint32_t a = address & kPhysMask;
    for (int32_t i = 0; i < L.cone_n; i++) {
        const ConeSite &c = L.cones[i];
        if (c.address != a)
            continue;
        // The queue high-water marks are kept for the whole layer and not per site, so they read
        // as zero here.
        if (out)
            *out = WsAspectConeCounters{c.calls,           c.identity_43,    c.vanilla_keep, c.visible_keep,
                                        c.guard_keep,      c.hysteresis_keep, c.outside_reject, c.queue_reject,
                                        {0, 0, 0}};
        return 1;
    }
    return 0;
}

void gpu_ws_reset_for_tests()
{
    *g_layer = Layer{};
    ws_mode = 0;
    ws_xnum = ws_xden = 1;
    ws_cfg_num = 4;
    ws_cfg_den = 3;
    ws_precise_nclip_cfg = 0;
    ws_view_camera_addr = ws_view_min_addr = ws_view_max_addr = ws_view_active_addr = 0;
    ws_local_viewport_cfg = 0;
    ws_local_viewport_slot = 0;
    ws_local_viewport_native = 0;
    ws_local_viewport_state_addr = 0;
    ws_local_viewport_state_value_count = 0;
    std::memset(ws_scene_latch, 0, sizeof ws_scene_latch);
    s_ws_fmv_frame_cache = -1;
    s_ws_fmv_cached = 0;
    // A thousand frames back is outside every recency window used here, the longest being 45, so
    // the activity rules start out quiet.
    const int32_t stale = int32_t(ws_frame()) - 1000;
    ws_last_gte_stamp = ws_last_3d_stamp = ws_last_tag_stamp = stale;
    ws_sust_world3d_stamp = ws_last_world3d_stamp = ws_sust_ovh_stamp = ws_last_ovh_stamp = stale;
    ws_gte_frame = -1;
    ws_gte_count = ws_gte_prev_verts = 0;
    gpu_ws_set_local_viewport_width_sites(nullptr, 0);
    ws_tags_reset_for_tests();
    s_nclip = NclipSites{};
    ws_ui_reset_for_tests();
    ws_debug_reset_for_tests();
    ws_draw_reset_for_tests();
    ws_backdrop_reset_for_tests();
    // Comes last, after the site lists and the mode are cleared, so the interpreter flag reflects
    // the reset state.
    ws_refresh_interp_live();
}

bool ws_auto_ui_squash_on() { return L.auto_ui_squash != 0; }
bool ws_auto_ui_in_place_on() { return L.auto_ui_in_place != 0; }
bool ws_auto_ui_proportional_on() { return L.auto_ui_proportional != 0; }
bool ws_gte_classification_on() { return L.gte_game_mode != 0; }
bool ws_auto_backdrop_on() { return L.auto_backdrop != 0; }

bool ws_view_bounds(int32_t *min, int32_t *max)
{
    // Without an override the outputs are left untouched, so the caller has to check the result
    // before using them.
    if (!L.view_bounds_override)
        return false;
    *min = L.view_bounds_min;
    *max = L.view_bounds_max;
    return true;
}
