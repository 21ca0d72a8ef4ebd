// gpu: the GPU's registers and VRAM, GPUSTAT and GPUREAD, the reset, the VBlank step with the
// host-frame callback, and the scan-out description. Owns the GPU state record (gpu_state.h);
// main thread only.
#include "gpu/gpu.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "snapshots/netplay.h"

GpuState g_gpu = {};
// One bank of 1024 x 512 16-bit pixels, 1 MiB in all, so pixel (x, y) is element y * 1024 + x.
alignas(64) uint16_t g_vram[1024 * 512];

namespace {

// Nothing above the GPU: no OpenGL renderer, no mods, no text translation.
GpuRenderBackend *no_gl_backend() { return nullptr; }
// Fills three slots that share this signature: whether PGXP rendering is wanted, the frame
// generation and projective support, each answered 0.
int no_gl() { return 0; }
void no_gl_recovery(int) {}
int no_bank(uint32_t) { return 0; }
bool no_banks() { return false; }
void no_fg_source(const int32_t *, const int32_t *, const int32_t *, const int32_t *, const int32_t *) {}
void no_mod_vblank() {}
uint32_t no_packet_bank(uint32_t, const uint32_t *, int32_t) { return 0; }
int no_packet_precision(uint32_t, float *, float *) { return 0; }
void no_upload_note(int32_t, int32_t, int32_t, int32_t) {}
void no_projected(const WsProjectedVertex *, uint16_t, uint16_t, uint16_t, int32_t, int32_t, int32_t) {}

// Initialised by position, so the order must follow the fields of GpuUpperHooks. Several
// neighbours share a signature, and swapping those would still compile.
const GpuUpperHooks kNoUpperHooks = {no_gl_backend, no_gl,         no_gl_recovery, no_bank,
                                     no_bank,       no_banks,      no_gl,          no_fg_source,
                                     no_mod_vblank, no_packet_bank, no_packet_precision, no_upload_note,
                                     no_gl,         no_projected};

// Dot-clock divider and nominal width by hres1; hres2 selects divider 7, 368 dots.
constexpr int32_t kDivider[4] = {10, 8, 5, 4};
constexpr int32_t kNominalWidth[4] = {256, 320, 512, 640};
constexpr uint32_t kPollHackPolls = 1000;

} // namespace

// Starts as the inert table rather than null pointers, so callers such as gpu_vblank_tick call
// through a slot without testing it.
GpuUpperHooks g_gpu_upper = kNoUpperHooks;

void gpu_set_upper_hooks(const GpuUpperHooks *hooks) { psx_port_set(g_gpu_upper, hooks, kNoUpperHooks); }

// Widescreen per-frame state shared by the reset and the snapshot restore.
void gpu_reset_ws_frame_state()
{
    std::memset(ws_scene_latch, 0, sizeof ws_scene_latch);
    std::memset(&ws_bdx, 0, sizeof ws_bdx);
    // A signed stamp 1000 frames back makes each of these events look long past instead of just
    // seen. At frame 200 it is -800, which is why the counter is converted to int32_t first.
    const int32_t stale = int32_t(s_frame_count) - 1000;
    ws_last_gte_stamp = ws_last_3d_stamp = ws_last_tag_stamp = stale;
    ws_sust_world3d_stamp = ws_last_world3d_stamp = ws_sust_ovh_stamp = ws_last_ovh_stamp = stale;
    ws_ovh_frame = ws_gte_frame = -1;
    ws_ovh_prev = ws_ovh_count = ws_gte_prev_verts = ws_gte_count = 0;
}

void gpu_reset_ws_tag_tables() { gpu_ws_clear_tag_tables(); }

namespace {

bool pollhack_enabled()
{
    // A negative value means the environment has not been read yet, so getenv runs once and the
    // answer is kept. Only the first character is tested: "1" and "10" both enable it, an unset
    // variable does not.
    if (g_gpu.pollhack_env < 0) {
        const char *v = std::getenv("PSX_POLLHACK_VBLANK");
        g_gpu.pollhack_env = v && v[0] == '1';
    }
    return g_gpu.pollhack_env != 0;
}

// Advances a readback position; returns false when the rectangle is done.
bool readback_advance(GpuState &g)
{
    // Columns run first, then rows. A 3 x 1 rectangle returns true, true, false; the third step
    // wraps the column to 0 and brings the row up to the height.
    g.vram_read_col++;
    if (g.vram_read_col != g.vram_read_w)
        return true;
    g.vram_read_col = 0;
    g.vram_read_row++;
    return g.vram_read_row != g.vram_read_h;
}

// Coordinates wrap at the VRAM edges instead of running past them: start column 1020 plus 5 is
// 1025, which reads column 1.
uint16_t readback_pixel(const GpuState &g)
{
    return gr_vram_read((g.vram_read_x + g.vram_read_col) & 0x3FF, (g.vram_read_y + g.vram_read_row) & 0x1FF);
}

} // namespace

// ---- Set-up and reset ----

void gpu_init()
{
    // The reset must come first: it sets video_mode to 0 and the timing to NTSC, and would
    // otherwise undo the power-on standard applied below.
    gpu_reset_state(1);
    g_gpu.video_mode = g_gpu.power_on_video_mode;
    psx_video_timing_set_pal(int32_t(g_gpu.video_mode));
}

void gpu_reset_state(int32_t clear_vram)
{
    GpuState &g = g_gpu;
    gpu_reset_ws_frame_state();
    // A reset with clear_vram 0 keeps the picture. When the pixels are wiped here directly, the
    // whole of VRAM has to be marked dirty so that the change is noticed.
    if (clear_vram) {
        std::memset(g_vram, 0, sizeof g_vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(g_vram);

    // Drops a partly collected GP0 command, so words that arrive after the reset are not taken as
    // its missing parameters.
    g.gp0_state = 0;
    g.gp0_words_collected = 0;
    g.gp0_words_needed = 0;
    std::memset(g.gp0_cmd_buf, 0, sizeof g.gp0_cmd_buf);
    g.gp0_next_source_addr = kGpuNoSource;
    g.gp0_cmd_source_addr = kGpuNoSource;

    gpu_reset_ws_tag_tables();

    g.polyline_color = 0;
    g.polyline_prev_x = g.polyline_prev_y = 0;
    g.polyline_prev_c = 0;
    g.polyline_semi_trans = 0;
    g.polyline_has_prev = 0;
    g.vram_write_x = g.vram_write_y = g.vram_write_w = g.vram_write_h = 0;
    g.vram_write_col = g.vram_write_row = 0;
    g.vram_write_remaining = 0;
    g.vram_read_x = g.vram_read_y = g.vram_read_w = g.vram_read_h = 0;
    g.vram_read_col = g.vram_read_row = 0;
    // Abandons an open readback; with the latch cleared further down, GPUREAD then returns 0.
    g.vram_read_active = 0;

    g.texpage_x = g.texpage_y = g.semi_transparency = g.texpage_colors = 0;
    g.dither_enabled = 0;
    gr_set_dither(0);
    g.draw_to_display = g.set_mask_bit = g.check_mask_bit = 0;
    g.interlace_field = g.reverse_flag = g.texture_disable = 0;

    g.draw_area_left = g.draw_area_top = g.draw_area_right = g.draw_area_bottom = 0;
    g.split_left_this = g.split_right_this = 0;
    g.split_w_this = g.split_h_this = 0;
    // 255 stands for an unknown age, so neither half of a split screen counts as recently drawn.
    g.split_recent_left_age = g.split_recent_right_age = 255;
    g.split_recent_display_w = g.split_recent_display_h = 0;

    g.draw_offset_x = g.draw_offset_y = 0;
    g.texture_window_value = 0;
    g.hres2 = g.hres1 = g.vres = 0;
    g.video_mode = 0;
    psx_video_timing_set_pal(0);

    g.display_depth = 0;
    g.vertical_interlace = 0;
    g.display_disabled = 1;
    g.irq1_flag = 0;
    g.dma_direction = 0;
    g.lcf = 0;
    g.display_area_x = g.display_area_y = 0;
    g.h_display_x1 = 512;
    g.h_display_x2 = 3072;
    g.v_display_y1 = 16;
    g.v_display_y2 = 256;
    g.gpuread_latch = 0;
    g.gpustat_poll_count = 0;

    s_ws_fmv_frame_cache = -1;
    s_ws_fmv_cached = 0;
    s_ws_scene_hold[0] = 0;
    s_ws_scene_hold[1] = 1;
    s_ws_scene_hold[2] = 0;
    s_ws_scene_hold[3] = 0;

    g.d24_upload_x1 = 0;
    g.d24_present_hold = 0;
    g.d24_present_skip = 0;
    g.d24_prev_disp_h = 0;
}

void gpu_set_power_on_video_mode(int32_t pal)
{
    // Stored for the next gpu_init and applied at once. A plain gpu_reset_state still returns the
    // live mode to NTSC.
    g_gpu.power_on_video_mode = g_gpu.video_mode = pal != 0;
    psx_video_timing_set_pal(int32_t(g_gpu.video_mode));
}

uint8_t *gpu_get_vram() { return reinterpret_cast<uint8_t *>(g_vram); }
uint16_t *gpu_get_vram_ptr() { return g_vram; }
uint32_t gpu_get_vram_bytes() { return sizeof g_vram; }

// ---- Ports ----

uint32_t gpu_read_gpustat()
{
    GpuState &g = g_gpu;
    // gpu_vblank_tick clears this count, so the threshold is reached only by 1000 reads with no
    // VBlank between them. It restarts even when the fallback is disabled.
    if (++g.gpustat_poll_count >= kPollHackPolls) {
        // A game waiting for VBlank by polling GPUSTAT sees one even if the real one is late.
        g.gpustat_poll_count = 0;
        if (pollhack_enabled()) {
            g.pollhack_vblank_count++;
            // Only the field bit and interrupt 0 are imitated. The host frame, mod step and split
            // ageing stay with gpu_vblank_tick, so they do not run an extra time.
            g.lcf ^= 1;
            psx_irq_raise(0);
            event_ring_record_aux(10, 16, 0xFFFFFFFFu);
        }
    }
    // Each field is masked to its width so that an oversized value cannot spill into its
    // neighbours. Right after a reset the word is 0x14800000: the two constant bits 26 and 28 plus
    // display disabled in bit 23.
    uint32_t v = (g.texpage_x & 0xF) | (g.texpage_y & 1) << 4 | (g.semi_transparency & 3) << 5 |
                 (g.texpage_colors & 3) << 7;
    v |= (g.dither_enabled & 1) << 9 | (g.draw_to_display & 1) << 10 | (g.set_mask_bit & 1) << 11 |
         (g.check_mask_bit & 1) << 12 | (g.interlace_field & 1) << 13 | (g.reverse_flag & 1) << 14 |
         (g.texture_disable & 1) << 15;
    v |= (g.hres2 & 1) << 16 | (g.hres1 & 3) << 17 | (g.vres & 1) << 19 | (g.video_mode & 1) << 20 |
         (g.display_depth & 1) << 21 | (g.vertical_interlace & 1) << 22 | (g.display_disabled & 1) << 23 |
         (g.irq1_flag & 1) << 24;
    // Bits 26 and 28 are constant, so a guest waiting for the GPU to accept commands or DMA never
    // stalls. Bit 25 is set for any non-zero DMA direction, and bit 27 follows an open readback.
    v |= uint32_t(g.dma_direction != 0) << 25 | 1u << 26 | uint32_t(g.vram_read_active != 0) << 27 | 1u << 28 |
         (g.dma_direction & 3) << 29 | (g.lcf & 1) << 31;
    return v;
}

uint32_t gpu_read_gpuread()
{
    GpuState &g = g_gpu;
    if (!g.vram_read_active)
        return g.gpuread_latch;
    // A word carries two pixels, the first in the low half. With an odd total the last high half
    // stays 0: a 3 x 1 rectangle takes two words, and the second holds one pixel.
    uint32_t word = readback_pixel(g);
    bool open = readback_advance(g);
    if (open) {
        word |= uint32_t(readback_pixel(g)) << 16;
        open = readback_advance(g);
    }
    if (!open)
        g.vram_read_active = 0;
    // While a history slot is attached, its first four words are stored and the rest only counted.
    // The slot is detached when the rectangle ends, so later reads cannot alter the entry.
    if (g.c0_capture_slot_fwd >= 0) {
        GpuReadbackHistoryEntry &e = g.c0_history_fwd[g.c0_capture_slot_fwd];
        if (e.words_read < 4)
            e.first_words[e.words_read] = word;
        e.words_read++;
        if (!open)
            g.c0_capture_slot_fwd = -1;
    }
    // Once the transfer has closed, further reads repeat this last word through the latch.
    g.gpuread_latch = word;
    return word;
}

// ---- VBlank ----

void gpu_vblank_tick()
{
    GpuState &g = g_gpu;
    g.lcf ^= 1;
    gpu_timeline_note(1, g.lcf, 0);
    if (g.vertical_interlace)
        g.interlace_field = 1 - g.lcf;

    // The skip flag is taken before the countdown, so a hold of 2 skips this tick and the next,
    // and the third presents again.
    g.d24_present_skip = g.d24_present_hold > 0;
    if (g.d24_present_hold > 0)
        g.d24_present_hold--;

    // A frame that set no drawing offset leaves the previous figures in place. The extremes below
    // are reset beyond any real offset, so the first one seen replaces both.
    if (g.doff_cnt_this != 0) {
        g.doff_min_last = g.doff_min_this;
        g.doff_max_last = g.doff_max_this;
        g.doff_cnt_last = g.doff_cnt_this;
    }
    g.doff_min_this = 0x7FFFFFFF;
    g.doff_max_this = -0x7FFFFFFF;
    g.doff_cnt_this = 0;

    // A new split size makes the old ages meaningless. This must precede the ageing below, so that
    // halves drawn this frame at the new size still come out as 0.
    if (g.split_w_this != 0 &&
        (g.split_w_this != g.split_recent_display_w || g.split_h_this != g.split_recent_display_h)) {
        g.split_recent_left_age = g.split_recent_right_age = 255;
        g.split_recent_display_w = g.split_w_this;
        g.split_recent_display_h = g.split_h_this;
    }
    // Ages count frames since a half was last drawn and stick at 255 instead of wrapping to 0,
    // which would read as just drawn.
    auto age = [](uint8_t &a, uint8_t seen) {
        if (seen)
            a = 0;
        else if (a != 255)
            a++;
    };
    age(g.split_recent_left_age, g.split_left_this);
    age(g.split_recent_right_age, g.split_right_this);
    g.split_left_this = g.split_right_this = 0;
    g.split_w_this = g.split_h_this = 0;

    g.gpustat_poll_count = 0;
    g_gpu_upper.mod_vblank();
    psx_irq_raise(0);
    if (!g.vblank_callback)
        return;
    // In netplay the host frame is only marked as pending here; gpu_vblank_flush_present runs it
    // later, outside any guest exception handler.
    if (psx_netplay_active()) {
        g.present_pending = 1;
        return;
    }
    g.vblank_callback();
}

void gpu_set_vblank_callback(void (*callback)()) { g_gpu.vblank_callback = callback; }

void gpu_vblank_clear_deferred_present()
{
    g_gpu.present_pending = 0;
    g_gpu.flushing_present = 0;
}

void gpu_vblank_arm_deferred_present()
{
    if (!g_gpu.present_pending)
        g_gpu.present_pending = 1;
}

bool gpu_vblank_present_pending() { return g_gpu.present_pending != 0; }

void gpu_vblank_release_present_flush_guard() { g_gpu.flushing_present = 0; }

void gpu_vblank_flush_present()
{
    GpuState &g = g_gpu;
    // The guard stops a callback that reaches this function again from nesting. Inside an
    // exception handler the request stays pending for a later call.
    if (g.flushing_present || !g.present_pending || psx_get_in_exception())
        return;
    g.flushing_present = 1;
    while (g.present_pending == 1) {
        // Cleared before the callback, so a present requested while it runs is kept and handled by
        // another pass of the loop.
        g.present_pending = 0;
        if (g.vblank_callback)
            g.vblank_callback();
    }
    g.flushing_present = 0;
}

// ---- Scan-out description ----

void gpu_get_vblank_diag(uint64_t *pollhack_raises, int32_t *doff_min, int32_t *doff_max, uint32_t *doff_count)
{
    if (pollhack_raises)
        *pollhack_raises = g_gpu.pollhack_vblank_count;
    if (doff_min)
        *doff_min = g_gpu.doff_min_last;
    if (doff_max)
        *doff_max = g_gpu.doff_max_last;
    if (doff_count)
        *doff_count = g_gpu.doff_cnt_last;
}

void gpu_get_display_info(GpuDisplayInfo *out)
{
    const GpuState &g = g_gpu;
    out->display_x = int32_t(g.display_area_x);
    out->display_y = int32_t(g.display_area_y);
    out->depth24 = int32_t(g.display_depth & 1);
    out->disabled = int32_t(g.display_disabled);

    const int32_t d = g.hres2 ? 7 : kDivider[g.hres1 & 3];
    int32_t width = g.hres2 ? 368 : kNominalWidth[g.hres1 & 3];
    // The nominal width is kept only for an empty or reversed display range.
    if (g.h_display_x2 > g.h_display_x1 && d != 0) {
        // Adding 2 and clearing the low two bits rounds to the nearest multiple of 4: 2560 clocks
        // at divider 7 give 365, then 364. A range too short for 2 pixels becomes 4.
        width = ((int32_t(g.h_display_x2 - g.h_display_x1) / d + 2) & ~3);
        width = width == 0 ? 4 : width;
    }
    out->width = width < 640 ? width : 640;

    const bool pal = g.video_mode != 0;
    const int32_t y1 = int32_t(g.v_display_y1), y2 = int32_t(g.v_display_y2);
    int32_t frame = 240, top = 0, lines = 240, centre = 0, skip = 0;
    if (g.v_display_y2 > g.v_display_y1) {
        const int32_t first = pal ? 20 : 16, last = pal ? 308 : 256;
        frame = pal ? 288 : 240;
        const int32_t start = y1 > first ? y1 : first;
        const int32_t end = y2 < first ? first : y2 > last ? last : y2;
        if (end <= start) {
            lines = top = centre = skip = 0;
        } else {
            lines = end - start;
            top = start - first;
            skip = y1 < first ? first - y1 : 0;
            // The subtracted constant is twice the reference line. An NTSC range of 32 to 256
            // gives (288 - 272) / 2, so the centre sits 8 lines low.
            centre = int16_t(start + end - (pal ? 326 : 272)) / 2;
        }
    }
    // All five values are in lines and must double together, or the picture would shift within its
    // frame.
    if (g.vres) {
        lines *= 2;
        frame *= 2;
        top *= 2;
        skip *= 2;
        centre *= 2;
    }
    if (!out->depth24) {
        // Capped at the height of VRAM: a full PAL picture of 288 lines doubles to 576 and is cut
        // to 512.
        out->height = lines < 512 ? lines : 512;
        out->frame_height = out->height;
        out->top_offset = 0;
        out->source_skip = 0;
    } else {
        out->frame_height = frame;
        out->top_offset = top < frame ? top : frame;
        const int32_t room = frame - top;
        out->height = top < frame ? (lines < room ? lines : room) : 0;
        out->source_skip = skip;
    }
    out->screen_offset_y = centre;
}

void gpu_get_crtc_debug(uint32_t *x1, uint32_t *x2, uint32_t *y1, uint32_t *y2, uint32_t *hres1, uint32_t *hres2)
{
    const GpuState &g = g_gpu;
    if (x1)
        *x1 = g.h_display_x1;
    if (x2)
        *x2 = g.h_display_x2;
    if (y1)
        *y1 = g.v_display_y1;
    if (y2)
        *y2 = g.v_display_y2;
    if (hres1)
        *hres1 = g.hres1;
    if (hres2)
        *hres2 = g.hres2;
}

int32_t gpu_display_is_depth24() { return int32_t(g_gpu.display_depth & 1); }
