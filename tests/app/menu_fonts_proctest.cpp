// The real velmorath with fonts a player put in its menu folder (assets/menu beside the program),
// run with the software renderer in a window of SDL's dummy video driver on a test program that
// returns (start-up loads the menu fonts before the game runs): another TrueType font
// under a slot's name loads without a word; a damaged one is named with the reason, the menus fall
// back to the 8x8 font, and the run goes on to its end.
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using apptest::has_line;
using apptest::run_program;

namespace {

class MenuFontsProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
        apptest::install_bios(VM_BIOS_IMAGE, dir);
        menu = dir / "assets" / "menu";
        fs::create_directories(menu);
        for (const char *name : {"sans.ttf", "sans-bold.ttf", "mono.ttf", "mono-bold.ttf", "symbols.ttf"})
            fs::copy_file(fs::path(VM_VELMORATH_ASSETS) / "menu" / name, menu / name);
    }
    apptest::RunResult run()
    {
        return run_program(exe,
                           {"--renderer", "software", "--disc",
                            (fs::path(VM_GUEST_DISC_DIR) / "guest_disc_returns.cue").string()},
                           dir, {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
    }
    fs::path dir, exe, menu;
};

} // namespace

TEST_F(MenuFontsProcess, AnotherFontLoadsAndADamagedOneIsNamed)
{
    // DejaVu Serif as the sans face: not the file the build ships, and taken.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", menu / "sans.ttf",
                  fs::copy_options::overwrite_existing);
    apptest::RunResult r = run();
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "velmorath runtime: execution completed, PC=0x00000000")) << r.out;
    EXPECT_EQ(r.err.find("UI font"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("menu fonts missing"), std::string::npos) << r.err;

    // The bold face cut inside its table directory.
    const std::string bold = apptest::read_file(menu / "sans-bold.ttf");
    apptest::write_file(menu / "sans-bold.ttf", bold.substr(0, 100));
    r = run();
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "velmorath runtime: execution completed, PC=0x00000000")) << r.out;
    EXPECT_TRUE(has_line(r.err, "velmorath: UI font " + (menu / "sans-bold.ttf").string() +
                                    " cannot be used (its table directory runs past the end of the file); it is "
                                    "not read"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "velmorath: menu fonts missing under " + menu.string() +
                                    "; using the legacy menu renderer"))
        << r.err;
}
