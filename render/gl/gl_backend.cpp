// gl_backend: the GL backend table (GL_BACKEND) the GPU core draws through: the drawing state of the
// draw-mode commands, the hand-off of each primitive to the textured and untextured paths, the
// software rasteriser's share of the work (dual and native authority, the 24-bit display, GL down),
// the reads through CPU VRAM and the native-wide target controls.
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"

namespace glr {
// Declared ahead so that the GL_BACKEND table at the end can point at them.
void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void glb_vram_write(int32_t x, int32_t y, uint16_t word);
void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *words);
void glb_wide_clear(int32_t base_x, int32_t y, int32_t h, uint16_t colour);
void glb_wide_clear_margins(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags);
int32_t glb_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t h);
int32_t glb_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *out_w, int32_t *out_h, int32_t base_x);

// Tells whether the software rasteriser has to draw a primitive. It does not rule GL out: the draw
// functions test gl_ready separately, so with either authority mode on, both may draw the same
// primitive. Those two modes are ignored while a pass is active or fg_drawing is set.
bool sw_rule()
{
    const GlState &g = g_gl;
    return g.raster_ok != 1 || g.depth24_skip_up ||
           ((g.hd_native_authority || g.cpu_auth_dual) && !g.pass_active && !g.fg_drawing);
}
} // namespace glr

using namespace glr;

namespace {

// Numbers handed over beside a flush to tell which place asked for it; some places use one number
// for both the flat and the textured batch.
enum : uint32_t {
    kSiteMaskFlat = 5260,
    kSiteMaskTex = 5261,
    kSiteArea = 5308,
    kSiteOffset = 5310,
    kSiteFullWidthFlat = 5009,
    kSiteFullWidthDone = 5018,
    kSiteFullWidthTex = 5010,
    kSiteViewFlat = 7102,
    kSiteViewTex = 7102,
    kSiteWideCfgTex = 7113,
    kSiteWideSetFlat = 7126,
    kSiteWideSetTex = 7127,
    kSiteWideOffFlat = 7134,
    kSiteWideOffTex = 7134,
};

// -1 stands for opaque, because 0 is itself a valid blending mode.
int32_t semi_value() { return g_gl.semi_en ? g_gl.semi_mode : -1; }

// Precise, perspective, projected and depth data belong to one triangle.
void end_triangle()
{
    // The triangle draws call this last, even when GL is not ready. Without it the next triangle
    // that comes without such data would be drawn with the values of this one.
    GlState &g = g_gl;
    g.pc_valid = 0;
    g.pq_valid = 0;
    g.projected_uv_valid = 0;
    g.pz_valid = 0;
}

bool gl_ready() { return g_gl.raster_ok == 1; }

// ---- Setters ----

void glb_init(uint16_t *vram)
{
    // The pointer is kept, not a copy, so the caller's array has to stay valid as long as the
    // backend is in use.
    g_gl.vram = vram;
    sw_renderer_init(vram);
}

void glb_set_scale(int32_t scale)
{
    // Only a request, held to 1 to 32. glb_scale reports out_scale, so it need not return this
    // value straight away.
    g_gl.req_scale = scale < 1 ? 1 : (scale > 32 ? 32 : scale);
    // The software rasteriser stays the 1x authority.
    sw_renderer_set_scale(1);
}

int32_t glb_scale() { return g_gl.out_scale; }

void glb_set_texture_filter(int32_t mode)
{
    // An unknown mode falls back to 0 here, while the software rasteriser is told only on or off.
    g_gl.tex_filter = (mode >= 0 && mode < 4) ? mode : 0;
    sw_set_texture_filter(mode != 0 ? 1u : 0u);
}

int32_t glb_texture_filter() { return g_gl.tex_filter; }

void glb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    g_gl.semi_en = enabled;
    g_gl.semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, uint32_t(mode));
}

void glb_set_mask_bits(int32_t set, int32_t check)
{
    GlState &g = g_gl;
    const int32_t s = set ? 1 : 0, c = check ? 1 : 0;
    // Queued primitives were issued under the old check setting, so both batches are drawn before
    // it changes. A change of the set bit alone flushes nothing.
    if (c != g.mask_check) {
        batch_site_note(1, kSiteMaskFlat);
        flush_flat_batch_impl();
        batch_site_note(0, kSiteMaskTex);
        flush_tex_batch_impl();
        // Only turning the check on needs the stencils. Pending CPU writes are uploaded before the
        // rebuild so that it works from current pixels.
        if (c && gl_ready()) {
            flush_cpu_upload();
            rebuild_mask_stencils();
        }
    }
    g.mask_set = s;
    g.mask_check = c;
    sw_set_mask_bits(s, c);
}

void glb_set_texture_window(uint32_t word)
{
    GlState &g = g_gl;
    // Four 5-bit fields from the low end up: word 0x0421 gives mask x 1, mask y 1, offset x 1 and
    // offset y 0.
    g.tw_mask_x = int32_t(word & 31);
    g.tw_mask_y = int32_t((word >> 5) & 31);
    g.tw_off_x = int32_t((word >> 10) & 31);
    g.tw_off_y = int32_t((word >> 15) & 31);
    sw_set_texture_window(word);
}

void glb_set_color_modulation(int32_t r, int32_t gr, int32_t b, int32_t raw)
{
    GlState &g = g_gl;
    // Kept in the form given; glb_draw_textured_triangle divides by 255 when it draws.
    g.mod_r = r;
    g.mod_g = gr;
    g.mod_b = b;
    g.mod_raw = raw;
    sw_set_color_modulation(r, gr, b, raw);
}

void glb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    GlState &g = g_gl;
    g.pc_valid = valid ? 1 : 0;
    if (valid) {
        // The input is 16.16 fixed point: 98304 becomes 1.5. When valid is 0 the old coordinates
        // stay, but pc_valid keeps them from counting.
        g.pc_x[0] = float(x0) / 65536.0f;
        g.pc_x[1] = float(x1) / 65536.0f;
        g.pc_x[2] = float(x2) / 65536.0f;
        g.pc_y[0] = float(y0) / 65536.0f;
        g.pc_y[1] = float(y1) / 65536.0f;
        g.pc_y[2] = float(y2) / 65536.0f;
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    GlState &g = g_gl;
    // One weight that is zero, negative or NaN turns perspective off for the whole triangle on the
    // GL side, since a comparison with NaN is false.
    g.pq_valid = (valid && q0 > 0 && q1 > 0 && q2 > 0) ? 1 : 0;
    g.pq[0] = q0;
    g.pq[1] = q1;
    g.pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_depth_triangle(int32_t valid, float z0, float z1, float z2)
{
    GlState &g = g_gl;
    // Same rule as for the perspective weights: all three depths must be above zero. The software
    // rasteriser is not given depths.
    g.pz_valid = (valid && z0 > 0 && z1 > 0 && z2 > 0) ? 1 : 0;
    g.pz[0] = z0;
    g.pz[1] = z1;
    g.pz[2] = z2;
}

void glb_set_dither(int32_t on) { g_gl.dither_bit = on != 0 ? 1 : 0; }

void glb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    GlState &g = g_gl;
    // Raised only when the rectangle really changes, whereas the flush below also happens when the
    // same area is set again.
    if (x1 != g.area_x1 || y1 != g.area_y1 || x2 != g.area_x2 || y2 != g.area_y2)
        depth_event(1);
    // The queued primitives belong to the old area, so they are drawn before the new limits are
    // stored.
    flush_both(kSiteArea, kSiteArea);
    g.area_x1 = x1;
    g.area_y1 = y1;
    g.area_x2 = x2;
    g.area_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

// Answered by the software side, which received the same rectangle in glb_set_draw_area.
void glb_get_draw_area(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2) { sw_get_draw_area(x1, y1, x2, y2); }

void glb_set_draw_offset(int32_t x, int32_t y)
{
    // Has to come before the new offset is stored, or primitives already queued could be drawn
    // under the wrong one.
    flush_both(kSiteOffset, kSiteOffset);
    g_gl.off_x = x;
    g_gl.off_y = y;
}

// ---- Primitives ----

void glb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour)
{
    // Runs ahead of sw_rule, whose answer depends on depth24_skip_up; the other draw functions
    // keep the same order.
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour); });
    if (gl_ready()) {
        const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
        // One colour for all three corners lets flat triangles share gpu_geometry with the shaded
        // ones.
        const uint16_t c[3] = {colour, colour, colour};
        gpu_geometry(GL_TRIANGLES, x, y, c, 3, semi_value());
    }
    end_triangle();
}

void glb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
    if (gl_ready()) {
        const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
        const uint16_t c[3] = {c0, c1, c2};
        // Set just around the call and cleared at once, so that the next flat primitive is not
        // taken for a shaded one.
        g_gl.prim_shaded = 1;
        gpu_geometry(GL_TRIANGLES, x, y, c, 3, semi_value());
        g_gl.prim_shaded = 0;
    }
    end_triangle();
}

void glb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                int32_t clut_y, uint32_t texpage)
{
    GlState &g = g_gl;
    depth24_upload_policy();
    const bool sw = sw_rule();
    // Software normally draws before GL; under hd_native_authority it draws after. The lambda lets
    // the same call stand in both places, and one of them at most runs. sw is read once, so
    // nothing the GL draw changes can make the software part run twice or drop out.
    const bool sw_first = sw && !g.hd_native_authority;
    auto sw_part = [&] {
        sw_draw([&] {
            sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
        });
    };
    // The software draw consumes the pending precise and perspective data; GL reads its own copy.
    if (sw_first)
        sw_part();
    if (gl_ready()) {
        const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
        // The colour set by glb_set_color_modulation goes to all three corners as fractions of
        // 255, so 128 becomes about 0.502.
        const float r = float(g.mod_r) / 255.0f, gg = float(g.mod_g) / 255.0f, b = float(g.mod_b) / 255.0f;
        const float c[9] = {r, gg, b, r, gg, b, r, gg, b};
        gpu_textured_triangle(x, y, u, v, c, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), g.mod_raw,
                              semi_value(), nullptr);
    }
    if (sw && !sw_first)
        sw_part();
    end_triangle();
}

void glb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                       uint32_t texpage, int32_t raw)
{
    GlState &g = g_gl;
    depth24_upload_policy();
    const bool sw = sw_rule();
    const bool sw_first = sw && !g.hd_native_authority;
    auto sw_part = [&] {
        sw_draw([&] {
            sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                             clut_y, texpage, raw);
        });
    };
    if (sw_first)
        sw_part();
    if (gl_ready()) {
        const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
        const uint32_t cs[3] = {c0, c1, c2};
        float c[9];
        for (int i = 0; i < 3; i++) {
            // Corner colours are packed with red in the lowest byte: 0x0080FF gives red 1, green
            // about 0.502 and blue 0. The stored modulation colour plays no part here, and raw
            // comes from the argument instead of mod_raw.
            c[3 * i] = float(cs[i] & 0xFF) / 255.0f;
            c[3 * i + 1] = float((cs[i] >> 8) & 0xFF) / 255.0f;
            c[3 * i + 2] = float((cs[i] >> 16) & 0xFF) / 255.0f;
        }
        gpu_textured_triangle(x, y, u, v, c, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), raw,
                              semi_value(), nullptr);
    }
    if (sw && !sw_first)
        sw_part();
    end_triangle();
}

void glb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    GlState &g = g_gl;
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_draw_flat_rect(x, y, w, h, colour); });
    // Empty and negative sizes are dropped for GL only; the software call above has already been
    // made with the size as it came.
    if (!gl_ready() || w < 1 || h < 1)
        return;
    // x1 and y1 are exclusive ends, one past the last pixel.
    const int32_t x1 = x + w, y1 = y + h;
    // True when the rectangle covers the picture between the two margins. With wide_w = 400,
    // wide_off = 40 and base 0 it must start at 0 or further left and reach at least 320. The
    // first size test keeps that required width above zero.
    if (g.wide_cur && 2 * g.wide_off < g.wide_w && x <= g.wide_cur_base &&
        x + w - g.wide_cur_base >= g.wide_w - 2 * g.wide_off) {
        // A full-width clear also paints the whole native-wide surface, margins included; its
        // triangles then skip their own wide draw.
        batch_site_note(1, kSiteFullWidthFlat);
        // Whatever was queued before the clear is drawn now, while wide_suppress is still off, so
        // it reaches the wide surface and ends up underneath the clear.
        flush_flat_batch_impl();
        batch_site_note(0, kSiteFullWidthTex);
        flush_tex_batch_impl();
        // Two triangles that share the diagonal from the top right to the bottom left corner.
        const int32_t ta_x[3] = {x, x1, x}, ta_y[3] = {y, y, y1};
        const int32_t tb_x[3] = {x1, x, x1}, tb_y[3] = {y, y1, y1};
        const uint16_t c[3] = {colour, colour, colour};
        g.wide_suppress = 1;
        g.prim_rect = 1;
        gpu_geometry(GL_TRIANGLES, ta_x, ta_y, c, 3, semi_value());
        gpu_geometry(GL_TRIANGLES, tb_x, tb_y, c, 3, semi_value());
        g.prim_rect = 0;
        batch_site_note(1, kSiteFullWidthDone);
        // The two triangles must leave the queue while wide_suppress is still set. Flushed later,
        // they would draw into the wide surface as well, and a semi-transparent clear would be
        // blended there twice.
        flush_flat_batch_impl();
        g.wide_suppress = 0;
        wide_full_rect(y, y1, colour, semi_value());
        return;
    }
    // The ordinary case, split along the same diagonal, with the wide draw left on. These
    // triangles stay in the batch.
    const int32_t ta_x[3] = {x, x1, x}, ta_y[3] = {y, y, y1};
    const int32_t tb_x[3] = {x1, x, x1}, tb_y[3] = {y, y1, y1};
    const uint16_t c[3] = {colour, colour, colour};
    // Tells the GL path that the triangles come from a rectangle; it must be cleared afterwards so
    // that real triangles are not treated as one.
    g.prim_rect = 1;
    gpu_geometry(GL_TRIANGLES, ta_x, ta_y, c, 3, semi_value());
    gpu_geometry(GL_TRIANGLES, tb_x, tb_y, c, 3, semi_value());
    g.prim_rect = 0;
}

void glb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                            int32_t clut_y, uint32_t texpage)
{
    GlState &g = g_gl;
    depth24_upload_policy();
    const bool sw = sw_rule();
    const bool sw_first = sw && !g.hd_native_authority;
    auto sw_part = [&] { sw_draw([&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); }); };
    if (sw_first)
        sw_part();
    if (gl_ready()) {
        g.prim_rect = 1;
        // Without scaling one texel covers one pixel, so the texture ends follow from the size: u
        // = 8 and w = 16 end at 24, exclusive.
        gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, uint16_t(clut_x), uint16_t(clut_y), uint16_t(texpage),
                          semi_value());
        g.prim_rect = 0;
    }
    if (sw && !sw_first)
        sw_part();
}

void glb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage)
{
    GlState &g = g_gl;
    depth24_upload_policy();
    const bool sw = sw_rule();
    const bool sw_first = sw && !g.hd_native_authority;
    auto sw_part = [&] {
        sw_draw([&] { sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
    };
    if (sw_first)
        sw_part();
    if (gl_ready()) {
        g.prim_rect = 1;
        // Here the caller supplies the far texture corner, so the texture can be stretched or
        // shrunk to the rectangle.
        gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, uint16_t(clut_x), uint16_t(clut_y), uint16_t(texpage),
                          semi_value());
        g.prim_rect = 0;
    }
    if (sw && !sw_first)
        sw_part();
}

void glb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour)
{
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_draw_line(x0, y0, x1, y1, colour); });
    // The 0 goes with a line of one colour; glb_draw_shaded_line passes 1 there along with its two
    // end colours.
    if (gl_ready())
        gpu_line(x0, y0, colour, x1, y1, colour, 0, semi_value());
}

void glb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_draw_shaded_line(x0, y0, c0, x1, y1, c1); });
    if (gl_ready()) {
        g_gl.prim_shaded = 1;
        gpu_line(x0, y0, c0, x1, y1, c1, 1, semi_value());
        g_gl.prim_shaded = 0;
    }
}

// ---- Reads through CPU VRAM, made current first ----

int32_t glb_render_display(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    depth24_upload_policy();
    // Brings CPU VRAM up to date before the software renderer reads it; otherwise the read could
    // miss what GL has drawn in the meantime. The other reads below follow the same order.
    ensure_cpu();
    return sw_render_display(out, stride_bytes, x, y, w, h);
}

int32_t glb_render_display_hires(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display_hires(out, stride_bytes, x, y, w, h);
}

uint16_t glb_vram_read(int32_t x, int32_t y)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_vram_read(x, y);
}

void glb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out)
{
    depth24_upload_policy();
    ensure_cpu();
    sw_vram_transfer_out(x, y, w, h, out);
}

// ---- Native-wide target controls ----

void wide_timed_begin(uint64_t *t0) { *t0 = perf_now(); }

void wide_timed_end(uint64_t t0)
{
    GlState &g = g_gl;
    // The frequency is 0 without a host, and the divisor then becomes 1 to avoid dividing by zero.
    // 3000 ticks at 1000000 per second add 3 ms.
    const uint64_t f = g.host ? g.host->perf_frequency() : 0;
    g.cw_wide_ms += double(perf_now() - t0) * 1000.0 / double(f ? f : 1);
}

// A width of zero or less switches native-wide drawing off and frees its surfaces. Without a ready
// GL the call does nothing, and the stored width and margin stay as they were.
void glb_wide_configure(int32_t width, int32_t margin)
{
    GlState &g = g_gl;
    if (!gl_ready())
        return;
    uint64_t t0;
    wide_timed_begin(&t0);
    g.cw_wide_cfgs++;
    batch_site_note(0, kSiteWideCfgTex);
    // Queued work may still refer to the current surfaces and size, so it is finished before
    // anything is freed or changed.
    flush_tex_batch_impl();
    hiw_flush_queue();
    if (width <= 0) {
        wide_free_all();
        g.wide_w = g.wide_off = 0;
    } else {
        // Surfaces are thrown away only for a new width; a change of margin alone keeps them.
        if (width != g.wide_w)
            wide_free_all();
        g.wide_w = width;
        g.wide_off = margin;
    }
    wide_timed_end(t0);
}

void glb_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    GlState &g = g_gl;
    // A disabled view is reduced to zeros, so that disabling it again with other numbers counts as
    // no change below.
    if (!enabled)
        shift = pad_left = pad_right = 0;
    // Setting the same view again returns before the flush and so does not break up the batches.
    if (g.view_enabled == enabled && g.view_shift == shift && g.view_pad_left == pad_left &&
        g.view_pad_right == pad_right)
        return;
    flush_both(kSiteViewFlat, kSiteViewTex);
    g.view_enabled = enabled;
    g.view_shift = shift;
    g.view_pad_left = pad_left;
    g.view_pad_right = pad_right;
}

void glb_wide_set_target(int32_t base_x)
{
    GlState &g = g_gl;
    // With wide_cur at 0 the full-width test in glb_draw_flat_rect fails, and no stale target is
    // used.
    if (!gl_ready()) {
        g.wide_cur = 0;
        return;
    }
    uint64_t t0;
    wide_timed_begin(&t0);
    g.cw_wide_sets++;
    // Primitives already queued belong to the previous target and have to be drawn before wide_cur
    // moves on.
    flush_both(kSiteWideSetFlat, kSiteWideSetTex);
    g.wide_cur = wide_fbo_for(base_x);
    g.wide_cur_base = base_x;
    wide_timed_end(t0);
}

void glb_wide_disable_target()
{
    // Flushed while the target is still set, so that primitives queued for it are not lost to it.
    flush_both(kSiteWideOffFlat, kSiteWideOffTex);
    g_gl.wide_cur = 0;
}

} // namespace

// Filled by position, so the entries must follow the member order of GpuRenderBackend. A swap of
// two functions with the same signature, such as glb_render_display and glb_render_display_hires,
// would compile without complaint and call the wrong one. A null entry marks an operation this
// table does not offer, which the caller has to allow for.
const GpuRenderBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_set_dither,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_view,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
    glb_set_depth_triangle,
    nullptr, // HD notes are made by the GPU core's switch directly
    nullptr, // upload-open tracking belongs to the recording table
};
