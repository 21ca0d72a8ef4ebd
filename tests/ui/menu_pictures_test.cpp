// The menu pictures for a fixed state, with fonts and with fonts missing, against reviewed reference
// PNGs in tests/ui/reference/ (each run writes its pictures to the build folder's ui_pictures/ for
// review), and the image protocol of the save-state menu and the rewind panel.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "ui/host_ui.h"
#include "ui/psx_ui.h"
#include "ui/rewind_panel.h"
#include "ui/savestate_menu.h"
#include "ui/shortcut_menu.h"

namespace {

// Draws the shortcut menu, the save-state menu and the rewind panel from fixed state and compares
// each picture with its reference PNG. The fixed_ helpers and open_empty_rewind put the menu
// modules, whose state is global to the process, into a known condition; a test then sets a
// viewport, asks for the overlay image and hands it to check_picture. Loaded fonts stay loaded
// from test to test, so the suite without fonts has to run before the MenuPictures fixture. The
// last tests compare no pictures: they check slot clamping, redraw counting, volume limits and
// what a call writes when there is nothing to show.
const std::string kAssets = std::string(VM_TEST_BINARY_DIR) + "/../../app/assets/menu";
constexpr uint32_t kEntry = 0x80010000u;

// ARGB to R, G, B, A bytes.
std::vector<uint8_t> rgba(const uint32_t *px, int w, int h)
{
    // Both sides are widened to size_t before multiplying, so the byte count is not computed in
    // int.
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        out[i * 4 + 0] = uint8_t(px[i] >> 16);
        out[i * 4 + 1] = uint8_t(px[i] >> 8);
        out[i * 4 + 2] = uint8_t(px[i]);
        out[i * 4 + 3] = uint8_t(px[i] >> 24);
    }
    return out;
}

// Writes the picture for review and compares it with the reference: every channel within 8, and
// the mean difference below 0.25 (glyph rasterisation may move an edge pixel, nothing more).
void check_picture(const char *name, const uint32_t *px, int w, int h)
{
    // A failed ASSERT leaves this helper alone, not the test that called it, so a test with two
    // pictures still checks the second.
    ASSERT_NE(px, nullptr) << name;
    const std::vector<uint8_t> got = rgba(px, w, h);
    const std::string outdir = std::string(VM_TEST_BINARY_DIR) + "/ui_pictures";
    std::filesystem::create_directories(outdir);
    const std::string out = outdir + "/" + name + ".png";
    // Written before the reference is looked up, so a picture that has no reference yet is still
    // on disk to be copied. The last argument is the row stride in bytes.
    ASSERT_TRUE(stbi_write_png(out.c_str(), w, h, 4, got.data(), w * 4)) << out;
    const std::string ref = std::string(VM_TEST_SOURCE_DIR) + "/reference/" + name + ".png";
    int rw = 0, rh = 0, n = 0;
    // The final 4 makes stb deliver four channels whatever the PNG holds, which gives want the
    // same layout as got; n receives the file's own channel count.
    uint8_t *want = stbi_load(ref.c_str(), &rw, &rh, &n, 4);
    ASSERT_NE(want, nullptr) << "no reference " << ref << " (review " << out << " and copy it there)";
    // The sizes must agree before the loop, which indexes want by the length of got and would read
    // past a smaller reference.
    ASSERT_EQ(rw, w) << name;
    ASSERT_EQ(rh, h) << name;
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int(got[i]) - int(want[i]));
        worst = std::max(worst, d);
        sum += d;
    }
    stbi_image_free(want);
    // The two limits catch different faults. One pixel off by 40 fails here while barely moving
    // the mean; a shift of 1 in every channel passes here but gives a mean of 1, over 0.25. The
    // mean is taken over channels, alpha included, not over pixels.
    EXPECT_LE(worst, 8) << name << " differs from " << ref << "; see " << out;
    EXPECT_LT(sum / double(got.size()), 0.25) << name;
}

void fixed_shortcut_menu()
{
    // Drops what an earlier test left behind. MenuPictures.ShortcutMenu expects the size for no
    // viewport, although the suite without fonts has set 1920 x 1080 by then.
    shortcut_menu_reset();
    // Static, so the rows still exist when the test draws the menu after this function has
    // returned.
    static const ShortcutMenuRow rows[] = {
        {"Internal resolution", "4x (1280x960)", 101, 1},
        {"Widescreen", "OFF", 102, 1},
        {"Texture filter", "BILINEAR", 103, 1},
        {"Scanlines", "ON", 104, 1},
        {"Post effects", nullptr, 0, 0},
        {"FXAA", "ON", 105, 1},
        {"Back", nullptr, 1, 1},
    };
    psx_shortcut_menu_set_rows(rows, 7);
    psx_shortcut_menu_set_page(4);
    psx_shortcut_menu_move(+1);
    psx_shortcut_menu_set_title("VIDEO");
    psx_shortcut_menu_set_page_tag("DISPLAY");
    psx_shortcut_menu_set_game_badge("Velmorath Sample", "VELM-00001");
    psx_shortcut_menu_set_hint("ENTER CHANGE   ESC BACK");
    psx_shortcut_menu_set_open(1);
}

// Slots in a scratch folder: slot 04 saved at a fixed time with a thumbnail, slot 05 saved without
// one, the others empty. Times are shown in local time, so the test runs in UTC.
void fixed_slots()
{
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; localtime_r is not required to do that itself.
    tzset();
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/scratch_menu_pictures";
    // Two tests build this folder in one process, and leftover files would fill slots that should
    // be empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    savestate_set_disc_scope(0);
    savestate_configure(dir.c_str(), 0x1234u, kEntry, "openbios", 0);
    // Slots count from 0 here and from 1 on screen, so 3 and 4 are slots 04 and 05, saved at 20:18
    // and 20:19 on 17 December 2026.
    for (int slot : {3, 4}) {
        // The temporary stream closes at the end of this statement. Were it still open, a later
        // flush could overwrite the time set below.
        std::ofstream(savestate_slot_path(slot), std::ios::binary) << "state";
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 17;
        tm.tm_hour = 20;
        tm.tm_min = 15 + slot;
        const std::time_t t = timegm(&tm);
        // last_write_time takes file_clock times, whose epoch may differ from the system clock's,
        // hence the conversion.
        const auto ft = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t));
        std::filesystem::last_write_time(savestate_slot_path(slot), ft);
    }
    // The thumbnail is a magic word, width and height, then 128 x 96 ARGB words in host byte
    // order: 12 + 49152 bytes.
    std::ofstream th(savestate_slot_path(3, ".thumb"), std::ios::binary);
    auto put = [&](uint32_t v) { th.write(reinterpret_cast<const char *>(&v), 4); };
    put(kThumbMagic);
    put(128);
    put(96);
    // Red grows with x, green with y, and blue alternates in 16-pixel squares, so a flipped,
    // swapped or badly scaled thumbnail shows. Pixel (17, 3) is 0xFF2206C0: 34, 6, and an odd
    // square.
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x)
            put(0xFF000000u | uint32_t(x * 2) << 16 | uint32_t(y * 2) << 8 | (((x / 16 + y / 16) & 1) ? 0xC0u : 0x40u));
}

void open_empty_rewind()
{
    psx_rewind_reset();
    rewind_panel_reset();
    psx_rewind_set_enabled(1);
    ASSERT_EQ(psx_rewind_configure(0x1234u, kEntry), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    // The slide runs on the times passed in, not on a real clock. The second tick, 200 later,
    // completes it, so the picture does not catch the panel half open.
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(1000 + 200);
    ASSERT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
}

// Without fonts (these run first, before any test loads them).
TEST(MenuPicturesWithoutFonts, ShortcutMenu)
{
    // Fails at once if the order was changed and fonts are already loaded, instead of as a
    // puzzling picture difference.
    ASSERT_EQ(psx_ui_ready(), 0);
    fixed_shortcut_menu();
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    psx_shortcut_menu_set_viewport(1920, 1080);
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 1);
    // Without fonts the picture keeps this fixed size although the viewport is 1920 x 1080.
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    check_picture("shortcut_menu_nofonts", px, w, h);
}

TEST(MenuPicturesWithoutFonts, SaveStateMenu)
{
    ASSERT_EQ(psx_ui_ready(), 0);
    fixed_slots();
    savestate_menu_reset();
    // Opens the menu on slot 4, the saved slot that has no thumbnail; the one with a thumbnail is
    // its neighbour.
    psx_savestate_menu_set_state(1, 4);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    check_picture("savestate_menu_nofonts", px, w, h);
}

TEST(MenuPicturesWithoutFonts, RewindPanel)
{
    ASSERT_EQ(psx_ui_ready(), 0);
    open_empty_rewind();
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    psx_rewind_set_viewport(1280, 264);
    ASSERT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 176);
    check_picture("rewind_panel_nofonts", px, w, h);
    // Keeps the open panel from reaching later tests.
    psx_rewind_reset();
}

class MenuPictures : public ::testing::Test {
protected:
    // A fatal failure here makes Google Test skip the test body, so missing assets are reported
    // with their path and not as wrong pictures.
    void SetUp() override
    {
        psx_shortcut_menu_init(kAssets.c_str());
        ASSERT_EQ(psx_ui_ready(), 1) << kAssets;
    }
};

TEST_F(MenuPictures, ShortcutMenu)
{
    fixed_shortcut_menu();
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 1280) << "no viewport: 1280 x 720";
    EXPECT_EQ(h, 720);
    check_picture("shortcut_menu", px, w, h);
    psx_shortcut_menu_set_capturing("Press a key for CROSS");
    // Fetched again because the capture prompt changes the drawing that the earlier px stood for.
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 1);
    check_picture("shortcut_menu_capture", px, w, h);
}

TEST_F(MenuPictures, ShortcutMenuViewport)
{
    fixed_shortcut_menu();
    psx_shortcut_menu_set_viewport(320, 240);
    int w = 0, h = 0;
    // The pixel pointer may be null; the size is still reported, and a viewport below 640 x 480 is
    // followed as it is.
    ASSERT_EQ(psx_shortcut_menu_overlay_image(nullptr, &w, &h), 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
}

// Rows of the picture whose header band (the top 15 %, right of the navigation) holds the page
// title's ink: the title's height in pixels.
int title_rows(const uint32_t *px, int w, int h)
{
    int rows = 0;
    // At 1280 x 720 this scans rows 0 to 107 and columns 384 to 1023. The inner loop stops at the
    // first ink pixel, and rows with ink need not be adjacent to count.
    for (int y = 0; y < h * 15 / 100; ++y) {
        bool ink = false;
        for (int x = w * 30 / 100; x < w * 80 / 100 && !ink; ++x) {
            const uint32_t p = px[size_t(y) * size_t(w) + size_t(x)];
            const int r = int((p >> 16) & 255), g = int((p >> 8) & 255), b = int(p & 255);
            ink = r > 0xC8 && g > 0xC8 && b > 0xD8; // the title's near-white (0xDFE2EF)
        }
        rows += ink;
    }
    return rows;
}

TEST_F(MenuPictures, TextGrowsWithTheWindow)
{
    // The menu text was about 9 pixels high at 1080 lines whatever the window.
    fixed_shortcut_menu();
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    psx_shortcut_menu_set_viewport(1280, 720);
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 1);
    const int at720 = title_rows(px, w, h);
    psx_shortcut_menu_set_viewport(1920, 1080);
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 1);
    ASSERT_EQ(h, 1080);
    const int at1080 = title_rows(px, w, h);
    EXPECT_GE(at1080, 20) << "the title at 1080 lines";
    // 1080 / 720 is 1.5, so 20 rows against 14 (1.43) pass, while text of fixed size would give
    // 1.0 and fail.
    EXPECT_NEAR(double(at1080) / double(at720), 1.5, 0.2) << at1080 << " / " << at720 << ": in step with the window";
}

TEST_F(MenuPictures, SaveStateMenu)
{
    fixed_slots();
    savestate_menu_reset();
    psx_savestate_menu_set_state(1, 4);
    psx_savestate_menu_set_viewport(1280, 720);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    check_picture("savestate_menu", px, w, h);
}

TEST_F(MenuPictures, RewindPanel)
{
    open_empty_rewind();
    psx_rewind_set_viewport(1280, 264);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 264);
    check_picture("rewind_panel", px, w, h);
    psx_rewind_reset();
}

TEST(SaveStateMenu, SlotClampAndCachedImage)
{
    savestate_menu_reset();
    psx_savestate_menu_set_state(1, 40);
    EXPECT_EQ(psx_savestate_menu_slot(), 11);
    psx_savestate_menu_set_state(1, -3);
    EXPECT_EQ(psx_savestate_menu_slot(), 0);
    // All three outputs may be null. This call brings the image up to date, so the count read next
    // is a settled starting point.
    ASSERT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 1);
    const uint32_t draws = psx_savestate_menu_draw_count();
    psx_savestate_menu_set_state(1, 0);
    ASSERT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(psx_savestate_menu_draw_count(), draws) << "same flag and slot: still current";
    psx_savestate_menu_note_slots_changed();
    ASSERT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(psx_savestate_menu_draw_count(), draws + 1);
    psx_savestate_menu_set_state(0, 0);
    // A non-null value that is not dereferenced, so the null found afterwards must have been
    // written by the call.
    const uint32_t *px = reinterpret_cast<const uint32_t *>(8);
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, nullptr, nullptr), 0);
    EXPECT_EQ(px, nullptr);
}

TEST(HostOsd, VolumeAndEmptyImages)
{
    struct Case {
        int start, delta, expected;
    };
    // 98 + 5 and 3 - 5 leave the range 0 to 100 and stop at its ends; 0 - 5 shows that the lower
    // end holds.
    const Case cases[] = {{98, 5, 100}, {3, -5, 0}, {50, 5, 55}, {0, -5, 0}};
    for (const Case &c : cases) {
        host_volume_set(c.start);
        host_volume_adjust(c.delta);
        EXPECT_EQ(host_volume_get(), c.expected) << c.start << " " << c.delta;
    }
    const uint32_t *px = reinterpret_cast<const uint32_t *>(8);
    int w = 5, h = 5;
    // Changing the volume above puts up no picture by itself, and the call clears all three
    // outputs, which start non-zero.
    EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

} // namespace
