// The real velmorath in a window, run by CTest under xvfb-run: with a display and no --headless it
// boots the sample disc through the stand-in BIOS into the sample's frame loop and shows the scene on
// the screen. The screen is read back through X itself (the root window's pixels) while the game
// runs: the Gouraud triangle's pure corner colours and the white title text are there, and the picture
// moves from one read to the next.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/app/app_test_support.h"
#include "tests/app/x_screen.h"

namespace fs = std::filesystem;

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

} // namespace

TEST(BootWindow, SampleShowsItsMovingSceneInAWindow)
{
    const char *display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under xvfb-run";
    const fs::path dir = apptest::scratch_dir();
    const fs::path exe = apptest::install_program(VM_VELMORATH_EXE, dir);
    fs::create_directories(dir / "bios");
    fs::copy_file(VM_BIOS_IMAGE, dir / "bios" / "openbios.bin");

    std::map<std::string, std::string> env = {{"DISPLAY", display}};
    if (const char *xa = std::getenv("XAUTHORITY"))
        env["XAUTHORITY"] = xa;
    // The sample plays until it is stopped; the time-out ends it after the screen has been read.
    apptest::RunResult r;
    std::thread game([&] { r = apptest::run_program(exe, {"--disc", VM_SAMPLE_CUE}, dir, env, 7); });

    // Reads the screen until the scene is up (bounded), then once more a little later.
    ScreenPixels first, second;
    Counts c{};
    bool up = false;
    for (int i = 0; i < 25 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!grab_root(first))
            continue;
        c = count_colours(first);
        up = c.red > 50 && c.green > 50 && c.blue > 50 && c.white > 50;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool second_ok = grab_root(second);
    game.join();

    EXPECT_TRUE(up) << "red " << c.red << " green " << c.green << " blue " << c.blue << " white " << c.white
                    << "\n"
                    << r.out << r.err;
    ASSERT_TRUE(second_ok);
    ASSERT_EQ(first.rgb.size(), second.rgb.size());
    size_t changed = 0;
    for (size_t i = 0; i < first.rgb.size(); ++i)
        changed += first.rgb[i] != second.rgb[i];
    EXPECT_GT(changed, 1000u) << "the picture did not move";

    EXPECT_TRUE(apptest::has_line(r.err, "tty: Velmorath sample: hello from the guest")) << r.out << r.err;
    EXPECT_TRUE(apptest::has_line(r.out, "velmorath runtime: executing from PC=0xBFC00000")) << r.out;
    EXPECT_FALSE(apptest::has_line(r.out, "velmorath: headless frontend enabled")) << r.out;
}
