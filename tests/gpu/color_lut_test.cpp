// Display colour table: the plain expansion, the screen models against an independent Python
// computation of the same colour science, and the screen-kind names.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu/color_lut.h"

namespace {

struct LutDeleter {
    void operator()(ColorLut *t) const { color_lut_destroy(t); }
};
using LutPtr = std::unique_ptr<ColorLut, LutDeleter>;

LutPtr make(int kind, double strength, int gamut)
{
    const ColorLutConfig config{kind, strength, gamut};
    return LutPtr(color_lut_create(&config));
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

TEST(ColorLut, RawIsPlainExpansion)
{
    LutPtr t(color_lut_create(nullptr));
    ASSERT_TRUE(t);
    EXPECT_TRUE(color_lut_is_passthrough(t.get()));
    const struct {
        uint16_t pixel;
        uint8_t r, g, b;
    } rows[] = {{0x7FFF, 255, 255, 255}, {0x0001, 8, 0, 0}, {0x0010, 132, 0, 0}, {0x8000, 0, 0, 0},
                {0x03E0, 0, 255, 0}, {0x7C00, 0, 0, 255}};
    for (const auto &row : rows) {
        uint8_t r, g, b;
        color_lut_map555(t.get(), row.pixel, &r, &g, &b);
        EXPECT_EQ(r, row.r) << std::hex << row.pixel;
        EXPECT_EQ(g, row.g) << std::hex << row.pixel;
        EXPECT_EQ(b, row.b) << std::hex << row.pixel;
    }
    EXPECT_TRUE(color_lut_is_passthrough(make(0, 0.5, 1).get()));
    EXPECT_FALSE(color_lut_is_passthrough(nullptr));
    EXPECT_EQ(sizeof(ColorLut), 98305u);
}

TEST(ColorLut, ScreenModelsMatchReference)
{
    std::ifstream in(VM_TEST_BINARY_DIR "/color_lut_ref.txt");
    ASSERT_TRUE(in) << "reference tables missing";
    std::string line;
    int tables = 0;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string tag, hex;
        int kind, gamut;
        double strength;
        ss >> tag >> kind >> strength >> gamut >> hex;
        ASSERT_EQ(hex.size(), 32768u * 6);
        const std::string name = "kind " + std::to_string(kind) + " strength " + std::to_string(strength) +
                                 " gamut " + std::to_string(gamut);
        LutPtr t = make(kind, strength, gamut);
        ASSERT_TRUE(t) << name;
        EXPECT_FALSE(color_lut_is_passthrough(t.get())) << name;
        // Both sides round the same real numbers; only a value within a rounding error of a half
        // step may land on the neighbouring byte.
        int off_by_one = 0, worse = 0;
        for (size_t i = 0; i < 32768 * 3; i++) {
            const int want = hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]);
            const int got = t->rgb[i / 3][i % 3];
            if (got == want)
                continue;
            if (got - want == 1 || want - got == 1)
                off_by_one++;
            else if (worse++ < 3)
                ADD_FAILURE() << name << ": pixel " << i / 3 << " channel " << i % 3 << " got " << got << " want "
                              << want;
        }
        EXPECT_EQ(worse, 0) << name;
        EXPECT_LE(off_by_one, 8) << name;
        tables++;
    }
    EXPECT_EQ(tables, 9);
}

TEST(ColorLut, BlackShowsTheLift)
{
    const struct {
        int kind;
        int black; // sRGB byte of the kind's black lift
    } rows[] = {{1, 13}, {2, 29}, {3, 7}};
    for (const auto &row : rows) {
        LutPtr t = make(row.kind, -1, 0);
        uint8_t r, g, b;
        color_lut_map555(t.get(), 0, &r, &g, &b);
        EXPECT_EQ(r, row.black) << "kind " << row.kind;
        EXPECT_EQ(g, row.black) << "kind " << row.kind;
        EXPECT_EQ(b, row.black) << "kind " << row.kind;
    }
}

// Strength picks the gamma: default, clamped above 1, ignored by trinitron. Equal tables show
// equal gammas; the reference comparison above pins the values themselves.
TEST(ColorLut, StrengthRules)
{
    auto same = [](const LutPtr &a, const LutPtr &b) { return std::memcmp(a->rgb, b->rgb, sizeof a->rgb) == 0; };
    EXPECT_TRUE(same(make(1, -1, 0), make(1, 0, 0)));     // crt default: gamma 2.4
    EXPECT_TRUE(same(make(2, -1, 0), make(2, 0.25, 0)));  // composite default: gamma 2.5
    EXPECT_TRUE(same(make(1, 3, 0), make(1, 1, 0)));      // crt strength 3: gamma 2.8
    EXPECT_FALSE(same(make(1, 1, 0), make(1, 0, 0)));
    EXPECT_TRUE(same(make(3, 0.9, 0), make(3, -1, 0)));   // trinitron: gamma 2.35 always
    EXPECT_FALSE(same(make(1, -1, 0), make(1, -1, 1)));   // the gamut matters
}

TEST(ColorLut, ScreenKindNames)
{
    const struct {
        const char *name;
        bool ok;
        int kind;
    } rows[] = {{"raw", true, 0}, {"crt", true, 1}, {"composite", true, 2}, {"trinitron", true, 3},
                {"CRT", false, 7}, {"", false, 7}, {"crt ", false, 7}};
    for (const auto &row : rows) {
        int kind = 7;
        EXPECT_EQ(screen_kind_from_name(row.name, &kind), row.ok) << row.name;
        EXPECT_EQ(kind, row.kind) << row.name;
    }
    int kind = 7;
    EXPECT_FALSE(screen_kind_from_name(nullptr, &kind));
    EXPECT_EQ(kind, 7);
}

} // namespace
