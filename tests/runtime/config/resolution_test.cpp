// Tests of the internal-resolution and aspect-ratio parsers.
#include "runtime/config/resolution.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fixes the order of the table as well as its contents, since rows are reached by index. In the
// line count 1 stands for native and -1 for matching the display; other values are real heights.
TEST(PsxIrPresets, TableOrderAndValues)
{
    struct {
        const char *name;
        const char *label;
        int32_t lines;
    } want[] = {
        {"native", "Native", 1}, {"720p", "720p", 720}, {"1080p", "1080p", 1080},
        {"1440p", "1440p", 1440}, {"4k", "4K", 2160}, {"5k", "5K", 2880},
        {"8k", "8K", 4320}, {"display", "Match display", -1},
    };
    // Both arrays are read with one index, so a preset added without a row here stops the build
    // instead of reading out of bounds.
    static_assert(std::size(want) == k_psx_ir_preset_count);
    for (size_t i = 0; i < k_psx_ir_preset_count; i++) {
        EXPECT_STREQ(k_psx_ir_presets[i].name, want[i].name) << "row " << i;
        EXPECT_STREQ(k_psx_ir_presets[i].label, want[i].label) << "row " << i;
        EXPECT_EQ(k_psx_ir_presets[i].lines, want[i].lines) << "row " << i;
    }
}

// Preset names are read in either case, and a plain number from 2 to 8640 is taken as a line
// count. Leading zeros do not matter: "0720" is 720.
TEST(PsxIrParse, AcceptedTexts)
{
    struct {
        const char *text;
        int32_t lines;
    } rows[] = {
        {"native", 1}, {"NATIVE", 1}, {"720p", 720}, {"720P", 720}, {"1080p", 1080},
        {"1440p", 1440}, {"4k", 2160}, {"4K", 2160}, {"5k", 2880}, {"8k", 4320},
        {"display", -1}, {"Display", -1}, {"1080", 1080}, {"0720", 720}, {"2", 2},
        {"8640", 8640}, {"00000002", 2},
    };
    for (const auto &r : rows) {
        // The start value lies above the 8640 limit, so it cannot be mistaken for a parsed result.
        int32_t lines = 12345;
        EXPECT_TRUE(psx_ir_parse(r.text, &lines)) << "'" << r.text << "'";
        EXPECT_EQ(lines, r.lines) << "'" << r.text << "'";
    }
}

TEST(PsxIrParse, RefusedTextsLeaveOutputUntouched)
{
    // The markers cannot be typed as numbers: "1" and "-1" are refused although "native" and
    // "display" produce those values. The long row of nines exceeds 64 bits and must fail instead
    // of wrapping into range.
    const char *rows[] = {
        "", "1", "0", "00", "8641", "86400", "99999999999999999999", "720p ", " 720", "+720",
        "-1", "720.0", "1080i", "4kk", "nativ", "natives", "p", "720p\n",
    };
    for (const char *text : rows) {
        int32_t lines = 12345;
        EXPECT_FALSE(psx_ir_parse(text, &lines)) << "'" << text << "'";
        EXPECT_EQ(lines, 12345) << "'" << text << "'";
    }
    int32_t lines = 12345;
    EXPECT_FALSE(psx_ir_parse(nullptr, &lines));
    EXPECT_EQ(lines, 12345);
}

// Ratios from 4:3 to 32:9 are accepted, ends included, and are stored as written: "64:18" is not
// reduced. The tight cases are 99:28, where 99 * 9 = 891 does not exceed 32 * 28 = 896, and 99:74,
// where 99 * 3 = 297 is at least 4 * 74 = 296. "016:09" is read as decimal, not octal.
TEST(ParseAspectRatio, AcceptedTexts)
{
    struct {
        const char *text;
        int w, h;
    } rows[] = {
        {"4:3", 4, 3},   {"16:9", 16, 9}, {"21:9", 21, 9},  {"32:9", 32, 9},  {"64:18", 64, 18},
        {"32:18", 32, 18}, {" 16:9", 16, 9}, {"+16:9", 16, 9}, {"16:+9", 16, 9}, {"16: 9", 16, 9},
        {"99:28", 99, 28}, {"99:74", 99, 74}, {"016:09", 16, 9},
    };
    for (const auto &r : rows) {
        int w = -7, h = -7;
        EXPECT_TRUE(VelmorathV4::parse_aspect_ratio(r.text, w, h)) << "'" << r.text << "'";
        EXPECT_EQ(w, r.w) << "'" << r.text << "'";
        EXPECT_EQ(h, r.h) << "'" << r.text << "'";
    }
}

TEST(ParseAspectRatio, RefusedTextsWriteNothing)
{
    const char *rows[] = {
        "33:9",        // wider than 32:9
        "5:4",         // narrower than 4:3
        "1:1",         // narrower than 4:3
        "99:75",       // just narrower than 4:3
        "99:27",       // just wider than 32:9
        "100:30",      // W above 99
        "99:100",      // H above 99
        "0:1", "16:0", "-16:9", "16:-9",
        "16:", ":9", "16", "", ":",
        "16:9 ",       // text after the colon not consumed whole
        "16 :9",       // text before the colon not consumed whole
        "16:9:1", "a:b", "16x9", "1.5:1",
        "99999999999:9", // out of int range
    };
    for (const char *text : rows) {
        // Negative numbers are refused, so -7 cannot come from the parser. Both outputs are
        // checked because in a text such as "16:" the first number is good and still must not be
        // stored.
        int w = -7, h = -7;
        EXPECT_FALSE(VelmorathV4::parse_aspect_ratio(text, w, h)) << "'" << text << "'";
        EXPECT_EQ(w, -7) << "'" << text << "'";
        EXPECT_EQ(h, -7) << "'" << text << "'";
    }
}

} // namespace
