// widescreen_ui: automatic UI. Before GPU DMA walks an ordering table, the pre-pass reads the whole
// list from guest memory, indexes its nodes and keeps the front-most ranks' polygons and rectangles
// as UI candidates; grouping anchors them to the left edge, centre or right edge, and the draw-time
// transforms bring them back to 4:3 proportions in a widened frame. The real walk is checked against
// the index: a list the guest changed meanwhile drops the result. Owns the candidates, the node
// index and the counters; main thread only.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/psx_abi.h"

// Only the first ws_ui_prepass_count entries are valid. They stay in list order, x is relative to
// the local viewport's left edge, and y is left as drawn.
WsUiCandidate ws_ui_prepass[kWsUiPrepassCap];
uint32_t ws_ui_prepass_count = 0;
WsUiNode ws_ui_prepass_nodes[kWsUiPrepassNodeCap];
uint32_t ws_ui_prepass_node_count = 0;
// 0xFFFF means no result; otherwise it is the rank whose items were kept as the front-most.
uint16_t ws_ui_prepass_rank = 0xFFFF;
int ws_auto_ui_dense = 0;
// Negative means no split-screen copy is being drawn. Zero selects the left copy and any positive
// value the right one, see ws_shared_ui_delta.
int ws_shared_ui_copy = -1;

namespace {

constexpr uint32_t kStepLimit = 262145;
constexpr int32_t kJoinGap = 24;    // horizontal gap within which items of one look join
constexpr int32_t kJoinVGap = 4;    // vertical gap within which stacked items join
constexpr uint32_t kDenseItems = 32; // this many kept items mean a menu screen: anchor all at the centre

// The values index P.reject, so a new one needs a larger array. Not every count is a loss: kPanels
// and kEnclosed count items that were kept, and kNotAxis counts slanted quads that stay on as
// loose items.
enum Reject { kOpcode, kNotAxis, kDegenerate, kTooBig, kCapacity, kRank, kStale, kPanels, kEnclosed };

struct RankDrop {
    int32_t x, w, y, h;
    uint16_t rank;
    uint8_t op;
};

// gen moves whenever the node index changes, which is how ensure_order notices that its sorted
// copy is out of date. stale_why is indexed by reason minus one: 1 packet differs at draw time, 2
// node not indexed, 3 header changed, 4 word count changed, 5 payload changed or unreadable.
struct PrepassState {
    uint32_t gen = 0;
    uint32_t reject[9] = {};
    uint32_t stale_why[5] = {};
    uint32_t stale_addr = 0;
    RankDrop rankdrop[8] = {};
    uint32_t rankdrop_n = 0;
    // Indices are 16 bits wide, so the node cap must not exceed 65536.
    uint16_t order[kWsUiPrepassNodeCap] = {};
    // order_gen starts different from gen, which forces a sort on first use.
    uint32_t order_n = 0, order_gen = 0xFFFFFFFFu;
    uint64_t candidates = 0, transforms = 0;
};
PrepassState *g_pp = new PrepassState; // large; allocated once, never freed
PrepassState &P = *g_pp;

// Moves bit 10 into the sign bit and back down, so 0x7FF becomes -1 and 0x400 becomes -1024.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }

// Rounds halves away from zero, so offsets on either side of a pivot scale symmetrically: 7/2
// gives 4 and -7/2 gives -4. den must be positive.
int32_t round_div(int64_t num, int64_t den)
{
    const int64_t half = den / 2;
    return int32_t((num >= 0 ? num + half : num - half) / den);
}

int32_t nint(double v) { return int32_t(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5)); }

// At a ratio of 3/4 with pivot 320, x = 300 lies 20 to the left and ends 15 to the left, at 305.
int32_t scale_about(int32_t pivot, int32_t x) { return pivot + round_div(int64_t(x - pivot) * ws_xnum, ws_xden); }

// The floor of 1 keeps a thin item from vanishing. At 3/4 a width of 10 becomes (30 + 2) / 4 = 8.
int32_t scale_width(int32_t w) { return std::max<int32_t>(1, int32_t((int64_t(w) * ws_xnum + ws_xden / 2) / ws_xden)); }

// The local viewport's left edge L and width W (else the display's), and the display height H.
void measures(int32_t *L, int32_t *W, int32_t *H)
{
    int32_t l = 0, w = 0;
    WsDisplay d{};
    ws_hooks().display(&d);
    if (!ws_local_viewport_layout(&l, &w, nullptr, nullptr) || w <= 0) {
        l = 0;
        w = d.width > 0 ? d.width : 320;
    }
    *L = l;
    *W = w;
    *H = d.height > 0 ? d.height : 240;
}

// The mask folds the address segments onto one physical range, and the 64-bit sum cannot wrap near
// the top. A block that is not wholly in RAM must lie wholly in mod memory; an empty block always
// passes.
bool readable(uint32_t addr, uint32_t words)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < g_psx_ram_size && uint64_t(phys) + 4ull * words <= g_psx_ram_size)
        return true;
    return words == 0 || psx_mod_gpu_dma_memory_contains(addr, 4 * words) != 0;
}

// Callers test the range with readable first, because only the start address is compared with the
// RAM size here.
uint32_t word_at(uint32_t addr)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < g_psx_ram_size) {
        uint32_t w;
        std::memcpy(&w, g_psx_ram + phys, 4);
        return w;
    }
    return psx_read_word(addr);
}

void clear_result()
{
    ws_ui_prepass_count = 0;
    ws_ui_prepass_node_count = 0;
    P.gen++;
}

// One mismatch discards the whole result, since the grouping was computed from the list as a unit.
// With the count at zero the validators return early, so the rest of that walk is neither checked
// nor counted again.
void invalidate(uint32_t key, int reason)
{
    clear_result();
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    P.stale_addr = key;
    P.reject[kStale]++;
    if (reason >= 1 && reason <= 5)
        P.stale_why[reason - 1]++;
}

bool inside(const WsUiCandidate &in, const WsUiCandidate &out)
{
    return in.x >= out.x && in.x + in.w <= out.x + out.w && in.y >= out.y && in.y + in.h <= out.y + out.h;
}

// Distance between two intervals, zero when they touch or overlap: 0..10 and 14..20 give 14 - 10 =
// 4.
int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return std::max<int32_t>(0, std::max(a0, b0) - std::min(a1, b1)); }

// Strict comparisons: items that merely share an edge do not overlap.
bool overlaps_x(const WsUiCandidate &a, const WsUiCandidate &b) { return a.x < b.x + b.w && b.x < a.x + a.w; }
bool overlaps_y(const WsUiCandidate &a, const WsUiCandidate &b) { return a.y < b.y + b.h && b.y < a.y + a.h; }

// rank counts the empty nodes passed so far and top is the highest rank that held a drawing
// command. Later nodes are drawn over earlier ones, so a higher rank is nearer the front.
struct Walk {
    int32_t L, W, H;
    int32_t area_left, area_right;
    uint16_t rank = 0xFFFF, top = 0xFFFF;
};

// Turns one complete packet of n words into a candidate, or counts why not. c must hold all n
// words, as the fixed word offsets below depend on the opcode's length.
void extract(Walk &wk, const uint32_t *c, int32_t n, uint32_t cmd_addr)
{
    const uint8_t op = uint8_t(c[0] >> 24);
    int32_t x0, y0, x1, y1;
    bool loose = false;
    if (op >= 0x20 && op < 0x40) {
        const int nv = (op & 0x08) ? 4 : 3;
        const bool shaded = op & 0x10, textured = op & 0x04;
        int32_t xs[4], ys[4];
        int idx = 1;
        for (int k = 0; k < nv; k++) {
            // The first colour shares the command word, while each later vertex of a shaded
            // polygon is preceded by its own. A shaded textured quad therefore has its vertices at
            // words 1, 4, 7 and 10.
            if (shaded && k > 0)
                idx++;
            xs[k] = sext11(c[idx] & 0x7FF);
            ys[k] = sext11((c[idx] >> 16) & 0x7FF);
            idx += textured ? 2 : 1;
        }
        x0 = *std::min_element(xs, xs + nv);
        x1 = *std::max_element(xs, xs + nv);
        y0 = *std::min_element(ys, ys + nv);
        y1 = *std::max_element(ys, ys + nv);
        // Loose items cannot become HUD items by themselves; keep_front_ranks takes them only when
        // they lie within items already kept.
        if (nv == 3) {
            loose = true;
        } else if (!ws_axis_aligned_quad(xs, ys)) {
            loose = true;
            P.reject[kNotAxis]++;
        }
    } else if (op >= 0x60) {
        x0 = sext11(c[1] & 0x7FF);
        y0 = sext11((c[1] >> 16) & 0x7FF);
        int32_t w, h;
        // Bits 3 and 4 of the opcode select a fixed size of 1, 8 or 16, or a size word. That word
        // follows the texture word when there is one, hence c[3] or c[2].
        switch ((op >> 3) & 3) {
        case 1:
            w = h = 1;
            break;
        case 2:
            w = h = 8;
            break;
        case 3:
            w = h = 16;
            break;
        default:
            if (op & 0x04) {
                w = int32_t(c[3] & 0x3FF);
                h = int32_t((c[3] >> 16) & 0x1FF);
            } else {
                w = int32_t(std::min<uint32_t>(c[2] & 0xFFFF, 1023));
                h = int32_t(std::min<uint32_t>(c[2] >> 16, 511));
            }
        }
        if (w == 0 || h == 0) {
            P.reject[kDegenerate]++;
            return;
        }
        x1 = x0 + w;
        y1 = y0 + h;
    } else {
        P.reject[kOpcode]++;
        return;
    }
    const int32_t w = x1 - x0, h = y1 - y0;
    // Full-width strips and large pieces are backgrounds rather than HUD items. For a 320x240 view
    // at L = 0, that means reaching from x <= 5 to x >= 315, or being over 160 wide and over 60
    // high.
    const bool spans = x0 <= wk.L + wk.W / 64 && x1 >= wk.L + wk.W - wk.W / 64;
    if (spans || (w > wk.W / 2 && h > wk.H / 4)) {
        P.reject[kTooBig]++;
        return;
    }
    if (ws_ui_prepass_count >= kWsUiPrepassCap) {
        P.reject[kCapacity]++;
        return;
    }
    // Appearance key: the CLUT (and texture page) with the vertical band, so repeated icons of one
    // look in one row group together.
    uint32_t key = 0;
    const bool poly = op < 0x40;
    if (!poly || (op & 0x04)) {
        // The upper half of word 2 is the CLUT for textured primitives. Packets of two words have
        // no such word, hence the length test.
        key = n > 2 ? (c[2] >> 16) * 0x9E3779B1u : 0;
        // The texture page sits in the second vertex's texture word, which a shaded polygon's
        // extra colour pushes from word 4 to word 5.
        if (poly)
            key ^= (c[(op & 0x10) ? 5 : 4] >> 5) & 0xFF800u;
    }
    const int32_t vc = y0 + h / 2;
    // Multiplying by 43691 and shifting by 17 divides by 3, and the mask then drops three bits,
    // giving bands of 24 lines. Centres 96 to 119 all yield 32, and 120 starts the next band at
    // 40.
    if (vc >= 0)
        key ^= uint32_t((int64_t(vc) * 43691) >> 17) & 0xF8u;
    key ^= poly ? 1u : 2u;
    if (key == 0)
        key = 1;
    WsUiCandidate &e = ws_ui_prepass[ws_ui_prepass_count++];
    e = WsUiCandidate{};
    e.key = key;
    // Grouping works in viewport coordinates; group_and_anchor adds L back to the anchors, because
    // the draw-time vertices include it.
    e.x = x0 - wk.L;
    e.w = w;
    e.y = e.y0 = y0;
    e.h = e.h0 = h;
    e.root = int32_t(ws_ui_prepass_count - 1);
    // Keyed by the command's own address rather than its node's, since one node can carry several
    // packets. ws_auto_ui_item looks it up by the same key.
    e.src = psx_gpu_packet_key(cmd_addr);
    e.rank = wk.rank;
    e.op = op;
    // Uses the drawing area in force at this point of the list; only items drawn across the full
    // view may later count as shared between split screens.
    e.full_width_area = wk.area_right - wk.area_left + 1 >= wk.W;
    e.loose = loose;
    // Lets ws_auto_ui_item prove that the packet being drawn still has the words seen here.
    e.guard = ws_prepass_packet_guard(c, uint32_t(n));
}

// Works in three steps: keep the top rank's regular items, add backing pieces from the next
// occupied rank, then add enclosed loose parts. Survivors are compacted in list order, which the
// neighbour test in ws_ui_group_assign needs.
void keep_front_ranks(const Walk &wk)
{
    const uint32_t n = ws_ui_prepass_count;
    std::vector<uint8_t> keep(n, 0);
    const uint16_t top = wk.top;
    int32_t second = -1;
    for (uint32_t i = 0; i < n; i++) {
        const WsUiCandidate &c = ws_ui_prepass[i];
        if (c.loose)
            continue;
        // second becomes the highest lower rank that has a regular item, so empty ranks between
        // the two do not matter.
        if (c.rank == top)
            keep[i] = 1;
        else if (c.rank < top && int32_t(c.rank) > second)
            second = c.rank;
    }
    // Backing panels: a panel one rank behind the HUD holding a kept item, or a small piece beside one.
    for (bool changed = true; changed && second >= 0;) {
        changed = false;
        for (uint32_t i = 0; i < n; i++) {
            const WsUiCandidate &c = ws_ui_prepass[i];
            if (keep[i] || c.loose || c.rank != uint16_t(second))
                continue;
            const bool big = c.w > wk.W / 4 || c.h > wk.H / 4;
            // Matches untextured quads, flat or shaded, and untextured rectangles of variable
            // size. A big item needs this shape to count as a panel, so a large textured picture
            // behind the HUD is left out.
            const bool panel_shape = (c.op & 0xEC) == 0x28 || (c.op >= 0x60 && c.op <= 0x63);
            bool take = false;
            for (uint32_t k = 0; k < n && !take; k++) {
                if (!keep[k])
                    continue;
                const WsUiCandidate &o = ws_ui_prepass[k];
                if (inside(o, c) && (!big || panel_shape))
                    take = true;
                else if (!big && overlaps_x(c, o) && gap(c.y, c.y + c.h, o.y, o.y + o.h) < 5)
                    take = true;
            }
            if (take) {
                keep[i] = 1;
                P.reject[kPanels]++;
                changed = true;
            }
        }
    }
    // Enclosed parts: a triangle or slanted quad of the HUD's rank that lies within the items it overlaps.
    for (uint32_t i = 0; i < n; i++) {
        const WsUiCandidate &c = ws_ui_prepass[i];
        if (!c.loose || c.rank != top)
            continue;
        bool any = false;
        int32_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
        for (uint32_t k = 0; k < n; k++) {
            const WsUiCandidate &o = ws_ui_prepass[k];
            // Loose items are skipped as enclosing items, so the outcome does not depend on the
            // order in which loose parts are visited.
            if (!keep[k] || o.loose || !overlaps_x(c, o) || !overlaps_y(c, o))
                continue;
            bx0 = any ? std::min(bx0, o.x) : o.x;
            by0 = any ? std::min(by0, o.y) : o.y;
            bx1 = any ? std::max(bx1, o.x + o.w) : o.x + o.w;
            by1 = any ? std::max(by1, o.y + o.h) : o.y + o.h;
            any = true;
        }
        // The test uses the joint box of all overlapped items. A triangle over x 12..24 fits two
        // digits at 10..18 and 18..26, though neither holds it alone.
        if (any && c.x >= bx0 && c.x + c.w <= bx1 && c.y >= by0 && c.y + c.h <= by1) {
            keep[i] = 2;
            P.reject[kEnclosed]++;
        }
    }
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (keep[i]) {
            ws_ui_prepass[out++] = ws_ui_prepass[i];
            continue;
        }
        const WsUiCandidate &c = ws_ui_prepass[i];
        // Only the first eight dropped items are recorded for diagnostics; the reject counter
        // covers them all.
        if (P.rankdrop_n < 8)
            P.rankdrop[P.rankdrop_n++] = RankDrop{c.x, c.w, c.y, c.h, c.rank, c.op};
        P.reject[kRank]++;
    }
    ws_ui_prepass_count = out;
}

void group_and_anchor(const Walk &wk)
{
    const uint32_t n = ws_ui_prepass_count;
    ws_auto_ui_dense = 0;
    if (n >= kDenseItems && !ws_gte_classification_on()) {
        ws_auto_ui_dense = 1;
        // A split screen shows two players' HUDs; that many items there are not a menu.
        if (ws_local_viewport_cfg && ws_local_viewport_native && ws_split_recent() && ws_local_viewport_state_addr &&
            ws_local_gate_matches())
            ws_auto_ui_dense = 0;
    }
    for (uint32_t i = 0; i < n; i++)
        ws_ui_prepass[i].root = int32_t(i);
    // Assigns root and the horizontal anchor. The loops below read root to find each group's
    // members, so they must come after it.
    ws_ui_group_assign(ws_ui_prepass, n, wk.W, ws_auto_ui_dense, ws_auto_ui_in_place_on());
    for (uint32_t i = 0; i < n; i++)
        ws_ui_prepass[i].anchor_x += wk.L;
    // Vertical anchor: items in the upper half keep their run's top line, the others its bottom line.
    for (uint32_t i = 0; i < n; i++) {
        WsUiCandidate &c = ws_ui_prepass[i];
        int32_t top = c.y, bottom = c.y + c.h;
        for (uint32_t k = 0; k < n; k++) {
            const WsUiCandidate &o = ws_ui_prepass[k];
            if (o.root != c.root)
                continue;
            top = std::min(top, o.y);
            bottom = std::max(bottom, o.y + o.h);
        }
        c.anchor_y = (top + bottom) / 2 < wk.H / 2 ? top : bottom;
    }
    // Shared split-screen items: one HUD drawn across the centre of a vertical split is drawn twice.
    if (!(ws_mode == 1 && ws_local_viewport_cfg && ws_vertical_split_active()))
        return;
    const int32_t C = ws_disp_w() / 2;
    for (uint32_t i = 0; i < n; i++) {
        WsUiCandidate &c = ws_ui_prepass[i];
        bool all_full = true;
        int32_t x0 = c.x, x1 = c.x + c.w, y0 = c.y, y1 = c.y + c.h;
        for (uint32_t k = 0; k < n; k++) {
            const WsUiCandidate &o = ws_ui_prepass[k];
            if (o.root != c.root)
                continue;
            all_full = all_full && o.full_width_area;
            x0 = std::min(x0, o.x);
            x1 = std::max(x1, o.x + o.w);
            y0 = std::min(y0, o.y);
            y1 = std::max(y1, o.y + o.h);
        }
        // The group must be drawn entirely with a full-width area, straddle the centre line, and
        // be no wider than C and no taller than a quarter of the view. Its anchor moves to the
        // centre, the point from which ws_shared_ui_delta shifts each copy.
        if (all_full && x0 < C && C < x1 && x1 - x0 <= C && y1 - y0 <= wk.H / 4) {
            c.shared = 1;
            c.anchor_x = wk.L + C;
        }
    }
}

// The node index sorted by key (then position), rebuilt when the result changed.
void ensure_order()
{
    if (P.order_gen == P.gen && P.order_n == ws_ui_prepass_node_count)
        return;
    const uint32_t n = ws_ui_prepass_node_count;
    for (uint32_t i = 0; i < n; i++)
        P.order[i] = uint16_t(i);
    // Equal keys sort by position, so lower_bound in find_node returns the earliest node with that
    // key.
    std::sort(P.order, P.order + n, [](uint16_t a, uint16_t b) {
        const uint32_t ka = ws_ui_prepass_nodes[a].key, kb = ws_ui_prepass_nodes[b].key;
        return ka != kb ? ka < kb : a < b;
    });
    P.order_n = n;
    P.order_gen = P.gen;
}

const WsUiNode *find_node(uint32_t key)
{
    ensure_order();
    const uint16_t *begin = P.order, *end = P.order + P.order_n;
    const uint16_t *it =
        std::lower_bound(begin, end, key, [](uint16_t i, uint32_t k) { return ws_ui_prepass_nodes[i].key < k; });
    if (it == end || ws_ui_prepass_nodes[*it].key != key)
        return nullptr;
    return &ws_ui_prepass_nodes[*it];
}

struct CurrentPacket {
    uint32_t source;
    int32_t words;
    const uint32_t *buffer;
};

CurrentPacket packet()
{
    // The preset source means no packet, which ws_auto_ui_item checks. An out-of-range length or a
    // null buffer yields zero words, so nothing is read from it.
    CurrentPacket p{0xFFFFFFFFu, 0, nullptr};
    ws_hooks().packet(&p.source, &p.words, &p.buffer);
    if (p.words < 0 || p.words > 16 || !p.buffer)
        p.words = 0;
    return p;
}

// Equal factors mean no widening. Functions that divide by ws_xden run behind this test, which
// also rules out zero.
bool widened_frame() { return ws_xnum != ws_xden && ws_xden != 0 && !gpu_ws_present_native_43(); }

// Tags decide themselves: an explicit anchor in native-wide mode, or any screen tag.
bool tag_owned()
{
    if (ws_mode == 2 && !gpu_ws_present_native_43() && ws_explicit_hud_anchor(nullptr))
        return true;
    return psx_ws_prim_is_tagged() != 0;
}

void transform_vertices(const WsUiCandidate &item, int32_t *xs, int32_t *ys, int n)
{
    const double s = ws_auto_ui_size();
    const int32_t delta = ws_shared_ui_delta();
    for (int i = 0; i < n; i++) {
        xs[i] = ws_ui_x(xs[i], item.anchor_x, s) + delta;
        // Height changes only when the proportional size is below 1; otherwise y keeps its exact
        // value.
        if (s < 1)
            ys[i] = item.anchor_y + nint((ys[i] - item.anchor_y) * s);
    }
    P.transforms++;
}

bool covers_view_or_large(int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    int32_t L, W, H;
    measures(&L, &W, &H);
    if (x0 <= L && x1 >= L + W && y0 <= 0 && y1 >= H)
        return true;
    return x1 - x0 > W / 2 && y1 - y0 > H / 4;
}

} // namespace

// ---- Pre-pass ----

void gpu_ws_prepass_linked_list(uint32_t start)
{
    // Everything is reset before the early return, so turning the feature off also discards the
    // previous list's result.
    P.gen++;
    ws_ui_prepass_count = 0;
    ws_ui_prepass_node_count = 0;
    std::memset(P.reject, 0, sizeof P.reject);
    P.rankdrop_n = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    if (!ws_auto_ui_squash_on() || !widened_frame())
        return;
    Walk wk;
    measures(&wk.L, &wk.W, &wk.H);
    int32_t top_unused, bottom_unused;
    ws_hooks().draw_area(&wk.area_left, &top_unused, &wk.area_right, &bottom_unused);
    uint32_t addr = psx_mod_gpu_dma_resolve_address(start);
    bool ended = false;
    uint32_t words[256];
    // Only the end marker sets ended. A full index, unreadable memory or a looping list that runs
    // into a limit leaves it false, and the partial result is thrown away below.
    for (uint32_t step = 0; step < kStepLimit && !ended; step++) {
        if (ws_ui_prepass_node_count >= kWsUiPrepassNodeCap) {
            P.reject[kCapacity]++;
            break;
        }
        if (!readable(addr, 1))
            break;
        const uint32_t header = word_at(addr);
        const uint32_t wc = header >> 24;
        // wc comes from the header's top byte and is at most 255, so the payload fits words[256].
        if (!readable(addr + 4, wc))
            break;
        for (uint32_t i = 0; i < wc; i++)
            words[i] = word_at(addr + 4 + 4 * i);
        // Empty nodes are indexed as well, because the real walk validates each node it visits and
        // treats an unknown one as a change.
        ws_ui_prepass_nodes[ws_ui_prepass_node_count++] =
            WsUiNode{psx_gpu_packet_key(addr), header, wc, ws_prepass_packet_guard(words, wc).digest};
        P.gen++;
        // An empty node is an ordering-table slot and starts a new rank. The first one wraps
        // 0xFFFF to 0; drawing commands before it have no rank and are ignored.
        if (wc == 0)
            wk.rank = uint16_t(wk.rank + 1);
        for (uint32_t i = 0; i < wc;) {
            const uint8_t op = uint8_t(words[i] >> 24);
            const int32_t n = ws_gp0_word_count(op);
            // Stops parsing this node at an opcode of unknown length, at an image transfer whose
            // data follows the command, or at a packet running past the node's end. The walk
            // itself goes on.
            if (n <= 0 || (op >= 0xA0 && op <= 0xBF) || i + uint32_t(n) > wc)
                break;
            if (op == 0xE3)
                wk.area_left = int32_t(words[i] & 0x3FF);
            if (op == 0xE4)
                wk.area_right = int32_t(words[i] & 0x3FF);
            // The signed comparison admits opcodes 0x20 to 0x7F, since 0x80 and above are
            // negative. Any of them raises wk.top, even one that extract then rejects.
            if (int32_t(words[i]) >= 0x20000000) {
                if (wk.rank != 0xFFFF && (wk.top == 0xFFFF || wk.rank > wk.top))
                    wk.top = wk.rank;
                if (wk.rank != 0xFFFF)
                    extract(wk, &words[i], n, addr + 4 + 4 * i);
            }
            i += uint32_t(n);
        }
        if ((header & 0xFFFFFF) == 0xFFFFFF)
            ended = true;
        else
            addr = psx_mod_gpu_dma_resolve_address(header & 0xFFFFFF);
    }
    if (!ended) {
        clear_result();
        return;
    }
    if (ws_ui_prepass_count == 0)
        return;
    if (wk.top == 0xFFFF) {
        P.reject[kRank] += ws_ui_prepass_count;
        ws_ui_prepass_count = 0;
        return;
    }
    ws_ui_prepass_rank = wk.top;
    // Filtering comes before grouping, so dropped items neither bridge two groups nor count
    // towards the dense limit.
    keep_front_ranks(wk);
    group_and_anchor(wk);
}

void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header)
{
    if (ws_ui_prepass_count == 0)
        return;
    // Compares the header alone, which covers both the link and the word count; the payload is
    // checked by gpu_ws_validate_linked_list_node.
    const uint32_t key = psx_gpu_packet_key(node);
    const WsUiNode *e = find_node(key);
    if (!e)
        invalidate(key, 2);
    else if (e->header != header)
        invalidate(key, 3);
}

void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t word_count)
{
    if (ws_ui_prepass_count == 0)
        return;
    const uint32_t key = psx_gpu_packet_key(node);
    const WsUiNode *e = find_node(key);
    if (!e) {
        invalidate(key, 2);
        return;
    }
    if (e->word_count != word_count) {
        invalidate(key, 4);
        return;
    }
    if (word_count == 0)
        return;
    const uint32_t a = psx_mod_gpu_dma_resolve_address(node);
    if (!readable(a + 4, word_count)) {
        invalidate(key, 5);
        return;
    }
    uint32_t words[256];
    for (uint32_t i = 0; i < word_count && i < 256; i++)
        words[i] = word_at(a + 4 + 4 * i);
    // Reached only when the word count matches the index, so it is at most 255 and the whole
    // payload has been copied.
    if (ws_prepass_packet_guard(words, word_count).digest != e->digest)
        invalidate(key, 5);
}

void gpu_ws_ui_prepass_stats(WsUiPrepassStats *out)
{
    if (!out)
        return;
    // The reject counts restart with each pre-pass, while the stale reasons, candidates and
    // transforms accumulate. candidates counts packets matched at draw time, not items extracted.
    std::memcpy(out->reject, P.reject, sizeof out->reject);
    std::memcpy(out->stale_why, P.stale_why, sizeof out->stale_why);
    out->stale_addr = P.stale_addr;
    out->generation = P.gen;
    out->candidates = P.candidates;
    out->transforms = P.transforms;
}

uint32_t ws_ui_rankdrop_count() { return P.rankdrop_n; }

void ws_ui_rankdrop(uint32_t i, int32_t *x, int32_t *w, int32_t *y, int32_t *h, uint16_t *rank, uint8_t *op)
{
    // An index past the end reads the last slot instead of running out of the array.
    const RankDrop &d = P.rankdrop[i < 8 ? i : 7];
    *x = d.x;
    *w = d.w;
    *y = d.y;
    *h = d.h;
    *rank = d.rank;
    *op = d.op;
}

void ws_ui_reset_for_tests()
{
    *g_pp = PrepassState{};
    ws_ui_prepass_count = 0;
    ws_ui_prepass_node_count = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    ws_shared_ui_copy = -1;
}

// ---- Grouping ----

int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t W)
{
    // c6 is six times the item's centre, so the thirds compare without division. With W = 320, x =
    // 10 and w = 40 give 180, below 640, so left; x = 260 gives 1680, above 1280, so right. The
    // exact thirds count as centre.
    const int64_t c6 = 6 * int64_t(x) + 3 * int64_t(w);
    if (c6 < 2 * int64_t(W))
        return 0;
    if (c6 > 4 * int64_t(W))
        return W;
    return W / 2;
}

// Joins items into groups with a union-find over all pairs, then gives every member the anchor of
// the group's joint bounds. Item x and W must share one origin, the viewport's left edge.
void ws_ui_group_assign(WsUiCandidate *items, uint32_t count, int32_t W, int dense, int in_place)
{
    // Each item stays its own group here, so group_and_anchor later picks its vertical anchor from
    // that item alone.
    if (dense) {
        for (uint32_t i = 0; i < count; i++) {
            items[i].anchor_x = W / 2;
            items[i].root = int32_t(i);
        }
        return;
    }
    std::vector<uint32_t> parent;
    try {
        parent.resize(count);
    } catch (const std::bad_alloc &) {
        // Without memory for grouping, each item is anchored by its own bounds.
        for (uint32_t i = 0; i < count; i++) {
            WsUiCandidate &c = items[i];
            c.anchor_x = in_place ? c.x + c.w / 2 : ws_ui_anchor_for_bounds(c.x, c.w, W);
            c.root = int32_t(i);
        }
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        parent[i] = i;
    auto find = [&](uint32_t i) {
        // Halves the path while climbing, which keeps later lookups short.
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    for (uint32_t j = 0; j < count; j++)
        for (uint32_t l = j + 1; l < count; l++) {
            const WsUiCandidate &a = items[j], &b = items[l];
            const int32_t hg = gap(a.x, a.x + a.w, b.x, b.x + b.w), vg = gap(a.y, a.y + a.h, b.y, b.y + b.h);
            // Three ways to join: stacked items at most 4 lines apart, items of one look at most
            // 24 pixels apart, or list neighbours close both ways. Joins chain, so icons at
            // 10..26, 40..56 and 70..86 form one group although the outer two are 44 apart.
            const bool join = (overlaps_x(a, b) && vg <= kJoinVGap) || (a.key == b.key && hg <= kJoinGap) ||
                              (l == j + 1 && hg <= kJoinGap && vg <= kJoinVGap);
            if (!join)
                continue;
            const uint32_t ra = find(j), rb = find(l);
            // The earliest item represents its group.
            if (ra != rb)
                parent[std::max(ra, rb)] = std::min(ra, rb);
        }
    std::vector<int32_t> x0(count, INT32_MAX), x1(count, INT32_MIN);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t r = find(i);
        x0[r] = std::min(x0[r], items[i].x);
        x1[r] = std::max(x1[r], items[i].x + items[i].w);
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t r = find(i);
        // The group's centre decides for all members. With W = 320, a group over 80..200 gives 840
        // and goes to the centre, while its first item at 80..100 alone would give 540 and go
        // left, tearing the row apart.
        const int64_t c6 = 3 * int64_t(x0[r]) + 3 * int64_t(x1[r]);
        // Squeezes the group around its own middle, so it stays where it was drawn.
        if (in_place)
            items[i].anchor_x = x0[r] + (x1[r] - x0[r]) / 2;
        else
            items[i].anchor_x = c6 < 2 * int64_t(W) ? 0 : c6 <= 4 * int64_t(W) ? W / 2 : W;
        items[i].root = int32_t(r);
    }
}

// ---- Draw-time transforms ----

const WsUiCandidate *ws_auto_ui_item()
{
    if (!ws_auto_ui_squash_on() || !widened_frame())
        return nullptr;
    const CurrentPacket p = packet();
    if (p.source == 0xFFFFFFFFu || ws_ui_prepass_count == 0)
        return nullptr;
    const uint32_t key = psx_gpu_packet_key(p.source);
    for (uint32_t i = 0; i < ws_ui_prepass_count; i++) {
        const WsUiCandidate &c = ws_ui_prepass[i];
        if (c.src != key)
            continue;
        // An address match is not enough, since the guest may have reused the memory. Different
        // contents drop the whole result, and the remaining packets get no automatic transform.
        if (c.guard.word_count == uint32_t(p.words) &&
            ws_prepass_packet_guard(p.buffer, uint32_t(p.words)).digest == c.guard.digest) {
            P.candidates++;
            return &c;
        }
        invalidate(key, 1);
        return nullptr;
    }
    return nullptr;
}

// Returns the extra uniform scale for very wide frames. A ratio of 3/4 gives r = 1 and no
// shrinking; 1/2 gives r = 0.667 and a size of about 0.816.
double ws_auto_ui_size()
{
    if (!ws_auto_ui_proportional_on() || ws_mode == 2 || ws_xden <= 0)
        return 1.0;
    const double r = double(ws_xnum) * 4.0 / 3.0 / double(ws_xden);
    return r < 1.0 ? std::sqrt(r) : 1.0;
}

// At full size it takes the integer path. With pivot 0, s = 0.816 and a ratio of 1/2, x = 100
// lands on nint(40.8) = 41.
int32_t ws_ui_x(int32_t x, int32_t pivot, double s)
{
    if (s >= 1.0)
        return scale_about(pivot, x);
    return pivot + nint(s * double(x - pivot) * ws_xnum / ws_xden);
}

int32_t ws_shared_ui_delta()
{
    if (ws_shared_ui_copy < 0)
        return 0;
    int32_t L, W, H;
    measures(&L, &W, &H);
    // Moves an item centred at W/2 to the middle of one half: for W = 320 the shift is 80 - 160 =
    // -80 or 240 - 160 = 80.
    return (ws_shared_ui_copy ? 3 * W : W) / 4 - W / 2;
}

int ws_projection_hud_anchor(int32_t *pivot)
{
    if (!widened_frame())
        return 0;
    int32_t side = 0;
    if (!ws_explicit_hud_anchor(&side))
        return 0;
    int32_t L, W, H;
    measures(&L, &W, &H);
    *pivot = side < 0 ? L : side > 0 ? L + W : L + W / 2;
    return 1;
}

// An explicit projection anchor wins, then tagged primitives are left alone, and only then is the
// pre-pass result consulted. Returns 1 when the vertices were changed.
int ws_auto_ui_transform_part(int32_t *xs, int32_t *ys, int count)
{
    int32_t pivot;
    if (ws_projection_hud_anchor(&pivot)) {
        for (int i = 0; i < count; i++)
            xs[i] = scale_about(pivot, xs[i]);
        return 1;
    }
    if (tag_owned())
        return 0;
    const WsUiCandidate *item = ws_auto_ui_item();
    if (!item)
        return 0;
    transform_vertices(*item, xs, ys, count);
    return 1;
}

void ws_auto_ui_transform_quad(int32_t *xs, int32_t *ys)
{
    if (!ws_axis_aligned_quad(xs, ys)) {
        ws_auto_ui_transform_part(xs, ys, 4);
        return;
    }
    int32_t pivot;
    if (ws_projection_hud_anchor(&pivot)) {
        for (int i = 0; i < 4; i++)
            xs[i] = scale_about(pivot, xs[i]);
        return;
    }
    if (tag_owned())
        return;
    // Tested before the lookup, so a large quad is neither counted as a match nor able to
    // invalidate the result.
    if (covers_view_or_large(*std::min_element(xs, xs + 4), *std::max_element(xs, xs + 4),
                             *std::min_element(ys, ys + 4), *std::max_element(ys, ys + 4)))
        return;
    if (const WsUiCandidate *item = ws_auto_ui_item())
        transform_vertices(*item, xs, ys, 4);
}

int ws_auto_ui_transform_rect(int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
    if (*w <= 0)
        return 0;
    int32_t pivot;
    if (ws_projection_hud_anchor(&pivot)) {
        *x = scale_about(pivot, *x);
        *w = scale_width(*w);
        return 1;
    }
    if (tag_owned() || covers_view_or_large(*x, *x + *w, *y, *y + *h))
        return 0;
    const WsUiCandidate *item = ws_auto_ui_item();
    if (!item)
        return 0;
    const double s = ws_auto_ui_size();
    const int32_t delta = ws_shared_ui_delta(), A = item->anchor_x, B = item->anchor_y;
    if (s >= 1.0) {
        *x = A + delta + round_div(int64_t(*x - A) * ws_xnum, ws_xden);
        *w = scale_width(*w);
    } else {
        // Both edges are transformed and the width taken from their difference, so rectangles that
        // shared an edge still meet after rounding.
        const int32_t left = ws_ui_x(*x, A, s), right = ws_ui_x(*x + *w, A, s);
        const int32_t ny = B + nint((*y - B) * s);
        // The bottom edge is rounded by itself too. With B = 0 and s = 0.8, y = 10 and h = 8
        // become 8 and 6, ending at 14, exactly where an item starting at 18 lands.
        const int32_t nh = std::max<int32_t>(1, nint((*y + *h - B) * s) + B - ny);
        *x = left + delta;
        *w = std::max<int32_t>(1, right - left);
        *y = ny;
        *h = nh;
    }
    P.transforms++;
    return 1;
}

// Returns the new width, or 0 when the sprite is to be drawn unchanged. A tagged anchor comes
// first, then the automatic transform, then placement by thirds if ws_hud_sprt is set.
int32_t ws_sprt_fixed_transform(int32_t *x, int32_t *y, int32_t size, int32_t *h)
{
    if (!widened_frame())
        return 0;
    int32_t pivot = 0;
    if (!ws_tagged_anchor(&pivot)) {
        int32_t w = size;
        if (ws_auto_ui_transform_rect(x, y, &w, h))
            return w;
        if (!ws_hud_sprt)
            return 0;
        int32_t L, W, H;
        measures(&L, &W, &H);
        // Subtracting six times L makes the centre relative to the viewport before it is compared
        // with the thirds of W.
        const int64_t c6 = 6 * int64_t(*x) + 3 * int64_t(size) - 6 * int64_t(L);
        pivot = c6 < 2 * int64_t(W) ? L : c6 > 4 * int64_t(W) ? L + W : L + W / 2;
    }
    *x = scale_about(pivot, *x);
    return scale_width(size);
}
