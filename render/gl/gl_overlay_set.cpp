// gl_overlay_set: where the frame completion puts the host's overlay images over the finished
// picture: the notice at the top left and the volume at the right middle, both scaled with the
// drawable's height, the rewind panel sliding up from the bottom edge, the menu over everything. The
// render thread draws the set recorded with its present this way; the host's own drawing may use it.
#include "render/gl/gl_renderer_present.h"

void gl_draw_overlay_set(const GlOverlaySet &set, int32_t W, int32_t H)
{
    if (W <= 0 || H <= 0)
        return;
    auto present = [&](int i) { return set.pixels[i] && set.w[i] > 0 && set.h[i] > 0; };
    // One overlay pixel per 480 lines of drawable, and a margin of eight of them.
    int32_t s = H / 480;
    s = s < 1 ? 1 : (s > 8 ? 8 : s);
    const int32_t m = 8 * s;
    if (present(0))
        gl_draw_osd_image(set.pixels[0], set.w[0], set.h[0], set.w[0] * s, set.h[0] * s, m, m, W, H);
    if (present(1)) {
        const int32_t dw = set.w[1] * s, dh = set.h[1] * s;
        int32_t x = W - dw - m;
        if (x <= 0)
            x = m;
        const int32_t y = dh >= H ? m : (H - dh) / 2;
        gl_draw_osd_image(set.pixels[1], set.w[1], set.h[1], dw, dh, x, y, W, H);
    }
    if (present(2)) {
        const int32_t y = H - int32_t(float(set.h[2]) * set.rewind_slide + 0.5f);
        if (y < H)
            gl_draw_osd_image(set.pixels[2], set.w[2], set.h[2], W, set.h[2], 0, y, W, H);
    }
    if (present(3))
        gl_draw_osd_image(set.pixels[3], set.w[3], set.h[3], W, H, 0, 0, W, H);
}
