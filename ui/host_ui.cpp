// host_ui: the host volume, the on-screen display entry points and the compositing of the menus'
// overlay images on the SDL software present (the event drain is host_events.cpp).
#include "ui/host_ui.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_renderer_present.h"
#include "snapshots/rewind.h"
#include "ui/rewind_panel.h"
#include "ui/savestate_menu.h"
#include "ui/shortcut_menu_model.h"

namespace {

int32_t s_volume = 100; // host output volume, per cent

// Streaming textures the overlay images are uploaded into; they belong to the renderer they were
// made on, so a new renderer starts with empty slots.
struct TextureSlot {
    SDL_Texture *tex;
    int w, h;
};
// The shortcut menu and the save-state menu share s_menu_slot, so moving between pictures of
// different sizes remakes its texture.
TextureSlot s_rewind_slot, s_menu_slot;
SDL_Renderer *s_renderer;

void output_size(SDL_Renderer *r, int &w, int &h)
{
    // The logical size comes first because SDL takes drawing coordinates in it when one is set; it
    // reads 0 x 0 otherwise, and then the real output size is used. The 640 x 480 fallback keeps
    // the viewports from ever being zero.
    w = h = 0;
    SDL_RenderGetLogicalSize(r, &w, &h);
    if (w <= 0 || h <= 0) {
        w = h = 0;
        if (SDL_GetRendererOutputSize(r, &w, &h) != 0)
            w = h = 0;
    }
    if (w <= 0)
        w = 640;
    if (h <= 0)
        h = 480;
}

} // namespace


int sdl_blit_argb(SDL_Renderer *r, SDL_Texture **tex, int *tex_w, int *tex_h, const uint32_t *pixels, int w, int h,
                  int y, int dst_w, int dst_h)
{
    if (*tex && (*tex_w != w || *tex_h != h)) {
        SDL_DestroyTexture(*tex);
        *tex = nullptr;
    }
    if (!*tex) {
        *tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        // On failure the slot stays null, so the next call tries again to make the texture.
        if (!*tex)
            return 0;
        *tex_w = w;
        *tex_h = h;
        // The blend mode belongs to the texture, so setting it once at creation is enough.
        SDL_SetTextureBlendMode(*tex, SDL_BLENDMODE_BLEND);
    }
    void *dst = nullptr;
    int pitch = 0;
    // Rows are copied one by one because the locked texture's pitch may be wider than w * 4 bytes,
    // while the source rows are packed.
    if (SDL_LockTexture(*tex, nullptr, &dst, &pitch) == 0) {
        for (int row = 0; row < h; ++row)
            std::memcpy(static_cast<uint8_t *>(dst) + size_t(row) * size_t(pitch), pixels + size_t(row) * size_t(w),
                        size_t(w) * 4);
        SDL_UnlockTexture(*tex);
    }
    const SDL_Rect rect{0, y, dst_w > 0 ? dst_w : w, dst_h > 0 ? dst_h : h};
    return SDL_RenderCopy(r, *tex, nullptr, &rect) == 0 ? 1 : 0;
}

void host_osd_draw_sdl(SDL_Renderer *r)
{
    if (!r)
        return;
    if (r != s_renderer) {
        s_rewind_slot = TextureSlot{};
        s_menu_slot = TextureSlot{};
        s_renderer = r;
    }
    int ow = 0, oh = 0;
    output_size(r, ow, oh);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    // The slide moves the top edge: for a 176-line panel on a 480-line output, 0 gives y = 480
    // (out of sight), 0.5 gives 392 and 1 gives 304.
    if (psx_rewind_overlay_image(&px, &w, &h) && px)
        sdl_blit_argb(r, &s_rewind_slot.tex, &s_rewind_slot.w, &s_rewind_slot.h, px, w, h,
                      oh - int(float(h) * psx_rewind_slide() + 0.5f), ow, h);
    psx_shortcut_menu_set_viewport(ow, oh);
    psx_savestate_menu_set_viewport(ow, oh);
    // The panel's share is 176 lines in 480, so an output of 1080 lines gives 396. Multiplying
    // before dividing keeps the integer result from becoming 0. It is set after the panel was
    // drawn and so counts from the next frame.
    psx_rewind_set_viewport(ow, oh * 176 / 480);
    if (psx_shortcut_menu_overlay_image(&px, &w, &h) && px)
        sdl_blit_argb(r, &s_menu_slot.tex, &s_menu_slot.w, &s_menu_slot.h, px, w, h, 0, ow, oh);
    // Drawn last, so this picture covers the shortcut menu if both return one.
    if (psx_savestate_menu_overlay_image(&px, &w, &h) && px)
        sdl_blit_argb(r, &s_menu_slot.tex, &s_menu_slot.w, &s_menu_slot.h, px, w, h, 0, ow, oh);
}

void host_osd_gl_overlays(int32_t w, int32_t h, GlOverlaySet *out)
{
    *out = GlOverlaySet{};
    host_osd_image(&out->osd.pixels, &out->osd.w, &out->osd.h);
    host_osd_volume_image(&out->volume.pixels, &out->volume.w, &out->volume.h);
    if (psx_rewind_overlay_image(&out->rewind.pixels, &out->rewind.w, &out->rewind.h))
        out->rewind_slide = psx_rewind_slide();
    // The rewind panel above was drawn for the size given last frame, as on the software present.
    psx_rewind_set_viewport(w, h * 176 / 480);
    psx_shortcut_menu_set_viewport(w, h);
    psx_savestate_menu_set_viewport(w, h);
    // There is a single menu picture here, so the save-state menu is asked only when the shortcut
    // menu gave none.
    GlOverlayImage &m = out->menu;
    if (!psx_shortcut_menu_overlay_image(&m.pixels, &m.w, &m.h) || !m.pixels)
        psx_savestate_menu_overlay_image(&m.pixels, &m.w, &m.h);
}

int host_osd_needs_present()
{
    return psx_rewind_needs_present() || psx_savestate_menu_needs_present() || psx_shortcut_menu_needs_present();
}

void host_osd_set_status(const char *) {}
void host_osd_set_diagnostics() {}
void host_osd_show_volume() {}
void host_osd_present_done() {}

int host_osd_image(const uint32_t **pixels, int *w, int *h)
{
    // Each output may be null on its own; the others are still cleared.
    if (pixels)
        *pixels = nullptr;
    if (w)
        *w = 0;
    if (h)
        *h = 0;
    return 0;
}

int host_osd_volume_image(const uint32_t **pixels, int *w, int *h) { return host_osd_image(pixels, w, h); }

int32_t host_volume_get() { return s_volume; }

void host_volume_set(int32_t percent) { s_volume = std::clamp(percent, 0, 100); }

// Steps that hit a limit are cut short: from 98, +5 gives 100, and -5 then gives 95.
void host_volume_adjust(int32_t delta) { s_volume = std::clamp(s_volume + delta, 0, 100); }

