// The local mouse for real, run by CTest under with_xvfb.sh: an SDL window on the virtual X server, a
// mouse policy that turns the motion it is given into player 1's right stick, and xdotool moving the
// real X pointer. The host's own pieces do the rest (SDL's relative mode, the event routing, the
// per-frame pad sampling into the pad model), and the stick is read back the way a game reads it,
// by polling the analog pad through SIO0's registers. Time is a clock the test drives: every host
// frame is 16 ms after the one before and the events it takes are stamped with its time, so a
// loaded machine that stalls between two frames (an xdotool run, a busy core) never looks to the
// policy like a stale event or a gap between frames. Every wait is bounded.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/machine.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "sio_transfer.h"

extern char **environ;

namespace {

SDL_Window *g_window;
double g_sum_x, g_sum_y;
bool g_captured;

PSXModMousePolicy stick_policy()
{
    return PSXModMousePolicy{
        32, 0, [](uint32_t) { return 1; },
        [](const PSXModMouseEvent *e) {
            if (e->kind == 1 || e->kind == 0)
                g_sum_x = g_sum_y = 0;
            g_captured = e->kind == 1 || (g_captured && e->kind != 0);
            if (e->kind == 2) {
                g_sum_x += e->dx;
                g_sum_y += e->dy;
            }
        },
        [](uint64_t, PSXModMouseStick *s) {
            s->active = 1;
            s->x = uint32_t(std::clamp(128.0 + g_sum_x, 0.0, 255.0));
            s->y = uint32_t(std::clamp(128.0 + g_sum_y, 0.0, 255.0));
        }};
}

int host_no() { return 0; }
SDL_Window *host_window() { return g_window; }
const InputHostQueries kHost = {host_no, host_window, host_no, host_no, host_no};

bool xdotool(const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"xdotool"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The driven clock (nanoseconds) and the host's services with it: the others do what the host's
// SDL defaults do.
uint64_t g_now = 1000000000ull;
const LocalMouseServices kDrivenServices = {
    nullptr,
    [](void *, SDL_Window *window, bool on) {
        if (!window)
            return !on;
        return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
    },
    [](void *, uint32_t key) { psx_keybinds_suppress_control(1, key); },
    [](void *, const char *) {},
    [](void *) { return g_now; },
    [](void *, SDL_Window *window) {
        return window && SDL_GetKeyboardFocus() == window &&
               !(SDL_GetWindowFlags(window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
    },
    [](void *) { return uint32_t(SDL_GetGlobalMouseState(nullptr, nullptr)); },
    [](void *) {
        int n = 0;
        const uint8_t *keys = SDL_GetKeyboardState(&n);
        return keys && n > SDL_SCANCODE_LALT && keys[SDL_SCANCODE_LALT] != 0;
    }};

// One host frame, 16 ms after the last: the events (stamped with the frame's time), the frame
// start, the pads sampled into the pad model.
void host_frame()
{
    g_now += 16000000ull;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        e.common.timestamp = uint32_t(g_now / 1000000ull);
        psx_local_mouse_event(&e);
    }
    psx_local_mouse_begin(g_window, true);
    sample_pad_into_sio(-1);
}

// Player 1's right stick as a game polling the analog pad reads it.
std::pair<int, int> polled_right_stick()
{
    const auto r = inputtest::sio_transfer({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    if (r[1].rx != 0x73)
        return {-1, -1};
    return {r[5].rx, r[6].rx};
}

// Runs host frames for up to ms until done() holds.
template <typename Fn> bool frames_until(int ms, Fn done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        host_frame();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return false;
}

TEST(LocalMouseXvfb, XdotoolMotionSteersTheRightStickTheGamePolls)
{
    // SDL drops a click that comes within 10 ms of the window's focus event (a click that focused it);
    // the window here is focused before the click however soon the click comes.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    machine_assemble();
    sio_init();
    input_config_reset();
    input_set_host_queries(&kHost);
    psx_local_mouse_set_services(&kDrivenServices);
    PlayerInput &p1 = input_players()[0];
    p1.source = kSourceKeyboard;
    p1.pad_mode = kPadModeAnalog;
    refresh_player_devices();

    g_window = SDL_CreateWindow("mouse", 100, 100, 320, 240, SDL_WINDOW_SHOWN);
    ASSERT_NE(g_window, nullptr) << SDL_GetError();
    SDL_RaiseWindow(g_window);
    SDL_SetWindowInputFocus(g_window);
    ASSERT_TRUE(frames_until(30000, [] { return SDL_GetKeyboardFocus() == g_window; })) << "no keyboard focus";
    const PSXModMousePolicy policy = stick_policy();
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&policy), 1);
    host_frame();
    EXPECT_EQ(polled_right_stick(), std::make_pair(0x80, 0x80)) << "before any click";

    // The click in the window captures the mouse; the pointer's motion then reaches the stick.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "260", "220"}));
    // SDL has taken the pointer's arrival in the window (160, 120 inside it) before the click.
    ASSERT_TRUE(frames_until(30000, [] {
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        return SDL_GetMouseFocus() == g_window && x == 160 && y == 120;
    })) << "the pointer did not arrive in the window";
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(frames_until(30000, [] { return g_captured; })) << "the click did not capture";
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(xdotool({"mousemove_relative", "--", "10", "-6"}));
        host_frame();
    }
    std::pair<int, int> stick;
    EXPECT_TRUE(frames_until(30000, [&] {
        stick = polled_right_stick();
        return stick.first > 0x80 + 20 && stick.second < 0x80 - 12;
    })) << "stick " << stick.first << ", " << stick.second << " after moving right and up";
    EXPECT_GT(stick.first, 0x80);
    EXPECT_LT(stick.second, 0x80);

    // Escape gives the mouse back; the stick is the pad's own again.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(frames_until(30000, [] { return !g_captured; })) << "Escape did not release";
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    host_frame();
    EXPECT_EQ(polled_right_stick(), std::make_pair(0x80, 0x80));
    xdotool({"mouseup", "1"});

    psx_local_mouse_clear();
    psx_local_mouse_set_services(nullptr);
    SDL_DestroyWindow(g_window);
    SDL_Quit();
}

} // namespace
