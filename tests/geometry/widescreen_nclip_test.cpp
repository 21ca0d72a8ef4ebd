// Native-wide NCLIP sites: the mod setters' refusals and the branch predicate, which leaves the
// console's outcome wherever no precise sign applies.
#include <gtest/gtest.h>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "runtime/core/machine.h"
#include "runtime/core/psx_abi.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kBltz = 0x05000003u; // bltz t0, +3
constexpr uint32_t kBgtz = 0x1D000003u; // bgtz t0, +3
constexpr uint32_t kBeq = 0x11000003u;  // beq t0, zero, +3

class WsNclip : public ::testing::Test {
protected:
    void SetUp() override { gpu_ws_reset_for_tests(); }
    void TearDown() override { gpu_ws_reset_for_tests(); }
};

TEST_F(WsNclip, SettersRefuseBadListsWhole)
{
    const uint32_t addresses[2] = {0x80012000u, 0x80011000u};
    const uint32_t good[2] = {kBltz, kBgtz};
    const uint32_t bad[2] = {kBltz, kBeq};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(addresses, bad, 2), 0);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(addresses, good, 257), 0);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(nullptr, good, 2), 0);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_previous_site(0x80011000u, kBgtz), 0) << "nothing was stored";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("velmorath: mod rejected native-wide NCLIP sites: 11000003 at 80011000"), std::string::npos)
        << err;
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(addresses, good, 2), 1);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_previous_site(0x80011000u, kBgtz), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_native_wide_nclip_previous_site(0x80011000u, kBltz), 0) << "another instruction";
    testing::internal::GetCapturedStderr();
}

TEST_F(WsNclip, WithoutAPreciseSignTheOutcomeStands)
{
    const uint32_t addresses[1] = {0x80012000u};
    const uint32_t insns[1] = {kBltz};
    ASSERT_EQ(psx_mod_set_native_wide_nclip_sites(addresses, insns, 1), 1);
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_precise_nclip(true);
    for (int32_t taken : {0, 1}) {
        EXPECT_EQ(psx_ws_nclip_branch(0x80012000u, kBltz, uint32_t(-5), taken), taken);
        EXPECT_EQ(psx_ws_nclip_branch(0x80013000u, kBltz, uint32_t(-5), taken), taken) << "not a site";
    }
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), 0u);
    gpu_ws_set_precise_nclip(false);
}

uint32_t word_of(int32_t x, int32_t y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

// A triangle whose two right corners lie beyond the GPU's x range: the console's NCLIP sees them both
// at 1023 and finds the triangle facing one way (MAC0 = 123 * -40 - 123 * -50 = 1230); their precise
// positions (1500 and 1024) face it the other way (600 * -40 - 124 * -50 < 0). A listed BLTZ on the
// result is then taken, as it would be on an unsaturated screen.
TEST_F(WsNclip, SaturatedTriangleIsDecidedByItsPreciseSign)
{
    CPUState cpu{};
    interp_test_reset(cpu);
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_precise_nclip(true);
    const uint32_t addresses[1] = {0x80012000u};
    const uint32_t insns[1] = {kBltz};
    ASSERT_EQ(psx_mod_set_native_wide_nclip_sites(addresses, insns, 1), 1);
    const int32_t nx[3] = {900, 1023, 1023}, px[3] = {900, 1500, 1024}, y[3] = {100, 50, 60};
    gte_write_ctrl(&cpu, 26, 160); // H
    for (int i = 0; i < 3; i++) {
        gte_write_data(&cpu, 12 + uint32_t(i), word_of(nx[i], y[i]));
        gte_write_data(&cpu, 17 + uint32_t(i), 1000); // SZ1..SZ3
    }
    for (int i = 0; i < 3; i++)
        pgxp_gte_push_sxy(px[i] * 65536, y[i] * 65536, 1000, word_of(nx[i], y[i]));
    gte_execute(&cpu, 0x01400006u); // NCLIP
    const int32_t mac0 = int32_t(gte_read_data(&cpu, 24));
    ASSERT_EQ(mac0, 1230);
    EXPECT_EQ(psx_ws_nclip_branch(0x80012000u, kBltz, uint32_t(mac0), 0), 1);
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), 1u);
    EXPECT_EQ(psx_ws_nclip_branch(0x80012000u, kBgtz, uint32_t(mac0), 1), 1) << "not the listed instruction";
    gpu_ws_set_precise_nclip(false);
    pgxp_set_enabled(0);
}

} // namespace
