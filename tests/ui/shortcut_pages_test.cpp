// The shortcut menu's pages and actions over its model: each page's rows from the live settings,
// the keyboard page fitting the model, the action cycles with their notices, files written back at
// once, the card actions through the file dialog hook (a late answer after the wait gave up is
// dropped safely, a failed export keeps the file it would replace), captures and quitting.
#include <SDL.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/cdrom/cdrom.h"
#include "gpu/gr_backend.h"
#include "host/frame_telemetry.h"
#include "host/host_video.h"
#include "host/video_files.h"
#include "input/memcard.h"
#include "render/gl/gl_renderer.h"
#include "runtime/config/user_settings.h"
#include "ui/shortcut_menu_model.h"
#include "ui_test_support.h"

namespace {

// Returns the raw bytes of a file; binary mode keeps line ends and card images exact. A file that
// cannot be opened gives an empty string, so a later find() returns npos and the check fails
// there.
std::string slurp(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture for every test here. The tests set fields of the live settings, show or rebuild a page,
// then read the rows back from the menu model. The helpers below work on whatever page was built
// last, so a setting changed behind the menu's back needs shortcut_show_page or
// shortcut_build_rows before its text is read.
class ShortcutPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(uitest::start()) << SDL_GetError();
        // start() does not itself call the resets of the model, the cards and the frame report,
        // nor set the disc roster, so they follow here. They come after it because it assembles
        // the machine.
        shortcut_menu_model_reset();
        memcard_reset();
        input_players()[0].source = kSourceKeyboard;
        dir = uitest::scratch("ShortcutPages");
        // The slash is added by hand because path::string() gives a folder name without one.
        psx_keybinds_init((dir.string() + "/").c_str());
        cdrom_disc_roster_set(nullptr, 0, 0);
        frame_report_reset();
    }
    void TearDown() override
    {
        // The dialog tests install hooks from a local struct, and late_dialog reaches a local
        // Dialog through g_dialog. Clearing the hooks keeps a later test from calling into either
        // after they are gone.
        ui_set_app_hooks(nullptr);
        SDL_Quit();
    }
    // Writes one line per row as label|value|action, with "|x" added when the row cannot be
    // selected. A null value prints as "-", so the disc row on the game page reads "CHANGE
    // DISC|SINGLE DISC|10|x" and a row that only leads elsewhere reads "QUIT TO DESKTOP|-|12".
    static std::string rows_text()
    {
        std::string out;
        for (int i = 0; i < psx_shortcut_menu_count(); ++i) {
            const ShortcutMenuRow *r = psx_shortcut_menu_row(i);
            out += std::string(r->label ? r->label : "") + "|" + (r->value ? r->value : "-") + "|" +
                   std::to_string(r->action) + (r->selectable ? "" : "|x") + "\n";
        }
        return out;
    }
    // Finds the first row with this action. A row without a value gives an empty string and a
    // missing row gives "(no row)", so a failed check tells the two apart.
    static std::string value_of(int action)
    {
        for (int i = 0; i < psx_shortcut_menu_count(); ++i) {
            const ShortcutMenuRow *r = psx_shortcut_menu_row(i);
            if (r->action == action)
                return r->value ? r->value : "";
        }
        return "(no row)";
    }
    // Moves the selection to the row of the action and confirms it, as Enter does.
    static void activate(int action)
    {
        // At most count + 1 moves, so an action that is not on the page ends the loop and fails
        // the assertion below. That assertion only leaves this helper; the test that called it
        // goes on.
        for (int i = 0; i <= psx_shortcut_menu_count() && psx_shortcut_menu_action() != action; ++i)
            psx_shortcut_menu_move(1);
        ASSERT_EQ(psx_shortcut_menu_action(), action);
        // Cleared first so that the notice a test reads afterwards comes from this activation and
        // not from an earlier one.
        ui_notice_reset();
        shortcut_menu_activate();
    }
    std::filesystem::path dir;
};

TEST_F(ShortcutPages, FixedPagesRows)
{
    // The whole text is compared, so the order of the rows, their action numbers and whether each
    // can be selected are all fixed by these tests.
    shortcut_show_page(0);
    EXPECT_EQ(rows_text(), "GAME  (saves, cards, disc)|-|1\nVIDEO  (image quality)|-|2\n"
                           "CONTROLLER  (devices, keys)|-|3\nQUIT TO DESKTOP|-|12\n");
    EXPECT_STREQ(psx_shortcut_menu_title(), "SHORTCUT MENU");
    shortcut_show_page(1);
    EXPECT_EQ(rows_text(), "QUICK SAVE (SLOT 1)|-|5\nQUICK LOAD (SLOT 1)|-|6\nSAVE STATES...|-|7\n"
                           "MEMORY CARDS...|-|8\nLOAD EXTERNAL SAVE...|-|9\nCHANGE DISC|SINGLE DISC|10|x\n"
                           "PERFORMANCE...|-|11\nQUIT TO DESKTOP|-|12\nRESUME GAME|-|4\n");
    EXPECT_STREQ(psx_shortcut_menu_page_tag(), "") << "no frame rate measured yet: no badge";
    shortcut_show_page(3);
    EXPECT_EQ(psx_shortcut_menu_count(), 12);
    EXPECT_EQ(psx_shortcut_menu_selected(), 0) << "left from page 1: the selection stays on row 0";
    EXPECT_EQ(psx_shortcut_menu_action(), 0) << "which activates nothing";
    shortcut_show_page(5);
    // "Keyboard" for player 1 comes from the source set in SetUp; player 2 has no device there.
    EXPECT_EQ(rows_text(), "PLAYER 1 DEVICE|Keyboard|48\nPLAYER 2 DEVICE|None|49\nPLAYER 1 PAD MODE|ANALOG|50\n"
                           "PLAYER 2 PAD MODE|ANALOG|51\nREMAP P1 KEYBOARD...|-|52\nRESET P1 KEYBOARD|-|53\n"
                           "REMAP P1 GAMEPAD...|-|54\nRESET P1 GAMEPAD|-|55\nRESUME GAME|-|4\n");
    // Page 9 has no rows of its own and falls back to a lone BACK row under a general title, so
    // the menu can still be left.
    shortcut_show_page(9);
    EXPECT_EQ(rows_text(), "BACK|-|4\n");
    EXPECT_STREQ(psx_shortcut_menu_title(), "MENU");
}

// The time that rate_clock returns. The clock function takes no argument, so the test moves time
// by writing here before each tick.
uint64_t g_rate_clock_ns;
uint64_t rate_clock() { return g_rate_clock_ns; }

TEST_F(ShortcutPages, TheGamePageShowsTheRateTheGameRanAt)
{
    // Host frames on a driven clock: ten 100 ms apart, an eleventh at 0.999 s, a twelfth at 1.1 s. No
    // rate until a whole second has passed (never a fixed 60); then eleven frames over 1.1 s, 10 a second.
    frame_report_reset();
    frame_telemetry_set_clock_for_test(rate_clock);
    const uint64_t start = 3000000000ull, ms = 1000000ull;
    for (int i = 0; i < 10; ++i) {
        g_rate_clock_ns = start + uint64_t(i) * 100 * ms;
        frame_report_tick();
    }
    // The eleventh tick falls just short of a second after the first, the closest case that must
    // still show no rate.
    g_rate_clock_ns = start + 999 * ms;
    frame_report_tick();
    shortcut_show_page(1);
    EXPECT_STREQ(psx_shortcut_menu_page_tag(), "") << "less than a second";
    // Twelve ticks enclose eleven intervals: 11 / 1.1 s = 10. Counting the ticks themselves would
    // give 12 / 1.1 s, about 10.9.
    g_rate_clock_ns = start + 1100 * ms;
    frame_report_tick();
    shortcut_show_page(1);
    EXPECT_STREQ(psx_shortcut_menu_page_tag(), "10 FPS");
    // SetUp resets the report but not the clock, so the driven clock is taken out here; otherwise
    // later tests would measure frames against a time that stands still.
    frame_telemetry_set_clock_for_test(nullptr);
    frame_report_reset();
}

TEST_F(ShortcutPages, DiscState)
{
    const char *two[] = {"/d/one.cue", "/d/two.cue"};
    // The last argument is the current disc counted from 1: 2 of 2 reads "DISC 2/2", while 0 with
    // a filled roster reads "NO DISC". The empty roster from SetUp reads "SINGLE DISC" instead.
    cdrom_disc_roster_set(two, 2, 2);
    shortcut_show_page(1);
    EXPECT_EQ(value_of(10), "DISC 2/2");
    cdrom_disc_roster_set(two, 2, 0);
    shortcut_build_rows(1);
    EXPECT_EQ(value_of(10), "NO DISC");
}

TEST_F(ShortcutPages, PerformanceAndVideoValues)
{
    HostVideoState &v = host_video_state();
    struct Row {
        int rt, frames;
        const char *text;
    };
    // The frame count matters only when perf_rt is 1: with -1 the text is AUTO and with 0 it is
    // OFF, though both carry 2 frames.
    for (const Row &r : {Row{-1, 2, "AUTO"}, Row{0, 2, "OFF"}, Row{1, 1, "1 FRAME"}, Row{1, 2, "2 FRAMES"}}) {
        v.perf_rt = r.rt;
        v.perf_rt_frames = r.frames;
        shortcut_show_page(2);
        EXPECT_EQ(value_of(16), r.text);
    }
    struct Video {
        const char *what;
        // The setters capture nothing, so each lambda converts to a plain function pointer.
        void (*set)(HostVideoState &);
        int action;
        const char *text;
    };
    // Many cases hold values the menu itself never steps to, as a hand-edited file might: an
    // internal height of 900 has no name and reads Custom, anisotropy 5 reads as the 4x step below
    // it, and 16:10 is shown under the widescreen label. Settings are not reset between cases, so
    // each one sets the field its own row reads.
    const Video rows[] = {
        {"bloom 0.5", [](HostVideoState &s) { s.video_bloom = 0.5; }, 37, "LOW"},
        {"bloom 1.0", [](HostVideoState &s) { s.video_bloom = 1.0; }, 37, "HIGH"},
        {"bloom 0.04", [](HostVideoState &s) { s.video_bloom = 0.04; }, 37, "OFF"},
        {"internal 0", [](HostVideoState &s) { s.video_internal_res = 0; }, 29, "Native"},
        {"internal 1", [](HostVideoState &s) { s.video_internal_res = 1; }, 29, "Native"},
        {"internal 900", [](HostVideoState &s) { s.video_internal_res = 900; }, 29, "Custom"},
        {"internal -1", [](HostVideoState &s) { s.video_internal_res = -1; }, 29, "Display"},
        {"internal 2160", [](HostVideoState &s) { s.video_internal_res = 2160; }, 29, "4K"},
        {"filter 2", [](HostVideoState &s) { s.video_texfilter = 2; }, 31, "Mod"},
        {"filter 7", [](HostVideoState &s) { s.video_texfilter = 7; }, 31, "Mod"},
        {"fmv filter 9", [](HostVideoState &s) { s.video_fmv_filter = 9; }, 33, "Bilinear"},
        {"aspect 16:10", [](HostVideoState &s) { s.video_aspect_num = 16, s.video_aspect_den = 10; }, 28,
         "16:9 WIDESCREEN"},
        {"aspect 4:3", [](HostVideoState &s) { s.video_aspect_num = 4, s.video_aspect_den = 3; }, 28, "4:3 ORIGINAL"},
        {"aniso 5", [](HostVideoState &s) { s.video_aniso = 5; }, 39, "4x"},
        {"dithering 2", [](HostVideoState &s) { s.video_dithering = 2; }, 36, "FINE"},
        {"post AA 2", [](HostVideoState &s) { s.video_post_aa = 2; }, 32, "FXAA HQ"},
        {"no FMV assets", [](HostVideoState &) {}, 26, "NO ASSETS"},
    };
    for (const Video &r : rows) {
        SCOPED_TRACE(r.what);
        r.set(v);
        shortcut_show_page(4);
        EXPECT_EQ(value_of(r.action), r.text);
    }
}

// The keyboard page lists as many buttons as fit beside its two closing rows: the model keeps 24.
TEST_F(ShortcutPages, KeyboardPageFitsTheModel)
{
    // Takes the key away from button 2 of player 1, so that row 2 below shows "-" in place of a
    // key name.
    psx_keybinds_set_button(1, 2, 0);
    shortcut_show_page(6);
    const int n = psx_shortcut_menu_count();
    // An assertion that ends the test, because the checks below index rows from n - 2 and n - 1.
    ASSERT_EQ(n, kShortcutMenuMaxRows);
    EXPECT_EQ(shortcut_keyboard_rows(), kShortcutMenuMaxRows - 2);
    EXPECT_STREQ(psx_shortcut_menu_row(n - 2)->label, "RESET TO DEFAULT");
    EXPECT_EQ(psx_shortcut_menu_row(n - 2)->action, 53);
    EXPECT_STREQ(psx_shortcut_menu_row(n - 1)->label, "BACK");
    EXPECT_STREQ(psx_shortcut_menu_row(0)->label, "Up");
    EXPECT_STREQ(psx_shortcut_menu_row(0)->value, "Up");
    EXPECT_STREQ(psx_shortcut_menu_row(2)->value, "-") << "a button without a key";
    // Keyboard rows carry 256 plus the button's index and gamepad rows 512 plus it, so one action
    // number tells both the device and the button. Row 4 gives 260 here; the last gamepad row
    // gives 527.
    EXPECT_EQ(psx_shortcut_menu_row(4)->action, 256 + 4);
    shortcut_show_page(7);
    EXPECT_EQ(psx_shortcut_menu_count(), 16);
    EXPECT_STREQ(psx_shortcut_menu_row(15)->label, "SELECT");
    EXPECT_EQ(psx_shortcut_menu_row(15)->action, 512 + 15);
}

TEST_F(ShortcutPages, PerformanceCycles)
{
    HostVideoState &v = host_video_state();
    // Each change is written to its file at once, so the path must point into the scratch folder
    // before the first activation.
    v.tuning_ini_path = (dir / "tuning.ini").string();
    v.perf_fastload = 0;
    shortcut_show_page(2);
    const char *fast[] = {"Fast loading on", "Fast loading on", "Fast loading on", "Fast loading off"};
    // The cycle from 0 is 2, 4, 8 and back to 0; only the last step turns the feature off and so
    // has the other notice.
    const int fast_values[] = {2, 4, 8, 0};
    for (int i = 0; i < 4; ++i) {
        activate(13);
        EXPECT_STREQ(ui_last_notice(nullptr), fast[i]);
        EXPECT_EQ(v.perf_fastload, fast_values[i]);
    }
    v.perf_fastload = 3;
    activate(13);
    EXPECT_EQ(v.perf_fastload, 2) << "an odd value steps to 2";
    EXPECT_NE(slurp(dir / "tuning.ini").find("fast_load"), std::string::npos) << "written at once";

    v.perf_cdspeed = 1;
    const char *cd[] = {"CD speed raised", "CD speed raised", "CD speed: authentic 1x"};
    const int cd_values[] = {2, 4, 1};
    for (int i = 0; i < 3; ++i) {
        activate(14);
        EXPECT_STREQ(ui_last_notice(nullptr), cd[i]);
        EXPECT_EQ(v.perf_cdspeed, cd_values[i]);
    }

    v.perf_rt = -1;
    v.render_thread = 0;
    v.render_thread_frames = 2;
    struct Rt {
        int rt, frames, live, live_frames;
        const char *shown;
    };
    // Each row holds the state after one more activation, starting from auto. The step to OFF, 1
    // FRAME or 2 FRAMES also sets the live pair. The step back to auto leaves it at 1 and 2, which
    // differs from the 0 and 2 it started with, so the pair is seen to be kept and not reset.
    const Rt rts[] = {{0, 2, 0, 2, "OFF"}, {1, 1, 1, 1, "1 FRAME"}, {1, 2, 1, 2, "2 FRAMES"}, {-1, 2, 1, 2, "AUTO"}};
    for (const Rt &r : rts) {
        activate(16);
        EXPECT_EQ(v.perf_rt, r.rt);
        EXPECT_EQ(v.perf_rt_frames, r.frames);
        EXPECT_EQ(v.render_thread, r.live) << "the step to auto keeps the live pair";
        EXPECT_EQ(v.render_thread_frames, r.live_frames);
        EXPECT_EQ(value_of(16), r.shown);
        EXPECT_STREQ(ui_last_notice(nullptr), "Render pipeline change applies next launch");
    }
}

TEST_F(ShortcutPages, MenuChangesLeaveVideoIniAndSettingsTomlAgreeing)
{
    // A player's settings.toml whose display values differ from the ones in force, then menu
    // changes that video.ini holds: start-up's two readers must find the same values in both files.
    HostVideoState &v = host_video_state();
    v.video_ini_path = (dir / "video.ini").string();
    v.settings_path = (dir / "settings.toml").string();
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the menu rewrites it.
    std::ofstream(v.settings_path) << "# mine\n[video]\nscanlines = true\nfullscreen = 2\n"
                                      "aspect_ratio = \"4:3\"\ninternal_resolution = \"1080p\"\n";
    // These differ on purpose from the file above: scanlines off against true, fullscreen 0
    // against 2, 720 against 1080p. A save that wrote only the changed key would leave the other
    // keys disagreeing with video.ini.
    v.video_scanlines = 0;
    v.fullscreen = 0;
    v.video_internal_res = 720;
    shortcut_show_page(4);
    for (const int action : {35 /* scanlines */, 35, 35, 28 /* display ratio */, 29 /* upscaling */}) {
        SCOPED_TRACE(action);
        activate(action);
        const VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(v.settings_path);
        ASSERT_FALSE(s.parse_failed) << s.parse_error;
        // Reads video.ini back as start-up would. The live state is saved, reset, given its path
        // again and loaded, then put back for the next action. Without the reset, a key absent
        // from video.ini would keep its value in force and seem to agree.
        const HostVideoState now = v;
        host_video_reset();
        host_video_state().video_ini_path = now.video_ini_path;
        load_video_config();
        const HostVideoState ini = host_video_state();
        v = now;
        EXPECT_EQ(int(s.scanlines), ini.video_scanlines);
        EXPECT_EQ(s.fullscreen, ini.fullscreen);
        EXPECT_EQ(s.aspect_num, ini.video_aspect_num);
        EXPECT_EQ(s.aspect_den, ini.video_aspect_den);
        EXPECT_EQ(s.internal_resolution, ini.video_internal_res);
        EXPECT_EQ(int(s.dynamic_resolution), ini.video_dynres);
        EXPECT_EQ(s.dynamic_resolution_min, ini.video_dynres_min);
        EXPECT_EQ(s.texture_filtering, ini.video_texfilter);
        EXPECT_EQ(s.fmv_filter, ini.video_fmv_filter);
        EXPECT_EQ(int(s.perspective_texturing), ini.video_perspective_texturing);
    }
    // rfind with position 0 can match only at the very start, so this checks that the file still
    // begins with the player's comment.
    EXPECT_EQ(slurp(dir / "settings.toml").rfind("# mine\n", 0), 0u) << "the player's own lines stay";
}

TEST_F(ShortcutPages, VideoCyclesAndWriteBack)
{
    HostVideoState &v = host_video_state();
    v.video_ini_path = (dir / "video.ini").string();
    v.settings_path = (dir / "settings.toml").string();
    {
        std::ofstream f(v.settings_path);
        f << "[video]\n";
    }
    shortcut_show_page(4);
    struct Step {
        int action;
        // A pointer to member lets one loop set and check a different field for each step.
        int HostVideoState::*field;
        int before, after;
    };
    // The steps cover the normal order, the wrap and values outside the cycle. Texture filter goes
    // 0, 1, 3 and skips 2, while a stored 2 goes back to 0. Anisotropy 5 moves on to 8 and 16
    // wraps to 1. An internal height of 900 joins the cycle at 720, the same place -1 leads to.
    const Step steps[] = {
        {31, &HostVideoState::video_texfilter, 0, 1}, {31, &HostVideoState::video_texfilter, 1, 3},
        {31, &HostVideoState::video_texfilter, 2, 0}, {33, &HostVideoState::video_fmv_filter, 3, 0},
        {39, &HostVideoState::video_aniso, 1, 4},     {39, &HostVideoState::video_aniso, 5, 8},
        {39, &HostVideoState::video_aniso, 16, 1},    {29, &HostVideoState::video_internal_res, -1, 720},
        {29, &HostVideoState::video_internal_res, 2160, 1}, {29, &HostVideoState::video_internal_res, 900, 720},
        {32, &HostVideoState::video_post_aa, -1, 0},  {36, &HostVideoState::video_dithering, 2, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("action " + std::to_string(s.action) + " from " + std::to_string(s.before));
        v.*s.field = s.before;
        // The field was set directly, so the rows are rebuilt to match it before the activation.
        shortcut_build_rows(4);
        activate(s.action);
        EXPECT_EQ(v.*s.field, s.after);
        EXPECT_EQ(v.video_mode, 0) << "a single change makes the mode CUSTOM";
    }
    // The cycle is off, 0.5, 1.0 and off again. A value between the steps, such as 0.7, goes to
    // off and not up to 1.0.
    const double blooms[][2] = {{0.5, 1.0}, {1.0, 0.0}, {0.0, 0.5}, {0.7, 0.0}};
    for (const auto &b : blooms) {
        v.video_bloom = b[0];
        activate(37);
        EXPECT_DOUBLE_EQ(v.video_bloom, b[1]);
    }
    v.video_texfilter = 0;
    activate(31);
    // The same setting is stored in two forms: a word in settings.toml and the number 1 in
    // video.ini. The preset name is checked in video.ini too, since a single change leaves the
    // mode at CUSTOM.
    const std::string toml = slurp(dir / "settings.toml");
    EXPECT_NE(toml.find("texture_filtering = \"bilinear\""), std::string::npos) << toml;
    const std::string ini = slurp(dir / "video.ini");
    EXPECT_NE(ini.find("texfilter = 1\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("preset = \"CUSTOM\""), std::string::npos) << ini;

    // Action 25 switches between the two presets, 1 and 2, and applies their values: the internal
    // height stood at 720 after the steps above and becomes -1 under preset 1. Action 47 then goes
    // to preset 2, with height and anisotropy both at 1.
    v.video_mode = 1;
    activate(25);
    EXPECT_EQ(v.video_mode, 2);
    EXPECT_STREQ(ui_last_notice(nullptr), "Faithful graphics");
    activate(25);
    EXPECT_EQ(v.video_mode, 1);
    EXPECT_EQ(v.video_internal_res, -1);
    EXPECT_STREQ(ui_last_notice(nullptr), "Optimal graphics");
    activate(47);
    EXPECT_EQ(v.video_mode, 2);
    EXPECT_EQ(v.video_internal_res, 1);
    EXPECT_EQ(v.video_aniso, 1);
}

// The VIDEO page's SMOOTH MOTION row shows frame generation's state and switches it in the renderer
// (on the OpenGL backend), writing settings.toml's key; on the software renderer it stays off.
TEST_F(ShortcutPages, SmoothMotionRowSwitchesFrameGeneration)
{
    HostVideoState &v = host_video_state();
    v.settings_path = (dir / "settings.toml").string();
    std::ofstream(v.settings_path) << "[video]\n";
    // The renderer keeps this switch itself, apart from HostVideoState, so the test puts it in a
    // known state before reading the row.
    gl_renderer_set_frame_generation(0);
    shortcut_show_page(4);
    EXPECT_EQ(value_of(41), "OFF");
    activate(41);
    EXPECT_EQ(gl_renderer_frame_generation(), 0) << "the software renderer has no frame generation";
    EXPECT_EQ(value_of(41), "OFF");
    // Only the backend in effect changes; the same action that was refused above must now go
    // through.
    gr_install_backend_for_test(&GL_BACKEND, 1);
    activate(41);
    EXPECT_EQ(gl_renderer_frame_generation(), 1);
    EXPECT_EQ(v.frame_generation, 1);
    // The switch is on in both the renderer and the settings, and the row adds that no render
    // thread is running.
    EXPECT_EQ(value_of(41), "ON (NO RENDER THREAD)");
    EXPECT_NE(slurp(dir / "settings.toml").find("frame_generation = true"), std::string::npos);
    activate(41);
    EXPECT_EQ(gl_renderer_frame_generation(), 0);
    EXPECT_EQ(value_of(41), "OFF");
    EXPECT_NE(slurp(dir / "settings.toml").find("frame_generation = false"), std::string::npos);
    // Puts the software renderer back. The next test begins by requiring backend 0.
    gr_install_backend_for_test(nullptr, 0);
}

// The VIDEO page's badge names the renderer that draws: the software renderer of this machine, then
// the OpenGL backend once it is in effect.
TEST_F(ShortcutPages, VideoBadgeNamesTheRendererInEffect)
{
    ASSERT_EQ(gr_backend(), 0);
    shortcut_show_page(4);
    EXPECT_STREQ(psx_shortcut_menu_page_tag(), "SOFTWARE");
    gr_install_backend_for_test(&GL_BACKEND, 1);
    shortcut_show_page(4);
    EXPECT_STREQ(psx_shortcut_menu_page_tag(), "OPENGL");
    gr_install_backend_for_test(nullptr, 0);
}

TEST_F(ShortcutPages, CapturesAndUnknownActions)
{
    // Rows made up for this test, since no page offers an unknown action or a pad button past the
    // last one. Starting a capture leaves them in place, so each activation below can still find
    // its row.
    const ShortcutMenuRow rows[] = {{"unknown", nullptr, 45, 1}, {"pad", nullptr, 512 + 20, 1},
                                    {"pad up", nullptr, 512 + 0, 1}, {"key", nullptr, 256 + 4, 1}};
    psx_shortcut_menu_set_rows(rows, 4);
    activate(45);
    EXPECT_EQ(psx_shortcut_menu_count(), 4) << "45 rebuilds nothing";
    EXPECT_STREQ(ui_last_notice(nullptr), "");
    activate(532);
    // 532 is 512 + 20, and the gamepad page ends at index 15, so the prompt falls back to "?" for
    // the name.
    EXPECT_STREQ(psx_shortcut_menu_capturing(), "PRESS A GAMEPAD BUTTON FOR ?");
    EXPECT_EQ(shortcut_menu_shared()->capture, 2);
    activate(512);
    EXPECT_STREQ(psx_shortcut_menu_capturing(), "PRESS A GAMEPAD BUTTON FOR up");
    // 260 is 256 + 4, so button 4 waits for a key. This capture replaces the gamepad one still
    // waiting: capture goes from 2 to 1.
    activate(260);
    EXPECT_STREQ(psx_shortcut_menu_capturing(), "PRESS A KEY FOR Cross (X)");
    EXPECT_EQ(shortcut_menu_shared()->capture, 1);
    EXPECT_EQ(shortcut_menu_shared()->capture_button, 4);
}

TEST_F(ShortcutPages, NavigationQuitAndKeyboardReset)
{
    shortcut_menu_toggle(SDLK_F1);
    EXPECT_EQ(psx_shortcut_menu_page(), 1);
    activate(11);
    EXPECT_EQ(psx_shortcut_menu_page(), 2);
    // Action 4 depends on the page it is used from: it leads from 2 to 1 here and from 6 to 5
    // further down.
    activate(4);
    EXPECT_EQ(psx_shortcut_menu_page(), 1) << "BACK from PERFORMANCE";
    EXPECT_EQ(psx_debug_shortcut_menu(3, 2), 1) << "an unknown request changes nothing";
    EXPECT_EQ(psx_shortcut_menu_page(), 1);
    // Request 2 shows the page given as the second argument. The result is 1 in these calls with
    // the menu open and 0 at the end, once quitting has closed it.
    EXPECT_EQ(psx_debug_shortcut_menu(2, 6), 1);
    EXPECT_EQ(psx_shortcut_menu_page(), 6);
    // Action 53 is on both the controller page and the keyboard page, so the page is checked after
    // it to see that the reset did not lead back to page 5.
    activate(53);
    EXPECT_STREQ(ui_last_notice(nullptr), "P1 keys reset");
    EXPECT_EQ(psx_shortcut_menu_page(), 6) << "RESET TO DEFAULT stays on the keyboard page";
    activate(4);
    EXPECT_EQ(psx_shortcut_menu_page(), 5);
    EXPECT_EQ(psx_debug_shortcut_menu(2, 1), 1);
    activate(12);
    EXPECT_FALSE(shortcut_menu_shared()->open);
    // start() installed record_quit as the handler, so quitting is noted here and the test run
    // goes on.
    EXPECT_EQ(uitest::quits().origin, "menu_quit");
    EXPECT_EQ(uitest::quits().status, 0);
    EXPECT_EQ(psx_debug_shortcut_menu(0, 0), 0);
}

TEST_F(ShortcutPages, DeviceCycleWithoutGamepads)
{
    input_players()[0].source = kSourceKeyboard;
    shortcut_show_page(5);
    // With no gamepad to step to, the cycle has two stops: from Keyboard to None with a notice
    // saying why, then back to Keyboard.
    activate(48);
    EXPECT_STREQ(ui_last_notice(nullptr), "No controller connected");
    EXPECT_EQ(input_players()[0].source, kSourceNone);
    EXPECT_EQ(value_of(48), "None");
    activate(48);
    EXPECT_STREQ(ui_last_notice(nullptr), "Pad: Keyboard");
    EXPECT_EQ(value_of(48), "Keyboard");
    activate(50);
    EXPECT_STREQ(ui_last_notice(nullptr), "Pad mode: Digital");
    EXPECT_EQ(value_of(50), "DIGITAL");
}

// ---- Memory cards through the file dialog hook ----

struct Dialog {
    // Guards release and answer while a worker is running. Tests write them without the lock only
    // before a worker starts or after it has been joined.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::string answer; // empty: cancel
    // Must be joined before another dialog is started and before the Dialog goes out of scope:
    // assigning over or destroying a joinable std::thread ends the process.
    std::thread worker;
    int started = 0;
};

// late_dialog is a plain function and is not handed the test's Dialog, so it finds it here. Each
// test that installs the hook sets this first.
Dialog *g_dialog = nullptr;

// Answers at once, or (late) only when the test releases it.
int late_dialog(const UiFileDialog *, void (*done)(void *, const char *), void *user)
{
    g_dialog->started++;
    // The callback and its user pointer are captured by value because this function returns before
    // the worker uses them.
    g_dialog->worker = std::thread([done, user] {
        std::unique_lock<std::mutex> lock(g_dialog->mu);
        // The predicate is checked before sleeping, so a release set before the worker gets here
        // is not missed and the answer comes at once.
        g_dialog->cv.wait(lock, [] { return g_dialog->release; });
        // An empty answer is passed on as null, which means cancelled. The text belongs to the
        // Dialog, so it has to stay unchanged during the call; the lock is still held here.
        done(user, g_dialog->answer.empty() ? nullptr : g_dialog->answer.c_str());
    });
    return 1;
}

TEST_F(ShortcutPages, CardActionsThroughTheDialog)
{
    memcard_init(dir.string());
    Dialog d;
    g_dialog = &d;
    const UiAppHooks hooks = {[](int) {}, late_dialog};
    ui_set_app_hooks(&hooks);
    d.answer = (dir / "exported.mcd").string();
    // Set before the activation, so the worker does not wait and no notify is needed.
    d.release = true;
    shortcut_show_page(3);
    activate(21);
    d.worker.join();
    EXPECT_STREQ(ui_last_notice(nullptr), "Card exported");
    // 131072 bytes is the whole card, 128 KiB. The exported file must equal the raw image byte for
    // byte, with no header or padding around it.
    uint8_t card[131072];
    ASSERT_EQ(memcard_export_raw(0, card), 0);
    EXPECT_EQ(slurp(dir / "exported.mcd"), std::string(reinterpret_cast<char *>(card), sizeof card));

    // The worker has been joined, so the answer can change without the lock. Now empty, it makes
    // the second dialog a cancelled import.
    d.answer.clear();
    activate(19);
    d.worker.join();
    EXPECT_STREQ(ui_last_notice(nullptr), "Import cancelled");
    EXPECT_EQ(d.started, 2);
}

// An export that fails part-way (every write past 64 KiB failing, the disk as good as full) keeps
// the file the player chose whole: often an earlier backup of the card.
TEST_F(ShortcutPages, FailedExportKeepsTheFileItWouldReplace)
{
    memcard_init(dir.string());
    Dialog d;
    g_dialog = &d;
    const UiAppHooks hooks = {[](int) {}, late_dialog};
    ui_set_app_hooks(&hooks);
    const std::string backup(131072, 'B');
    std::ofstream(dir / "backup.mcd", std::ios::binary) << backup;
    d.answer = (dir / "backup.mcd").string();
    d.release = true;
    shortcut_show_page(3);
    // By default this signal ends the process when a write passes the size limit. Ignored, the
    // write fails with an error that the export can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t was = limit.rlim_cur;
    // Only the soft limit is lowered, so it can be raised again afterwards. The card is 131072
    // bytes, so the export fails after its first half.
    limit.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    activate(21);
    d.worker.join();
    // The limit holds for every file the process writes, so it is lifted before the checks, whose
    // output may itself go to a file.
    limit.rlim_cur = was;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_STREQ(ui_last_notice(nullptr), "Export failed");
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not two 128 KiB
    // strings.
    EXPECT_TRUE(slurp(dir / "backup.mcd") == backup) << "the backup is whole";
    // A failed export must not leave a partly written temporary file beside the backup either.
    for (const auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ShortcutPages, DialogAnswerAfterTheWaitGaveUpIsDropped)
{
    Dialog d;
    g_dialog = &d;
    const UiAppHooks hooks = {[](int) {}, late_dialog};
    ui_set_app_hooks(&hooks);
    // release stays false, so the worker cannot answer and the 30 ms wait is certain to run out.
    shortcut_set_dialog_timeout_ms(30);
    // A known text, so that any write into the caller's buffer shows, whether when the wait ends
    // or when the late answer arrives.
    char out[1024] = "untouched";
    EXPECT_EQ(shortcut_pick_file(0, nullptr, out, sizeof out), 0) << "gave up";
    EXPECT_STREQ(out, "untouched");
    {
        // The worker is running and reads both fields, so they are set under the lock; the notify
        // below then wakes it.
        std::lock_guard<std::mutex> lock(d.mu);
        d.answer = "/late/answer.mcd";
        d.release = true;
    }
    d.cv.notify_all();
    d.worker.join(); // the late completion wrote into the request it still held, then freed it
    EXPECT_STREQ(out, "untouched");
}

TEST_F(ShortcutPages, CardActionsWithoutADialogOrCard)
{
    // No hooks are installed and no card is loaded after the reset in SetUp, so each action has to
    // end in a notice of its own.
    shortcut_show_page(3);
    activate(20);
    EXPECT_STREQ(ui_last_notice(nullptr), "Import cancelled") << "no dialog can be shown: cancelled";
    activate(24);
    EXPECT_STREQ(ui_last_notice(nullptr), "No card in slot") << "no dialog is opened for a missing card";
    activate(18);
    EXPECT_STREQ(ui_last_notice(nullptr), "No card path");
}

} // namespace
