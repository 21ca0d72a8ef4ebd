// present_dispatch: the present-path choice of a windowed host frame and the headless capture.
// A display-off period shows one blank, not one per frame, so a paused or blanked guest costs no
// presents; a savestate load forces the next present through.
#include "host/present_dispatch.h"

#include <vector>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/present_ring.h"
#include "host/sdl_present.h"
#include "movie/fmv_external.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer_present.h"

// Routes a host frame to a blank, an external video frame, an OpenGL path or the CPU scan-out.
// present_dispatch settles display-off periods first, then decides between native and wide, which
// fixes both the kind logged in the present ring and the path taken. s_dispatch carries over what
// has already been shown and whether a load forces the next present. The headless capture repeats
// the native or wide choice but pushes pixels into the image ring instead of presenting.
uint64_t g_fmv_ext_pres = 0;
uint64_t g_fmv_nat15_pres = 0;
uint64_t g_fmv_natcpu_pres = 0;

namespace {

// Marks that no external frame has been shown. A real token would need both its halves at
// 0xFFFFFFFF to equal it.
constexpr uint64_t kNoToken = ~uint64_t(0);
constexpr size_t kWideDumpWords = 0x800000;
constexpr int32_t kWideRowsPerVram = 512;

struct DispatchState {
    bool disabled_frame_presented; // a blank has been shown for the current display-off period
    bool force_present_after_load; // the next present is made even if unchanged
    uint64_t fmv_last_token;       // (frame index, generation) of the last external frame shown
    std::vector<uint32_t> headless_buf;
};

DispatchState s_dispatch = {false, false, kNoToken, {}};

bool display_aspect_43()
{
    const HostVideoState &v = host_video_state();
    return v.video_aspect_num * 3 == v.video_aspect_den * 4;
}

// 15-bit VRAM word to ARGB with the low three bits of each component zero.
inline uint32_t vram_word_argb(uint16_t v)
{
    // Red moves from bits 0-4 to bits 19-23, so 0x001F becomes 0xFFF80000 and 0x7FFF becomes
    // 0xFFF8F8F8. Bit 15 is dropped and alpha is always full.
    return 0xFF000000u | uint32_t(v & 0x1F) << 19 | uint32_t((v >> 5) & 0x1F) << 11 | uint32_t((v >> 10) & 0x1F) << 3;
}

} // namespace

void present_dispatch_reset()
{
    s_dispatch.disabled_frame_presented = false;
    s_dispatch.force_present_after_load = false;
    s_dispatch.fmv_last_token = kNoToken;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint32_t>().swap(s_dispatch.headless_buf);
    g_fmv_ext_pres = g_fmv_nat15_pres = g_fmv_natcpu_pres = 0;
}

void present_force_after_load()
{
    // A display-off period that began before the load is not the loaded moment's: its blank is shown again.
    s_dispatch.disabled_frame_presented = false;
    s_dispatch.force_present_after_load = true;
}

void headless_present_image_ring_capture()
{
    // Tested first so that frames the ring will not take cost no pixel work.
    if (!present_image_ring_accepting())
        return;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    if (di.width <= 0 || di.height <= 0 || di.depth24 || di.disabled)
        return;
    const HostVideoState &v = host_video_state();
    const bool native = v.ws_engaged || gpu_ws_present_native_43();
    const bool wide = !native && ws_native_wide_active() && gr_wide_supported();
    const uint32_t frame = s_frame_count;
    std::vector<uint32_t> &buf = s_dispatch.headless_buf;

    if (g_headless_opengl && gl_renderer_render_thread_active()) {
        gl_renderer_ring_capture(frame, wide ? 1 : 0, di.display_x, di.display_y, di.height, di.display_x,
                                 di.display_y, di.width, di.height);
        return;
    }
    if (wide) {
        buf.resize(kWideDumpWords);
        int32_t W = 0, H = 0;
        if (gr_wide_dump_full(buf.data(), int32_t(kWideDumpWords), &W, &H, di.display_x) > 0 &&
            H >= kWideRowsPerVram) {
            // The dump covers whole VRAM rows at the render scale, so H = 2048 gives k = 4. A
            // display at y 16 with height 240 then starts at row 64 and spans 960 rows. If the
            // range does not fit, nothing is pushed for this frame.
            const int32_t k = H / kWideRowsPerVram;
            if (k * (di.display_y + di.height) <= H)
                present_image_ring_push_argb(frame, buf.data() + size_t(k) * size_t(di.display_y) * size_t(W), W,
                                             k * di.height, W);
        }
        return;
    }
    if (g_headless_opengl) {
        const int32_t s = gr_scale() > 0 ? gr_scale() : 1;
        const int32_t w = di.width * s, h = di.height * s;
        buf.resize(size_t(w) * size_t(h));
        // The pitch here is in bytes, w * 4, while the ring push takes its stride in pixels. A
        // capture that returns fewer than w * h pixels is dropped.
        const int32_t got = gl_renderer_capture_display_hires(buf.data(), w * 4, di.display_x, di.display_y,
                                                              di.width, di.height);
        if (got == w * h)
            present_image_ring_push_argb(frame, buf.data(), w, h, w);
        return;
    }
    buf.resize(size_t(di.width) * size_t(di.height));
    for (int32_t row = 0; row < di.height; ++row) {
        uint32_t *out = buf.data() + size_t(row) * size_t(di.width);
        for (int32_t col = 0; col < di.width; ++col)
            out[col] = vram_word_argb(gpu_vram_peek(uint32_t(di.display_x + col), uint32_t(di.display_y + row)));
    }
    present_image_ring_push_argb(frame, buf.data(), di.width, di.height, di.width);
}

bool present_external_video(bool aspect_43)
{
    // The sector last delivered is preferred; a negative value means there is none, and the seek
    // target is used instead.
    int32_t lba = cdrom_get_delivered_lba();
    if (lba < 0)
        lba = cdrom_get_setloc_lba();
    if (!fmv_external_update(lba, mdec_color_decode_count(), mdec_color_age_cycles())) {
        // Forgetting the token lets the same frame be presented again if the external video
        // resumes on it.
        s_dispatch.fmv_last_token = kNoToken;
        return false;
    }
    int32_t w = 0, h = 0;
    const uint32_t *pixels = fmv_external_frame(&w, &h);
    if (!pixels || w <= 0 || h <= 0)
        return false;
    // Index 5 with generation 2 gives 0x0000000500000002. Casting through uint32_t keeps a
    // negative value from spreading sign bits into the other half.
    const uint64_t token = uint64_t(uint32_t(fmv_external_frame_index())) << 32 | uint32_t(fmv_external_generation());
    if (token != s_dispatch.fmv_last_token) {
        s_dispatch.fmv_last_token = token;
        gl_renderer_note_present_depth24(0);
        gl_renderer_present_cached(pixels, w, h, 0, aspect_43 ? 1 : 0, token);
        g_fmv_ext_pres++;
    }
    // Reached for a repeated frame too: nothing is drawn again, but true is still returned so the
    // caller does not present the guest's picture over the video.
    gl_renderer_note_external_present();
    return true;
}

void present_dispatch()
{
    // Returns before the load flag is read or cleared, so a forced present stays pending through
    // the hold.
    if (gpu_depth24_present_hold_tick())
        return;
    // Has to run before the flag is cleared further down.
    if (s_dispatch.force_present_after_load && g_gl_active)
        gl_renderer_flush_cpu_uploads();

    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    depth24_cutover_tick(di.depth24);
    const HostVideoState &v = host_video_state();

    if (di.width == 0 || di.height == 0 || di.disabled) {
        smooth_60_reset();
        // Logged for each display-off frame, even when the check below skips the present itself.
        present_ring_commit(kPresentBlank, uint16_t(di.width), uint16_t(di.height), 0);
        if (s_dispatch.disabled_frame_presented && !s_dispatch.force_present_after_load)
            return;
        s_dispatch.disabled_frame_presented = true;
        s_dispatch.force_present_after_load = false;
        if (g_gl_active)
            gl_renderer_present_blank();
        else if (g_vk_active)
            vk_renderer_present_blank();
        else
            sdl_present_blank();
        return;
    }
    s_dispatch.disabled_frame_presented = false;
    s_dispatch.force_present_after_load = false;

    const bool depth24 = di.depth24 != 0;
    // 24-bit pictures use the frame height when one is given; both heights go on to the CPU
    // scan-out, and the buffer is sized for the larger.
    const int ph = (depth24 && di.frame_height != 0) ? di.frame_height : di.height;
    const bool native = depth24 || v.ws_engaged || gpu_ws_present_native_43();
    // Set again on each visible frame, so blending resumes by itself once neither condition holds.
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended((native || mdec_recently_active(2)) ? 1 : 0);
    const bool wide = !native && ws_native_wide_active() && gr_wide_supported();
    const int pw = wide ? di.width + ws_nw_extra() : di.width;

    int scale = gr_scale() > v.video_scale ? gr_scale() : v.video_scale;
    // A scale of 6 is cut to 4, so 320 by 240 needs room for 1,228,800 pixels. Without that room
    // the frame ends before any ring entry or present, on the OpenGL paths as well.
    scale = scale < 1 ? 1 : (scale > 4 ? 4 : scale);
    const uint64_t rows = uint64_t(di.height > ph ? di.height : ph);
    if (!ensure_sdl_pixel_buf_capacity(uint64_t(pw) * rows * uint64_t(scale) * uint64_t(scale)))
        return;

    PresentRingEntry *entry = present_ring_commit(native ? kPresentNative43 : (wide ? kPresentWide : kPresentCanonical),
                                                  uint16_t(di.width), uint16_t(ph), uint16_t(pw));

    if (g_gl_active && !v.gl_fbo_present && !depth24) {
        const bool flag43 = display_aspect_43() && (native || (!v.ws_engaged && v.ws_native_wide));
        if (present_external_video(display_aspect_43()))
            return;
        // When this fails, control falls through to the CPU scan-out; a picture that is not wide
        // always ends in the VRAM present below.
        if (wide && gl_renderer_present_wide_fbo(di.display_x, di.display_y, di.height, v.video_aa))
            return;
        if (!wide) {
            gl_renderer_present_vram(di.display_x, di.display_y, pw, di.height, v.video_aa, flag43 ? 1 : 0);
            return;
        }
    }
    // Reached with OpenGL when gl_fbo_present is set or the wide present failed. The sync comes
    // first because the CPU scan-out follows.
    if (g_gl_active && !depth24)
        gl_renderer_sync_cpu();
    sdl_present_cpu_frame(&di, pw, di.height, ph, wide, native, entry);
}
