// Tests of parse_quality_presets and the two preset key sets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "runtime/config/game_config_internal.h"
#include "config_test_util.h"

using namespace VelmorathV4;

// Runs the whole path from TOML text to the preset list. The made-up file path matters because
// some messages begin with it; the last argument is the project root.
static std::vector<QualityPreset> presets(const std::string &text)
{
    return parse_quality_presets(parse_toml_text(text), "/g/game.toml", "/g");
}

// Gives the error text of a failed parse. The list itself is dropped, since these callers look
// only at the message.
static std::string preset_error(const std::string &text)
{
    return config_error([&] { presets(text); });
}

// A missing table and a table without presets are both valid and mean that no preset is offered.
TEST(QualityPresets, AbsentOrEmptyGivesNone)
{
    EXPECT_TRUE(presets("").empty());
    EXPECT_TRUE(presets("[quality]\n").empty());
}

// A preset holds a complete configuration: the file's own settings with the preset's keys laid
// over them. Code that switches presets can therefore replace the whole block instead of merging
// keys.
TEST(QualityPresets, PresetIsTheWholeBlockWithItsKeys)
{
    const std::string file = "[runtime]\ndebug_port = 7\n[video]\nsupersample = 1.5\nbloom = 0.5\n"
                             "[quality.high]\nsupersample = 2.0\nrender_thread = true\n";
    // The same text is parsed without presets, to have something to compare inherited and changed
    // values with.
    const RuntimeConfig base = parse_runtime_block(parse_toml_text(file), "/g");
    const std::vector<QualityPreset> list = presets(file);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "high");
    // The list names just the keys written in the preset, so bloom, taken over from [video], is
    // not in it.
    EXPECT_EQ(list[0].keys, (std::vector<std::string>{"supersample", "render_thread"}));
    // The factor is stored in thousandths: 2.0 becomes 2000, in place of the 1500 that the file's
    // 1.5 would give.
    EXPECT_EQ(list[0].config.supersample_milli, 2000);
    EXPECT_TRUE(list[0].config.render_thread);
    EXPECT_FALSE(base.render_thread);
    EXPECT_FLOAT_EQ(list[0].config.bloom, base.bloom);
    // Settings outside [video] are carried over too.
    EXPECT_EQ(list[0].config.debug_port, 7);
    // Assigning a preset's block over the file's block is a plain copy.
    RuntimeConfig runtime = base;
    runtime = list[0].config;
    EXPECT_EQ(runtime.supersample_milli, 2000);
}

// The result follows the strength of the presets, not the file, which starts with ultra. Medium is
// not defined and is skipped without leaving a gap, so a position in the list is not a preset
// number.
TEST(QualityPresets, OrderIsLowMediumHighUltra)
{
    const std::vector<QualityPreset> list =
        presets("[quality.ultra]\nbloom = 2\n[quality.low]\nbloom = 0\n[quality.high]\nbloom = 1\n");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "low");
    EXPECT_EQ(list[1].name, "high");
    EXPECT_EQ(list[2].name, "ultra");
    EXPECT_FLOAT_EQ(list[2].config.bloom, 2.0f);
}

TEST(QualityPresets, KeysKeepFileOrder)
{
    // toml11 3.7 keeps tables unordered; the loader restores file order from source locations.
    const std::vector<QualityPreset> list = presets(
        "[quality.medium]\ntexture_lod = 'mipmap'\nanisotropic_filtering = 4\nantialiasing = false\nbloom = 1\n"
        "dithering = 'off'\nframe_generation = true\n");
    // The keys are chosen so that neither sorting nor hash order would be likely to give this
    // sequence: alphabetically, anisotropic_filtering would come before texture_lod.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].keys, (std::vector<std::string>{"texture_lod", "anisotropic_filtering", "antialiasing", "bloom",
                                                      "dithering", "frame_generation"}));
    // Here the keys share one line, so the line number alone cannot order them; the column has to
    // count as well.
    const std::vector<QualityPreset> inl =
        presets("quality = { low = { pgxp_seam = 'fine', bloom = 0, fmv_filter = 'sharp' } }\n");
    ASSERT_EQ(inl.size(), 1u);
    EXPECT_EQ(inl[0].keys, (std::vector<std::string>{"pgxp_seam", "bloom", "fmv_filter"}));
}

// The preset's keys belong to [video], so a table for them has to come into being when the file
// has none.
TEST(QualityPresets, NoVideoTableStillGetsPresets)
{
    const std::vector<QualityPreset> list = presets("[quality.low]\nfmv_filter = 'sharp'\n");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].config.fmv_filter, 2);
    // The same holds when video is not a table at all. The call to at() throws if the list is
    // empty, so a missing preset fails the test instead of reading past the end.
    EXPECT_EQ(presets("video = 5\n[quality.low]\nfmv_filter = 'sharp'\n").at(0).config.fmv_filter, 2);
}

// There are two kinds of message. Faults in the layout of [quality] start with the file path.
// Faults found while parsing the combined block start with the preset's name, followed by the
// message parse_runtime_block gives.
TEST(QualityPresets, Messages)
{
    // The debug_port row shows a result of presets being whole blocks: the bad value stands in the
    // file's [runtime], yet it is reported under [quality.low], because it is met while that
    // preset is parsed.
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"quality = 1", "/g/game.toml: [quality] must be a table"},
        {"[quality.custom]\nbloom = 1", "/g/game.toml: [quality.custom] is not a preset (low, medium, high, ultra)"},
        {"[quality.Low]\nbloom = 1", "/g/game.toml: [quality.Low] is not a preset (low, medium, high, ultra)"},
        {"[quality]\nlow = 3", "/g/game.toml: [quality.low] must be a table of [video] keys"},
        // Every key is validated before any preset is built: the bad key after a good preset wins.
        {"[quality.low]\nbloom = 9\n[quality.zz]\nbloom = 1",
         "/g/game.toml: [quality.zz] is not a preset (low, medium, high, ultra)"},
        // The first bad key in file order is the one reported.
        {"[quality.ultra]\nbloom = 1\n[quality.xx]\nbloom = 1\n[quality.aa]\nbloom = 1",
         "/g/game.toml: [quality.xx] is not a preset (low, medium, high, ultra)"},
        {"[quality.low]\nwindow_width = 1280", "/g/game.toml: [quality.low] window_width is not a preset key "
                                               "(docs/QUALITY_PRESETS.md lists the supported set)"},
        {"[quality.low]\nsupersampling = 2", "/g/game.toml: [quality.low] supersampling is not a preset key "
                                             "(docs/QUALITY_PRESETS.md lists the supported set)"},
        {"[quality.low]\nbloom = { a = 1 }\nwindow_width = 1",
         "/g/game.toml: [quality.low] bloom must be a [video] value, not a table"},
        {"[quality.low]\nzz = 1\nbloom = { a = 1 }", "/g/game.toml: [quality.low] zz is not a preset key "
                                                      "(docs/QUALITY_PRESETS.md lists the supported set)"},
        {"[quality.medium]\nbloom = 3.0", "[quality.medium]: [video] bloom out of range (0.0..2.0): 3"},
        {"[quality.high]\nsupersample = 4.0001", "[quality.high]: [video] supersample out of range (1.0..4.0): 4.0001"},
        {"[runtime]\ndebug_port = 70000\n[quality.low]\nbloom = 1",
         "[quality.low]: [runtime] debug_port out of range (0..65535): 70000"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(preset_error(r.text), r.message) << r.text;
    // A library error inside the preset's block is wrapped too.
    const std::string wrapped = preset_error("[quality.low]\nrender_thread = 1");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(wrapped.rfind("[quality.low]: ", 0), 0u) << wrapped;
    // Only a part of the library's text is compared, as the words around it are not ours.
    EXPECT_NE(wrapped.find("bad_cast to boolean"), std::string::npos) << wrapped;
}

// Parsing a block gives the warning once, and a preset is parsed as a full block. One parse of the
// file and two presets make three warnings.
TEST(QualityPresets, DeprecatedRouteWarnsOncePerBlock)
{
    const std::string file = "[runtime.warm_cd_route]\narm_lba = 1\nlbas = [2]\n"
                             "[quality.low]\nbloom = 0\n[quality.high]\nbloom = 1\n";
    // Capturing starts before both parses, because the first one already writes a warning.
    testing::internal::CaptureStderr();
    // The configuration is dropped; this call is here for its warning.
    parse_runtime_block(parse_toml_text(file), "/g");
    const std::vector<QualityPreset> list = presets(file);
    // Ends the capture, so failures reported below reach the real stderr.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "velmorath: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n";
    EXPECT_EQ(err, line + line + line);
    EXPECT_EQ(list.size(), 2u);
}

// The keys a player may edit are a subset of those a preset may set. A key in the second list can
// be used in a preset but is refused as a player setting.
TEST(QualityKeys, SupportedAndPlayerEditableSets)
{
    const char *editable[] = {"texture_filtering", "fmv_filter",       "antialiasing",    "dynamic_resolution",
                              "dynamic_resolution_min", "frame_generation", "render_thread", "present_thread",
                              "geometry_correction", "perspective_texturing", "frame_interpolation",
                              "frame_interpolation_fps"};
    const char *preset_only[] = {"supersample", "texture_lod",       "anisotropic_filtering", "fmv_chroma_smoothing",
                                 "bloom",       "pgxp_depth_buffer", "pgxp_color_correction", "pgxp_seam", "dithering"};
    for (const char *k : editable) {
        EXPECT_TRUE(quality_key_supported(k)) << k;
        EXPECT_TRUE(quality_key_player_editable(k)) << k;
    }
    for (const char *k : preset_only) {
        EXPECT_TRUE(quality_key_supported(k)) << k;
        EXPECT_FALSE(quality_key_player_editable(k)) << k;
    }
    // Names must match exactly, including case and trailing blanks. "supersampling" is close to
    // the valid "supersample" and must still be refused.
    for (const char *k : {"", "Bloom", "bloom ", "supersampling", "window_width", "vsync"}) {
        EXPECT_FALSE(quality_key_supported(k)) << "'" << k << "'";
        EXPECT_FALSE(quality_key_player_editable(k)) << "'" << k << "'";
    }
}
