// Widescreen-family readers: a fixture that sets every key loads into the expected records, a
// file without the tables gives the documented defaults, and boundary values that must pass do.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "runtime/config/widescreen_config.h"
#include "widescreen_test_support.h"

using namespace VelmorathV4;
using U32s = std::vector<std::uint32_t>;

namespace {

// The expected values in the WidescreenRich tests mirror this fixture, so a change to the TOML
// file needs the matching change here, and the other way round.
const std::string kRich = std::string(VM_TEST_SOURCE_DIR) + "/fixtures/widescreen_rich.toml";

// Loads the fixture from disk on each call and returns it by value, so the tests share no parsed
// state and can run alone or in any order.
GameConfig load_rich() { return load_game_config(kRich); }

TEST(WidescreenRich, WidescreenKeys) {
    const GameConfig c = load_rich();
    // The first address comes back again as the third entry, and the smaller one stays in the
    // middle: the reader neither sorts this list nor drops repeats.
    EXPECT_EQ(c.widescreen_sprite_tag_funcs, (U32s{0x80081000, 0x80080000, 0x80081000}));
    EXPECT_EQ(c.widescreen_sprite_anchor_addr, 0x800F0000u);
    EXPECT_TRUE(c.widescreen_hud_sprt_squash);
    EXPECT_TRUE(c.widescreen_auto_ui_squash);
    EXPECT_TRUE(c.widescreen_auto_ui_in_place);
    EXPECT_TRUE(c.widescreen_auto_ui_proportional);
    EXPECT_TRUE(c.widescreen_full_2d);
    EXPECT_TRUE(c.widescreen_gte_game_mode);
    EXPECT_TRUE(c.widescreen_precise_nclip);
    EXPECT_EQ(c.widescreen_gameplay_state_addr, 0x800E0000u);
    EXPECT_EQ(c.widescreen_gameplay_state_values, (U32s{3, 7}));
    // The default is true, as AbsentTables checks, so only a false here shows that the key was
    // really read. The same holds for widescreen_offer further down.
    EXPECT_FALSE(c.widescreen_native_wide);
    EXPECT_TRUE(c.widescreen_nw_hud_corners);
    EXPECT_EQ(c.widescreen_nw_left_hud_packet_lo, 0x80100000u);
    EXPECT_EQ(c.widescreen_nw_left_hud_packet_hi, 0x80100010u);
    EXPECT_TRUE(c.widescreen_nw_backdrop);
    EXPECT_TRUE(c.widescreen_clear_reveal);
    EXPECT_TRUE(c.widescreen_nw_flat_backdrop);
    EXPECT_TRUE(c.widescreen_nw_phase_backdrop);
    EXPECT_TRUE(c.widescreen_nw_textured_edges);
    // Lies strictly between 100 and 400, the two non-zero scales that BoundaryValues feeds in as
    // edge cases.
    EXPECT_EQ(c.widescreen_nw_textured_edge_scale, 250);
    EXPECT_TRUE(c.widescreen_nw_full_mirror);
    // ASSERT rather than EXPECT, because indexing a vector shorter than two would be undefined
    // behaviour; the test has to stop here if the count is wrong.
    ASSERT_EQ(c.widescreen_signed_x_bound_sites.size(), 2u);
    EXPECT_EQ(c.widescreen_signed_x_bound_sites[0].address, 0x80012402u); // unaligned is allowed
    EXPECT_EQ(c.widescreen_signed_x_bound_sites[0].expected, 0x3C01FFFFu);
    // This address is lower than the one in entry 0, so the records also stay in file order.
    EXPECT_EQ(c.widescreen_signed_x_bound_sites[1].address, 0x80012400u);
    EXPECT_EQ(c.widescreen_signed_x_bound_sites[1].expected, 0x34010140u);
    EXPECT_FALSE(c.widescreen_offer);
    EXPECT_TRUE(c.widescreen_offer_ultrawide);
    EXPECT_TRUE(c.widescreen_adaptive_view);
}

TEST(WidescreenRich, CullLists) {
    const GameConfig c = load_rich();
    // File order and repeats are kept; only the hash sorts.
    EXPECT_EQ(c.widescreen_cull_bias_sites, (U32s{0x80020010, 0x80020000}));
    EXPECT_EQ(c.widescreen_cull_bias_lower_sites, (U32s{0x80020100}));
    EXPECT_EQ(c.widescreen_cull_range_sites, (U32s{0x80020200, 0x80020204}));
    EXPECT_EQ(c.widescreen_cull_a1_sites, (U32s{0x80020300}));
    EXPECT_EQ(c.widescreen_cull_screen_x_sites, (U32s{0x80020400}));
    // The same address listed twice stays listed twice; nothing merges duplicates at load time.
    EXPECT_EQ(c.widescreen_cull_slti_sites, (U32s{0x80020500, 0x80020500}));
    EXPECT_EQ(c.widescreen_cull_slti_lower_sites, (U32s{0x80020600}));
    EXPECT_EQ(c.widescreen_cull_bltz_sites, (U32s{0x80020700}));
    EXPECT_EQ(c.widescreen_cull_negsub_sites, (U32s{0x80020800}));
    EXPECT_EQ(c.widescreen_cull_vxrange_sites, (U32s{0x80020900}));
    EXPECT_EQ(c.widescreen_cull_depth_sites, (U32s{0x80020A00}));
    EXPECT_EQ(c.widescreen_cull_plane_nx_sites, (U32s{0x80020B00}));
    EXPECT_EQ(c.widescreen_cull_xclip_load_sites, (U32s{0x80020C00}));
    EXPECT_EQ(c.widescreen_cull_nclip_keep_sites, (U32s{0x80020D00}));
    EXPECT_EQ(c.widescreen_cull_nclip_exact_sites, (U32s{0x80020E00}));
    EXPECT_EQ(c.widescreen_cull_branch_keep_sites, (U32s{0x80020F00}));
    EXPECT_EQ(c.widescreen_cull_bgez_sites, (U32s{0x80021000, 0x80021004}));
    EXPECT_EQ(c.widescreen_cull_clip_edge_x_load_sites, (U32s{0x80021100}));
    EXPECT_EQ(c.widescreen_cull_clip_edge_width, 300u);
    EXPECT_EQ(c.widescreen_cull_guard_pixels, 16u);
    EXPECT_EQ(c.widescreen_cull_activation_guard_pixels, 256u);
    // A list in the file replaces the default {320, 321} instead of being appended to it, so a
    // single entry, 384, is left.
    EXPECT_EQ(c.widescreen_cull_screen_w_imms, (U32s{0x180}));
    EXPECT_EQ(c.widescreen_cull_screen_h_imms, (U32s{0xF0, 0xE0}));
    EXPECT_TRUE(c.widescreen_cull_auto_screen_x);
    EXPECT_TRUE(c.widescreen_cull_auto_backdrop);
}

TEST(WidescreenRich, CullRecords) {
    const GameConfig c = load_rich();
    ASSERT_EQ(c.widescreen_cull_masked_reject_sites.size(), 2u);
    // The address keeps its 0xA0 segment bits. Code that compares sites must not assume they were
    // folded to the 0x80 form of the same location.
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[0].address, 0xA0030010u);
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[0].expected, 0x14400003u);
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[0].reject_mask, 0x30u);
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[1].address, 0x80030000u);
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[1].expected, 0x14600005u);
    // A mask with only bit 31 set must survive the trip from text, which fails if the value passes
    // through a signed 32-bit type with a range check.
    EXPECT_EQ(c.widescreen_cull_masked_reject_sites[1].reject_mask, 0x80000000u);

    ASSERT_EQ(c.widescreen_cull_keep_sites.size(), 2u);
    EXPECT_EQ(c.widescreen_cull_keep_sites[0].address, 0x80031000u);
    EXPECT_EQ(c.widescreen_cull_keep_sites[0].expected, 0x0082102Au);
    EXPECT_EQ(c.widescreen_cull_keep_sites[0].result, 1);
    // Not a multiple of four, yet accepted: this reader does not demand instruction alignment for
    // the address.
    EXPECT_EQ(c.widescreen_cull_keep_sites[1].address, 0x80031002u);
    // 0x2C410140 has opcode 0x0B, SLTIU, while entry 0 holds the register form SLT, so the two
    // records cover an immediate and a register compare.
    EXPECT_EQ(c.widescreen_cull_keep_sites[1].expected, 0x2C410140u);
    EXPECT_EQ(c.widescreen_cull_keep_sites[1].result, 0);

    ASSERT_EQ(c.widescreen_cull_scale_sites.size(), 2u);
    EXPECT_EQ(c.widescreen_cull_scale_sites[0].address, 0x80032000u);
    EXPECT_EQ(c.widescreen_cull_scale_sites[0].expected, 0x0082102Bu);
    // The record stores the operand choice as a number, 0 or 1, although the file spells it as
    // text such as "rt", as in the BoundaryValues row for scale.
    EXPECT_EQ(c.widescreen_cull_scale_sites[0].operand, 0u);
    EXPECT_EQ(c.widescreen_cull_scale_sites[0].half_extent, 160);
    EXPECT_EQ(c.widescreen_cull_scale_sites[1].address, 0x80032008u);
    EXPECT_EQ(c.widescreen_cull_scale_sites[1].operand, 1u);
    EXPECT_EQ(c.widescreen_cull_scale_sites[1].half_extent, 1024);

    ASSERT_EQ(c.widescreen_cull_angle_sites.size(), 2u);
    EXPECT_EQ(c.widescreen_cull_angle_sites[0].address, 0x80033000u);
    // Opcode 0x09, ADDIU, with rs 0 and immediate 0x100, so it puts 256 in register 2. The second
    // site uses opcode 0x08, ADDI, also with rs 0, and its immediate is 0x3FF, or 1023.
    EXPECT_EQ(c.widescreen_cull_angle_sites[0].expected, 0x24020100u);
    EXPECT_EQ(c.widescreen_cull_angle_sites[1].address, 0x80033008u);
    EXPECT_EQ(c.widescreen_cull_angle_sites[1].expected, 0x200303FFu);
}

TEST(WidescreenRich, AspectCone) {
    const GameConfig c = load_rich();
    // A reference into c, so c has to stay a named local that outlives the checks below.
    const WidescreenAspectConeConfig &b = c.widescreen_cull_aspect_cone;
    EXPECT_EQ(b.forward_addr, 0x80100002u);
    EXPECT_EQ(b.object_type_offset, 12u);
    EXPECT_EQ(b.object_reg, 4u);
    // The three coordinate registers have different values, and z is 10 while y is 9, so a reader
    // that swapped two of the keys would fail here.
    EXPECT_EQ(b.x_reg, 8u);
    EXPECT_EQ(b.z_reg, 10u);
    EXPECT_EQ(b.y_reg, 9u);
    EXPECT_EQ(b.hysteresis_pixels, 6u);
    EXPECT_EQ(b.queue_reserve, 2u);
    // The three queue arrays are parallel: index i in the addresses, capacities and masks belongs
    // to the same queue. The addresses are two bytes apart, so they need not be word aligned.
    EXPECT_EQ(b.queue_count_addrs, (std::array<std::uint32_t, 3>{0x800D0000, 0x800D0002, 0x800D0004}));
    EXPECT_EQ(b.queue_capacities, (std::array<std::uint32_t, 3>{32, 64, 128}));
    EXPECT_EQ(b.queue_type_masks, (std::array<std::uint32_t, 3>{0x1, 0x6, 0xF0}));

    ASSERT_EQ(c.widescreen_cull_aspect_cone_sites.size(), 2u);
    const WidescreenAspectConeSite &slt = c.widescreen_cull_aspect_cone_sites[0];
    EXPECT_EQ(slt.address, 0x80120010u);
    EXPECT_EQ(slt.expected, 0x0085102Au);
    // The word 0x0085102A is a register SLT and carries no immediate, so 500 cannot be derived
    // from the instruction and has to come from the site's own entry.
    EXPECT_EQ(slt.cosine_threshold, 500);
    // Registers 5, 6, 7 and 11 all differ from the block's 4, 8, 10 and 9, which shows that a
    // site's own values win over the shared ones for each of the four.
    EXPECT_EQ(slt.object_reg, 5u);
    EXPECT_EQ(slt.x_reg, 6u);
    EXPECT_EQ(slt.z_reg, 7u);
    EXPECT_EQ(slt.y_reg, 11u);
    EXPECT_FALSE(slt.queue_guard);
    // The SLTI site takes its threshold from the immediate and its registers from the block.
    const WidescreenAspectConeSite &slti = c.widescreen_cull_aspect_cone_sites[1];
    EXPECT_EQ(slti.address, 0x80120000u);
    EXPECT_EQ(slti.cosine_threshold, 300);
    EXPECT_EQ(slti.object_reg, 4u);
    EXPECT_EQ(slti.x_reg, 8u);
    EXPECT_EQ(slti.z_reg, 10u);
    EXPECT_EQ(slti.y_reg, 9u);
    EXPECT_TRUE(slti.queue_guard);
}

TEST(WidescreenRich, BackgroundBackdropDome) {
    const GameConfig c = load_rich();
    // The seven site addresses run in steps of four and are all different, so a key stored in the
    // wrong member shows up as a mismatch.
    EXPECT_EQ(c.widescreen_bg2d_count_site, 0x80040100u);
    EXPECT_EQ(c.widescreen_bg2d_startcol_site, 0x80040104u);
    EXPECT_EQ(c.widescreen_bg2d_startx_site, 0x80040108u);
    EXPECT_EQ(c.widescreen_bg2d_stream_left_site, 0x8004010Cu);
    EXPECT_EQ(c.widescreen_bg2d_stream_right_site, 0x80040110u);
    EXPECT_EQ(c.widescreen_bg2d_bufbase_site, 0x80040114u);
    EXPECT_EQ(c.widescreen_bg2d_cap_site, 0x80040118u);
    // These base addresses differ from the built-in ones checked in AbsentTables; equal values
    // would let an ignored key pass unnoticed.
    EXPECT_EQ(c.widescreen_bg2d_layer_base, 0x80097000u);
    EXPECT_EQ(c.widescreen_bg2d_ring_base, 0x800A2000u);
    EXPECT_EQ(c.widescreen_bg2d_map_size_addr, 0x800CD000u);
    EXPECT_EQ(c.widescreen_bg2d_layer_stride_addr, 0x8008E000u);
    EXPECT_EQ(c.widescreen_bg2d_ring_cols, 128u);
    EXPECT_EQ(c.widescreen_bg2d_layer_count, 4u);
    EXPECT_EQ(c.widescreen_bg2d_layer_struct_stride, 96u);
    // The largest unsigned 32-bit value. It must load without being rejected or wrapped, so the
    // reader cannot go through a signed 32-bit integer.
    EXPECT_EQ(c.widescreen_bg2d_packet_cap, 4294967295u);
    EXPECT_EQ(c.widescreen_bg2d_init_func, 0x80041000u);
    EXPECT_EQ(c.widescreen_backdrop_x_sites, (U32s{0x80050010, 0x80050000}));
    EXPECT_EQ(c.widescreen_backdrop_unsquash_funcs, (U32s{0x80051000}));
    EXPECT_EQ(c.widescreen_dome_call_sites, (U32s{0x80052000, 0x80052004}));
}

TEST(WidescreenRich, DrawDistanceClamps) {
    const GameConfig c = load_rich();
    ASSERT_EQ(c.draw_distance_clamps.size(), 2u);
    EXPECT_EQ(c.draw_distance_clamps[0].address, 0x80060000u);
    // 0x28A11000 splits into opcode 0x0A (SLTI), rs 5, rt 1 and immediate 0x1000. The reg of 5 is
    // therefore the register the instruction compares, which is the relation InstructionTable
    // spells out.
    EXPECT_EQ(c.draw_distance_clamps[0].expected, 0x28A11000u);
    EXPECT_EQ(c.draw_distance_clamps[0].reg, 5u);
    // max is signed, and both ends of its range load: this is the highest 32-bit value and the
    // next record holds the lowest.
    EXPECT_EQ(c.draw_distance_clamps[0].max, 2147483647);
    EXPECT_EQ(c.draw_distance_clamps[1].address, 0xA0060004u);
    EXPECT_EQ(c.draw_distance_clamps[1].expected, 0x0085102Au);
    EXPECT_EQ(c.draw_distance_clamps[1].reg, 4u);
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating that
    // literal would give a wider type than the member's.
    EXPECT_EQ(c.draw_distance_clamps[1].max, -2147483647 - 1);
}

// A document without any of the tables: every member at its documented default.
TEST(WidescreenDefaults, AbsentTables) {
    // The text has a [game] table only, so the checked values come from the defaults and not from
    // any widescreen or draw_distance key.
    const GameConfig c = wstest::read_tables("[game]\nname = \"x\"\n");
    EXPECT_TRUE(c.widescreen_sprite_tag_funcs.empty());
    EXPECT_EQ(c.widescreen_sprite_anchor_addr, 0u);
    EXPECT_FALSE(c.widescreen_auto_ui_in_place);
    EXPECT_FALSE(c.widescreen_auto_ui_proportional);
    // These two switches default to on, unlike the other flags checked here, so leaving the key
    // out is not the same as writing false.
    EXPECT_TRUE(c.widescreen_native_wide);
    EXPECT_TRUE(c.widescreen_offer);
    EXPECT_FALSE(c.widescreen_offer_ultrawide);
    EXPECT_FALSE(c.widescreen_adaptive_view);
    EXPECT_EQ(c.widescreen_nw_textured_edge_scale, 0);
    EXPECT_TRUE(c.widescreen_signed_x_bound_sites.empty());
    EXPECT_TRUE(c.widescreen_cull_bias_sites.empty());
    EXPECT_TRUE(c.widescreen_cull_masked_reject_sites.empty());
    EXPECT_EQ(c.widescreen_cull_clip_edge_width, 0u);
    // The default is not empty: both 320 and 321 are present, and a configuration that wants
    // neither has to say so with an empty list, as the next test does.
    EXPECT_EQ(c.widescreen_cull_screen_w_imms, (U32s{320, 321}));
    EXPECT_EQ(c.widescreen_cull_screen_h_imms, (U32s{224, 241}));
    EXPECT_FALSE(c.widescreen_cull_auto_screen_x);
    EXPECT_FALSE(c.widescreen_cull_auto_backdrop);
    EXPECT_EQ(c.widescreen_cull_aspect_cone.forward_addr, 0u);
    EXPECT_EQ(c.widescreen_cull_aspect_cone.queue_capacities, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_TRUE(c.widescreen_cull_aspect_cone_sites.empty());
    EXPECT_EQ(c.widescreen_bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.widescreen_bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.widescreen_bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.widescreen_bg2d_layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(c.widescreen_bg2d_ring_cols, 64u);
    EXPECT_EQ(c.widescreen_bg2d_layer_count, 3u);
    EXPECT_EQ(c.widescreen_bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(c.widescreen_bg2d_packet_cap, 1000u);
    EXPECT_EQ(c.widescreen_bg2d_init_func, 0u);
    EXPECT_TRUE(c.widescreen_backdrop_x_sites.empty());
    EXPECT_TRUE(c.widescreen_dome_call_sites.empty());
    EXPECT_TRUE(c.draw_distance_clamps.empty());
}

TEST(WidescreenDefaults, PartialTablesKeepOtherDefaults) {
    // Each table is present but sets one key, which separates "table missing" from "key missing".
    // Defaults must apply per key, not per table.
    const GameConfig c = wstest::read_tables(
        "[widescreen.cull]\nscreen_w_imms = []\n"
        "[widescreen.bg2d]\nlayer_count = 7\n"
        "[draw_distance]\nother = 1\n");
    // [widescreen.cull] creates the parent widescreen table implicitly, with no keys of its own,
    // and the parent's defaults must still hold.
    EXPECT_TRUE(c.widescreen_native_wide);
    EXPECT_TRUE(c.widescreen_cull_screen_w_imms.empty()); // a present empty list replaces the default
    EXPECT_EQ(c.widescreen_cull_screen_h_imms, (U32s{224, 241}));
    EXPECT_EQ(c.widescreen_bg2d_layer_count, 7u);
    EXPECT_EQ(c.widescreen_bg2d_ring_cols, 64u);
    EXPECT_EQ(c.widescreen_bg2d_layer_base, 0x800971F8u);
    // The draw_distance table exists but has no clamp entry; the unrelated key neither fails the
    // load nor produces a record.
    EXPECT_TRUE(c.draw_distance_clamps.empty());
}

// Boundary and shape values that every reader must accept.
TEST(WidescreenAccepts, BoundaryValues) {
    // text is a complete TOML document for one read, and name only labels a failure.
    struct Row {
        const char *name;
        const char *text;
    };
    // Each row is read on its own, so one row cannot hide another's error. Some show what is
    // deliberately not restricted: 3C410000 is a LUI whose rs field is 2 rather than 0, at an odd
    // address, and 2401FEC0 is an ADDIU whose immediate is -320 when read as signed. The address
    // "1" shows that hex text needs neither a prefix nor eight digits. In the last row, 00051080
    // is SLL with rt 5, which agrees with reg = 5.
    const Row rows[] = {
        {"anchor without funcs", "[widescreen]\nsprite_anchor_addr = \"80010000\"\n"},
        {"edge scale 0", "[widescreen]\nnw_textured_edge_scale = 0\n"},
        {"edge scale 100", "[widescreen]\nnw_textured_edge_scale = 100\n"},
        {"edge scale 400", "[widescreen]\nnw_textured_edge_scale = 400\n"},
        {"bound LUI any rs", "[[widescreen.signed_x_bound]]\naddress = \"80012341\"\nexpected = \"3C410000\"\n"},
        {"bound ADDIU", "[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"2401FEC0\"\n"},
        {"masked reject", "[[widescreen.cull.masked_reject]]\naddress = \"80012340\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n"},
        {"keep SLTU", "[[widescreen.cull.keep]]\naddress = \"1\"\nexpected = \"0082102B\"\nresult = 0\n"},
        {"keep SLTI", "[[widescreen.cull.keep]]\naddress = \"1\"\nexpected = \"28410005\"\nresult = 1\n"},
        {"scale half 1", "[[widescreen.cull.scale]]\naddress = \"1\"\nexpected = \"0082102A\"\noperand = \"rt\"\nhalf_extent = 1\n"},
        {"angle ADDI 1", "[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"20020001\"\n"},
        {"clip width 1", "[widescreen.cull]\nclip_edge_width = 1\n"},
        {"clip width 1024", "[widescreen.cull]\nclip_edge_width = 1024\n"},
        {"guard 0 and 256", "[widescreen.cull]\nguard_pixels = 0\nactivation_guard_pixels = 256\n"},
        {"ring cols 1", "[widescreen.bg2d]\nring_cols = 1\n"},
        {"draw distance without clamp", "[draw_distance]\n"},
        {"clamp SLL rt", "[[draw_distance.clamp]]\naddress = \"80012340\"\nexpected = \"00051080\"\nreg = 5\nmax = 0\n"},
    };
    // Success is reported as the literal "<no error>". Comparing strings instead of a flag puts
    // whatever the reader returned into the failure output, and EXPECT lets the remaining rows
    // run.
    for (const Row &r : rows)
        EXPECT_EQ(wstest::read_error(r.text), "<no error>") << r.name;
}

TEST(WidescreenAccepts, ConeSiteOverridesOnlyItsOwnRegister) {
    // The block leaves out hysteresis_pixels and queue_reserve to exercise their defaults, and
    // uses edge values elsewhere: offset 65535, registers 31 and 0, capacities 1 and 32767, and a
    // count address of 0. The first site overrides object_reg alone; the second overrides nothing.
    const GameConfig c = wstest::read_tables(R"(
[widescreen.cull.aspect_cone]
forward_addr = "80100002"
object_type_offset = 65535
object_reg = 31
x_reg = 0
z_reg = 2
y_reg = 3
queue_count_addrs = ["0", "2", "4"]
queue_capacities = [1, 32767, 5]
queue_type_masks = ["1", "2", "4"]
[[widescreen.cull.aspect_cone.sites]]
address = "80120000"
expected = "288103FF"
object_reg = 5
[[widescreen.cull.aspect_cone.sites]]
address = "80120004"
expected = "28810001"
)");
    ASSERT_EQ(c.widescreen_cull_aspect_cone_sites.size(), 2u);
    // The word 288103FF has rs 4, yet object_reg = 5 is accepted, so the object register is
    // independent of the register being compared.
    EXPECT_EQ(c.widescreen_cull_aspect_cone_sites[0].object_reg, 5u);
    // The low 16 bits of 288103FF are 0x03FF, so the threshold is 1023 with no threshold key in
    // the file.
    EXPECT_EQ(c.widescreen_cull_aspect_cone_sites[0].cosine_threshold, 1023);
    // The override of object_reg leaves the site's other registers inherited; z_reg is still the
    // block's 2.
    EXPECT_EQ(c.widescreen_cull_aspect_cone_sites[0].z_reg, 2u);
    // The first site's 5 must not leak into the next one: each site starts again from the block's
    // 31.
    EXPECT_EQ(c.widescreen_cull_aspect_cone_sites[1].object_reg, 31u);
    EXPECT_EQ(c.widescreen_cull_aspect_cone_sites[1].cosine_threshold, 1);
    EXPECT_EQ(c.widescreen_cull_aspect_cone.hysteresis_pixels, 0u);
    EXPECT_EQ(c.widescreen_cull_aspect_cone.queue_reserve, 0u);
}

// The instruction rule of the draw-distance clamp, row by row.
TEST(DrawDistanceClampReads, InstructionTable) {
    // insn is the raw instruction word, reg the register number asked about, and reads the
    // expected answer.
    struct Row {
        const char *name;
        unsigned insn;
        unsigned reg;
        bool reads;
    };
    // Fields are opcode in bits 31-26, rs 25-21, rt 20-16, rd 15-11 and funct 5-0. So 0x0085102A
    // is opcode 0, rs 4, rt 5, rd 2, funct 0x2A: 4 and 5 count as read, 2 does not. This is
    // narrower than "does the CPU read this register": LW, MULT and JR do use register 5 in these
    // words but must give false. For immediate shifts only rt counts, so the 4 in SLL's rs field
    // is ignored. Register 0 is refused even where the word names it, and 32 cannot fit a five-bit
    // field.
    const Row rows[] = {
        {"SLTI reads rs", 0x28A11000, 5, true},
        {"SLTI does not read rt", 0x28A11000, 1, false},
        {"ADDI rs", 0x20A10001, 5, true},
        {"XORI rs", 0x38A10001, 5, true},
        {"SLT rs", 0x0085102A, 4, true},
        {"SLT rt", 0x0085102A, 5, true},
        {"SLT rd is not read", 0x0085102A, 2, false},
        {"SLL rt", 0x00051080, 5, true},
        {"SLL rs field ignored", 0x00851080, 4, false},
        {"SRA rt", 0x00051083, 5, true},
        {"SLLV rs", 0x00851004, 4, true},
        {"SRAV rt", 0x00851007, 5, true},
        {"NOR rt", 0x00851027, 5, true},
        {"SLTU rs", 0x0085102B, 4, true},
        {"reg 0 never", 0x0000102A, 0, false},
        {"reg 32 never", 0x28A11000, 32, false},
        {"LUI", 0x3C051234, 5, false},
        {"LW", 0x8CA20000, 5, false},
        {"MULT", 0x00850018, 5, false},
        {"funct 0x01", 0x00851001, 5, false},
        {"SRLV gap 0x05", 0x00851005, 5, false},
        {"JR", 0x00A00008, 5, false},
        {"funct 0x28", 0x00851028, 5, false},
        {"funct 0x2C", 0x0085102C, 5, false},
        {"opcode 0x0F", 0x3CA51234, 5, false},
    };
    // The rows are independent and EXPECT does not stop the loop, so one run lists every row that
    // disagrees, by name.
    for (const Row &r : rows)
        EXPECT_EQ(draw_distance_clamp_reads(r.insn, r.reg), r.reads) << r.name;
}

} // namespace
