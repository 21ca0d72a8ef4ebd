// The menus over the running sample game in a real SDL window (run by CTest under with_xvfb.sh): the
// game's picture drawn stretched, then host_osd_draw_sdl composites the shortcut menu, the save-state
// menu and the rewind panel as the software present does. The window's pixels are read back: where a
// menu pixel is translucent the result is its blend over the game, and each picture is written to
// ui_shots/ for review.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "tests/guest/guest_machine.h"
#include "ui/host_ui.h"
#include "ui/psx_ui.h"
#include "ui/rewind_panel.h"
#include "ui/savestate_menu.h"
#include "ui/shortcut_menu.h"

namespace {

constexpr int kW = 1280, kH = 720;

struct Window {
    SDL_Window *win = nullptr;
    SDL_Renderer *r = nullptr;
    SDL_Texture *game = nullptr;
    int gw = 0, gh = 0;
    std::vector<uint32_t> picture = std::vector<uint32_t>(640 * 480);
};

// The game picture now, 640 x 480 ARGB, as the thumbnails take it.
void take_game_picture(Window &w)
{
    savestate_devices().thumbnail(w.picture.data(), 640, 480);
    for (uint32_t &p : w.picture)
        p |= 0xFF000000u;
}

// A frame as the software present makes it: the game stretched over the window, then the overlays.
std::vector<uint32_t> present(Window &w)
{
    SDL_SetRenderDrawColor(w.r, 0, 0, 0, 255);
    SDL_RenderClear(w.r);
    SDL_SetTextureBlendMode(w.game, SDL_BLENDMODE_NONE);
    sdl_blit_argb(w.r, &w.game, &w.gw, &w.gh, w.picture.data(), 640, 480, 0, kW, kH);
    host_osd_draw_sdl(w.r);
    std::vector<uint32_t> out(size_t(kW) * kH);
    EXPECT_EQ(SDL_RenderReadPixels(w.r, nullptr, SDL_PIXELFORMAT_ARGB8888, out.data(), kW * 4), 0) << SDL_GetError();
    SDL_RenderPresent(w.r);
    return out;
}

void save_shot(const std::vector<uint32_t> &px, const char *name)
{
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/ui_shots";
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    for (size_t i = 0; i < size_t(kW) * kH; ++i) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    ASSERT_TRUE(stbi_write_png((dir + "/" + name).c_str(), kW, kH, 3, rgb.data(), kW * 3));
}

// A translucent menu pixel over the game: the window shows the straight-alpha blend (within SDL's
// rounding).
void expect_blend(const std::vector<uint32_t> &shown, const Window &w, const uint32_t *menu, int mw, int mh, int x,
                  int y)
{
    const uint32_t m = menu[size_t(y * mh / kH) * size_t(mw) + size_t(x * mw / kW)];
    const uint32_t g = w.picture[size_t(y * 480 / kH) * 640 + size_t(x * 640 / kW)];
    const uint32_t a = m >> 24;
    const uint32_t s = shown[size_t(y) * kW + size_t(x)];
    for (int sh = 0; sh < 24; sh += 8) {
        const int want = int((((m >> sh) & 0xFF) * a + ((g >> sh) & 0xFF) * (255 - a)) / 255);
        EXPECT_NEAR(int((s >> sh) & 0xFF), want, 3) << "pixel " << x << "," << y << " channel " << sh;
    }
}

void count_frame()
{
    psx_rewind_note_frame();
    guest_machine_vblank();
}

TEST(MenuComposite, MenusOverTheSampleInAWindow)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    psx_rewind_reset();
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(15);
    ASSERT_EQ(psx_rewind_configure(memory_get_bios_checksum(), 0x80010000u), 1);
    // Two seconds of the sample, a snapshot every 15 frames taken at the machine's own interrupt
    // checks, for the rewind panel.
    gpu_set_vblank_callback(count_frame);
    ASSERT_EQ(guest_machine_run(120), GuestRunEnd::frame_limit);
    gpu_set_vblank_callback(guest_machine_vblank);
    ASSERT_GE(psx_rewind_snap_count(), 6);

    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    Window w;
    w.win = SDL_CreateWindow("menus", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kW, kH, SDL_WINDOW_SHOWN);
    ASSERT_NE(w.win, nullptr) << SDL_GetError();
    w.r = SDL_CreateRenderer(w.win, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(w.r, nullptr) << SDL_GetError();
    take_game_picture(w);
    psx_shortcut_menu_init((std::string(VM_TEST_BINARY_DIR) + "/../../app/assets/menu").c_str());
    ASSERT_EQ(psx_ui_ready(), 1);

    save_shot(present(w), "sample.png");

    static const ShortcutMenuRow rows[] = {
        {"Quick save", nullptr, 10, 1}, {"Quick load", nullptr, 11, 1}, {"Save states", "F7", 12, 1},
        {"Fast forward", "OFF", 13, 1}, {"Volume", "100", 14, 1},       {"Quit", nullptr, 15, 1},
    };
    psx_shortcut_menu_set_rows(rows, 6);
    psx_shortcut_menu_set_page(1);
    psx_shortcut_menu_set_title("GAME");
    psx_shortcut_menu_set_page_tag("SAMPLE");
    psx_shortcut_menu_set_game_badge("Velmorath Sample", "VELM-00001");
    psx_shortcut_menu_set_hint("ENTER SELECT   ESC CLOSE");
    psx_shortcut_menu_set_open(1);
    std::vector<uint32_t> shown = present(w);
    save_shot(shown, "shortcut_menu_over_sample.png");
    const uint32_t *menu = nullptr;
    int mw = 0, mh = 0;
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&menu, &mw, &mh), 1);
    EXPECT_EQ(mw, kW) << "the presenter's size reached the menu";
    EXPECT_EQ(mh, kH);
    for (auto [x, y] : {std::pair{kW - 5, kH - 5}, std::pair{640, 700}, std::pair{5, 360}})
        expect_blend(shown, w, menu, mw, mh, x, y);
    psx_shortcut_menu_set_open(0);

    savestate_menu_reset();
    psx_savestate_menu_set_state(1, 0);
    shown = present(w);
    save_shot(shown, "savestate_menu_over_sample.png");
    ASSERT_EQ(psx_savestate_menu_overlay_image(&menu, &mw, &mh), 1);
    expect_blend(shown, w, menu, mw, mh, kW - 3, 60);
    psx_savestate_menu_set_state(0, 0);

    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_move(-2);
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(1400);
    present(w); // the panel follows the viewport one frame later
    save_shot(present(w), "rewind_panel_over_sample.png");
    psx_rewind_cancel();
    psx_rewind_shutdown();

    SDL_DestroyRenderer(w.r);
    SDL_DestroyWindow(w.win);
    SDL_Quit();
}

} // namespace
