// gl_renderer_present: the OpenGL renderer's present paths as the host frame drives them: the VRAM
// rectangle and the native-wide surface, CPU images (movies, replacement video), blank and held
// frames; the frame completion with overlays, screenshots and the swap; the present settings (FMV
// filter, chroma smoothing, scanlines, gamma), the present ring and the post-load probe counters.
// Temporal blending is gl_frame_blend.cpp, post effects gl_post.cpp; the render thread and frame
// generation are not built yet: their entries are inert. Main thread only (the thread that owns the
// context).
#pragma once

#include <cstdint>

// One picture of a frame's overlays: ARGB words (B, G, R, A bytes, straight alpha), rows top-down.
// Null pixels or a size below 1 is no picture. The owner keeps it alive until the overlays are drawn.
struct GlOverlayImage {
    const uint32_t *pixels;
    int32_t w, h;
};
// The pictures a frame's overlays show: the host's live ones on the main thread, or copies recorded
// with a present that another thread completes.
struct GlOverlaySet {
    GlOverlayImage osd;    // notices: at the margin, top-left
    GlOverlayImage volume; // the volume bar: at the right margin, centred vertically
    GlOverlayImage rewind; // the rewind panel: the full width at its own height, rising from the bottom
    float rewind_slide;    // how far the rewind panel is in, 0..1
    GlOverlayImage menu;   // the shortcut menu's picture, else the save-state menu's: the whole drawable
};

// What the presents need of the host above the renderer. Start-up fills it (app/machine.cpp); until
// then, and for a null slot, no screenshot is pending, nothing owns the cadence and no overlay is drawn.
struct GlPresentHostHooks {
    int (*shot_wanted)();                    // a screenshot request is pending
    int (*shot_take)(char *path, int size);  // 1 and the requested path when one was pending
    void (*shot_done)(int ok);               // the outcome of the taken request
    int (*vsync_owns_cadence)();             // driver vsync paces the presents: never skip one
    int (*osd_needs_present)();              // a menu or notice is showing: never skip a present
    void (*host_overlay_draw)(int32_t w, int32_t h); // the host's own drawing, last (any presenting thread)
    void (*osd_present_done)();              // after the overlays of a frame were drawn (main thread)
    // The frame's pictures from the live menus and notices; the menus learn the drawable's size here.
    void (*collect_overlays)(int32_t w, int32_t h, GlOverlaySet *out);
};
// Copies the table; null restores the inert one.
void gl_present_set_host_hooks(const GlPresentHostHooks *hooks);

// ---- Cadence and temporal blending ----
// 0 none, 1 vsync, -1 adaptive (1 when the driver refuses adaptive).
void gl_renderer_set_swap_interval(int32_t interval);
// The stored interval; -2 without a context.
int32_t gl_renderer_get_swap_interval();
int32_t gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_interpolation(int32_t mode, double host_refresh_hz, double rate, double guest_hz, int32_t blend);
void gl_renderer_set_interpolation_suspended(int32_t suspended);

// ---- Presents ----
// The VRAM rectangle (1x coordinates) fitted at the display aspect (4:3 with aspect_43), drawn with
// linear filtering when smoothing; skipped when nothing under it changed since the last present
// (at most 120 times in a row).
void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smoothing, int32_t aspect_43);
// Lines y.. of the native-wide surface of the display area at VRAM column base; 0 when there is no
// such surface (the host then presents another way).
int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t height, int32_t smoothing);
// A width x height ARGB image (rows top-down); filtered applies the FMV filter setting; 0 <
// visible_w < width shows only the first visible_w columns.
void gl_renderer_present(const uint32_t *pixels, int32_t width, int32_t height, int32_t filtered, int32_t aspect_43,
                         int32_t visible_w);
// The same for replacement-video frames (vsync on while they run); skips the upload when token
// repeats.
void gl_renderer_present_cached(const uint32_t *pixels, int32_t width, int32_t height, int32_t filtered,
                                int32_t aspect_43, uint64_t token);
void gl_renderer_present_blank();
// Shows the held picture again (pauses); 0 when nothing is held.
int32_t gl_renderer_present_hold_last();
// After each replacement-video present: applies a waiting dynamic-resolution step, as the VRAM
// presents do after theirs.
void gl_renderer_note_external_present();
// The next CPU image shows a 24-bit display (chroma smoothing applies).
void gl_renderer_note_present_depth24(int32_t depth24);
void gl_renderer_flush_cpu_uploads();
void gl_renderer_sync_cpu();

// ---- Frame completion ----
// Overlays, a pending screenshot, then the swap: the end of every present.
void gl_swap_with_osd();
void gl_swap_now();
// Draws a w x h image of B, G, R, A bytes (rows top-down) scaled to dst_w x dst_h at (x, y) from the
// top-left of the w_all x h_all drawable, blended by its straight alpha (an opaque pixel replaces the
// one under it, a clear one leaves it); the part outside the drawable is cut off, not squeezed in.
void gl_draw_osd_image(const uint32_t *pixels, int32_t w, int32_t h, int32_t dst_w, int32_t dst_h, int32_t x,
                       int32_t y, int32_t w_all, int32_t h_all);
// The overlays of a frame over the w_all x h_all drawable, in order: notices, volume, the rewind panel
// at its slide, the menu picture, then the host's own drawing. Nothing without the present program or
// a drawable; the frame completion runs it with the host's live set.
void gl_present_overlays(const GlOverlaySet &set, int32_t w_all, int32_t h_all);

// ---- Present settings ----
// FMV filter 0 nearest, 1 bilinear, 2 sharp, 3 bicubic (declared in gl_renderer.h); other values
// are ignored.
int32_t gl_renderer_get_fmv_filter();
// 1 when on; *strength (may be null) the darkening 0..1.
int32_t gl_renderer_get_scanlines(float *strength);
// Output gamma: not finite becomes 1.0, clamped to 0.5..3.0, within 0.005 of 1.0 exactly 1.0. A
// change redraws the next presents and drops the held frame.
void gl_renderer_set_post_gamma(float gamma);
float gl_renderer_get_post_gamma();

// ---- Present ring and probe ----
struct GlPresentRecord {
    uint32_t frame;          // the debug server's frame counter
    uint32_t ticks;          // milliseconds
    uint8_t path;            // 0 vram, 1 wide, 2 cpu, 3 blank, 4 interp, 5 stereo
    uint8_t drawable_rgb[3]; // the drawable at the fit centre (PSX_GL_PRESENT_PROBE=1 only)
    uint16_t gl_error;       // glGetError() (probe only)
    int16_t src[4];          // source x, y, w, h as passed
    int16_t dst[4];          // fit rectangle in the drawable
    uint8_t source_rgb[3];   // the surface at the source centre (probe, VRAM path only)
    uint8_t source_sampled;
};
static_assert(sizeof(GlPresentRecord) == 36, "a present record is 36 bytes");
// Records ever written; record i (0-based) while it is among the last 4,096 (1), else 0.
uint64_t gl_renderer_pres_total();
int gl_renderer_pres_get(uint64_t i, GlPresentRecord *out);
// The post-load probe: presents skipped as unchanged, presents swapped, dirty marks. Take writes and
// zeroes each counter asked for, and the presents still forced.
void gl_renderer_present_probe_reset();
void gl_renderer_present_probe_take(uint64_t *skips, uint64_t *swaps, uint64_t *marks, int32_t *force);
// 1 when a tile under the VRAM rectangle changed since it was last presented.
int gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t width, int32_t height);
// CPU images uploaded (the cached present skips repeated tokens).
uint64_t gl_renderer_present_uploads();

// ---- Captures ----
void gl_renderer_ring_capture(uint32_t frame, int32_t wide, int32_t wide_base, int32_t wide_row0, int32_t wide_rows,
                              int32_t x, int32_t y, int32_t width, int32_t height);
// Pixels captured at internal resolution; 0 without a context.
int32_t gl_renderer_capture_display_hires(uint32_t *pixels, int32_t pitch_bytes, int32_t x, int32_t y, int32_t width,
                                          int32_t height);

// ---- Render thread, present thread and frame generation ----
int32_t gl_renderer_render_thread_active();
void gl_renderer_set_present_thread(int32_t on, int32_t slots);
// 0 when the thread does not start.
int32_t gl_renderer_render_thread_start(int32_t frames_in_flight);
void gl_renderer_render_thread_frame_boundary();
// ---- Frame generation ("Smooth motion", gl_fgen_report.cpp; it runs only on the render thread) ----
// Method 1 reprojection, anything else replay; a change empties the captures (and, to replay, frees
// the reprojection resources).
void gl_renderer_set_frame_generation_method(int32_t method);
int32_t gl_renderer_frame_generation_method();
// The host's refresh rate (0 unknown) and the guest's frame rate (kept unless above 1 Hz).
void gl_renderer_frame_gen_configure(double display_hz, double guest_hz);
// No generated frames for seconds (0 or less: 0.1 s; at most 0.05 s with reprojection, which ignores
// reason 1): reason 0 dynamic resolution stepped down, 1 it is over budget. Holds only extend.
void gl_renderer_frame_gen_hold(int32_t reason, double seconds);
// A consistent reading of the generated frames' measured costs: frames generated, frames measured,
// their summed cost in ns (also returned). Outputs may be null.
uint64_t gl_renderer_frame_gen_costs(uint64_t *generated, uint64_t *measured, uint64_t *cost_ns);
// Share (0.35 .. 1) of a real-frame interval left to real frames while frames are generated.
double gl_renderer_frame_gen_real_share();
// The status members ("enabled":..., no braces) into buf, cut to size and zero-terminated; the length.
int gl_renderer_frame_gen_json(char *buf, int size);
