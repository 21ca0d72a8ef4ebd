// The precision shadow's acceptance windows, checkpoint rollback and suppression, and the motion
// toolkit's blending and projection replay. Expected 16.16 values are written out by hand from the
// pixel distances the cases name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/gte.h"
#include "geometry/motion.h"
#include "geometry/pgxp.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/memory.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kScratch = 0x1F800100u; // the scratchpad always has records
constexpr int32_t kPx = 65536;

uint32_t word_of(int32_t sx, int32_t sy) { return uint32_t(uint16_t(sx)) | uint32_t(uint16_t(sy)) << 16; }

// A projected vertex at (x, y) in 16.16 stored into memory as SWC2 does.
void store_vertex(uint32_t addr, int32_t x, int32_t y, uint16_t z, uint32_t word)
{
    pgxp_gte_push_sxy(x, y, z, word);
    pgxp_store_gte_reg(addr, 14);
}

class PgxpShadow : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPUState cpu{};
        interp_test_reset(cpu);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(0);
        pgxp_set_preserve_projection(0);
    }
    void TearDown() override
    {
        pgxp_set_position_fallback(1);
        pgxp_set_preserve_projection(0);
        pgxp_set_enabled(0);
    }
};

struct WindowCase {
    const char *name;
    int32_t sx, sy;        // the integer position the GPU draws
    uint32_t word;         // the packet word
    int32_t x, y;          // the precise position stored
    int preserve;          // preserve-projection window on
    float tolerance;
    int want;              // 2 precise, 0 integer
    bool depth_kept;       // the depth is given although the position is refused
};

TEST_F(PgxpShadow, AcceptanceWindows)
{
    const WindowCase cases[] = {
        {"a quarter pixel is accepted", 10, 20, word_of(10, 20), 10 * kPx + 16384, 20 * kPx, 0, 0.5f, 2, false},
        {"0.75 px beyond the 0.5 px tolerance keeps only the depth", 10, 20, word_of(10, 20), 10 * kPx + 49152,
         20 * kPx, 0, 0.5f, 0, true},
        {"an integer part one off is a mismatch", 10, 20, word_of(10, 20), 11 * kPx + 16384, 20 * kPx, 0, 0.5f, 0,
         false},
        {"preserve projection: 4.9 px within its window, judged by a wide tolerance", 10, 20, word_of(10, 20),
         10 * kPx + 4 * kPx + 58982, 20 * kPx, 1, 5.0f, 2, false},
        {"preserve projection: 4.9 px beyond the 0.5 px tolerance", 10, 20, word_of(10, 20),
         10 * kPx + 4 * kPx + 58982, 20 * kPx, 1, 0.5f, 0, true},
        {"a negative tolerance accepts any distance in the window", 10, 20, word_of(10, 20), 10 * kPx + 49152,
         20 * kPx, 0, -1.0f, 2, false},
        {"a half of 0x0800 drawn as -2048 moves the precise x with it", -2048, 20, word_of(0x0800, 20),
         0x0800 * kPx + 8192, 20 * kPx, 0, 0.5f, 2, false},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        pgxp_set_preserve_projection(c.preserve);
        pgxp_set_tolerance(c.tolerance);
        store_vertex(kScratch, c.x, c.y, 300, c.word);
        int32_t px = -1, py = -1;
        uint16_t pz = 0;
        EXPECT_EQ(pgxp_get_precise_vertex(kScratch, c.word, c.sx, c.sy, &px, &py, &pz), c.want);
        if (c.want == 2) {
            const int32_t moved = c.x + (c.sx - int16_t(c.word & 0xFFFFu)) * kPx;
            EXPECT_EQ(px, moved);
            EXPECT_EQ(py, c.y);
            EXPECT_EQ(pz, 300);
        } else {
            EXPECT_EQ(px, c.sx * kPx);
            EXPECT_EQ(py, c.sy * kPx);
            EXPECT_EQ(pz, c.depth_kept ? 300 : 0);
        }
        EXPECT_EQ(pgxp_probe_precise_vertex(kScratch, c.word, c.sx, c.sy), c.want);
    }
}

TEST_F(PgxpShadow, AWordChangedByAnUntrackedWriteIsNotDrawnPrecisely)
{
    const uint32_t word = word_of(10, 20);
    store_vertex(kScratch, 10 * kPx + 100, 20 * kPx + 100, 50, word);
    int32_t px, py;
    uint16_t pz;
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word + 1, 11, 20, &px, &py, &pz), 0) << "the word changed";
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word, 10, 20, &px, &py, &pz), 2);
    pgxp_invalidate_word(kScratch);
    EXPECT_EQ(pgxp_get_precise_vertex(kScratch, word, 10, 20, &px, &py, &pz), 0);
}

// Every field of every record a checkpoint may touch.
std::vector<int32_t> snapshot(const std::vector<uint32_t> &addrs)
{
    std::vector<int32_t> out;
    for (uint32_t a : addrs) {
        int32_t cur, flags, x, y;
        uint32_t value;
        int16_t z;
        pgxp_debug_shadow(0, a, &cur, &value, &flags, &x, &y, &z);
        out.insert(out.end(), {cur, int32_t(value), flags, x, y, z});
    }
    for (uint32_t r = 12; r < 16; ++r) {
        int32_t cur, flags, x, y;
        uint32_t value;
        int16_t z;
        pgxp_debug_shadow(2, r, &cur, &value, &flags, &x, &y, &z);
        out.insert(out.end(), {cur, int32_t(value), flags, x, y, z});
    }
    return out;
}

TEST_F(PgxpShadow, CheckpointRollbackRestoresExactly)
{
    gte_geometry_correction_set(1);
    const std::vector<uint32_t> addrs = {kScratch, kScratch + 4, 0x80010000u, 0x80010004u, 0x801FFFFCu};
    store_vertex(addrs[0], 3 * kPx + 7, 4 * kPx + 9, 11, word_of(3, 4));
    store_vertex(addrs[2], -5 * kPx + 1, 6 * kPx + 2, 12, word_of(-5, 6));
    const std::vector<int32_t> before = snapshot(addrs);
    const uint32_t gen = pgxp_test_generation();
    const uint32_t geom_gen = gte_geometry_generation();

    gte_precision_checkpoint_begin();
    store_vertex(addrs[0], 30 * kPx, 40 * kPx, 1, word_of(30, 40));
    gte_precision_checkpoint_begin(); // nested: changes nothing on its own rollback
    store_vertex(addrs[1], 31 * kPx, 41 * kPx, 2, word_of(31, 41));
    store_vertex(addrs[0], 32 * kPx, 42 * kPx, 3, word_of(32, 42)); // written twice
    gte_precision_checkpoint_rollback();
    EXPECT_NE(snapshot(addrs), before) << "the inner rollback leaves the outer checkpoint's changes";
    store_vertex(addrs[3], 33 * kPx, 43 * kPx, 4, word_of(33, 43));
    store_vertex(addrs[4], 34 * kPx, 44 * kPx, 5, word_of(34, 44));
    pgxp_invalidate_word(addrs[2]);
    gte_precision_checkpoint_rollback();

    EXPECT_EQ(snapshot(addrs), before);
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_EQ(gte_geometry_generation(), geom_gen);
    gte_geometry_correction_set(0);
}

TEST_F(PgxpShadow, SuppressionDefersInvalidationAndStopsTheHooks)
{
    const uint32_t gen = pgxp_test_generation();
    EXPECT_EQ(pgxp_suppress_begin(), 0);
    EXPECT_EQ(g_pgxp_active, 0);
    EXPECT_EQ(g_pgxp_interp_hooks, 0);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), gen) << "deferred while suppressed";
    pgxp_suppress_end();
    EXPECT_EQ(g_pgxp_active, 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
}

// ---- Motion blending ----

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPUState cpu{};
        interp_test_reset(cpu);
        set = psx_motion_set_create(16);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override { psx_motion_set_destroy(set); }
    void angles(uint32_t addr, int16_t a, int16_t b, int16_t c)
    {
        psx_host_write_half(addr, uint16_t(a));
        psx_host_write_half(addr + 2, uint16_t(b));
        psx_host_write_half(addr + 4, uint16_t(c));
    }
    MotionSet *set = nullptr;
};

struct AngleCase {
    int16_t prev, cur;
    double t;
    uint16_t want;
};

TEST_F(Motion, AnglesBlendTheShortWayRound)
{
    const uint32_t a = 0x80100000u;
    const AngleCase cases[] = {
        {4090, 10, 0.5, 2},    // 4090 + 8 = 4098, written modulo 4096
        {4090, 10, 0.0, 4090}, // t = 0: the previous frame
        {4090, 10, 1.0, 10},   // t = 1: the current frame
        {10, 4090, 0.5, 2},    // the same short way backwards: 10 - 8
        {100, 300, 0.25, 150},
    };
    for (const AngleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.prev) + " -> " + std::to_string(c.cur) + " at " + std::to_string(c.t));
        psx_motion_invalidate(set);
        psx_motion_begin(set, 10);
        angles(a, c.prev, 0, 0);
        ASSERT_EQ(psx_motion_track(set, 5, a, 7), 1);
        psx_motion_prepare(set, nullptr, nullptr);
        psx_motion_begin(set, 11);
        angles(a, c.cur, 0, 0);
        ASSERT_EQ(psx_motion_track(set, 5, a, 7), 1);
        ASSERT_EQ(psx_motion_prepare(set, nullptr, nullptr), 1u);
        psx_motion_apply(set, c.t);
        EXPECT_EQ(psx_guest_read_half(a), c.want);
    }
}

TEST_F(Motion, FramesMoreThanEightApartDoNotPair)
{
    const uint32_t a = 0x80100010u;
    for (int32_t second : {19, 18}) {
        psx_motion_invalidate(set);
        psx_motion_begin(set, 10);
        ASSERT_EQ(psx_motion_track(set, 3, a, 1), 1);
        psx_motion_prepare(set, nullptr, nullptr);
        psx_motion_begin(set, second);
        ASSERT_EQ(psx_motion_track(set, 3, a, 1), 1);
        MotionPrepareStats st{};
        EXPECT_EQ(psx_motion_prepare(set, nullptr, &st), second == 18 ? 1u : 0u) << second;
    }
}

TEST_F(Motion, AMirrorImageIsNeverSlerped)
{
    PSXMotionMatrix id{}, mirror{}, out{};
    id.m[0] = id.m[4] = id.m[8] = 4096;
    mirror = id;
    mirror.m[8] = -4096;
    EXPECT_EQ(psx_motion_blend_matrix(&id, &mirror, 0.5, 0, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &mirror, sizeof out), 0);
}

TEST_F(Motion, QuarterTurnSlerpsToTheEighthTurn)
{
    PSXMotionMatrix a{}, b{}, out{};
    a.m[0] = a.m[4] = a.m[8] = 4096;
    // 90 degrees about z.
    b.m[1] = -4096, b.m[3] = 4096, b.m[8] = 4096;
    b.t[0] = 100;
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 0, &out), 1);
    const int16_t c = int16_t(std::lround(4096 * std::cos(M_PI / 4))); // 2896
    EXPECT_EQ(out.m[0], c);
    EXPECT_EQ(out.m[1], -c);
    EXPECT_EQ(out.m[3], c);
    EXPECT_EQ(out.m[4], c);
    EXPECT_EQ(out.m[8], 4096);
    EXPECT_EQ(out.t[0], 50);
}

TEST_F(Motion, IdentityIsFnv1aOfTwelveZeroBytes) { EXPECT_EQ(psx_motion_identity(0, 0, 0), 0xE23C62B5u); }

// ---- Projection replay ----

TEST(ProjectionReplay, BlendsOnlyInsideARenderPass)
{
    ProjectionHistory *h = psx_projection_create(64);
    ASSERT_NE(h, nullptr);
    CPUState c{};
    c.gpr[31] = 0x80012340u;
    c.gte_data[0] = 0x00100020u;
    c.gte_data[1] = 0x30;
    auto set_pose = [&](int32_t trx) {
        c.gte_ctrl[0] = 4096, c.gte_ctrl[1] = 0, c.gte_ctrl[2] = 4096u << 16, c.gte_ctrl[3] = 0, c.gte_ctrl[4] = 4096;
        c.gte_ctrl[5] = uint32_t(trx), c.gte_ctrl[6] = 0, c.gte_ctrl[7] = 1000;
    };
    const uint32_t rtps = 0x0180001u;
    for (int32_t trx : {100, 200}) {
        psx_projection_capture_begin(h);
        set_pose(trx);
        EXPECT_EQ(psx_projection_command(&c, rtps), 0) << "capturing never rewrites";
        psx_projection_capture_end(h, 1, 1000.0);
    }
    ProjectionStats st{};
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 1u);
    EXPECT_EQ(st.blended, 1u);

    psx_projection_replay_begin(h, 0x8000); // no render pass: ignored
    EXPECT_EQ(g_psx_projection_command, nullptr);

    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    set_pose(200);
    EXPECT_EQ(psx_projection_command(&c, rtps), 1);
    EXPECT_EQ(int32_t(c.gte_ctrl[5]), 150) << "halfway between the frames";
    set_pose(200);
    EXPECT_EQ(psx_projection_command(&c, rtps), 0) << "each capture is replayed once";
    g_psx_render_pass_active = 0;
    psx_projection_replay_begin(h, 0x8000);
    psx_projection_replay_end(h);
    psx_projection_destroy(h);
    EXPECT_EQ(g_psx_projection_command, nullptr);
}

} // namespace
