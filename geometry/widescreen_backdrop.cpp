// widescreen_backdrop: the native-wide frame's background. Background views decide from the camera
// and the level's scroll bounds how many pixels each side reveals (near a level's end the reveal
// moves to the side that still has content); the streamer callbacks widen a 2D game's column
// streaming and a refill writes the extra tile columns into its tile ring; the backdrop layer
// decision, preload rewrite, x rescale and quad stretch keep sky and far scenery filling the
// revealed columns. Owns the view, layer and backdrop state; main thread only.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {


// The packet address range [start, end) built for one view layer, with the view it was built
// under. A zeroed entry has start equal to end, so it matches no packet.
struct ViewLayer {
    uint32_t start, end, frame;
    WsView view;
};

struct Bg2d {
    uint32_t layer_base, ring_base, map_size_addr, layer_stride_addr;
    // ring_cols must be a power of two, because column numbers are wrapped with ring_cols - 1 as a
    // bit mask. layer_count is held to 8 so that it fits the layers array and the bits tested in
    // independent_mask.
    uint32_t ring_cols, layer_count, layer_struct_stride, packet_cap;
    int parent_links;
    uint32_t native_cols;
    uint32_t cols_frame; // frame of the last once-per-frame view sample and refill
    int telk_freshfix;
    // stage_frame, like cols_frame, holds the frame number plus one, so its zero start value means
    // "not yet run" even in frame 0.
    uint32_t refill_cols, refill_frame, void_generation, stage_frame;
};

struct Backdrop {
    WsView view;
    uint32_t view_frame;
    // Needed beside view_frame: before the first sample view_frame is 0, which would pass for a
    // fresh stamp in frames 0 and 1.
    int view_sampled;
    ViewLayer layers[8];
    int32_t layer; // current view layer, -1 outside
    uint32_t independent_mask;
    Bg2d bg;
    int32_t margin_mode; // -2 adaptive, 0 off, other fixed; other negatives preload fully
    uint32_t sites[16];
    uint32_t site_n;
    int32_t dbg_mode, dbg_lo, dbg_hi;
    uint32_t dbg_clut;
    // The match counters run up during a frame; psx_ws_dbg_gate_frame_snapshot copies them to the
    // latched pair and zeroes them, so readers see finished totals.
    uint32_t dbg_match_n, dbg_match_tagged, dbg_latched_n, dbg_latched_tagged;
    uint32_t src_frame, src_lo, src_hi;
};
Backdrop s_bd = {{}, 0, 0, {}, -1, 0, {}, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Rounds to nearest with halves away from zero, so points mirrored around a centre stay mirrored
// after scaling: 7/2 gives 4 and -7/2 gives -4. den must be positive.
int32_t round_div(int64_t num, int64_t den)
{
    const int64_t half = den / 2;
    return int32_t((num >= 0 ? num + half : num - half) / den);
}

// Sign-extends the halfword, so a stored 0xFFF0 reads as -16; scroll positions and bounds can be
// negative.
int16_t guest_i16(uint32_t addr) { return int16_t(psx_read_half(addr) & 0xFFFF); }
uint8_t guest_u8(uint32_t addr) { return uint8_t(psx_read_byte(addr)); }

// Prefers the width of the local viewport and falls back to the display width when there is none
// or its width is not positive.
int32_t view_width()
{
    int32_t l = 0, w = 0;
    if (ws_local_viewport_layout(&l, &w, nullptr, nullptr) && w > 0)
        return w;
    return ws_disp_w();
}

bool view_configured()
{
    return ws_view_camera_addr && ws_view_min_addr && ws_view_max_addr && ws_view_active_addr;
}

// The sampled view needs all four guest addresses; columns_apply below does not ask for them, so
// column widening can also run on the symmetric default view.
bool view_applies() { return ws_native_wide_active() && view_configured() && view_width() <= 384; }

WsView default_view()
{
    const int32_t b = ws_native_wide_active() ? ws_nw_configured_offset() : 0;
    return WsView{b, b, 0, 0, 0};
}

bool host_arena() { return g_bg2d_host_size != 0; }

// Column callbacks act only on a native-wide frame of a streamed background.
bool columns_apply() { return ws_native_wide_active() && !host_arena() && view_width() <= 384; }

uint32_t layer_addr(uint32_t i) { return s_bd.bg.layer_base + i * s_bd.bg.layer_struct_stride; }

// The source is preset to 0xFFFFFFFF, which the callers take as "no known packet address" if the
// hook leaves it untouched.
uint32_t packet_source()
{
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    const uint32_t *buffer = nullptr;
    ws_hooks().packet(&source, &words, &buffer);
    return source;
}

// Rounds the reveal up to whole 16-pixel columns so a partly revealed column is still streamed: 20
// pixels give 2 columns, 80 give 5. Zero or negative gives none.
int32_t left_cols(const WsView &v) { return v.left > 0 ? (v.left + 15) / 16 : 0; }
int32_t right_cols(const WsView &v) { return v.right > 0 ? (v.right + 15) / 16 : 0; }

// Outside a begin/end pair the layer is -1 and layer 0 stands in for it.
WsView current_layer_view()
{
    WsView v;
    ws_bg2d_layer_view(&v, s_bd.layer >= 0 ? s_bd.layer : 0);
    return v;
}

// Shared by the column callbacks, so whichever runs first in a frame does the work. The sample
// must come before the refill, which derives its columns from the sampled view.
void once_per_frame()
{
    const uint32_t f = ws_frame();
    if (s_bd.bg.cols_frame == f + 1)
        return;
    s_bd.bg.cols_frame = f + 1;
    ws_view_sample();
    psx_ws_telk_bg_refill_all();
}

} // namespace

// ---- Views ----

void ws_view_sample()
{
    // Starts from the symmetric view, which stays in force if the camera lies outside its bounds
    // or no margin is configured.
    const int32_t b = ws_native_wide_active() ? ws_nw_configured_offset() : 0;
    WsView v{b, b, 0, 0, 0};
    const int32_t cam = guest_i16(ws_view_camera_addr);
    int32_t lo, hi;
    if (!ws_view_bounds(&lo, &hi)) {
        lo = guest_i16(ws_view_min_addr);
        hi = guest_i16(ws_view_max_addr);
    }
    // Splits 2 * b pixels between the sides by the content each still has. With b = 50 and bounds
    // 0..1000, camera 20 gives left 20, right 80, shift -30; camera 990 gives left 90, right 10,
    // shift 40.
    if (!(cam < lo || cam > hi || hi < lo || b <= 0)) {
        const int32_t d = cam - lo;
        const int32_t right = std::min(hi - cam, 2 * b - std::min(d, b));
        const int32_t t = 2 * b - right;
        const int32_t left = std::min(d, t);
        v.left = left;
        v.right = right;
        // Padding is what neither side can fill. With b = 50, bounds 0..30 and camera 10, left is
        // 10 and right 20, so the remaining 70 pixels split into 35 and 35. Left, right and both
        // pads add up to 2 * b.
        v.pad_left = (t - left) / 2;
        v.pad_right = t - left - v.pad_left;
        v.shift = left + v.pad_left - b;
    }
    // A zero active byte overrides whatever the bounds gave and restores the symmetric view.
    if (guest_u8(ws_view_active_addr) == 0)
        v = default_view();
    s_bd.view = v;
    s_bd.view_frame = ws_frame();
    s_bd.view_sampled = 1;
}

void ws_view_current(int32_t out[5])
{
    WsView v = default_view();
    // Accepts a sample from this frame or the one before. The subtraction is unsigned, and
    // anything older falls back to the symmetric view.
    if (view_applies() && s_bd.view_sampled && ws_frame() - s_bd.view_frame < 2)
        v = s_bd.view;
    std::memcpy(out, &v, sizeof v);
}

void ws_bg2d_layer_view(WsView *out, int32_t layer)
{
    int32_t cur[5];
    ws_view_current(cur);
    WsView v;
    std::memcpy(&v, cur, sizeof v);
    *out = v;
    // The shared view is already in *out, so these early returns hand it back unchanged for a bad
    // index or an unconfigured layer table.
    if (layer < 0 || layer > 7 || !s_bd.bg.layer_base || layer >= int32_t(s_bd.bg.layer_count))
        return;
    const uint32_t a = layer_addr(uint32_t(layer));
    // Only a layer with a view of its own (bit 7 of its link byte, or marked independent) moves.
    if (!((s_bd.independent_mask >> layer) & 1) && !(guest_u8(a + 82) & 0x80))
        return;
    const int32_t W = view_width(), h = ws_nw_configured_offset();
    const int32_t t = guest_i16(a + 10);
    // The layer's map spans pixels o to m, from its first and last block numbers in 256-pixel
    // blocks, the last one included. r is the full widened width.
    const int32_t o = guest_u8(a + 77) * 256, m = (guest_u8(a + 78) + 1) * 256, r = W + 2 * h;
    if (m - o < r || t < o || t + W > m) {
        // A map narrower than the wide frame is centred between pads, for a host arena. With W =
        // 384, h = 70, o = 0, m = 512 and t = 64, r is 524, so the pads are 6 and 6, left and
        // right are 64 each and shift is 0.
        if (host_arena() && m - o < r) {
            v.pad_left = (r - (m - o)) / 2;
            v.pad_right = r - (m - o) - v.pad_left;
            v.shift = t - o + v.pad_left - h;
            v.left = o < t ? t - o : 0;
            v.right = t + W < m ? m - (t + W) : 0;
            *out = v;
        }
        return;
    }
    // Takes the shared shift but keeps the window inside the map. With W = 320, h = 50, o = 0, m =
    // 1024, shift 0 and t = 700, the right end forces left = 96 and right = 4, as 700 + 320 + 4 =
    // 1024. At t = 20 the left end limits left to 20.
    v.left = std::max(W + 2 * h + t - m, std::min(h + v.shift, t - o));
    v.shift = v.left - h;
    v.right = 2 * h - v.left;
    *out = v;
}

void ws_view_packet(int32_t out[5])
{
    ws_view_current(out);
    const uint32_t src = packet_source();
    if (src == 0xFFFFFFFFu)
        return;
    if (ws_bg2d_host_packet()) {
        const int32_t h = ws_native_wide_active() ? ws_nw_configured_offset() : 0;
        const uint32_t sig = psx_read_word(src + 24) & 0x7FFFFFFFu;
        const uint32_t raw = psx_read_word(src + 12);
        // The signature selects the shift's encoding: the tag plus one means a signed 16-bit value
        // in the low half of the word, the plain tag a full 32-bit value.
        const int32_t s = sig == g_bg2d_host_tag + 1 ? int32_t(int16_t(raw & 0xFFFF)) : int32_t(raw);
        const int32_t pl = int32_t(psx_read_word(src + 16)), pr = int32_t(psx_read_word(src + 20));
        out[2] = s;
        out[3] = pl;
        out[4] = pr;
        out[0] = s + h - pl;
        out[1] = 2 * h - pr - s;
        return;
    }
    if (!view_applies())
        return;
    const uint32_t f = ws_frame();
    // Packets may be looked up in the frame after they were built, so ranges stamped with the
    // previous frame still count. If ranges overlap, the lowest layer index wins.
    for (const ViewLayer &l : s_bd.layers)
        if ((l.frame == f || l.frame + 1 == f) && l.start <= src && src < l.end) {
            std::memcpy(out, &l.view, sizeof l.view);
            return;
        }
}

uint32_t ws_bg2d_host_packet()
{
    const uint32_t src = packet_source();
    if (!host_arena() || src == 0xFFFFFFFFu)
        return 0;
    // Compares physical addresses, so the segment bits of either pointer do not matter. Packets
    // sit 4 bytes into 32-byte records: with the base at 0x1000, 0x1004 and 0x1024 pass and 0x1010
    // does not. The result is the record's start, src - 4, or 0.
    const uint32_t phys = src & 0x1FFFFFFFu, base = g_bg2d_host_base & 0x1FFFFFFFu;
    if (phys < base + 4 || phys - base - 4 >= g_bg2d_host_size || ((phys - base - 4) & 31) != 0)
        return 0;
    // The top bit is masked off, so it plays no part in the signature match.
    const uint32_t sig = psx_read_word(src + 24) & 0x7FFFFFFFu;
    return sig == g_bg2d_host_tag || sig == g_bg2d_host_tag + 1 ? src - 4 : 0;
}

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                           uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride, uint32_t packet_cap)
{
    Bg2d &b = s_bd.bg;
    b.layer_base = layer_base;
    b.ring_base = ring_base;
    b.map_size_addr = map_size_addr;
    b.layer_stride_addr = layer_stride_addr;
    b.ring_cols = ring_cols;
    b.layer_count = std::min<uint32_t>(layer_count, 8);
    b.layer_struct_stride = layer_struct_stride;
    b.packet_cap = packet_cap;
}

int gpu_ws_bg2d_set_parent_links(int on) { return s_bd.bg.parent_links = on != 0; }

void gpu_ws_bg2d_set_host_arena(uint32_t address, uint32_t size)
{
    g_bg2d_host_base = address;
    // Size 0 is what host_arena tests, so a base that is not 32-byte aligned, or a size below one
    // record, turns the arena off.
    g_bg2d_host_size = (address & 31) == 0 && size >= 32 ? size : 0;
}

void gpu_ws_bg2d_begin_view_layer(int32_t index, uint32_t address, uint32_t independent_mask)
{
    // With a host arena the column callbacks return early and do not sample the view, so it is
    // sampled here. Layer 0 opens a new generation.
    if (host_arena()) {
        ws_view_sample();
        if (index == 0)
            g_bg2d_host_generation++;
    }
    if (!view_applies() || index < 0 || index > 7)
        return;
    s_bd.independent_mask = independent_mask;
    s_bd.layer = index;
    ViewLayer &l = s_bd.layers[index];
    // The range stays empty until gpu_ws_bg2d_end_view_layer sets its end, so packets of a layer
    // still being built find no match in it.
    l.start = l.end = address;
    l.frame = ws_frame();
}

void gpu_ws_bg2d_end_view_layer(int32_t index, uint32_t address)
{
    if (index >= 0 && index <= 7) {
        ViewLayer &l = s_bd.layers[index];
        l.end = address;
        // The view is stored with the range, so later packet lookups get the view of build time
        // even if the camera has moved on.
        ws_bg2d_layer_view(&l.view, index);
    }
    s_bd.layer = -1;
}

// Fills *out whenever it is given; the return value tells whether to use it, being the native view
// width, or 0 when widening does not apply.
int32_t gpu_ws_bg2d_get_view(int32_t layer, WsView *out)
{
    if (!out)
        return 0;
    ws_bg2d_layer_view(out, layer);
    const int32_t W = view_width();
    return ws_native_wide_active() && W <= 384 ? W : 0;
}

// ---- Streamer callbacks ----

uint32_t psx_ws_bg2d_cols(uint32_t n)
{
    // Stored before once_per_frame because the refill it may start uses this count to find the
    // right-hand columns.
    s_bd.bg.native_cols = n;
    if (!columns_apply())
        return n;
    once_per_frame();
    const WsView v = current_layer_view();
    // With left 20 and right 80 a game count of 21 becomes 21 + 2 + 5 = 28. The start column and
    // start x must move left by the same 2 columns, or tiles land in the wrong place.
    return n + uint32_t(left_cols(v) + right_cols(v));
}

uint32_t psx_ws_bg2d_startcol(uint32_t c, uint32_t mask)
{
    if (!columns_apply())
        return c;
    once_per_frame();
    // The subtraction may wrap below zero and the mask brings it back into the ring: column 1 less
    // 2 with mask 0x3F gives 63. The mask must be a power of two minus one.
    return (c - uint32_t(left_cols(current_layer_view()))) & mask;
}

int32_t psx_ws_bg2d_startx(int32_t x) { return columns_apply() ? x - 16 * left_cols(current_layer_view()) : x; }
int32_t psx_ws_bg2d_stream_left(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_bg2d_stream_right(int32_t x) { return columns_apply() ? x + 16 * right_cols(current_layer_view()) : x; }

int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap)
{
    if (columns_apply()) {
        const WsView v = current_layer_view();
        // Extra columns need more packets than the game's own limit allows, so the configured
        // packet_cap replaces it; without extra columns the game's limit stands.
        if (left_cols(v) + right_cols(v) != 0)
            return count < int32_t(s_bd.bg.packet_cap);
    }
    return count < cap;
}

uint32_t psx_ws_telk_bg_cols(uint32_t n) { return psx_ws_bg2d_cols(n); }
// This variant fixes the ring at 64 columns, hence the mask; the undercap wrapper below likewise
// fixes the native limit at 1000.
uint32_t psx_ws_telk_bg_startcol(uint32_t c) { return psx_ws_bg2d_startcol(c, 0x3F); }
int32_t psx_ws_telk_bg_startx(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_telk_bg_stream_left(int32_t x) { return psx_ws_bg2d_stream_left(x); }
int32_t psx_ws_telk_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }
int32_t psx_ws_telk_bg_undercap(int32_t count) { return psx_ws_bg2d_undercap(count, 1000); }
uint32_t psx_ws_telk_bg_bufbase(uint32_t value) { return value; }

int gpu_ws_telk_set_freshfix(int on) { return s_bd.bg.telk_freshfix = on != 0; }
int gpu_ws_telk_freshfix_get() { return s_bd.bg.telk_freshfix; }
uint32_t gpu_ws_telk_refill_cols() { return s_bd.bg.refill_cols; }

// Copies one 16-pixel map column into the layer's tile ring, or with write 0 compares the two.
// Returns 1 when the column was processed, 2 when x is outside the layer's map, and 0 for a
// negative x or missing map data.
int bg2d_fill_column(int32_t layer, int32_t x, int32_t y, int32_t x_ref, int write, uint32_t *compared,
                     uint32_t *mismatches)
{
    const Bg2d &b = s_bd.bg;
    if (x < 0)
        return 0;
    const uint32_t la = layer_addr(uint32_t(layer));
    const int32_t o = guest_u8(la + 77), last = guest_u8(la + 78);
    if (x < o * 256)
        return 2;
    int32_t bc = x >> 8;
    // Past the last block the map repeats from its first block, provided x_ref, the layer's scroll
    // position, is still inside the map. With blocks 0 to 3, x = 1030 falls in block 4 and wraps
    // to block 0.
    if (bc > last) {
        if (x_ref >= (last + 1) * 256)
            return 2;
        bc -= (last - o + 1);
    }
    const uint32_t stride = guest_u8(b.map_size_addr);
    const uint32_t map = psx_read_word(0x1F800004u), tiles = psx_read_word(0x1F800008u);
    if (!stride || !map || !tiles || !b.ring_cols)
        return 0;
    uint32_t map_row = map + uint32_t(bc) + uint32_t(layer) * (psx_read_half(b.layer_stride_addr) & 0xFFFF);
    const int32_t y1 = std::max(y, 0);
    map_row += uint32_t(y1 >> 8) * stride;
    int32_t tile_row = (y1 >> 4) & 15, ring_row = (y1 >> 4) & 31;
    const int32_t rows = y < 0 ? 17 : 18;
    // The ring repeats every 16 * ring_cols pixels. With 64 columns that is 1024, so x = 1030
    // lands in ring column 0.
    const int32_t span = 16 * int32_t(b.ring_cols);
    const int32_t xm = ((x % span) + span) % span;
    const uint32_t ring_col = uint32_t(xm / 16) & (b.ring_cols - 1), tile_col = uint32_t(xm / 16) & 15;
    // A layer's ring takes ring_cols * 64 bytes: 32 rows of two-byte entries.
    const uint32_t ring = b.ring_base + uint32_t(layer) * b.ring_cols * 64;
    uint8_t block = guest_u8(map_row);
    for (int32_t r = 0; r < rows; r++) {
        // A block holds 16 rows of 16 two-byte entries, hence 512 bytes per block and 32 per row.
        const uint32_t entry = psx_read_half(tiles + block * 512u + uint32_t(tile_row) * 32 + tile_col * 2) & 0xFFFF;
        const uint32_t slot = ring + (ring_col + b.ring_cols * uint32_t(ring_row)) * 2;
        if (write) {
            psx_host_write_half(slot, entry);
        } else {
            if (compared)
                (*compared)++;
            if (mismatches && (psx_read_half(slot) & 0xFFFF) != entry)
                (*mismatches)++;
        }
        // After tile row 15 the column continues in the block below, one map stride further on,
        // while the ring row wraps separately at 32.
        if (++tile_row == 16) {
            tile_row = 0;
            map_row += stride;
            block = guest_u8(map_row);
        }
        ring_row = (ring_row + 1) & 31;
    }
    return 1;
}

void psx_ws_telk_bg_refill_all()
{
    Bg2d &b = s_bd.bg;
    if (!b.telk_freshfix || host_arena() || !ws_native_wide_active() || view_width() > 384 ||
        ws_nw_configured_offset() <= 0 || !b.layer_base || !b.ring_base)
        return;
    b.refill_cols = 0;
    b.refill_frame = ws_frame();
    for (uint32_t i = 0; i < b.layer_count; i++) {
        const uint32_t la = layer_addr(i);
        int32_t x0 = guest_i16(la + 10), y0 = guest_i16(la + 14);
        const uint8_t link = guest_u8(la + 82);
        // A link byte without bit 7 is the index of a parent layer, whose scroll is added to this
        // layer's own. An index beyond the table is ignored.
        if (b.parent_links && !(link & 0x80) && link < b.layer_count) {
            x0 += guest_i16(layer_addr(link) + 10);
            y0 += guest_i16(layer_addr(link) + 14);
        }
        WsView v;
        ws_bg2d_layer_view(&v, int32_t(i));
        // Covers the native columns as well as the revealed ones. With left 20, right 80 and 21
        // native columns, j runs from -2 to 25, the same 28 columns that psx_ws_bg2d_cols reports.
        const int32_t jl = -((v.left + 15) / 16), jr = (v.right + 15) / 16 + int32_t(b.native_cols) - 1;
        for (int32_t j = jl; j <= jr; j++) {
            const int32_t x = x0 + 16 * j;
            if (x >= 0) {
                // Only columns really copied are counted; those outside the map or without map
                // data are left as they were.
                if (bg2d_fill_column(int32_t(i), x, y0, x0, 1, nullptr, nullptr) == 1)
                    b.refill_cols++;
                continue;
            }
            // Columns left of the map show nothing: their ring entries are cleared.
            const int32_t rows = y0 < 16 ? 17 : 18;
            int32_t ring_row = (y0 <= 16 ? 0 : y0 - 16) >> 4;
            const int32_t span = 16 * int32_t(b.ring_cols);
            const uint32_t col = uint32_t((((x % span) + span) % span) / 16) & (b.ring_cols - 1);
            for (int32_t r = 0; r < rows; r++) {
                psx_host_write_half(b.ring_base + i * b.ring_cols * 64 + (col + b.ring_cols * uint32_t(ring_row)) * 2,
                                    0);
                ring_row = (ring_row + 1) & 31;
            }
        }
    }
}

// Reads the native columns without writing and returns how many ring entries were compared; zero
// means there was nothing to check, not that the ring matched.
uint32_t gpu_ws_telk_validate(uint32_t *mismatches_out)
{
    uint32_t compared = 0, mismatches = 0;
    const Bg2d &b = s_bd.bg;
    for (uint32_t i = 0; i < b.layer_count && b.layer_base; i++) {
        const uint32_t la = layer_addr(i);
        const int32_t x0 = guest_i16(la + 10), y0 = guest_i16(la + 14);
        for (uint32_t j = 0; j < b.native_cols; j++)
            bg2d_fill_column(int32_t(i), x0 + 16 * int32_t(j), y0, x0, 0, &compared, &mismatches);
    }
    if (mismatches_out)
        *mismatches_out = mismatches;
    return compared;
}

void psx_ws_telk_bg_stage_init()
{
    if (!ws_clear_reveal || ws_mode != 2)
        return;
    const uint32_t f = ws_frame();
    // Repeated calls within one frame raise the generation once.
    if (s_bd.bg.stage_frame == f + 1)
        return;
    s_bd.bg.stage_frame = f + 1;
    s_bd.bg.void_generation++;
}

// ---- Backdrop layer ----

uint32_t psx_ws_backdrop_x(int16_t value)
{
    // Scales x about the display centre. With the display at 0, W = 320 and offset 53, x = 0
    // becomes -53 and x = 320 becomes 373, filling the wide frame. Outside native-wide the
    // configured ratio is used instead.
    const int32_t W = view_width(), c = ws_disp_x() + W / 2;
    int32_t x = value;
    if (ws_native_wide_active() && W > 0)
        x = c + round_div(int64_t(x - c) * (W + 2 * ws_nw_configured_offset()), W);
    else if (ws_xnum != ws_xden && ws_xden > 0 && !gpu_ws_present_native_43())
        x = c + round_div(int64_t(x - c) * ws_xnum, ws_xden);
    // A negative x comes back as its 32-bit two's complement pattern.
    return uint32_t(x);
}

int32_t psx_ws_backdrop_preload() { return ws_auto_backdrop_on() && ws_native_wide_active(); }

void gpu_ws_set_adaptive_backdrop_preload(bool on) { s_bd.margin_mode = on ? -2 : 0; }

uint32_t psx_ws_backdrop_value(uint32_t source, int32_t rightward, int32_t step)
{
    // The interpreter records its own sites; its flag keeps this call out of the ring.
    const bool suppressed = g_ws_bd_from_interp != 0;
    // Cleared before the early return below, so the flag covers just this call and cannot silence
    // a later one.
    g_ws_bd_from_interp = 0;
    if (!psx_ws_backdrop_preload())
        return source;
    const int32_t a = int32_t(source);
    int64_t r;
    if (s_bd.margin_mode == -2) {
        const int32_t m = psx_ws_x_margin(), W = view_width();
        const int64_t st = step < 0 ? -int64_t(step) : step;
        int64_t d = 0;
        // Converts the pixel margin to scroll units, rounded up so the preload does not fall
        // short. With m = 53, step 512 and W = 320, 27136 / 320 = 84.8 becomes 85. A zero step or
        // empty margin adds nothing.
        if (st != 0 && m >= 1 && W >= 1)
            d = std::min<int64_t>((int64_t(m) * st + W - 1) / W, 0x3FFF);
        r = rightward ? a + d : a - d;
        // The adaptive result stays within 0 to 0x7FFF; the fixed margin further down is added
        // without such a limit.
        r = r < 1 ? 0 : r > 0x7FFF ? 0x7FFF : r;
    } else if (s_bd.margin_mode < 0) {
        r = rightward ? 0x7FFF : 0;
    } else {
        r = rightward ? int64_t(a) + s_bd.margin_mode : int64_t(a) - s_bd.margin_mode;
    }
    if (!suppressed)
        psx_ws_backdrop_ring_note(0, rightward ? 2 : 1, step < 0 ? -step : step, source, uint32_t(r), 0, 0, 0, 0, 0);
    return uint32_t(r);
}

void psx_ws_set_backdrop_sites(const uint32_t *list, uint32_t count)
{
    s_bd.site_n = 0;
    if (list && int32_t(count) > 0) {
        // Entries past the sixteenth are dropped. The segment bits are stripped here and again in
        // psx_ws_is_backdrop_site, so the same code address matches through any mirror.
        s_bd.site_n = std::min<uint32_t>(count, 16);
        for (uint32_t i = 0; i < s_bd.site_n; i++)
            s_bd.sites[i] = list[i] & 0x1FFFFFFFu;
    }
    // Also after a cleared list, so that the interpreter stops asking.
    ws_refresh_interp_live();
}

uint32_t ws_backdrop_site_count() { return s_bd.site_n; }

int32_t psx_ws_is_backdrop_site(uint32_t pc)
{
    for (uint32_t i = 0; i < s_bd.site_n; i++)
        if (s_bd.sites[i] == (pc & 0x1FFFFFFFu))
            return 1;
    return 0;
}

void ws_bg_phase_note(int32_t value)
{
    const uint32_t f = ws_frame();
    // psx_ws_prim_in_backdrop performs the same per-frame reset, so whichever runs first in a
    // frame clears the flag. Once set, it holds for the rest of that frame.
    if (s_bg_phase_frame != f) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
    if (value >= 48 && value <= 63) {
        s_bg_phase_over = 1;
        ws_last_3d_stamp = int32_t(f);
    }
}

// Returns 0 for not backdrop, 1 for backdrop and 2 for a textured polygon left to the
// textured-edge mode. The order of tests matters, since the first one that decides wins.
int psx_ws_prim_in_backdrop()
{
    uint32_t src = 0xFFFFFFFFu;
    int32_t words = 0;
    const uint32_t *c = nullptr;
    ws_hooks().packet(&src, &words, &c);
    const uint32_t f = ws_frame();
    if (gpu_ws_background_stretch_active() && ws_background_tag_lookup() == 1)
        return 1;
    if (src != 0xFFFFFFFFu) {
        // The first known source of a frame restarts the range, which then grows to cover the
        // lowest and highest packet address seen.
        if (s_bd.src_frame != f + 1) {
            s_bd.src_frame = f + 1;
            s_bd.src_lo = s_bd.src_hi = src;
        }
        s_bd.src_lo = std::min(s_bd.src_lo, src);
        s_bd.src_hi = std::max(s_bd.src_hi, src);
    }
    const uint8_t op = c && words > 0 ? uint8_t(c[0] >> 24) : 0;
    // The mask ignores the shading, quad, blending and raw-texture bits, so 0x24 and 0x2C both
    // count as textured polygons. Of the rectangles only the variable-size textured ones count.
    const bool textured_poly = (op & 0xE4) == 0x24, textured_rect = op >= 0x64 && op <= 0x67;
    // A nonzero debug mode replaces the normal decision: matches return 1, the rest 0, and an
    // unknown mode matches nothing.
    if (s_bd.dbg_mode != 0) {
        const bool textured = textured_poly || textured_rect;
        const bool tagged = psx_ws_prim_is_tagged() != 0;
        bool m = false;
        switch (s_bd.dbg_mode) {
        case 1:
            m = s_bd.dbg_lo < s_bd.dbg_hi && int64_t(src) >= s_bd.dbg_lo && int64_t(src) <= s_bd.dbg_hi;
            break;
        case 2:
            m = textured && words > 2 && (c[2] >> 16) == s_bd.dbg_clut;
            break;
        case 3:
            // Mode 3 reuses dbg_clut as a texture page value and compares its low 9 bits with the
            // upper half of word 4, where a flat textured polygon keeps its page.
            m = textured && words > 4 && ((c[4] >> 16) & 0x1FF) == (s_bd.dbg_clut & 0x1FF);
            break;
        case 4:
            m = tagged;
            break;
        case 5:
            m = textured && !tagged;
            break;
        case 6:
            m = textured;
            break;
        case 7:
            m = true;
            break;
        case 8:
            m = !textured;
            break;
        default:
            return 0;
        }
        if (!m)
            return 0;
        s_bd.dbg_match_n++;
        s_bd.dbg_match_tagged += tagged;
        return 1;
    }
    // Must precede the broader rules below, or tagged world geometry could be taken for backdrop.
    if (ws_tagged_world_primitive())
        return 0;
    if (ws_nw_textured_edges_on() && textured_poly)
        return 2;
    const bool new_frame = s_bg_phase_frame != f;
    if (new_frame) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
    // In phase mode whatever reaches this point is backdrop until ws_bg_phase_note ends the phase;
    // otherwise the primitive must also be tagged.
    if (ws_nw_phase_backdrop_on())
        return s_bg_phase_over ? 0 : 1;
    if (!new_frame && s_bg_phase_over)
        return 0;
    return psx_ws_prim_is_tagged();
}

void ws_nw_backdrop_stretch_quad(int32_t *xs, const int32_t *us)
{
    const int32_t o = ws_nw_configured_offset();
    if (!ws_nw_backdrop_on() || !ws_native_wide_active() || o <= 0 || ws_explicit_hud_anchor(nullptr))
        return;
    const int32_t L = ws_disp_x(), W = view_width();
    const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int32_t u0 = *std::min_element(us, us + 4), u1 = *std::max_element(us, us + 4);
    // The quad must reach within 24 pixels of both display edges and span at least 64 texels, so
    // smaller sprites and narrow strips keep their shape.
    if (x0 > L + 24 || x1 < L + W - 24 || u1 - u0 <= 63)
        return;
    // All four corners are checked before any is changed. A corner far from the extremes in x or u
    // means the quad is not a plain upright picture, and it is left untouched.
    for (int i = 0; i < 4; i++) {
        const bool edge_x = std::abs(xs[i] - x0) <= 24 || std::abs(xs[i] - x1) <= 24;
        const bool edge_u = std::abs(us[i] - u0) <= 24 || std::abs(us[i] - u1) <= 24;
        if (!edge_x || !edge_u)
            return;
    }
    const int32_t c = L + W / 2;
    for (int i = 0; i < 4; i++)
        xs[i] = c + round_div(int64_t(xs[i] - c) * (W + 2 * o), W);
}

void gpu_ws_set_backdrop_debug_gate(int32_t mode, int32_t lo, int32_t hi, uint32_t clut)
{
    s_bd.dbg_mode = mode;
    s_bd.dbg_lo = lo;
    s_bd.dbg_hi = hi;
    s_bd.dbg_clut = clut;
}

// The match counts are those of the last snapshot, while the source range is live and may still
// grow during the frame.
void gpu_ws_backdrop_debug_gate(WsBackdropDebugGate *out)
{
    *out = WsBackdropDebugGate{s_bd.dbg_mode,      s_bd.dbg_lo,          s_bd.dbg_hi, s_bd.dbg_clut,
                               s_bd.dbg_latched_n, s_bd.dbg_latched_tagged, s_bd.src_lo, s_bd.src_hi};
}

void gpu_ws_set_backdrop_margin(int32_t mode) { s_bd.margin_mode = mode; }

int32_t gpu_ws_backdrop_margin() { return s_bd.margin_mode; }

void psx_ws_dbg_gate_frame_snapshot()
{
    s_bd.dbg_latched_n = s_bd.dbg_match_n;
    s_bd.dbg_latched_tagged = s_bd.dbg_match_tagged;
    s_bd.dbg_match_n = s_bd.dbg_match_tagged = 0;
}

void ws_backdrop_reset_for_tests()
{
    s_bd = Backdrop{};
    // Value-initialisation leaves the layer at 0, which would read as layer 0 being open, so -1 is
    // restored.
    s_bd.layer = -1;
    g_bg2d_host_base = g_bg2d_host_size = g_bg2d_host_generation = 0;
}
