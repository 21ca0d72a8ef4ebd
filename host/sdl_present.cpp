// sdl_present: CPU scan-out into the host pixel buffer and the SDL 2D present with letterboxing,
// scanlines, 60 FPS smoothing, frame blend and the 24-bit cut-over blank. Blends halve and add packed pixels
// ((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F), which needs no per-channel widening.
#include "host/host_menus.h"
#include "host/sdl_present.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "host/display_cadence.h"
#include "host/host_clock.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/present_dispatch.h"
#include "host/present_ring.h"
#include "movie/fmv_external.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

// Counts slow presents over the whole session, not in a row: a fast present does not lower it, and
// within this code only sdl_present_shutdown sets it back to 0.
int32_t g_present_slow_count = 0;
int32_t g_present_vsync_disabled = 0;

namespace {

// Size of the frame blend's history buffer; a frame with more pixels is shown unblended.
constexpr uint32_t kBlendMaxPixels = 327680;
constexpr uint32_t kSmoothSamples = 4096;
constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// Both limits apply to the sum of the three channel differences of a pixel, which runs from 0 to 3
// x 255 = 765.
constexpr int kSceneCutDelta = 320;
constexpr int kSceneCutMeanDelta = 360;
constexpr int kD24BlankFrames = 2;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;
constexpr int kSlowPresentsToDisableVsync = 3;
constexpr int kShotPathSize = 512;

// While valid is set, prev holds exactly width x height pixels and hash belongs to those pixels.
// The comparisons and copies in smooth_60_present rely on it, so the fields have to change
// together.
struct Smooth60State {
    std::vector<uint32_t> prev; // the previous frame, unblended
    uint64_t hash;              // fingerprint of prev
    uint32_t width, height;
    bool valid;
    bool repeat;    // the previous frame repeated the one before it
    bool announced; // the activation line has been printed
};

// The texture is usable only on texture_owner, so the two are set and cleared together. Texture
// and pixel buffer grow on demand and may be larger than the current frame, so the frame's own
// size has to be passed along with them.
struct SdlPresent {
    SDL_Texture *texture;          // streaming ARGB8888 texture
    SDL_Renderer *texture_owner;   // renderer the texture was made on
    int texture_w, texture_h;
    uint32_t *pixels;              // host pixel buffer (ARGB words)
    uint64_t capacity;             // its size in pixels
    int scale_nearest;             // texture scale mode last set (-1 none yet)
    int blend_cfg;                 // PSX_FRAME_BLEND: -1 not read, 0 off, 1 on
    std::vector<uint32_t> prev_buf; // frame blend's previous frame
    uint32_t prev_px;              // its pixel count
    std::vector<uint32_t> black_pad; // one row of opaque black
    SDL_Rect hold_src, hold_dst;   // the last SDL copy, for redrawing a held picture
    bool hold_valid;
    Smooth60State smooth;
    int d24_blank;     // cut-over blank frames left
    bool d24_saw_gap;  // MDEC was idle for a while before this 24-bit display
    int d24_prev_mdec; // MDEC active on the previous 24-bit frame
    uint64_t presents; // SDL presents made
};

// The values are given by position, so a new field needs its value at the same place here. The -1
// entries mean not yet set or read, and d24_saw_gap starts true so that the first 24-bit movie can
// get its blank.
SdlPresent s_present = {nullptr, nullptr, 0, 0, nullptr, 0, -1, -1, {}, 0, {}, {}, {}, false, {}, 0, true, 0, 0};

// The mask drops the bit that the shift carries in from the neighbouring channel. Each half is
// rounded down on its own: 0xFF with 0xFF gives 0x7F + 0x7F = 0xFE, so no sum can spill into the
// next channel. Alpha is forced to opaque.
inline uint32_t blend_pixel(uint32_t a, uint32_t b)
{
    return 0xFF000000u | (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu));
}

// Called on every frame while smoothing is off, hence the early way out. The announced flag is
// kept, so a reset does not cause the activation line to be printed again.
void smooth_reset_state()
{
    Smooth60State &st = s_present.smooth;
    if (!st.valid)
        return;
    // Swapping with an empty vector gives the memory back; clear() would keep a full frame
    // allocated.
    std::vector<uint32_t>().swap(st.prev);
    st.hash = 0;
    st.width = st.height = 0;
    st.valid = false;
    st.repeat = false;
}

// Looks at one pixel in every stride, so a change between the sampled pixels goes unseen.
// Different values prove the frames differ, while equal values prove nothing; the caller then
// compares all the pixels.
uint64_t smooth_fingerprint(const uint32_t *p, uint64_t n, uint64_t stride)
{
    uint64_t v = kFnvBasis;
    for (uint64_t i = 0; i < n; i += stride) {
        v ^= p[i];
        v *= kFnvPrime;
    }
    return (n ^ v) * kFnvPrime;
}

int abs_diff(uint32_t a, uint32_t b, int shift)
{
    const int x = int((a >> shift) & 0xFF);
    const int y = int((b >> shift) & 0xFF);
    return x > y ? x - y : y - x;
}

bool frame_blend_enabled()
{
    if (s_present.blend_cfg < 0) {
        const char *v = std::getenv("PSX_FRAME_BLEND");
        s_present.blend_cfg = (v && v[0] == '1') ? 1 : 0;
    }
    return s_present.blend_cfg == 1;
}

// Blends in place with the previous frame and stores the unblended current one, so a picture fades
// out after one frame instead of leaving a growing trail.
void frame_blend(uint32_t *buf, uint32_t n)
{
    if (n > kBlendMaxPixels)
        return;
    if (s_present.prev_buf.size() < kBlendMaxPixels)
        s_present.prev_buf.assign(kBlendMaxPixels, 0);
    uint32_t *prev = s_present.prev_buf.data();
    // With a new pixel count there is nothing to blend with, so the frame is only remembered. This
    // also covers the first frame, as prev_px starts at 0 and the zero-filled buffer is never
    // mixed in.
    if (n != s_present.prev_px) {
        std::memcpy(prev, buf, size_t(n) * 4);
        s_present.prev_px = n;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t cur = buf[i];
        buf[i] = blend_pixel(cur, prev[i]);
        prev[i] = cur;
    }
}

// Multiplying across avoids a division: 4:3 gives 12 == 12, and 8:6 is accepted as well, while
// 16:9 gives 48 against 36.
bool aspect_is_43()
{
    const HostVideoState &v = host_video_state();
    return v.video_aspect_num * 3 == v.video_aspect_den * 4;
}

// A new SDL renderer makes the old texture unusable; forget it (SDL destroyed it with its renderer).
void texture_follow_renderer(SDL_Renderer *r)
{
    if (s_present.texture && s_present.texture_owner != r) {
        s_present.texture = nullptr;
        s_present.texture_owner = nullptr;
        s_present.texture_w = s_present.texture_h = 0;
        // The next texture starts with its own scale mode, so the remembered one must not suppress
        // the call that sets it.
        s_present.scale_nearest = -1;
    }
}

// Scanlines over the picture, as the OpenGL present draws them: each source line is darkened towards
// its edges by strength x (1 - sin(pi x p)), p the place of an output row within its source line, the
// effect fading in between one and two output rows a line. Drawn a row of the output at a time (the
// renderer's scale gives the rows per logical unit) as black rectangles blended over the picture,
// rows of one darkness in one call.
void draw_scanlines(SDL_Renderer *r, const SDL_Rect &dst, int src_h)
{
    const HostVideoState &v = host_video_state();
    if (!v.video_scanlines || src_h <= 0 || dst.w <= 0 || dst.h <= 0)
        return;
    float sx = 1.0f, sy = 1.0f;
    SDL_RenderGetScale(r, &sx, &sy);
    if (sy <= 0.0f)
        return;
    // Example: 240 source lines on 480 output rows give 2 rows a line. The row centres fall at p =
    // 0.25 and 0.75, where 1 - sin(pi x p) is about 0.29, so full strength draws both rows with
    // alpha 75.
    const float rows_per_line = float(dst.h) * sy / float(src_h);
    // With one output row a line or fewer the gate is 0 and nothing is drawn; there is no room for
    // a dark edge beside a bright centre.
    const float gate = std::min(std::max(rows_per_line - 1.0f, 0.0f), 1.0f);
    const float strength = std::min(std::max(v.video_scanline_strength, 0.0f), 1.0f) * gate;
    const int rows = int(float(dst.h) * sy + 0.5f);
    if (strength <= 0.0f || rows <= 0)
        return;
    // Kept between calls so that the vectors reuse their memory; they are emptied here, before
    // use. The index is the alpha value, and slot 0 stays empty because invisible rows are not
    // stored.
    static std::vector<SDL_FRect> by_alpha[256];
    for (std::vector<SDL_FRect> &b : by_alpha)
        b.clear();
    // Height of one output row in logical units, since the rectangles are scaled by the renderer
    // again: at a scale of 2 a row is 0.5 units high.
    const float row_h = 1.0f / sy;
    for (int row = 0; row < rows; ++row) {
        const float at = (float(row) + 0.5f) / rows_per_line;
        const float p = at - std::floor(at);
        const float dark = strength * (1.0f - std::sin(3.14159265f * p));
        const int alpha = int(dark * 255.0f + 0.5f);
        if (alpha > 0)
            by_alpha[std::min(alpha, 255)].push_back(
                SDL_FRect{float(dst.x), float(dst.y) + float(row) * row_h, float(dst.w), row_h});
    }
    // The caller's blend mode is put back at the end, so that later drawing is not affected by the
    // scanlines.
    SDL_BlendMode was = SDL_BLENDMODE_NONE;
    SDL_GetRenderDrawBlendMode(r, &was);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
    for (int a = 1; a < 256; ++a) {
        if (by_alpha[a].empty())
            continue;
        SDL_SetRenderDrawColor(r, 0, 0, 0, uint8_t(a));
        SDL_RenderFillRectsF(r, by_alpha[a].data(), int(by_alpha[a].size()));
    }
    SDL_SetRenderDrawBlendMode(r, was);
}

// Reads the whole output back as RGB and writes the PNG inside the debug server's output folder
// (the path is a debug client's); the outcome goes to present_shot_done.
void take_screenshot(SDL_Renderer *r)
{
    char path[kShotPathSize];
    // From here on the request is taken, so each path has to reach present_shot_done; a failed
    // readback or write is reported as 0 rather than leaving the requester waiting.
    if (!present_shot_take(path, kShotPathSize))
        return;
    bool ok = false;
    int lw = 0, lh = 0, w = 0, h = 0;
    SDL_RenderGetLogicalSize(r, &lw, &lh);
    // Without the logical size the viewport is the whole output, letterbox bars included.
    SDL_RenderSetLogicalSize(r, 0, 0);
    if (SDL_GetRendererOutputSize(r, &w, &h) == 0 && w > 0 && h > 0) {
        std::vector<uint8_t> rgb;
        try {
            rgb.resize(size_t(w) * size_t(h) * 3);
        } catch (const std::bad_alloc &) {
            // The empty vector makes the test below skip the readback, so running out of memory
            // ends as a failed screenshot and not as an exception in the present.
            rgb.clear();
        }
        if (!rgb.empty() && SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) == 0) {
            std::string err;
            std::filesystem::path written;
            ok = debug_server_write_png(path, rgb.data(), uint32_t(w), uint32_t(h), written, err);
            if (!ok)
                std::fprintf(stderr, "velmorath: screenshot not written: %s\n", err.c_str());
        }
    }
    // A size of 0 x 0 means that no logical size was set, so there is nothing to restore.
    if (lw > 0 && lh > 0)
        SDL_RenderSetLogicalSize(r, lw, lh);
    present_shot_done(ok ? 1 : 0);
}

// Uploads the frame, places it in logical coordinates, draws the overlays, serves a screenshot and
// presents. The renderer and texture are created here if they are missing, so the first frame
// needs no separate setup.
void present_to_sdl(uint32_t *buf, int ow, int oh, int ph, bool pillarbox, bool depth24)
{
    SDL_Renderer *r = sdl_present_renderer();
    texture_follow_renderer(r);
    if ((!r || !s_present.texture) && ensure_sw_sdl_present() != 0)
        return;
    // Read again because ensure_sw_sdl_present may just have created the renderer.
    r = sdl_present_renderer();
    if (ensure_sdl_present_texture(ow > 1 ? ow : 1, oh > 1 ? oh : 1) != 0)
        return;
    SDL_Texture *tex = s_present.texture;
    const HostVideoState &v = host_video_state();
    const int g = v.video_scale > 0 ? v.video_scale : 1;

    // The texture may be larger than the frame, so the same rectangle limits both the upload and
    // the copy. Without it, remains of an earlier, larger frame would be shown.
    const SDL_Rect src = {0, 0, ow, oh};
    SDL_UpdateTexture(tex, &src, buf, ow * 4);
    present_image_ring_push_argb(s_frame_count, buf, ow, oh, ow);
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    gpu_timeline_note(6, 3, uint32_t(di.display_y) << 16 | uint32_t(di.display_x));

    // One black row under the picture, so that filtering never samples stale rows.
    if (ow > 0 && oh > 0 && oh < g * 576 && oh < s_present.texture_h) {
        if (s_present.black_pad.size() < size_t(ow))
            s_present.black_pad.assign(size_t(ow), kOpaqueBlack);
        const SDL_Rect pad = {0, oh, ow, 1};
        SDL_UpdateTexture(tex, &pad, s_present.black_pad.data(), ow * 4);
    }

    SDL_Rect dst;
    // With a 4:3 setting at scale 1, logical_w is 4 x 480 / 3 = 640, so the pillarboxed picture is
    // as wide as the logical area and dst.x is 0.
    dst.w = pillarbox ? g * 640 : v.logical_w;
    dst.x = (v.logical_w - dst.w) / 2;
    dst.y = 0;
    dst.h = g * 480;
    // A picture shorter than 240 lines keeps its line height and is centred. Example at scale 1:
    // ph = 224 gives 224 x 480 / 240 = 448 rows with 16 black rows above and below.
    if (pillarbox && ph >= 1 && ph <= 239) {
        dst.h = ph * g * 480 / 240;
        if (dst.h < 1)
            dst.h = 1;
        dst.y = (g * 480 - dst.h) / 2;
    }

    // 24-bit pictures are drawn with nearest sampling even when smoothing of the picture is
    // switched on.
    const int nearest = (v.video_aa && !depth24) ? 0 : 1;
    if (nearest != s_present.scale_nearest) {
        SDL_SetTextureScaleMode(tex, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
        s_present.scale_nearest = nearest;
    }

    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    psx_sdl_render_copy(r, tex, &src, &dst);
    // The order matters: the on-screen display comes after the scanlines so that they do not
    // darken it, and the screenshot after both so that it shows what the player sees.
    draw_scanlines(r, dst, src.h);
    host_menus().osd_draw_sdl(r);
    // Must come before SDL_RenderPresent, after which the contents of the back buffer are
    // undefined.
    take_screenshot(r);
    s_present.hold_src = src;
    s_present.hold_dst = dst;
    s_present.hold_valid = true;

    latency_ring_mark(2);
    const uint64_t t0 = psx_host_perf_counter();
    SDL_RenderPresent(r);
    s_present.presents++;
    // Whole milliseconds, rounded down: at 10 MHz there are 10000 ticks in one, so 169000 ticks
    // count as 16.
    const uint64_t took_ms = (psx_host_perf_counter() - t0) / (psx_host_perf_frequency() / 1000);
    latency_ring_mark(3);

    SDL_RendererInfo info{};
    const bool vsync_on = SDL_GetRendererInfo(r, &info) == 0 && (info.flags & SDL_RENDERER_PRESENTVSYNC);
    if (vsync_on && took_ms > kSlowPresentMs) {
        // The equality test makes one attempt, at the third slow present. If SDL refuses, the flag
        // stays 0 and later slow presents do not try again.
        if (++g_present_slow_count == kSlowPresentsToDisableVsync && SDL_RenderSetVSync(r, 0) == 0)
            g_present_vsync_disabled = 1;
    }
}

} // namespace

// Besides setting up the renderer, this stores logical_w, which present_to_sdl uses to place the
// picture. Example: 16:9 at scale 2 gives h = 960 and w = 16 x 960 / 9 = 1706. An unusable aspect
// falls back to a width of 640.
void sdl_present_set_logical_size(SDL_Renderer *r)
{
    if (!r)
        return;
    HostVideoState &v = host_video_state();
    const int scale = v.video_scale > 0 ? v.video_scale : 1;
    const int h = scale * 480;
    int w = v.video_aspect_den > 0 ? v.video_aspect_num * h / v.video_aspect_den : 0;
    if (w <= 0)
        w = 640;
    v.logical_w = w;
    SDL_RenderSetLogicalSize(r, w, h);
}

SDL_Renderer *psx_sdl_create_renderer(SDL_Window *window, int mode, uint32_t flags)
{
    SDL_Renderer *r = SDL_CreateRenderer(window, -1, flags);
    // Modes 2 and up ask for vertical sync after creation, and a refusal is ignored: the renderer
    // is returned either way.
    if (r && mode >= 2)
        SDL_RenderSetVSync(r, 1);
    return r;
}

// Growing may move the buffer, so a pointer obtained from sdl_pixel_buf earlier must be fetched
// again. On failure the old buffer and its capacity stay valid, because realloc leaves the block
// alone.
bool ensure_sdl_pixel_buf_capacity(uint64_t n)
{
    if (s_present.capacity >= n && s_present.pixels)
        return true;
    void *grown = (n > 0 && n <= SIZE_MAX / 4) ? std::realloc(s_present.pixels, size_t(n) * 4) : nullptr;
    if (!grown) {
        std::fprintf(stderr, "velmorath: failed to allocate %zu present pixels\n", size_t(n));
        return false;
    }
    s_present.pixels = static_cast<uint32_t *>(grown);
    s_present.capacity = n;
    return true;
}

int ensure_sdl_present_texture(int w, int h)
{
    SDL_Renderer *r = sdl_present_renderer();
    texture_follow_renderer(r);
    if (s_present.texture && s_present.texture_w >= w && s_present.texture_h >= h)
        return 0;
    // Each side only ever grows: 640 x 240 followed by 320 x 480 makes a 640 x 480 texture, so
    // switching between the two modes does not create a new one every time.
    const int nw = w > s_present.texture_w ? w : s_present.texture_w;
    const int nh = h > s_present.texture_h ? h : s_present.texture_h;
    SDL_Texture *tex =
        r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, nw, nh) : nullptr;
    if (!tex) {
        std::fprintf(stderr, "velmorath: SDL_CreateTexture %dx%d failed: %s\n", nw, nh,
                     r ? SDL_GetError() : "no renderer");
        return -1;
    }
    const int nearest = host_video_state().video_aa ? 0 : 1;
    SDL_SetTextureScaleMode(tex, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    s_present.scale_nearest = nearest;
    // The old texture goes only after the new one exists, so a failed creation leaves the previous
    // one in use.
    if (s_present.texture)
        SDL_DestroyTexture(s_present.texture);
    s_present.texture = tex;
    s_present.texture_owner = r;
    s_present.texture_w = nw;
    s_present.texture_h = nh;
    return 0;
}

// Creates whatever is still missing, in order of need: renderer, texture, pixel buffer. Parts that
// exist are left alone, so it may be called repeatedly, and a call after a failure carries on from
// the part that failed.
int ensure_sw_sdl_present()
{
    SDL_Window *window = host_window_get();
    if (!window)
        return -1;
    const HostVideoState &v = host_video_state();
    const int scale = v.video_scale > 0 ? v.video_scale : 1;
    SDL_Renderer *r = host_window_sw_renderer();
    if (!r) {
        // SDL reads the driver hint when it creates the renderer, so it has to be set before that.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        const int mode = present_effective_swap_interval() != 0 ? 3 : 1;
        r = psx_sdl_create_renderer(window, mode, 0);
        if (!r)
            r = psx_sdl_create_renderer(window, mode, 0);
        if (!r) {
            std::fprintf(stderr, "velmorath: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return -1;
        }
        host_window_set_sw_renderer(r);
        sdl_present_set_logical_size(r);
    }
    texture_follow_renderer(r);
    if (!s_present.texture) {
        if (ensure_sdl_present_texture(640 * scale, 576 * scale) != 0) {
            std::fprintf(stderr, "velmorath: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
            return -1;
        }
    }
    if (!s_present.pixels) {
        // The area grows with the square of the scale, up to 4: scale 3 reserves 9 times
        // kPresentPixelsPerScale and scale 6 reserves 16 times. The limit matches the largest S
        // that sdl_present_cpu_frame picks from video_scale.
        const uint64_t n = scale < 4 ? uint64_t(scale) : 4;
        if (!ensure_sdl_pixel_buf_capacity(n * n * kPresentPixelsPerScale)) {
            std::fprintf(stderr, "velmorath: netplay SW present: staging alloc failed\n");
            return -1;
        }
    }
    return 0;
}

void psx_sdl_render_copy(SDL_Renderer *renderer, SDL_Texture *texture, const SDL_Rect *src, const SDL_Rect *dst)
{
    SDL_FRect fdst;
    if (dst)
        fdst = SDL_FRect{float(dst->x), float(dst->y), float(dst->w), float(dst->h)};
    SDL_RenderCopyF(renderer, texture, src, dst ? &fdst : nullptr);
}

SDL_Renderer *sdl_present_renderer() { return host_window_sw_renderer(); }

SDL_Texture *sdl_present_texture() { return s_present.texture; }

uint32_t *sdl_pixel_buf() { return s_present.pixels; }

uint64_t sdl_pixel_buf_capacity() { return s_present.capacity; }

uint64_t sdl_present_count() { return s_present.presents; }

void sdl_present_shutdown()
{
    // If the owner is no longer the current renderer, SDL has already destroyed the texture along
    // with it, and a second destroy would act on a dead pointer.
    if (s_present.texture && s_present.texture_owner == host_window_sw_renderer())
        SDL_DestroyTexture(s_present.texture);
    std::free(s_present.pixels);
    s_present.texture = nullptr;
    s_present.texture_owner = nullptr;
    s_present.texture_w = s_present.texture_h = 0;
    s_present.pixels = nullptr;
    s_present.capacity = 0;
    s_present.scale_nearest = -1;
    s_present.blend_cfg = -1;
    // Cleared together with the buffer; a remembered count would make the next frame of that size
    // blend with black.
    s_present.prev_px = 0;
    std::vector<uint32_t>().swap(s_present.prev_buf);
    s_present.hold_valid = false;
    smooth_60_reset();
    s_present.smooth.announced = false;
    s_present.d24_blank = 0;
    s_present.d24_saw_gap = true;
    s_present.d24_prev_mdec = 0;
    g_present_slow_count = 0;
    g_present_vsync_disabled = 0;
}

// Blends only a new picture that follows a repeated one. For frames A A B B the second A sets
// repeat, the first B is shown as the mix of A and B, and the second B is shown as it is. With a
// new picture every frame, repeat is never set and nothing changes. Returns true when p was
// altered.
bool smooth_60_present(uint32_t *p, uint32_t w, uint32_t h, bool allowed)
{
    Smooth60State &st = s_present.smooth;
    if (!allowed || !p || !host_video_state().smooth_60fps) {
        smooth_reset_state();
        return false;
    }
    const uint64_t n = uint64_t(w) * h;
    if (n == 0) {
        smooth_reset_state();
        return false;
    }
    // Keeps the work per frame near 4096 samples: 320 x 240 = 76800 pixels give a stride of 18 and
    // 4267 samples. Smaller frames are sampled pixel by pixel.
    const uint64_t stride = n / kSmoothSamples > 0 ? n / kSmoothSamples : 1;
    const uint64_t hash = smooth_fingerprint(p, n, stride);
    if (!st.valid || st.width != w || st.height != h) {
        st.prev.assign(p, p + n);
        st.hash = hash;
        st.width = w;
        st.height = h;
        st.valid = true;
        st.repeat = false;
        return false;
    }
    // The fingerprint rules out most changed frames cheaply; the full comparison is needed because
    // it skips pixels.
    if (hash == st.hash && std::memcmp(p, st.prev.data(), size_t(n) * 4) == 0) {
        st.repeat = true;
        return false;
    }
    if (!st.repeat) {
        st.hash = hash;
        std::memcpy(st.prev.data(), p, size_t(n) * 4);
        return false;
    }
    uint64_t samples = 0, big = 0, sum = 0;
    for (uint64_t i = 0; i < n; i += stride) {
        const uint32_t a = p[i], b = st.prev[i];
        const int d = abs_diff(a, b, 0) + abs_diff(a, b, 8) + abs_diff(a, b, 16);
        sum += uint64_t(d);
        if (d > kSceneCutDelta)
            big++;
        samples++;
    }
    // Cleared before the scene-cut test, so whichever way that goes, another repeated frame is
    // needed before the next blend.
    st.repeat = false;
    st.hash = hash;
    // Both conditions must hold: more than three quarters of the samples changed strongly, and the
    // average change is large. From black to white each sample differs by 765, so the cut is shown
    // sharp instead of as a grey mix.
    if (big * 4 > samples * 3 && sum > uint64_t(kSceneCutMeanDelta) * samples) {
        std::memcpy(st.prev.data(), p, size_t(n) * 4);
        return false;
    }
    if (!st.announced) {
        std::printf("velmorath: 60 FPS smoothing active (guest timing preserved)\n");
        st.announced = true;
    }
    uint32_t *prev = st.prev.data();
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t cur = p[i];
        p[i] = blend_pixel(cur, prev[i]);
        // Stores the unblended pixel. With the mix in prev, the next identical frame would not be
        // recognised as a repeat.
        prev[i] = cur;
    }
    return true;
}

void smooth_60_reset() { smooth_reset_state(); }

// A state saved during a 24-bit display resumes as if the MDEC had been active on the frame
// before, with no gap seen, so a movie already running is not blanked.
void depth24_cutover_on_savestate_loaded()
{
    s_present.d24_blank = 0;
    s_present.d24_saw_gap = false;
    s_present.d24_prev_mdec = gpu_display_is_depth24() ? 1 : 0;
}

// Arms the blank when MDEC activity begins, not while it lasts. Leaving 24-bit display counts as a
// gap, so the next movie is blanked again. A pause inside the longer window does not, so a movie
// that stutters is not interrupted by black frames.
void depth24_cutover_tick(int depth24)
{
    if (!depth24) {
        s_present.d24_blank = 0;
        s_present.d24_prev_mdec = 0;
        s_present.d24_saw_gap = true;
        return;
    }
    const int a = mdec_recently_active(3);
    const int b = mdec_recently_active(30);
    bool trigger;
    if (!b) {
        s_present.d24_saw_gap = true;
        trigger = a != 0;
    } else {
        trigger = a != 0 && s_present.d24_saw_gap;
    }
    if (trigger && !s_present.d24_prev_mdec) {
        s_present.d24_blank = kD24BlankFrames;
        s_present.d24_saw_gap = false;
    }
    // Remembered for the next tick; without it the condition could fire again while the same movie
    // is playing.
    s_present.d24_prev_mdec = a;
}

void depth24_stage_scanout(const GpuDisplayInfo *info, uint32_t *pixels, uint32_t width)
{
    if (!pixels || width == 0 || !info)
        return;
    const int staged = gpu_depth24_stage_scanout(info, pixels, width,
                                                 uint32_t(host_video_state().video_depth24_trailing_margin));
    // The frame is staged even when it is about to be painted black, and a blank is used up only
    // if staging succeeded. The fill covers width x frame_height pixels, so the buffer has to hold
    // that many.
    if (s_present.d24_blank > 0 && width >= 8 && staged) {
        s_present.d24_blank--;
        const uint64_t n = uint64_t(width) * uint64_t(info->frame_height > 0 ? info->frame_height : 0);
        for (uint64_t i = 0; i < n; ++i)
            pixels[i] = kOpaqueBlack;
    }
}

// Shows the last picture again from the texture, without an upload, and draws the on-screen
// display afresh on top. It does not take screenshots, so a pending request waits for a full
// present. Returns false when there is no picture on the current renderer.
bool sdl_present_redraw_held()
{
    SDL_Renderer *r = sdl_present_renderer();
    if (!r || !s_present.texture || !s_present.hold_valid || s_present.texture_owner != r)
        return false;
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    psx_sdl_render_copy(r, s_present.texture, &s_present.hold_src, &s_present.hold_dst);
    draw_scanlines(r, s_present.hold_dst, s_present.hold_src.h);
    host_menus().osd_draw_sdl(r);
    SDL_RenderPresent(r);
    s_present.presents++;
    return true;
}

// The held picture is left untouched, so sdl_present_redraw_held can bring it back after the
// blank.
bool sdl_present_blank()
{
    if (!sdl_present_renderer() && ensure_sw_sdl_present() != 0)
        return false;
    SDL_Renderer *r = sdl_present_renderer();
    if (!r)
        return false;
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    host_menus().osd_draw_sdl(r);
    SDL_RenderPresent(r);
    s_present.presents++;
    return true;
}

// Fills the pixel buffer in one of four ways (wide, 24-bit, pixel by pixel or high resolution),
// applies the optional blends in place, and then passes it to one presenter: OpenGL, Vulkan or
// SDL. It returns without presenting if the buffer has not been allocated.
void sdl_present_cpu_frame(const GpuDisplayInfo *di, int pw, int h, int ph, bool wide, bool native,
                           PresentRingEntry *entry)
{
    const HostVideoState &v = host_video_state();
    const bool gl = g_gl_active;
    const bool depth24 = di->depth24 != 0;
    uint32_t *buf = s_present.pixels;
    if (!buf)
        return;

    int S;
    if (gl)
        S = 1;
    else if (depth24 || v.video_scale < 2)
        S = 1;
    else
        S = v.video_scale > 4 ? 4 : v.video_scale;

    bool wide_rendered = false;
    if (wide) {
        const int s = gr_scale();
        const uint64_t need = uint64_t(h) * uint64_t(s) * uint64_t(pw) * uint64_t(s);
        // The capacity is tested first, since the renderer writes straight into the buffer.
        // Example: 428 x 240 at scale 2 needs 856 x 480 = 410880 pixels.
        if (s > 0 && need <= s_present.capacity &&
            gr_render_wide_display(buf, pw * s * 4, di->display_x, di->display_y, h) > 0) {
            S = s;
            wide_rendered = true;
        } else {
            // The canonical picture is narrower, and the output size, row stride and blends below
            // are all computed from pw, so it has to change before they run. The ring entry is
            // corrected to match what is shown.
            pw = di->width;
            if (entry) {
                entry->kind = kPresentCanonical;
                entry->wide_fallback = 1;
                entry->presented_width = uint16_t(di->width);
            }
        }
    }
    if (!wide_rendered) {
        if (S < 2) {
            if (depth24) {
                depth24_stage_scanout(di, buf, uint32_t(pw));
            } else {
                for (int row = 0; row < h; ++row) {
                    uint32_t *out = buf + size_t(row) * size_t(pw);
                    for (int col = 0; col < pw; ++col)
                        out[col] = gpu_display_pixel_argb(di, col, row);
                }
            }
        } else {
            gr_render_display_hires(buf, pw * S * 4, di->display_x, di->display_y, pw, h);
        }
    }
    const int ow = pw * S;
    const int oh = ph * S;

    const bool wide_setting = !v.ws_engaged && v.ws_native_wide && !wide_rendered;
    const bool pillarbox = aspect_is_43() && (depth24 || native || wide_setting);

    // Works in place, so the result is not needed here. It is called with allowed false as well,
    // because that drops the stored frame and keeps an old one from being mixed in later.
    smooth_60_present(buf, uint32_t(ow), uint32_t(oh), !gl && !g_vk_active && !depth24 && !native);

    // Left out while 60 FPS smoothing is set, as a frame would otherwise be blended twice.
    if (frame_blend_enabled() && !gl && !g_vk_active && !wide_rendered && !depth24 && S == 1 && !v.smooth_60fps)
        frame_blend(buf, uint32_t(pw) * uint32_t(h));

    if (gl) {
        // When an external video has been presented, the buffer prepared above is not used for
        // this frame.
        if (present_external_video(pillarbox))
            return;
        if (fmv_external_active())
            g_fmv_natcpu_pres++;
        gl_renderer_set_fmv_filter(v.video_fmv_filter);
        gl_renderer_note_present_depth24(depth24 ? 1 : 0);
        gl_renderer_present(buf, ow, oh, v.video_aa, pillarbox ? 1 : 0, 0);
        return;
    }
    if (g_vk_active) {
        vk_renderer_present_cpu(buf, ow, oh);
        return;
    }
    present_to_sdl(buf, ow, oh, ph, pillarbox, depth24);
}
