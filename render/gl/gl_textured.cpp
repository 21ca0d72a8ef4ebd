// gl_textured: textured triangles and rectangles into the textured batch: the sampling mode, the texel
// bounds, the pack before sampling drawn VRAM, the HD replacement texture and its GL cache, the batch
// breaks, and the vertices that let the textured program fetch the console's texels itself.
#include "render/gl/gl_internal.h"
#include "textures/gpu_hd_textures.h"

namespace glr {

namespace {

enum : uint32_t {
    kSiteHdClearFlat = 3521,
    kSiteHdClearTex = 3521,
    kSiteHdEvict = 3561,
    kSiteTexArrives = 4848,
    kSiteTexBreak = 4881,
    kSiteTexFull = 4883,
    kSiteNotBatchable = 4942,
};

constexpr uint64_t kHdCacheBudget = 134217728u;

// Texel bounds of one axis (u or v) of a triangle, and whether its coordinates need the mirror offset.
void axis_limits(const int32_t *x, const int32_t *y, const int32_t *t, bool perspective, int32_t *lo, int32_t *hi,
                 int64_t *direction)
{
    int32_t mn = t[0], mx = t[0];
    for (int i = 1; i < 3; i++) {
        mn = t[i] < mn ? t[i] : mn;
        mx = t[i] > mx ? t[i] : mx;
    }
    int64_t dir = 0;
    if (!perspective) {
        const int64_t a = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
        if (a != 0) {
            const int64_t gx = int64_t(t[1] - t[0]) * (y[2] - y[0]) - int64_t(t[2] - t[0]) * (y[1] - y[0]);
            const int64_t gy = int64_t(t[2] - t[0]) * (x[1] - x[0]) - int64_t(t[1] - t[0]) * (x[2] - x[0]);
            dir = gy == 0 ? gx : (gx == 0 ? gy : 0);
            if (a < 0)
                dir = -dir;
        }
        if (dir > 0 && mn < mx)
            mx--;
        if (dir < 0 && mn < mx)
            mn++;
    }
    // Bounds in different 256-texel pages (negative ones included) cover the whole page.
    if (((mn ^ mx) & ~0xFF) != 0) {
        mn = 0;
        mx = 255;
    } else {
        mn &= 0xFF;
        mx &= 0xFF;
    }
    *lo = mn;
    *hi = mx;
    *direction = dir;
}

void write_vertex(TexVertex &v, float px, float py, float u, float vv, const float *rgb, float tpx, float tpy,
                  float cx, float cy, float depth, float raw, const int32_t *lim, float semi, float q, float twin,
                  const float *hd_src, float hd_mode, float filter)
{
    v.x = px;
    v.y = py;
    v.u = u;
    v.v = vv;
    v.r = rgb[0];
    v.g = rgb[1];
    v.b = rgb[2];
    v.a = 1.0f;
    v.tpage_x = tpx;
    v.tpage_y = tpy;
    v.clut_x = cx;
    v.clut_y = cy;
    v.depth = depth;
    v.raw = raw;
    for (int i = 0; i < 4; i++) {
        v.limits[i] = float(lim[i]);
        v.hd_source[i] = hd_src[i];
    }
    v.semi = semi;
    v.q = q;
    v.twin = twin;
    v.hd_mode = hd_mode;
    v.filter = filter;
}

void evict_one()
{
    GlState &g = g_gl;
    HdGlCacheEntry *cache = g_glbuf.hd_gl_cache;
    int victim = -1;
    for (int i = 0; i < kHdCacheEntries; i++)
        if (cache[i].tex && (victim < 0 || cache[i].stamp < cache[victim].stamp))
            victim = i;
    if (victim < 0)
        return;
    flush_both(kSiteHdEvict, kSiteHdEvict);
    hiw_flush_queue();
    HdGlCacheEntry &e = g_glbuf.hd_gl_cache[victim];
    glDeleteTextures(1, &e.tex);
    if (g.tb_hd_tex == e.tex)
        g.tb_hd_tex = 0;
    gpu_hd_textures_note_gl_cache(1);
    g.hd_gl_cache_bytes -= e.bytes;
    e = HdGlCacheEntry{};
}

// The GL texture of a replacement image (from the cache, or uploaded into it); 0 when none.
GLuint hd_cache_lookup(const GpuHdTextureImage &img)
{
    GlState &g = g_gl;
    for (HdGlCacheEntry &e : g_glbuf.hd_gl_cache) {
        if (e.tex && e.key == img.key && e.source == img.source) {
            e.stamp = ++g.hd_gl_cache_clock;
            gpu_hd_textures_note_applied();
            return e.tex;
        }
    }
    if (!img.pixels || !img.width || !img.height || !img.source_w || !img.source_h || img.pitch != img.width * 4)
        return 0;
    if (g.gl_max_dim > 0 && (int64_t(img.width) > g.gl_max_dim || int64_t(img.height) > g.gl_max_dim))
        return 0;
    const uint64_t bytes = uint64_t(img.pitch) * img.height;
    if (bytes > kHdCacheBudget)
        return 0;
    for (;;) {
        bool free_slot = false;
        for (const HdGlCacheEntry &e : g_glbuf.hd_gl_cache)
            free_slot |= e.tex == 0;
        if (free_slot && g.hd_gl_cache_bytes + bytes <= kHdCacheBudget)
            break;
        if (g.hd_gl_cache_bytes == 0 && !free_slot)
            return 0;
        const uint64_t before = g.hd_gl_cache_bytes;
        evict_one();
        if (g.hd_gl_cache_bytes == before && !free_slot)
            return 0;
    }
    int slot = 0;
    while (g_glbuf.hd_gl_cache[slot].tex)
        slot++;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint tex = 0;
    p_glActiveTexture(GL_TEXTURE2);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(img.width), GLsizei(img.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 img.pixels);
    p_glActiveTexture(GL_TEXTURE0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &tex);
        return 0;
    }
    HdGlCacheEntry &e = g_glbuf.hd_gl_cache[slot];
    e.source = img.source;
    e.key = img.key;
    e.tex = tex;
    e.bytes = bytes;
    e.width = img.width;
    e.height = img.height;
    e.stamp = ++g.hd_gl_cache_clock;
    g.hd_gl_cache_bytes += bytes;
    gpu_hd_textures_note_gl_cache(0);
    gpu_hd_textures_note_applied();
    return tex;
}

// One draw's replacement: the acquired image (its lease), its GL texture and the vertex fields.
struct HdDraw {
    GpuHdTextureImage img;
    GLuint tex;
    int32_t mode;
    float src[4];
};

// The replacement a rectangle took for both of its triangles; null outside gpu_textured_rect.
const HdDraw *s_rect_hd = nullptr;

// Asks the session for this draw's replacement, under native authority only; the caller releases
// d.img after drawing, whatever the answer.
void hd_acquire(HdDraw &d, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t lim[4], int32_t semi)
{
    const GlState &g = g_gl;
    if (!g.hd_native_authority)
        return;
    const uint32_t twin = uint32_t(g.tw_mask_x + 32 * g.tw_mask_y + 1024 * g.tw_off_x + 32768 * g.tw_off_y);
    if (!gpu_hd_textures_acquire_gl_draw(texpage, clut_x, clut_y, lim, twin, semi >= 0 ? 1 : 0, &d.img))
        return;
    const GLuint tex = hd_cache_lookup(d.img);
    if (!tex || d.img.mode == 0)
        return;
    d.tex = tex;
    d.mode = d.img.mode;
    d.src[0] = float(d.img.source_x);
    d.src[1] = float(d.img.source_y);
    d.src[2] = float(d.img.source_w);
    d.src[3] = float(d.img.source_h);
}

} // namespace

void hd_cache_clear_textures()
{
    GlState &g = g_gl;
    if (g.raster_ok == 1) {
        flush_both(kSiteHdClearFlat, kSiteHdClearTex);
        hiw_flush_queue();
    }
    for (HdGlCacheEntry &e : g_glbuf.hd_gl_cache) {
        if (e.tex && g.ctx)
            glDeleteTextures(1, &e.tex);
        e = HdGlCacheEntry{};
    }
    g.hd_gl_cache_bytes = 0;
    g.tb_hd_tex = 0;
}

} // namespace glr

void gl_renderer_clear_hd_texture_cache()
{
    glr::rth_guard("clear_hd_texture_cache");
    glr::hd_cache_clear_textures();
}

int32_t gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t *width, uint32_t *height)
{
    glr::rth_guard("hd_texture_cached");
    for (const glr::HdGlCacheEntry &e : glr::g_glbuf.hd_gl_cache) {
        if (!e.tex || e.key != key || e.source != uintptr_t(generation))
            continue;
        if (width)
            *width = e.width;
        if (height)
            *height = e.height;
        return 1;
    }
    return 0;
}

namespace glr {

void gpu_textured_triangle(const int32_t *x, const int32_t *y, const int32_t *u_in, const int32_t *v_in,
                           const float *colour, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, const int32_t *limits_in)
{
    GlState &g = g_gl;
    const GLuint bank = g.selected_bank_tex;
    // Sampling mode.
    const bool is_2d = (!g.pc_valid && !g.pq_valid) || (limits_in && !g.projected_uv_valid);
    int32_t filter = 0;
    if (!bank) {
        filter = g.tex_filter;
        if (filter == 2 && is_2d)
            filter = 0;
        if (g.tex_lod && !is_2d)
            filter += kFilterLod;
    }
    // Rectangles and sub-pixel triangles use GL's plane interpolation, which samples 1/64 pixel
    // into the pixel: a falling coordinate needs the mirror offset there. Whole-pixel triangles are
    // stepped with the console's rules, which need neither offset nor bounds.
    const bool planar = g.prim_rect || g.pc_valid;
    if (planar)
        filter += kFilterPlanar;

    // Texel bounds and the mirror offset.
    int32_t u[3] = {u_in[0], u_in[1], u_in[2]}, v[3] = {v_in[0], v_in[1], v_in[2]};
    int32_t lim[4];
    if (limits_in) {
        for (int i = 0; i < 4; i++)
            lim[i] = limits_in[i];
    } else {
        int64_t du = 0, dv = 0;
        const bool persp = g.pq_valid != 0;
        axis_limits(x, y, u, persp, &lim[0], &lim[2], &du);
        axis_limits(x, y, v, persp, &lim[1], &lim[3], &dv);
        if (planar && !persp) {
            for (int i = 0; i < 3; i++) {
                u[i] += du < 0 ? 1 : 0;
                v[i] += dv < 0 ? 1 : 0;
            }
        }
    }

    // Uploads, then the pack when the sampled page or CLUT was drawn.
    g.scene_prims_tex++;
    flush_cpu_upload();
    const int32_t page_x = (texpage & 0xF) * 64, page_y = (texpage & 0x10) ? 256 : 0;
    int32_t depth = (texpage >> 7) & 3;
    depth = depth > 2 ? 2 : depth;
    // The texels the primitive may fetch: its coordinates' range (the console's stepping stays
    // inside it), or the whole page under a texture window or when the range crosses the page.
    int32_t box[4] = {0, 0, 255, 255};
    if (!g.tw_mask_x && !g.tw_mask_y) {
        const int32_t us[3] = {limits_in ? lim[0] : u[0], limits_in ? lim[2] : u[1], u[2]};
        const int32_t vs[3] = {limits_in ? lim[1] : v[0], limits_in ? lim[3] : v[1], v[2]};
        const int32_t n = limits_in ? 2 : 3;
        int32_t u0 = us[0], u1 = us[0], v0 = vs[0], v1 = vs[0];
        for (int32_t i = 1; i < n; i++) {
            u0 = us[i] < u0 ? us[i] : u0;
            u1 = us[i] > u1 ? us[i] : u1;
            v0 = vs[i] < v0 ? vs[i] : v0;
            v1 = vs[i] > v1 ? vs[i] : v1;
        }
        if (u0 >= 0 && u1 <= 255)
            box[0] = u0, box[2] = u1;
        if (v0 >= 0 && v1 <= 255)
            box[1] = v0, box[3] = v1;
    }
    if (!bank)
        flush_pack_if_sampling(page_x, page_y, depth, clut_x, clut_y, box);
    else if (g.selected_bank_live_clut)
        flush_pack_if_sampling(-1, 0, depth, clut_x, clut_y, nullptr);

    // HD replacement under native authority; a rectangle's two triangles share the one its caller took.
    HdDraw own{};
    const HdDraw *hd = s_rect_hd;
    if (!hd) {
        if (!bank)
            hd_acquire(own, texpage, clut_x, clut_y, lim, semi);
        hd = &own;
    }
    const GLuint hd_tex = hd->tex;
    const int32_t hd_mode = hd->mode;
    const float *hd_src = hd->src;

    // Bookkeeping, order against the flat batch, class.
    mark_prim_dirty(x, y, 3);
    batch_site_note(1, kSiteTexArrives);
    flush_flat_batch_impl();
    const int32_t gate = bd_prim_gate(x, 3, 1);
    // A semi-transparent draw is drawn alone unless the mod runtime lets its bank draws share one.
    const int32_t batchable = semi >= 0 ? banks_batchable(bank != 0, g.mask_check, semi) : 0;
    const int64_t cls = gl_batch_classify(semi, g.mask_check, batchable);
    const int32_t klass = int32_t(cls & 0xFFFFFFFF);
    const bool lone = (cls >> 32) & 1;
    const int32_t depth_mode = depth_mode_for(semi);
    // A due depth clear flushes both batches before this triangle is classed against them.
    if (depth_mode == 1)
        depth_before_tri();
    const int32_t b3d = 0;
    const int32_t twin[4] = {g.tw_mask_x, g.tw_mask_y, g.tw_off_x, g.tw_off_y};

    // Batch breaks, in the order the reasons are counted.
    if (g.tb_n > 0) {
        int reason = -1;
        if (g.tb_bank_tex != bank || g.tb_bank_live_clut != g.selected_bank_live_clut || g.tb_hd_tex != hd_tex ||
            lone)
            reason = 0;
        else if (g.tb_semi != klass)
            reason = 1;
        else if (g.tb_mask != g.mask_set)
            reason = 2;
        else if (g.mask_check && g.tb_filter != filter)
            reason = 3;
        else if (g.tb_gate != gate)
            reason = 4;
        else if ((g.mask_check || !g.twin_batching) &&
                 (g.tb_twin[0] != twin[0] || g.tb_twin[1] != twin[1] || g.tb_twin[2] != twin[2] ||
                  g.tb_twin[3] != twin[3]))
            reason = 5;
        else if (g.tb_depth != depth_mode || (g.bcls_on && g.tb_b3d != b3d))
            reason = 7;
        if (reason >= 0) {
            g.batch_reason[reason]++;
            batch_site_note(0, kSiteTexBreak);
            flush_tex_batch_impl();
        }
    }
    if (g.tb_n >= kTexCap - 2) {
        g.batch_reason[6]++;
        batch_site_note(0, kSiteTexFull);
        flush_tex_batch_impl();
    }

    if (depth_mode == 1)
        depth_batch_enter(0, g.pc_x, g.pc_y);

    // An empty batch takes this triangle's state.
    if (g.tb_n == 0) {
        g.tb_semi = klass;
        g.tb_mask = g.mask_set;
        g.tb_filter = filter;
        g.tb_gate = gate;
        for (int i = 0; i < 4; i++)
            g.tb_twin[i] = twin[i];
        g.tb_depth = depth_mode;
        g.tb_b3d = b3d;
        g.tb_bank_tex = bank;
        g.tb_bank_live_clut = g.selected_bank_live_clut;
        g.tb_hd_tex = hd_tex;
        g.tb_features = 0;
    }
    g.tb_features |= tex_features(filter, hd_mode);

    // The vertices.
    const bool dither = !raw && !g.prim_rect && g.dither_mode && g.dither_bit;
    const float semi_f = float((semi >= 0 ? semi + 1 : 0) + (dither ? 8 : 0));
    const float twin_f = float(twin[0] + 32 * twin[1] + 1024 * twin[2] + 32768 * twin[3]);
    for (int i = 0; i < 3; i++) {
        const float px = g.pc_valid ? g.pc_x[i] : float(x[i]);
        const float py = g.pc_valid ? g.pc_y[i] : float(y[i]);
        const float tu = g.projected_uv_valid ? g.projected_u[i] : float(u[i]);
        const float tv = g.projected_uv_valid ? g.projected_v[i] : float(v[i]);
        write_vertex(g_glbuf.tb[g.tb_n + i], px, py, tu, tv, colour + 3 * i, float(page_x), float(page_y),
                     float(clut_x), float(clut_y), float(depth), float(raw ? 1 : 0), lim, semi_f, g.pq_valid ? g.pq[i] : 0.0f,
                     twin_f, hd_src, float(hd_mode), float(filter));
    }
    depth_tex_vertices(g_glbuf.tb + g.tb_n, depth_mode);
    pgxp_tri_log_tri('T', depth_mode, semi, &g_glbuf.tb[g.tb_n].x, 27);
    // 14-16.
    g.tb_n += 3;
    if (lone) {
        batch_site_note(0, kSiteNotBatchable);
        flush_tex_batch_impl();
    }
    gpu_hd_textures_release_image(&own.img);
}

void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua, int32_t va, int32_t ub, int32_t vb,
                       uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int32_t semi)
{
    GlState &g = g_gl;
    if (w <= 0 || h <= 0)
        return;
    const float c[3] = {float(g.mod_r) / 255.0f, float(g.mod_g) / 255.0f, float(g.mod_b) / 255.0f};
    const float colour[9] = {c[0], c[1], c[2], c[0], c[1], c[2], c[0], c[1], c[2]};
    auto axis = [](int32_t a, int32_t b, int32_t *lo, int32_t *hi) {
        if (b > a) {
            *lo = a;
            *hi = b - 1;
        } else if (b < a) {
            *lo = b + 1;
            *hi = a;
        } else {
            *lo = *hi = a;
        }
        if (((*lo ^ *hi) & ~0xFF) != 0) {
            *lo = 0;
            *hi = 255;
        } else {
            *lo &= 0xFF;
            *hi &= 0xFF;
        }
    };
    int32_t lim[4];
    axis(ua, ub, &lim[0], &lim[2]);
    axis(va, vb, &lim[1], &lim[3]);
    // Mirrored axes sample one texel further in, as the console's stepping does.
    if (ub < ua) {
        ua++;
        ub++;
    }
    if (vb < va) {
        va++;
        vb++;
    }
    // One replacement decision for the whole sprite: asked per triangle, a decode finishing between
    // the two would draw one half replaced and the other with the console's texels.
    HdDraw hd{};
    if (!g.selected_bank_tex)
        hd_acquire(hd, texpage, clut_x, clut_y, lim, semi);
    s_rect_hd = &hd;
    const int32_t x1 = x + w, y1 = y + h;
    const int32_t tx1[3] = {x, x1, x}, ty1[3] = {y, y, y1};
    const int32_t tu1[3] = {ua, ub, ua}, tv1[3] = {va, va, vb};
    gpu_textured_triangle(tx1, ty1, tu1, tv1, colour, texpage, clut_x, clut_y, g.mod_raw, semi, lim);
    const int32_t tx2[3] = {x1, x, x1}, ty2[3] = {y, y1, y1};
    const int32_t tu2[3] = {ub, ua, ub}, tv2[3] = {va, vb, vb};
    gpu_textured_triangle(tx2, ty2, tu2, tv2, colour, texpage, clut_x, clut_y, g.mod_raw, semi, lim);
    s_rect_hd = nullptr;
    gpu_hd_textures_release_image(&hd.img);
}

} // namespace glr

using namespace glr;

int64_t gl_batch_policy_lle(int32_t mode, int32_t mask_check, int32_t batchable)
{
    int64_t low;
    if (mode < 0)
        low = -1;
    else if (mask_check || mode == 2)
        low = mode;
    else
        low = 4;
    const int64_t lone = (mode >= 0 && !batchable) ? 1 : 0;
    return int64_t(uint32_t(int32_t(low))) | (lone << 32);
}

int64_t gl_batch_classify(int32_t mode, int32_t mask_check, int32_t batchable)
{
    return gl_batch_policy_lle(mode, mask_check, batchable);
}

int64_t gl_batch_policy_hle(int32_t mode, int32_t mask_check, int32_t batchable)
{
    if (!mask_check && mode != 2)
        return 4;
    return gl_batch_policy_lle(mode, mask_check, batchable);
}

const char *gl_batch_policy_name() { return "LLE"; }
