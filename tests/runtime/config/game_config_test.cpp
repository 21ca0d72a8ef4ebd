// Tests of load_game_config: the rich and minimal fixtures, path handling, [game]/[program],
// [netplay], the [recompiler], [data_shards] and [load_accel] tables, every message of those
// tables, and the load order (the first failing check in that order is the one reported).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "config_test_util.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;
using u32s = std::vector<std::uint32_t>;

// Writes TOML text into a scratch project, runs load_game_config on it and compares either the
// filled record or the exact message. Project carries this: load() and error() both go through
// write(), and error() then swaps the temporary path for {} so that expected messages stay
// constant. Texts are built by joining pieces, so order inside a text matters: kGame leaves [game]
// open and kRecompiler leaves [recompiler] open, and a bare key appended to either lands in that
// table. A Project can serve many loads in a row, as each write replaces the file before it.
static const std::string kGame = "[game]\nname = 'G'\nexe = 'MAIN.EXE'\nload_address = '80010000'\n"
                                 "entry_pc = '80010000'\ntext_size = '1000'\nstack_base = '801FFFF0'\n";
// Holds the one key the table cannot do without. Tests append it last when they want to add
// further [recompiler] keys.
static const std::string kRecompiler = "[recompiler]\nseeds = 'seeds.txt'\n";

// A scratch project: a folder pinned as project root by licenses/velmorath-LICENSE.
class Project {
public:
    // The marker stops the root search at the scratch folder. Without it a marker in a parent of
    // the temporary folder could become the root and shift the resolved paths.
    Project() : dir_("project") { touch(root() / "licenses" / "velmorath-LICENSE"); }
    const fs::path &root() const { return dir_.path(); }
    // Returns the full path that was written, which is also the text the loader shows in its
    // messages.
    fs::path write(const std::string &text, const std::string &name = "game.toml") const
    {
        write_file(root() / name, text);
        return root() / name;
    }
    // Lets an exception escape, so a text that should load but does not fails the test with the
    // loader's own message.
    GameConfig load(const std::string &text) const { return load_game_config(write(text)); }
    // The load's message with the config path replaced by "{}".
    std::string error(const std::string &text) const
    {
        // Written outside config_error, so that the captured message can only come from the load
        // itself.
        const fs::path path = write(text);
        std::string msg = config_error([&] { load_game_config(path); });
        const std::string shown = path.string();
        // Searches from the start after each replacement. The loop ends because "{}" does not
        // contain the path, so each pass removes one occurrence.
        for (std::size_t at = msg.find(shown); at != std::string::npos; at = msg.find(shown))
            msg.replace(at, shown.size(), "{}");
        return msg;
    }

private:
    TempDir dir_;
};

// Reads the file in binary mode, so its bytes reach the loader unchanged. A fixture that cannot be
// opened gives empty text, and the test then fails in the loader for want of a [game] table.
static std::string read_fixture(const std::string &name)
{
    std::ifstream in(fs::path(VM_TEST_SOURCE_DIR) / "fixtures" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GameConfig, MinimalFixtureGivesDefaults)
{
    Project p;
    // The fixture is copied into the scratch project and loaded from there, so its relative paths
    // resolve against p.root() and not against the source tree.
    const GameConfig c = p.load(read_fixture("minimal.toml"));
    EXPECT_EQ(c.config_path, p.root() / "game.toml");
    EXPECT_EQ(c.project_root, p.root());
    EXPECT_EQ(c.name, "Minimal");
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.players, 1);
    EXPECT_EQ(c.exe, p.root() / "MAIN.EXE");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.text_size, 0x1000u);
    EXPECT_TRUE(c.discs.empty());
    // The flag tells an absent checksum from a stored one, as 0 is a possible CRC value.
    EXPECT_FALSE(c.has_disc_crc);
    EXPECT_FALSE(c.netplay_content_negotiation);
    EXPECT_FALSE(c.netplay_has_required_leadout_lba);
    EXPECT_EQ(c.recompiler_seeds, p.root() / "seeds.txt");
    // Optional paths left out stay empty. They are not joined with the root, which would turn them
    // into the project folder itself.
    EXPECT_TRUE(c.recompiler_bios_thunks.empty());
    EXPECT_TRUE(c.recompiler_bios_config.empty());
    // Unlike the optional paths above, the output folder has a default name, and that default is
    // resolved against the root as well.
    EXPECT_EQ(c.recompiler_out_dir, p.root() / "generated");
    EXPECT_TRUE(c.recompiler_strict);
    EXPECT_EQ(c.recompiler_discovery, "whole-image");
    // No stem is set in the file, so it is derived from the executable's name: MAIN.EXE without
    // its suffix.
    EXPECT_EQ(c.recompiler_out_stem, "MAIN");
    EXPECT_TRUE(c.recompiler_patches.empty());
    EXPECT_FALSE(c.video_offer_vulkan);
    EXPECT_TRUE(c.data_shards_funcs.empty());
    EXPECT_FALSE(c.recompiler_load_charge_batch);
    // Zero stands for "not configured" here, the same value a [load_accel] table without
    // vsync_query leaves behind.
    EXPECT_EQ(c.vsync_query_func, 0u);
    EXPECT_TRUE(c.widescreen_native_wide);
    EXPECT_TRUE(c.widescreen_offer);
    EXPECT_EQ(c.widescreen_cull_screen_w_imms, (u32s{320, 321}));
    EXPECT_TRUE(c.draw_distance_clamps.empty());
    EXPECT_TRUE(c.quality_presets.empty());
    EXPECT_EQ(c.runtime.language, "en");
    EXPECT_TRUE(c.runtime.openbios);
}

TEST(GameConfig, RichFixtureFillsEveryMember)
{
    Project p;
    const fs::path root = p.root();
    // Capturing has to start before the load and is read straight after it, so that nothing else
    // written to stderr gets mixed in.
    testing::internal::CaptureStderr(); // the deprecated route warns once per runtime block
    const GameConfig c = p.load(read_fixture("rich.toml"));
    const std::string warning = "velmorath: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n";
    // Three copies fit the base runtime record and the two presets checked at the end, each of
    // which has a full runtime record of its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning + warning);
    EXPECT_EQ(c.name, "Velmorath Test");
    EXPECT_EQ(c.id, "SLUS-00000");
    EXPECT_EQ(c.region, "NTSC-U");
    EXPECT_EQ(c.players, 2);
    EXPECT_EQ(c.exe, root / "bin/MAIN.EXE");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010200u);
    EXPECT_EQ(c.text_size, 0xA0000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
    // A relative disc path is joined to the root, while an absolute one is kept as written. The
    // file order is preserved.
    EXPECT_EQ(c.discs, (std::vector<fs::path>{root / "disc/one.cue", "/abs/two.cue"}));
    // Serials keep their case: the lower-case slus-00001 is not folded to match the first one.
    EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-00000", "slus-00001"}));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    EXPECT_EQ(c.disc_sha1, "abcdef0123456789abcdef0123456789abcdef01");

    EXPECT_TRUE(c.netplay_content_negotiation);
    EXPECT_TRUE(c.netplay_require_cue);
    EXPECT_EQ(c.netplay_required_tracks, 3);
    EXPECT_TRUE(c.netplay_has_required_leadout_lba);
    EXPECT_EQ(c.netplay_required_leadout_lba, 1u); // low 32 bits of 4294967297
    EXPECT_EQ(c.netplay_required_disc_fp, "abc123");
    EXPECT_EQ(c.netplay_required_disc_fps, (std::vector<std::string>{"aa11", "bb22"}));
    EXPECT_EQ(c.netplay_local_viewport, "vertical_split");
    EXPECT_EQ(c.netplay_local_viewport_aspect, "adaptive");
    EXPECT_EQ(c.netplay_local_viewport_renderer, "projection");
    EXPECT_EQ(c.netplay_local_viewport_width_sites, (u32s{0x80012340u, 0x80012344u}));
    EXPECT_EQ(c.netplay_local_viewport_state_addr, 0x800F0000u);
    EXPECT_EQ(c.netplay_local_viewport_state_values, (u32s{1, 2, 0x10}));

    EXPECT_EQ(c.recompiler_seeds, root / "seeds.txt");
    EXPECT_EQ(c.recompiler_bios_thunks, root / "thunks.toml");
    // Absolute paths bypass the root, unlike the thunks path just above.
    EXPECT_EQ(c.recompiler_bios_config, fs::path("/abs/bios.toml"));
    EXPECT_EQ(c.recompiler_out_dir, root / "out");
    EXPECT_FALSE(c.recompiler_strict);
    EXPECT_EQ(c.recompiler_discovery, "reachable");
    EXPECT_EQ(c.recompiler_out_stem, "custom_stem");
    // ASSERT rather than EXPECT, because the indexing below would read past the end of a shorter
    // list.
    ASSERT_EQ(c.recompiler_patches.size(), 2u);
    EXPECT_EQ(c.recompiler_patches[0].id, "fix-a");
    EXPECT_EQ(c.recompiler_patches[0].address, 0x80012340u);
    EXPECT_EQ(c.recompiler_patches[0].expected, 0x24020001u);
    EXPECT_EQ(c.recompiler_patches[0].replacement, 0x24020002u);
    EXPECT_EQ(c.recompiler_patches[0].note, "first patch");
    EXPECT_EQ(c.recompiler_patches[1].id, "fix-b");
    EXPECT_EQ(c.recompiler_patches[1].replacement, 0x03E00008u);
    // The note is optional in a patch and comes out empty when left out.
    EXPECT_EQ(c.recompiler_patches[1].note, "");
    EXPECT_TRUE(c.video_offer_vulkan);
    EXPECT_EQ(c.data_shards_funcs, (u32s{0x80020000u, 0x80020100u}));
    // 0x807FFFFC is the last word accepted as main RAM, since 0x80800000 is refused in the
    // Messages test. 0x00010000 shows that addresses without segment bits are taken too, and that
    // both are stored as written, not normalised.
    EXPECT_EQ(c.recompiler_mod_instruction_sites, (u32s{0x807FFFFCu, 0x00010000u}));
    EXPECT_EQ(c.recompiler_mod_function_entry_funcs, (u32s{0x80010000u}));
    EXPECT_EQ(c.recompiler_hot_funcs, (u32s{0x80011000u, 0x80012000u}));
    EXPECT_TRUE(c.recompiler_load_charge_batch);
    EXPECT_EQ(c.recompiler_load_charge_batch_funcs, (u32s{0x80013000u}));
    EXPECT_EQ(c.vsync_query_func, 0x80030000u);
    EXPECT_EQ(c.vsync_query_counter_addr, 0x80030100u);
    EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x80030104u);
    EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x80030108u);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x8003010Cu);
    EXPECT_EQ(c.vsync_query_event_horizon_sites, (u32s{0x80030200u}));
    EXPECT_EQ(c.vsync_query_event_horizon_extra_sites, (u32s{0x80030300u, 0x80030304u}));
    // The event-horizon values are filled in here because all five vsync_query addresses are
    // present; without those the keys are skipped.
    EXPECT_TRUE(c.vsync_query_event_horizon_any);

    // The widescreen and draw-distance tables reach the record through their own readers.
    EXPECT_FALSE(c.widescreen_native_wide);
    EXPECT_TRUE(c.widescreen_offer_ultrawide);
    ASSERT_EQ(c.draw_distance_clamps.size(), 1u);
    EXPECT_EQ(c.draw_distance_clamps[0].reg, 5u);
    EXPECT_EQ(c.draw_distance_clamps[0].max, 4096);

    const RuntimeConfig &r = c.runtime;
    EXPECT_EQ(r.language, "de"); // [runtime] language is read after [localization]
    ASSERT_EQ(r.languages.size(), 2u);
    EXPECT_EQ(r.languages[0].label, "Français");
    EXPECT_EQ(r.languages[1].label, "ja");
    EXPECT_TRUE(r.has_debug_port);
    EXPECT_EQ(r.debug_port, 4400);
    EXPECT_EQ(r.window_title, "Velmorath");
    EXPECT_EQ(r.controller, "digital");
    // This folder is resolved against the project root.
    EXPECT_EQ(r.memcard_dir, root / "cards");
    EXPECT_EQ(r.disc_speed, "2x");
    EXPECT_EQ(r.instant_max_per_frame, 16u);
    // Guards the indexing below, and also shows that the single table and the array of tables feed
    // one list.
    ASSERT_EQ(r.warm_cd_routes.size(), 2u);
    EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 900); // the deprecated single table comes first
    EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32);
    EXPECT_EQ(r.warm_cd_routes[1].arm_lba, 1000);
    EXPECT_EQ(r.warm_cd_routes[1].lbas, (std::vector<std::int32_t>{1001, 1002, 1003}));
    EXPECT_EQ(r.warm_cd_routes[1].instant_max_per_frame, 64);
    EXPECT_TRUE(r.fast_boot);
    EXPECT_FALSE(r.openbios);
    EXPECT_FALSE(r.bios_hle);
    EXPECT_TRUE(r.bios_hle_keep_intro);
    EXPECT_TRUE(r.hide_hidden_mod_features);
    EXPECT_FALSE(r.hle_scheduler);
    EXPECT_TRUE(r.overlay_cache);
    EXPECT_TRUE(r.overlay_capture_history);
    // Kept as the plain text of the key, in contrast to memcard_dir, which comes back joined with
    // the root.
    EXPECT_EQ(r.overlay_capture_persist_dir, "captures");
    EXPECT_TRUE(r.turbo_loads && r.has_turbo_loads);
    // An explicit false still sets the has_ flag. Code reading the record can so tell "switched
    // off by the game" from "not mentioned", which the value alone cannot show.
    EXPECT_TRUE(!r.offer_turbo_loads && r.has_offer_turbo_loads);
    EXPECT_TRUE(r.turbo_audio_sink);
    EXPECT_TRUE(r.idle_skip_store_counters);
    EXPECT_EQ(r.idle_skip_store_counter_sites, (u32s{0x80050000u}));
    EXPECT_TRUE(r.idle_skip);
    EXPECT_TRUE(r.has_overlay_autocompile_cmd);
    // The placeholders in braces stay in the string untouched; loading the config does not expand
    // them.
    EXPECT_EQ(r.overlay_autocompile_cmd, "cc -O2 -c {src} -o {obj}");
    EXPECT_TRUE(r.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(r.overlay_autocompile_cmd_tcc, "tcc -c {src}");
    EXPECT_EQ(r.overlay_backend, "native");
    EXPECT_EQ(r.overlay_region_floor, 98304u);
    EXPECT_EQ(r.overlay_native_block, (u32s{0x80060000u, 0x80060100u}));
    EXPECT_TRUE(r.has_wendrath_timing);
    EXPECT_EQ(r.timing_mode, "tight");
    EXPECT_EQ(r.timing_extra_early, 2);
    EXPECT_EQ(r.timing_extra_late, 3);
    EXPECT_EQ(r.guest_cycle_scale, 2u);
    EXPECT_TRUE(r.guest_cycle_scale_gated);
    EXPECT_TRUE(r.guest_cycle_scale_batch);
    ASSERT_EQ(r.guest_cycle_scale_gate.size(), 1u);
    EXPECT_EQ(r.guest_cycle_scale_gate[0].addr, 0x800F1000u);
    EXPECT_EQ(r.guest_cycle_scale_gate[0].size, 2u);
    EXPECT_EQ(r.guest_cycle_scale_gate[0].mask, 0xFFu);
    EXPECT_EQ(r.guest_cycle_scale_gate[0].value, 3u);

    EXPECT_EQ(r.supersampling, 2);
    EXPECT_EQ(r.depth24_trailing_margin, 16);
    EXPECT_EQ(r.internal_resolution, 1080);
    EXPECT_TRUE(r.dynamic_resolution);
    EXPECT_EQ(r.dynamic_resolution_min, 540);
    EXPECT_EQ(r.resolution_reference_lines, 480);
    EXPECT_EQ(r.window_width, 1280);
    EXPECT_FALSE(r.antialiasing);
    EXPECT_EQ(r.antialiasing_mode, 2);
    EXPECT_FLOAT_EQ(r.bloom, 0.75f);
    // The shader path follows the same rule as the other project files and is joined with the
    // root.
    EXPECT_EQ(r.post_shader, root / "shaders/crt.glsl");
    EXPECT_EQ(r.supersample_milli, 1500);
    EXPECT_EQ(r.texture_filtering, 3);
    EXPECT_EQ(r.fmv_filter, 3);
    EXPECT_EQ(r.renderer, 2);
    EXPECT_TRUE(r.offer_vulkan);
    EXPECT_TRUE(r.geometry_correction);
    EXPECT_TRUE(r.perspective_texturing);
    EXPECT_TRUE(r.pgxp_cpu_mode);
    EXPECT_TRUE(r.has_pgxp_tolerance);
    EXPECT_DOUBLE_EQ(r.pgxp_tolerance, 1.25);
    EXPECT_TRUE(r.has_pgxp_position_fallback);
    EXPECT_FALSE(r.pgxp_position_fallback);
    EXPECT_TRUE(r.pgxp_preserve_projection);
    EXPECT_TRUE(r.fmv_chroma_smoothing);
    EXPECT_EQ(r.texture_lod, 1);
    EXPECT_EQ(r.anisotropic_filtering, 8);
    EXPECT_FALSE(r.accurate_blending);
    EXPECT_EQ(r.dithering, 2);
    EXPECT_TRUE(r.pgxp_depth_buffer);
    EXPECT_TRUE(r.pgxp_color_correction);
    EXPECT_DOUBLE_EQ(r.pgxp_depth_threshold, 1024.0);
    EXPECT_EQ(r.pgxp_seam, 2);
    EXPECT_TRUE(r.pgxp_mod_only);
    EXPECT_EQ(r.crt_filter, 3);
    EXPECT_TRUE(r.scanlines);
    EXPECT_DOUBLE_EQ(r.scanline_strength, 0.25);
    EXPECT_TRUE(r.auto_skip_fmv);
    EXPECT_FALSE(r.offer_skip_fmv);
    EXPECT_EQ(r.fmv_skip_total_table, -5);
    EXPECT_EQ(r.fmv_skip_movie_id, 1);
    EXPECT_EQ(r.fmv_skip_end_total, 7);
    EXPECT_TRUE(r.fmv_skip_no_xa);
    EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600);
    EXPECT_FALSE(r.low_latency_input);
    EXPECT_TRUE(r.texture_window_batching);
    EXPECT_TRUE(r.render_thread);
    EXPECT_TRUE(r.present_thread);
    EXPECT_TRUE(r.frame_generation);
    EXPECT_EQ(r.frame_generation_method, 1);
    EXPECT_EQ(r.vsync, -1);
    EXPECT_TRUE(r.frame_interpolation);
    EXPECT_EQ(r.frame_interpolation_fps, 120);
    EXPECT_FALSE(r.offer_frame_interpolation);
    EXPECT_EQ(r.aspect_num, 16);
    EXPECT_EQ(r.aspect_den, 9);
    EXPECT_EQ(r.buffer_ms, 90);
    EXPECT_TRUE(r.spu_hq);
    EXPECT_TRUE(r.has_pad_mode);
    EXPECT_EQ(r.pad_mode[0], 1); // p1_mode Analog after default_mode digital
    EXPECT_EQ(r.pad_mode[1], 1); // p2_mode joystick falls back to analog
    EXPECT_TRUE(r.has_pad_device[0]);
    EXPECT_EQ(r.pad_device[0], "jogcon");
    // The device flag is kept per pad, so naming a device for the first must not mark the second
    // as set.
    EXPECT_FALSE(r.has_pad_device[1]);
    EXPECT_TRUE(r.lock_mode);
    EXPECT_TRUE(r.lock_device);
    EXPECT_TRUE(r.has_deadzone);
    EXPECT_EQ(r.deadzone, 1000);
    EXPECT_TRUE(r.has_multitap_port);
    EXPECT_EQ(r.multitap_port, 2);
    // The same pattern as with the turbo options: the key is present and its value is false, so
    // flag and value differ.
    EXPECT_TRUE(r.has_multitap);
    EXPECT_FALSE(r.multitap);
    EXPECT_TRUE(r.has_multitap_analog);
    EXPECT_FALSE(r.multitap_analog);
    EXPECT_TRUE(r.legacy_pad_config);
    EXPECT_EQ(r.direct_shortcut, "fast_forward_toggle");
    EXPECT_EQ(r.direct_shortcut_button, "rightstick");
    EXPECT_TRUE(r.experimental_jogcon_force_feedback);
    EXPECT_TRUE(r.experimental_jogcon_force_feedback_invert);
    EXPECT_TRUE(r.has_anti_deadzone);
    EXPECT_EQ(r.anti_deadzone, 2000);

    // Presets come out low before ultra whatever the file order; each differs only in its keys.
    ASSERT_EQ(c.quality_presets.size(), 2u);
    // Taken by position, so this also depends on the fixed order of the preset list. The ASSERT
    // above keeps the index valid.
    const QualityPreset &low = c.quality_presets[0];
    EXPECT_EQ(low.name, "low");
    // Lists just the keys the preset itself sets; the inherited values checked below do not appear
    // in it.
    EXPECT_EQ(low.keys, (std::vector<std::string>{"render_thread", "texture_filtering", "bloom"}));
    EXPECT_FALSE(low.config.render_thread);
    // The base record has 3 here, so the preset's 0 proves that an override reaches the copy.
    EXPECT_EQ(low.config.texture_filtering, 0);
    EXPECT_FLOAT_EQ(low.config.bloom, 0.0f);
    // Not among the preset's keys, so this is the value of the base [runtime] settings, as is the
    // debug port below.
    EXPECT_EQ(low.config.supersample_milli, 1500);
    EXPECT_EQ(low.config.debug_port, 4400);
    const QualityPreset &ultra = c.quality_presets[1];
    EXPECT_EQ(ultra.name, "ultra");
    EXPECT_EQ(ultra.keys, (std::vector<std::string>{"supersample", "pgxp_seam"}));
    EXPECT_EQ(ultra.config.supersample_milli, 4000);
    EXPECT_EQ(ultra.config.pgxp_seam, 1);
    // Low turns this off, yet ultra still has the base value: each preset starts from the base
    // settings, not from the preset before it.
    EXPECT_TRUE(ultra.config.render_thread);
    // Two routes as in the base record, not four: building a preset must not append the routes a
    // second time.
    EXPECT_EQ(ultra.config.warm_cd_routes.size(), 2u);
}

TEST(GameConfig, RelativePathResolvedAgainstCurrentFolder)
{
    Project p;
    p.write(kGame + kRecompiler);
    // Declared after p and so undone first: the old current folder is restored before the scratch
    // folder is deleted.
    CurrentDir cd(p.root());
    const GameConfig c = load_game_config("game.toml");
    EXPECT_EQ(c.config_path, p.root() / "game.toml");
    EXPECT_TRUE(host_path_is_absolute(c.config_path));
    // The message shows the absolute path although a relative one was passed in, so the path is
    // completed before the file is looked for.
    EXPECT_EQ(config_error([] { load_game_config("missing.toml"); }),
              "game config not found: " + (p.root() / "missing.toml").string());
}

TEST(GameConfig, ProgramTableStandsInForGame)
{
    Project p;
    std::string program = kGame;
    // Replaces the six characters of "[game]" at the start of the text, leaving the keys below it
    // the same.
    program.replace(0, 6, "[program]");
    const GameConfig only_program = p.load(program + kRecompiler);
    EXPECT_EQ(only_program.name, "G");
    EXPECT_EQ(only_program.load_address, 0x80010000u);
    // With both tables present [game] is the one used: the name stays G although [program] gives
    // P.
    const GameConfig both = p.load(kGame + "[program]\nname = 'P'\n" + kRecompiler);
    EXPECT_EQ(both.name, "G");
}

TEST(GameConfig, GameKeyRules)
{
    Project p;
    const std::string keys4 = "load_address = '80010000'\nentry_pc = '80010000'\ntext_size = '1000'\n"
                              "stack_base = '801FFFF0'\n";
    // exe wins over rom; rom alone is used; all four layout keys mean no EXE is opened.
    EXPECT_EQ(p.load("[game]\nname = 'x'\nexe = 'a.exe'\nrom = 'b.bin'\n" + keys4 + kRecompiler).exe, p.root() / "a.exe");
    // The stem comes from the last path component only, so the folder sub is dropped, and the
    // suffix is matched in any case.
    const GameConfig rom = p.load("[game]\nname = 'x'\nrom = 'sub/b.Bin'\n" + keys4 + kRecompiler);
    EXPECT_EQ(rom.exe, p.root() / "sub/b.Bin");
    EXPECT_EQ(rom.recompiler_out_stem, "b");
    // A suffix other than .bin or .exe remains part of the stem.
    EXPECT_EQ(p.load("[game]\nname = 'x'\nexe = 'main.elf'\n" + keys4 + kRecompiler).recompiler_out_stem, "main.elf");
    // disc gives a one-element list only when discs is absent.
    EXPECT_EQ(p.load(kGame + "disc = 'one.cue'\n" + kRecompiler).discs, (std::vector<fs::path>{p.root() / "one.cue"}));
    // The number is cut to its low 32 bits: 4294967298 is 2^32 + 2, which leaves 2.
    EXPECT_EQ(p.load(kGame + "players = 4294967298\n" + kRecompiler).players, 2);
}

TEST(GameConfig, NetplayDefaultsAndCase)
{
    Project p;
    const GameConfig only = p.load(kGame + "[netplay]\ncontent_negotiation = true\n" + kRecompiler);
    EXPECT_TRUE(only.netplay_content_negotiation);
    EXPECT_FALSE(only.netplay_require_cue);
    EXPECT_EQ(only.netplay_local_viewport, "");
    EXPECT_TRUE(only.netplay_local_viewport_width_sites.empty());
    // An empty string counts as not set. Any other text except vertical_split, compared without
    // regard to case, is an error.
    EXPECT_EQ(p.load(kGame + "[netplay]\nlocal_viewport = ''\n" + kRecompiler).netplay_local_viewport, "");
    // Mixed case is accepted and the stored value is lower case, so later comparisons can use a
    // single spelling.
    const GameConfig native = p.load(kGame + "[netplay]\nlocal_viewport = 'VERTICAL_SPLIT'\n"
                                             "local_viewport_aspect = '21:9'\nlocal_viewport_renderer = 'Native_Wide'\n" +
                                     kRecompiler);
    EXPECT_EQ(native.netplay_local_viewport_aspect, "21:9");
    EXPECT_EQ(native.netplay_local_viewport_renderer, "native_wide");
    // Sixteen width sites with the projection renderer are accepted.
    std::string sites = "[";
    // The decimal digits are read back as hex: i = 15 gives the text 80010150, thus 0x80010150.
    // The step of ten in decimal becomes 0x10 in hex, which keeps all sixteen addresses distinct
    // and aligned.
    for (int i = 0; i < 16; ++i)
        sites += (i ? ", '" : "'") + std::to_string(80010000 + i * 10) + "'"; // hex text, word-aligned
    // Sixteen is the largest count allowed. The Messages test has the matching row with seventeen.
    EXPECT_EQ(p.load(kGame + "[netplay]\nlocal_viewport = 'vertical_split'\nlocal_viewport_renderer = 'projection'\n"
                             "local_viewport_width_sites = " +
                     sites + "]\n" + kRecompiler)
                  .netplay_local_viewport_width_sites.size(),
              16u);
}

TEST(GameConfig, RecompilerRules)
{
    Project p;
    const GameConfig batch = p.load(kGame + kRecompiler + "hot_funcs = ['A0', 'B0']\nload_charge_batch = true\n");
    // With batching on and no list of its own, the batch list is filled from hot_funcs in the same
    // order.
    EXPECT_EQ(batch.recompiler_load_charge_batch_funcs, (u32s{0xA0, 0xB0}));
    // An empty list is treated like a missing one and does not mean "batch nothing": hot_funcs is
    // still taken over.
    const GameConfig empty_list =
        p.load(kGame + kRecompiler + "hot_funcs = ['A0']\nload_charge_batch = true\nload_charge_batch_funcs = []\n");
    EXPECT_EQ(empty_list.recompiler_load_charge_batch_funcs, (u32s{0xA0}));
    const GameConfig no_batch = p.load(kGame + kRecompiler + "hot_funcs = ['A0', 'B0']\n");
    // Hot functions alone do not fill the batch list; the switch has to be on.
    EXPECT_TRUE(no_batch.recompiler_load_charge_batch_funcs.empty());
    // Duplicate mod instruction sites are allowed.
    EXPECT_EQ(p.load(kGame + kRecompiler + "mod_instruction_sites = ['80010000', '80010000']\n")
                  .recompiler_mod_instruction_sites.size(),
              2u);
    // Without the five addresses the event-horizon keys are not read.
    const GameConfig vq = p.load(kGame + kRecompiler + "[load_accel.vsync_query]\nevent_horizon_sites = ['zz']\n");
    EXPECT_TRUE(vq.vsync_query_event_horizon_sites.empty());
    // A [load_accel] table without the vsync_query part is accepted and leaves the address at
    // zero.
    EXPECT_EQ(p.load(kGame + kRecompiler + "[load_accel]\nother = 1\n").vsync_query_func, 0u);
}

// Holds one text per failing check, with its complete message. Address rules show up at their
// edges: 80800000 is the first address past main RAM, 80010002 is not a multiple of four, and
// 80010000 and 00010000 are duplicates because they name the same physical word.
TEST(GameConfig, Messages)
{
    // Opens [netplay] after a valid [game], so rows can append their keys directly. No
    // [recompiler] follows, which works because the netplay checks come earlier in the load.
    const std::string np = kGame + "[netplay]\n";
    // Adds the valid viewport that other keys depend on. Rows built on np alone test the "requires
    // local_viewport" messages, and rows built on vp get past them.
    const std::string vp = np + "local_viewport = 'vertical_split'\n";
    // A valid patch on its own. Joined twice it has both id and address in common, and the id is
    // what gets reported. The row with the A0012340 address uses another id, so that the clash of
    // physical addresses (0x00012340) is reached.
    const std::string patch = "[[recompiler.patch]]\nid = 'a'\naddress = '80012340'\nexpected = '0'\nreplacement = '0'\n";
    // All five addresses are set, since the event-horizon lists are read only then and their hex
    // errors could not appear otherwise.
    const std::string vq5 = "[load_accel.vsync_query]\nfunc = '1'\ncounter_addr = '2'\ngpustat_ptr_addr = '3'\n"
                            "timer1_ptr_addr = '4'\ntimer1_cache_addr = '5'\n";
    // Some rows break two rules to fix which check runs first: the patch with an empty id also has
    // a misaligned address, and the id message is the one expected. A {} marks messages that show
    // the full path; others name plain game.toml or no file at all.
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"[other]\nx = 1\n", "{}: missing [game] (or [program]) block"},
        {"[game]\nname = 'x'\n", "{}: [game] missing 'exe' or 'rom' field"},
        {"[game]\nname = 'x'\nexe = 'none.exe'\nentry_pc = '80010000'\ntext_size = '1000'\nstack_base = '0'\n",
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = 'x'\nexe = 'none.exe'\nload_address = '80010000'\n",
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = 'x'\nexe = 'e'\nload_address = 'xyz'\nentry_pc = '0'\ntext_size = '0'\nstack_base = '0'\n",
         "config field 'game.load_address': expected hex string, got 'xyz' (no hex digits)"},
        {"[game]\nname = 'x'\nexe = 'e'\nload_address = '0'\nentry_pc = 'q'\ntext_size = '0'\nstack_base = '0'\n",
         "config field 'game.entry_pc': expected hex string, got 'q' (no hex digits)"},
        {"[game]\nname = 'x'\nexe = 'e'\nload_address = '0'\nentry_pc = '0'\ntext_size = '100000000'\nstack_base = '0'\n",
         "config field 'game.text_size': expected hex string, got '100000000' (out of 32-bit range)"},
        {"[game]\nname = 'x'\nexe = 'e'\nload_address = '0'\nentry_pc = '0'\ntext_size = '0'\nstack_base = ''\n",
         "config field 'game.stack_base': expected hex string, got '' (no hex digits)"},
        {kGame + "disc_crc = 'zz'\n", "config field 'game.disc_crc': expected hex string, got 'zz' (no hex digits)"},
        {np + "local_viewport = 'Horizontal'\n", "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {vp + "local_viewport_aspect = '4:3'\n",
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
        {np + "local_viewport_aspect = 'fixed'\n", "[netplay] local_viewport_aspect requires local_viewport"},
        {vp + "local_viewport_renderer = ''\n",
         "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
        {np + "local_viewport_renderer = 'projection'\n", "[netplay] local_viewport_renderer requires local_viewport"},
        {vp + "local_viewport_width_sites = ['80010000']\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {vp + "local_viewport_renderer = 'native_wide'\nlocal_viewport_width_sites = ['80010000']\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {vp + "local_viewport_renderer = 'projection'\nlocal_viewport_width_sites = ['0','4','8','c','10','14','18','1c',"
              "'20','24','28','2c','30','34','38','3c','40']\n",
         "[netplay] local_viewport_width_sites supports at most 16 sites"},
        {vp + "local_viewport_renderer = 'projection'\nlocal_viewport_width_sites = ['80800000']\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {vp + "local_viewport_renderer = 'projection'\nlocal_viewport_width_sites = ['80010002']\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {vp + "local_viewport_renderer = 'projection'\nlocal_viewport_width_sites = ['80010000', '00010000']\n",
         "[netplay] duplicate local_viewport_width_sites address"},
        {vp + "local_viewport_width_sites = ['zz']\n",
         "config field 'netplay.local_viewport_width_sites': expected hex string, got 'zz' (no hex digits)"},
        {vp + "local_viewport_state_addr = '80010000'\n",
         "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        {vp + "local_viewport_state_values = ['1']\n",
         "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        {np + "local_viewport_state_addr = '80010000'\nlocal_viewport_state_values = ['1']\n",
         "[netplay] local_viewport_state_addr requires local_viewport"},
        {vp + "local_viewport_state_addr = '80010000'\nlocal_viewport_state_values = []\n",
         "[netplay] local_viewport_state_values must not be empty"},
        {vp + "local_viewport_state_addr = 'g'\nlocal_viewport_state_values = ['1']\n",
         "config field 'netplay.local_viewport_state_addr': expected hex string, got 'g' (no hex digits)"},
        {vp + "local_viewport_state_addr = '0'\nlocal_viewport_state_values = ['1', 'h']\n",
         "config field 'netplay.local_viewport_state_values': expected hex string, got 'h' (no hex digits)"},
        {kGame, "{}: missing [recompiler] block"},
        {kGame + "[recompiler]\nstrict = true\n", "{}: [recompiler] missing 'seeds' field"},
        {kGame + kRecompiler + "discovery = 'Reachable'\n", "{}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {kGame + kRecompiler + "[[recompiler.patch]]\nid = ''\naddress = '80012342'\nexpected = '0'\nreplacement = '0'\n",
         "recompiler.patch.id must not be empty"},
        {kGame + kRecompiler + "[[recompiler.patch]]\nid = 'p'\naddress = '80012342'\nexpected = '0'\nreplacement = '0'\n",
         "{}: recompiler patch 'p' address 0x80012342 is not instruction-aligned"},
        {kGame + kRecompiler + patch + patch, "{}: duplicate [[recompiler.patch]] id 'a'"},
        {kGame + kRecompiler + patch + "[[recompiler.patch]]\nid = 'b'\naddress = 'A0012340'\nexpected = '0'\nreplacement = '0'\n",
         "{}: duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one site)"},
        {kGame + kRecompiler + "[[recompiler.patch]]\nid = 'p'\naddress = 'x'\nexpected = '0'\nreplacement = '0'\n",
         "config field 'recompiler.patch.address': expected hex string, got 'x' (no hex digits)"},
        {kGame + kRecompiler + "[[recompiler.patch]]\nid = 'p'\naddress = '0'\nexpected = 'x'\nreplacement = '0'\n",
         "config field 'recompiler.patch.expected': expected hex string, got 'x' (no hex digits)"},
        {kGame + kRecompiler + "[[recompiler.patch]]\nid = 'p'\naddress = '0'\nexpected = '0'\nreplacement = 'x'\n",
         "config field 'recompiler.patch.replacement': expected hex string, got 'x' (no hex digits)"},
        {kGame + kRecompiler + "mod_instruction_sites = ['80800000']\n", "mod instruction site must be aligned main RAM"},
        {kGame + kRecompiler + "mod_instruction_sites = ['C0000000']\n", "mod instruction site must be aligned main RAM"},
        {kGame + kRecompiler + "mod_instruction_sites = ['80010002']\n", "mod instruction site must be aligned main RAM"},
        {kGame + kRecompiler + "mod_instruction_sites = ['y']\n",
         "config field 'recompiler.mod_instruction_sites': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "mod_function_entry_funcs = ['y']\n",
         "config field 'recompiler.mod_function_entry_funcs': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "hot_funcs = ['y']\n",
         "config field 'recompiler.hot_funcs': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "load_charge_batch_funcs = ['y']\n",
         "config field 'recompiler.load_charge_batch_funcs': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "[data_shards]\nfuncs = ['y']\n",
         "config field 'data_shards.funcs': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "[load_accel.vsync_query]\nfunc = '80010000'\n",
         "{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
         "must be set together"},
        {kGame + kRecompiler + "[load_accel.vsync_query]\nfunc = 'y'\ncounter_addr = '2'\ngpustat_ptr_addr = '3'\n"
                               "timer1_ptr_addr = '4'\ntimer1_cache_addr = '5'\n",
         "config field 'load_accel.vsync_query.func': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + "[load_accel.vsync_query]\nfunc = '1'\ncounter_addr = '2'\ngpustat_ptr_addr = '3'\n"
                               "timer1_ptr_addr = '4'\ntimer1_cache_addr = 'y'\n",
         "config field 'load_accel.vsync_query.timer1_cache_addr': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + vq5 + "event_horizon_sites = ['y']\n",
         "config field 'load_accel.vsync_query.event_horizon_sites': expected hex string, got 'y' (no hex digits)"},
        {kGame + kRecompiler + vq5 + "event_horizon_extra_sites = ['y']\n",
         "config field 'load_accel.vsync_query.event_horizon_extra_sites': expected hex string, got 'y' (no hex digits)"},
    };
    // Shared by all rows, because each one overwrites game.toml and no state is carried over from
    // the load before.
    Project p;
    // A row that loads without trouble gives "<no error>" and fails the comparison, and the
    // streamed text shows which row it was.
    for (const Row &r : rows)
        EXPECT_EQ(p.error(r.text), r.message) << r.text;
}

// Each row drops the fault found first in the row before, so that the next one comes to light. The
// order thus fixed is netplay, discovery, patches, instruction sites, vsync_query, widescreen,
// runtime, draw distance and quality presets. Moving a stage of the loader changes which message a
// user sees and breaks a row here.
TEST(GameConfig, FirstFailingCheckInLoadOrderWins)
{
    const std::string bad_netplay = "[netplay]\nlocal_viewport = 'x'\n";
    // Carries its own table header and seeds, so it takes the place of kRecompiler in a row and
    // must not be combined with it, as TOML forbids defining a table twice.
    const std::string bad_recompiler = "[recompiler]\nseeds = 's'\ndiscovery = 'none'\n";
    const std::string bad_patch =
        "[[recompiler.patch]]\nid = ''\naddress = '0'\nexpected = '0'\nreplacement = '0'\n";
    // A bare key without a header, so it must come straight after kRecompiler. Placed after
    // bad_patch it would end up inside the patch entry.
    const std::string bad_site = "mod_instruction_sites = ['1']\n";
    // One address out of the five, which is enough to trigger the "must be set together" check.
    const std::string bad_vsync = "[load_accel.vsync_query]\nfunc = '1'\n";
    const std::string bad_widescreen = "[widescreen]\nauto_ui_anchor = 'middle'\n";
    const std::string bad_runtime = "[runtime]\ndebug_port = -1\n";
    const std::string bad_draw = "[[draw_distance.clamp]]\naddress = '80040002'\nexpected = '0'\nreg = 1\nmax = 0\n";
    const std::string bad_quality = "[quality.custom]\nbloom = 1.0\n";
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        // The file order of the tables does not matter; the load order does.
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + bad_vsync + bad_recompiler + bad_netplay + kGame,
         "[netplay] local_viewport must be \"vertical_split\", got 'x'"},
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + bad_vsync + bad_recompiler + kGame,
         "{}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + bad_vsync + kGame + kRecompiler + bad_site + bad_patch,
         "recompiler.patch.id must not be empty"},
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + bad_vsync + kGame + kRecompiler + bad_site,
         "mod instruction site must be aligned main RAM"},
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + bad_vsync + kGame + kRecompiler,
         "{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
         "must be set together"},
        {bad_quality + bad_draw + bad_runtime + bad_widescreen + kGame + kRecompiler,
         "{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"middle\""},
        {bad_quality + bad_draw + bad_runtime + kGame + kRecompiler, "[runtime] debug_port out of range (0..65535): -1"},
        {bad_quality + bad_draw + kGame + kRecompiler, "{}: draw-distance clamp address 0x80040002 is not instruction-aligned"},
        {bad_quality + kGame + kRecompiler, "{}: [quality.custom] is not a preset (low, medium, high, ultra)"},
    };
    // One project is enough, since each row replaces the file.
    Project p;
    for (const Row &r : rows)
        EXPECT_EQ(p.error(r.text), r.message) << r.text;
}

// Covers errors raised by the TOML library itself, such as a missing key or a value of the wrong
// type. Only a fragment is compared, because the library surrounds it with text of its own.
TEST(GameConfig, LibraryErrorsPassThrough)
{
    Project p;
    struct Row {
        std::string text;
        const char *fragment;
    } rows[] = {
        {"[game]\nexe = 'a'\n", "key \"name\" not found"},
        {"[game]\nname = 'x'\nexe = 'e'\nload_address = 0x80010000\nentry_pc = '0'\ntext_size = '0'\nstack_base = '0'\n",
         "bad_cast to string"},
        {kGame + "[recompiler]\nseeds = 's'\n[[recompiler.patch]]\nid = 'a'\naddress = '0'\nexpected = '0'\n",
         "key \"replacement\" not found"},
        {kGame + kRecompiler + "[video]\noffer_vulkan = 'yes'\n", "bad_cast to boolean"},
    };
    for (const Row &r : rows) {
        const std::string msg = p.error(r.text);
        // Prints both the text and the whole message, as a failed search for a fragment would
        // otherwise say little.
        EXPECT_NE(msg.find(r.fragment), std::string::npos) << r.text << " -> " << msg;
    }
}

TEST(GameConfig, UnreadableOrHostileFilesGetAnError)
{
    Project p;
    // A folder with the name of a config file exists but cannot be read as one, so it gets past
    // the "not found" check and fails on opening.
    fs::create_directories(p.root() / "folder.toml");
    const std::string folder = (p.root() / "folder.toml").string();
    EXPECT_EQ(config_error([&] { load_game_config(folder); }), "toml::parse: file open error -> " + folder);

    const fs::path syntax = p.write("[game]\nname = \n", "syntax.toml");
    const std::string msg = config_error([&] { load_game_config(syntax); });
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix. What follows comes from the library and is left open.
    EXPECT_EQ(msg.rfind("TOML syntax error in " + syntax.string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("syntax.toml"), std::string::npos);

    // toml11 recurses once per nesting level; a crafted file must not exhaust the stack.
    const fs::path deep = p.write("a = " + std::string(200000, '[') + std::string(200000, ']') + "\n", "deep.toml");
    const std::string too_deep = ": tables, arrays and dotted keys nest deeper than 64 levels";
    EXPECT_EQ(config_error([&] { load_game_config(deep); }), "TOML syntax error in " + deep.string() + too_deep);
    // One a plus 100,000 further parts. A dotted key opens a table for each part, so it nests as
    // deeply as brackets do without containing any.
    std::string dotted = "a";
    for (int i = 0; i < 100000; ++i)
        dotted += ".a";
    // The four places where a dotted name can stand: a plain key, a table header, a key in an
    // inline table and an array-of-tables header. Each must be counted, or that form would slip
    // past the limit.
    for (const std::string &text : {dotted + " = 1\n", "[" + dotted + "]\n", "x = { " + dotted + " = 1 }\n",
                                    "[[" + dotted + "]]\n"}) {
        const fs::path file = p.write(text, "dotted.toml");
        EXPECT_EQ(config_error([&] { load_game_config(file); }), "TOML syntax error in " + file.string() + too_deep)
            << text.substr(0, 12);
    }
    // Brackets and dots inside strings, comments and values do not count.
    std::string floats = "f = [";
    // Adds 200 decimal points in a flat array, well over the limit of 64, so counting dots in
    // values as nesting would refuse this file.
    for (int i = 0; i < 200; ++i)
        floats += "1.5, ";
    // Also puts a hundred brackets or dots into a literal string, a multi-line string and a quoted
    // key, more than 64 each time. A guard that took any of them for structure would throw here.
    const GameConfig c = p.load(kGame + kRecompiler + "# [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n"
                                                      "[other]\ns = '" + std::string(100, '[') + "'\nt = \"\"\"" +
                                std::string(100, '{') + "\"\"\"\n\"" + std::string(100, '.') + "\" = 1\n" + floats +
                                "]\nw = { a = 1.25, b.c = 2.5 }\nd = 1979-05-27T07:32:00.999999\n");
    EXPECT_EQ(c.name, "G");
}
