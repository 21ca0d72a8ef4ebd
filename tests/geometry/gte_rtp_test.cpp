// The perspective transform: the division and its reciprocal table against public documentation,
// the division overflow and screen clamps, each flag bit at its bound, and the projection settings
// (field of view, widescreen squeeze with its dome and far rules, render pose, projection override).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "geometry/gte.h"
#include "geometry/gte_internal.h"

namespace {

using Velmorath::GTE::gte_div_table_entry;

constexpr uint32_t kRTPS = 0x00080001u; // sf = 1
constexpr uint32_t kRTPT = 0x00080030u;

// The reciprocal table as public hardware documentation gives its formula.
int unr_formula(int i) { return std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101); }

// The division as public hardware documentation describes it, written here from that text.
uint32_t documented_divide(uint32_t h, uint32_t sz3)
{
    if (h >= sz3 * 2)
        return 0x1FFFF;
    int z = 0;
    while (((sz3 << z) & 0x8000u) == 0)
        ++z;
    const uint64_t n = uint64_t(h) << z;
    uint64_t d = uint64_t(sz3) << z;
    const uint64_t u = unr_formula(int((d - 0x7FC0) >> 7)) + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x0000080 + d * u) >> 8;
    return uint32_t(std::min<uint64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

class GteRtp : public ::testing::Test {
protected:
    CPUState cpu{};

    // Identity rotation, TR = 0, MAC0 = the quotient (DQA = 1, DQB = 0).
    void SetUp() override
    {
        gte_write_ctrl(&cpu, 0, 0x1000);
        gte_write_ctrl(&cpu, 2, 0x1000);
        gte_write_ctrl(&cpu, 4, 0x1000);
        gte_write_ctrl(&cpu, 26, 1000);
        gte_write_ctrl(&cpu, 27, 1);
    }

    void TearDown() override
    {
        gte_set_fov_scale(1, 1);
        gte_set_display_aspect(0, 0);
        gte_ws_configure_dome_sites(nullptr, 0);
        gte_ws_set_suppress(0);
        gte_ws_set_far_threshold(900);
        gte_ws_set_dome_expand(0, 0, 0);
        const GTERenderPose none{};
        gte_render_pose_set(&none);
        gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
        gte_dome_probe(0, 4000);
    }

    void project(int16_t x, int16_t y, int16_t z)
    {
        gte_write_data(&cpu, 0, uint16_t(x) | uint32_t(uint16_t(y)) << 16);
        gte_write_data(&cpu, 1, uint16_t(z));
        psx_hle_gte_execute(&cpu, kRTPS);
    }
    int32_t sx() { return int16_t(gte_read_data(&cpu, 14)); }
    int32_t sy() { return int16_t(gte_read_data(&cpu, 14) >> 16); }
    uint32_t mac0() { return gte_read_data(&cpu, 24); }
    uint32_t flag() { return gte_read_ctrl(&cpu, 31); }
};

TEST(GteDivision, ReciprocalTableEqualsPublicDocumentation)
{
    // The first 32 entries as printed in public hardware documentation.
    const uint8_t documented[32] = {0xFF, 0xFD, 0xFB, 0xF9, 0xF7, 0xF5, 0xF3, 0xF1, 0xEF, 0xEE, 0xEC,
                                    0xEA, 0xE8, 0xE6, 0xE4, 0xE3, 0xE1, 0xDF, 0xDD, 0xDC, 0xDA, 0xD8,
                                    0xD6, 0xD5, 0xD3, 0xD1, 0xD0, 0xCE, 0xCD, 0xCB, 0xC9, 0xC8};
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(gte_div_table_entry(i), documented[i]) << "entry " << i;
    for (int i = 0; i <= 0x100; ++i)
        EXPECT_EQ(gte_div_table_entry(i), unr_formula(i)) << "entry " << i;
    EXPECT_EQ(gte_div_table_entry(0x100), 0);
    EXPECT_EQ(gte_div_table_entry(0xFF), 0);
}

TEST(GteDivision, QuotientFollowsTheDocumentedAlgorithm)
{
    const uint32_t hs[] = {1, 2, 100, 1000, 0x7FFF, 0x8000, 0xFFFF};
    int mismatches = 0;
    for (uint32_t sz3 = 1; sz3 <= 0xFFFF; ++sz3) {
        for (uint32_t h : hs) {
            uint32_t flag = 0;
            const uint32_t q = Velmorath::GTE::gte_divide(flag, h, sz3);
            if (q != documented_divide(h, sz3) && ++mismatches < 10)
                ADD_FAILURE() << "H " << h << " SZ3 " << sz3 << " got " << q;
            EXPECT_EQ(flag != 0, h >= 2 * sz3);
            // Newton-Raphson with one step stays within 2 of the exact rounded quotient.
            if (h < 2 * sz3) {
                const int64_t exact = (int64_t(h) * 0x20000 / sz3 + 1) / 2;
                if (std::llabs(int64_t(q) - std::min<int64_t>(exact, 0x1FFFF)) > 2 && ++mismatches < 10)
                    ADD_FAILURE() << "H " << h << " SZ3 " << sz3 << " q " << q << " exact " << exact;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(GteRtp, DivisionOverflowWhenHAtLeastTwiceSz3)
{
    const struct {
        int16_t z;
        bool overflow;
    } rows[] = {{500, true}, {501, false}, {0, true}};
    for (const auto &r : rows) {
        project(0, 0, r.z);
        EXPECT_EQ(mac0(), documented_divide(1000, uint16_t(r.z))) << "SZ3 " << r.z;
        EXPECT_EQ((flag() >> 17) & 1, r.overflow ? 1u : 0u) << "SZ3 " << r.z;
        EXPECT_EQ(flag() >> 31, r.overflow ? 1u : 0u) << "SZ3 " << r.z;
    }
}

TEST_F(GteRtp, HAbove0x7FFFDividesUnsigned)
{
    gte_write_ctrl(&cpu, 26, 0x8000);
    ASSERT_EQ(gte_read_ctrl(&cpu, 26), 0xFFFF8000u);
    project(0, 0, 0x4001);
    EXPECT_EQ(mac0(), documented_divide(0x8000, 0x4001));
    EXPECT_EQ(flag(), 0u);
}

// A projection distance of 0 divides like any other H below 2 * SZ3: the quotient is 0, so every
// point lands on the screen offset and the depth cue is DQB, also when the depth saturates SZ3 at
// 0xFFFF. Only a depth that leaves SZ3 at 0 (0 >= 2 * 0) overflows. The expected registers follow
// the documented steps; the quick path and the general one (a setting on that changes no result)
// must both give them.
TEST_F(GteRtp, ZeroProjectionDistance)
{
    constexpr int32_t kVx = 0x100, kVy = -0x80, kOfx = 160 << 16, kOfy = 120 << 16, kDqb = 0x00800000;
    constexpr int16_t kDqa = -0x100;
    const struct Row {
        const char *what;
        int32_t depth; // TRZ: with the vertices in the plane z = 0 the depth is TRZ whatever sf is
        uint32_t command;
        bool zero; // the quotient is 0
    } rows[] = {
        {"RTPT sf=1, depth past 0xFFFF", 0x10000, 0x00080030u, true},
        {"RTPT sf=1 lm=1, depth past 0xFFFF", 0x10000, 0x00080430u, true},
        {"RTPS sf=1, depth past 0xFFFF", 0x10000, 0x00080001u, true},
        {"RTPT sf=0, depth past 0xFFFF", 0x10000, 0x00000030u, true},
        {"RTPT sf=1, depth 0x7FFF", 0x7FFF, 0x00080030u, true},
        {"RTPT sf=1, depth 1", 1, 0x00080030u, true},
        {"RTPT sf=1, depth 0", 0, 0x00080030u, false},
        {"RTPT sf=1, negative depth", -1, 0x00080030u, false},
    };
    for (const bool general : {false, true}) {
        gte_dome_probe(general ? 1 : 0, 0x10000); // never reached: only the path changes
        for (const Row &r : rows) {
            const std::string what = std::string(r.what) + (general ? " (general path)" : " (quick path)");
            for (uint32_t i = 0; i < 3; ++i) {
                gte_write_data(&cpu, 2 * i, uint16_t(kVx) | uint32_t(uint16_t(kVy)) << 16);
                gte_write_data(&cpu, 2 * i + 1, 0);
            }
            gte_write_ctrl(&cpu, 7, uint32_t(r.depth));
            gte_write_ctrl(&cpu, 24, uint32_t(kOfx));
            gte_write_ctrl(&cpu, 25, uint32_t(kOfy));
            gte_write_ctrl(&cpu, 26, 0);
            gte_write_ctrl(&cpu, 27, uint16_t(kDqa));
            gte_write_ctrl(&cpu, 28, uint32_t(kDqb));
            psx_hle_gte_execute(&cpu, r.command);

            const int shift = (r.command & 0x80000u) ? 12 : 0;
            const int32_t lo = (r.command & 0x400u) ? 0 : -0x8000;
            uint32_t want_flag = 0;
            auto ir = [&](int64_t mac, uint32_t bit) {
                const int64_t v = std::clamp<int64_t>(mac, lo, 0x7FFF);
                if (v != mac)
                    want_flag |= bit;
                return v;
            };
            const int64_t ir1 = ir(int64_t(kVx) * 4096 >> shift, 1u << 24);
            const int64_t ir2 = ir(int64_t(kVy) * 4096 >> shift, 1u << 23);
            if (r.depth < -0x8000 || r.depth > 0x7FFF)
                want_flag |= 1u << 22;
            const uint32_t sz3 = uint32_t(std::clamp<int32_t>(r.depth, 0, 0xFFFF));
            if (int32_t(sz3) != r.depth)
                want_flag |= 1u << 18;
            const int64_t q = documented_divide(0, sz3);
            if (q == 0x1FFFF)
                want_flag |= 1u << 17;
            ASSERT_EQ(q == 0, r.zero) << what;
            auto screen = [&](int64_t v, uint32_t bit) {
                const int64_t c = std::clamp<int64_t>(v >> 16, -0x400, 0x3FF);
                if (c != v >> 16)
                    want_flag |= bit;
                return int32_t(c);
            };
            const int32_t want_sx = screen(ir1 * q + kOfx, 1u << 14);
            const int32_t want_sy = screen(ir2 * q + kOfy, 1u << 13);
            const int64_t dq = q * kDqa + kDqb;
            const int64_t ir0 = std::clamp<int64_t>(dq >> 12, 0, 0x1000);
            if (ir0 != dq >> 12)
                want_flag |= 1u << 12;
            if (want_flag & 0x7F87E000u)
                want_flag |= 0x80000000u;

            const int count = (r.command & 0x3F) == 0x30 ? 3 : 1;
            for (int i = 3 - count; i < 3; ++i) {
                EXPECT_EQ(int16_t(gte_read_data(&cpu, 12 + i)), want_sx) << what << ": SX" << i;
                EXPECT_EQ(int16_t(gte_read_data(&cpu, 12 + i) >> 16), want_sy) << what << ": SY" << i;
                EXPECT_EQ(gte_read_data(&cpu, 17 + i), sz3) << what << ": SZ" << i + 1;
            }
            EXPECT_EQ(int32_t(mac0()), int32_t(dq)) << what << ": MAC0";
            EXPECT_EQ(gte_read_data(&cpu, 8), uint32_t(ir0)) << what << ": IR0";
            EXPECT_EQ(flag(), want_flag) << what << ": FLAG";
            if (r.zero) {
                // The quotient 0 in plain terms: the offsets and DQB.
                EXPECT_EQ(want_sx, kOfx >> 16) << what;
                EXPECT_EQ(want_sy, kOfy >> 16) << what;
                EXPECT_EQ(mac0(), uint32_t(kDqb)) << what;
            }
        }
    }
}

// Each flag bit the perspective transform sets, with its value exactly at the bound (no flag) and
// one past it, by the console's documented FLAG bits: MAC1-2 (30-29 above 2^43 - 1, 27-26 below
// -2^43), IR1-2 (24-23), IR3 (22, no summary bit), SZ3 (18, outside 0..0xFFFF), the divide (17, H >= 2 * SZ3),
// MAC0 (16 above 2^31 - 1, 15 below -2^31), SX2 and SY2 (14 and 13, outside -0x400..0x3FF) and IR0
// (12, outside 0..0x1000, no summary bit). Every row starts from RT = diag(1, 1, 1), TR = (0, 0,
// 0x1000) and V = 0, so SZ3 is 0x1000, and from H = 0, so the quotient is 0 (SX2 = OFX >> 16,
// MAC0 = DQB), and DQA = DQB = 0, unless the row says otherwise; sf = 1. Each row runs as RTPS and
// as RTPT (three equal vertices), on the quick path and on the general one.
TEST_F(GteRtp, FlagBitsAtTheirBounds)
{
    enum : uint32_t { OFX = 24, OFY = 25, H = 26, DQA = 27, DQB = 28, TRX = 5, TRY = 6, TRZ = 7 };
    constexpr uint32_t kNoRead = ~0u, kSxy2 = 14, kSz3 = 19, kIr0 = 8, kIr1 = 9, kMac0 = 24, kMac1 = 25;
    const struct Row {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> ctrl; // (register, value) over the base
        int16_t vx, vy;                                  // every vertex
        bool lm;
        uint32_t read, want; // a data register read back (kNoRead: none)
        uint32_t flag;
    } rows[] = {
        {"SX2 at 0x3FF", {{OFX, 0x03FF0000u}}, 0, 0, false, kSxy2, 0x000003FFu, 0},
        {"SX2 at 0x400", {{OFX, 0x04000000u}}, 0, 0, false, kSxy2, 0x000003FFu, 0x80004000u},
        {"SX2 at -0x400", {{OFX, 0xFC000000u}}, 0, 0, false, kSxy2, 0x0000FC00u, 0},
        {"SX2 at -0x401", {{OFX, 0xFBFF0000u}}, 0, 0, false, kSxy2, 0x0000FC00u, 0x80004000u},
        {"SY2 at 0x3FF", {{OFY, 0x03FF0000u}}, 0, 0, false, kSxy2, 0x03FF0000u, 0},
        {"SY2 at 0x400", {{OFY, 0x04000000u}}, 0, 0, false, kSxy2, 0x03FF0000u, 0x80002000u},
        {"SY2 at -0x400", {{OFY, 0xFC000000u}}, 0, 0, false, kSxy2, 0xFC000000u, 0},
        {"SY2 at -0x401", {{OFY, 0xFBFF0000u}}, 0, 0, false, kSxy2, 0xFC000000u, 0x80002000u},
        // A depth past 0x7FFF saturates IR3 too, whose flag alone raises no summary bit.
        {"SZ3 at 0xFFFF", {{TRZ, 0xFFFF}}, 0, 0, false, kSz3, 0xFFFF, 0x00400000u},
        {"SZ3 at 0x10000", {{TRZ, 0x10000}}, 0, 0, false, kSz3, 0xFFFF, 0x80440000u},
        // SZ3 = 0 leaves H = 0 at 2 * SZ3: the divide overflows.
        {"SZ3 at 0", {{TRZ, 0}}, 0, 0, false, kSz3, 0, 0x80020000u},
        {"SZ3 at -1", {{TRZ, 0xFFFFFFFFu}}, 0, 0, false, kSz3, 0, 0x80060000u},
        // MAC0 = the quotient (DQA = 1).
        {"H at 2 * SZ3 - 1", {{H, 0x1FFF}, {DQA, 1}}, 0, 0, false, kMac0, documented_divide(0x1FFF, 0x1000), 0},
        {"H at 2 * SZ3", {{H, 0x2000}, {DQA, 1}}, 0, 0, false, kMac0, 0x1FFFF, 0x80020000u},
        {"IR0 at 0x1000", {{DQB, 0x01000FFFu}}, 0, 0, false, kIr0, 0x1000, 0},
        {"IR0 at 0x1001", {{DQB, 0x01001000u}}, 0, 0, false, kIr0, 0x1000, 0x00001000u},
        {"IR0 at 0", {{DQB, 0x00000FFFu}}, 0, 0, false, kIr0, 0, 0},
        {"IR0 at -1", {{DQB, 0xFFFFF000u}}, 0, 0, false, kIr0, 0, 0x00001000u},
        // The quotient 0x1FFFF (divide flag) times DQA = +-1 plus DQB; IR0 saturates as well.
        {"MAC0 at 2^31 - 1", {{H, 0x2000}, {DQA, 1}, {DQB, 0x7FFE0000u}}, 0, 0, false, kMac0, 0x7FFFFFFFu,
         0x80021000u},
        {"MAC0 at 2^31", {{H, 0x2000}, {DQA, 1}, {DQB, 0x7FFE0001u}}, 0, 0, false, kNoRead, 0, 0x80031000u},
        {"MAC0 at -2^31", {{H, 0x2000}, {DQA, 0xFFFF}, {DQB, 0x8001FFFFu}}, 0, 0, false, kMac0, 0x80000000u,
         0x80021000u},
        {"MAC0 at -2^31 - 1", {{H, 0x2000}, {DQA, 0xFFFF}, {DQB, 0x8001FFFEu}}, 0, 0, false, kNoRead, 0, 0x80029000u},
        // TR * 4096 + V with RT = diag(1, 1, 1): (2^31 - 1) * 4096 + 4095 = 2^43 - 1.
        {"MAC1-2 at 2^43 - 1", {{TRX, 0x7FFFFFFFu}, {TRY, 0x7FFFFFFFu}}, 4095, 4095, false, kMac1, 0x7FFFFFFFu,
         0x81800000u},
        {"MAC1-2 at 2^43", {{TRX, 0x7FFFFFFFu}, {TRY, 0x7FFFFFFFu}}, 4096, 4096, false, kNoRead, 0, 0xE1800000u},
        {"MAC1-2 at -2^43", {{TRX, 0x80000000u}, {TRY, 0x80000000u}}, 0, 0, false, kMac1, 0x80000000u, 0x81800000u},
        {"MAC1-2 at -2^43 - 1", {{TRX, 0x80000000u}, {TRY, 0x80000000u}}, -1, -1, false, kNoRead, 0, 0x8D800000u},
        {"IR1-2 at 0x7FFF", {{TRX, 0x7FFF}, {TRY, 0x7FFF}}, 0, 0, false, kIr1, 0x7FFF, 0},
        {"IR1-2 at 0x8000", {{TRX, 0x8000}, {TRY, 0x8000}}, 0, 0, false, kIr1, 0x7FFF, 0x81800000u},
        {"IR1-2 at -0x8000", {{TRX, 0xFFFF8000u}, {TRY, 0xFFFF8000u}}, 0, 0, false, kIr1, 0xFFFF8000u, 0},
        {"IR1-2 at -0x8001", {{TRX, 0xFFFF7FFFu}, {TRY, 0xFFFF7FFFu}}, 0, 0, false, kIr1, 0xFFFF8000u, 0x81800000u},
        {"IR1-2 at 0 with lm", {}, 0, 0, true, kIr1, 0, 0},
        {"IR1-2 at -1 with lm", {{TRX, 0xFFFFFFFFu}, {TRY, 0xFFFFFFFFu}}, 0, 0, true, kIr1, 0, 0x81800000u},
        {"IR1-2 at 0x7FFF with lm", {{TRX, 0x7FFF}, {TRY, 0x7FFF}}, 0, 0, true, kIr1, 0x7FFF, 0},
        {"IR1-2 at 0x8000 with lm", {{TRX, 0x8000}, {TRY, 0x8000}}, 0, 0, true, kIr1, 0x7FFF, 0x81800000u},
        {"IR3 at 0x7FFF", {{TRZ, 0x7FFF}}, 0, 0, false, 11, 0x7FFF, 0},
        {"IR3 at 0x8000", {{TRZ, 0x8000}}, 0, 0, false, 11, 0x7FFF, 0x00400000u},
        // A negative depth leaves SZ3 at 0 too (bit 18), and so H = 0 at 2 * SZ3 (bit 17).
        {"IR3 at -0x8000", {{TRZ, 0xFFFF8000u}}, 0, 0, false, 11, 0xFFFF8000u, 0x80060000u},
        {"IR3 at -0x8001", {{TRZ, 0xFFFF7FFFu}}, 0, 0, false, 11, 0xFFFF8000u, 0x80460000u},
    };
    const std::vector<std::pair<uint32_t, uint32_t>> base = {
        {0, 1}, {1, 0}, {2, 1}, {3, 0}, {4, 1}, {TRX, 0}, {TRY, 0}, {TRZ, 0x1000},
        {OFX, 0}, {OFY, 0}, {H, 0}, {DQA, 0}, {DQB, 0}};
    for (const bool general : {false, true}) {
        gte_dome_probe(general ? 1 : 0, 0x10000); // never reached: only the path changes
        for (const uint32_t command : {kRTPS, kRTPT})
            for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                SCOPED_TRACE(std::string(command == kRTPS ? "RTPS" : "RTPT") +
                             (general ? ", general path" : ", quick path"));
                CPUState c{};
                for (const auto &[reg, v] : base)
                    gte_write_ctrl(&c, reg, v);
                for (const auto &[reg, v] : r.ctrl)
                    gte_write_ctrl(&c, reg, v);
                for (uint32_t i = 0; i < 3; ++i) {
                    gte_write_data(&c, 2 * i, uint16_t(r.vx) | uint32_t(uint16_t(r.vy)) << 16);
                    gte_write_data(&c, 2 * i + 1, 0);
                }
                psx_hle_gte_execute(&c, command | (r.lm ? 0x400u : 0u));
                if (r.read != kNoRead) {
                    EXPECT_EQ(gte_read_data(&c, r.read), r.want) << "data register " << r.read;
                }
                EXPECT_EQ(gte_read_ctrl(&c, 31), r.flag) << std::hex << "FLAG 0x" << gte_read_ctrl(&c, 31);
            }
    }
}

TEST_F(GteRtp, ScreenPositionAndItsClamps)
{
    gte_write_ctrl(&cpu, 24, 0x00100000); // OFX 16.0
    project(0x100, -0x80, 0x200);
    const int64_t q = documented_divide(1000, 0x200);
    EXPECT_EQ(sx(), int32_t((0x100 * q + 0x100000) >> 16));
    EXPECT_EQ(sy(), int32_t((-0x80 * q) >> 16));
    EXPECT_EQ(flag(), 0u);

    // More than 4096 pixels left of the origin.
    project(-0x7000, 0, 0x1000);
    EXPECT_EQ(sx(), -0x400);
    EXPECT_EQ(flag(), 0x80004000u);

    // Y past 2^31: MAC0 overflow and SY clamped.
    gte_write_ctrl(&cpu, 25, 0x7FFFFFFF);
    project(0, 0x100, 0x1000);
    EXPECT_EQ(sy(), 0x3FF);
    EXPECT_EQ(flag(), 0x80012000u);
}

// With sf = 0 an accumulator that passes 2^43 only on its last term still flags, although its low
// 32 bits (MAC1 = 0) saturate nothing and the point lands inside the screen.
TEST(GteRtpAccumulator, LastTermOverflowFlagsWithoutSaturation)
{
    CPUState cpu{};
    gte_write_ctrl(&cpu, 1, 0x1000);       // RT13 = 1.0; RT11 = RT12 = 0 and row 2 = 0
    gte_write_ctrl(&cpu, 4, 0x1000);       // RT33 = 1.0
    gte_write_ctrl(&cpu, 5, 0x7FFFFFFF);   // TRX * 4096 = 2^43 - 4096
    gte_write_ctrl(&cpu, 26, 1);           // H = 1 < 2 * SZ3
    gte_write_data(&cpu, 1, 1);            // V0 = (0, 0, 1): acc1 = 2^43, acc3 = 4096
    psx_hle_gte_execute(&cpu, 0x00000001u); // RTPS, sf = 0
    EXPECT_EQ(gte_read_data(&cpu, 25), 0u);       // MAC1: the low 32 bits of 2^43
    EXPECT_EQ(gte_read_data(&cpu, 27), 0x1000u);  // MAC3
    EXPECT_EQ(gte_read_data(&cpu, 19), 1u);       // SZ3 = acc3 >> 12
    EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0xC0000000u); // MAC1 positive overflow and the summary bit
}

TEST_F(GteRtp, RtptFillsBothFifos)
{
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 2 * i, uint16_t(0x40 * (i + 1)));
        gte_write_data(&cpu, 2 * i + 1, 0x400 * (i + 1));
    }
    psx_hle_gte_execute(&cpu, kRTPT);
    for (uint32_t i = 0; i < 3; ++i) {
        const int64_t q = documented_divide(1000, 0x400 * (i + 1));
        EXPECT_EQ(int16_t(gte_read_data(&cpu, 12 + i)), int16_t((0x40 * (i + 1) * q) >> 16)) << "SXY" << i;
        EXPECT_EQ(gte_read_data(&cpu, 17 + i), 0x400u * (i + 1)) << "SZ" << i + 1;
    }
    EXPECT_EQ(mac0(), documented_divide(1000, 0xC00)) << "depth cue from the last vertex";
}

TEST_F(GteRtp, FieldOfViewScalesH)
{
    gte_set_fov_scale(1000, 2000);
    EXPECT_EQ(Velmorath::GTE::gte_h_scaled(200), 100);
    EXPECT_EQ(Velmorath::GTE::gte_h_scaled(1), 1);
    EXPECT_EQ(Velmorath::GTE::gte_h_scaled(0), 0);
    project(0, 0, 0x300);
    EXPECT_EQ(mac0(), documented_divide(500, 0x300));
    gte_set_fov_scale(0, 5);
    EXPECT_EQ(Velmorath::GTE::gte_h_scaled(200), 200) << "invalid ratio falls back to 1:1";
}

TEST_F(GteRtp, WidescreenSqueezeAndItsExceptions)
{
    const int64_t q = documented_divide(1000, 0x200);
    const int32_t plain = int32_t((0x100 * q) >> 16);
    const int32_t squeezed = int32_t((0x100 * q * 3 / 4) >> 16);
    ASSERT_NE(plain, squeezed);

    struct Row {
        const char *what;
        int32_t w, h;
        int32_t want;
    };
    const Row rows[] = {{"16:9 squeezes by 3/4", 16, 9, squeezed}, {"4:3 is 1:1", 4, 3, plain}, {"0:9 is 1:1", 0, 9, plain}};
    for (const Row &r : rows) {
        gte_set_display_aspect(r.w, r.h);
        project(0x100, 0, 0x200);
        EXPECT_EQ(sx(), r.want) << r.what;
    }

    // A projection issued from a sky-dome call site keeps its width.
    gte_set_display_aspect(16, 9);
    cpu.gpr[31] = 0x80045008u;
    const uint32_t site = 0x00045000u;
    gte_ws_configure_dome_sites(&site, 1);
    project(0x100, 0, 0x200);
    EXPECT_EQ(sx(), plain) << "dome site";
    gte_ws_configure_dome_sites(nullptr, 0);
}

TEST_F(GteRtp, FarSuppressionAtTheThreshold)
{
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    gte_ws_set_far_threshold(900);
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
    struct Row {
        int16_t z;
        bool squeezed;
    };
    for (const Row r : {Row{900, false}, Row{899, true}}) {
        project(0x100, 0, r.z);
        const int64_t x = 0x100 * int64_t(documented_divide(1000, uint16_t(r.z)));
        EXPECT_EQ(sx(), int32_t((r.squeezed ? x * 3 / 4 : x) >> 16)) << "SZ3 " << r.z;
    }
    uint32_t min = 0;
    int32_t max = 0, n = 0, far = 0;
    gte_ws_get_sz_stats(&min, &max, &n, &far);
    EXPECT_EQ(min, 899u);
    EXPECT_EQ(max, 900);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(far, 1);
}

TEST_F(GteRtp, RenderPoseAndViewOffset)
{
    GTERenderPose pose{};
    const int32_t swap_xy[9] = {0, 4096, 0, 4096, 0, 0, 0, 0, 4096};
    std::copy(swap_xy, swap_xy + 9, pose.rotation);
    pose.view_x = 0x10;

    // struct_size 0: no rotation, but the view offset still adds to TR.
    gte_render_pose_set(&pose);
    project(0x100, 0x200, 0x400);
    EXPECT_EQ(gte_read_data(&cpu, 25), 0x110u);
    EXPECT_EQ(gte_read_data(&cpu, 26), 0x200u);

    pose.struct_size = sizeof pose;
    gte_render_pose_set(&pose);
    project(0x100, 0x200, 0x400);
    EXPECT_EQ(gte_read_data(&cpu, 25), 0x210u) << "x takes y, then the view offset";
    EXPECT_EQ(gte_read_data(&cpu, 26), 0x100u);

    GTERenderView view{1, 2, 3};
    gte_render_view_set(&view);
    GTERenderPose back{};
    gte_render_pose_get(&back);
    EXPECT_EQ(back.view_x, 1);
    EXPECT_EQ(back.view_z, 3);
}

TEST_F(GteRtp, ProjectionOverride)
{
    GTERenderPose pose{};
    pose.projection_override = 1;
    pose.focal_x = 100 << 16;
    pose.focal_y = 50 << 16;
    gte_render_pose_set(&pose);
    project(0x100, 0x100, 0x200);
    EXPECT_EQ(sx(), 50);
    EXPECT_EQ(sy(), 25);

    // SZ3 = 0 takes the console's path.
    project(0x10, 0, 0);
    EXPECT_EQ(sx(), int32_t((0x10 * int64_t(0x1FFFF)) >> 16));
}

} // namespace
