// The real velmorath in a window, run by CTest under with_xvfb.sh: with a display and no --headless it
// boots the sample disc through the stand-in BIOS into the sample's frame loop and shows the scene on
// the screen, drawn by the OpenGL renderer (Mesa's software driver on the virtual X server; asked for
// on the command line), or by the software renderer when OpenGL 3.3 cannot be had. The screen is read
// back through X itself (the root window's pixels) while the game runs: the Gouraud triangle's pure
// corner colours and the white title text are there, and the picture moves from one read to the next.
// Every wait is bounded by a deadline generous enough for a busy machine; the game is stopped with
// SIGTERM at the end. With the developer toggle keys on (the default), a video.ini asking for native
// resolution keeps the renderer at 1x. The window carries the disc's name, the one the sample also
// draws. A first start (no video.ini, no renderer asked for) finds the OpenGL renderer on Mesa's
// llvmpipe and chooses the software renderer with FAITHFUL settings, saved for the next start.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/app/app_test_support.h"
#include "tests/app/x_screen.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Counts {
    size_t red = 0, green = 0, blue = 0, white = 0;
};

// Pixels near one of the triangle's corner colours (pure red, green, blue) or the title's white ink.
Counts count_colours(const ScreenPixels &s)
{
    Counts c;
    for (uint32_t p : s.rgb) {
        const int r = int(p >> 16), g = int((p >> 8) & 255), b = int(p & 255);
        c.red += r > 200 && g < 60 && b < 60;
        c.green += g > 200 && r < 60 && b < 60;
        c.blue += b > 200 && r < 60 && g < 60;
        c.white += r > 240 && g > 240 && b > 240;
    }
    return c;
}

bool scene_up(const Counts &c) { return c.red > 50 && c.green > 50 && c.blue > 50 && c.white > 50; }

size_t pixels_changed(const ScreenPixels &a, const ScreenPixels &b)
{
    if (a.rgb.size() != b.rgb.size())
        return a.rgb.size() > b.rgb.size() ? a.rgb.size() : b.rgb.size();
    size_t n = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i)
        n += a.rgb[i] != b.rgb[i];
    return n;
}

struct WindowRun {
    std::string out, err;
    bool greeted = false, up = false;
    int titled = -1; // a window carries the disc's name as its title (x_window_titled)
    Counts colours{};
    size_t changed = 0;
};

// The sample disc's name as isoinfo reads its volume id, underscores as spaces (the text the sample
// also draws on screen).
std::string disc_name()
{
    const fs::path iso = fs::path(VM_SAMPLE_CUE).replace_extension(".iso");
    const apptest::RunResult r = apptest::run_program(VM_ISOINFO, {"-d", "-i", iso.string()}, iso.parent_path());
    const std::string key = "Volume id: ";
    const size_t at = r.out.find(key);
    if (at == std::string::npos)
        return "(no volume id)";
    std::string name = r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    for (char &c : name)
        c = c == '_' ? ' ' : c;
    return name;
}

// Runs the sample in a window with extra arguments and environment entries until its scene is up and
// moving; video_ini, when not empty, is the player's video.ini beside the program. dir_out, when not
// null, receives the run's folder (the program and the files it wrote stay there).
WindowRun run_in_window(const std::vector<std::string> &extra_args, const std::vector<std::string> &extra_env,
                        const std::string &video_ini = {}, fs::path *dir_out = nullptr)
{
    WindowRun run;
    const char *display = std::getenv("DISPLAY");
    EXPECT_NE(display, nullptr) << "run under with_xvfb.sh";
    if (!display)
        return run;
    const fs::path dir = dir_out && !dir_out->empty() ? *dir_out : apptest::scratch_dir();
    if (dir_out)
        *dir_out = dir;
    const fs::path exe = dir / "velmorath";
    if (!fs::exists(exe)) {
        apptest::install_program(VM_VELMORATH_EXE, dir);
        apptest::install_bios(VM_BIOS_IMAGE, dir);
    }
    if (!video_ini.empty())
        apptest::write_file(dir / "video.ini", video_ini);

    std::map<std::string, std::string> env = {{"DISPLAY", display}};
    if (const char *xa = std::getenv("XAUTHORITY"))
        env["XAUTHORITY"] = xa;
    for (const std::string &entry : extra_env)
        env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    std::vector<std::string> args = extra_args;
    args.push_back("--disc");
    args.push_back(VM_SAMPLE_CUE);
    // In a process group of its own, ended whole however the test ends (a failed check included).
    apptest::Started game;
    EXPECT_TRUE(game.start(exe, args, dir, env));

    // The greeting first (the sample's frame loop starts right after it), then the scene on screen,
    // then a later read that differs from it.
    const std::string greeting = "tty: Velmorath sample: hello from the guest";
    const auto greet_deadline = Clock::now() + std::chrono::seconds(60);
    while (!run.greeted && Clock::now() < greet_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run.greeted = apptest::has_line(game.err(), greeting);
    }
    ScreenPixels first, later;
    const auto scene_deadline = Clock::now() + std::chrono::seconds(30);
    while (run.greeted && !run.up && Clock::now() < scene_deadline) {
        if (grab_root(first))
            run.up = scene_up(run.colours = count_colours(first));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto move_deadline = Clock::now() + std::chrono::seconds(15);
    while (run.up && run.changed <= 1000 && Clock::now() < move_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (grab_root(later))
            run.changed = pixels_changed(first, later);
    }
    run.titled = x_window_titled(disc_name().c_str());
    game.stop(SIGTERM);
    run.out = game.out();
    run.err = game.err();
    return run;
}

void expect_scene(const WindowRun &run)
{
    ASSERT_TRUE(run.greeted) << run.out << run.err;
    const Counts &c = run.colours;
    EXPECT_TRUE(run.up) << "red " << c.red << " green " << c.green << " blue " << c.blue << " white " << c.white;
    EXPECT_GT(run.changed, 1000u) << "the picture did not move";
    EXPECT_TRUE(apptest::has_line(run.out, "velmorath runtime: executing from PC=0xBFC00000")) << run.out;
    EXPECT_FALSE(apptest::has_line(run.out, "velmorath: headless frontend enabled")) << run.out;
    EXPECT_EQ(run.titled, 1) << "the window is named after the disc: " << disc_name();
}

bool has_text(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(BootWindow, SampleShowsItsMovingSceneInAWindowThroughOpenGL)
{
    const WindowRun run = run_in_window({"--renderer", "opengl"}, {"LP_NUM_THREADS=2"});
    expect_scene(run);
    EXPECT_TRUE(has_text(run.out, "velmorath: renderer = opengl (opengl)\n")) << run.out;
    EXPECT_TRUE(has_text(run.out, "velmorath: OpenGL context created (")) << run.out;
    EXPECT_TRUE(has_text(run.out, "velmorath: GL GPU pipeline ready (internal scale ")) << run.out;
    EXPECT_FALSE(has_text(run.out, "falling back to software")) << run.out;
}

TEST(BootWindow, WithoutOpenGL33TheSoftwareRendererShowsTheScene)
{
    // Mesa then offers OpenGL 3.0 at most: the 3.3 core context cannot be made.
    const WindowRun run = run_in_window({"--renderer", "opengl"}, {"MESA_GL_VERSION_OVERRIDE=3.0", "LP_NUM_THREADS=2"});
    expect_scene(run);
    EXPECT_TRUE(has_text(run.out, "velmorath: GL context creation failed (")) << run.out;
    EXPECT_FALSE(has_text(run.out, "velmorath: GL GPU pipeline ready")) << run.out;
}

TEST(BootWindow, DeveloperTogglesKeepThePlayersInternalScale)
{
    // The toggle keys are on by default; the screen (1024 lines) would ask for 5x, the player asked
    // for native. Until a key changes it, the renderer draws at 1x.
    const WindowRun run = run_in_window({}, {"LP_NUM_THREADS=2"}, "internal_res = 1\n");
    expect_scene(run);
    EXPECT_TRUE(has_text(run.out, "velmorath: video.ini OPTIMAL (fullscreen 1, res 1, 4:3)\n")) << run.out;
    EXPECT_TRUE(has_text(run.out, "velmorath: GL GPU pipeline ready (internal scale 1x")) << run.out;
    EXPECT_FALSE(has_text(run.out, "velmorath: GL internal scale")) << run.out;
}

TEST(BootWindow, FirstStartOnSoftwareOpenGLChoosesTheSoftwareRenderer)
{
    fs::path dir;
    const WindowRun run = run_in_window({}, {"LP_NUM_THREADS=2"}, {}, &dir);
    expect_scene(run);
    EXPECT_TRUE(has_text(run.out, "velmorath: first start on a software OpenGL (llvmpipe")) << run.out;
    EXPECT_TRUE(has_text(run.out, "velmorath: video.ini not found; wrote FAITHFUL defaults (fullscreen, native, 4:3)\n"))
        << run.out;
    EXPECT_TRUE(has_text(run.out, "velmorath: renderer backend requested: software\n")) << run.out;
    EXPECT_FALSE(has_text(run.out, "velmorath: OpenGL context created")) << run.out;
    EXPECT_TRUE(has_text(apptest::read_file(dir / "video.ini"), "preset = \"FAITHFUL\"\n"));
    EXPECT_TRUE(has_text(apptest::read_file(dir / "settings.toml"), "renderer          = \"software\"\n"))
        << apptest::read_file(dir / "settings.toml");

    // The next start reads the choice back and asks nothing.
    const WindowRun again = run_in_window({}, {"LP_NUM_THREADS=2"}, {}, &dir);
    expect_scene(again);
    EXPECT_FALSE(has_text(again.out, "velmorath: first start on a software OpenGL")) << again.out;
    EXPECT_TRUE(has_text(again.out, "velmorath: video.ini FAITHFUL (fullscreen 1, res 1, 4:3)\n")) << again.out;
    EXPECT_TRUE(has_text(again.out, "velmorath: renderer backend requested: software\n")) << again.out;
}
