// The drawing kit: blending and shape pixel cases, the blit's alpha rules, UTF-8 decoding, text
// widths against fontTools (tests/ui/text_widths.py), fitting, chips, and the kit without fonts.
#include "ui/psx_ui.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kAssets = std::string(VM_TEST_BINARY_DIR) + "/../../app/assets/menu";

struct Canvas {
    std::vector<uint32_t> px;
    PsxUiCanvas c{};
    Canvas(int w, int h, uint32_t fill = 0) : px(size_t(w) * size_t(h), fill) { psx_ui_canvas(&c, px.data(), w, h); }
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(c.w) + size_t(x)]; }
};

// Runs first in the program: an empty folder leaves the kit without fonts.
TEST(PsxUiKit, MissingFontsDrawNoTextButShapes)
{
    ASSERT_EQ(psx_ui_init(VM_TEST_BINARY_DIR), 0);
    EXPECT_EQ(psx_ui_ready(), 0);
    EXPECT_EQ(psx_ui_text_w(0, 20, "abc", 0.0f), 0);
    EXPECT_EQ(psx_ui_baseline_center(0, 20, 77), 77);
    Canvas cv(32, 32);
    psx_ui_text(&cv.c, 0, 20, 2, 20, 0xFFFFFFFF, "abc", 0.0f);
    psx_ui_icon(&cv.c, 0, 0, 32, 32, 20, 0xFFFFFFFF, kUiIconSave);
    for (uint32_t p : cv.px)
        ASSERT_EQ(p, 0u);
    psx_ui_rect(&cv.c, 0, 0, 4, 4, 0xFF112233);
    EXPECT_EQ(cv.at(3, 3), 0xFF112233u);
    EXPECT_EQ(psx_ui_init(""), 0);
}

TEST(PsxUiKit, BlendIsExactIntegerArithmetic)
{
    struct Case {
        uint32_t dst, colour, a, expected;
    };
    // (C*a + D*(255-a)) / 255 per channel, alpha a + Da*(255-a)/255, truncating.
    const Case cases[] = {
        {0x00000000, 0xFFFFFFFF, 255, 0xFFFFFFFF}, {0x00000000, 0xE80F131C, 0xE8, 0xE80D1119},
        {0xFF000000, 0xFFFFFFFF, 128, 0xFF808080}, {0x80FF0000, 0xFF0000FF, 1, 0x80FE0001},
        // 0x14*0xD9/255 = 0x11; (0xF0*0x26 + 0x18*0xD9)/255 = 0x38; (0xFF*0x26 + 0x22*0xD9)/255 = 0x42
        {0xFF141822, 0x2600F0FF, 0x26, 0xFF113842},
    };
    for (const Case &c : cases)
        EXPECT_EQ(psx_ui_blend(c.dst, c.colour, c.a), c.expected) << std::hex << c.expected;
}

TEST(PsxUiKit, PillRadiusAndClamp)
{
    Canvas pill(40, 20), clamped(40, 20), square(40, 20);
    psx_ui_round_rect(&pill.c, 0, 0, 40, 20, -1, 0xFFFFFFFF);
    psx_ui_round_rect(&clamped.c, 0, 0, 40, 20, 50, 0xFFFFFFFF);
    EXPECT_EQ(pill.px, clamped.px) << "radius 50 clamps to 10, the pill's radius";
    EXPECT_EQ(pill.at(0, 0), 0u) << "corner outside the arc";
    EXPECT_EQ(pill.at(20, 0), 0xFFFFFFFFu) << "top edge pixel of a straight run is fully covered";
    // Centre (0.5, 10.5): d = sqrt(9.5^2 + 0.5^2) - 10 = -0.4869, coverage 0.9869 of 255 = 251.
    EXPECT_EQ(pill.at(0, 10), 0xFBFBFBFBu);
    psx_ui_round_rect(&square.c, 0, 0, 40, 20, 0, 0xFFFFFFFF);
    for (uint32_t p : square.px)
        ASSERT_EQ(p, 0xFFFFFFFFu) << "radius 0 covers the whole box";
}

TEST(PsxUiKit, RingPaintsSecondRowAtHalfAlpha)
{
    for (int t : {1, 2}) {
        Canvas cv(100, 40);
        psx_ui_ring(&cv.c, 0, 0, 100, 40, 8, 0xFF0000FF, t);
        for (int row = 0; row < 6; ++row) {
            // 0.5 coverage of 255 truncates to 127: blue (255*127)/255 = 127, alpha 127.
            const uint32_t expected = row == t ? 0x7F00007Fu : 0u;
            EXPECT_EQ(cv.at(50, row), expected) << "t=" << t << " row " << row;
            EXPECT_EQ(cv.at(50, 39 - row), expected) << "t=" << t << " bottom row " << row;
            EXPECT_EQ(cv.at(row, 20), expected) << "t=" << t << " column " << row;
        }
    }
}

TEST(PsxUiKit, GradientRows)
{
    Canvas cv(2, 3);
    psx_ui_grad(&cv.c, 0, 0, 2, 3, 0xFF000000, 0xFFFFFFFF);
    EXPECT_EQ(cv.at(1, 0), 0xFF000000u);
    EXPECT_EQ(cv.at(1, 1), 0xFF7F7F7Fu);
    EXPECT_EQ(cv.at(1, 2), 0xFFFFFFFFu);
    Canvas one(1, 1);
    psx_ui_grad(&one.c, 0, 0, 1, 1, 0xFF123456, 0xFFFFFFFF);
    EXPECT_EQ(one.at(0, 0), 0xFF123456u);
}

TEST(PsxUiKit, BlitAlphaRulesAndScaling)
{
    const uint32_t src[4] = {0x00FF0000, 0x01123456, 0x80ABCDEF, 0xFF000001};
    Canvas cv(4, 4, 0x11111111);
    psx_ui_blit(&cv.c, 0, 0, 4, 4, src, 2, 2);
    EXPECT_EQ(cv.at(0, 0), 0x11111111u) << "alpha 0 is skipped";
    EXPECT_EQ(cv.at(1, 1), 0x11111111u);
    EXPECT_EQ(cv.at(2, 0), 0xFF123456u) << "alpha 1 is stored opaque";
    EXPECT_EQ(cv.at(3, 1), 0xFF123456u);
    EXPECT_EQ(cv.at(0, 2), 0xFFABCDEFu);
    EXPECT_EQ(cv.at(3, 3), 0xFF000001u);
    Canvas off(4, 4);
    psx_ui_blit(&off.c, -2, 0, 4, 4, src, 2, 2); // left half clipped: columns 0..1 take source column 1
    EXPECT_EQ(off.at(0, 0), 0xFF123456u);
    EXPECT_EQ(off.at(2, 0), 0u);
}

TEST(PsxUiKit, Utf8Decoding)
{
    struct Case {
        const char *text;
        std::vector<uint32_t> cps;
    };
    const Case cases[] = {
        {"a\xC3", {'a', 63}},          {"\x80", {63}},        {"\xC3\xA9x", {0xE9, 'x'}},
        {"\xE2\x82\xAC", {0x20AC}},    {"\xF0\x9F\x98\x80", {0x1F600}}, {"\xF8z", {63, 'z'}},
        {"\xE2\x82", {63, 63}},
    };
    for (const Case &c : cases) {
        const char *p = c.text;
        std::vector<uint32_t> got;
        for (uint32_t cp; (cp = psx_ui_next_cp(&p)) != 0;)
            got.push_back(cp);
        EXPECT_EQ(got, c.cps) << c.text;
    }
}

TEST(PsxUiKit, ScaleGrowsWithTheWindow)
{
    const struct {
        int w, h;
        float scale;
    } rows[] = {
        {800, 600, 1.0f},  {1280, 720, 1.2f},  {1920, 1080, 1.8f},  {1440, 1080, 1.8f},
        {1080, 1920, 1.35f}, // a tall window: its width decides
        {320, 240, 0.75f}, {3840, 2160, 3.6f}, {7680, 4320, 3.6f},
    };
    for (const auto &r : rows)
        EXPECT_FLOAT_EQ(psx_ui_scale_for(r.w, r.h), r.scale) << r.w << " x " << r.h;
}

class PsxUiFonts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(psx_ui_init(kAssets.c_str()), 1) << kAssets; }
};

TEST_F(PsxUiFonts, TextWidthsAgreeWithFontTools)
{
    struct Case {
        int font, size;
        const char *text;
        float tracking;
        int expected;
    };
    // From tests/ui/text_widths.py.
    const Case cases[] = {
        {0, 13, "Quick save", 0.2f, 63},
        {1, 20, "SAVE STATES", 0.2f, 132},
        {2, 11, "2026-12-17  23:59", 1.0f, 114},
        {3, 10, "F7", 1.0f, 12},
        {1, 15, "Varkenhold", 0.2f, 85},
        {0, 26, "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xC3\x9F \xE2\x82\xAC", 0.0f, 133},
        {3, 11, "SLOTS 01-03 OF 12", 2.0f, 131},
        {2, 40, "WWW iii", 0.5f, 148},
        // The symbols face, a copy of the sans file that shares its bytes in memory.
        {4, 18, "\xE2\x96\xB2\xE2\x96\xBC\xE2\x97\x80\xE2\x96\xB6 \xE2\x9C\x93", 0.0f, 65},
    };
    for (const Case &c : cases)
        EXPECT_EQ(psx_ui_text_w(c.font, c.size, c.text, c.tracking), c.expected) << c.text;
    EXPECT_EQ(psx_ui_text_w(5, 10, "x", 0.0f), 0);
    EXPECT_EQ(psx_ui_text_w(0, 10, nullptr, 0.0f), 0);
}

TEST_F(PsxUiFonts, BrokenUtf8DrawsQuestionMark)
{
    Canvas a(64, 40), b(64, 40);
    psx_ui_text(&a.c, 0, 24, 2, 30, 0xFFFFFFFF, "a\xC3", 0.0f);
    psx_ui_text(&b.c, 0, 24, 2, 30, 0xFFFFFFFF, "a?", 0.0f);
    EXPECT_EQ(a.px, b.px);
}

TEST_F(PsxUiFonts, FittedTextShortensFromTheFront)
{
    Canvas a(200, 40), b(200, 40);
    psx_ui_text_fitted(&a.c, 0, 20, 0, 30, 0xFFFFFFFF, "a long caption", 2, 0.0f);
    psx_ui_text(&b.c, 0, 20, 0, 30, 0xFFFFFFFF, "...", 0.0f);
    EXPECT_EQ(a.px, b.px) << "narrower than \"...\": the dots alone";
    const int w = psx_ui_text_w(0, 20, "...tion", 0.0f);
    Canvas c(200, 40), d(200, 40);
    psx_ui_text_fitted(&c.c, 0, 20, 0, 30, 0xFFFFFFFF, "a long caption", w, 0.0f);
    psx_ui_text(&d.c, 0, 20, 0, 30, 0xFFFFFFFF, "...tion", 0.0f);
    EXPECT_EQ(c.px, d.px);
}

TEST_F(PsxUiFonts, ChipWidthIsOneMoreThanDrawnForOddSizes)
{
    Canvas cv(100, 30);
    psx_ui_chip(&cv.c, 0, 0, 24, 0xFF1C1F29, 0x663B494B, "A", 13, 0xFF7DF4FF);
    int drawn = 0;
    for (int x = 0; x < 100; ++x)
        drawn += cv.at(x, 12) != 0 ? 1 : 0;
    EXPECT_EQ(psx_ui_chip_w("A", 13), drawn + 1);
    EXPECT_EQ(psx_ui_chip_w("A", 13), 13 + psx_ui_text_w(3, 13, "A", 1.0f));
}

TEST_F(PsxUiFonts, BaselineCentre)
{
    // DejaVu Sans hhea: ascent 1901, descent -483 (fontTools); s = 24 / 2384.
    const float s = 24.0f / 2384.0f;
    EXPECT_EQ(psx_ui_baseline_center(0, 24, 100), 100 + int(s * 1901.0f) - int(2384.0f * s) / 2);
}

// Only the faces the build ships are read: another real TrueType face (DejaVu Serif, a file stb would
// take) or the shipped face with one byte changed in a slot's place is refused and named, and the kit
// stays without fonts; the shipped faces load.
TEST(PsxUiKit, OnlyTheFacesTheBuildShipsAreRead)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "scratch" / ("ui_fonts_" + std::to_string(::getpid()));
    const auto sans = [&] {
        std::ifstream in(fs::path(kAssets) / "sans.ttf", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    ASSERT_GT(sans.size(), 1000u);
    std::string changed = sans;
    changed[changed.size() / 2] ^= 0x01;
    const struct {
        const char *name;
        std::string sans_bytes; // empty: DejaVu Serif from Debian's fonts-dejavu-core
    } rows[] = {{"another face", ""}, {"one byte changed", changed}, {"the shipped face", sans}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char *name : {"sans-bold.ttf", "mono.ttf", "mono-bold.ttf", "symbols.ttf"})
            fs::copy_file(fs::path(kAssets) / name, dir / name);
        if (r.sans_bytes.empty())
            fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", dir / "sans.ttf");
        else
            std::ofstream(dir / "sans.ttf", std::ios::binary) << r.sans_bytes;
        psx_ui_reset();
        testing::internal::CaptureStderr();
        const int ready = psx_ui_init(dir.c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        const bool shipped = r.sans_bytes == sans;
        EXPECT_EQ(ready, shipped ? 1 : 0);
        EXPECT_EQ(said.find("velmorath: UI font " + (dir / "sans.ttf").string() +
                            " is not the face this build ships; it is not read\n") != std::string::npos,
                  !shipped)
            << said;
        EXPECT_EQ(psx_ui_text_w(0, 20, "abc", 0.0f) > 0, shipped);
    }
    psx_ui_reset();
    fs::remove_all(dir);
}

} // namespace
