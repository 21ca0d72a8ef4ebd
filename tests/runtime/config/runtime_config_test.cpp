// Tests of parse_runtime_block: defaults, [localization], [runtime] with warm CD routes,
// [wendrath_timing], [timing], and every message of those tables.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "runtime/config/game_config_internal.h"
#include "config_test_util.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

// Parses TOML text as a game's runtime block. Relative directories such as memcard_dir are
// resolved against root, which is why expected paths below start with /proj.
static RuntimeConfig parse_rt(const std::string &text, const fs::path &root = "/proj")
{
    return parse_runtime_block(parse_toml_text(text), root);
}

// Gives the message of the error that parsing throws, for comparison with the expected text.
static std::string rt_error(const std::string &text)
{
    return config_error([&] { parse_rt(text); });
}

// Records what a game gets when its file says nothing. A changed default alters the behaviour of
// games that do not set the key, so it should show up here.
TEST(RuntimeBlock, EmptyDocumentGivesTheDefaults)
{
    const RuntimeConfig rc = parse_rt("");
    // The has_ fields tell a value that was set from a default, which the value alone cannot do.
    EXPECT_FALSE(rc.has_debug_port);
    EXPECT_EQ(rc.language, "en");
    EXPECT_TRUE(rc.languages.empty());
    EXPECT_TRUE(rc.openbios);
    EXPECT_TRUE(rc.bios_hle);
    EXPECT_TRUE(rc.hle_scheduler);
    EXPECT_FALSE(rc.fast_boot);
    EXPECT_FALSE(rc.idle_skip);
    EXPECT_FALSE(rc.overlay_cache);
    EXPECT_FALSE(rc.has_wendrath_timing);
    EXPECT_EQ(rc.timing_mode, "stock");
    EXPECT_EQ(rc.guest_cycle_scale, 1u);
    EXPECT_EQ(rc.supersampling, 1);
    EXPECT_EQ(rc.depth24_trailing_margin, 8);
    EXPECT_EQ(rc.internal_resolution, 0);
    EXPECT_EQ(rc.dynamic_resolution_min, 720);
    EXPECT_EQ(rc.resolution_reference_lines, 240);
    EXPECT_TRUE(rc.antialiasing);
    // In thousandths, so this is a factor of 1.0.
    EXPECT_EQ(rc.supersample_milli, 1000);
    EXPECT_EQ(rc.renderer, 1);
    EXPECT_DOUBLE_EQ(rc.pgxp_tolerance, 0.5);
    EXPECT_TRUE(rc.pgxp_position_fallback);
    EXPECT_EQ(rc.anisotropic_filtering, 1);
    EXPECT_TRUE(rc.accurate_blending);
    EXPECT_EQ(rc.dithering, 1);
    EXPECT_DOUBLE_EQ(rc.pgxp_depth_threshold, 4096.0);
    EXPECT_TRUE(rc.low_latency_input);
    EXPECT_EQ(rc.vsync, 1);
    EXPECT_TRUE(rc.offer_frame_interpolation);
    EXPECT_DOUBLE_EQ(rc.scanline_strength, 0.5);
    EXPECT_TRUE(rc.offer_skip_fmv);
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 4);
    // The default picture shape is 4:3, kept as two numbers.
    EXPECT_EQ(rc.aspect_num, 4);
    EXPECT_EQ(rc.aspect_den, 3);
    EXPECT_EQ(rc.buffer_ms, 180);
    EXPECT_EQ(rc.pad_mode[0], 1);
    EXPECT_EQ(rc.pad_mode[1], 1);
    EXPECT_EQ(rc.multitap_port, 1);
    EXPECT_TRUE(rc.multitap);
    EXPECT_TRUE(rc.multitap_analog);
    // The pad modes above have values although none was given; this flag keeps the two cases
    // apart.
    EXPECT_FALSE(rc.has_pad_mode);
}

// Three keys write the same field and the last one read wins: [localization] language, then its
// default, then [runtime] language. The order in which they are read is therefore part of the
// behaviour.
TEST(RuntimeBlock, LanguageLastReadWins)
{
    EXPECT_EQ(parse_rt("[localization]\nlanguage = 'ja'\ndefault = 'en'\n").language, "en");
    EXPECT_EQ(parse_rt("[localization]\nlanguage = 'ja'\ndefault = 'en'\n[runtime]\nlanguage = 'de'\n").language, "de");
    EXPECT_EQ(parse_rt("[localization]\nlanguage = 'ja'\n").language, "ja");
}

TEST(RuntimeBlock, LanguageOptions)
{
    // Four entries go in and two come out: an entry without a code, or with an empty one, is
    // dropped because it could not be selected. Without a label the code is shown instead, as for
    // 'fr'.
    const RuntimeConfig rc = parse_rt("[localization]\nlanguages = [ {code = 'fr'}, {label = 'Only label'}, "
                                      "{code = '', label = 'Empty'}, {code = 'de', label = 'Deutsch'} ]\n");
    ASSERT_EQ(rc.languages.size(), 2u);
    EXPECT_EQ(rc.languages[0].code, "fr");
    EXPECT_EQ(rc.languages[0].label, "fr");
    EXPECT_EQ(rc.languages[1].code, "de");
    EXPECT_EQ(rc.languages[1].label, "Deutsch");
    // A value that is not an array is ignored, but an array holding something other than tables is
    // an error from the TOML library.
    EXPECT_TRUE(parse_rt("[localization]\nlanguages = 'fr'\n").languages.empty());
    EXPECT_NE(rt_error("[localization]\nlanguages = [1]\n").find("toml::value::as_table()"), std::string::npos);
}

TEST(RuntimeBlock, RuntimeKeysAreStored)
{
    // Sets most values away from their defaults, so that a key that is not read cannot pass
    // unnoticed. The raw string lets the TOML text use double quotes without escapes.
    const RuntimeConfig rc = parse_rt(R"(
[runtime]
debug_port = 65535
window_title = "Title"
controller = "DualShock"
memcard_dir = "cards"
disc_speed = "4x"
instant_max_per_frame = 4096
fast_boot = true
openbios = false
bios_hle = false
bios_hle_keep_intro = true
hide_hidden_mod_features = true
hle_scheduler = false
overlay_cache = true
overlay_capture_history = true
overlay_capture_persist_dir = "captures/sub"
turbo_loads = false
offer_turbo_loads = true
turbo_audio_sink = true
idle_skip_store_counters = true
idle_skip_store_counter_sites = ["80010000", "0x80020004"]
idle_skip = true
overlay_autocompile_cmd = "cc -O2 {src}"
overlay_autocompile_cmd_tcc = ""
overlay_backend = "tcc"
overlay_region_floor = "80010000"
overlay_native_block = ["80100000"]
)");
    EXPECT_TRUE(rc.has_debug_port);
    // The highest accepted port; the next number is refused in Messages.
    EXPECT_EQ(rc.debug_port, 65535);
    EXPECT_TRUE(rc.has_window_title);
    EXPECT_EQ(rc.window_title, "Title");
    // The name is stored in lower case, so later comparisons need not care how it was written.
    EXPECT_EQ(rc.controller, "dualshock");
    // A relative directory is joined to the project root.
    EXPECT_EQ(rc.memcard_dir, fs::path("/proj/cards"));
    EXPECT_EQ(rc.disc_speed, "4x");
    EXPECT_EQ(rc.instant_max_per_frame, 4096u);
    EXPECT_TRUE(rc.fast_boot);
    EXPECT_FALSE(rc.openbios);
    EXPECT_FALSE(rc.bios_hle);
    EXPECT_TRUE(rc.bios_hle_keep_intro);
    EXPECT_TRUE(rc.hide_hidden_mod_features);
    EXPECT_FALSE(rc.hle_scheduler);
    EXPECT_TRUE(rc.overlay_cache);
    EXPECT_TRUE(rc.overlay_capture_history);
    // This path, unlike memcard_dir, stays relative as written; the parser only checks that it
    // does not lead out of the project.
    EXPECT_EQ(rc.overlay_capture_persist_dir, "captures/sub");
    // The key was given with the value false, so the flag is true while the setting is off.
    // Looking at the value alone would lose an explicit "off".
    EXPECT_TRUE(rc.has_turbo_loads);
    EXPECT_FALSE(rc.turbo_loads);
    EXPECT_TRUE(rc.has_offer_turbo_loads);
    EXPECT_TRUE(rc.turbo_audio_sink);
    EXPECT_TRUE(rc.idle_skip_store_counters);
    // Addresses in strings are hexadecimal with or without the 0x prefix.
    EXPECT_EQ(rc.idle_skip_store_counter_sites, (std::vector<std::uint32_t>{0x80010000u, 0x80020004u}));
    EXPECT_TRUE(rc.idle_skip);
    EXPECT_TRUE(rc.has_overlay_autocompile_cmd);
    EXPECT_EQ(rc.overlay_autocompile_cmd, "cc -O2 {src}");
    // An empty command counts as not given, so the flag stays false although the key is in the
    // file.
    EXPECT_FALSE(rc.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(rc.overlay_backend, "tcc");
    EXPECT_TRUE(rc.has_overlay_region_floor);
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    EXPECT_EQ(rc.overlay_native_block, (std::vector<std::uint32_t>{0x80100000u}));
}

// Holds values on or next to a limit that must still be accepted; the matching refusals are in
// Messages.
TEST(RuntimeBlock, AcceptedEdgeValues)
{
    // A row brings its own check, because the rows look at different fields. The functions capture
    // nothing and get the parsed result as an argument.
    struct Row {
        const char *text;
        std::function<bool(const RuntimeConfig &)> check;
    } rows[] = {
        {"[runtime]\ndebug_port = 0", [](const RuntimeConfig &r) { return r.has_debug_port && r.debug_port == 0; }},
        {"[runtime]\ncontroller = 'digital'", [](const RuntimeConfig &r) { return r.controller == "digital"; }},
        {"[runtime]\nmemcard_dir = '/abs/cards'", [](const RuntimeConfig &r) { return r.memcard_dir == "/abs/cards"; }},
        {"[runtime]\ninstant_max_per_frame = 1", [](const RuntimeConfig &r) { return r.instant_max_per_frame == 1; }},
        {"[runtime]\noverlay_capture_persist_dir = ''",
         [](const RuntimeConfig &r) { return r.overlay_capture_persist_dir.empty(); }},
        {"[runtime]\noverlay_capture_persist_dir = '..data/x'",
         [](const RuntimeConfig &r) { return r.overlay_capture_persist_dir == "..data/x"; }},
        {"[runtime]\noverlay_region_floor = 65536",
         [](const RuntimeConfig &r) { return r.overlay_region_floor == 0x10000u; }},
        {"[runtime]\noverlay_region_floor = 'A07FFFFF'",
         [](const RuntimeConfig &r) { return r.overlay_region_floor == 0xA07FFFFFu; }},
        {"[wendrath_timing]\nmode = 'FAST'",
         [](const RuntimeConfig &r) { return r.has_wendrath_timing && r.timing_mode == "fast"; }},
        {"[wendrath_timing]",
         [](const RuntimeConfig &r) { return r.has_wendrath_timing && r.timing_mode == "stock"; }},
        {"[wendrath_timing]\nextra_early = 60\nextra_late = 0",
         [](const RuntimeConfig &r) { return r.timing_extra_early == 60 && r.timing_extra_late == 0; }},
        {"[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gated = true\nguest_cycle_scale_batch = true",
         [](const RuntimeConfig &r) {
             // 64 is the highest scale; 65 is refused.
             return r.guest_cycle_scale == 64 && r.guest_cycle_scale_gated && r.guest_cycle_scale_batch;
         }},
        {"[timing]\nguest_cycle_scale_gate = { addr = 0x80012340, value = 1 }",
         [](const RuntimeConfig &r) {
             // A single table is taken as a list of one. Without size and mask the predicate
             // compares a full 4-byte word with all 32 bits.
             return r.guest_cycle_scale_gate.size() == 1 && r.guest_cycle_scale_gate[0].addr == 0x80012340u &&
                    r.guest_cycle_scale_gate[0].value == 1 && r.guest_cycle_scale_gate[0].size == 4 &&
                    r.guest_cycle_scale_gate[0].mask == 0xFFFFFFFFu;
         }},
        {"[timing]\nguest_cycle_scale_gate = [{ addr = 0x80012342, value = 0, size = 2, mask = 0xFF }, "
         "{ addr = 0x00100001, value = 7, size = 1 }]",
         [](const RuntimeConfig &r) {
             // Alignment depends on the size: an address ending in 2 suits size 2, and the odd
             // address is fine for size 1. Addresses are accepted with the 0x80000000 prefix or
             // without it.
             return r.guest_cycle_scale_gate.size() == 2 && r.guest_cycle_scale_gate[0].size == 2 &&
                    r.guest_cycle_scale_gate[0].mask == 0xFFu && r.guest_cycle_scale_gate[1].addr == 0x00100001u;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // Declared outside the macro, since the parse runs in a scope of its own and the result is
        // needed after it.
        RuntimeConfig rc;
        // A row that throws ends the test here, because there would be no result for its check to
        // look at.
        ASSERT_NO_THROW(rc = parse_rt(r.text));
        EXPECT_TRUE(r.check(rc));
    }
}

// Compares complete messages, including the value that was refused, so changing the wording of an
// error means changing this table.
TEST(RuntimeBlock, Messages)
{
    // Shared by the rows for this key, which differ in how the value is shown: one from a string
    // appears as eight hex digits, one from an integer in decimal. '80800000' fails because
    // without its prefix it is 0x800000, one past the upper limit.
    const std::string floor_msg =
        "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
    // Routes are counted from 0, so the third one is "entry 2"; the old single table has no number
    // in its messages. A route counts as a duplicate by its arm and first LBA alone: [200, 1] and
    // [200] collide. For the gate, 0x80012342 without a size is refused because the default of 4
    // needs a multiple of 4.
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ncontroller = 'Analog'", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\ninstant_max_per_frame = 4097", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
        {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = 5", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = [1]", "[[runtime.warm_cd_routes]] entries must be tables"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
        {"[runtime.warm_cd_route]\nlbas = [1]", "[runtime.warm_cd_route] arm_lba and lbas are required"},
        {"[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]",
         "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2147483648]",
         "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 0",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\n[[runtime.warm_cd_routes]]\narm_lba = 2\nlbas = [2]\n"
         "[[runtime.warm_cd_routes]]\narm_lba = 3\nlbas = [-5]",
         "[[runtime.warm_cd_routes]] entry 2 LBA out of range: -5"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 1]\n[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200]",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 100 / first LBA 200"},
        {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"",
         "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        {"[runtime]\noverlay_capture_persist_dir = 'C:data'", "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = '/data'", "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = '\\data'", "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = 'a/../b'", "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = 'a\\..'", "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_region_floor = '8000'", floor_msg + "0x00008000"},
        {"[runtime]\noverlay_region_floor = '80800000'", floor_msg + "0x80800000"},
        {"[runtime]\noverlay_region_floor = 4294967296", floor_msg + "4294967296"},
        {"[runtime]\noverlay_region_floor = -1", floor_msg + "-1"},
        {"[runtime]\noverlay_region_floor = 'zz'",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (no hex digits)"},
        {"[runtime]\nidle_skip_store_counter_sites = ['1', 'q']",
         "config field 'runtime.idle_skip_store_counter_sites': expected hex string, got 'q' (no hex digits)"},
        {"[runtime]\noverlay_native_block = ['100000000']",
         "config field 'runtime.overlay_native_block': expected hex string, got '100000000' (out of 32-bit range)"},
        {"[wendrath_timing]\nextra_late = 61", "[wendrath_timing] extra_late out of range (0..60): 61"},
        {"[wendrath_timing]\nextra_early = -1", "[wendrath_timing] extra_early out of range (0..60): -1"},
        {"[timing]\nguest_cycle_scale = 0", "[timing] guest_cycle_scale must be 1..64"},
        {"[timing]\nguest_cycle_scale = 65", "[timing] guest_cycle_scale must be 1..64"},
        {"[timing]\nguest_cycle_scale_gate = [{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},"
         "{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=0,value=0}]",
         "[timing] guest_cycle_scale_gate: at most 8 predicates"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80012340, value = 0, size = 3}",
         "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80012342, value = 0}",
         "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x800000, value = 0}",
         "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80012340, value = -1}",
         "[timing] guest_cycle_scale_gate: value must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x100000000, value = 0}",
         "[timing] guest_cycle_scale_gate: addr must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, mask = -2}",
         "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"},
    };
    // The TOML text is printed with a failure, as a message alone would not show which row
    // produced it.
    for (const Row &r : rows)
        EXPECT_EQ(rt_error(r.text), r.message) << r.text;
}

// Values of the wrong type are not caught and reworded: the TOML library's own error reaches the
// caller. Only a fragment is compared, so the rest of the library's text may vary.
TEST(RuntimeBlock, LibraryErrorsPassThrough)
{
    // The rows cover wrong types for single values, a plain value where a table is expected, and a
    // gate without its required addr.
    struct Row {
        const char *text;
        const char *fragment;
    } rows[] = {
        {"[runtime]\ndebug_port = '4370'", "bad_cast to integer"},
        {"[runtime]\nfast_boot = 1", "bad_cast to boolean"},
        {"[runtime]\noverlay_region_floor = 1.5", "toml::value::as_integer()"},
        {"runtime = 3", "toml::value::contains(key)"},
        {"wendrath_timing = 'x'", "toml::value::contains(key)"},
        {"[timing]\nguest_cycle_scale_gate = { value = 1 }", "\"addr\" not found"},
        {"[timing]\nguest_cycle_scale_gate = [1]", "bad_cast to table"},
    };
    for (const Row &r : rows)
        EXPECT_NE(rt_error(r.text).find(r.fragment), std::string::npos) << r.text << " -> " << rt_error(r.text);
}

TEST(RuntimeBlock, WarmRoutesFromBothKeysWithOneWarning)
{
    // The old single table and the new array are used together. Its instant_max_per_frame of 8
    // differs from the default, to show that the value is read from this form too.
    std::string text = "[runtime.warm_cd_route]\narm_lba = 5\nlbas = [6, 7]\ninstant_max_per_frame = 8\n";
    // The arms run from 100 to 115. The first LBA is the same for all of them, so it is the
    // different arms that keep them from being duplicates.
    for (int i = 0; i < 16; ++i)
        text += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(100 + i) + "\nlbas = [200]\n";
    // The warning goes to stderr and not into the result, so it has to be captured around the
    // parse.
    testing::internal::CaptureStderr();
    const RuntimeConfig rc = parse_rt(text);
    const std::string err = testing::internal::GetCapturedStderr();
    // An exact comparison also proves that the sixteen new-style routes add no warning.
    EXPECT_EQ(err, "velmorath: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
    // The limit of 16 applies to the array alone; the route from the old table comes on top and
    // makes 17.
    ASSERT_EQ(rc.warm_cd_routes.size(), 17u);
    // The old table's route is placed first, which moves the array's routes up by one: index 16
    // holds the last arm, 100 + 15 = 115.
    EXPECT_EQ(rc.warm_cd_routes[0].arm_lba, 5);
    EXPECT_EQ(rc.warm_cd_routes[0].lbas, (std::vector<std::int32_t>{6, 7}));
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 8);
    // This route gave no limit of its own, so it has the default.
    EXPECT_EQ(rc.warm_cd_routes[1].instant_max_per_frame, 32);
    EXPECT_EQ(rc.warm_cd_routes[16].arm_lba, 115);
}

// Tests both sides of the two count limits: 64 LBAs pass and 65 fail, and 17 routes fail where the
// test before had 16 in the array.
TEST(RuntimeBlock, WarmRouteLimits)
{
    // The closing bracket is left off, so that the same text can be ended at 64 entries or
    // extended by one more.
    std::string lbas64 = "[0";
    for (int i = 1; i < 64; ++i)
        lbas64 += ", " + std::to_string(i);
    // The arm is the largest 32-bit signed number, which is still accepted, and the list starts
    // with LBA 0, the lowest one.
    EXPECT_EQ(parse_rt("[[runtime.warm_cd_routes]]\narm_lba = 2147483647\nlbas = " + lbas64 + "]\n")
                  .warm_cd_routes[0].lbas.size(),
              64u);
    EXPECT_EQ(rt_error("[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = " + lbas64 + ", 64]\n"),
              "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries");
    std::string routes17;
    // The arms differ, so the number of routes is the one thing wrong with this text and the
    // duplicate check cannot be what refuses it.
    for (int i = 0; i < 17; ++i)
        routes17 += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [1]\n";
    EXPECT_EQ(rt_error(routes17), "[[runtime.warm_cd_routes]] must contain 1..16 routes");
    // Same arm, different first LBA: two routes.
    EXPECT_EQ(parse_rt("[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200]\n"
                       "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [201]\n")
                  .warm_cd_routes.size(),
              2u);
}
