// Tests of the [video], [audio] and [controller] tables of parse_runtime_block: accepted values,
// conversions, and every message.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "runtime/config/game_config_internal.h"
#include "config_test_util.h"

using namespace VelmorathV4;

// Checks the config parser by feeding it short TOML snippets and comparing what comes back. Nearly
// all tests are tables of rows: a row holds one or two key lines, the loop puts the table header
// in front, and the text goes through parse_rt when a config is expected or through rt_error when
// a message is. Messages are compared whole, except for type errors raised by the TOML library,
// where a fragment is enough. Each row is parsed from scratch and the tests share no state, so
// rows and tests can be added or reordered freely.
static RuntimeConfig parse_rt(const std::string &text)
{
    // No expected value contains "/proj", because post_shader is tested only with an empty and an
    // absolute path; a relative path in a new row would need that folder taken into account.
    return parse_runtime_block(parse_toml_text(text), "/proj");
}

// Gives the message of a parse that is expected to fail, as a string for an exact comparison; the
// parsed config itself is dropped.
static std::string rt_error(const std::string &text)
{
    // The parse is passed as a lambda so that it runs inside config_error; called directly here,
    // an exception would leave this function before there was a message to return.
    return config_error([&] { parse_rt(text); });
}

// The rows pin range ends, word-to-number mappings and conversions. Out-of-range handling differs
// by key: scanline_strength is clamped (1.5 gives 1.0, -2 gives 0.0), while bloom and supersample
// are refused outside their ranges, as the Messages test shows. An aspect ratio is stored as
// written and not reduced, so '32:18' stays 32 and 18. Some accepted words, such as 'scaled' for
// dithering and 'vsync' for vsync, do not appear in the matching error text.
TEST(VideoBlock, AcceptedValues)
{
    // Two conversions need care. supersample is kept in thousandths and rounded: 3.9999 becomes
    // 3999.9 and then 4000, where truncation would give 3999. The value 4294967297 is 2^32 + 1,
    // which leaves 1 when narrowed to 32 bits; anisotropic_filtering accepts it, so its 1..16
    // check sees the narrowed 1.
    struct Row {
        const char *text;
        // A predicate instead of an expected number, because the fields differ in type and some
        // rows look at two of them, such as aspect_num with aspect_den, or has_pgxp_tolerance with
        // its value.
        std::function<bool(const RuntimeConfig &)> check;
    } rows[] = {
        {"supersampling = 32", [](const RuntimeConfig &r) { return r.supersampling == 32; }},
        {"depth24_trailing_margin = 0", [](const RuntimeConfig &r) { return r.depth24_trailing_margin == 0; }},
        {"depth24_trailing_margin = 64", [](const RuntimeConfig &r) { return r.depth24_trailing_margin == 64; }},
        {"internal_resolution = 'native'", [](const RuntimeConfig &r) { return r.internal_resolution == 1; }},
        {"internal_resolution = '4K'", [](const RuntimeConfig &r) { return r.internal_resolution == 2160; }},
        {"internal_resolution = 'display'", [](const RuntimeConfig &r) { return r.internal_resolution == -1; }},
        {"internal_resolution = 1080", [](const RuntimeConfig &r) { return r.internal_resolution == 1080; }},
        {"internal_resolution = '1080'", [](const RuntimeConfig &r) { return r.internal_resolution == 1080; }},
        {"internal_resolution = 2", [](const RuntimeConfig &r) { return r.internal_resolution == 2; }},
        {"internal_resolution = 8640", [](const RuntimeConfig &r) { return r.internal_resolution == 8640; }},
        {"dynamic_resolution_min = '720p'", [](const RuntimeConfig &r) { return r.dynamic_resolution_min == 720; }},
        {"window_width = 640", [](const RuntimeConfig &r) { return r.window_width == 640; }},
        {"window_width = 7680", [](const RuntimeConfig &r) { return r.window_width == 7680; }},
        {"resolution_reference_lines = 120", [](const RuntimeConfig &r) { return r.resolution_reference_lines == 120; }},
        {"resolution_reference_lines = 1024", [](const RuntimeConfig &r) { return r.resolution_reference_lines == 1024; }},
        {"supersample = 1", [](const RuntimeConfig &r) { return r.supersample_milli == 1000; }},
        {"supersample = 4.0", [](const RuntimeConfig &r) { return r.supersample_milli == 4000; }},
        {"supersample = 3.9999", [](const RuntimeConfig &r) { return r.supersample_milli == 4000; }},
        {"bloom = 2", [](const RuntimeConfig &r) { return r.bloom == 2.0f; }},
        {"post_shader = ''", [](const RuntimeConfig &r) { return r.post_shader.empty(); }},
        {"post_shader = '/abs/s.glsl'", [](const RuntimeConfig &r) { return r.post_shader == "/abs/s.glsl"; }},
        {"renderer = 'opengl'", [](const RuntimeConfig &r) { return r.renderer == 1; }},
        {"renderer = 'software'", [](const RuntimeConfig &r) { return r.renderer == 0; }},
        {"texture_filtering = 'xbr'", [](const RuntimeConfig &r) { return r.texture_filtering == 3; }},
        {"texture_filtering = 'bilinear'", [](const RuntimeConfig &r) { return r.texture_filtering == 1; }},
        {"fmv_filter = 'sharp'", [](const RuntimeConfig &r) { return r.fmv_filter == 2; }},
        {"antialiasing_mode = 'fxaa'", [](const RuntimeConfig &r) { return r.antialiasing_mode == 1; }},
        {"dithering = 'scaled'", [](const RuntimeConfig &r) { return r.dithering == 1; }},
        {"dithering = 'off'", [](const RuntimeConfig &r) { return r.dithering == 0; }},
        {"vsync = 'vsync'", [](const RuntimeConfig &r) { return r.vsync == 1; }},
        {"vsync = 'adaptive'", [](const RuntimeConfig &r) { return r.vsync == -1; }},
        {"vsync = 'immediate'", [](const RuntimeConfig &r) { return r.vsync == 0; }},
        {"vsync = 'vrr'", [](const RuntimeConfig &r) { return r.vsync == 2; }},
        {"crt_filter = 'composite'", [](const RuntimeConfig &r) { return r.crt_filter == 2; }},
        {"frame_generation_method = 'redraw'", [](const RuntimeConfig &r) { return r.frame_generation_method == 0; }},
        {"texture_lod = 'off'", [](const RuntimeConfig &r) { return r.texture_lod == 0; }},
        {"pgxp_seam = 'off'", [](const RuntimeConfig &r) { return r.pgxp_seam == 0; }},
        {"scanline_strength = 1.5", [](const RuntimeConfig &r) { return r.scanline_strength == 1.0; }},
        {"scanline_strength = -2", [](const RuntimeConfig &r) { return r.scanline_strength == 0.0; }},
        {"pgxp_tolerance = 3", [](const RuntimeConfig &r) { return r.has_pgxp_tolerance && r.pgxp_tolerance == 3.0; }},
        {"pgxp_depth_threshold = -1.5", [](const RuntimeConfig &r) { return r.pgxp_depth_threshold == -1.5; }},
        {"fmv_skip_no_xa_hold = 4", [](const RuntimeConfig &r) { return r.fmv_skip_no_xa_hold == 4; }},
        {"fmv_skip_movie_id = 4294967297", [](const RuntimeConfig &r) { return r.fmv_skip_movie_id == 1; }},
        {"fmv_skip_total_table = -3", [](const RuntimeConfig &r) { return r.fmv_skip_total_table == -3; }},
        {"frame_interpolation_fps = 0", [](const RuntimeConfig &r) { return r.frame_interpolation_fps == 0; }},
        {"frame_interpolation_fps = 90", [](const RuntimeConfig &r) { return r.frame_interpolation_fps == 90; }},
        {"frame_interpolation_fps = 240", [](const RuntimeConfig &r) { return r.frame_interpolation_fps == 240; }},
        {"anisotropic_filtering = 16", [](const RuntimeConfig &r) { return r.anisotropic_filtering == 16; }},
        {"anisotropic_filtering = 4294967297", [](const RuntimeConfig &r) { return r.anisotropic_filtering == 1; }},
        {"aspect_ratio = '16:9'", [](const RuntimeConfig &r) { return r.aspect_num == 16 && r.aspect_den == 9; }},
        {"aspect_ratio = '4:3'", [](const RuntimeConfig &r) { return r.aspect_num == 4 && r.aspect_den == 3; }},
        {"aspect_ratio = '32:18'", [](const RuntimeConfig &r) { return r.aspect_num == 32 && r.aspect_den == 18; }},
    };
    for (const Row &r : rows) {
        // Names the row in any failure below, since the predicate alone would only report false.
        SCOPED_TRACE(r.text);
        // Declared outside the macro, which wraps its statement in a block of its own; a variable
        // declared in there would be gone before the check.
        RuntimeConfig rc;
        // A throw ends the whole test here, so the predicate never judges a config that was not
        // filled in.
        ASSERT_NO_THROW(rc = parse_rt(std::string("[video]\n") + r.text));
        EXPECT_TRUE(r.check(rc));
    }
}

// Most rows sit just outside a limit whose inner side AcceptedValues covers, for example 639 and
// 7681 against 640 and 7680 for window_width. Matching of words is exact for renderer and vsync,
// so 'OpenGL' and 'ON' are refused, whereas internal_resolution takes '4K' as well as the listed
// 4k.
TEST(VideoBlock, Messages)
{
    // Does not echo the input, so five different bad values share it. 1 is refused as a number
    // although 'native' is stored as 1, and 720.0 is refused because a line count has to be an
    // integer or a string.
    const std::string ir = "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a "
                           "number of lines";
    // Same wording as for internal_resolution apart from the key, which shows that the message
    // names the key actually being read.
    const std::string drm = "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
                            "a number of lines";
    // Ends in a colon and a space because the refused text follows unchanged, down to the trailing
    // space of '16:9 '. The other two rows lie just past the limits: 5:4 is 1.25, below 4:3 at
    // about 1.33, and 33:9 is about 3.67, above 32:9 at about 3.56.
    const std::string aspect = "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                               "(e.g. \"4:3\", \"16:9\"): ";
    // supersample = 4.0001 would round to the permitted 4000 thousandths, yet it is refused, so
    // the range has to be tested before the conversion. nan compares false with everything, so a
    // check that only asks whether the value is below 0.0 or above 2.0 would let it through.
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"supersampling = 33", "[video] supersampling out of range (1..32): 33"},
        {"supersampling = 0", "[video] supersampling out of range (1..32): 0"},
        {"depth24_trailing_margin = -1", "[video] depth24_trailing_margin out of range (0..64): -1"},
        {"internal_resolution = 1", ir},
        {"internal_resolution = 8641", ir},
        {"internal_resolution = 720.0", ir},
        {"internal_resolution = '720p '", ir},
        {"internal_resolution = true", ir},
        {"dynamic_resolution_min = 'huge'", drm},
        {"resolution_reference_lines = 119", "[video] resolution_reference_lines out of range (120..1024): 119"},
        {"window_width = 639", "[video] window_width out of range (640..7680): 639"},
        {"window_width = 7681", "[video] window_width out of range (640..7680): 7681"},
        {"antialiasing_mode = 'msaa'", "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": msaa"},
        {"bloom = -0.1", "[video] bloom out of range (0.0..2.0): -0.1"},
        {"bloom = nan", "[video] bloom out of range (0.0..2.0): nan"},
        {"supersample = 4.0001", "[video] supersample out of range (1.0..4.0): 4.0001"},
        {"supersample = 0", "[video] supersample out of range (1.0..4.0): 0"},
        {"texture_filtering = 'linear'", "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": linear"},
        {"fmv_filter = 'xbr'", "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": xbr"},
        {"renderer = 'OpenGL'", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
        {"texture_lod = 'on'", "[video] texture_lod must be \"off\" or \"mipmap\": on"},
        {"anisotropic_filtering = 0", "[video] anisotropic_filtering must be 1..16: 0"},
        {"anisotropic_filtering = 17", "[video] anisotropic_filtering must be 1..16: 17"},
        {"dithering = 'coarse'", "[video] dithering must be \"on\", \"fine\" or \"off\": coarse"},
        {"pgxp_seam = 'medium'", "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
        {"crt_filter = 'pvm'", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
        {"fmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"fmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"frame_generation_method = 'warp'", "[video] frame_generation_method must be \"redraw\"|\"reprojection\": warp"},
        {"vsync = 'ON'", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": ON"},
        {"frame_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"frame_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"aspect_ratio = '5:4'", aspect + "5:4"},
        {"aspect_ratio = '33:9'", aspect + "33:9"},
        {"aspect_ratio = '16:9 '", aspect + "16:9 "},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rt_error("[video]\n" + r.text), r.message) << r.text;
}

// A value of the wrong TOML type fails in the library, not in a range check. An integer is fine
// for a floating key (bloom = 2 is accepted above), but a string is not, and 2.0 is not taken as
// an integer.
TEST(VideoBlock, LibraryTypeErrors)
{
    struct Row {
        const char *text;
        // Only the part that identifies the failed conversion; the rest of the wording belongs to
        // the library.
        const char *fragment;
    } rows[] = {
        {"bloom = '1'", "toml::value::as_floating()"},
        {"supersampling = 2.0", "bad_cast to integer"},
        {"renderer = 1", "bad_cast to string"},
        {"scanlines = 'yes'", "bad_cast to boolean"},
    };
    for (const Row &r : rows) {
        const std::string msg = rt_error(std::string("[video]\n") + r.text);
        // Prints the full message, since a failed search by itself would not show what was
        // received.
        EXPECT_NE(msg.find(r.fragment), std::string::npos) << r.text << " -> " << msg;
    }
}

TEST(AudioBlock, BufferRange)
{
    // Both ends of the range are inclusive; the extra spu_hq key also shows that the two keys can
    // stand together.
    EXPECT_EQ(parse_rt("[audio]\nbuffer_ms = 30\nspu_hq = true").buffer_ms, 30);
    EXPECT_EQ(parse_rt("[audio]\nbuffer_ms = 500").buffer_ms, 500);
    EXPECT_EQ(rt_error("[audio]\nbuffer_ms = 29"), "[audio] buffer_ms out of range (30..500): 29");
    EXPECT_EQ(rt_error("[audio]\nbuffer_ms = 501"), "[audio] buffer_ms out of range (30..500): 501");
}

// A default key sets both ports and a p1 or p2 key sets one. With default_analog = false both
// become 2, then p1_mode = 'analog' turns the first back to 1, giving 1 and 2. In the p1_analog
// row the default comes second and overrides the port key, giving 1 and 1.
TEST(ControllerBlock, PadModesLaterKeyWins)
{
    struct Row {
        const char *text;
        // Expected pad_mode[0], where 1 is analog and 2 is digital. A port that no key mentions is
        // expected to be 1, and so is one given an unknown word such as 'joystick'.
        int p1;
        int p2;
    } rows[] = {
        {"default_analog = false\np1_mode = 'analog'", 1, 2},
        {"p2_mode = 'DIGITAL'", 1, 2},
        {"p1_mode = 'joystick'", 1, 1},
        {"p1_analog = false\ndefault_mode = 'analog'", 1, 1},
        {"default_mode = 'digital'\np2_mode = 'analog'", 2, 1},
        {"p2_analog = false", 1, 2},
    };
    for (const Row &r : rows) {
        const RuntimeConfig rc = parse_rt(std::string("[controller]\n") + r.text);
        // Set by any of the mode keys used here, even when the resulting modes equal those of an
        // unmentioned port.
        EXPECT_TRUE(rc.has_pad_mode) << r.text;
        EXPECT_EQ(rc.pad_mode[0], r.p1) << r.text;
        EXPECT_EQ(rc.pad_mode[1], r.p2) << r.text;
    }
}

TEST(ControllerBlock, AcceptedValues)
{
    const RuntimeConfig a = parse_rt("[controller]\np1_device = ''\ndeadzone = 32767\nanti_deadzone = 0\nmultitap_port = 2\n"
                                     "direct_shortcut_button = 'a'\n");
    // An empty device string counts as no device chosen.
    EXPECT_FALSE(a.has_pad_device[0]);
    EXPECT_TRUE(a.has_deadzone);
    EXPECT_EQ(a.deadzone, 32767);
    // The value given is 0, so the flag is what tells an explicit zero from an absent key.
    EXPECT_TRUE(a.has_anti_deadzone);
    EXPECT_TRUE(a.has_multitap_port);
    EXPECT_EQ(a.multitap_port, 2);
    EXPECT_EQ(a.direct_shortcut_button, ""); // ignored without direct_shortcut
    const RuntimeConfig b = parse_rt("[controller]\ndirect_shortcut = 'rewind'\ndirect_shortcut_button = 'nonsense'\n");
    EXPECT_EQ(b.direct_shortcut, "rewind");
    // The button name is kept as given without being checked against known buttons; only the
    // shortcut name is validated.
    EXPECT_EQ(b.direct_shortcut_button, "nonsense");
}

TEST(ControllerBlock, Messages)
{
    // Contains "hybrid" in lower case whatever spelling was given, so the three spellings in the
    // rows share it. The word is singled out for refusal, while other unknown modes are accepted.
    const std::string hybrid = "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
                               "not a game.toml value. Use \"analog\" or \"digital\" here.";
    // Unlike the pad modes, direct_shortcut is case-sensitive: 'Rewind' is refused and quoted
    // back. A valid shortcut without a button is an error, whereas a button without a shortcut is
    // ignored.
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"p1_mode = 'Hybrid'", hybrid},
        {"default_mode = 'HYBRID'", hybrid},
        {"p2_mode = 'hybrid'", hybrid},
        {"deadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"deadzone = -1", "[controller] deadzone out of range (0..32767): -1"},
        {"anti_deadzone = 32768", "[controller] anti_deadzone out of range (0..32767): 32768"},
        {"multitap_port = 0", "[controller] multitap_port must be 1 or 2, got 0"},
        {"multitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"direct_shortcut = 'Rewind'\ndirect_shortcut_button = 'a'",
         "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got 'Rewind'"},
        {"direct_shortcut = 'rewind'", "[controller] direct_shortcut needs direct_shortcut_button"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rt_error("[controller]\n" + r.text), r.message) << r.text;
}
