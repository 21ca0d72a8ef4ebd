// widescreen_debug: what a developer watches of the widescreen layer: the debug snapshot, the
// backdrop coverage probe (how well the backdrop fills the revealed columns each frame), the JSON
// fragments of the auto-UI groups and the backdrop preload ring for the debug server, and the
// census of drawn primitives written as CSV on request. Main thread only.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"

namespace {

// Closing statistics of the coverage probe, kept in the tracker record the GPU saves with a pass.
enum Closing {
    // The enumerators index the 32-bit words of ws_bdx.closing, so inserting one shifts the
    // meaning of the words after it.
    kEvalFrame,
    kRects,
    kLastShort,
    kFull,
    kShort,
    kXMin,
    kXMax,
    kReveal,
    kCanonPct,
    kLeftPct,
    kRightPct,
    // A 64-bit count split over two words: get64 and put64 take the Lo index and use the next word
    // as the high half, so Lo and Hi must stay neighbours, here and in the pair below.
    kEvalsLo,
    kEvalsHi,
    kShortLo,
    kShortHi,
    // Latched: ws_bdx_evaluate sets it to 1 and does not take it back when later evaluations come
    // out well.
    kVeto,
    kVetoFrame,
    kPrevShort,
    kHadShort,
};
// Index 18 is the last that passes. The check covers the whole enum as long as kHadShort stays its
// final entry.
static_assert(kHadShort < 19, "closing statistics fit the tracker");

constexpr uint32_t kVetoWindow = 6; // two short evaluations this close veto the backdrop

// psx_ws_backdrop_ring_note fills this by position, so the field order must match its initialiser
// list; two swapped int32_t fields would still compile and mislabel the JSON.
struct BackdropRingEntry {
    uint32_t frame, pc;
    int32_t value_in, value_out;
    uint32_t base, dl;
    int32_t kind, wc, ext, cam, cnt;
};
constexpr uint32_t kRingSize = 512;
struct Ring {
    BackdropRingEntry e[kRingSize];
    // Counts the notes made since the last reset and is not wrapped at the ring size; the slot is
    // seq % kRingSize.
    uint64_t seq;
};
Ring s_ring;

uint64_t get64(const uint32_t *c, int lo) { return uint64_t(c[lo]) | uint64_t(c[lo + 1]) << 32; }
void put64(uint32_t *c, int lo, uint64_t v)
{
    c[lo] = uint32_t(v);
    c[lo + 1] = uint32_t(v >> 32);
}

// Bit 10 moves up to bit 31 and the arithmetic shift copies it back down: 0x3FF gives 1023, 0x400
// gives -1024 and 0x7FF gives -1. Higher input bits drop out.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }

// Appends printf output at *pos within size; false (nothing more written) when it would not fit.
template <class... A> bool put(char *buf, int32_t size, int32_t *pos, const char *fmt, A... a)
{
    if (*pos >= size)
        return false;
    const int n = std::snprintf(buf + *pos, size_t(size - *pos), fmt, a...);
    // snprintf returns the length it wanted, and a result equal to the room left has lost its last
    // character to the terminator. Putting the terminator back at *pos removes the cut fragment.
    if (n < 0 || n >= size - *pos) {
        buf[*pos] = 0;
        return false;
    }
    *pos += n;
    return true;
}

} // namespace

// Takes the x range from the raw words of the current packet, not from decoded vertices. With no
// packet, or fewer than two words, both results are 0.
void prim_sx_extent(uint8_t op, int32_t *xmin, int32_t *xmax)
{
    uint32_t source = 0;
    int32_t words = 0;
    const uint32_t *c = nullptr;
    ws_hooks().packet(&source, &words, &c);
    *xmin = *xmax = 0;
    if (!c || words < 2)
        return;
    // Outside the polygon opcodes 0x20 to 0x3F one position word is read, so min equals max and
    // the width of a rectangle is not included.
    if (op < 0x20 || op >= 0x40) {
        *xmin = *xmax = sext11(c[1] & 0x7FF);
        return;
    }
    const int nv = (op & 0x08) ? 4 : 3;
    // These bits set the distance between positions: shading puts a colour word before the second
    // and later vertices, texturing puts a texture word after a position. Opcode 0x3C has its x in
    // words 1, 4, 7 and 10; opcode 0x20 has it in words 1, 2 and 3.
    const bool shaded = op & 0x10, textured = op & 0x04;
    int idx = 1;
    for (int k = 0; k < nv && idx < words; k++) {
        if (shaded && k > 0)
            idx++;
        const int32_t x = sext11(c[idx] & 0x7FF);
        *xmin = k == 0 || x < *xmin ? x : *xmin;
        *xmax = k == 0 || x > *xmax ? x : *xmax;
        idx += textured ? 2 : 1;
    }
}

// ---- Backdrop coverage probe ----

void ws_bdx_rect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    WsBackdropExtent &t = ws_bdx;
    if (!t.active || t.cols <= 0 || t.band_h <= 0 || right <= left || bottom <= top)
        return;
    t.counter++;
    // Taken before the columns are clamped, so min and max also record a reach beyond the grid.
    t.min = left < t.min ? left : t.min;
    t.max = right > t.max ? right : t.max;
    uint32_t rows = 0;
    // Touching part of a band marks the whole band, while edges are half open: with band_h 16, a
    // rectangle from 16 to 32 sets bit 1 alone. The mask has 32 bits, hence the limit on b.
    for (int32_t b = 0; b < t.bands && b < 32; b++)
        if (top < (b + 1) * t.band_h && bottom > b * t.band_h)
            rows |= 1u << b;
    // Columns are 8 pixels wide and right is exclusive. With origin_x -40, a rectangle from 0 to
    // 16 covers columns 5 and 6.
    int32_t c0 = (left - t.origin_x) / 8, c1 = (right - 1 - t.origin_x) / 8;
    c0 = c0 < 0 ? 0 : c0;
    c1 = c1 >= t.cols ? t.cols - 1 : c1;
    // Bits are merged with OR, so overlapping rectangles do not count twice.
    for (int32_t c = c0; c <= c1; c++)
        t.coverage[c] |= rows;
}

// Condenses the grid filled by ws_bdx_rect into the closing statistics. The 4:3 view is measured
// first, because the side columns are judged only when the view itself is well covered; a short
// result then updates the veto history.
void ws_bdx_evaluate()
{
    WsBackdropExtent &t = ws_bdx;
    uint32_t *s = t.closing;
    const int32_t rows = t.bands < 32 ? t.bands : 32;
    // Shifting a 32-bit 1 by 32 is undefined, so the full mask is a case of its own. 15 rows give
    // 0x7FFF.
    const uint32_t all_rows = rows >= 32 ? 0xFFFFFFFFu : (1u << rows) - 1;
    // Canonical columns are those of the 4:3 view, [0, w) in picture x.
    int32_t c0 = (0 - t.origin_x + 7) / 8, c1 = (t.view_w - t.origin_x) / 8;
    // The start was rounded up and the end down, leaving columns wholly inside the view. origin_x
    // -40 and view_w 320 give columns 5 to 44, so canon is 40.
    c0 = c0 < 0 ? 0 : c0;
    c1 = c1 > t.cols ? t.cols : c1;
    const int32_t canon = c1 - c0;
    s[kEvalFrame] = uint32_t(t.frame);
    s[kRects] = t.counter;
    s[kReveal] = uint32_t(t.side_offset);
    // Without a rectangle min and max describe nothing, so 0 is stored instead.
    s[kXMin] = t.counter ? uint32_t(t.min) : 0;
    s[kXMax] = t.counter ? uint32_t(t.max) : 0;
    // Counted before the early return, so evaluations without usable columns or bands are
    // included. Those leave the percentages and the short flags at their previous values.
    put64(s, kEvalsLo, get64(s, kEvalsLo) + 1);
    if (canon <= 0 || rows <= 0)
        return;
    uint32_t covered = 0;
    for (int32_t c = c0; c < c1; c++)
        covered += uint32_t(__builtin_popcount(t.coverage[c] & all_rows));
    // Share of covered cells, rounded down. With 15 rows and 40 columns, 540 of 600 cells give 90
    // and count as full; 539 give 89 and do not.
    const uint32_t canon_pct = covered * 100 / uint32_t(rows * canon);
    s[kCanonPct] = canon_pct;
    s[kFull] = canon_pct >= 90;
    // Stays at 100 when the view is not full, so these two say nothing about the sides in that
    // case.
    s[kLeftPct] = s[kRightPct] = 100;
    bool is_short;
    const int32_t o = t.side_offset;
    // x = -o is the left edge of the wide picture. The test holds when the grid starts at or left
    // of it, or when a rectangle has reached it.
    const bool left_edge = -o >= t.origin_x || (t.counter && -o >= t.min);
    if (s[kFull]) {
        // Selects the bands that the backdrop fills across at least 90% of the view, 36 of 40
        // columns. Bands it leaves open in the 4:3 picture must not make the sides look short.
        uint32_t mask = 0;
        for (int32_t r = 0; r < rows; r++) {
            int32_t n = 0;
            for (int32_t c = c0; c < c1; c++)
                n += (t.coverage[c] >> r) & 1;
            if (n * 10 >= canon * 9)
                mask |= 1u << r;
        }
        const uint32_t mrows = uint32_t(__builtin_popcount(mask));
        auto side_pct = [&](int32_t a, int32_t b) -> uint32_t {
            // A side without columns has nothing to reveal and counts as complete.
            if (b <= a || mrows == 0)
                return 100;
            uint32_t n = 0;
            for (int32_t c = a; c < b; c++)
                n += uint32_t(__builtin_popcount(t.coverage[c] & mask));
            // Rounded down, so one missing cell is enough to be short: 74 of 75 give 98.
            return n * 100 / (mrows * uint32_t(b - a));
        };
        s[kLeftPct] = side_pct(0, c0);
        s[kRightPct] = side_pct(c1, t.cols);
        // Needs both a grid that ends before the right edge of the wide picture and no rectangle
        // that got there.
        const bool right_short = t.origin_x + 8 * t.cols < t.view_w + o && (!t.counter || t.max < t.view_w + o);
        is_short = s[kLeftPct] < 100 || s[kRightPct] < 100 || (left_edge && right_short);
    } else {
        // With a patchy view the column percentages are no guide, so the left edge decides alone.
        is_short = !left_edge;
    }
    s[kShort] = is_short;
    if (!is_short)
        return;
    put64(s, kShortLo, get64(s, kShortLo) + 1);
    const uint32_t f = uint32_t(t.frame);
    // Must run before kLastShort is overwritten below. Short evaluations at frames 100 and 106
    // veto, 100 and 107 do not. kHadShort keeps the first one from being compared with a frame
    // that was not recorded, and the unsigned difference survives a wrap of the frame number.
    if (s[kHadShort] && f - s[kLastShort] <= kVetoWindow) {
        s[kVeto] = 1;
        s[kVetoFrame] = f;
    }
    s[kPrevShort] = s[kLastShort];
    s[kLastShort] = f;
    s[kHadShort] = 1;
}

// ---- Backdrop preload ring ----

void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t param, uint32_t source, uint32_t result, int32_t s7,
                               int32_t camera, uint32_t flags, uint32_t s4, uint32_t s0)
{
    // Once 512 notes are stored, the oldest is overwritten.
    BackdropRingEntry &e = s_ring.e[s_ring.seq % kRingSize];
    e = BackdropRingEntry{ws_frame(), pc, int32_t(source), int32_t(result), s4, s0, kind, param, s7, camera,
                          int32_t(flags)};
    s_ring.seq++;
}

// Writes members without the enclosing braces, which the caller has to supply, and returns the
// length written.
int32_t psx_ws_backdrop_ring_json(char *buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = 0;
    int32_t pos = 0;
    const uint64_t seq = s_ring.seq;
    const uint32_t n = seq < kRingSize ? uint32_t(seq) : kRingSize;
    if (!put(buf, size, &pos, "\"seq\":%u,\"n\":%d,\"ents\":[", uint32_t(seq), int32_t(n)))
        return pos;
    for (uint32_t i = 0; i < n; i++) {
        // An entry takes fewer than 180 characters, so 200 free bytes hold it and the closing
        // bracket. On a small buffer the list ends early and "n" exceeds the entries shown.
        if (size - pos < 200)
            break;
        // Oldest first: with seq 600 and n 512 the walk starts at slot 88 and wraps to end at slot
        // 87.
        const BackdropRingEntry &e = s_ring.e[(seq - n + i) % kRingSize];
        put(buf, size, &pos,
            "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
            "\"base\":\"%08x\",\"dl\":\"%08x\"}",
            i ? "," : "", e.frame, e.pc, e.kind, e.wc, int32_t(int16_t(e.value_in)), int32_t(int16_t(e.value_out)),
            e.ext, e.cam, e.cnt, e.base, e.dl);
    }
    put(buf, size, &pos, "]");
    return pos;
}

// ---- Auto-UI groups ----

int32_t psx_ws_ui_groups_json(char *buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = 0;
    int32_t pos = 0;
    WsUiPrepassStats st{};
    gpu_ws_ui_prepass_stats(&st);
    int32_t L = 0, W = 0;
    // With no local viewport the positions are reported against the full display width, starting
    // at 0.
    if (!ws_local_viewport_layout(&L, &W, nullptr, nullptr) || W <= 0) {
        L = 0;
        W = gpu_ws_display_width();
    }
    const int active = ws_xnum != ws_xden && !gpu_ws_present_native_43();
    // 0xFFFF marks that no rank is set and is shown as -1.
    const int32_t rank = ws_ui_prepass_rank == 0xFFFF ? -1 : int32_t(ws_ui_prepass_rank);
    // The arguments pair with the format by position. reject[7] and reject[8] are printed after
    // the stale details, apart from the first seven.
    if (!put(buf, size, &pos,
             "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
             "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
             "\"stale\":%u},\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,"
             "\"enclosed_parts\":%u,\"n\":%u,",
             active, ws_auto_ui_squash_on() ? 1 : 0, ws_auto_ui_dense, rank, L, W, 24, st.reject[0], st.reject[1],
             st.reject[2], st.reject[3], st.reject[4], st.reject[5], st.reject[6], st.stale_why[0], st.stale_why[1],
             st.stale_why[2], st.stale_why[3], st.stale_why[4], st.stale_addr, st.reject[7], st.reject[8],
             ws_ui_prepass_count))
        return pos;
    if (!put(buf, size, &pos, "\"rank_dropped\":["))
        return pos;
    const uint32_t drops = ws_ui_rankdrop_count();
    for (uint32_t i = 0; i < drops; i++) {
        if (size - pos < 120)
            break;
        int32_t x, w, y, h;
        uint16_t r;
        uint8_t op;
        ws_ui_rankdrop(i, &x, &w, &y, &h, &r, &op);
        put(buf, size, &pos, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "",
            unsigned(op), unsigned(r), x, w, y, h);
    }
    if (!put(buf, size, &pos, "],\"items\":["))
        return pos;
    for (uint32_t i = 0; i < ws_ui_prepass_count && i < kWsUiPrepassCap; i++) {
        if (size - pos < 220)
            break;
        const WsUiCandidate &c = ws_ui_prepass[i];
        const int32_t mid = c.y0 + c.h0 / 2;
        // Bands are 24 lines high and taken at the item's middle: y 40 with height 20 has its
        // middle at 50, band 2. Items centred above the picture go to band 0, and the mask wraps
        // the number after 31.
        const uint32_t band = mid < 0 ? 0 : uint32_t(mid / 24) & 31;
        put(buf, size, &pos,
            "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
            "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
            i ? "," : "", i, unsigned(c.op), c.key, uint32_t(c.root), c.x, c.w, c.y0, c.h0, band,
            c.op < 0x60 ? 1u : 2u, c.anchor_x, c.src);
    }
    put(buf, size, &pos, "]");
    return pos;
}

// ---- Census ----

int gpu_ws_census_set(int on)
{
    ws_census_on = on ? 1 : 0;
    return ws_census_on;
}

uint64_t gpu_ws_census_seq() { return ws_census_seq; }

// Returns the number of rows, which may be 0 when no record lies in the inclusive frame range, or
// -1 when there is no census to read.
int64_t gpu_ws_census_csv(uint32_t first, uint32_t last, std::string &out)
{
    out.clear();
    if (!ws_census || ws_census_seq == 0)
        return -1;
    out = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
    const uint64_t n = ws_census_seq < kWsCensusRecords ? ws_census_seq : kWsCensusRecords;
    int64_t rows = 0;
    char line[128];
    for (uint64_t i = ws_census_seq - n; i < ws_census_seq; i++) {
        // The mask replaces a modulo and needs kWsCensusRecords to be a power of two.
        const WsCensusRecord &r = ws_census[i & (kWsCensusRecords - 1)];
        if (r.frame < first || r.frame > last)
            continue;
        const int k = std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame,
                                    r.src_addr, int16_t(r.cam_x), int16_t(r.cam_y), r.x, r.y, r.xmin, r.xmax,
                                    int16_t(r.base_x), unsigned(r.opcode), unsigned(r.tagged));
        // k is the length snprintf wanted, so line must stay large enough for the longest row when
        // columns are added.
        out.append(line, size_t(k));
        rows++;
    }
    return rows;
}

void ws_debug_reset_for_tests() { s_ring = Ring{}; }

int32_t gpu_ws_debug_json(char *buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    buf[0] = 0;
    WidescreenDebugInfo d{};
    // One snapshot feeds the groups below, so their numbers belong together.
    gpu_ws_get_debug(&d);
    int32_t pos = 0;
    // Nothing converts variadic arguments to the type in the format, so the 64-bit counters are
    // cast to match %llu.
    put(buf, size, &pos,
        "\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
        "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,"
        "\"view_left\":%d,\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],\"cur_frame\":%llu,"
        "\"bg2d_generations\":%u,\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,"
        "\"last_world3d_frame\":%u,\"ovh_prims\":%u,\"last_ovh_frame\":%u,",
        d.configured, d.active, d.game_mode, d.native_43, d.x_margin, d.activation_margin, d.xnum, d.xden, d.mode,
        d.nw_extra, d.view_anchor, d.view[0], d.view[1], d.view[2], d.view[3], d.view[4],
        static_cast<unsigned long long>(d.frame), d.bg2d_generation, d.last_tag_frame, d.last_3d_frame, d.gte_verts,
        d.last_world3d_frame, d.ovh_prims, d.last_ovh_frame);
    put(buf, size, &pos,
        "\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
        "\"transforms\":%llu},",
        d.auto_ui_squash, d.auto_ui_in_place, d.auto_ui_dense, d.ui_rank,
        static_cast<unsigned long long>(d.ui_candidates), static_cast<unsigned long long>(d.ui_transforms));
    const WsAspectConeCounters &c = d.cone;
    put(buf, size, &pos,
        "\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
        "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
        "\"queue_highwater\":[%u,%u,%u]},",
        static_cast<unsigned long long>(c.calls), static_cast<unsigned long long>(c.identity_43),
        static_cast<unsigned long long>(c.vanilla_keep), static_cast<unsigned long long>(c.visible_keep),
        static_cast<unsigned long long>(c.guard_keep), static_cast<unsigned long long>(c.hysteresis_keep),
        static_cast<unsigned long long>(c.outside_reject), static_cast<unsigned long long>(c.queue_reject),
        c.queue_highwater[0], c.queue_highwater[1], c.queue_highwater[2]);
    put(buf, size, &pos,
        "\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%d,\"max_widened\":%d},",
        static_cast<unsigned long long>(d.angle.calls), static_cast<unsigned long long>(d.angle.identity_43),
        d.angle.max_vanilla, d.angle.max_widened);
    // The last group has no trailing comma, unlike those before it; a new group belongs above it.
    put(buf, size, &pos,
        "\"backdrop\":{\"veto\":%d,\"eval_frame\":%u,\"rects\":%u,\"last_short\":%u,\"full\":%d,\"short\":%d,"
        "\"x\":[%d,%d],\"reveal\":%d,\"canon_pct\":%u,\"left_pct\":%u,\"right_pct\":%u,\"evaluations\":%llu,"
        "\"short_frames\":%llu}",
        d.backdrop_veto, d.eval_frame, d.rects, d.last_short, d.full, d.is_short, d.x_min, d.x_max, d.reveal,
        d.canon_pct, d.left_pct, d.right_pct, static_cast<unsigned long long>(d.evaluations),
        static_cast<unsigned long long>(d.short_frames));
    return pos;
}
