// Internal resolution: supersampling parse, target labels, the scale rule and its application to
// the display values.
#include <gtest/gtest.h>

#include "host/host_video.h"
#include "host/internal_res.h"

namespace {

// Tables check the text parser, the labels and the scale rule by themselves, then the last case
// runs the rule through the shared host video state. Supersampling travels as thousandths, so
// "1.5" becomes 1500. The target lines are multiplied by it, divided by the reference lines and
// rounded up to a whole scale, which is finally held to the renderer's maximum.
TEST(InternalRes, SupersampleParse)
{
    // A result of 0 means refused. Digits after the third decimal are dropped before the range of
    // 1 to 4 is checked, so "4.0001" gives 4000 while "4.001" is refused. The very long number
    // must not wrap round into the range.
    const struct {
        const char *text;
        int milli;
    } rows[] = {
        {"1.5", 1500}, {"1.5x", 1500}, {"1.5X", 1500}, {"2", 2000},   {"4.0001", 4000}, {"1", 1000},
        {"1.", 1000},  {"3.25", 3250}, {"1.05", 1050}, {"0.5", 0},    {"5", 0},         {"4.001", 0},
        {"", 0},       {"x", 0},       {".5", 0},      {"1.5xx", 0},  {"1,5", 0},       {" 2", 0},
        {"2 ", 0},     {"-2", 0},      {"1000000000000000002", 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(psx_ss_parse_milli(row.text), row.milli) << "\"" << row.text << "\"";
    EXPECT_EQ(psx_ss_parse_milli(nullptr), 0);
}

TEST(InternalRes, Labels)
{
    const struct {
        int lines;
        const char *label;
    } rows[] = {{1, "Native"}, {720, "720p"}, {1080, "1080p"}, {1440, "1440p"},
                {2160, "4K"},  {2880, "5K"},  {4320, "8K"},    {-1, "Match display"}};
    for (const auto &row : rows)
        EXPECT_STREQ(psx_ir_label_for(row.lines), row.label) << row.lines;
    // Labels need an exact match: 8640 is a usable target in the scale rule yet has no label.
    for (int lines : {0, 2, 4, 1000, 8640, -2})
        EXPECT_EQ(psx_ir_label_for(lines), nullptr) << lines;
}

TEST(InternalRes, ScaleRule)
{
    // Target 1 is native, -1 takes the display's lines and 0 requests nothing. For 1080 at 1500,
    // 1620 / 240 = 6.75 gives 7. The maximum applies after supersampling: 8640 x 4 / 240 = 144 is
    // cut to 32. Native stays at 1 whatever the supersampling.
    const struct {
        const char *name;
        int target, ref, display, max, ss, scale;
    } rows[] = {
        {"1080 lines", 1080, 240, 0, 32, 1000, 5},
        {"720 lines", 720, 240, 0, 32, 1000, 3},
        {"240 lines", 240, 240, 0, 32, 1000, 1},
        {"241 lines", 241, 240, 0, 32, 1000, 2},
        {"native", 1, 240, 2160, 32, 1000, 1},
        {"match 2160 OpenGL", -1, 240, 2160, 32, 1000, 9},
        {"match 2160 software", -1, 240, 2160, 4, 1000, 4},
        {"match without display", -1, 240, 0, 32, 1000, 1},
        {"supersample 1.5 on 1080", 1080, 240, 0, 32, 1500, 7},
        {"supersample 4 on 8640 capped", 8640, 240, 0, 32, 4000, 32},
        {"supersample 4 on 8640 uncapped", 8640, 240, 0, 1000, 4000, 144},
        {"supersample above 4 counts as 4", 8640, 240, 0, 1000, 9000, 144},
        {"supersample on native", 1, 240, 2160, 32, 2000, 1},
        {"supersample on match display", -1, 240, 1080, 32, 2000, 9},
        {"reference 0 means 240", 1080, 0, 0, 32, 1000, 5},
        {"reference above target", 480, 480, 0, 32, 1000, 1},
        {"PAL reference", 1080, 288, 0, 32, 1000, 4},
        {"nothing requested", 0, 240, 2160, 32, 1000, 1},
        {"maximum below 1", 1080, 240, 0, 0, 1000, 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(psx_resolve_internal_scale_ss(r.target, r.ref, r.display, r.max, r.ss), r.scale) << r.name;
}

TEST(InternalRes, ApplyUsesEnvironmentThenSettingAndRendererMaximum)
{
    host_video_reset();
    HostVideoState &v = host_video_state();
    // A scale that no default target would explain, so an unwanted write is visible.
    v.video_scale = 3;
    apply_internal_resolution(2160);
    EXPECT_EQ(v.video_scale, 3) << "no target leaves the scale";

    v.video_internal_res = -1;
    apply_internal_resolution(2160);
    EXPECT_EQ(v.video_scale, 9);
    // Same target, other renderer: 2160 / 240 = 9 is now held to the maximum of 4.
    v.video_renderer = 0;
    apply_internal_resolution(2160);
    EXPECT_EQ(v.video_scale, 4);

    v.video_renderer = 1;
    // The setting is still -1, so the environment value has to win over it: matching the display
    // would give 2160 x 1.5 / 240 = 13.5, thus 14 and not 5.
    v.video_internal_res_env = 720;
    v.video_ss_milli = 1500;
    apply_internal_resolution(2160);
    EXPECT_EQ(v.video_scale, 5) << "environment target 720 x 1.5 = 1080 lines";

    // The -1 starts prove that the zeros checked below were really written.
    int target = 0, ref = 0, requested = 0, hidpi = -1, w = -1, h = -1, pw = -1, ph = -1;
    v.video_requested_scale = 6;
    psx_video_resolution_info(&target, &ref, &requested, &hidpi, &w, &h, &pw, &ph);
    EXPECT_EQ(target, 720);
    EXPECT_EQ(ref, 240);
    EXPECT_EQ(requested, 6);
    EXPECT_EQ(hidpi, 0);
    EXPECT_EQ(w, 0) << "no window";
    EXPECT_EQ(ph, 0);
    // Every output is optional; this passes if the call returns with all of them null.
    psx_video_resolution_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace
