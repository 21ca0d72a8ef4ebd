// The game window as a first start opens it, on a real 1280x960 X server with and without a window
// manager (CTest runs this program under with_xvfb.sh alone and under openbox): created at the initial
// size the display gives, then switched to each window mode, the window must lie wholly on the
// screen (borderless and exclusive: exactly the screen). Checked twice, independently of SDL's own
// record: the X server's geometry through xwininfo, and a picture of the root window taken with
// ImageMagick's import, where the window's colour must fill exactly the expected rectangle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/runtime/config/scratch_util.h"

// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <SDL.h>
#include <SDL_syswm.h>

#include <GL/gl.h>

#include "host/host_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 960;

using cfgtest::command_output;

int field(const std::string &text, const char *name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? -99999 : std::atoi(text.c_str() + at + std::strlen(name));
}

struct Rect {
    int x, y, w, h;
};

// The longest a window manager may take to place the window: a safety limit against a hang only.
constexpr Uint32 kPlaceLimitMs = 30000;

// The window's colour, a colour no decoration uses, on every pixel of the drawable; the events it
// brought are taken.
void paint(SDL_Window *win)
{
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(win, &dw, &dh);
    glViewport(0, 0, dw, dh);
    glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(win);
    SDL_PumpEvents();
}

class WindowPlacement : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
};

TEST_P(WindowPlacement, WholePictureOnTheScreen)
{
    const int mode = GetParam();
    const bool wm = std::getenv("VM_WINDOW_MANAGER") != nullptr;
    const std::string tag = std::string(wm ? "openbox" : "nowm") + "_mode" + std::to_string(mode);

    // As the program's start-up creates it: an OpenGL window at the initial size, placed by SDL.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    int w = 0, h = 0;
    clamp_window_aspect(&w, &h, 4, 3);
    SDL_Window *win = SDL_CreateWindow("velmorath placement", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                       SDL_WINDOW_RESIZABLE | SDL_WINDOW_OPENGL);
    ASSERT_NE(win, nullptr) << SDL_GetError();
    host_window_set(win);
    ASSERT_EQ(psx_window_fullscreen_set(win, host_window_fullscreen(), mode), 0) << SDL_GetError();
    SDL_GLContext ctx = SDL_GL_CreateContext(win);
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(win, &info));
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(info.info.x11.window));
    const char *dir_env = std::getenv("VM_PRESENTATION_SHOTS");
    const fs::path dir = dir_env ? fs::path(dir_env) : fs::path(VM_TEST_BINARY_DIR) / "window_shots";
    fs::create_directories(dir);
    const fs::path shot = dir / ("window_" + tag + ".png");

    // A window manager maps, moves and fills the screen with the window in its own time: the window is
    // painted and looked at until the X server holds it where the mode puts it and the root window's
    // picture shows its colour over exactly that rectangle (or the safety limit passes).
    const auto placed = [&](const Rect &r) {
        if (mode != 0)
            return r.x == 0 && r.y == 0 && r.w == kScreenW && r.h == kScreenH;
        return r.w == w && r.h == h && r.x >= 0 && r.y >= 0 && r.x + r.w <= kScreenW && r.y + r.h <= kScreenH;
    };
    Rect x11{}, pic{};
    std::string trim;
    const Uint32 start = SDL_GetTicks();
    for (;;) {
        paint(win);
        const std::string xw = command_output(std::string("xwininfo -id ") + id);
        x11 = Rect{field(xw, "Absolute upper-left X:"), field(xw, "Absolute upper-left Y:"), field(xw, "Width:"),
                   field(xw, "Height:")};
        ASSERT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
        // The window's colour alone, framed in black so that a full-screen picture still trims.
        trim = command_output("convert '" + shot.string() +
                              "' -fill black +opaque '#ff00ff' -bordercolor black -border 1 -trim -format "
                              "'%w %h %X %Y' info:");
        pic = Rect{};
        const bool read = std::sscanf(trim.c_str(), "%d %d %d %d", &pic.w, &pic.h, &pic.x, &pic.y) == 4;
        pic.x -= 1;
        pic.y -= 1;
        const bool shown = read && pic.x == x11.x && pic.y == x11.y && pic.w == x11.w && pic.h == x11.h;
        if ((placed(x11) && shown) || SDL_GetTicks() - start > kPlaceLimitMs)
            break;
    }

    if (mode == 0) {
        EXPECT_EQ(x11.w, w) << tag;
        EXPECT_EQ(x11.h, h) << tag;
    } else {
        EXPECT_EQ(x11.x, 0) << tag;
        EXPECT_EQ(x11.y, 0) << tag;
        EXPECT_EQ(x11.w, kScreenW) << tag;
        EXPECT_EQ(x11.h, kScreenH) << tag;
    }
    EXPECT_GE(x11.x, 0) << tag;
    EXPECT_GE(x11.y, 0) << tag;
    EXPECT_LE(x11.x + x11.w, kScreenW) << tag;
    EXPECT_LE(x11.y + x11.h, kScreenH) << tag;
    // The picture on the screen is the whole window.
    EXPECT_EQ(pic.x, x11.x) << tag << ": " << trim;
    EXPECT_EQ(pic.y, x11.y) << tag << ": " << trim;
    EXPECT_EQ(pic.w, x11.w) << tag << ": " << trim;
    EXPECT_EQ(pic.h, x11.h) << tag << ": " << trim;

    SDL_GL_DeleteContext(ctx);
    host_window_set(nullptr);
    SDL_DestroyWindow(win);
    SDL_PumpEvents();
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowPlacement, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == 0 ? "Windowed" : i.param == 1 ? "Borderless" : "Exclusive");
                         });

} // namespace
