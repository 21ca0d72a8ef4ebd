// host_window: window mode switching on SDL2, the initial window size and display queries. After a
// switch the window's real place is read back from the X server and corrected: SDL2 keeps the
// geometry it asked for, not what the window got, and without a window manager its fullscreen
// request moves nothing, while a manager may apply a move with the old frame's extents.
#include "host/host_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#endif

namespace {

constexpr int kMinWindowWidth = 640;
constexpr int kDebugSizeMin = 64;
constexpr int kDebugSizeMax = 16384;
// A window manager may take a few event turns to carry out a restore, move or resize.
constexpr int kSettleTurns = 10;
constexpr Uint32 kSettleTurnMs = 5;
// Rounds of read back and correction before a placement is given up (each round settles first).
constexpr int kPlaceRounds = 20;

struct WindowModule {
    SDL_Window *window;       // the game window, null until window set-up registers it
    SDL_Renderer *renderer;   // the software present path's renderer, null when none
    PsxWindowFullscreen mode; // the game window's mode record
};

WindowModule s_win = {nullptr, nullptr, {0, 0, 0, 0, 0, 0, 1, 1, 1}};

// Lets SDL take in the window system's answer to the last change before anything is read back.
void settle()
{
    for (int i = 0; i < kSettleTurns; i++) {
        SDL_PumpEvents();
        SDL_Delay(kSettleTurnMs);
    }
}

// width for aspect num:den limited to the usable width bw and the usable height bh.
int limit_to_bounds(int width, int bw, int bh, int num, int den)
{
    if (width > bw)
        width = bw;
    if (width * den / num > bh)
        width = bh * num / den;
    return width;
}

bool same_rect(const SDL_Rect &a, const SDL_Rect &b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

// The X window of an SDL window on the X11 driver; false on any other driver.
bool x11_handles(SDL_Window *window, void **display, unsigned long *xwindow)
{
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
        *display = info.info.x11.display;
        *xwindow = info.info.x11.window;
        return true;
    }
#else
    (void)window;
    (void)display;
    (void)xwindow;
#endif
    return false;
}

} // namespace

bool host_window_real_rect(SDL_Window *window, SDL_Rect *out)
{
    if (!window || !out)
        return false;
    void *dpy = nullptr;
    unsigned long xw = 0;
    if (!x11_handles(window, &dpy, &xw)) {
        SDL_GetWindowPosition(window, &out->x, &out->y);
        SDL_GetWindowSize(window, &out->w, &out->h);
        return true;
    }
#if defined(SDL_VIDEO_DRIVER_X11)
    Display *d = static_cast<Display *>(dpy);
    XSync(d, False);
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, xw, &root, &x, &y, &w, &h, &border, &depth))
        return false;
    if (!XTranslateCoordinates(d, xw, root, 0, 0, &x, &y, &child))
        return false;
    *out = SDL_Rect{x, y, int(w), int(h)};
    return true;
#else
    return false;
#endif
}

bool host_window_place(SDL_Window *window, const SDL_Rect &want)
{
    void *dpy = nullptr;
    unsigned long xw = 0;
    const bool x11 = x11_handles(window, &dpy, &xw);
    for (int round = 0; round < kPlaceRounds; round++) {
        SDL_Rect got{};
        if (!host_window_real_rect(window, &got))
            return false;
        if (same_rect(got, want))
            return true;
        if (!x11)
            return false;
#if defined(SDL_VIDEO_DRIVER_X11)
        // Straight to the X server: SDL would skip a fullscreen window and believes it is placed.
        Display *d = static_cast<Display *>(dpy);
        XMoveResizeWindow(d, xw, want.x, want.y, unsigned(want.w), unsigned(want.h));
        XSync(d, False);
#endif
        settle();
    }
    return false;
}

bool host_window_keep_on_screen(SDL_Window *window)
{
    SDL_Rect got{}, bounds{};
    int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0)
        display = 0;
    if (!host_window_real_rect(window, &got) || SDL_GetDisplayBounds(display, &bounds) != 0)
        return false;
    SDL_Rect want = got;
    // Too large: the biggest size of the same shape that fits.
    if (want.w > bounds.w || want.h > bounds.h) {
        const int64_t by_w = int64_t(bounds.w) * want.h, by_h = int64_t(bounds.h) * want.w;
        if (by_w <= by_h) {
            want.h = int(by_w / want.w);
            want.w = bounds.w;
        } else {
            want.w = int(by_h / want.h);
            want.h = bounds.h;
        }
    }
    if (want.x < bounds.x)
        want.x = bounds.x;
    if (want.y < bounds.y)
        want.y = bounds.y;
    if (want.x + want.w > bounds.x + bounds.w)
        want.x = bounds.x + bounds.w - want.w;
    if (want.y + want.h > bounds.y + bounds.h)
        want.y = bounds.y + bounds.h - want.h;
    return same_rect(want, got) || host_window_place(window, want);
}

void host_window_set(SDL_Window *window)
{
    s_win.window = window;
    s_win.mode = PsxWindowFullscreen{0, 0, 0, 0, 0, 0, 1, 1, 1};
}

SDL_Window *host_window_get() { return s_win.window; }

PsxWindowFullscreen *host_window_fullscreen() { return &s_win.mode; }

void host_window_set_sw_renderer(SDL_Renderer *renderer) { s_win.renderer = renderer; }

SDL_Renderer *host_window_sw_renderer() { return s_win.renderer; }

int psx_sdl_display_pixel_height(SDL_Window *window)
{
    int display = window ? SDL_GetWindowDisplayIndex(window) : 0;
    if (display < 0)
        display = 0;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0 && SDL_GetCurrentDisplayMode(0, &mode) != 0)
        return 0;
    // SDL2 reports X11 and KMS display modes in pixels already: the density is 1.
    return mode.h > 0 ? mode.h : 0;
}

void clamp_window_aspect(int *width, int *height, int num, int den)
{
    // A zero or negative side would divide by zero below; the display's own 4:3 stands in.
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    const int asked = *width;
    SDL_Rect bounds;
    const bool have_bounds = SDL_GetDisplayUsableBounds(0, &bounds) == 0 && bounds.w > 0;
    int w;
    if (!have_bounds) {
        w = asked > 0 ? asked : num * 480 / den;
        if (w < kMinWindowWidth)
            w = kMinWindowWidth;
    } else if (asked > 0) {
        w = asked < kMinWindowWidth ? kMinWindowWidth : asked;
        if (bounds.h > 0)
            w = limit_to_bounds(w, bounds.w, bounds.h, num, den);
    } else if (bounds.h > 0) {
        int k = bounds.h / 360;
        if (k < 3)
            k = 2;
        w = num * k * 240 / den;
        if (w < kMinWindowWidth)
            w = kMinWindowWidth;
        w = limit_to_bounds(w, bounds.w, bounds.h, num, den);
    } else {
        w = num * 480 / den;
        if (w < kMinWindowWidth)
            w = kMinWindowWidth;
    }
    *width = w;
    // To the nearest line: the width is rounded down already (480 lines at 16:9 are 853.3 wide), and a
    // height rounded down again lost the picture's last line (853 x 479).
    *height = int((int64_t(w) * den + num / 2) / num);
}

int psx_window_fullscreen_set(SDL_Window *window, PsxWindowFullscreen *fs, int mode)
{
    if (!window || !fs || mode < 0 || mode > 2)
        return -1;
    if (mode == fs->mode)
        return 0;

    if (fs->mode == 0) {
        const Uint32 flags = SDL_GetWindowFlags(window);
        fs->saved_bordered = (flags & SDL_WINDOW_BORDERLESS) ? 0 : 1;
        fs->saved_maximized = (flags & SDL_WINDOW_MAXIMIZED) ? 1 : 0;
        fs->saved_resizable = (flags & SDL_WINDOW_RESIZABLE) ? 1 : 0;
        // The windowed geometry worth keeping is the restored one, not the maximized one.
        if (fs->saved_maximized) {
            SDL_RestoreWindow(window);
            settle();
        }
        SDL_GetWindowPosition(window, &fs->saved_x, &fs->saved_y);
        SDL_GetWindowSize(window, &fs->saved_w, &fs->saved_h);
        fs->saved_cursor_visible = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE ? 1 : 0;
    }

    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect bounds;
    SDL_DisplayMode closest;
    if (mode == 1 && (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0))
        return -1;
    if (mode == 2) {
        SDL_DisplayMode desktop;
        if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0 ||
            !SDL_GetClosestDisplayMode(display, &desktop, &closest))
            return -1;
    }

    if (SDL_SetWindowFullscreen(window, 0) != 0)
        return -1;
    if (SDL_SetWindowDisplayMode(window, mode == 2 ? &closest : nullptr) != 0)
        return -1;
    SDL_RestoreWindow(window);
    settle();

    if (mode == 1) {
        SDL_SetWindowBordered(window, SDL_FALSE);
        SDL_SetWindowResizable(window, SDL_FALSE);
        SDL_SetWindowPosition(window, bounds.x, bounds.y);
        SDL_SetWindowSize(window, bounds.w, bounds.h);
        settle();
        host_window_place(window, bounds);
        fs->mode = 1;
        SDL_ShowCursor(SDL_DISABLE);
        return 0;
    }

    SDL_SetWindowBordered(window, fs->saved_bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(window, fs->saved_resizable ? SDL_TRUE : SDL_FALSE);
    if (fs->saved_w > 0 && fs->saved_h > 0)
        SDL_SetWindowSize(window, fs->saved_w, fs->saved_h);
    SDL_SetWindowPosition(window, fs->saved_x, fs->saved_y);
    if (mode == 2 && SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0)
        return -1;
    if (mode == 0 && fs->saved_maximized)
        SDL_MaximizeWindow(window);
    settle();
    if (mode == 2) {
        SDL_Rect full{};
        if (SDL_GetDisplayBounds(display, &full) == 0)
            host_window_place(window, full);
    } else {
        host_window_keep_on_screen(window);
    }
    fs->mode = mode;
    SDL_ShowCursor(mode == 0 && fs->saved_cursor_visible ? SDL_ENABLE : SDL_DISABLE);
    return 0;
}

bool psx_window_fullscreen_reapply(SDL_Window *window, const PsxWindowFullscreen *fs)
{
    if (!window || !fs)
        return false;
    settle();
    if (fs->mode == 0)
        return host_window_keep_on_screen(window);
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect bounds{};
    if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0)
        return false;
    return host_window_place(window, bounds);
}

int psx_debug_window_size(int w, int h)
{
    if (w < kDebugSizeMin || w > kDebugSizeMax || h < kDebugSizeMin || h > kDebugSizeMax || !s_win.window)
        return 0;
    SDL_SetWindowSize(s_win.window, w, h);
    return 1;
}
