// Display settings record and live apply: reading the record, the boot snapshot, the restart bits,
// what is applied at once, the settings.toml write-back and the graphics-preset report.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/dynres.h"
#include "host/host_video.h"
#include "host/host_video_quality.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "runtime/config/user_settings.h"
#include "tests/host/capture.h"
#include "tests/host/filter_probe.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// Fixture that starts each test from a reset settings record, no window and a probe that notes the
// texture filter passed on. Tests read the record with current(), change a copy and hand it to
// apply(). settings_ is only a path: a test that wants the write-back creates the file and points
// settings_path at it.
class HostVideo : public testing::Test {
protected:
    void SetUp() override
    {
        host_video_reset();
        // Without a window a fullscreen switch fails, which several tests below count on.
        host_window_set(nullptr);
        hosttest::install_filter_probe();
        dir_ = cfgtest::scratch_dir();
        settings_ = dir_ / "settings.toml";
    }

    // Applies want with stdout and stderr captured.
    int apply(const PsxHostVideoSettings &want)
    {
        // The lambda's return value comes back in result beside the captured text, so apply() can
        // return the restart bits while out_ and err_ keep what this one call printed.
        const hosttest::Said s = hosttest::capture([&] { return psx_video_apply_live(&want); });
        out_ = s.out;
        err_ = s.err;
        return s.result;
    }

    PsxHostVideoSettings current()
    {
        // The first read after a reset also fixes the boot snapshot that restart bits are measured
        // against, so when a test first calls this matters.
        PsxHostVideoSettings s;
        psx_video_current(&s);
        return s;
    }

    fs::path dir_, settings_;
    std::string out_, err_;
};

TEST_F(HostVideo, RecordMirrorsTheValues)
{
    HostVideoState &v = host_video_state();
    v.video_texfilter = 3;
    v.video_fmv_filter = 2;
    v.video_scanlines = 1;
    v.video_scanline_strength = 0.25f;
    v.video_aa = 0;
    v.video_dynres = 5;
    v.frame_generation = 2;
    v.video_renderer = 0;
    v.video_internal_res = 1080;
    v.video_scale = 5;
    v.render_thread = 3;
    v.present_thread = 0;
    const PsxHostVideoSettings s = current();
    // Values are converted on the way out: strength 0.25 becomes 25 percent, and switches holding
    // 5, 2 or 3 become 1. Resolution 1080 and scale 5 pass through unchanged.
    const int32_t want[13] = {0, 3, 2, 1, 25, 0, 1, 1, 0, 1080, 5, 1, 0};
    // Walks the record as an array, which relies on fullscreen being first and on thirteen int32_t
    // fields lying in a row in the order of want.
    const int32_t *got = &s.fullscreen;
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(got[i], want[i]) << "field " << i + 1;
    // A null record is tolerated by both calls; the apply then reports no restart bits.
    psx_video_current(nullptr);
    EXPECT_EQ(psx_video_apply_live(nullptr), 0);
}

TEST_F(HostVideo, BootSnapshotIsTakenOnce)
{
    const PsxHostVideoSettings boot = current();
    // Changes the state behind the snapshot's back: the next read shows the new values, but the
    // snapshot keeps the old ones.
    host_video_state().video_renderer = 0;
    host_video_state().video_scale = 4;
    PsxHostVideoSettings want = current();
    EXPECT_EQ(want.renderer, 0);
    // Bit 1 is for the renderer and bit 2 for the scale. If the second read had replaced the
    // snapshot, want would equal it and the result would be 0.
    EXPECT_EQ(apply(want), 1 | 2) << "against the first read, not the second";
    EXPECT_EQ(apply(boot), 0);
}

TEST_F(HostVideo, RestartBits)
{
    const PsxHostVideoSettings boot = current();
    // Internal resolution and scale share bit 2, and the two thread switches share bit 4, so
    // changing one of each group gives 1 + 2 + 4 = 7. Live fields add nothing.
    const struct {
        const char *name;
        std::function<void(PsxHostVideoSettings &)> change;
        int bits;
    } rows[] = {
        {"nothing", [](PsxHostVideoSettings &) {}, 0},
        {"renderer", [](PsxHostVideoSettings &w) { w.renderer = 0; }, 1},
        {"internal resolution", [](PsxHostVideoSettings &w) { w.internal_res = 720; }, 2},
        {"scale", [](PsxHostVideoSettings &w) { w.scale = 3; }, 2},
        {"render thread", [](PsxHostVideoSettings &w) { w.render_thread = 1; }, 4},
        {"present thread", [](PsxHostVideoSettings &w) { w.present_thread = 1; }, 4},
        {"all three", [](PsxHostVideoSettings &w) { w.renderer = 2, w.scale = 2, w.present_thread = 1; }, 7},
        {"live fields only", [](PsxHostVideoSettings &w) { w.texture_filter = 1, w.post_aa = 0; }, 0},
    };
    for (const auto &row : rows) {
        PsxHostVideoSettings want = boot;
        row.change(want);
        EXPECT_EQ(psx_host_video_restart_bits(&boot, &want), row.bits) << row.name;
        // boot was the first read, so comparing directly against it and applying, which compares
        // against the snapshot, must give the same bits.
        EXPECT_EQ(apply(want), row.bits) << row.name;
        // Puts the live state back so that one row's change does not carry over into the next.
        apply(boot);
    }
    // A null on either side compares as no change, in both functions.
    EXPECT_EQ(psx_host_video_restart_bits(nullptr, &boot), 0);
    EXPECT_EQ(psx_host_video_live_changes(&boot, nullptr), 0);
}

TEST_F(HostVideo, LiveChangeBits)
{
    const PsxHostVideoSettings a = current();
    // Each live field has its own bit, except that the scanline switch and its strength share 8.
    // Restart-only fields such as the renderer have none.
    const struct {
        const char *name;
        std::function<void(PsxHostVideoSettings &)> change;
        int bits;
    } rows[] = {
        {"fullscreen", [](PsxHostVideoSettings &w) { w.fullscreen = 1; }, 1},
        {"texture filter", [](PsxHostVideoSettings &w) { w.texture_filter = 2; }, 2},
        {"fmv filter", [](PsxHostVideoSettings &w) { w.fmv_filter = 1; }, 4},
        {"scanlines", [](PsxHostVideoSettings &w) { w.scanlines = 1; }, 8},
        {"strength", [](PsxHostVideoSettings &w) { w.scanline_strength = 10; }, 8},
        {"antialiasing", [](PsxHostVideoSettings &w) { w.post_aa = 0; }, 16},
        {"dynres", [](PsxHostVideoSettings &w) { w.dynamic_resolution = 1; }, 32},
        {"frame generation", [](PsxHostVideoSettings &w) { w.frame_generation = 1; }, 64},
        {"renderer is never live", [](PsxHostVideoSettings &w) { w.renderer = 0; }, 0},
    };
    for (const auto &row : rows) {
        // A fresh copy for each row; nothing is applied here, so no state needs restoring.
        PsxHostVideoSettings b = a;
        row.change(b);
        EXPECT_EQ(psx_host_video_live_changes(&a, &b), row.bits) << row.name;
    }
}

TEST_F(HostVideo, AppliesLiveFields)
{
    HostVideoState &v = host_video_state();
    PsxHostVideoSettings want = current();
    // Out-of-range values are not all treated alike: filter 7 falls back to 0, while strength 150
    // is dropped and the old strength kept.
    want.texture_filter = 7;
    want.fmv_filter = 2;
    want.scanlines = 1;
    want.scanline_strength = 150;
    want.post_aa = 0;
    want.frame_generation = 1;
    want.dynamic_resolution = 1;
    want.fullscreen = 1;
    apply(want);
    EXPECT_EQ(v.video_texfilter, 0) << "texture filter 7 is nearest";
    EXPECT_EQ(v.video_fmv_filter, 2);
    EXPECT_EQ(v.video_scanlines, 1);
    EXPECT_FLOAT_EQ(v.video_scanline_strength, 0.5f) << "150 keeps the previous strength";
    EXPECT_EQ(v.video_aa, 0);
    EXPECT_EQ(v.frame_generation, 0) << "ignored with the software renderer";
    // The request is recorded even though dynamic resolution does not start, as the next check
    // shows.
    EXPECT_EQ(v.video_dynres, 1);
    EXPECT_EQ(dynres_enabled(), 0) << "no renderer can step";
    EXPECT_EQ(current().fullscreen, 0) << "no window: the switch fails and the mode stays";

    // A second apply with valid values, where 30 percent becomes 0.3, shows that the earlier bad
    // values left nothing stuck.
    want.texture_filter = 3;
    want.scanline_strength = 30;
    want.scanlines = 0;
    apply(want);
    EXPECT_EQ(v.video_texfilter, 3);
    EXPECT_EQ(hosttest::g_probe_filter, 3);
    EXPECT_EQ(v.video_scanlines, 0);
    EXPECT_FLOAT_EQ(v.video_scanline_strength, 0.3f);

    // A mod's texture filter wins over the menu's in the renderer.
    ASSERT_EQ(psx_mod_set_texture_filter(1), 1);
    // The record takes the menu's 2 while the probe still sees the mod's 1, so the user's choice
    // is kept beside the override.
    want.texture_filter = 2;
    apply(want);
    EXPECT_EQ(v.video_texfilter, 2);
    EXPECT_EQ(hosttest::g_probe_filter, 1);
}

TEST_F(HostVideo, WritesBackToSettings)
{
    // window_width has no field in the display record, so finding 1600 afterwards shows that the
    // write-back edits the file and does not replace it.
    cfgtest::write_file(settings_, "[video]\nrenderer = \"software\"\nwindow_width = 1600\n");
    host_video_state().settings_path = settings_.string();
    PsxHostVideoSettings want = current();
    apply(want);
    VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(settings_);
    ASSERT_FALSE(s.parse_failed);
    EXPECT_TRUE(s.has_fullscreen) << "an unchanged record is still written";
    EXPECT_EQ(s.renderer, 1);
    EXPECT_TRUE(s.has_window_width && s.window_width == 1600) << "other keys stay";

    // Changes all thirteen fields' worth of settings at once, mixing ones that can take effect
    // now, ones that are refused here and ones that wait for a restart.
    want.fullscreen = 2;
    want.texture_filter = 3;
    want.fmv_filter = 1;
    want.scanlines = 1;
    want.scanline_strength = 40;
    want.post_aa = 0;
    want.dynamic_resolution = 1;
    want.frame_generation = 1;
    want.renderer = 0;
    want.scale = 3;
    want.render_thread = 1;
    want.present_thread = 1;
    want.internal_res = 1440;
    apply(want);
    s = VelmorathV4::load_user_settings(settings_);
    EXPECT_EQ(s.fullscreen, 0) << "no window: the switch failed, so the mode in force is saved";
    EXPECT_EQ(s.texture_filtering, 3);
    EXPECT_EQ(s.fmv_filter, 1);
    EXPECT_TRUE(s.scanlines);
    // Compared as a double: 0.4f widened to double is about 0.400000006 and would fail, so the
    // file must hold a clean 0.4.
    EXPECT_DOUBLE_EQ(s.scanline_strength, 0.4);
    EXPECT_FALSE(s.antialiasing);
    EXPECT_TRUE(s.dynamic_resolution);
    EXPECT_FALSE(s.frame_generation) << "not applied with the software renderer, so not saved";
    // From here on the fields are restart-only and saved as asked; scale is stored under the name
    // supersampling.
    EXPECT_EQ(s.renderer, 0);
    EXPECT_EQ(s.supersampling, 3);
    EXPECT_TRUE(s.render_thread);
    EXPECT_TRUE(s.present_thread);
    EXPECT_EQ(s.internal_resolution, 1440);
}

// The write-back saves what is in force after the apply: a change the apply skipped or mapped is
// not saved as asked. The restart-only fields are saved as asked (they take effect at the next
// start). Each row starts from the same record and file.
TEST_F(HostVideo, WriteBackSavesWhatIsInForceNotWhatWasRefused)
{
    host_video_state().settings_path = settings_.string();
    // change edits a copy of the starting record, and saved judges the file as loaded back after
    // the apply.
    struct Row {
        const char *name;
        std::function<void(PsxHostVideoSettings &)> change;
        std::function<bool(const VelmorathV4::UserSettings &)> saved;
    };
    const Row rows[] = {
        {"texture filter 7 is saved as nearest", [](PsxHostVideoSettings &w) { w.texture_filter = 7; },
         [](const VelmorathV4::UserSettings &s) { return s.texture_filtering == 0; }},
        {"strength 150 keeps the previous 0.5", [](PsxHostVideoSettings &w) { w.scanlines = 1, w.scanline_strength = 150; },
         [](const VelmorathV4::UserSettings &s) { return s.scanlines && s.scanline_strength == 0.5; }},
        {"frame generation without OpenGL stays off", [](PsxHostVideoSettings &w) { w.frame_generation = 1; },
         [](const VelmorathV4::UserSettings &s) { return !s.frame_generation; }},
        {"a failed switch to borderless stays windowed", [](PsxHostVideoSettings &w) { w.fullscreen = 1; },
         [](const VelmorathV4::UserSettings &s) { return s.fullscreen == 0; }},
        {"an applied change is saved", [](PsxHostVideoSettings &w) { w.texture_filter = 3, w.post_aa = 0; },
         [](const VelmorathV4::UserSettings &s) { return s.texture_filtering == 3 && !s.antialiasing; }},
        {"restart-only fields are saved as asked",
         [](PsxHostVideoSettings &w) { w.renderer = 0, w.scale = 3, w.internal_res = 720, w.render_thread = 1; },
         [](const VelmorathV4::UserSettings &s) {
             return s.renderer == 0 && s.supersampling == 3 && s.internal_resolution == 720 && s.render_thread;
         }},
    };
    // Set before start is read, so that each row begins from 0.5. That value is exact in binary,
    // which lets the strength row compare with ==.
    host_video_state().video_scanline_strength = 0.5f;
    const PsxHostVideoSettings start = current();
    for (const Row &row : rows) {
        // Must come first in each turn: the apply(start) that ends the previous one writes to this
        // same file.
        cfgtest::write_file(settings_, "[video]\n");
        PsxHostVideoSettings want = start;
        row.change(want);
        apply(want);
        const VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(settings_);
        ASSERT_FALSE(s.parse_failed) << row.name;
        EXPECT_TRUE(row.saved(s)) << row.name;
        // Restores the live state, above all the strength and the filter, which the next row would
        // otherwise inherit.
        apply(start);
    }
}

TEST_F(HostVideo, BrokenSettingsFileIsLeftAlone)
{
    // The section header lacks its closing bracket, so the file cannot be parsed.
    const std::string broken = "[video\nrenderer = \"opengl\"\n";
    cfgtest::write_file(settings_, broken);
    host_video_state().settings_path = settings_.string();
    PsxHostVideoSettings want = current();
    want.texture_filter = 3;
    apply(want);
    EXPECT_EQ(host_video_state().video_texfilter, 3) << "the live change stays";
    // The text must match exactly; a write-back from a failed parse would lose what the user had
    // typed.
    EXPECT_EQ(cfgtest::read_file(settings_), broken);
    // The message on stderr has to name the file, so the user can tell which one was not saved.
    EXPECT_NE(err_.find(settings_.string()), std::string::npos) << err_;
}

TEST_F(HostVideo, GraphicsPresetReport)
{
    cfgtest::write_file(settings_, "[video]\n");
    host_video_state().settings_path = settings_.string();
    HostVideoQuality &q = host_video_quality();
    q.offered = true;
    // keys lists the settings the preset governs; only a change to one of these turns the preset
    // into custom.
    q.keys = {"texture_filtering"};
    // Level 2 is the one reported as "high" below; base keeps it as the origin once the preset
    // itself becomes custom.
    q.quality.preset = q.quality.base = 2;

    PsxHostVideoSettings want = current();
    want.scanlines = 1; // not governed
    apply(want);
    // Scanlines are not among the keys, so the apply prints nothing and the preset stays 2.
    EXPECT_EQ(out_, "");
    EXPECT_EQ(q.quality.preset, 2);

    want.texture_filter = 3;
    apply(want);
    EXPECT_EQ(out_, "velmorath: graphics preset custom (from high)\n");
    EXPECT_EQ(q.edit, 0);
    const VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(settings_);
    EXPECT_EQ(s.quality_preset, "custom");

    // A preset chosen by PSX_QUALITY is for this run only.
    host_video_reset();
    // The second half starts again from a reset record, so the file, its path and the preset state
    // are all set up anew.
    cfgtest::write_file(settings_, "[video]\ntexture_filtering = \"nearest\"\n");
    host_video_state().settings_path = settings_.string();
    HostVideoQuality &e = host_video_quality();
    e.offered = true;
    e.keys = {"texture_filtering"};
    e.quality.preset = e.quality.base = 1;
    e.quality.from_env = true;
    want = current();
    want.texture_filter = 1;
    apply(want);
    EXPECT_EQ(out_, "velmorath: graphics settings changed under PSX_QUALITY: this run only, not saved\n");
    // "nearest" loads as 0; reading 1 here would mean that a change made under the environment's
    // preset had reached the file.
    EXPECT_EQ(VelmorathV4::load_user_settings(settings_).texture_filtering, 0);
}

} // namespace
