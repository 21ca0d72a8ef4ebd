// Developer toggle keys: each key's action on the display values and its report text, the status
// line, the debug server's key numbers, the PSX_DEBUG_TOGGLES switch, and the event filter (no
// modifiers, no repeats, never a key a keyboard player has bound).
#include "host/debug_toggles.h"

#include <SDL.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/host_video.h"
#include "input/keybinds.h"
#include "render/gl/gl_renderer.h"

namespace {

// Each test drives the toggle keys through their public calls, then compares the report text with
// the values held by the display state and the renderers. Those values are process-wide, so SetUp
// returns them to known starting points before each test, and a first press of an on/off key
// therefore reads "on". Keys enter either directly as key codes, as debug server numbers, or as
// SDL events that pass the filter first.
class DebugToggles : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_DEBUG_TOGGLES");
        // The switch is read on first use after this reset, so the variable has to be unset by the
        // time a test first asks for it.
        debug_toggles_reset();
        host_video_reset();
        psx_keybinds_reset();
        gr_set_backend(0);
        gpu_init();
        gl_renderer_set_wide_fast(1); // the renderer's own start value
    }
    void TearDown() override { unsetenv("PSX_DEBUG_TOGGLES"); }
    static std::string press(int key)
    {
        char text[256] = "";
        // EXPECT is used because gtest's ASSERT macros need a function returning void, and this
        // one returns the report text. A result of 1 means the key was taken, even when its action
        // changes nothing.
        EXPECT_EQ(debug_toggle_key(key, text, sizeof text), 1) << key;
        return text;
    }
    static SDL_Event key_event(SDL_Keycode sym, SDL_Scancode sc, uint16_t mod = 0, uint8_t repeat = 0)
    {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        // Toggles are looked up by key code but player bindings are stored by scancode, so a test
        // passes both for the same key.
        e.key.keysym.scancode = sc;
        e.key.keysym.mod = mod;
        e.key.repeat = repeat;
        return e;
    }
};

TEST_F(DebugToggles, OnOffKeysFlipTheirDisplayValues)
{
    HostVideoState &v = host_video_state();
    EXPECT_EQ(press('7'), "Geometry correction (sub-pixel): on");
    EXPECT_EQ(v.video_geometry_correction, 1);
    EXPECT_EQ(press('8'), "Perspective texturing: on");
    EXPECT_EQ(gpu_texture_correction_enabled(), 1);
    EXPECT_EQ(press('8'), "Perspective texturing: off");
    EXPECT_EQ(gpu_texture_correction_enabled(), 0);
    EXPECT_EQ(press('9'), "PGXP depth buffer: on");
    EXPECT_EQ(press(SDLK_F10), "PGXP perspective colour: on");
    EXPECT_EQ(press(SDLK_F12), "PGXP CPU mode: on");
    EXPECT_EQ(v.video_pgxp_cpu_mode, 1);
}

// Key 4 flips frame generation in the renderer and the display setting follows; without the render
// thread it says the switch is inert, and the status line says the same.
TEST_F(DebugToggles, FrameGenerationKeyFlipsIt)
{
    HostVideoState &v = host_video_state();
    // The renderer's value is put at 0 first, since the first press has to switch it on for the
    // texts below to hold.
    gl_renderer_set_frame_generation(0);
    EXPECT_NE(press('0').find(" fg off "), std::string::npos);
    EXPECT_EQ(press('4'), "Frame generation: on (inert: render thread off)");
    EXPECT_EQ(gl_renderer_frame_generation(), 1);
    EXPECT_EQ(v.frame_generation, 1);
    EXPECT_NE(press('0').find(" fg on(inert:no render thread) "), std::string::npos);
    EXPECT_EQ(press('4'), "Frame generation: off");
    EXPECT_EQ(gl_renderer_frame_generation(), 0);
    EXPECT_EQ(v.frame_generation, 0);
}

TEST_F(DebugToggles, MirrorKeyFlipsTheRenderersMode)
{
    // The renderer starts in the fast mode, so the first press leaves it.
    EXPECT_EQ(press('6'), "Native-wide mirror: full mirror");
    EXPECT_EQ(gl_renderer_get_wide_fast(), 0);
    EXPECT_EQ(press('6'), "Native-wide mirror: centre splice (fast)");
    EXPECT_EQ(gl_renderer_get_wide_fast(), 1);
    // Changing the mode behind the key's back shows that a press flips the renderer's current
    // value. Two presses have come back to fast, so a count kept by the key would now say full
    // mirror.
    gl_renderer_set_wide_fast(0); // as a game.toml with nw_full_mirror leaves it
    EXPECT_EQ(press('6'), "Native-wide mirror: centre splice (fast)");
    EXPECT_EQ(gl_renderer_get_wide_fast(), 1);
}

TEST_F(DebugToggles, CyclingKeysWrap)
{
    // Starting at the last filter, 3, makes the first press wrap to 0 and the second give 1, in
    // the display setting and the renderer alike.
    host_video_state().video_texfilter = 3;
    EXPECT_EQ(press('5'), "Texture filter: nearest") << "from xbr back to nearest";
    EXPECT_EQ(gr_texture_filter(), 0);
    EXPECT_EQ(press('5'), "Texture filter: bilinear");
    EXPECT_EQ(host_video_state().video_texfilter, 1);
    EXPECT_EQ(gr_texture_filter(), 1) << "the software renderer filters";
    EXPECT_EQ(press(SDLK_F11), "PGXP seam expansion: fine (1 output px)");
    EXPECT_EQ(press(SDLK_F11), "PGXP seam expansion: wide (0.5 native px)");
    EXPECT_EQ(press(SDLK_F11), "PGXP seam expansion: off");
}

TEST_F(DebugToggles, WidescreenTwiceReturnsTo43AndKeepsNativeWide)
{
    HostVideoState &v = host_video_state();
    EXPECT_EQ(press('3'), "Widescreen: 16:9 native-wide (engine only)");
    EXPECT_EQ(v.video_aspect_num, 16);
    EXPECT_EQ(v.video_aspect_den, 9);
    EXPECT_EQ(press('3'), "Widescreen: off (4:3)");
    EXPECT_EQ(v.video_aspect_num, 4);
    // Only the aspect goes back to 4:3; the native-wide flag stays set, so the next press would
    // pick native-wide again.
    EXPECT_EQ(v.ws_native_wide, 1);
}

TEST_F(DebugToggles, ScaleAndDynamicResolutionWithoutLiveSteps)
{
    // No GL renderer is started here, so there is no range of scales to step through. Both keys
    // still count as handled and report why nothing moved.
    EXPECT_EQ(press('1'), "Scale: fixed at 1x (no live steps)");
    EXPECT_EQ(press('2'), "Dynamic resolution: off") << "no renderer range: it stays off";
}

TEST_F(DebugToggles, StatusLine)
{
    // The full text pins the state SetUp leaves. Later checks search for one field with a space on
    // each side, so that part of a longer field cannot match.
    EXPECT_EQ(press('0'), "scale 1x/0x dynres off ws 4:3 nw fg off tex nearest mirror splice geom off persp off "
                          "| depth off colour off seam off cpu off");
    gl_renderer_set_wide_fast(0);
    EXPECT_NE(press('0').find(" mirror full "), std::string::npos);
}

TEST_F(DebugToggles, DebugServerKeyNumbers)
{
    char text[256] = "";
    EXPECT_EQ(psx_debug_toggle_key(101, text, sizeof text), 0);
    // 47 is the character just below '0', so it falls outside the digit keys.
    EXPECT_EQ(psx_debug_toggle_key(47, text, sizeof text), 0);
    // Function keys have their own small numbers here: 98 does what SDLK_F10 does. Digits keep
    // their character codes, so 57 is '9'.
    EXPECT_EQ(psx_debug_toggle_key(98, text, sizeof text), 1);
    EXPECT_STREQ(text, "PGXP perspective colour: on");
    EXPECT_EQ(psx_debug_toggle_key(57, text, sizeof text), 1);
    EXPECT_STREQ(text, "PGXP depth buffer: on");
    EXPECT_EQ(debug_toggle_key('a', text, sizeof text), 0);
}

TEST_F(DebugToggles, SwitchReadOnce)
{
    setenv("PSX_DEBUG_TOGGLES", "0ff", 1);
    EXPECT_EQ(debug_toggles_on(), 0);
    SDL_Event e = key_event(SDLK_7, SDL_SCANCODE_7);
    EXPECT_EQ(debug_toggle_key_event(&e), 0);
    // The variable still holds "0ff" when this runs, yet the next query sees the new value: the
    // reset only forgets the old answer, and the following call reads the environment.
    debug_toggles_reset();
    setenv("PSX_DEBUG_TOGGLES", "", 1);
    EXPECT_EQ(debug_toggles_on(), 1);
}

TEST_F(DebugToggles, EventsWithModifiersRepeatsOrBoundKeysDoNothing)
{
    SDL_Event e = key_event(SDLK_7, SDL_SCANCODE_7, KMOD_LCTRL);
    EXPECT_EQ(debug_toggle_key_event(&e), 0);
    e = key_event(SDLK_7, SDL_SCANCODE_7, KMOD_NUM);
    EXPECT_EQ(debug_toggle_key_event(&e), 1) << "Num Lock is not a modifier here";
    e = key_event(SDLK_7, SDL_SCANCODE_7, 0, 1);
    EXPECT_EQ(debug_toggle_key_event(&e), 0);
    // From here the event is a plain press of 7, so the binding alone makes the filter refuse it.
    psx_keybinds_set_button_alt(3, 4, SDL_SCANCODE_7);
    e = key_event(SDLK_7, SDL_SCANCODE_7);
    EXPECT_EQ(debug_toggle_key_event(&e), 0) << "player 3 plays with 7";
    // The value starts at 0 and one accepted press makes it 1; a single refused event that toggled
    // anyway would have brought it back to 0.
    EXPECT_EQ(host_video_state().video_geometry_correction, 1) << "only the Num Lock press toggled";
}

} // namespace
