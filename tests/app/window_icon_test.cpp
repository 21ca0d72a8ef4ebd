// Window icon: where the icon file is looked for, and decoding it (against the pixels an
// independent reader finds in the shipped icon).
#include "app/window_icon.h"

#include <SDL2/SDL.h>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(WindowIcon, AssetsFolderComesFirstThenTheBaseThenTheParentsAssets)
{
    const fs::path dir = apptest::scratch_dir();
    const fs::path base = dir / "bin";
    fs::create_directories(base);
    EXPECT_EQ(window_icon_find(base), "");
    apptest::write_file(dir / "assets" / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / ".." / "assets" / "velmorath.png").string());
    apptest::write_file(base / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / "velmorath.png").string());
    apptest::write_file(base / "assets" / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / "assets" / "velmorath.png").string());
    fs::remove(base / "assets" / "velmorath.png");
    fs::create_directories(base / "assets" / "velmorath.png"); // a folder is not an icon
    EXPECT_EQ(window_icon_find(base), (base / "velmorath.png").string());
}

TEST(WindowIcon, BadFilesAreIgnoredSilently)
{
    const fs::path dir = apptest::scratch_dir();
    apptest::write_file(dir / "empty.png", "");
    apptest::write_file(dir / "text.png", "not a png at all");
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    EXPECT_FALSE(window_icon_load((dir / "empty.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load((dir / "text.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load((dir / "missing.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load("", rgba, w, h));
}

TEST(WindowIcon, ShippedIconDecodesToItsDrawing)
{
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(window_icon_load(std::string(VM_VELMORATH_ASSETS) + "/velmorath.png", rgba, w, h));
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 64);
    auto px = [&](int x, int y) {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 0, 0}));         // outside the rounded corner
    EXPECT_EQ(px(32, 4), (std::vector<int>{38, 24, 66, 255}));   // background
    EXPECT_EQ(px(32, 49), (std::vector<int>{232, 184, 74, 255})); // tip of the V
}

TEST(WindowIcon, ApplyingToNoWindowDoesNothing)
{
    psx_apply_window_icon(nullptr, nullptr);
    // With SDL's offscreen driver a real window takes the icon without complaint.
    ASSERT_EQ(SDL_setenv("SDL_VIDEODRIVER", "offscreen", 1), 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        GTEST_SKIP() << SDL_GetError();
    SDL_Window *window = SDL_CreateWindow("icon", 0, 0, 32, 32, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    psx_apply_window_icon(window, VM_VELMORATH_EXE);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
