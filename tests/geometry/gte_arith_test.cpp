// GTE arithmetic commands at their limits: saturation of IR, colours and OTZ, MAC0 overflow, the
// far-colour form of MVMVA, interpolation and the colour FIFO walk of DPCT. Expected values follow
// the console's documented arithmetic, worked by hand.
#include <gtest/gtest.h>

#include "geometry/gte.h"

namespace {

constexpr uint32_t kSf = 0x80000u;
constexpr uint32_t kLm = 0x400u;

// Register numbers.
enum : uint32_t {
    RGBC = 6, OTZ = 7, IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14, SZ0 = 16,
    RGB0 = 20, RGB1 = 21, RGB2 = 22, MAC0 = 24, MAC1 = 25, MAC2 = 26, MAC3 = 27,
};
enum : uint32_t { C_RT11 = 0, C_RT22 = 2, C_RT33 = 4, C_RFC = 21, C_GFC = 22, C_BFC = 23, C_ZSF3 = 29, C_ZSF4 = 30, C_FLAG = 31 };

struct Gte {
    CPUState cpu{};
    Gte &d(uint32_t reg, uint32_t v) { return gte_write_data(&cpu, reg, v), *this; }
    Gte &c(uint32_t reg, uint32_t v) { return gte_write_ctrl(&cpu, reg, v), *this; }
    uint32_t d(uint32_t reg) { return gte_read_data(&cpu, reg); }
    uint32_t flag() { return gte_read_ctrl(&cpu, C_FLAG); }
    void run(uint32_t cmd) { psx_hle_gte_execute(&cpu, cmd); }
};

uint32_t xy(int16_t x, int16_t y) { return uint16_t(x) | uint32_t(uint16_t(y)) << 16; }

TEST(GteArith, SqrOfMostNegativeIrSaturates)
{
    Gte g;
    g.d(IR1, 0xFFFF8000u).run(0x28);
    EXPECT_EQ(g.d(MAC1), 0x40000000u);
    EXPECT_EQ(g.d(IR1), 0x7FFFu);
    EXPECT_EQ(g.flag(), 0x81000000u);
}

TEST(GteArith, GpfWithLmClampsNegativeToZero)
{
    Gte g;
    g.d(IR0, 0x1000).d(IR1, 0xFF00u).run(0x3D | kSf | kLm);
    EXPECT_EQ(int32_t(g.d(MAC1)), -0x100);
    EXPECT_EQ(g.d(IR1), 0u);
    EXPECT_EQ(g.d(RGB2) & 0xFFu, 0u);
    EXPECT_EQ(g.flag(), 0x81200000u) << "IR1 bit 24 and red bit 21";
}

TEST(GteArith, AverageZLimits)
{
    struct Row {
        const char *what;
        uint32_t cmd, zsf, sz;
        uint32_t otz, flag;
    };
    // 0x155 * 3 * 0xFFFF >> 12 = 0x3FEF; 0x7FFF * 4 * 0xFFFF passes 2^31 and 0xFFFF << 12.
    const Row rows[] = {
        {"AVSZ3 in range", 0x2D, 0x155, 0xFFFF, 0x3FEF, 0},
        {"AVSZ3 negative factor", 0x2D, 0xFFFF, 0x10, 0, 0x80040000u},
        {"AVSZ4 past both limits", 0x2E, 0x7FFF, 0xFFFF, 0xFFFF, 0x80050000u},
    };
    for (const Row &r : rows) {
        Gte g;
        g.c(r.cmd == 0x2D ? C_ZSF3 : C_ZSF4, r.zsf);
        for (uint32_t i = 0; i < 4; ++i)
            g.d(SZ0 + i, r.sz);
        g.run(r.cmd);
        const int64_t terms = r.cmd == 0x2D ? 3 : 4;
        const int64_t mac0 = int64_t(int16_t(r.zsf)) * terms * r.sz;
        EXPECT_EQ(g.d(OTZ), r.otz) << r.what;
        EXPECT_EQ(g.d(MAC0), uint32_t(mac0)) << r.what;
        EXPECT_EQ(g.flag(), r.flag) << r.what;
    }
}

TEST(GteArith, ColourPushSaturation)
{
    // GPL with IR0 = 0 and sf = 1 pushes MAC unchanged. Colour bits do not raise the summary bit.
    const struct {
        uint32_t mac1;
        uint32_t red, flag;
    } rows[] = {{0x1000, 0xFF, 0x00200000u}, {0xFFF, 0xFF, 0}, {0x7F0, 0x7F, 0}};
    for (const auto &r : rows) {
        Gte g;
        g.d(RGBC, 0xAB000000u).d(MAC1, r.mac1).d(IR1, r.mac1).run(0x3E | kSf);
        EXPECT_EQ(g.d(RGB2), 0xAB000000u | r.red) << std::hex << "MAC1 0x" << r.mac1;
        EXPECT_EQ(g.flag(), r.flag) << std::hex << "MAC1 0x" << r.mac1;
    }
}

TEST(GteArith, MvmvaFarColourFormDropsFcButKeepsItsFlags)
{
    // RT row 1 = (0x1000, 0x1000, 0), V0 = (0x100, 0x200, 0), RFC at its top.
    auto run = [](uint32_t cv) {
        Gte g;
        g.c(C_RT11, 0x10001000u).d(0, xy(0x100, 0x200)).c(C_RFC, 0x7FFFFFFFu);
        g.run(0x12 | kSf | cv << 13);
        return g;
    };
    Gte fc = run(2);
    EXPECT_EQ(fc.d(MAC1), 0x200u) << "only the second and third columns count";
    EXPECT_EQ(fc.flag(), 0xC1000000u) << "MAC1 overflow and IR1 from the dropped partial sum";
    Gte none = run(3);
    EXPECT_EQ(none.d(MAC1), 0x300u);
    EXPECT_EQ(none.flag(), 0u);
}

TEST(GteArith, IntplAtFullIr0GivesTheFarColour)
{
    Gte g;
    g.d(IR0, 0x1000).d(IR1, 0x100).d(IR2, 0x200).d(IR3, 0x300);
    g.c(C_RFC, 0x50).c(C_GFC, 0x60).c(C_BFC, 0x7000);
    g.run(0x11 | kSf);
    EXPECT_EQ(g.d(MAC1), 0x50u);
    EXPECT_EQ(g.d(MAC2), 0x60u);
    EXPECT_EQ(g.d(MAC3), 0x7000u);
    EXPECT_EQ(g.d(IR3), 0x7000u);
}

TEST(GteArith, DpctWalksTheColourFifo)
{
    // IR0 = 0 and FC = 0 leave each colour as it was; CODE always comes from RGBC.
    Gte g;
    g.d(RGBC, 0x33000000u).d(RGB0, 0x00112233u).d(RGB1, 0x00445566u).d(RGB2, 0x00778899u);
    g.run(0x2A | kSf);
    EXPECT_EQ(g.d(RGB0), 0x33112233u);
    EXPECT_EQ(g.d(RGB1), 0x33445566u);
    EXPECT_EQ(g.d(RGB2), 0x33778899u);
}

TEST(GteArith, NclipAndItsOverflow)
{
    struct Row {
        const char *what;
        int16_t x0, y0, x1, y1, x2, y2;
        uint32_t flag;
    };
    const Row rows[] = {
        {"counter-clockwise", 0, 0, 10, 0, 0, 10, 0},
        {"clockwise", 0, 0, 0, 10, 10, 0, 0},
        {"past 2^31", 0x7FFF, -0x8000, 0x7FFF, 0x7FFF, -0x8000, -0x8000, 0x80010000u},
    };
    for (const Row &r : rows) {
        Gte g;
        g.d(SXY0, xy(r.x0, r.y0)).d(SXY1, xy(r.x1, r.y1)).d(SXY2, xy(r.x2, r.y2)).run(0x06);
        const int64_t want = int64_t(r.x0) * (r.y1 - r.y2) + int64_t(r.x1) * (r.y2 - r.y0) +
                             int64_t(r.x2) * (r.y0 - r.y1);
        EXPECT_EQ(g.d(MAC0), uint32_t(want)) << r.what;
        EXPECT_EQ(g.flag(), r.flag) << r.what;
    }
}

TEST(GteArith, OuterProductWithLm)
{
    Gte g;
    g.c(C_RT11, 0x1000).d(IR1, 0x100).d(IR2, 0x200).d(IR3, 0x300).run(0x0C | kSf | kLm);
    EXPECT_EQ(g.d(MAC1), 0u);
    EXPECT_EQ(int32_t(g.d(MAC2)), -0x300);
    EXPECT_EQ(g.d(MAC3), 0x200u);
    EXPECT_EQ(g.d(IR2), 0u);
    EXPECT_EQ(g.flag(), 0x80800000u);
}

} // namespace
