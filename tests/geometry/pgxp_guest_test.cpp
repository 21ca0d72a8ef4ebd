// The precision shadow's tracking rules through an interpreted guest program loaded from a test disc:
// the RAM mirrors share one record, ADDIU +1 moves x by one pixel, SH keeps x, a loaded high half
// carries y, a generation wrap clears every store, and two projections rounded to one screen position
// make its correction-cache entry ambiguous. Expected positions come from the GTE's own 16.16
// projection, which the GTE tests check against the console's formulas.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "pgxp_guest/pgxp_prog.h"
#include "runtime/core/machine.h"
#include "tests/devices/cdrom/disc_boot_file.h"
#include "tests/runtime/core/interp_test_support.h"
#include "tests/test_temp.h"

namespace {

struct Shadow {
    int32_t current = 0, flags = 0, x = 0, y = 0;
    uint32_t value = 0;
    int16_t z = 0;
    bool exists = false;
};

Shadow shadow_of(int32_t kind, uint32_t index)
{
    Shadow s;
    s.exists = pgxp_debug_shadow(kind, index, &s.current, &s.value, &s.flags, &s.x, &s.y, &s.z) != 0;
    return s;
}

uint32_t buf_addr(int w) { return PGXP_BUF + 4u * uint32_t(w); }

// The boot file named by the disc's SYSTEM.CNF, written to path. Each test writes it into a folder of
// its own: ctest runs these tests side by side, and one truncating the file another is loading gave
// that one a short program.
bool exe_from_disc(const std::filesystem::path &path, std::string &err)
{
    std::vector<uint8_t> exe;
    if (!disctest::boot_file_from_disc(VM_PGXP_DISC_CUE, exe, err))
        return false;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(exe.data()), std::streamsize(exe.size()));
    return true;
}

class PgxpGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        interp_test_reset(cpu);
        psx_machine_set_gte(gte_machine_port());
        pgxp_set_cpu_mode(1);
        pgxp_set_tolerance(0.5f);
        gte_geometry_correction_set(1);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        ASSERT_EQ(g_pgxp_interp_hooks, 1) << "the interpreter's hooks follow the shadow";
        const vmtest::OwnedDir scratch("boot_from_disc_", VM_PGXP_SCRATCH);
        const std::filesystem::path path = scratch / "boot.exe";
        std::string err;
        ASSERT_TRUE(exe_from_disc(path, err)) << err;
        ASSERT_TRUE(interp_test_load_exe(cpu, path.c_str(), err)) << err;
        psx_scheduler_run(&cpu);
        ASSERT_EQ(ram_word_at(PGXP_MAILBOX), PGXP_MAGIC) << "the program did not finish";
        sxy0 = shadow_of(0, buf_addr(PGXP_W_SXY0));
        ASSERT_TRUE(sxy0.current);
        ASSERT_EQ(sxy0.flags & (kPgxpX | kPgxpY), kPgxpX | kPgxpY) << "SWC2 stored the projected record";
        ASSERT_EQ(sxy0.value, ram_word_at(buf_addr(PGXP_W_SXY0)));
    }
    void TearDown() override
    {
        pgxp_set_enabled(0);
        gte_geometry_correction_set(0);
        pgxp_set_cpu_mode(0);
        psx_machine_reset_ports();
    }
    CPUState cpu{};
    Shadow sxy0;
};

TEST_F(PgxpGuest, RamMirrorsShareOneRecordAndLoadsAndStoresCarryIt)
{
    // The SWC2 went through KSEG0; every other view of that word reaches the same record.
    for (uint32_t view : {0x00181000u, 0xA0181000u, 0x00381000u, 0x00581000u}) {
        const Shadow s = shadow_of(0, view);
        EXPECT_TRUE(s.current && s.x == sxy0.x && s.y == sxy0.y) << std::hex << view;
    }
    for (int w : {PGXP_W_KUSEG, PGXP_W_KSEG1, PGXP_W_MIRROR}) {
        const Shadow s = shadow_of(0, buf_addr(w));
        EXPECT_TRUE(s.current) << w;
        EXPECT_EQ(s.flags, sxy0.flags) << w;
        EXPECT_EQ(s.x, sxy0.x) << w;
        EXPECT_EQ(s.y, sxy0.y) << w;
        EXPECT_EQ(s.value, sxy0.value) << w;
    }
}

TEST_F(PgxpGuest, AddiuOneMovesXByOnePixel)
{
    const Shadow s = shadow_of(0, buf_addr(PGXP_W_ADDIU));
    ASSERT_TRUE(s.current);
    EXPECT_EQ(s.value, sxy0.value + 1);
    EXPECT_EQ(s.x, sxy0.x + 65536);
    EXPECT_EQ(s.y, sxy0.y);
    EXPECT_EQ(s.flags & (kPgxpX | kPgxpY), kPgxpX | kPgxpY);
}

TEST_F(PgxpGuest, ShKeepsXAndDropsTheOtherHalfsDepth)
{
    const Shadow s = shadow_of(0, buf_addr(PGXP_W_SH));
    ASSERT_TRUE(s.current);
    EXPECT_EQ(s.value, 0xABCD0000u | (sxy0.value & 0xFFFFu));
    EXPECT_EQ(ram_word_at(buf_addr(PGXP_W_SH)), s.value);
    EXPECT_TRUE(s.flags & kPgxpX);
    EXPECT_EQ(s.x, sxy0.x);
    EXPECT_FALSE(s.flags & (kPgxpZ | kPgxpProjection));
}

// The high half of a word loaded alone carries the word's y: stored back as a high half it is y
// again, stored as a low half it becomes that word's x, with y's rounding flag moved along.
TEST_F(PgxpGuest, HighHalfLoadsCarryY)
{
    const uint32_t y_half = sxy0.value >> 16;
    const Shadow hi = shadow_of(0, buf_addr(PGXP_W_LH_HI));
    ASSERT_TRUE(hi.current);
    EXPECT_EQ(hi.value, (y_half << 16) | 0x1234u);
    EXPECT_EQ(ram_word_at(buf_addr(PGXP_W_LH_HI)), hi.value);
    EXPECT_TRUE(hi.flags & kPgxpY);
    EXPECT_EQ(hi.y, sxy0.y);
    EXPECT_EQ(hi.flags & kPgxpRoundY, sxy0.flags & kPgxpRoundY);

    const Shadow lo = shadow_of(0, buf_addr(PGXP_W_LHU_LO));
    ASSERT_TRUE(lo.current);
    EXPECT_EQ(lo.value, 0xABCD0000u | y_half);
    EXPECT_TRUE(lo.flags & kPgxpX);
    EXPECT_EQ(lo.x, sxy0.y);
    EXPECT_EQ((lo.flags & kPgxpRoundX) != 0, (sxy0.flags & kPgxpRoundY) != 0);
    EXPECT_NE(sxy0.x, sxy0.y) << "x and y differ, so a load of the wrong half shows";
}

TEST_F(PgxpGuest, TheGpuFindsTheStoredVertex)
{
    const uint32_t word = sxy0.value;
    int32_t px = 0, py = 0;
    uint16_t pz = 0;
    const int32_t sx = int16_t(word) << 21 >> 21, sy = int16_t(word >> 16) << 21 >> 21;
    // The GTE truncates, so a fraction may reach a whole pixel: a tolerance of one accepts any.
    pgxp_set_tolerance(1.0f);
    EXPECT_EQ(pgxp_get_precise_vertex(buf_addr(PGXP_W_KSEG1), word, sx, sy, &px, &py, &pz), 2);
    EXPECT_EQ(px, sxy0.x);
    EXPECT_EQ(py, sxy0.y);
    EXPECT_EQ(pz, uint16_t(sxy0.z));
    EXPECT_NE(px & 0xFFFF, 0) << "the camera gives this vertex a fraction";
}

TEST_F(PgxpGuest, TwoProjectionsRoundedToOnePositionMakeTheCacheEntryAmbiguous)
{
    const uint32_t a = ram_word_at(buf_addr(PGXP_W_RTPS_A)), b = ram_word_at(buf_addr(PGXP_W_RTPS_B));
    ASSERT_EQ(a, b) << "both vertices round to one screen position";
    const Shadow sa = shadow_of(0, buf_addr(PGXP_W_RTPS_A)), sb = shadow_of(0, buf_addr(PGXP_W_RTPS_B));
    ASSERT_NE(sa.x, sb.x) << "their fractions differ";
    uint32_t lookups0, hits0, unrec0, ambig0;
    gte_geometry_correction_stats(&lookups0, &hits0, &unrec0, &ambig0);
    int32_t x, y;
    EXPECT_EQ(gte_geometry_correction_lookup(a, &x, &y), 0);
    uint32_t lookups, hits, unrec, ambig;
    gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
    EXPECT_EQ(ambig, ambig0 + 1);
    EXPECT_EQ(hits, hits0);
    // A position only one projection reached is found, with that projection's fraction.
    EXPECT_EQ(gte_geometry_correction_lookup(sxy0.value, &x, &y), 1);
    EXPECT_EQ(x, sxy0.x);
    EXPECT_EQ(y, sxy0.y);
}

TEST_F(PgxpGuest, GenerationWrapClearsEveryStore)
{
    pgxp_test_set_generation(0xFFFFFFFFu);
    EXPECT_FALSE(shadow_of(0, buf_addr(PGXP_W_SXY0)).current);
    // A record written in the last generation before the wrap.
    pgxp_gte_push_sxy(5 << 16, 7 << 16, 100, 0x00070005u);
    pgxp_store_gte_reg(buf_addr(PGXP_W_SXY0), 14);
    ASSERT_TRUE(shadow_of(0, buf_addr(PGXP_W_SXY0)).current);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    // Records of generation 1 written long ago must not come back: every store was cleared.
    for (int w = 0; w < PGXP_WORDS; ++w) {
        const Shadow s = shadow_of(0, buf_addr(w));
        EXPECT_FALSE(s.current) << w;
        EXPECT_EQ(s.flags, 0) << w;
    }
    EXPECT_FALSE(shadow_of(2, 14).current);
}

} // namespace
