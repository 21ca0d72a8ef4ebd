// gl_renderer_present: the present paths as the host frame drives them. Until the presentation work
// lands, a plain stand-in shows the picture: the displayed VRAM area is copied from the
// high-resolution surface into the window (fitted, one framebuffer blit, no readback), a CPU image is
// uploaded to the present texture and drawn fitted; then the buffers are swapped. No filters,
// overlays, blending or present thread yet; the cadence, capture and render-thread entries stay inert.
#include "render/gl/gl_renderer_present.h"

#include <vector>

#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

using namespace glr;

namespace {

std::vector<uint32_t> s_frame; // a display area across the VRAM edges, read at 1x

// The window's size and the picture's place in it: centred, 4:3 when asked, else the picture's own
// shape. False without a drawable.
struct Fit {
    int32_t dw, dh;  // drawable size
    double qw, qh;   // picture size in window pixels
};

bool fit_picture(int32_t w, int32_t h, int32_t aspect_43, Fit &f)
{
    GlState &g = g_gl;
    g.host->drawable_size(g.win, &f.dw, &f.dh);
    if (f.dw <= 0 || f.dh <= 0 || w <= 0 || h <= 0)
        return false;
    const double shape = aspect_43 ? 4.0 / 3.0 : double(w) / double(h);
    f.qw = double(f.dw);
    f.qh = double(f.dw) / shape;
    if (f.qh > double(f.dh)) {
        f.qh = double(f.dh);
        f.qw = double(f.dh) * shape;
    }
    return true;
}

void clear_window(const Fit &f)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, f.dw, f.dh);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void finish_present(const Fit &f)
{
    GlState &g = g_gl;
    default_state();
    g.present_w = f.dw;
    g.present_h = f.dh;
    g.host->swap(g.win);
}

// Draws a w x h ARGB picture fitted into the window and swaps.
void present_image(const uint32_t *pixels, int32_t w, int32_t h, int32_t aspect_43)
{
    GlState &g = g_gl;
    Fit f{};
    if (g.raster_ok != 1 || !pixels || !fit_picture(w, h, aspect_43, f))
        return;
    clear_window(f);
    const float sx = float(f.qw / double(f.dw)), sy = float(f.qh / double(f.dh));
    // Rows arrive top first; the quad's top edge takes the first row.
    const float quad[16] = {-sx, -sy, 0.0f, 1.0f, sx, -sy, 1.0f, 1.0f, -sx, sy, 0.0f, 0.0f, sx, sy, 1.0f, 0.0f};
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.present_tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    p_glUseProgram(g.present_prog);
    p_glUniform1i(g.present_uTex, 0);
    p_glUniform4f(g.present_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
    p_glUniform1f(g.present_uGamma, 1.0f);
    p_glBindVertexArray(g.present_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.present_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    finish_present(f);
}

} // namespace

void gl_renderer_set_swap_interval(int32_t interval)
{
    g_gl.swap_interval = interval;
    if (g_gl.ctx)
        g_gl.host->set_swap_interval(interval);
}

int32_t gl_renderer_interpolation_owns_cadence() { return 0; }

void gl_renderer_set_interpolation(int32_t, double, double, double, int32_t) {}

void gl_renderer_set_interpolation_suspended(int32_t) {}

void gl_renderer_present_blank()
{
    GlState &g = g_gl;
    if (g.raster_ok != 1)
        return;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int32_t dw = 0, dh = 0;
    g.host->drawable_size(g.win, &dw, &dh);
    glViewport(0, 0, dw, dh);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    g.host->swap(g.win);
}

int32_t gl_renderer_present_wide_fbo(int32_t, int32_t, int32_t, int32_t) { return 0; }

void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t, int32_t aspect_43)
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || width <= 0 || height <= 0)
        return;
    gl_renderer_flush_cpu_uploads();
    const int32_t n = g.hr_scale;
    x &= 1023;
    y &= 511;
    Fit f{};
    if (x + width <= 1024 && y + height <= 512 && fit_picture(width, height, aspect_43, f)) {
        clear_window(f);
        // VRAM row y is the picture's top row: the blit turns it upside down into the window.
        const int32_t x0 = int32_t((double(f.dw) - f.qw) / 2.0), y0 = int32_t((double(f.dh) - f.qh) / 2.0);
        const int32_t x1 = x0 + int32_t(f.qw), y1 = y0 + int32_t(f.qh);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        p_glBlitFramebuffer(x * n, y * n, (x + width) * n, (y + height) * n, x0, y1, x1, y0, GL_COLOR_BUFFER_BIT,
                            GL_LINEAR);
        finish_present(f);
        return;
    }
    // A display area across the VRAM edges: the 1x picture of CPU VRAM, which wraps.
    ensure_cpu();
    s_frame.resize(size_t(width) * size_t(height));
    sw_render_display(s_frame.data(), width * 4, x, y, width, height);
    present_image(s_frame.data(), width, height, aspect_43);
}

void gl_renderer_present(const uint32_t *pixels, int32_t width, int32_t height, int32_t, int32_t aspect_43, int32_t)
{
    present_image(pixels, width, height, aspect_43);
}

void gl_renderer_present_cached(const uint32_t *pixels, int32_t width, int32_t height, int32_t, int32_t aspect_43,
                                uint64_t)
{
    present_image(pixels, width, height, aspect_43);
}

void gl_renderer_note_external_present() {}

void gl_renderer_note_present_depth24(int32_t) {}

void gl_renderer_ring_capture(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}

int32_t gl_renderer_render_thread_active() { return 0; }

void gl_renderer_set_present_thread(int32_t, int32_t) {}

int32_t gl_renderer_render_thread_start(int32_t) { return 0; }

void gl_renderer_render_thread_frame_boundary() {}

void gl_renderer_set_frame_generation_method(int32_t) {}

void gl_renderer_frame_gen_configure(double, double) {}
