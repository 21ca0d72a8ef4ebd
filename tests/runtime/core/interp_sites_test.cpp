// Interpreter site matchers: draw-distance clamp sites, the backdrop classifier and its cache.
#include "runtime/core/interp_sites.h"

#include <gtest/gtest.h>

#include <vector>

#include "interp_test_support.h"
#include "runtime/core/machine.h"
#include "runtime/core/machine_internal.h"

namespace {

// Checks that interpreter sites are recognised by address together with the instruction word or
// the code around it. Each test starts from a reset core, then supplies a clamp list or writes
// instructions into RAM before querying the matcher. The clamp list, its switch, the registered
// image and the code generation counter are global state, so the order of calls within a test
// matters.
class InterpSites : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override { interp_test_reset(cpu); }
};

TEST_F(InterpSites, ClampSitesAreSortedAndMatchTheirWord)
{
    const PSXDrawDistanceClampSite sites[] = {
        {0x80040010u, 0x24420001u, 2, 100},
        {0x80040000u, 0x24630001u, 3, 50},
    };
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(sites, 2), 2u);
    // The query uses the uncached alias of the second listed site. It still matches because
    // segment bits are dropped, which is why the stored address is expected to be 0x40000.
    const PSXDrawDistanceClampSite *hit = psx_draw_distance_clamp_find(0xA0040000u, 0x24630001u);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->address, 0x40000u);
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80040000u, 0x24630002u), nullptr) << "other word";
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80040004u, 0x24630001u), nullptr);
    // The live flag needs both a non-empty list and the switch, so loading sites alone leaves it
    // at 0.
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0) << "switch off";
    psx_mod_set_draw_distance_clamp(1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 1);
    EXPECT_EQ(psx_mod_draw_distance_clamp_enabled(), 1);
    psx_draw_distance_set_clamp_sites(nullptr, 0);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0) << "switch on without sites";
}

TEST_F(InterpSites, LongListsAreCut)
{
    std::vector<PSXDrawDistanceClampSite> sites(300);
    for (uint32_t i = 0; i < 300; ++i)
        sites[i] = PSXDrawDistanceClampSite{0x80040000u + 4 * i, 0, 2, 1};
    // Capture has to start before the call, because the warning is printed while the list is being
    // set.
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(sites.data(), 300), 256u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmorath: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 256u);
}

TEST_F(InterpSites, ClampLowersTheRegisterInGameTextOnly)
{
    static const PsxImageRow rows[] = {{0x80040000u, 0, 0, 0, nullptr}};
    static const uint16_t index[1] = {0};
    // Describes a one-instruction text at 0x40000, so the address executed below counts as game
    // text.
    static const PsxGameImage image = {rows, 1, index, 0x40000, 1, nullptr, 0, 0x40000, 0x40100};
    psx_game_image_register(&image);
    const PSXDrawDistanceClampSite site = {0x80040000u, 0x24420001u, 2, 100};
    psx_draw_distance_set_clamp_sites(&site, 1);
    psx_mod_set_draw_distance_clamp(1);
    // Starts above the limit of 100. The clamp acts before the add, giving 100 + 1 = 101; clamping
    // afterwards would leave 100.
    cpu.gpr[2] = 500;
    uint32_t next;
    exec_one_fetched(&cpu, 0x80040000u, 0x24420001u, &next); // addiu r2, r2, 1
    EXPECT_EQ(cpu.gpr[2], 101u);
    cpu.gpr[2] = 500;
    exec_one_fetched(&cpu, 0x80040000u, 0x24420002u, &next); // another word: no clamp
    EXPECT_EQ(cpu.gpr[2], 502u);
    // Removes the image so that the global registration does not outlast this test.
    psx_game_image_register(nullptr);
}

// camera / 80 + two offsets, the shape the classifier looks for.
void write_backdrop_code(uint32_t at, uint32_t camera_lo, int16_t a, int16_t b)
{
    // Multiplying by 0x66666667 and keeping the high word scales by about 0.4, and the shift by 5
    // divides by 32, so together they divide by 80: 800 becomes 320, then 10. The two addiu words,
    // at +0x1C and +0x20, are the candidate sites.
    const uint32_t words[] = {
        0x3C081F80u,                          // lui   t0, 0x1F80
        0x85090000u | camera_lo,              // lh    t1, camera_lo(t0)
        0x3C0A6666u,                          // lui   t2, 0x6666
        0x354A6667u,                          // ori   t2, t2, 0x6667
        0x01490018u,                          // mult  t2, t1
        0x00005810u,                          // mfhi  t3
        0x000B6143u,                          // sra   t4, t3, 5
        0x258D0000u | uint16_t(a),            // addiu t5, t4, a
        0x258E0000u | uint16_t(b),            // addiu t6, t4, b
        0,
    };
    for (uint32_t i = 0; i < std::size(words); ++i)
        ram_store_word(at + 4 * i, words[i]);
}

TEST_F(InterpSites, BackdropClassifierFindsTheTwoOffsets)
{
    write_backdrop_code(0x80050000u, 0x176, 16, 48);
    int16_t param = 0;
    // The first addiu is kind 1 and the second kind 2, both reporting 32 for offsets 16 and 48.
    // The sra just before them is part of the pattern but not a site, so it gives 0.
    EXPECT_EQ(ws_backdrop_site_kind(0x8005001Cu, &param), 1);
    EXPECT_EQ(param, 32);
    EXPECT_EQ(ws_backdrop_site_kind(0x80050020u, &param), 2);
    EXPECT_EQ(param, 32);
    EXPECT_EQ(ws_backdrop_site_kind(0x80050018u, &param), 0);
}

TEST_F(InterpSites, BackdropNeedsTheCameraHalfwordAndDifferentOffsets)
{
    // Only the halfword offset differs from the accepted sequence, so the arithmetic alone must
    // not be enough for a match.
    write_backdrop_code(0x80050000u, 0x174, 16, 48);
    EXPECT_EQ(ws_backdrop_site_kind(0x8005001Cu, nullptr), 0);
    // A fresh address keeps this case apart from the result already obtained at 0x80050000.
    write_backdrop_code(0x80060000u, 0x176, 16, 16);
    EXPECT_EQ(ws_backdrop_site_kind(0x8006001Cu, nullptr), 0);
}

TEST_F(InterpSites, RewrittenCodeIsClassifiedAgain)
{
    write_backdrop_code(0x80050000u, 0x176, 16, 48);
    // This first query gives the cache a positive answer that the rewrite below must invalidate.
    EXPECT_EQ(ws_backdrop_site_kind(0x8005001Cu, nullptr), 1);
    write_backdrop_code(0x80050000u, 0x174, 16, 48); // same word at the site, other code around it
    // ram_store_word copies straight into RAM, so the test advances the generation itself to mark
    // the earlier classification as stale.
    g_dirty_ram_code_gen++;
    EXPECT_EQ(ws_backdrop_site_kind(0x8005001Cu, nullptr), 0);
}

TEST_F(InterpSites, SiteCmpOrdersUnsigned)
{
    // As a signed number 0x80000000 is negative and would sort before 0x10, so this pair tells the
    // two orderings apart.
    const uint32_t a = 0x10, b = 0x80000000u;
    EXPECT_LT(site_cmp(&a, &b), 0);
    EXPECT_GT(site_cmp(&b, &a), 0);
    EXPECT_EQ(site_cmp(&a, &a), 0);
}

} // namespace
