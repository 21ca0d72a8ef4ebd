// Tests of the pure parts of render passes: phase planning and its budget, the cost model, image
// selection and generation slots, the VRAM write policy and its journal, and the headset pose maths.
// Expected values are worked out by hand from the rules (see the comments) or by python3.
#include "render/passes/render_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "render/passes/openxr.h"

namespace {

// ---- Planning ----

// One source frame at 30 frames per second on a 1 MHz tick counter, presents at 120 Hz: window
// 33,333 ticks, presents 8,333 apart.
RenderPassPlanInput plan_input(double next_present, double budget, double cost, uint32_t max_phases)
{
    return RenderPassPlanInput{next_present, 1e6 / 120.0, 0.0, 1e6 / 30.0, cost, budget, max_phases};
}

TEST(RenderPassPlan, PhasesFollowThePresentsInsideTheWindow)
{
    struct Row {
        const char *what;
        RenderPassPlanInput in;
        std::vector<int32_t> phases;
        uint32_t candidates;
    };
    // Presents at 0.25, 0.5, 0.75 of the window: Q16 16384, 32768, 49152. A present 1% into the
    // window (0.01 x 33,333 ticks) needs no pass, so that plan yields 0.26, 0.51, 0.76 only:
    // floor(0.26 x 65536 + 0.5) = 17039, 33423, 49807.
    const double w = 1e6 / 30.0;
    const Row rows[] = {
        {"presents at quarters", plan_input(w / 4, -1, 0, 16), {16384, 32768, 49152}, 3},
        {"first present 1% in", plan_input(0.01 * w, -1, 0, 16), {17039, 33423, 49807}, 3},
        {"next present before the window", plan_input(w / 4 - 2 * (1e6 / 120.0), -1, 0, 16), {16384, 32768, 49152}, 3},
        {"unknown cost, positive budget: one", plan_input(w / 4, 100, 0, 16), {32768}, 3},
        {"unknown cost, no budget: none", plan_input(w / 4, 0, 0, 16), {}, 3},
        {"budget for two of three", plan_input(w / 4, 250, 100, 16), {16384, 49152}, 3},
        {"image limit of one", plan_input(w / 4, -1, 0, 1), {32768}, 3},
        {"present after the window", plan_input(w + 1, -1, 0, 16), {}, 0},
        // Presents in step with the frames at a counter's real times: the sum of the three intervals
        // after the first present falls short of the window's end by a rounding error (python3:
        // 0.9999999999999906 of the window), and that present belongs to the next window.
        {"in step at real times",
         RenderPassPlanInput{1e6 + 4 * w + 1e6 / 120.0, 1e6 / 120.0, 1e6 + 4 * w, w, 0, -1, 16},
         {16384, 32768, 49152},
         3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int32_t out[16] = {};
        uint32_t candidates = 99;
        const int32_t n = render_pass_plan_phases(&r.in, out, &candidates);
        ASSERT_EQ(n, int32_t(r.phases.size()));
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], r.phases[size_t(i)]) << i;
        EXPECT_EQ(candidates, r.candidates);
    }
}

TEST(RenderPassPlan, FewerPhasesThanPresentsSpreadEvenly)
{
    // Five presents in the window at 1/6 .. 5/6 (Q16 floor(k / 6 x 65536 + 0.5): 10923, 21845, 32768,
    // 43691, 54613). When the budget affords n < 5 passes at the cost of one, the rest are shed and the
    // n kept are slots floor((k + 0.5) x 5 / n), k = 0 .. n - 1: n = 1 keeps slot 2; n = 2 slots 1, 3;
    // n = 3 slots 0, 2, 4; n = 4 slots 0, 1, 3, 4. A budget short of one pass sheds them all.
    const double w = 6000.0;
    struct Row {
        const char *what;
        double cost, budget;
        uint32_t max_phases;
        std::vector<int32_t> phases;
    };
    const Row rows[] = {
        {"budget for one", 10.0, 19.9, 16, {32768}},
        {"budget for two", 10.0, 20.0, 16, {21845, 43691}},
        {"budget for three", 10.0, 35.0, 16, {10923, 32768, 54613}},
        {"budget for four", 10.0, 40.0, 16, {10923, 21845, 43691, 54613}},
        {"budget for all five", 10.0, 50.0, 16, {10923, 21845, 32768, 43691, 54613}},
        {"budget for more than five", 10.0, 1000.0, 16, {10923, 21845, 32768, 43691, 54613}},
        {"budget short of one pass", 10.0, 9.99, 16, {}},
        {"no budget", 10.0, 0.0, 16, {}},
        {"unlimited budget, image limit of three", 10.0, -1.0, 3, {10923, 32768, 54613}},
        {"budget for four, image limit of two", 10.0, 40.0, 2, {21845, 43691}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const RenderPassPlanInput in{1000.0, 1000.0, 0.0, w, r.cost, r.budget, r.max_phases};
        int32_t out[16] = {};
        uint32_t candidates = 0;
        const int32_t n = render_pass_plan_phases(&in, out, &candidates);
        EXPECT_EQ(candidates, 5u);
        ASSERT_EQ(n, int32_t(r.phases.size()));
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], r.phases[size_t(i)]) << i;
    }
}

TEST(RenderPassPlan, RefusesBrokenInput)
{
    int32_t out[16];
    RenderPassPlanInput in = plan_input(100, -1, 0, 16);
    EXPECT_EQ(render_pass_plan_phases(nullptr, out, nullptr), 0);
    EXPECT_EQ(render_pass_plan_phases(&in, nullptr, nullptr), 0);
    in.window_length = std::nan("");
    EXPECT_EQ(render_pass_plan_phases(&in, out, nullptr), 0);
    in = plan_input(100, -1, 0, 0);
    EXPECT_EQ(render_pass_plan_phases(&in, out, nullptr), 0);
    in = plan_input(100, -1, 0, 16);
    in.present_interval = 0;
    EXPECT_EQ(render_pass_plan_phases(&in, out, nullptr), 0);
}

TEST(RenderPassPlan, BudgetIsTheShareOfSpareAndPriorPassTime)
{
    struct Row {
        double spare, prior, window, share, want;
    };
    const Row rows[] = {
        {10, 5, 100, 0.8, 12},  {-4, 5, 100, 0.8, 4},  {200, 0, 100, 1.0, 100}, {10, 5, 0, 0.8, 0},
        {10, 5, 100, 0, 0},     {10, 5, 100, 1.5, 15},
    };
    for (const Row &r : rows)
        EXPECT_DOUBLE_EQ(render_pass_budget(r.spare, r.prior, r.window, r.share), r.want)
            << r.spare << " " << r.prior << " " << r.window << " " << r.share;
}

TEST(RenderPassPlan, ImageLimitKeepsThreeSlotsWithin256MiB)
{
    // 1280 x 960 x 12 bytes = 14,745,600: 268,435,456 / that = 18 > 16, so 17. At scale 8
    // (2560 x 1920): 58,982,400 bytes, limit 4.
    EXPECT_EQ(render_pass_image_limit(1280, 960), 17u);
    EXPECT_EQ(render_pass_image_limit(2560, 1920), 4u);
    EXPECT_EQ(render_pass_image_limit(0, 0), 17u);
}

// ---- Cost model ----

TEST(RenderPassCost, MedianOfThreeThenMovingAverage)
{
    RenderPassCostModel m{};
    render_pass_cost_add(&m, 30, 0);
    render_pass_cost_add(&m, 10, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 0.0) << "not warm with two samples";
    render_pass_cost_add(&m, 20, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 20.0) << "median of 30, 10, 20";
    render_pass_cost_add(&m, 40, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 25.0) << "0.75 x 20 + 0.25 x 40";
    render_pass_cost_add(&m, std::nan(""), 0);
    render_pass_cost_add(&m, -1, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 25.0) << "bad samples are ignored";
}

TEST(RenderPassCost, FlaggedSamplesAreSkippedAtMostEightInARow)
{
    RenderPassCostModel m{};
    for (int i = 0; i < 8; ++i)
        render_pass_cost_add(&m, 1000, 1);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.skipped, 8u);
    render_pass_cost_add(&m, 1000, 1);
    EXPECT_EQ(m.count, 1u) << "the ninth flagged sample in a row is taken";
    EXPECT_EQ(m.skipped, 0u);
}

TEST(RenderPassCost, RewarmWaitsLongerWhileTheCostDoesNotFall)
{
    RenderPassCostModel m{};
    for (double x : {100.0, 100.0, 100.0})
        render_pass_cost_add(&m, x, 0);
    // Each re-warm whose new median is not at most 75% of the old estimate doubles the wait:
    // 30 plans, then 60, 120, 240, 480, 960, 960.
    const uint32_t waits[] = {30, 60, 120, 240, 480, 960, 960};
    for (uint32_t wait : waits) {
        SCOPED_TRACE(wait);
        for (uint32_t i = 1; i < wait; ++i)
            ASSERT_EQ(render_pass_cost_note_plan(&m), 0) << i;
        ASSERT_EQ(render_pass_cost_note_plan(&m), 1);
        EXPECT_EQ(render_pass_cost_estimate(&m), 0.0) << "cold again";
        EXPECT_EQ(render_pass_cost_note_plan(&m), 0) << "a cold model does not count plans";
        for (double x : {100.0, 100.0, 100.0})
            render_pass_cost_add(&m, x, 0);
    }
    // A re-warm that finds the cost fell to 75% goes back to 30.
    for (uint32_t i = 1; i < 960; ++i)
        ASSERT_EQ(render_pass_cost_note_plan(&m), 0);
    ASSERT_EQ(render_pass_cost_note_plan(&m), 1);
    for (double x : {75.0, 75.0, 75.0})
        render_pass_cost_add(&m, x, 0);
    for (uint32_t i = 1; i < 30; ++i)
        ASSERT_EQ(render_pass_cost_note_plan(&m), 0);
    EXPECT_EQ(render_pass_cost_note_plan(&m), 1);
}

TEST(RenderPassCost, Ema)
{
    EXPECT_EQ(render_pass_ema(0, 8), 8.0);
    EXPECT_EQ(render_pass_ema(8, 4), 7.0);
    EXPECT_EQ(render_pass_ema(8, -1), 8.0);
    EXPECT_EQ(render_pass_ema(8, INFINITY), 8.0);
}

// ---- Image selection and slots ----

TEST(RenderPassSelect, TwoImagesAroundThePosition)
{
    const uint32_t phases[] = {0, 0x4000, 0x8000, 0xC000};
    struct Row {
        double position;
        int hold;
        int ok;
        uint32_t lo, hi;
        double fraction;
    };
    const Row rows[] = {
        {0.375, 0, 1, 1, 2, 0.5},                          // between 0x4000 and 0x8000
        {0.375, 1, 1, 1, 1, 0.0},                          // hold: the lower one alone
        {0.25 + 0.3 / 256 * 0.25, 0, 1, 1, 1, 0.0},        // 0.3/256 of the gap past 0x4000: snapped
        {0.5 - 0.3 / 256 * 0.25, 0, 1, 2, 2, 0.0},         // just before 0x8000: snapped up
        {0.0, 0, 1, 0, 0, 0.0},   {0.9, 0, 1, 3, 3, 0.0},  // edges
        {4.5, 0, 0, 0, 0, 0.0},                            // 4.5 durations: refused (expired)
        {std::nan(""), 0, 0, 0, 0, 0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.position);
        uint32_t lo = 99, hi = 99;
        double f = -1;
        ASSERT_EQ(render_pass_gen_select_mode(phases, 4, r.position, r.hold, &lo, &hi, &f), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(lo, r.lo);
        EXPECT_EQ(hi, r.hi);
        EXPECT_NEAR(f, r.fraction, 1e-9);
    }
    uint32_t lo, hi;
    double f;
    EXPECT_EQ(render_pass_select(phases, 4, 4.5, &lo, &hi, &f), 1) << "the plain select has no upper bound";
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(render_pass_select(nullptr, 4, 0.5, &lo, &hi, &f), 0);
    EXPECT_EQ(render_pass_select(phases, 0, 0.5, &lo, &hi, &f), 0);
}

TEST(RenderPassSelect, GenerationSlots)
{
    const uint64_t stamps[] = {7, 3, 5};
    EXPECT_EQ(render_pass_generation_oldest(0b111, stamps, 3), 1);
    EXPECT_EQ(render_pass_generation_oldest(0b101, stamps, 3), 2);
    EXPECT_EQ(render_pass_generation_oldest(0, stamps, 3), -1);
    EXPECT_EQ(render_pass_generation_write(0, 0b000, stamps, 3), 1) << "lowest free, not the current";
    EXPECT_EQ(render_pass_generation_write(0, 0b010, stamps, 3), 2);
    EXPECT_EQ(render_pass_generation_write(1, 0b101, stamps, 3), 2)
        << "every other slot taken: the oldest other than the current";
    EXPECT_EQ(render_pass_generation_write(2, 0b111, stamps, 3), 1);
    EXPECT_EQ(render_pass_generation_write(0, 0, stamps, 0), -1);
}

TEST(RenderPassSelect, FlipMatches)
{
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 1);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 256, 0, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 256, 0, 320, 240), 1);
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 1, 320, 240, 0, 0, 0, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 224), 0);
}

// ---- VRAM write policy and journal ----

TEST(RenderPassJournal, PolicyClipsAndJudgesWrites)
{
    RenderPassJournal j{};
    struct Row {
        int32_t x, y, w, h, allowed;
        int32_t want, cx, cy, cw, ch;
    };
    const Row rows[] = {
        {-8, 0, 16, 16, 1, 0, 0, 0, 8, 16},           // clipped into the pass rectangle
        {10, 10, 20, 20, 1, 0, 10, 10, 20, 20},       // inside
        {400, 0, 16, 16, 1, 1, 400, 0, 16, 16},       // outside: journal
        {400, 0, 16, 16, 0, 2, 400, 0, 16, 16},       // outside, journaling not allowed: refuse
        {1020, 500, 16, 16, 1, 1, 1020, 500, 4, 12},  // clipped to VRAM
        {0, 0, 0, 4, 1, 0, 0, 0, 0, 0},               // empty
        {2000, 0, 4, 4, 1, 0, 0, 0, 0, 0},            // nothing left after the clip
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.x);
        int32_t x = r.x, y = r.y, w = r.w, h = r.h;
        EXPECT_EQ(render_pass_vram_policy(&j, 0, 0, 320, 240, 1024, 512, r.allowed, &x, &y, &w, &h), r.want);
        if (r.cw > 0) {
            EXPECT_EQ(x, r.cx);
            EXPECT_EQ(y, r.cy);
            EXPECT_EQ(w, r.cw);
            EXPECT_EQ(h, r.ch);
        }
    }
    render_pass_journal_free(&j);
}

TEST(RenderPassJournal, SixtyFourthEntryCoversAllVramAndRollbackRestoresOldest)
{
    static uint16_t vram[1024 * 512];
    for (uint32_t i = 0; i < 1024 * 512; ++i)
        vram[i] = uint16_t(i * 2654435761u >> 16);
    std::vector<uint16_t> before(vram, vram + 1024 * 512);
    RenderPassJournal j{};
    int32_t entries = 0;
    for (int32_t k = 0; k < 70; ++k) {
        int32_t x = 400 + (k % 30) * 20, y = (k / 30) * 100, w = 8, h = 8;
        const int32_t p = render_pass_vram_policy(&j, 0, 0, 320, 240, 1024, 512, 1, &x, &y, &w, &h);
        if (k < 63) {
            ASSERT_EQ(p, 1) << k;
        } else if (k == 63) {
            ASSERT_EQ(p, 1);
            EXPECT_EQ(x, 0);
            EXPECT_EQ(y, 0);
            EXPECT_EQ(w, 1024) << "the 64th entry widens to all VRAM";
            EXPECT_EQ(h, 512);
        } else {
            EXPECT_EQ(p, 0) << k << ": every later write lies inside the last entry";
            continue;
        }
        ASSERT_EQ(render_pass_journal_add(&j, vram, 1024, x, y, w, h), entries);
        ++entries;
        // The write itself.
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                vram[(y + r) * 1024 + x + c] = uint16_t(0x7C00 + k);
    }
    EXPECT_EQ(j.count, 64);
    int32_t x = 0, y = 0, w = 4, h = 4;
    EXPECT_EQ(render_pass_journal_add(&j, vram, 1024, x, y, w, h), -1) << "full";
    render_pass_journal_rollback(&j, vram, 1024);
    EXPECT_EQ(j.count, 0);
    EXPECT_EQ(std::memcmp(vram, before.data(), sizeof vram), 0) << "newest first gives back the oldest content";
    render_pass_journal_free(&j);
}

TEST(RenderPassJournal, SecondWriteInsideAJournaledAreaNeedsNoEntry)
{
    static uint16_t vram[1024 * 512];
    RenderPassJournal j{};
    int32_t x = 500, y = 10, w = 64, h = 64;
    ASSERT_EQ(render_pass_vram_policy(&j, 0, 0, 320, 240, 1024, 512, 1, &x, &y, &w, &h), 1);
    ASSERT_EQ(render_pass_journal_add(&j, vram, 1024, x, y, w, h), 0);
    x = 510, y = 20, w = 8, h = 8;
    EXPECT_EQ(render_pass_vram_policy(&j, 0, 0, 320, 240, 1024, 512, 1, &x, &y, &w, &h), 0);
    EXPECT_EQ(j.count, 1);
    render_pass_journal_free(&j);
}

// ---- Pose maths ----

TEST(VrPose, ViewFromHeadsetPoses)
{
    const double id[4] = {0, 0, 0, 1}, origin[3] = {0, 0, 0};
    const double fov90[4] = {-0.785398, 0.785398, 0.785398, -0.785398};
    RenderPassPose p{};
    ASSERT_EQ(vr_pose_to_view(id, origin, id, origin, fov90, 4096, 640, 480, &p), 1);
    EXPECT_EQ(p.struct_size, 76u);
    EXPECT_EQ(p.mode, 1u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.rotation[i], i % 4 == 0 ? 4096 : 0) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.translation[i], 0);
    // tan(0.785398) = 0.99999967: fx = 640 / 1.99999933 = 320.0001 -> Q16 20971527 (python3:
    // round(640 / (2 * math.tan(0.785398)) * 65536)); fy likewise 15728645; centres 0.
    EXPECT_EQ(p.focal_x, 20971527);
    EXPECT_EQ(p.focal_y, 15728645);
    EXPECT_EQ(p.centre_x, 0);
    EXPECT_EQ(p.centre_y, 0);

    // The eye 0.1 m to the right: the reference lies to its left, x = -0.1 x 4096 = -409.6 -> -410.
    const double right[3] = {0.1, 0, 0};
    ASSERT_EQ(vr_pose_to_view(id, right, id, origin, fov90, 4096, 640, 480, &p), 1);
    EXPECT_EQ(p.translation[0], -410);
    EXPECT_EQ(p.translation[1], 0);
    EXPECT_EQ(p.translation[2], 0);

    // The eye 0.1 m up and forward (-Z): the reference lies below and behind it, (0, -0.1, 0.1) m;
    // the guest's Y and Z point the other way: (0, 409.6, -409.6) rounded.
    const double up_fwd[3] = {0, 0.1, -0.1};
    ASSERT_EQ(vr_pose_to_view(id, up_fwd, id, origin, fov90, 4096, 640, 480, &p), 1);
    EXPECT_EQ(p.translation[1], 410);
    EXPECT_EQ(p.translation[2], -410);

    // An asymmetric field of view (left -0.5, right 0.7, up 0.6, down -0.4) at 320 x 240 (python3):
    // fx = 320 / (tan .7 + tan .5) = 230.4494, cx = tan(.5) fx - 160 = -34.1049,
    // fy = 240 / (tan .6 + tan .4) = 216.8159, cy = tan(.6) fy - 120 = 28.3317.
    const double fov[4] = {-0.5, 0.7, 0.6, -0.4};
    ASSERT_EQ(vr_pose_to_view(id, origin, id, origin, fov, 4096, 320, 240, &p), 1);
    EXPECT_NEAR(p.focal_x / 65536.0, 230.4494, 1e-3);
    EXPECT_NEAR(p.centre_x / 65536.0, -34.1049, 1e-3);
    EXPECT_NEAR(p.focal_y / 65536.0, 216.8159, 1e-3);
    EXPECT_NEAR(p.centre_y / 65536.0, 28.3317, 1e-3);
}

TEST(VrPose, RotationAndRefusals)
{
    // A quarter turn of the eye about Y (q = (0, sin 45, 0, cos 45)) seen against the identity
    // reference: E^T R = rotation by -90 degrees about Y = [[0,0,-1],[0,1,0],[1,0,0]]; flipping Y and
    // Z negates the entries linking x with z: [[0,0,1],[0,1,0],[-1,0,0]].
    const double s = std::sqrt(0.5);
    const double qy[4] = {0, s, 0, s}, id[4] = {0, 0, 0, 1}, o[3] = {0, 0, 0};
    const double fov[4] = {-0.7, 0.7, 0.6, -0.6};
    RenderPassPose p{};
    ASSERT_EQ(vr_pose_to_view(qy, o, id, o, fov, 1000, 320, 240, &p), 1);
    const int32_t want[9] = {0, 0, 4096, 0, 4096, 0, -4096, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.rotation[i], want[i]) << i;

    double m[9];
    const double short_q[4] = {0, 0, 0, 0.7}; // squared length 0.49
    const double long_q[4] = {0, 0, 0, 1.2};  // 1.44: normalised
    EXPECT_EQ(vr_pose_matrix(short_q, m), 0);
    ASSERT_EQ(vr_pose_matrix(long_q, m), 1);
    EXPECT_DOUBLE_EQ(m[0], 1.0);
    EXPECT_DOUBLE_EQ(m[4], 1.0);

    const double narrow[4] = {-0.01, 0.01, 0.6, -0.6};
    const double wide[4] = {-1.57, 0.7, 0.6, -0.6};
    EXPECT_EQ(vr_pose_to_view(id, o, id, o, narrow, 1000, 320, 240, &p), 0) << "tangent span 0.02";
    EXPECT_EQ(vr_pose_to_view(id, o, id, o, wide, 1000, 320, 240, &p), 0) << "angle 1.57";
    EXPECT_EQ(vr_pose_to_view(id, o, id, o, fov, 0.5, 320, 240, &p), 0) << "units";
    EXPECT_EQ(vr_pose_to_view(id, o, id, o, fov, 1000, 1025, 240, &p), 0) << "width";
    const double far[3] = {20, 0, 0};
    EXPECT_EQ(vr_pose_to_view(id, far, id, o, fov, 4096, 320, 240, &p), 0) << "translation 81920";

    double t[3];
    const double pa[3] = {0.1, 0.2, 0.3};
    ASSERT_EQ(vr_pose_to_transform(id, pa, id, o, 100, m, t), 1);
    EXPECT_NEAR(t[0], 10, 1e-9);
    EXPECT_NEAR(t[1], -20, 1e-9);
    EXPECT_NEAR(t[2], -30, 1e-9);
    EXPECT_EQ(vr_pose_to_transform(id, pa, id, o, 100, nullptr, t), 0);
}

// ---- OpenXR front end (compiled out) ----

TEST(OpenXr, EnablingReportsNotCompiled)
{
    PsxOpenXrStats st{};
    EXPECT_EQ(psx_openxr_enable(1), 0);
    psx_openxr_stats(&st);
    ASSERT_NE(st.stage, nullptr);
    EXPECT_STREQ(st.stage, "not_compiled");
    EXPECT_EQ(st.compiled, 0u);
    EXPECT_EQ(psx_openxr_enable(0), 1);
    EXPECT_EQ(psx_openxr_session_active(), 0);
    EXPECT_EQ(psx_openxr_begin(640, 480, 1000), 0);
    EXPECT_EQ(psx_openxr_end(1), 0);
    EXPECT_EQ(psx_mod_openxr_native_surface(1.0, 1.0, 1000), 0) << "no backend";
    EXPECT_EQ(xr_mirror_active(), 0);
}

PsxOpenXrInput good_input()
{
    PsxOpenXrInput in{};
    in.struct_size = 96;
    in.focused = 1;
    in.active[0] = 1;
    in.active[1] = 0;
    in.stick[0][0] = 0.5f;
    in.stick[1][1] = -0.25f;
    in.trigger[0] = 0.75f;
    in.trigger_active[0] = 1;
    in.squeeze[1] = 0.5f;
    in.squeeze_active[1] = 0;
    in.buttons[0] = 15;
    in.buttons_active[0] = 5;
    return in;
}

TEST(OpenXr, InputOverrideIsValidatedAndMasked)
{
    psx_openxr_enable(0);
    PsxOpenXrInput bad = good_input();
    bad.stick[0][0] = 1.0001f;
    EXPECT_EQ(psx_openxr_input_override(&bad), 0);
    bad = good_input();
    bad.buttons[1] = 16;
    EXPECT_EQ(psx_openxr_input_override(&bad), 0);
    bad = good_input();
    bad.struct_size = 95;
    EXPECT_EQ(psx_openxr_input_override(&bad), 0);

    const PsxOpenXrInput in = good_input();
    ASSERT_EQ(psx_openxr_input_override(&in), 1);
    PsxOpenXrInput out{};
    out.struct_size = 96;
    ASSERT_EQ(psx_openxr_input(&out), 1);
    EXPECT_EQ(out.synthetic, 1u);
    EXPECT_EQ(out.stick[0][0], 0.5f);
    EXPECT_EQ(out.stick[1][1], 0.0f) << "controller 1 is not active";
    EXPECT_EQ(out.trigger[0], 0.75f);
    EXPECT_EQ(out.squeeze[1], 0.0f) << "its activity flag is 0";
    EXPECT_EQ(out.buttons[0], 5u) << "masked by buttons_active";
    const uint64_t seq = out.sequence;
    ASSERT_EQ(psx_openxr_input(&out), 1);
    EXPECT_EQ(out.sequence, seq + 1);

    PsxOpenXrInput unfocused = good_input();
    unfocused.focused = 0;
    ASSERT_EQ(psx_openxr_input_override(&unfocused), 1);
    ASSERT_EQ(psx_openxr_input(&out), 1);
    EXPECT_EQ(out.synthetic, 1u);
    EXPECT_EQ(out.stick[0][0], 0.0f);
    EXPECT_EQ(out.trigger[0], 0.0f);
    EXPECT_EQ(out.buttons[0], 0u);
    EXPECT_EQ(psx_openxr_input_override(nullptr), 1);
    ASSERT_EQ(psx_openxr_input(&out), 1);
    EXPECT_EQ(out.synthetic, 0u);
    PsxOpenXrInput wrong{};
    EXPECT_EQ(psx_openxr_input(&wrong), 0) << "struct_size 0";
}

TEST(OpenXr, HandsOverrideChecksQuaternionLengths)
{
    psx_openxr_enable(0);
    PsxOpenXrHands h{};
    h.struct_size = 240;
    h.focused = 1;
    h.origin_valid = 1;
    h.origin_orientation_xyzw[3] = 1;
    h.pose[0].active = 1;
    h.pose[0].flags = 3;
    h.pose[0].orientation_xyzw[3] = float(std::sqrt(1.4)); // squared length 1.4: accepted
    h.pose[1].active = 0;
    h.pose[1].flags = 1;
    h.pose[1].position_m[0] = 1;
    h.pose[1].orientation_xyzw[3] = 1;
    ASSERT_EQ(psx_openxr_hands_override(&h), 1);
    PsxOpenXrHands out{};
    out.struct_size = 240;
    ASSERT_EQ(psx_openxr_hands(&out), 1);
    EXPECT_EQ(out.synthetic, 1u);
    EXPECT_EQ(out.age_ms, 0u);
    EXPECT_EQ(out.pose[0].active, 1u);
    EXPECT_EQ(out.pose[1].position_m[0], 0.0f) << "inactive poses are cleared";

    PsxOpenXrHands bad = h;
    bad.pose[0].orientation_xyzw[3] = float(std::sqrt(1.6));
    EXPECT_EQ(psx_openxr_hands_override(&bad), 0);
    bad = h;
    bad.pose[2].position_m[1] = 100.5f;
    EXPECT_EQ(psx_openxr_hands_override(&bad), 0);
    EXPECT_EQ(psx_openxr_hands_override(nullptr), 1);
    ASSERT_EQ(psx_openxr_hands(&out), 1);
    EXPECT_EQ(out.synthetic, 0u);
    EXPECT_EQ(out.age_ms, 0xFFFFFFFFu);
}

TEST(OpenXr, SurfaceRecords)
{
    static const uint8_t pixels[4 * 4 * 4] = {};
    PsxOpenXrSurface s{};
    s.struct_size = 64;
    s.slot = 1;
    s.width = 4;
    s.height = 4;
    s.orientation_xyzw[3] = 1;
    s.width_m = 0.5f;
    s.height_m = 0.5f;
    s.pixels = pixels;
    EXPECT_EQ(psx_openxr_surface_valid(&s), 1);
    EXPECT_EQ(psx_openxr_surface(&s), 0) << "no session, nothing stored";
    PsxOpenXrSurface got{};
    EXPECT_EQ(psx_openxr_surface_get(1, &got), 0);
    PsxOpenXrSurface bad = s;
    bad.orientation_xyzw[3] = 1.02f;
    EXPECT_EQ(psx_openxr_surface_valid(&bad), 0);
    bad = s;
    bad.width_m = 2.5f;
    EXPECT_EQ(psx_openxr_surface_valid(&bad), 0);
    bad = s;
    bad.slot = 2;
    EXPECT_EQ(psx_openxr_surface_valid(&bad), 0);
    bad = s;
    bad.pixels = nullptr;
    EXPECT_EQ(psx_openxr_surface_valid(&bad), 0);
}

TEST(OpenXr, DesktopMirrorSetting)
{
    struct Row {
        const char *value;
        int32_t mode;
    };
    const Row rows[] = {{nullptr, 1}, {"", 1},     {"0", 0},  {"0x", 0},    {"sbs", 2},   {"both", 2},
                        {"2", 2},     {"22", 1},   {"r", 3},  {"rx", 1},    {"right", 3}, {"3", 3},
                        {"left", 1}};
    for (const Row &r : rows)
        EXPECT_EQ(xr_mirror_mode_parse(r.value), r.mode) << (r.value ? r.value : "(unset)");
}

} // namespace
