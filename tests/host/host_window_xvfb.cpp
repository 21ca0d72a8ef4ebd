// The game window's modes on a real X server (started by CTest through with_xvfb.sh, 2560x1440, no
// window manager): the initial size from the display, windowed <-> borderless <-> exclusive with
// the windowed geometry restored, the live apply's fullscreen field, debug resizing.
#include <cstdlib>

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <SDL.h>
#include <SDL_syswm.h>

#include "host/host_video.h"
#include "host/host_window.h"

namespace {

// Each case drives a fresh 800x600 SDL window at 100,80 that the fixture registers with
// host_window_set, so host calls that take no window act on it. Modes change either directly
// through psx_window_fullscreen_set and the record from host_window_fullscreen, or through
// psx_video_apply_live with a whole settings record. The outcome is then read back from SDL and
// compared exactly, so the X screen must have the size given here. SDL's video subsystem is shared
// by the suite, while the window is made and destroyed for each case.
constexpr int kScreenW = 2560;
constexpr int kScreenH = 1440;

class HostWindow : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SDL picks its video driver during SDL_Init, so this has to come first; the last argument
        // replaces a value inherited from the environment.
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override
    {
        // The host video state outlives the fixture object, so without the reset a mode or setting
        // from one case would leak into the next.
        host_video_reset();
        window_ = SDL_CreateWindow("velmorath test", 100, 80, 800, 600, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        // SDL must know the final position before a case leaves windowed mode, because that
        // geometry is what has to come back later.
        settle();
        host_window_set(window_);
    }
    void TearDown() override
    {
        // Unregister before destroying, so the host never holds a pointer to a dead window.
        // GoogleTest also runs this after a failed assertion in SetUp, when window_ may still be
        // null.
        host_window_set(nullptr);
        SDL_DestroyWindow(window_);
    }

    // Every request made has reached the X server and every event it answered with is taken by SDL:
    // with no window manager the server alone places the window, so its geometry is final then.
    void settle()
    {
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo fails unless the caller has filled in the version, and the XSync
        // would then be skipped without notice.
        SDL_VERSION(&info.version);
        // XSync comes before the pump: it waits for the server, and False leaves the received
        // events queued for SDL to take.
        if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11)
            XSync(info.info.x11.display, False);
        SDL_PumpEvents();
    }

    void expect_geometry(int x, int y, int w, int h, const char *when)
    {
        // No caller expects -1, so a query that writes nothing shows up as a failure. The values
        // are SDL's own record; after changing the window directly, call settle first.
        int gx = -1, gy = -1, gw = -1, gh = -1;
        SDL_GetWindowPosition(window_, &gx, &gy);
        SDL_GetWindowSize(window_, &gw, &gh);
        EXPECT_EQ(gx, x) << when;
        EXPECT_EQ(gy, y) << when;
        EXPECT_EQ(gw, w) << when;
        EXPECT_EQ(gh, h) << when;
    }

    SDL_Window *window_ = nullptr;
};

TEST_F(HostWindow, InitialSizeFromTheDisplay)
{
    EXPECT_EQ(psx_sdl_display_pixel_height(nullptr), kScreenH);
    EXPECT_EQ(psx_sdl_display_pixel_height(window_), kScreenH);
    const struct {
        const char *name;
        int asked, num, den, width, height;
    } rows[] = {
        // 1440 usable lines: k = 4, so 16 x 4 x 240 / 9 wide (rounded down) and 4 x 240 high. The
        // height is the width's at the aspect to the nearest line.
        {"16:9 from the display", 0, 16, 9, 1706, 960},
        {"16:9 at 480 lines", 853, 16, 9, 853, 480},
        {"4:3 from the display", 0, 4, 3, 1280, 960},
        {"small width raised to 640", 500, 4, 3, 640, 480},
        {"wide request limited by the height", 3000, 4, 3, 1920, 1440},
        {"width request kept", 1000, 16, 9, 1000, 563},
        {"zero aspect treated as 4:3", 0, 0, 0, 1280, 960},
    };
    for (const auto &row : rows) {
        // The width goes in as the request, 0 meaning none, and comes out as the result. For 3000
        // at 4:3 the height would be 2250, above 1440, so the width becomes 1440 x 4 / 3 = 1920.
        // For 1000 at 16:9 the height is 562.5, giving 563.
        int w = row.asked, h = -1;
        clamp_window_aspect(&w, &h, row.num, row.den);
        EXPECT_EQ(w, row.width) << row.name;
        EXPECT_EQ(h, row.height) << row.name;
    }
}

TEST_F(HostWindow, BorderlessAndBackRestoresTheWindow)
{
    PsxWindowFullscreen *fs = host_window_fullscreen();
    expect_geometry(100, 80, 800, 600, "created");
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 1), 0) << SDL_GetError();
    EXPECT_EQ(fs->mode, 1);
    expect_geometry(0, 0, kScreenW, kScreenH, "borderless");
    Uint32 flags = SDL_GetWindowFlags(window_);
    EXPECT_TRUE(flags & SDL_WINDOW_BORDERLESS);
    EXPECT_FALSE(flags & SDL_WINDOW_RESIZABLE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    EXPECT_EQ(fs->saved_w, 800);
    EXPECT_EQ(fs->saved_h, 600);
    // Repeating the mode must also leave the saved geometry alone: saving 2560x1440 here would
    // break the return to 800x600 below.
    EXPECT_EQ(psx_window_fullscreen_set(window_, fs, 1), 0) << "same mode: nothing to do";

    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 0), 0) << SDL_GetError();
    EXPECT_EQ(fs->mode, 0);
    expect_geometry(100, 80, 800, 600, "windowed again");
    flags = SDL_GetWindowFlags(window_);
    EXPECT_FALSE(flags & SDL_WINDOW_BORDERLESS);
    EXPECT_TRUE(flags & SDL_WINDOW_RESIZABLE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    // Modes run from 0 to 2. A mode outside them and a null window both give -1 and leave the
    // recorded mode as it was.
    EXPECT_EQ(psx_window_fullscreen_set(window_, fs, 3), -1);
    EXPECT_EQ(psx_window_fullscreen_set(nullptr, fs, 1), -1);
    EXPECT_EQ(fs->mode, 0);
}

TEST_F(HostWindow, ExclusiveAndBack)
{
    PsxWindowFullscreen *fs = host_window_fullscreen();
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 2), 0) << SDL_GetError();
    EXPECT_EQ(fs->mode, 2);
    EXPECT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // Going from one fullscreen mode to another must not save the geometry again, or the last
    // check would find the screen's size instead of 800x600.
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 1), 0) << SDL_GetError();
    EXPECT_FALSE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    expect_geometry(0, 0, kScreenW, kScreenH, "borderless after exclusive");
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 0), 0) << SDL_GetError();
    expect_geometry(100, 80, 800, 600, "windowed after exclusive and borderless");
}

TEST_F(HostWindow, FixedSizeWindowKeepsItsFlags)
{
    // The window starts resizable, so this shows that the way back restores the flag the window
    // had instead of always turning it on.
    SDL_SetWindowResizable(window_, SDL_FALSE);
    SDL_SetWindowPosition(window_, 300, 200);
    SDL_SetWindowSize(window_, 640, 480);
    settle();
    PsxWindowFullscreen *fs = host_window_fullscreen();
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 1), 0);
    ASSERT_EQ(psx_window_fullscreen_set(window_, fs, 0), 0);
    expect_geometry(300, 200, 640, 480, "windowed again");
    EXPECT_FALSE(SDL_GetWindowFlags(window_) & SDL_WINDOW_RESIZABLE);
}

TEST_F(HostWindow, LiveApplySwitchesTheGameWindow)
{
    PsxHostVideoSettings want;
    // The apply takes a complete record, so start from the current one and change a single field;
    // the other settings then stay as they are.
    psx_video_current(&want);
    EXPECT_EQ(want.fullscreen, 0);
    want.fullscreen = 1;
    EXPECT_EQ(psx_video_apply_live(&want), 0);
    PsxHostVideoSettings now;
    psx_video_current(&now);
    EXPECT_EQ(now.fullscreen, 1);
    expect_geometry(0, 0, kScreenW, kScreenH, "borderless through the menu record");
    want.fullscreen = 0;
    psx_video_apply_live(&want);
    expect_geometry(100, 80, 800, 600, "windowed through the menu record");
}

TEST_F(HostWindow, DebugResize)
{
    // Both sides are checked on their own: 63 and 16385 are refused, 64 is accepted. The order
    // matters, since the last accepted row, 1024x768, is the size read back after the loop.
    const struct {
        int w, h, result;
    } rows[] = {{63, 480, 0}, {640, 63, 0}, {16385, 480, 0}, {640, 16385, 0}, {64, 64, 1}, {1024, 768, 1}};
    for (const auto &row : rows)
        EXPECT_EQ(psx_debug_window_size(row.w, row.h), row.result) << row.w << "x" << row.h;
    settle();
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
    // Only the registration is withdrawn; the SDL window still exists, and the request must be
    // refused all the same.
    host_window_set(nullptr);
    EXPECT_EQ(psx_debug_window_size(640, 480), 0) << "no window";
    host_window_set(window_);
}

} // namespace
