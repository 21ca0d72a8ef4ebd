// The local mouse policy driven by synthetic SDL events with the host's services replaced: capture
// on a click, Escape releasing, stale motion cancelling, persistent capture, the hold control and
// its disabling when bound, the installation rules and the checks on what the mod returns.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "input/keybinds.h"
#include "input/local_mouse.h"

namespace {

constexpr uint64_t kMs = 1000000;

// The host's state as the policy sees it through the services. Starting the clock at 1000 ms
// leaves room to stamp an event in the past without the unsigned subtraction wrapping.
struct Fake {
    uint64_t now = 1000 * kMs;
    bool focused = true;
    bool capture_ok = true;
    bool captured = false;
    uint32_t buttons = 0;
    bool alt = false;
    std::vector<std::string> notices;
} g_fake;

// What the mod was told, what its sample callback hands back and how it answers when asked for
// permission. They are globals because the callbacks are plain function pointers and cannot
// capture.
std::vector<PSXModMouseEvent> g_events;
PSXModMouseStick g_stick = {16, 1, 200, 40};
int g_allowed = 1;

const LocalMouseServices kFake = {
    nullptr,
    [](void *, SDL_Window *, bool on) {
        // The fake can refuse to switch capture on, but a release still succeeds.
        if (on && !g_fake.capture_ok)
            return false;
        g_fake.captured = on;
        return true;
    },
    [](void *, uint32_t key) { psx_keybinds_suppress_control(1, key); },
    [](void *, const char *text) { g_fake.notices.push_back(text); },
    [](void *) { return g_fake.now; },
    [](void *, SDL_Window *) { return g_fake.focused; },
    [](void *) { return g_fake.buttons; },
    [](void *) { return g_fake.alt; },
};

PSXModMousePolicy policy(uint32_t hold_mode)
{
    return PSXModMousePolicy{32, hold_mode, [](uint32_t) { return g_allowed; },
                             [](const PSXModMouseEvent *e) { g_events.push_back(*e); },
                             [](uint64_t, PSXModMouseStick *s) { *s = g_stick; }};
}

// Events stamped with the fake clock (SDL stamps are milliseconds).
SDL_Event button(bool down, uint8_t which, uint64_t at)
{
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    // SDL stamps are 32-bit milliseconds, so the division drops anything finer. The tests move the
    // clock in whole milliseconds, which lets a stamp convert back exactly: 1005 ms gives
    // 1005000000 ns.
    e.button.timestamp = uint32_t(at / kMs);
    e.button.button = which;
    return e;
}
SDL_Event key(bool down, SDL_Scancode sc, uint64_t at)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.timestamp = uint32_t(at / kMs);
    e.key.keysym.scancode = sc;
    return e;
}
SDL_Event motion(int dx, int dy, uint64_t at)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.timestamp = uint32_t(at / kMs);
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    return e;
}

// The policy, its services and the keybinds are process-wide, so they are put back before and
// after each test. Two tests also call SetUp and TearDown by hand for each row, so both must bear
// being run repeatedly.
class LocalMouse : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_fake = Fake{};
        g_events.clear();
        g_stick = {16, 1, 200, 40};
        g_allowed = 1;
        psx_keybinds_reset();
        psx_local_mouse_clear();
        psx_local_mouse_set_services(&kFake);
    }
    void TearDown() override
    {
        // The policy goes first, while the fake is still in place, so anything that clearing asks
        // of the host reaches the fake.
        psx_local_mouse_clear();
        psx_local_mouse_set_services(nullptr);
        psx_keybinds_reset();
    }
    // A frame: the host begins, then port 0's analog pad (nothing pressed) is sampled.
    static std::pair<uint8_t, uint8_t> frame(uint16_t buttons = 0xFFFF)
    {
        psx_local_mouse_begin(nullptr, true);
        // 0x80 stands for the pad's own centred stick. The call overwrites it when the policy
        // supplies a stick, so getting 0x80 back means the mouse is not steering.
        uint8_t rx = 0x80, ry = 0x80;
        psx_local_mouse_pad(true, true, buttons, &rx, &ry);
        return {rx, ry};
    }
    // True means the policy has eaten the event; false lets it go on to the host.
    static bool ev(const SDL_Event &e) { return psx_local_mouse_event(&e); }
    // As these tests use the kinds, 0 is the end of a capture, 1 its start, 2 motion, 3 the start
    // of a hold and 4 its end.
    static std::vector<uint32_t> kinds()
    {
        std::vector<uint32_t> k;
        for (const PSXModMouseEvent &e : g_events)
            k.push_back(e.kind);
        return k;
    }
    static void install(uint32_t hold_mode = 0)
    {
        const PSXModMousePolicy p = policy(hold_mode);
        ASSERT_EQ(psx_mod_set_local_mouse_policy(&p), 1);
        // One frame gives the policy a begin and a pad sample before the test's first event.
        // Whatever it reports on the way is dropped, so a test counts from its own input.
        frame();
        g_events.clear();
    }
    static void click_and_capture()
    {
        ASSERT_TRUE(ev(button(true, SDL_BUTTON_LEFT, g_fake.now)));
        ASSERT_TRUE(g_fake.captured);
        // The click event does not change the polled button mask, so it is set by hand. A test
        // that goes on after the release clears it again to keep the two in step.
        g_fake.buttons = SDL_BUTTON_LMASK;
    }
};

TEST_F(LocalMouse, InstallRules)
{
    PSXModMousePolicy bad = policy(3);
    PSXModMousePolicy small = policy(0);
    small.struct_size = 24;
    PSXModMousePolicy no_sample = policy(0);
    no_sample.sample = nullptr;
    // Hold mode 3 is rejected although its struct_size is the expected 32, so the sizes in the
    // message are not the cause there. A null policy has no size to read and reports 0.
    struct Row {
        const char *what;
        const PSXModMousePolicy *p;
        const char *message;
    } rows[] = {
        {"hold mode 3", &bad, "(null/invalid, struct_size 32 expected 32, or one is already registered)"},
        {"size 24", &small, "struct_size 24 expected 32"},
        {"no sample", &no_sample, "struct_size 32 expected 32"},
        {"null", nullptr, "struct_size 0 expected 32"},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_mod_set_local_mouse_policy(r.p), 0) << r.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("velmorath: local mouse policy rejected ")), std::string::npos) << r.what;
        EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
    }
    EXPECT_EQ(psx_local_mouse_installed(), 0);
    EXPECT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 0) << "no policy";
    const PSXModMousePolicy ok = policy(0);
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&ok), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&ok), 0) << "a second one";
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(psx_mod_set_local_mouse_persistent_capture(2), 0);
    psx_local_mouse_clear();
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&ok), 1) << "again after clear";
}

TEST_F(LocalMouse, ClickCapturesMotionReachesTheModAndItsStickTheRightStick)
{
    install();
    click_and_capture();
    EXPECT_TRUE(psx_keybinds_control_suppressed(1, 513)) << "the click does not press a keybind";
    g_fake.now += 5 * kMs;
    // Motion is handed to the mod but not eaten, unlike the click and its release.
    EXPECT_FALSE(ev(motion(7, -3, g_fake.now)));
    ASSERT_EQ(kinds(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(g_events[1].dx, 7.0);
    EXPECT_EQ(g_events[1].dy, -3.0);
    EXPECT_EQ(g_events[1].time, g_fake.now);
    EXPECT_EQ(frame(), std::make_pair(uint8_t(200), uint8_t(40)));
    // Without persistent capture, the release ends it and the click's release is consumed.
    g_fake.now += 5 * kMs;
    EXPECT_TRUE(ev(button(false, SDL_BUTTON_LEFT, g_fake.now)));
    g_fake.buttons = 0;
    EXPECT_FALSE(g_fake.captured);
    EXPECT_EQ(kinds().back(), 0u);
    EXPECT_EQ(frame(), std::make_pair(uint8_t(0x80), uint8_t(0x80))) << "the pad's own stick again";
}

TEST_F(LocalMouse, WhenTheMouseMayNotActAClickPassesThrough)
{
    // Pad words are active low: 0xFFF7 is 0xFFFF with the Start bit 0x0008 cleared.
    struct Row {
        const char *what;
        bool focused;
        uint16_t buttons;
        int allowed;
    } rows[] = {{"no keyboard focus", false, 0xFFFF, 1}, {"Start held", true, 0xFFF7, 1}, {"mod refuses", true, 0xFFFF, 0}};
    for (const Row &r : rows) {
        SetUp();
        install();
        g_fake.focused = r.focused;
        g_allowed = r.allowed;
        // This frame comes after the row's settings, so the policy meets them before the click.
        frame(r.buttons);
        EXPECT_FALSE(ev(button(true, SDL_BUTTON_LEFT, g_fake.now))) << r.what;
        EXPECT_FALSE(g_fake.captured) << r.what;
        for (uint32_t k : kinds())
            EXPECT_NE(k, 1u) << r.what;
        TearDown();
    }
}

TEST_F(LocalMouse, PersistentCaptureOutlivesTheRelease)
{
    install();
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 1);
    click_and_capture();
    g_fake.now += 5 * kMs;
    EXPECT_TRUE(ev(button(false, SDL_BUTTON_LEFT, g_fake.now)));
    g_fake.buttons = 0;
    EXPECT_TRUE(g_fake.captured);
    g_fake.now += 5 * kMs;
    ev(motion(1, 1, g_fake.now));
    EXPECT_EQ(kinds().back(), 2u);
}

TEST_F(LocalMouse, EscapeReleasesTheMouseAndNeverReachesTheKeybinds)
{
    install();
    psx_keybinds_set_button(1, 14, SDL_SCANCODE_ESCAPE); // Start on Escape
    click_and_capture();
    EXPECT_TRUE(ev(key(true, SDL_SCANCODE_ESCAPE, g_fake.now)));
    EXPECT_FALSE(g_fake.captured);
    EXPECT_EQ(kinds().back(), 0u);
    uint8_t keys[512] = {};
    keys[SDL_SCANCODE_ESCAPE] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1) & 0x0008, 0x0008) << "Start not pressed while Escape is held";
    EXPECT_TRUE(ev(key(false, SDL_SCANCODE_ESCAPE, g_fake.now))) << "its release is eaten too";
    EXPECT_FALSE(psx_keybinds_control_suppressed(1, SDL_SCANCODE_ESCAPE));
    // keys still shows Escape held, so it was the key-up event that ended the suppression. The
    // same array now counts as a new press and clears the Start bit.
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1) & 0x0008, 0) << "a later press reaches the binds";
}

TEST_F(LocalMouse, StaleOrBrokenInputCancels)
{
    struct Row {
        const char *what;
        uint64_t motion_age; // motion stamped this long before now (ns)
        PSXModMouseStick stick;
        bool cancelled;
    } rows[] = {
        {"motion 300 ms old", 300 * kMs, {16, 1, 10, 10}, true},
        {"motion 100 ms old", 100 * kMs, {16, 1, 10, 10}, false},
        {"stick x 256", 0, {16, 1, 256, 10}, true},
        {"stick size 12", 0, {12, 1, 10, 10}, true},
        {"stick active 2", 0, {16, 2, 10, 10}, true},
    };
    for (const Row &r : rows) {
        SetUp();
        install();
        click_and_capture();
        g_stick = r.stick;
        g_events.clear();
        // Four frames of 100 ms take the clock from 1000 to 1400 ms. Motion 300 ms old is then
        // stamped 1100, later than the click at 1000, so its age alone cancels. The rows with a
        // broken stick send no motion and cancel during these frames.
        for (int f = 0; f < 4; ++f) {
            g_fake.now += 100 * kMs;
            frame();
        }
        if (r.motion_age)
            ev(motion(3, 4, g_fake.now - r.motion_age));
        bool cancel = false;
        for (uint32_t k : kinds())
            cancel = cancel || k == 0;
        EXPECT_EQ(!g_fake.captured, r.cancelled) << r.what;
        EXPECT_EQ(cancel, r.cancelled) << r.what;
        TearDown();
    }
}

TEST_F(LocalMouse, HoldControlAndItsDisablingWhenBound)
{
    install(2);
    click_and_capture();
    g_fake.now += 5 * kMs;
    ev(key(true, SDL_SCANCODE_LALT, g_fake.now));
    g_fake.alt = true;
    EXPECT_EQ(kinds().back(), 3u) << "hold began";
    g_fake.now += 5 * kMs;
    ev(key(false, SDL_SCANCODE_LALT, g_fake.now));
    g_fake.alt = false;
    EXPECT_EQ(kinds().back(), 4u) << "hold ended";
    // The end of a hold carries 0 as its time, unlike motion, which carries the time of its event.
    EXPECT_EQ(g_events.back().time, 0u);

    psx_keybinds_set_button(1, 4, SDL_SCANCODE_LALT); // Cross on Left Alt
    g_events.clear();
    frame();
    // Both frames see the same clash, but the notice comes once.
    frame();
    EXPECT_EQ(g_fake.notices, (std::vector<std::string>{"Mouse hold disabled: control is bound to P1"}));
    g_fake.now += 5 * kMs;
    ev(key(true, SDL_SCANCODE_LALT, g_fake.now));
    for (uint32_t k : kinds())
        EXPECT_NE(k, 3u) << "no hold while Left Alt is bound";
    EXPECT_TRUE(g_fake.captured) << "the capture itself stays";
}

TEST_F(LocalMouse, FailedCaptureLeavesNativeControlsWithOneNotice)
{
    install();
    g_fake.capture_ok = false;
    for (int i = 0; i < 2; ++i) {
        g_fake.now += 10 * kMs;
        // The press and its release are eaten even though the capture failed, and two failed
        // attempts may give just one notice.
        EXPECT_TRUE(ev(button(true, SDL_BUTTON_LEFT, g_fake.now)));
        EXPECT_TRUE(ev(button(false, SDL_BUTTON_LEFT, g_fake.now)));
    }
    EXPECT_FALSE(g_fake.captured);
    EXPECT_EQ(g_fake.notices, (std::vector<std::string>{"Mouse capture failed; native controls remain active"}));
}

TEST_F(LocalMouse, WithoutAPolicyOnlySuppressedKeysAreEaten)
{
    psx_keybinds_suppress_control(1, SDL_SCANCODE_X);
    EXPECT_TRUE(ev(key(true, SDL_SCANCODE_X, 0)));
    EXPECT_TRUE(ev(key(false, SDL_SCANCODE_X, 0)));
    // The key-up event was eaten and also lifted the suppression, so this press goes on to the
    // host.
    EXPECT_FALSE(ev(key(true, SDL_SCANCODE_X, 0))) << "released, so no longer suppressed";
    EXPECT_FALSE(ev(button(true, SDL_BUTTON_LEFT, 0)));
    EXPECT_FALSE(g_fake.captured);
}

} // namespace
