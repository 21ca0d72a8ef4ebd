// gpu_hd_textures: forwards the GPU core's VRAM notes to the installed packs (wrapping coordinates
// into VRAM; anything too large to track resets all tracking) and builds draw queries. Owns the bound
// VRAM pointer and the installed packs; one thread at a time.
#include "textures/gpu_hd_textures.h"

#include <new>
#include <vector>

#include "textures/duck_texture_pack.h"
#include "textures/hd_texture_pack.h"

namespace {

struct HooksState {
    uint16_t *vram = nullptr; // bound VRAM, 1024 x 512 words
    GpuHdTexturesTap tap;     // installed packs and draw observer
    bool installed = false;
    bool copy_pending = false; // the DuckStation pack follows the copy in progress
};

HooksState s;

bool has_packs() { return s.installed && (s.tap.beetle || s.tap.duck); }

// Replacements disappear until the textures are uploaded again.
void full_tracking_reset()
{
    hd_texture_pack_reset_tracking(s.tap.beetle);
    duck_texture_pack_reset_tracking(s.tap.duck);
    s.copy_pending = false;
}

} // namespace

void gpu_hd_textures_set_vram(uint16_t *vram)
{
    s.vram = vram;
    if (has_packs())
        full_tracking_reset();
}

bool gpu_hd_textures_active() { return has_packs(); }

bool gpu_hd_textures_dump_enabled() { return s.installed && s.tap.on_draw; }

void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || !has_packs())
        return;
    if (w > kHdVramWidth || h > kHdVramHeight) {
        full_tracking_reset();
        return;
    }
    hd_texture_pack_invalidate(s.tap.beetle, x & 0x3FF, y & 0x1FF, w, h);
    duck_texture_pack_invalidate(s.tap.duck, x & 0x3FF, y & 0x1FF, w, h);
}

void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h) { gpu_hd_textures_invalidate(x, y, w, h); }

void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (h < 1 || h > kHdVramHeight || w < 1 || w > kHdVramWidth || !has_packs() || !s.vram)
        return;
    if (w == kHdVramWidth && h == kHdVramHeight) {
        full_tracking_reset();
        return;
    }
    if (s.tap.beetle) {
        std::vector<uint16_t> words;
        try {
            words.resize(size_t(w) * size_t(h));
        } catch (const std::bad_alloc &) {
            full_tracking_reset();
            return;
        }
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                words[size_t(j) * size_t(w) + size_t(i)] = s.vram[size_t((y + j) & 0x1FF) * 1024 + size_t((x + i) & 0x3FF)];
        hd_texture_pack_track_upload(s.tap.beetle, x & 0x3FF, y & 0x1FF, w, h, words.data(), words.size(), nullptr);
    }
    duck_texture_pack_track_upload(s.tap.duck, x & 0x3FF, y & 0x1FF, w, h, s.vram, kHdVramWords);
}

void gpu_hd_textures_begin_copy(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h)
{
    if (!has_packs() || !s.vram)
        return;
    s.copy_pending = false;
    if (w < 1 || w > kHdVramWidth || h < 1 || h > kHdVramHeight) {
        full_tracking_reset();
        return;
    }
    hd_texture_pack_invalidate(s.tap.beetle, dst_x & 0x3FF, dst_y & 0x1FF, w, h);
    if (!s.tap.duck)
        return;
    if (duck_texture_pack_begin_copy(s.tap.duck, src_x & 0x3FF, src_y & 0x1FF, dst_x & 0x3FF, dst_y & 0x1FF, w, h,
                                     s.vram, kHdVramWords) > 0)
        s.copy_pending = true;
    else
        duck_texture_pack_invalidate(s.tap.duck, dst_x & 0x3FF, dst_y & 0x1FF, w, h);
}

void gpu_hd_textures_end_copy()
{
    if (!has_packs() || !s.copy_pending)
        return;
    s.copy_pending = false;
    duck_texture_pack_end_copy(s.tap.duck, s.vram, kHdVramWords);
}

bool gpu_hd_textures_draw_query(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                uint32_t texture_window, HdTextureDrawQuery &query)
{
    query = HdTextureDrawQuery{};
    if (!s.vram || !rect || ((texpage >> 7) & 3) == 3)
        return false;
    const int32_t u_lo = rect[0], v_lo = rect[1], u_hi = rect[2], v_hi = rect[3];
    if (u_lo < 0 || v_lo < 0 || u_hi > 255 || v_hi > 255 || u_hi < u_lo || v_hi < v_lo)
        return false;
    const uint32_t mask_x = texture_window & 0x1F, mask_y = (texture_window >> 5) & 0x1F;
    const uint32_t off_x = (texture_window >> 10) & 0x1F, off_y = (texture_window >> 15) & 0x1F;
    // A window can make the mapped set non-contiguous; only its bounds are kept.
    auto bounds = [](int32_t lo, int32_t hi, uint32_t mask, uint32_t offset, uint8_t &min, uint8_t &max) {
        uint32_t a = 255, b = 0;
        for (int32_t t = lo; t <= hi; ++t) {
            const uint32_t m = (uint32_t(t) & ~(mask * 8)) | ((offset & mask) * 8);
            a = m < a ? m : a;
            b = m > b ? m : b;
        }
        min = uint8_t(a);
        max = uint8_t(b);
    };
    bounds(u_lo, u_hi, mask_x, off_x, query.u_min, query.u_max);
    bounds(v_lo, v_hi, mask_y, off_y, query.v_min, query.v_max);
    query.page_x = uint16_t((texpage & 0xF) * 64);
    query.page_y = (texpage & 0x10) ? 256 : 0;
    query.mode = uint8_t((texpage >> 7) & 3);
    query.clut_x = uint16_t(clut_x);
    query.clut_y = uint16_t(clut_y);
    query.vram = s.vram;
    query.vram_words = kHdVramWords;
    return true;
}

void gpu_hd_textures_observe_draw(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int semi)
{
    if (!s.installed || !s.tap.on_draw)
        return;
    HdTextureDrawQuery q;
    if (gpu_hd_textures_draw_query(texpage, clut_x, clut_y, rect, texture_window, q))
        s.tap.on_draw(q, semi, s.tap.user);
}

void gpu_hd_textures_install_for_test(const GpuHdTexturesTap *tap)
{
    s.tap = tap ? *tap : GpuHdTexturesTap{};
    s.installed = tap != nullptr;
    s.copy_pending = false;
    if (has_packs())
        full_tracking_reset();
}

int gpu_hd_textures_acquire_gl_draw(uint16_t, uint16_t, uint16_t, const int32_t *, uint32_t, int32_t,
                                    GpuHdTextureImage *)
{
    return 0;
}

void gpu_hd_textures_release_image(GpuHdTextureImage *image)
{
    if (image)
        *image = GpuHdTextureImage{};
}

void gpu_hd_textures_note_applied() {}

void gpu_hd_textures_note_gl_cache(int32_t) {}

// Tracking made before a state load describes VRAM that no longer exists; until a session restages
// from the restored VRAM, replacements wait for the textures to be uploaded again.
void gpu_hd_textures_restage()
{
    if (has_packs())
        full_tracking_reset();
}
