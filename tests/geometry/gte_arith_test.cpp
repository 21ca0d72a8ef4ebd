// GTE arithmetic commands at their limits: saturation of IR, colours and OTZ, MAC0 overflow, each
// flag bit at its bound and one past it, the far-colour form of MVMVA, interpolation and the colour
// FIFO walk of DPCT. Expected values follow the console's documented arithmetic, worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "geometry/gte.h"

namespace {

constexpr uint32_t kSf = 0x80000u;
constexpr uint32_t kLm = 0x400u;

// Register numbers.
enum : uint32_t {
    RGBC = 6, OTZ = 7, IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14, SZ0 = 16,
    RGB0 = 20, RGB1 = 21, RGB2 = 22, MAC0 = 24, MAC1 = 25, MAC2 = 26, MAC3 = 27,
};
enum : uint32_t {
    C_RT11 = 0, C_RT22 = 2, C_RT33 = 4, C_L11 = 8, C_L13 = 9, C_L22 = 10, C_L31 = 11, C_L33 = 12, C_RBK = 13,
    C_RFC = 21, C_GFC = 22, C_BFC = 23, C_ZSF3 = 29, C_ZSF4 = 30, C_FLAG = 31,
};

struct Gte {
    CPUState cpu{};
    Gte &d(uint32_t reg, uint32_t v) { return gte_write_data(&cpu, reg, v), *this; }
    Gte &c(uint32_t reg, uint32_t v) { return gte_write_ctrl(&cpu, reg, v), *this; }
    uint32_t d(uint32_t reg) { return gte_read_data(&cpu, reg); }
    uint32_t flag() { return gte_read_ctrl(&cpu, C_FLAG); }
    void run(uint32_t cmd) { psx_hle_gte_execute(&cpu, cmd); }
};

uint32_t xy(int16_t x, int16_t y) { return uint16_t(x) | uint32_t(uint16_t(y)) << 16; }

using Writes = std::vector<std::pair<uint32_t, uint32_t>>; // (register, value) written in order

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

// Each flag bit an arithmetic command sets, with its value exactly at the bound (no flag) and one
// past it (the flag), by the console's documented FLAG bits: MAC1-3 (bits 30-28 above 2^43 - 1,
// 27-25 below -2^43), IR1-3 (24-22, outside -0x8000..0x7FFF or 0..0x7FFF with lm; also from the
// far-colour form's dropped partial sum), the colour FIFO (21-19, outside 0..0xFF, no summary bit),
// OTZ (18, outside 0..0xFFFF) and MAC0 (16 above 2^31 - 1, 15 below -2^31). Bits 30-23 and 18-13
// raise the summary bit 31. The values one past a bound are whole steps past it (a colour of -1 is
// MAC -16, an OTZ of -1 is MAC0 -0x1000), so they need no rule for rounding a negative quotient.
TEST(GteArith, FlagBitsAtTheirBounds)
{
    constexpr uint32_t kMvmvaTr = 0x12 | kSf;          // RT * V0 + TR, sf = 1
    constexpr uint32_t kMvmvaNone = 0x12 | 3u << 13;   // RT * V0, no translation, sf = 0
    constexpr uint32_t kMvmvaFc = 0x12 | kSf | 2u << 13; // RT * V0 + FC, sf = 1
    constexpr uint32_t kNoRead = ~0u;
    // RT rows (1, 0, 0) each: MACi = TRi * 4096 + VX. RT rows (1, 1, 0) each: MACi = VX + VY.
    const Writes first_column = {{0, 1}, {1, 0x10000}, {2, 0}, {3, 1}, {4, 0}};
    const Writes two_columns = {{0, 0x10001}, {1, 0x10000}, {2, 1}, {3, 0x10001}, {4, 0}};
    const auto tr = [](uint32_t t) { return Writes{{5, t}, {6, t}, {7, t}}; };
    const auto fc = [](uint32_t t) { return Writes{{C_RFC, t}, {C_GFC, t}, {C_BFC, t}}; };
    const auto join = [](Writes a, const Writes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct Row {
        const char *what;
        Writes data, ctrl;
        uint32_t cmd;
        uint32_t read, want; // a data register read back (kNoRead: none)
        uint32_t flag;
    } rows[] = {
        // (2^31 - 1) * 4096 + 4095 = 2^43 - 1; MAC >> 12 = 0x7FFFFFFF saturates each IR.
        {"MAC1-3 at 2^43 - 1", {{0, 4095}}, join(first_column, tr(0x7FFFFFFFu)), kMvmvaTr, MAC1, 0x7FFFFFFFu,
         0x81C00000u},
        {"MAC1-3 at 2^43", {{0, 4096}}, join(first_column, tr(0x7FFFFFFFu)), kMvmvaTr, kNoRead, 0, 0xF1C00000u},
        {"MAC1-3 at -2^43", {{0, 0}}, join(first_column, tr(0x80000000u)), kMvmvaTr, MAC3, 0x80000000u, 0x81C00000u},
        {"MAC1-3 at -2^43 - 1", {{0, 0xFFFF}}, join(first_column, tr(0x80000000u)), kMvmvaTr, kNoRead, 0,
         0x8FC00000u},
        {"IR1-3 at 0x7FFF", {{0, xy(0x7FFF, 0)}}, two_columns, kMvmvaNone, IR1, 0x7FFF, 0},
        {"IR1-3 at 0x8000", {{0, xy(0x7FFF, 1)}}, two_columns, kMvmvaNone, IR2, 0x7FFF, 0x81C00000u},
        {"IR1-3 at -0x8000", {{0, xy(-0x8000, 0)}}, two_columns, kMvmvaNone, IR3, 0xFFFF8000u, 0},
        {"IR1-3 at -0x8001", {{0, xy(-0x8000, -1)}}, two_columns, kMvmvaNone, IR1, 0xFFFF8000u, 0x81C00000u},
        {"IR1-3 at 0 with lm", {{0, xy(0, 0)}}, two_columns, kMvmvaNone | kLm, IR2, 0, 0},
        {"IR1-3 at -1 with lm", {{0, xy(-1, 0)}}, two_columns, kMvmvaNone | kLm, IR3, 0, 0x81C00000u},
        {"IR1-3 at 0x8000 with lm", {{0, xy(0x7FFF, 1)}}, two_columns, kMvmvaNone | kLm, IR1, 0x7FFF, 0x81C00000u},
        // The far-colour form of MVMVA flags IR1-3 from its dropped first partial sum, FC * 4096 + RT11 * VX
        // (here FC, with sf = 1 and RT = 0), and its results are 0.
        {"far-colour partial sum at 0x7FFF", {}, fc(0x7FFF), kMvmvaFc, IR1, 0, 0},
        {"far-colour partial sum at 0x8000", {}, fc(0x8000), kMvmvaFc, IR2, 0, 0x81C00000u},
        {"far-colour partial sum at -0x8000", {}, fc(0xFFFF8000u), kMvmvaFc, MAC3, 0, 0},
        {"far-colour partial sum at -0x8001", {}, fc(0xFFFF7FFFu), kMvmvaFc, IR3, 0, 0x81C00000u},
        // GPL with IR0 = 0 and sf = 1 pushes MAC1-3 / 16.
        {"colours at 0xFF", {{RGBC, 0xAB000000u}, {MAC1, 0xFFF}, {MAC2, 0xFFF}, {MAC3, 0xFFF}}, {}, 0x3E | kSf, RGB2,
         0xABFFFFFFu, 0},
        {"colours at 0x100", {{RGBC, 0xAB000000u}, {MAC1, 0x1000}, {MAC2, 0x1000}, {MAC3, 0x1000}}, {}, 0x3E | kSf,
         RGB2, 0xABFFFFFFu, 0x00380000u},
        {"colours at 0", {{RGBC, 0xAB000000u}, {MAC1, 0xF}, {MAC2, 0xF}, {MAC3, 0xF}}, {}, 0x3E | kSf, RGB2,
         0xAB000000u, 0},
        {"colours at -1", {{RGBC, 0xAB000000u}, {MAC1, 0xFFFFFFF0u}, {MAC2, 0xFFFFFFF0u}, {MAC3, 0xFFFFFFF0u}}, {},
         0x3E | kSf, RGB2, 0xAB000000u, 0x00380000u},
        {"one colour past 0xFF", {{RGBC, 0xAB000000u}, {MAC1, 0xFFF}, {MAC2, 0x1000}, {MAC3, 0xFFF}}, {}, 0x3E | kSf,
         RGB2, 0xABFFFFFFu, 0x00100000u},
        // OTZ = ZSF * (sum of SZ) >> 12.
        {"AVSZ3 OTZ at 0xFFFF", {{SZ0 + 1, 0xFFFF}}, {{C_ZSF3, 0x1000}}, 0x2D, OTZ, 0xFFFF, 0},
        {"AVSZ3 OTZ at 0x10000", {{SZ0 + 1, 0xFFFF}, {SZ0 + 2, 1}}, {{C_ZSF3, 0x1000}}, 0x2D, OTZ, 0xFFFF,
         0x80040000u},
        {"AVSZ3 OTZ at 0", {{SZ0 + 1, 0}}, {{C_ZSF3, 0xFFFF}}, 0x2D, OTZ, 0, 0},
        {"AVSZ3 OTZ at -1", {{SZ0 + 1, 0x1000}}, {{C_ZSF3, 0xFFFF}}, 0x2D, OTZ, 0, 0x80040000u},
        {"AVSZ4 OTZ at 0xFFFF", {{SZ0, 0xFFFF}}, {{C_ZSF4, 0x1000}}, 0x2E, OTZ, 0xFFFF, 0},
        {"AVSZ4 OTZ at 0x10000", {{SZ0, 0xFFFF}, {SZ0 + 1, 1}}, {{C_ZSF4, 0x1000}}, 0x2E, OTZ, 0xFFFF, 0x80040000u},
        // NCLIP: x0 (y1 - y2) + x1 (y2 - y0) + x2 (y0 - y1); 0x8000 * 0xFFFF = 2^31 - 0x8000.
        {"MAC0 at 2^31 - 1", {{SXY0, xy(-0x8000, 0)}, {SXY1, xy(1, -0x8000)}, {SXY2, xy(0, 0x7FFF)}}, {}, 0x06, MAC0,
         0x7FFFFFFFu, 0},
        {"MAC0 at 2^31", {{SXY0, xy(-0x8000, 0)}, {SXY1, xy(0, -0x8000)}, {SXY2, xy(1, 0x7FFF)}}, {}, 0x06, kNoRead, 0,
         0x80010000u},
        {"MAC0 at -2^31", {{SXY0, xy(-0x8000, 0)}, {SXY1, xy(1, 0x7FFF)}, {SXY2, xy(0, -0x8000)}}, {}, 0x06, MAC0,
         0x80000000u, 0},
        {"MAC0 at -2^31 - 1", {{SXY0, xy(-0x8000, 1)}, {SXY1, xy(1, 0x7FFF)}, {SXY2, xy(0, -0x8000)}}, {}, 0x06,
         kNoRead, 0, 0x80008000u},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Gte g;
        for (const auto &[reg, v] : r.ctrl)
            g.c(reg, v);
        for (const auto &[reg, v] : r.data)
            g.d(reg, v);
        g.run(r.cmd);
        if (r.read != kNoRead) {
            EXPECT_EQ(g.d(r.read), r.want) << "data register " << r.read;
        }
        EXPECT_EQ(g.flag(), r.flag) << std::hex << "FLAG 0x" << g.flag();
    }
}

// The registers of one IR road, which make the value the road saturates v in all three components,
// and MAC1-3 after the road's step, worked from the documented formula.
struct IrRoad {
    Writes data, ctrl;
    int32_t mac;
};

int32_t sat16(int32_t v) { return std::clamp(v, -0x8000, 0x7FFF); }

Writes triple(uint32_t first, int32_t v)
{
    return {{first, uint32_t(v)}, {first + 1, uint32_t(v)}, {first + 2, uint32_t(v)}};
}

// OP, sf = 0, with D = (RT11, RT22, RT33) = (1, 1, -2): MAC1 = IR3 + 2 IR2, MAC2 = -2 IR1 - IR3,
// MAC3 = IR2 - IR1, all v for IR = (a, a + v, -v - 2a); a keeps IR2 and IR3 inside 16 bits.
IrRoad op_road(int32_t v)
{
    const int32_t a = v < 0 ? 1 : v > 0x7FFF ? -1 : 0;
    return {{{IR1, uint32_t(a)}, {IR2, uint32_t(a + v)}, {IR3, uint32_t(-v - 2 * a)}},
            {{C_RT11, 1}, {1, 0}, {C_RT22, 1}, {3, 0}, {C_RT33, 0xFFFEu}},
            v};
}

// GPF, sf = 0: MAC = IR * IR0, with IR0 = 1 for a v inside 16 bits, else 2 (0x8000 = 2 x 0x4000) or
// 3 (-0x8001 = 3 x -0x2AAB).
IrRoad gpf_road(int32_t v)
{
    const int32_t m = v == sat16(v) ? 1 : v > 0 ? 2 : 3;
    Writes d = triple(IR1, v / m);
    d.push_back({IR0, uint32_t(m)});
    return {d, {}, v};
}

// GPL, sf = 0, IR0 = 0: MAC = MAC + IR * IR0 = MAC.
IrRoad gpl_road(int32_t v) { return {triple(MAC1, v), {}, v}; }

// INTPL, sf = 1, IR0 = 0x1000: MAC = IR + (FC - IR), with IR the part of v inside 16 bits, so that the
// first step's FC - IR (-1, 0 or 1) saturates nothing.
IrRoad intpl_road(int32_t v)
{
    Writes d = triple(IR1, sat16(v));
    d.push_back({IR0, 0x1000});
    return {d, triple(C_RFC, v), v};
}

// The depth cue's first step, ((FC << 12) - MAC) >> 12 with sf = 1, on a MAC of 0 (RGBC, IR1-3 and
// the light terms 0): v = FC. With IR0 = 0 the second step gives MAC1-3 = 0.
IrRoad far_road(int32_t v) { return {{}, triple(C_RFC, v), v}; }

// The depth cue's second step with IR0 = 0x1000: MAC = 0 + FC saturated by the first step.
IrRoad cue_road(int32_t v) { return {{{IR0, 0x1000}}, triple(C_RFC, v), sat16(v)}; }

// L * V with sf = 1 and L rows (1.0, 1.0, 0): MAC = VX + VY, with VX the part of v inside 16 bits;
// the same vertex in V0-V2 for the triple forms. The later steps work on 0.
IrRoad light_road(int32_t v)
{
    const int32_t x = sat16(v);
    Writes d;
    for (uint32_t i = 0; i < 3; ++i) {
        d.push_back({2 * i, xy(int16_t(x), int16_t(v - x))});
        d.push_back({2 * i + 1, 0});
    }
    return {d, {{C_L11, 0x10001000u}, {C_L13, 0x10000000u}, {C_L22, 0x1000}, {C_L31, 0x10001000u}, {C_L33, 0}}, v};
}

// BK * 4096 + LR * IR with sf = 1 on an IR of 0 (V = 0, or IR1-3 = 0): MAC = BK.
IrRoad background_road(int32_t v) { return {{}, triple(C_RBK, v), v}; }

// IR1-3 saturation at its bounds on every road that saturates IR but MVMVA's (FlagBitsAtTheirBounds
// has that one): each road gives the value it saturates as v in all three components, and each bound
// gives v at a limit or one past it. By the console's documented FLAG bits, bits 24-22 are set
// exactly when v is outside -0x8000..0x7FFF, or 0..0x7FFF with lm, and bits 24-23 raise the summary
// bit 31; the depth cue's first step, FC - MAC, saturates as with lm = 0 whatever lm says. MAC1-3
// after the command are the road's step's when it is the command's last step, else 0, and IR1-3 are
// those saturated. The colour FIFO's bits 21-19 are left out here (FlagBitsAtTheirBounds has them).
// Two steps are no road: SQR's squares meet no bound (0x7FFF and 0x8000, also as sf = 1's top 20
// bits, are no squares), and the colour step (C * IR) << 4 of NCCS, NCCT and CC stays below 0x7FFF
// with sf = 1, gives only multiples of 16 with sf = 0 and, IR being saturated by lm before it, no
// negative value with lm.
TEST(GteArith, IrFlagsAtTheirBoundsOnEveryRoad)
{
    const struct Road {
        const char *what;
        uint32_t cmd;
        IrRoad (*setup)(int32_t v);
        bool honours_lm; // false: saturated as with lm = 0
        bool last;       // the road's step is the command's last
    } roads[] = {
        {"OP", 0x0C, op_road, true, true},
        {"GPF", 0x3D, gpf_road, true, true},
        {"GPL", 0x3E, gpl_road, true, true},
        {"INTPL IR + (FC - IR) x IR0", 0x11 | kSf, intpl_road, true, true},
        {"INTPL FC - IR", 0x11 | kSf, far_road, false, false},
        {"INTPL depth cue", 0x11 | kSf, cue_road, true, true},
        {"DPCS FC - colour", 0x10 | kSf, far_road, false, false},
        {"DPCS depth cue", 0x10 | kSf, cue_road, true, true},
        {"DPCT FC - colour", 0x2A | kSf, far_road, false, false},
        {"DPCT depth cue", 0x2A | kSf, cue_road, true, true},
        {"DCPL FC - colour", 0x29 | kSf, far_road, false, false},
        {"DCPL depth cue", 0x29 | kSf, cue_road, true, true},
        {"CDP FC - colour", 0x14 | kSf, far_road, false, false},
        {"CDP depth cue", 0x14 | kSf, cue_road, true, true},
        {"NCDS FC - colour", 0x13 | kSf, far_road, false, false},
        {"NCDS depth cue", 0x13 | kSf, cue_road, true, true},
        {"NCDT FC - colour", 0x16 | kSf, far_road, false, false},
        {"NCDT depth cue", 0x16 | kSf, cue_road, true, true},
        {"NCS L x V", 0x1E | kSf, light_road, true, false},
        {"NCT L x V", 0x20 | kSf, light_road, true, false},
        {"NCCS L x V", 0x1B | kSf, light_road, true, false},
        {"NCCT L x V", 0x3F | kSf, light_road, true, false},
        {"NCDS L x V", 0x13 | kSf, light_road, true, false},
        {"NCDT L x V", 0x16 | kSf, light_road, true, false},
        {"NCS BK + LR x IR", 0x1E | kSf, background_road, true, true},
        {"NCT BK + LR x IR", 0x20 | kSf, background_road, true, true},
        {"NCCS BK + LR x IR", 0x1B | kSf, background_road, true, false},
        {"NCCT BK + LR x IR", 0x3F | kSf, background_road, true, false},
        {"NCDS BK + LR x IR", 0x13 | kSf, background_road, true, false},
        {"NCDT BK + LR x IR", 0x16 | kSf, background_road, true, false},
        {"CC BK + LR x IR", 0x1C | kSf, background_road, true, false},
        {"CDP BK + LR x IR", 0x14 | kSf, background_road, true, false},
    };
    const struct Bound {
        const char *what;
        int32_t v;
        bool lm;
    } bounds[] = {
        {"at 0x7FFF", 0x7FFF, false},
        {"at 0x8000", 0x8000, false},
        {"at -0x8000", -0x8000, false},
        {"at -0x8001", -0x8001, false},
        {"at 0 with lm", 0, true},
        {"at -1 with lm", -1, true},
        {"at 0x7FFF with lm", 0x7FFF, true},
        {"at 0x8000 with lm", 0x8000, true},
    };
    constexpr uint32_t kColourBits = 0x00380000u;
    for (const Road &road : roads) {
        for (const Bound &b : bounds) {
            SCOPED_TRACE(std::string(road.what) + ", IR1-3 " + b.what);
            const IrRoad r = road.setup(b.v);
            Gte g;
            for (const auto &[reg, v] : r.ctrl)
                g.c(reg, v);
            for (const auto &[reg, v] : r.data)
                g.d(reg, v);
            g.run(road.cmd | (b.lm ? kLm : 0));
            const int32_t lo = b.lm && road.honours_lm ? 0 : -0x8000;
            const uint32_t want_flag = b.v < lo || b.v > 0x7FFF ? 0x81C00000u : 0;
            EXPECT_EQ(g.flag() & ~kColourBits, want_flag) << std::hex << "FLAG 0x" << g.flag();
            const int32_t mac = road.last ? r.mac : 0;
            const int32_t ir = std::clamp(mac, b.lm ? 0 : -0x8000, 0x7FFF);
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_EQ(int32_t(g.d(MAC1 + i)), mac) << "MAC" << i + 1;
                EXPECT_EQ(int32_t(g.d(IR1 + i)), ir) << "IR" << i + 1;
            }
        }
    }
}

} // namespace
