// The drawing kit: blending and shape pixel cases, the blit's alpha rules, UTF-8 decoding, text
// widths against fontTools (tests/ui/text_widths.py), fitting, chips, the kit without fonts, and the
// font files a slot takes or refuses (tests/ui/make_test_fonts.py makes the small ones).
#include "ui/psx_ui.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_temp.h"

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

namespace fs = std::filesystem;

std::string file_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// psx_ui_init on a folder of the build's faces with the given bytes as the sans face, and what it
// said on standard error. The folder is in this process's own scratch folder (removed at its exit).
struct SansRun {
    int ready;
    std::string said, path;
};

SansRun init_with_sans(const std::string &bytes)
{
    const fs::path dir = vmtest::process_temp_dir("ui_fonts_", fs::path(VM_TEST_BINARY_DIR) / "scratch") / "fonts";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char *name : {"sans-bold.ttf", "mono.ttf", "mono-bold.ttf", "symbols.ttf"})
        fs::copy_file(fs::path(kAssets) / name, dir / name);
    std::ofstream(dir / "sans.ttf", std::ios::binary) << bytes;
    psx_ui_reset();
    testing::internal::CaptureStderr();
    const int ready = psx_ui_init(dir.c_str());
    return {ready, testing::internal::GetCapturedStderr(), (dir / "sans.ttf").string()};
}

// A font file read through its own big-endian table directory, to break one thing of a good file.
struct Sfnt {
    std::string b;
    uint32_t u16(size_t at) const { return uint32_t(uint8_t(b.at(at))) << 8 | uint8_t(b.at(at + 1)); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    void put16(size_t at, uint32_t v)
    {
        b.at(at) = char(v >> 8);
        b.at(at + 1) = char(v);
    }
    void put32(size_t at, uint32_t v)
    {
        put16(at, v >> 16);
        put16(at + 2, v & 0xFFFF);
    }
    size_t record(const char *tag) const
    {
        for (size_t i = 0; i < u16(4); ++i)
            if (b.compare(12 + 16 * i, 4, tag) == 0)
                return 12 + 16 * i;
        ADD_FAILURE() << "no " << tag << " table";
        return 0;
    }
    size_t off(const char *tag) const { return u32(record(tag) + 8); }
    size_t len(const char *tag) const { return u32(record(tag) + 12); }
    // Glyph i's first byte (the files fontTools makes here use the short loca form).
    size_t glyph(int i) const { return off("glyf") + 2 * u16(off("loca") + 2 * size_t(i)); }
    // The encoding record of the last Unicode character map (the one a TrueType reader of the
    // Windows and Unicode platforms takes) and the map it points at.
    size_t unicode_record() const
    {
        size_t found = 0;
        for (size_t i = 0; i < u16(off("cmap") + 2); ++i) {
            const size_t r = off("cmap") + 4 + 8 * i;
            if (u16(r) == 0 || (u16(r) == 3 && (u16(r + 2) == 1 || u16(r + 2) == 10)))
                found = r;
        }
        return found;
    }
    size_t unicode_map() const { return off("cmap") + u32(unicode_record() + 4); }
    // Points the format 4 segment holding code point cp (one of consecutive glyphs) at glyph g.
    void map_to(uint32_t cp, uint32_t g)
    {
        const size_t m = unicode_map(), segments = u16(m + 6) / 2;
        for (size_t k = 0; k < segments; ++k) {
            const size_t end = m + 14 + 2 * k, start = end + 2 + 2 * segments;
            if (u16(start) <= cp && cp <= u16(end)) {
                ASSERT_EQ(u16(start + 4 * segments), 0u) << "the segment adds a delta";
                put16(start + 2 * segments, (g - cp) & 0xFFFF);
                return;
            }
        }
        ADD_FAILURE() << "no segment holds " << cp;
    }
};

const std::string kMade = std::string(VM_TEST_FONTS) + "/made.ttf";
const std::string kMadeFormat4 = std::string(VM_TEST_FONTS) + "/made-format4.ttf";

// Any TrueType font works in a slot: the shipped face, other fonts-dejavu-core faces (one of them
// with composite glyphs a unit outside their declared boxes), the shipped face with a byte of its
// name table changed (no longer the file the build ships), and fonts fontTools made with each kind
// of character map stb_truetype reads, one of them inside a collection, one mapping characters to
// glyphs it does not have. Widths: text_widths.py for
// the DejaVu faces, the advances of make_test_fonts.py (1000 units to the em) for the others.
TEST(PsxUiKit, AnyTrueTypeFontWorksInASlot)
{
    const std::string sans = file_bytes(fs::path(kAssets) / "sans.ttf");
    Sfnt lacking{file_bytes(kMadeFormat4)};
    lacking.map_to('A', 60000);
    Sfnt renamed{sans};
    renamed.b.at(renamed.off("name") + renamed.len("name") - 1) ^= 0x20;
    ASSERT_NE(renamed.b, sans);
    const std::string fonts = VM_TEST_FONTS;
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
    const struct {
        const char *name;
        std::string bytes;
        int size;
        const char *text;
        float tracking;
        int width;
    } rows[] = {
        {"the shipped face", sans, 13, "Quick save", 0.2f, 63},
        {"its name changed", renamed.b, 13, "Quick save", 0.2f, 63},
        {"DejaVu Serif", file_bytes(dejavu + "DejaVuSerif.ttf"), 20, "Serif faces", 0.0f, 93},
        {"DejaVu Sans Condensed Oblique", file_bytes(dejavu + "DejaVuSansCondensed-Oblique.ttf"), 17, "Quick save",
         0.2f, 74},
        // 'A' 600, 'B' 800, 'C' 800, 'O' 700, .notdef 500, U+1F600 900 units.
        {"formats 4 and 12", file_bytes(fonts + "/made.ttf"), 100, "ABC\xF0\x9F\x98\x80", 0.0f, 310},
        {"format 4", file_bytes(fonts + "/made-format4.ttf"), 100, "ABC\xF0\x9F\x98\x80", 0.0f, 270},
        {"format 6 (A to C)", file_bytes(fonts + "/made-format6.ttf"), 100, "ABCO", 0.0f, 270},
        {"format 0", file_bytes(fonts + "/made-format0.ttf"), 100, "ABCO", 0.0f, 290},
        // Maps as the file's last bytes: the last entry ends the table and the file exactly.
        {"format 6 ending the file", file_bytes(fonts + "/made-format6-end.ttf"), 100, "ABCO", 0.0f, 270},
        {"format 0 ending the file", file_bytes(fonts + "/made-format0-end.ttf"), 100, "ABCO", 0.0f, 290},
        {"format 12 ending the file", file_bytes(fonts + "/made-format12-end.ttf"), 100, "ABC\xF0\x9F\x98\x80", 0.0f,
         310},
        {"a collection", file_bytes(fonts + "/made.ttc"), 100, "ABC", 1.5f, 225},
        // 'A' to 'C' mapped to glyphs 60000 to 60002 of its 8: they measure as the missing glyph.
        {"a map naming glyphs the font lacks", lacking.b, 100, "ABC", 0.0f, 150},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_GT(r.bytes.size(), 500u);
        const SansRun run = init_with_sans(r.bytes);
        EXPECT_EQ(run.ready, 1);
        EXPECT_EQ(run.said, "");
        EXPECT_EQ(psx_ui_text_w(0, r.size, r.text, r.tracking), r.width);
    }
    // Every other face of the package, whatever it holds.
    for (const auto &e : fs::directory_iterator(dejavu)) {
        SCOPED_TRACE(e.path().string());
        const SansRun run = init_with_sans(file_bytes(e.path()));
        EXPECT_EQ(run.ready, 1);
        EXPECT_EQ(run.said, "");
    }
    psx_ui_reset();
}

// A font fontTools made draws its outlines where they are: at 100 pixels (0.1 pixel a unit) 'A' is
// the rectangle x 100..500, y 0..700 units, 'B' that rectangle moved 200 units right (a composite
// glyph) and 'C' 'B' moved 100 units down (a composite of a composite). Drawn from pen 10 on
// baseline 90, every pixel of the rectangle is covered and none outside it.
TEST(PsxUiKit, AFontFontToolsMadeDrawsItsOutlines)
{
    const struct {
        const char *text;
        int x0, y0, x1, y1; // covered pixels, inclusive
    } glyphs[] = {{"A", 20, 20, 59, 89}, {"B", 40, 20, 79, 89}, {"C", 40, 30, 79, 99}};
    for (const char *file : {"/made.ttf", "/made-format4.ttf", "/made.ttc"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(init_with_sans(file_bytes(std::string(VM_TEST_FONTS) + file)).ready, 1);
        for (const auto &g : glyphs) {
            SCOPED_TRACE(g.text);
            Canvas cv(120, 120);
            psx_ui_text(&cv.c, 0, 100, 10, 90, 0xFFFFFFFF, g.text, 0.0f);
            int wrong = 0;
            for (int y = 0; y < 120; ++y)
                for (int x = 0; x < 120; ++x) {
                    const bool inside = x >= g.x0 && x <= g.x1 && y >= g.y0 && y <= g.y1;
                    wrong += cv.at(x, y) != (inside ? 0xFFFFFFFFu : 0u) ? 1 : 0;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
    psx_ui_reset();
}

// A font file that stb_truetype would read outside the file for, or follow into endless or unbounded
// work, is refused before it is read, named with the reason, and the kit stays without fonts. Each
// case breaks one thing of a font fontTools made.
TEST(PsxUiKit, BrokenFontsAreRefusedWithTheReason)
{
    const Sfnt good{file_bytes(kMadeFormat4)}, good12{file_bytes(kMade)};
    ASSERT_EQ(good.u16(good.off("head") + 50), 0u) << "short loca offsets";
    ASSERT_EQ(good.u16(good.glyph(2)), 1u) << "'A' has one contour";
    ASSERT_EQ(good.u16(good.glyph(2) + 12), 0u) << "'A' has no instructions";
    ASSERT_EQ(good.u16(good.glyph(3)), 0xFFFFu) << "'B' is a composite";
    const size_t glyf = good.off("glyf");
    for (const char *t : {"head", "hhea", "maxp", "hmtx", "loca"})
        ASSERT_LT(good.off(t) + good.len(t), glyf + 8) << t << " lies before the glyf table";
    const auto edit = [](const Sfnt &base, auto change) {
        Sfnt s = base;
        change(s);
        return s.b;
    };
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } rows[] = {
        {"eleven bytes", good.b.substr(0, 11), "it is too short to be a font"},
        {"not a font", std::string("These are the words of a text file, not a font."), "it is not a TrueType font"},
        {"cut inside its table directory", good.b.substr(0, 40), "its table directory runs past the end of the file"},
        {"cut inside its glyf table", good.b.substr(0, glyf + 8), "its glyf table runs past the end of the file"},
        {"a table placed past the end",
         edit(good, [](Sfnt &s) { s.put32(s.record("hmtx") + 8, uint32_t(s.b.size())); }),
         "its hmtx table runs past the end of the file"},
        {"no TrueType outlines", edit(good, [](Sfnt &s) { s.b.replace(s.record("glyf"), 4, "glyX"); }),
         "it has no TrueType outlines (glyf table); the menus draw no other kind"},
        {"a loca entry past the glyf table",
         edit(good, [](Sfnt &s) { s.put16(s.off("loca") + 6, uint32_t(s.len("glyf") / 2 + 1)); }),
         "its loca table places glyph 3 past the end of its glyf table"},
        {"a character map past the end of its cmap table",
         edit(good, [](Sfnt &s) { s.put16(s.unicode_map() + 6, 0xFFFE); }),
         "its character map runs past the end of its cmap table"},
        {"a character map placed past the cmap table",
         edit(good, [](Sfnt &s) { s.put32(s.unicode_record() + 4, uint32_t(s.len("cmap"))); }),
         "its character map runs past the end of its cmap table"},
        // Each made-formatN-end.ttf with its cmap table and the file a byte shorter: the map's last entry
        // would be read a byte past both.
        {"a format 6 map a byte past its table", file_bytes(std::string(VM_TEST_FONTS) + "/made-format6-past.ttf"),
         "its character map runs past the end of its cmap table"},
        {"a format 0 map a byte past its table", file_bytes(std::string(VM_TEST_FONTS) + "/made-format0-past.ttf"),
         "its character map runs past the end of its cmap table"},
        {"a format 12 map a byte past its table", file_bytes(std::string(VM_TEST_FONTS) + "/made-format12-past.ttf"),
         "its character map runs past the end of its cmap table"},
        {"a format 12 map of too many groups", edit(good12, [](Sfnt &s) { s.put32(s.unicode_map() + 12, 0x10000000); }),
         "its character map runs past the end of its cmap table"},
        {"a format 2 map", edit(good, [](Sfnt &s) { s.put16(s.unicode_map(), 2); }),
         "its character map is of a kind (format 2) the menus cannot read"},
        {"a glyph's points past its bytes", edit(good, [](Sfnt &s) { s.put16(s.glyph(2) + 10, 2000); }),
         "glyph 2 is cut short"},
        {"a last contour of one off-curve point", edit(good, [](Sfnt &s) {
             s.put16(s.glyph(2) + 10, 0);
             s.b.at(s.glyph(2) + 14) = char(s.b.at(s.glyph(2) + 14) & ~1);
         }),
         "glyph 2 has a malformed outline"},
        {"an outline far outside its box", edit(good, [](Sfnt &s) {
             s.put16(s.glyph(2) + 6, 101);
             s.put16(s.glyph(2) + 8, 1);
         }),
         "glyph 2 has an outline far outside the box it declares"},
        {"a composite glyph made of itself", edit(good, [](Sfnt &s) { s.put16(s.glyph(3) + 12, 3); }),
         "glyph 3 is built from parts nested too deeply or from itself"},
        {"a part placed by matching points",
         edit(good, [](Sfnt &s) { s.put16(s.glyph(3) + 10, s.u16(s.glyph(3) + 10) & ~2u); }),
         "glyph 3 places a part by matching points, which the menus cannot draw"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const SansRun run = init_with_sans(r.bytes);
        EXPECT_EQ(run.ready, 0);
        EXPECT_NE(run.said.find("velmorath: UI font " + run.path + " cannot be used (" + r.reason +
                                "); it is not read\n"),
                  std::string::npos)
            << run.said;
        EXPECT_EQ(psx_ui_text_w(0, 20, "ABC", 0.0f), 0);
    }
    // A file larger than any font is not read at all (a sparse file: nothing is written).
    const SansRun big = init_with_sans("");
    fs::resize_file(big.path, (size_t(64) << 20) + 1);
    psx_ui_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_ui_init(fs::path(big.path).parent_path().c_str()), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("velmorath: UI font " + big.path +
                        " cannot be used (it is larger than 64 MiB); it is not read\n"),
              std::string::npos)
        << said;
    psx_ui_reset();
    fs::remove_all(fs::path(big.path).parent_path());
}

} // namespace
