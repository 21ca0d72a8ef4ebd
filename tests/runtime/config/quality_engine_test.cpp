// Tests of the graphics-preset engine: decide's paths as a table, masking, recording, key copies,
// the live-edit test and settle, and the launcher row operations.
#include "runtime/config/quality_engine.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

using VelmorathV4::UserSettings;

namespace {

// A host whose processor alone classifies as tier 3 ("AMD Radeon GPU").
PsxHostInfo test_host()
{
    // The whole struct is zeroed before three fields are filled, so the fields left alone hold the
    // same bytes on each call. The tests rely on this: host_fingerprint() and the calls to decide
    // build their hosts separately, yet the fingerprints must be equal.
    PsxHostInfo h;
    std::memset(&h, 0, sizeof h);
    std::snprintf(h.cpu_name, sizeof h.cpu_name, "AMD Ryzen 9 5950X 16-Core Processor");
    h.cpu_threads = 32;
    h.ram_mb = 65536;
    return h;
}

// Computes the fingerprint that decide is expected to find for test_host(). Storing it as
// quality_hardware makes a row mean "same hardware"; other text there, such as "x" or sixteen
// zeros, means the hardware changed.
std::string host_fingerprint()
{
    const PsxHostInfo h = test_host();
    // Sixteen characters and the terminator; PathsTable checks the length of 16 on the decision's
    // side.
    char fp[17];
    psx_quality_fingerprint(&h, fp);
    return fp;
}

psxq::RendererProbe probe_returning(const char *name, int result)
{
    return [name, result](char *buf, size_t cap) {
        // The name is written even when result is 0, so the "probe fails" row shows that the
        // return value decides and not what is left in the buffer.
        std::snprintf(buf, cap, "%s", name);
        return result;
    };
}

// Builds settings holding just the quality strings that are passed. A null argument leaves both
// the flag and the value untouched, while an empty string would set the flag. The comma operator
// keeps the flag and its value under the one if.
UserSettings with_quality(const char *preset, const char *hardware, const char *base = nullptr,
                          const char *detected = nullptr)
{
    UserSettings s;
    if (preset)
        s.has_quality_preset = true, s.quality_preset = preset;
    if (hardware)
        s.has_quality_hardware = true, s.quality_hardware = hardware;
    if (base)
        s.has_quality_base = true, s.quality_base = base;
    if (detected)
        s.has_quality_detected = true, s.quality_detected = detected;
    return s;
}

// One call of decide: the inputs first, then the expected Decision fields. The rows are
// initialised by position, so moving or inserting a field here shifts the values of every row in
// PathsTable.
struct DecideRow {
    const char *name;
    // Bit n offers preset n: low 0, medium 1, high 2, ultra 3. Thus 0b1001 offers low and ultra.
    // Custom has index 4 but no bit, so 0x10 counts as nothing offered.
    unsigned mask;
    UserSettings settings;
    const char *override_text;
    bool redetect;
    psxq::RendererProbe probe;
    bool no_detection;
    // expected
    int preset;
    // For an ordinary preset this equals the preset; for custom (4) it is the preset that the
    // custom set-up stands on. Both are -1 when nothing could be decided.
    int base;
    // The tier before it is fitted to the offered presets: with mask 0b0110 a detected 3 stays 3
    // here while the preset becomes 2. Without a detection it is read back from quality_detected,
    // and is -1 if that is missing or unreadable.
    int detected_tier;
    bool detected;
    // A detection is recorded when the renderer gave a name and no override is in force. One made
    // from the processor alone is used but not recorded. A kept preset is recorded when it had to
    // be moved to an offered one.
    bool should_record;
    bool from_env;
    // Reported for a custom set-up kept on a changed fingerprint. An ordinary preset on changed
    // hardware leads to a detection instead, and the flag stays false.
    bool new_hardware;
    bool no_detection_out;
    // True when the probe returned success and a non-empty name; an empty name or a result of 0
    // leaves it false and the processor decides.
    bool gl_probed;
};

TEST(QualityDecide, PathsTable)
{
    const std::string fp = host_fingerprint();
    const char *same = fp.c_str();
    // Holds no function, so decide has to test the probe before calling it.
    const psxq::RendererProbe none;
    // This renderer and the processor of test_host() both give tier 3, so in rows using this probe
    // it is gl_probed that shows whether the renderer was asked.
    const psxq::RendererProbe rtx = probe_returning("NVIDIA GeForce RTX 4070", 1);
    // Software rendering gives tier 0, the opposite end from the processor's tier 3, so the
    // expected tier shows which of the two sources was used.
    const psxq::RendererProbe llvmpipe = probe_returning("llvmpipe (LLVM 15.0.6, 256 bits)", 1);
    // A preset that is not offered moves to the nearest offered one below, even if one above is
    // closer: high (2) under 0b1001 becomes 0, not 3. The base of a custom set-up comes from
    // quality_base, then from quality_detected, then falls back to ultra. So "bogus" with a
    // detected "low" gives base 0, and nothing stored gives 3. Preset names are read without
    // regard to case, as "High" and "ULTRA" show.
    const DecideRow rows[] = {
        // name, mask, settings, override, redetect, probe, no_det | preset base tier det rec env newhw nodet gl
        {"no preset offered", 0x10, with_quality("high", same), "ultra", false, rtx, false,
         -1, -1, -1, false, false, false, false, false, false},
        {"kept preset, nearest offered below", 0b1001, with_quality("high", same), nullptr, false, rtx, false,
         0, 0, -1, false, true, false, false, false, false},
        {"kept preset offered", 0b1111, with_quality("High", same, nullptr, "medium"), nullptr, false, rtx, false,
         2, 2, 1, false, false, false, false, false, false},
        {"new hardware, renderer probed", 0b1111, with_quality("high", "0000000000000000"), nullptr, false, llvmpipe,
         false, 0, 0, 0, true, true, false, false, false, true},
        {"new hardware, no renderer", 0b1111, with_quality("low", "0000000000000000"), nullptr, false, none, false,
         3, 3, 3, true, false, false, false, false, false},
        {"probe says ok with an empty name", 0b1111, with_quality("low", "x"), nullptr, false, probe_returning("", 1),
         false, 3, 3, 3, true, false, false, false, false, false},
        {"probe fails", 0b1111, with_quality(nullptr, nullptr), nullptr, false, probe_returning("RTX", 0), false,
         3, 3, 3, true, false, false, false, false, false},
        {"no choice, detection", 0b0110, UserSettings(), nullptr, false, rtx, false,
         2, 2, 3, true, true, false, false, false, true},
        {"unreadable choice, detection", 0b1111, with_quality("extreme", same), nullptr, false, llvmpipe, false,
         0, 0, 0, true, true, false, false, false, true},
        {"custom on new hardware, base medium", 0b1111, with_quality("custom", "x", "medium"), nullptr, false, rtx,
         false, 4, 1, -1, false, false, false, true, false, false},
        {"custom, base medium not offered", 0b1001, with_quality("custom", same, "medium"), nullptr, false, rtx, false,
         4, 0, -1, false, false, false, false, false, false},
        {"custom, detected ultra", 0b1111, with_quality("custom", same, nullptr, "ultra"), nullptr, false, rtx, false,
         4, 3, 3, false, false, false, false, false, false},
        {"custom, nothing stored", 0b1111, with_quality("custom", same), nullptr, false, rtx, false,
         4, 3, -1, false, false, false, false, false, false},
        {"custom, detected low", 0b1111, with_quality("custom", same, "bogus", "low"), nullptr, false, rtx, false,
         4, 0, 0, false, false, false, false, false, false},
        {"custom, detected high", 0b1111, with_quality("custom", same, nullptr, "high"), nullptr, false, rtx, false,
         4, 2, 2, false, false, false, false, false, false},
        {"custom, detected unreadable", 0b1111, with_quality("custom", same, nullptr, "x"), nullptr, false, rtx, false,
         4, 3, -1, false, false, false, false, false, false},
        {"redetect headless, high", 0b1111, with_quality("high", same), nullptr, true, rtx, true,
         2, 2, -1, false, false, false, false, true, false},
        {"redetect headless, custom", 0b1111, with_quality("custom", same), nullptr, true, rtx, true,
         -1, -1, -1, false, false, false, false, true, false},
        {"redetect runs detection even for a kept preset", 0b1111, with_quality("low", same), nullptr, true, rtx,
         false, 3, 3, 3, true, true, false, false, false, true},
        {"headless, nothing chosen", 0b1111, UserSettings(), nullptr, false, rtx, true,
         -1, -1, -1, false, false, false, false, true, false},
        {"env ultra over headless", 0b1111, UserSettings(), "ultra", false, rtx, true,
         3, 3, -1, false, false, true, false, true, false},
        {"env ULTRA over a detection", 0b0011, with_quality(nullptr, nullptr), "ULTRA", false, llvmpipe, false,
         1, 1, 0, true, false, true, false, false, true},
        {"env custom ignored", 0b1111, with_quality("medium", same), "custom", false, rtx, false,
         1, 1, -1, false, false, false, false, false, false},
        {"env empty ignored", 0b1111, with_quality("medium", same), "", false, rtx, false,
         1, 1, -1, false, false, false, false, false, false},
    };
    // The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it;
    // the trace adds the row's name to the failure message.
    for (const DecideRow &row : rows) {
        SCOPED_TRACE(row.name);
        const psxq::Decision d =
            psxq::decide(row.mask, row.settings, test_host(), row.override_text, row.redetect, row.probe, row.no_detection);
        EXPECT_EQ(d.preset, row.preset);
        EXPECT_EQ(d.base, row.base);
        EXPECT_EQ(d.detected_tier, row.detected_tier);
        EXPECT_EQ(d.detected, row.detected);
        EXPECT_EQ(d.should_record, row.should_record);
        EXPECT_EQ(d.from_env, row.from_env);
        EXPECT_EQ(d.new_hardware, row.new_hardware);
        EXPECT_EQ(d.no_detection, row.no_detection_out);
        EXPECT_EQ(d.gl_probed, row.gl_probed);
        // Tests the four preset bits alone. For 0x10 the result is 0, and decide must then come
        // back without a fingerprint, even though that row has a stored preset and an override.
        if (row.mask & 0xf) {
            EXPECT_EQ(d.fingerprint.size(), 16u);
            EXPECT_FALSE(d.summary.empty());
        } else {
            EXPECT_TRUE(d.fingerprint.empty());
        }
        // The reason explains a detection, so it must be filled exactly when one ran, also when an
        // override then replaced the detected preset.
        EXPECT_EQ(d.reason.empty(), !row.detected);
    }
}

// Runs the same host with and without a renderer name, so that differences between the two
// decisions come from the probe.
TEST(QualityDecide, DetectionUsesTheRendererNameInReasonSummaryAndFingerprint)
{
    const psxq::Decision plain = psxq::decide(0b1111, UserSettings(), test_host(), nullptr, false, {}, false);
    const psxq::Decision probed = psxq::decide(0b1111, UserSettings(), test_host(), nullptr, false,
                                               probe_returning("  llvmpipe (LLVM 15)", 1), false);
    EXPECT_EQ(plain.reason, "AMD Radeon GPU: Ultra");
    EXPECT_EQ(probed.reason, "software rendering: Low");
    // rfind with position 0 looks at the start of the string alone, which makes this a prefix
    // test. The bytes C2 B7 are the UTF-8 middle dot. The two leading blanks stay in the summary
    // although the classifier still recognised the name behind them.
    EXPECT_EQ(probed.summary.rfind("  llvmpipe (LLVM 15) \xC2\xB7 AMD Ryzen", 0), 0u) << probed.summary;
    // The fingerprint is taken before the renderer probe, so it names the hardware only.
    EXPECT_EQ(plain.fingerprint, probed.fingerprint);
    EXPECT_EQ(plain.fingerprint, host_fingerprint());

    // Longer than the buffer that decide hands to the probe: of the 300 characters snprintf keeps
    // 127 and a terminator. A name cut in this way must still count as a successful probe.
    std::string long_name(300, 'r');
    const psxq::Decision cut = psxq::decide(0b1111, UserSettings(), test_host(), nullptr, false,
                                            [&](char *buf, size_t cap) {
                                                // EXPECT works inside this lambda; an ASSERT would
                                                // not compile, because it returns without a value
                                                // from a function that must return an int.
                                                EXPECT_EQ(cap, 128u);
                                                std::snprintf(buf, cap, "%s", long_name.c_str());
                                                return 1;
                                            },
                                            false);
    EXPECT_TRUE(cut.gl_probed);
}

// Calls record directly on decisions from decide, without looking at should_record: record writes
// whenever there is a preset, and honouring that flag is left to the caller.
TEST(QualityRecord, WritesQualityStrings)
{
    const std::string fp = host_fingerprint();
    // Kept preset on the same hardware.
    UserSettings s = with_quality("high", fp.c_str());
    const psxq::Decision kept = psxq::decide(0b1111, s, test_host(), nullptr, false, {}, false);
    // A precondition for the checks below: had a detection run, they would be testing a different
    // path.
    ASSERT_FALSE(kept.detected);
    psxq::record(s, kept);
    EXPECT_EQ(s.quality_preset, "high");
    // The settings held no base; it is filled from the decision, where an ordinary preset is its
    // own base.
    EXPECT_EQ(s.quality_base, "high");
    EXPECT_EQ(s.quality_hardware, fp);

    // A custom set-up kept on new hardware: no detection ran, so the stored fingerprint stays.
    UserSettings c = with_quality("custom", "stored-fp", "medium");
    const psxq::Decision kept_custom = psxq::decide(0b1111, c, test_host(), nullptr, false, {}, false);
    ASSERT_TRUE(kept_custom.new_hardware);
    psxq::record(c, kept_custom);
    EXPECT_EQ(c.quality_preset, "custom");
    EXPECT_EQ(c.quality_base, "medium");
    // Since the old fingerprint stays, a later decide with these settings on this host reports
    // new_hardware again.
    EXPECT_EQ(c.quality_hardware, "stored-fp");

    // A detection moves it.
    UserSettings t = with_quality("high", "stale");
    const psxq::Decision det = psxq::decide(0b1111, t, test_host(), nullptr, false, probe_returning("RTX 4070", 1), false);
    ASSERT_TRUE(det.detected);
    psxq::record(t, det);
    EXPECT_EQ(t.quality_hardware, fp);
    EXPECT_EQ(t.quality_detected, "ultra");
    // The stored "high" gives way to the detected tier 3.
    EXPECT_EQ(t.quality_preset, "ultra");

    // No stored fingerprint yet: the first record writes it.
    UserSettings u = with_quality("custom", nullptr, "low");
    psxq::Decision custom = psxq::decide(0b1111, u, test_host(), nullptr, false, {}, false);
    psxq::record(u, custom);
    EXPECT_EQ(u.quality_preset, "custom");
    EXPECT_EQ(u.quality_base, "low");
    EXPECT_TRUE(u.has_quality_hardware);
    // The decision's detected_tier is -1 here, and record must not turn that into a stored
    // detection.
    EXPECT_FALSE(u.has_quality_detected);

    // Preset -1 writes nothing.
    UserSettings v;
    // A default Decision has preset -1, the state that decide also returns when it finds nothing
    // to apply.
    psxq::record(v, psxq::Decision());
    EXPECT_FALSE(v.has_quality_preset || v.has_quality_base || v.has_quality_hardware || v.has_quality_detected);
}

// Sets the flag and a recognisable value for each key the engine handles, so a test can see apart
// from each other whether a flag was cleared and whether a value was changed.
UserSettings all_governed_set()
{
    UserSettings s;
    s.has_supersampling = true, s.supersampling = 4;
    s.has_internal_resolution = true, s.internal_resolution = 1080;
    s.has_dynamic_resolution = true, s.dynamic_resolution = true;
    s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 600;
    // Set to the opposite of the UserSettings default, so that QualityCopyKey can tell a copied
    // value from one left in place.
    s.has_antialiasing = true, s.antialiasing = false;
    s.has_texture_filtering = true, s.texture_filtering = 3;
    s.has_fmv_filter = true, s.fmv_filter = 2;
    s.has_geometry_correction = true, s.geometry_correction = true;
    s.has_perspective_texturing = true, s.perspective_texturing = true;
    s.has_render_thread = true, s.render_thread = true;
    s.has_present_thread = true, s.present_thread = true;
    s.has_frame_generation = true, s.frame_generation = true;
    s.has_frame_interpolation = true, s.frame_interpolation = true;
    s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 120;
    // A control: the mask and copy tests name this key and expect the engine to leave it alone.
    s.has_scanlines = true, s.scanlines = true;
    return s;
}

TEST(QualityMask, ClearsGovernedFlagsOnly)
{
    UserSettings s = all_governed_set();
    // Naming internal_resolution must clear the supersampling flag too. The engine treats the two
    // as one setting, since a leftover flag of either would still override the resolution chosen
    // by the preset.
    psxq::mask_user_settings(s, {"internal_resolution", "texture_filtering", "bloom", "scanlines"});
    EXPECT_FALSE(s.has_supersampling);
    EXPECT_FALSE(s.has_internal_resolution);
    EXPECT_FALSE(s.has_texture_filtering);
    EXPECT_EQ(s.texture_filtering, 3) << "values stay";
    EXPECT_TRUE(s.has_scanlines) << "not one of the governed keys";
    EXPECT_TRUE(s.has_fmv_filter);

    UserSettings all = all_governed_set();
    // The reverse of the pair above: supersampling is named and internal_resolution is not, yet
    // both flags must go. texture_filtering is left out of the list on purpose and checked as the
    // untouched one.
    psxq::mask_user_settings(all, {"supersampling", "dynamic_resolution", "dynamic_resolution_min", "antialiasing",
                                   "fmv_filter", "geometry_correction", "perspective_texturing", "render_thread",
                                   "present_thread", "frame_generation", "frame_interpolation",
                                   "frame_interpolation_fps"});
    EXPECT_FALSE(all.has_internal_resolution || all.has_supersampling || all.has_dynamic_resolution ||
                 all.has_dynamic_resolution_min || all.has_antialiasing || all.has_fmv_filter ||
                 all.has_geometry_correction || all.has_perspective_texturing || all.has_render_thread ||
                 all.has_present_thread || all.has_frame_generation || all.has_frame_interpolation ||
                 all.has_frame_interpolation_fps);
    EXPECT_TRUE(all.has_texture_filtering);
}

TEST(QualityCopyKey, CopiesFlagAndValue)
{
    const UserSettings src = all_governed_set();
    UserSettings dst;
    // One key moves both halves of the resolution pair, flags and values.
    psxq::copy_key(dst, src, "supersampling");
    EXPECT_TRUE(dst.has_internal_resolution);
    EXPECT_EQ(dst.internal_resolution, 1080);
    EXPECT_EQ(dst.supersampling, 4);
    psxq::copy_key(dst, src, "frame_interpolation_fps");
    EXPECT_EQ(dst.frame_interpolation_fps, 120);
    psxq::copy_key(dst, src, "scanlines");
    EXPECT_FALSE(dst.has_scanlines);

    UserSettings back = all_governed_set();
    // Copying from settings without the flag clears it in the target and still overwrites the
    // value: false becomes the default true. Copying a key is therefore also the way to unset it.
    psxq::copy_key(back, UserSettings(), "antialiasing");
    EXPECT_FALSE(back.has_antialiasing);
    EXPECT_TRUE(back.antialiasing);
}

TEST(QualityLiveEdit, Table)
{
    // Initialised by position, so the numbers depend on the field order of PsxHostVideoSettings.
    // An edit in a row expecting true must set something other than the value given here, or there
    // would be no difference to find.
    const PsxHostVideoSettings before = {0, 1, 1, 0, 50, 1, 0, 0, 1, 1080, 1, 0, 0};
    struct Row {
        const char *name;
        // Applied to a copy of the settings above; each row changes fields by name, whatever their
        // position.
        std::function<void(PsxHostVideoSettings &)> change;
        std::vector<std::string> keys;
        bool expected;
    };
    // An edit counts when a changed field belongs to a governed key. internal_res and scale each
    // count for either resolution key, so the rows cross them: internal_res with supersampling,
    // scale with internal_resolution.
    const Row rows[] = {
        {"scanline strength not governed", [](PsxHostVideoSettings &v) { v.scanline_strength = 80; },
         {"texture_filtering", "supersampling"}, false},
        {"texture filter governed", [](PsxHostVideoSettings &v) { v.texture_filter = 3; }, {"texture_filtering"}, true},
        {"texture filter not governed", [](PsxHostVideoSettings &v) { v.texture_filter = 3; }, {"fmv_filter"}, false},
        {"internal res through supersampling", [](PsxHostVideoSettings &v) { v.internal_res = 720; },
         {"supersampling"}, true},
        {"scale through internal_resolution", [](PsxHostVideoSettings &v) { v.scale = 2; }, {"internal_resolution"},
         true},
        {"post AA", [](PsxHostVideoSettings &v) { v.post_aa = 0; }, {"antialiasing"}, true},
        {"FMV filter", [](PsxHostVideoSettings &v) { v.fmv_filter = 3; }, {"fmv_filter"}, true},
        {"dynamic resolution", [](PsxHostVideoSettings &v) { v.dynamic_resolution = 1; }, {"dynamic_resolution"}, true},
        {"frame generation", [](PsxHostVideoSettings &v) { v.frame_generation = 1; }, {"frame_generation"}, true},
        {"render thread", [](PsxHostVideoSettings &v) { v.render_thread = 1; }, {"render_thread"}, true},
        {"present thread", [](PsxHostVideoSettings &v) { v.present_thread = 1; }, {"present_thread"}, true},
        {"keys without a live field", [](PsxHostVideoSettings &v) { v.internal_res = 720; },
         {"dynamic_resolution_min", "geometry_correction", "perspective_texturing", "frame_interpolation",
          "frame_interpolation_fps"},
         false},
        {"fullscreen and renderer never count", [](PsxHostVideoSettings &v) { v.fullscreen = 2, v.renderer = 0; },
         {"texture_filtering", "supersampling", "antialiasing"}, false},
        {"no keys", [](PsxHostVideoSettings &v) { v.texture_filter = 3; }, {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps the edits from adding up.
        PsxHostVideoSettings after = before;
        row.change(after);
        EXPECT_EQ(psxq::live_edit(before, after, row.keys), row.expected);
    }
}

// Follows one decision through two saves. settle_save changes both the settings to be saved and
// the decision, and its result tells whether the preset changed.
TEST(QualitySettle, GovernedEditTurnsCustomOnce)
{
    const std::vector<std::string> keys = {"texture_filtering", "internal_resolution"};
    psxq::Decision d;
    d.preset = d.base = 2;
    d.fingerprint = "fp";
    // src stands for the settings as stored, dst for those about to be saved, which already carry
    // the live value.
    UserSettings src = with_quality("high", "fp", "high");
    UserSettings dst = src;
    dst.has_texture_filtering = true, dst.texture_filtering = 3; // the live value

    // Here -1 means that no preset was picked. The preset goes from 2 to 4 while base stays 2, so
    // the custom set-up remembers that it began as high.
    EXPECT_TRUE(psxq::settle_save(dst, src, d, psxq::edit_custom, -1, keys));
    EXPECT_EQ(d.preset, 4);
    EXPECT_EQ(d.base, 2);
    EXPECT_EQ(dst.quality_preset, "custom");
    EXPECT_EQ(dst.quality_base, "high");
    EXPECT_EQ(dst.texture_filtering, 3) << "the live value is saved";

    // The result of the first save becomes the stored side of the second, as in a later save of
    // the same session.
    UserSettings dst2 = dst;
    EXPECT_FALSE(psxq::settle_save(dst2, dst, d, psxq::edit_custom, -1, keys)) << "already custom";
    EXPECT_EQ(d.preset, 4);
}

// Covers what ends up in dst. Unless the set-up is custom or there is no preset, the governed keys
// are taken from src, so values applied by a preset do not become choices of the user.
TEST(QualitySettle, Table)
{
    const std::vector<std::string> keys = {"texture_filtering"};
    struct Row {
        const char *name;
        int preset;
        bool from_env;
        bool should_record;
        int edit;
        int picked;
        bool expected;
        int preset_after;
        const char *saved_preset; // quality_preset in dst afterwards
        int saved_filter;         // texture_filtering in dst afterwards (-1: flag clear)
    };
    // With an override from the environment a governed edit changes nothing: the preset stays 2
    // and the live filter is dropped. Picking index 4 is ignored too, since custom is reached by
    // editing and not by picking.
    const Row rows[] = {
        {"no preset", -1, false, false, psxq::edit_custom, -1, false, -1, "live", 3},
        {"environment override", 2, true, false, psxq::edit_custom, -1, false, 2, "high", -1},
        {"preset picked", 2, false, false, psxq::edit_preset, 0, true, 0, "low", -1},
        {"same preset picked", 2, false, false, psxq::edit_preset, 2, false, 2, "high", -1},
        {"picked custom index is not a pick", 2, false, false, psxq::edit_preset, 4, false, 2, "high", -1},
        {"no governed edit", 2, false, false, psxq::edit_none, -1, false, 2, "high", -1},
        {"no governed edit, decision to record", 1, false, true, psxq::edit_none, -1, false, 1, "medium", -1},
        {"custom stays custom", 4, false, false, psxq::edit_none, -1, false, 4, "custom", 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        psxq::Decision d;
        d.preset = d.base = row.preset;
        d.from_env = row.from_env;
        d.should_record = row.should_record;
        // src says "high" in all rows, so a saved "low", "medium" or "custom" must have come from
        // the decision.
        const UserSettings src = with_quality("high", "fp", "high");
        UserSettings dst;
        // "live" is no preset name; finding it afterwards proves that settle_save left dst alone,
        // as it must for preset -1.
        dst.has_quality_preset = true, dst.quality_preset = "live";
        dst.has_texture_filtering = true, dst.texture_filtering = 3;
        EXPECT_EQ(psxq::settle_save(dst, src, d, row.edit, row.picked, keys), row.expected);
        EXPECT_EQ(d.preset, row.preset_after);
        EXPECT_EQ(dst.quality_preset, row.saved_preset);
        // src has no texture filter flag, so a cleared flag means that the key was copied from
        // src.
        if (row.saved_filter < 0)
            EXPECT_FALSE(dst.has_texture_filtering);
        else
            EXPECT_EQ(dst.texture_filtering, row.saved_filter);
    }
}

TEST(QualityLauncher, CustomEditTable)
{
    const std::vector<std::string> keys = {"supersampling", "texture_filtering", "fmv_filter"};
    const auto never = [](const std::string &) { return false; };
    const auto fmv = [](const std::string &k) { return k == "fmv_filter"; };
    const auto ssaa = [](const std::string &k) { return k == "supersampling"; };
    // A value that no call here would store. It must still be there after the custom and none
    // results, which shows that out is written for a preset pick alone.
    int out = -9;
    // A third argument of 4 gives custom although no row differs; with 2 in the next call it takes
    // a differing row.
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 1, 4, never, &out), psxq::edit_custom);
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 1, 2, fmv, &out), psxq::edit_custom);
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 2, 2, ssaa, &out), psxq::edit_none) << "supersampling is preset-only";
    // 4 as the second argument is not an ordinary preset, so there is no pick to report even
    // though it differs from the third argument.
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 4, 2, never, &out), psxq::edit_none);
    EXPECT_EQ(out, -9);
    // No row differs and the two presets do, so this is a plain preset pick and out receives the
    // second argument, 0.
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 0, 2, never, &out), psxq::edit_preset);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(psxq::launcher_custom_edit(keys, 3, 2, never, nullptr), psxq::edit_preset);
    // Calling an empty std::function throws bad_function_call, which proves that the predicate is
    // asked about the editable keys. The next call has supersampling alone, which is skipped, and
    // so must not throw.
    EXPECT_THROW(psxq::launcher_custom_edit(keys, 0, 2, {}, &out), std::bad_function_call);
    EXPECT_EQ(psxq::launcher_custom_edit({"supersampling"}, 0, 2, {}, &out), psxq::edit_preset)
        << "no editable key asks the predicate";
}

TEST(QualityLauncher, RowsFromRuntimeAndRowDiffers)
{
    VelmorathV4::RuntimeConfig rc;
    rc.texture_filtering = 3;
    rc.fmv_filter = 2;
    rc.antialiasing = true;
    rc.dynamic_resolution = false;
    rc.dynamic_resolution_min = 540;
    rc.frame_interpolation_fps = 120;
    rc.render_thread = true;
    // The two flags are off, so the numbers after them are ignored and both dynamic resolution
    // rows come from the configuration.
    psxq::Rows r = psxq::rows_from_runtime(rc, false, 0, false, 0);
    EXPECT_EQ(r.texture_filtering, 3);
    // The row is not the raw setting: 2 becomes row 3, and the unknown value 9 further down falls
    // back to row 1.
    EXPECT_EQ(r.fmv_filter_row, 3);
    EXPECT_EQ(r.antialiasing, 1);
    EXPECT_EQ(r.dynamic_resolution, 0);
    EXPECT_EQ(r.dynamic_resolution_min, 540);
    EXPECT_EQ(r.render_thread, 1);
    EXPECT_EQ(r.frame_interpolation_fps, 120);
    // With the flags on, the passed values win over the configuration: 5 replaces false and is
    // reduced to 1, and 720 replaces 540.
    r = psxq::rows_from_runtime(rc, true, 5, true, 720);
    EXPECT_EQ(r.dynamic_resolution, 1) << "reduced to 0 or 1";
    EXPECT_EQ(r.dynamic_resolution_min, 720);
    rc.fmv_filter = 9;
    EXPECT_EQ(psxq::rows_from_runtime(rc, false, 0, false, 0).fmv_filter_row, 1);

    psxq::Rows a;
    psxq::Rows b;
    // On/off rows are compared as truth values: 1 and 2 are both on and do not differ, while 0 and
    // 7 further down do.
    a.antialiasing = 1, b.antialiasing = 2;
    EXPECT_FALSE(psxq::row_differs("antialiasing", a, b));
    a.fmv_filter_row = 1, b.fmv_filter_row = 2;
    EXPECT_TRUE(psxq::row_differs("fmv_filter", a, b));
    a.frame_interpolation_fps = 90;
    EXPECT_TRUE(psxq::row_differs("frame_interpolation_fps", a, b));
    a.render_thread = 0, b.render_thread = 7;
    EXPECT_TRUE(psxq::row_differs("render_thread", a, b));
    // The resolution keys have no row in the launcher, so they can never make a difference here.
    EXPECT_FALSE(psxq::row_differs("supersampling", a, b));
    EXPECT_FALSE(psxq::row_differs("internal_resolution", a, b));
}

TEST(QualityLauncher, ClassifyTable)
{
    const std::vector<std::string> keys = {"texture_filtering", "supersampling"};
    psxq::Rows high_rows;
    high_rows.texture_filtering = 3;
    // Supplies the rows of preset 2 and fails for the others, leaving out unwritten. It holds its
    // own copy of high_rows.
    const auto provider = [high_rows](int preset, psxq::Rows &out) {
        if (preset != 2)
            return false;
        out = high_rows;
        return true;
    };
    psxq::Rows picks_match = high_rows;
    psxq::Rows picks_differ = high_rows;
    picks_differ.texture_filtering = 1;
    struct Row {
        const char *name;
        // Counts from 1, unlike current: 1 to 4 are the presets 0 to 3 and 5 is custom. Selection
        // 4 therefore yields preset 3, and base_selection 3 asks the provider for preset 2.
        int selection;
        int base_selection;
        psxq::Rows rows;
        int current;
        int current_base;
        bool with_provider;
        // In the verdict's kind, 0 means nothing to do, 1 a custom set-up and 2 an ordinary
        // preset.
        psxq::LauncherVerdict expected;
    };
    // Custom is reduced to a preset when the picks equal its base. With base_selection 3 the
    // provider returns filter 3; picks of 3 match, so the verdict is preset 2, or nothing if 2 is
    // already current. Picks of 1 differ and stay custom on base 2. If the provider is missing or
    // fails, there is nothing to compare with, and custom is accepted without a base.
    const Row rows[] = {
        {"selection out of range", 6, 1, picks_match, 1, 1, true, {0, -1, false, -1, false}},
        {"same preset", 2, 1, picks_match, 1, 1, true, {0, -1, false, -1, false}},
        {"other preset", 4, 1, picks_match, 1, 1, true, {2, 3, false, -1, false}},
        {"custom with differing picks", 5, 3, picks_differ, 1, 1, true, {1, -1, true, 2, true}},
        {"custom with differing picks, same base", 5, 3, picks_differ, 1, 2, true, {1, -1, true, 2, false}},
        {"custom whose picks equal the base preset", 5, 3, picks_match, 1, 1, true, {2, 2, false, -1, false}},
        {"custom whose picks equal the current preset", 5, 3, picks_match, 2, 2, true, {0, -1, false, -1, false}},
        {"already custom, base changes", 5, 3, picks_differ, 4, 1, true, {1, -1, true, 2, true}},
        {"already custom, same base", 5, 3, picks_differ, 4, 2, true, {0, -1, true, 2, false}},
        {"provider fails", 5, 2, picks_differ, 1, 1, true, {1, -1, false, -1, false}},
        {"no provider", 5, 3, picks_differ, 1, 1, false, {1, -1, false, -1, false}},
        {"no provider, already custom", 5, 3, picks_differ, 4, 1, false, {0, -1, false, -1, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The provider is wrapped explicitly so that both arms of the conditional have one type;
        // nullptr becomes an empty function.
        const psxq::LauncherVerdict v =
            psxq::classify_launcher(row.selection, row.base_selection, row.rows, row.current, row.current_base, keys,
                                    row.with_provider ? std::function<bool(int, psxq::Rows &)>(provider) : nullptr);
        EXPECT_EQ(v.kind, row.expected.kind);
        EXPECT_EQ(v.preset, row.expected.preset);
        EXPECT_EQ(v.has_base, row.expected.has_base);
        EXPECT_EQ(v.base, row.expected.base);
        EXPECT_EQ(v.base_changed, row.expected.base_changed);
    }
}

// record keeps the picked rows that differ from the base, and seed lays them over the current
// values, so the order of the calls matters: before a record, seed returns its argument's values.
TEST(QualityLauncher, MenuSelectionRecordAndSeed)
{
    psxq::MenuSelection sel;
    psxq::Rows base;
    psxq::Rows picked;
    picked.fmv_filter_row = 3;              // row 1
    picked.frame_interpolation_fps = 120;   // row 11
    psxq::Rows now;
    now.texture_filtering = 1;
    now.fmv_filter_row = 2;
    EXPECT_EQ(sel.seed(now).fmv_filter_row, 2) << "nothing remembered yet";
    // Bit n of the result marks row n as changed: 2 for row 1 plus 2048 for row 11.
    EXPECT_EQ(sel.record(picked, base), (1 << 1) | (1 << 11));
    EXPECT_TRUE(sel.valid);
    const psxq::Rows seeded = sel.seed(now);
    // The remembered 3 replaces the current 2.
    EXPECT_EQ(seeded.fmv_filter_row, 3);
    EXPECT_EQ(seeded.frame_interpolation_fps, 120);
    EXPECT_EQ(seeded.texture_filtering, 1) << "unchanged rows come from the current values";
}

TEST(QualityGameConfig, OfferedMaskAndGovernedKeys)
{
    // A configuration without presets must give an empty mask and no keys; decide then leaves the
    // graphics settings without a preset.
    VelmorathV4::GameConfig cfg;
    EXPECT_EQ(psxq::offered_mask(cfg), 0u);
    EXPECT_TRUE(psxq::governed_keys(cfg).empty());
    VelmorathV4::QualityPreset low;
    low.name = "low";
    low.keys = {"texture_filtering", "supersampling"};
    VelmorathV4::QualityPreset ultra;
    ultra.name = "ultra";
    ultra.keys = {"supersampling", "bloom", "texture_filtering", "fmv_filter"};
    VelmorathV4::QualityPreset custom;
    custom.name = "custom";
    // low sets bit 0 and ultra bit 3; custom is listed but adds no bit. The governed keys are the
    // union in order of first appearance: low gives the first two, and ultra adds bloom and
    // fmv_filter while its repeated keys are dropped.
    cfg.quality_presets = {low, ultra, custom};
    EXPECT_EQ(psxq::offered_mask(cfg), 0b1001u);
    EXPECT_EQ(psxq::governed_keys(cfg),
              (std::vector<std::string>{"texture_filtering", "supersampling", "bloom", "fmv_filter"}));
}

} // namespace
