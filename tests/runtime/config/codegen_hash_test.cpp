// Codegen configuration hash: fixed values for two fixtures and the invariances the shard cache
// relies on (list order, repeats, segment aliases, members that must not count).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/codegen_hash.h"
#include "runtime/config/game_config.h"

using namespace VelmorathV4;

namespace {

// Ends with a slash so that a fixture's file name can be appended directly.
const std::string kFixtures = std::string(VM_TEST_SOURCE_DIR) + "/fixtures/";

// The expected values were computed by codegen_hash_reference.py (beside this test), a separate
// Python implementation of the fold that reads the TOML itself:
//   python3 codegen_hash_reference.py fixtures/widescreen_rich.toml     -> 0x888D125B
//   python3 codegen_hash_reference.py fixtures/widescreen_minimal.toml  -> 0xC15C8ED0
constexpr std::uint32_t kRichHash = 0x888D125Bu;
// A deliberate change to the fold changes these constants, and the Python reference has to be
// changed alongside it; copying the new number from a failed test would lose the independent
// check.
constexpr std::uint32_t kMinimalHash = 0xC15C8ED0u;

// Runs the loader and the fold together, so a wrongly read member breaks this value just as a
// wrong fold does.
TEST(CodegenHash, RichFixtureFixedValue) {
    EXPECT_EQ(overlay_codegen_config_hash(load_game_config(kFixtures + "widescreen_rich.toml")), kRichHash);
}

// Loading a minimal file has to leave the hashed members as a default-constructed record has them,
// otherwise the two results would part.
TEST(CodegenHash, MinimalFixtureAndDefaultRecordAgree) {
    EXPECT_EQ(overlay_codegen_config_hash(load_game_config(kFixtures + "widescreen_minimal.toml")), kMinimalHash);
    // The always-folded names and zero counts are part of even the emptiest configuration.
    EXPECT_EQ(overlay_codegen_config_hash(GameConfig{}), kMinimalHash);
}

// The rich fixture has something in every hashed member, so each mutation below has an effect.
GameConfig populated() { return load_game_config(kFixtures + "widescreen_rich.toml"); }

// The change edits the record in place, and the name is used solely in the failure message.
// std::function lets lambdas of different types share one array.
struct Case {
    const char *name;
    std::function<void(GameConfig &)> change;
};

// Loads the fixture afresh for each call, so the change of one case cannot leak into the next.
std::uint32_t hash_after(const std::function<void(GameConfig &)> &change) {
    GameConfig c = populated();
    change(c);
    return overlay_codegen_config_hash(c);
}

// Each case must leave the hash alone, because a needless change of the hash would make otherwise
// usable cached shards look stale. When a member is deliberately kept out of the fold, this is the
// table that should get a row for it.
TEST(CodegenHash, InvariantChanges) {
    const std::uint32_t base = overlay_codegen_config_hash(populated());
    // Several literals repeat what the rich fixture contains and must be edited together with it.
    // The bias case appends 0x80020000 as a repeat; if the fixture no longer listed that site, it
    // would be a new one and the hash would rightly change. The alias cases clear the top three
    // address bits, so 0x80030010 and 0x00030010 name the same physical address.
    const Case cases[] = {
        {"sprite funcs reordered and repeated",
         [](GameConfig &c) { c.widescreen_sprite_tag_funcs = {0x80080000, 0x80081000}; }},
        {"bias sites repeated", [](GameConfig &c) { c.widescreen_cull_bias_sites.push_back(0x80020000); }},
        {"mod instruction sites reordered", [](GameConfig &c) {
             c.recompiler_mod_instruction_sites = {0x80040000, 0x80040004};
         }},
        {"masked reject swapped", [](GameConfig &c) {
             // Swapping elements 0 and 1 needs at least two entries in the fixture's list; the
             // other swap cases rely on the same thing.
             std::swap(c.widescreen_cull_masked_reject_sites[0], c.widescreen_cull_masked_reject_sites[1]);
         }},
        {"masked reject segment alias", [](GameConfig &c) { c.widescreen_cull_masked_reject_sites[0].address = 0x00030010; }},
        {"patch segment alias", [](GameConfig &c) { c.recompiler_patches[0].address = 0x00070004; }},
        {"patch id and note", [](GameConfig &c) {
             // The id and note only describe a patch. The replacement word does count, as the
             // "patch replacement" case in HashedChanges shows.
             c.recompiler_patches[0].id = "renamed";
             c.recompiler_patches[0].note = "other words";
         }},
        {"patches swapped", [](GameConfig &c) { std::swap(c.recompiler_patches[0], c.recompiler_patches[1]); }},
        {"signed bounds swapped", [](GameConfig &c) {
             std::swap(c.widescreen_signed_x_bound_sites[0], c.widescreen_signed_x_bound_sites[1]);
         }},
        {"keep swapped", [](GameConfig &c) { std::swap(c.widescreen_cull_keep_sites[0], c.widescreen_cull_keep_sites[1]); }},
        {"scale swapped", [](GameConfig &c) { std::swap(c.widescreen_cull_scale_sites[0], c.widescreen_cull_scale_sites[1]); }},
        {"angle swapped", [](GameConfig &c) { std::swap(c.widescreen_cull_angle_sites[0], c.widescreen_cull_angle_sites[1]); }},
        {"cone sites swapped", [](GameConfig &c) {
             std::swap(c.widescreen_cull_aspect_cone_sites[0], c.widescreen_cull_aspect_cone_sites[1]);
         }},
        {"charge batch funcs reordered", [](GameConfig &c) {
             // 0x80060004 stays in the list twice on purpose: the order of this list is ignored
             // but its repeats are counted, so dropping one would change the hash.
             c.recompiler_load_charge_batch_funcs = {0x80060000, 0x80060004, 0x80060004};
         }},
        {"data shard funcs", [](GameConfig &c) { c.data_shards_funcs = {0x80090000}; }},
        {"hot funcs", [](GameConfig &c) { c.recompiler_hot_funcs = {0x80090000}; }},
        {"dome call sites", [](GameConfig &c) { c.widescreen_dome_call_sites = {0x80090000}; }},
        {"other bg2d members", [](GameConfig &c) {
             // Of the bg2d members tested here, widescreen_bg2d_init_func is the one that counts;
             // it has its case in HashedChanges.
             c.widescreen_bg2d_layer_base = 1;
             c.widescreen_bg2d_ring_cols = 2;
             c.widescreen_bg2d_count_site = 3;
         }},
        {"draw distance clamps", [](GameConfig &c) { c.draw_distance_clamps.clear(); }},
        {"non-widescreen members", [](GameConfig &c) {
             // Six members are changed at once, so a failure here does not tell which of them has
             // started to count.
             c.name = "other";
             c.widescreen_native_wide = true;
             c.widescreen_offer = true;
             c.widescreen_sprite_anchor_addr = 0;
             c.netplay_local_viewport_state_values = {1};
             c.runtime.guest_cycle_scale = 4;
         }},
    };
    for (const Case &k : cases)
        EXPECT_EQ(hash_after(k.change), base) << k.name;
}

// The counterpart of InvariantChanges: if a member listed here stopped being folded, two
// configurations that need different code would share one hash. One member is changed per case, so
// the failure message names the culprit. A member newly added to the fold needs a row here.
TEST(CodegenHash, HashedChanges) {
    const std::uint32_t base = overlay_codegen_config_hash(populated());
    // A scalar case works only with a value the fixture does not have, such as 301 for the
    // clip-edge width, 17 for the guard or false for the flags. The signed bound alias belongs
    // here, unlike the masked-reject and patch aliases above, because that list's addresses count
    // with their segment bits.
    const Case cases[] = {
        {"sprite funcs", [](GameConfig &c) { c.widescreen_sprite_tag_funcs.push_back(1); }},
        {"mod entry funcs", [](GameConfig &c) { c.recompiler_mod_function_entry_funcs.push_back(1); }},
        {"mod instruction sites", [](GameConfig &c) { c.recompiler_mod_instruction_sites.clear(); }},
        {"masked reject mask", [](GameConfig &c) { c.widescreen_cull_masked_reject_sites[0].reject_mask = 1; }},
        {"bias", [](GameConfig &c) { c.widescreen_cull_bias_sites.push_back(1); }},
        {"bias lower", [](GameConfig &c) { c.widescreen_cull_bias_lower_sites.clear(); }},
        {"range", [](GameConfig &c) { c.widescreen_cull_range_sites.push_back(1); }},
        {"a1", [](GameConfig &c) { c.widescreen_cull_a1_sites.push_back(1); }},
        {"screen x", [](GameConfig &c) { c.widescreen_cull_screen_x_sites.push_back(1); }},
        {"slti", [](GameConfig &c) { c.widescreen_cull_slti_sites.push_back(1); }},
        {"slti lower", [](GameConfig &c) { c.widescreen_cull_slti_lower_sites.push_back(1); }},
        {"bltz", [](GameConfig &c) { c.widescreen_cull_bltz_sites.push_back(1); }},
        {"negsub", [](GameConfig &c) { c.widescreen_cull_negsub_sites.push_back(1); }},
        {"vxrange", [](GameConfig &c) { c.widescreen_cull_vxrange_sites.push_back(1); }},
        {"depth", [](GameConfig &c) { c.widescreen_cull_depth_sites.push_back(1); }},
        {"plane nx", [](GameConfig &c) { c.widescreen_cull_plane_nx_sites.push_back(1); }},
        {"xclip load", [](GameConfig &c) { c.widescreen_cull_xclip_load_sites.push_back(1); }},
        {"nclip keep", [](GameConfig &c) { c.widescreen_cull_nclip_keep_sites.push_back(1); }},
        {"nclip exact", [](GameConfig &c) { c.widescreen_cull_nclip_exact_sites.push_back(1); }},
        {"branch keep", [](GameConfig &c) { c.widescreen_cull_branch_keep_sites.push_back(1); }},
        {"w imms", [](GameConfig &c) { c.widescreen_cull_screen_w_imms.push_back(1); }},
        {"h imms", [](GameConfig &c) { c.widescreen_cull_screen_h_imms.push_back(1); }},
        {"backdrop x", [](GameConfig &c) { c.widescreen_backdrop_x_sites.push_back(1); }},
        {"backdrop unsquash", [](GameConfig &c) { c.widescreen_backdrop_unsquash_funcs.push_back(1); }},
        {"bgez", [](GameConfig &c) { c.widescreen_cull_bgez_sites.push_back(1); }},
        {"clip edge sites", [](GameConfig &c) { c.widescreen_cull_clip_edge_x_load_sites.push_back(1); }},
        {"clip edge width", [](GameConfig &c) { c.widescreen_cull_clip_edge_width = 301; }},
        {"local viewport width", [](GameConfig &c) { c.netplay_local_viewport_width_sites.push_back(4); }},
        {"auto screen x", [](GameConfig &c) { c.widescreen_cull_auto_screen_x = false; }},
        {"auto backdrop", [](GameConfig &c) { c.widescreen_cull_auto_backdrop = false; }},
        {"bg2d init func", [](GameConfig &c) { c.widescreen_bg2d_init_func = 0; }},
        {"guard", [](GameConfig &c) { c.widescreen_cull_guard_pixels = 17; }},
        {"activation guard", [](GameConfig &c) { c.widescreen_cull_activation_guard_pixels = 0; }},
        {"signed bound alias", [](GameConfig &c) { c.widescreen_signed_x_bound_sites[1].address = 0x00012400; }},
        {"keep result", [](GameConfig &c) { c.widescreen_cull_keep_sites[0].result = 0; }},
        {"scale operand", [](GameConfig &c) { c.widescreen_cull_scale_sites[0].operand = 1; }},
        {"scale half extent", [](GameConfig &c) { c.widescreen_cull_scale_sites[0].half_extent = 1; }},
        {"angle expected", [](GameConfig &c) { c.widescreen_cull_angle_sites[0].expected = 0x24020101; }},
        {"cone site queue guard", [](GameConfig &c) { c.widescreen_cull_aspect_cone_sites[0].queue_guard = true; }},
        {"cone site y reg", [](GameConfig &c) { c.widescreen_cull_aspect_cone_sites[1].y_reg = 1; }},
        {"cone block y reg", [](GameConfig &c) { c.widescreen_cull_aspect_cone.y_reg = 1; }},
        {"cone block mask", [](GameConfig &c) { c.widescreen_cull_aspect_cone.queue_type_masks[2] = 0x100; }},
        {"patch replacement", [](GameConfig &c) { c.recompiler_patches[1].replacement = 0; }},
        {"load charge batch flag", [](GameConfig &c) { c.recompiler_load_charge_batch = false; }},
        {"charge batch repeat dropped", [](GameConfig &c) {
             // The same functions as in the reordering case of InvariantChanges, with the second
             // 0x80060004 removed.
             c.recompiler_load_charge_batch_funcs = {0x80060000, 0x80060004};
         }},
    };
    // A 32-bit hash can collide in principle, but the inputs are fixed, so a case that passes once
    // passes on each run until the fixture or the fold changes.
    for (const Case &k : cases)
        EXPECT_NE(hash_after(k.change), base) << k.name;
}

TEST(CodegenHash, EmptyOptionalListsFoldNothing) {
    GameConfig c;
    // This is the hash of the default record, the same value that kMinimalHash pins.
    const std::uint32_t base = overlay_codegen_config_hash(c);
    c.widescreen_cull_bias_lower_sites.clear();
    c.widescreen_cull_bgez_sites.clear();
    c.widescreen_cull_scale_sites.clear();
    c.widescreen_cull_masked_reject_sites.clear();
    EXPECT_EQ(overlay_codegen_config_hash(c), base);
    // A non-empty bias list differs from the (always folded) empty one.
    c.widescreen_cull_bias_sites = {0x80010000};
    EXPECT_NE(overlay_codegen_config_hash(c), base);
}

// The two records differ in nothing but the repeated 5. This list is folded as sorted values with
// repeats kept, whereas repeated bias sites and sprite functions are expected to make no
// difference.
TEST(CodegenHash, ChargeBatchCountsRepeats) {
    GameConfig a;
    GameConfig b;
    a.recompiler_load_charge_batch_funcs = {5, 5};
    b.recompiler_load_charge_batch_funcs = {5};
    EXPECT_NE(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
}

TEST(CodegenHash, ClipEdgeFallbackWidth) {
    // Starts from a default record, so the three arguments are the only source of a difference
    // between two results.
    auto with = [](std::vector<std::uint32_t> clip, std::uint32_t width, std::vector<std::uint32_t> w_imms) {
        GameConfig c;
        c.widescreen_cull_clip_edge_x_load_sites = std::move(clip);
        c.widescreen_cull_clip_edge_width = width;
        c.widescreen_cull_screen_w_imms = std::move(w_imms);
        return overlay_codegen_config_hash(c);
    };
    // With clip-edge sites and width 0 the first configured screen width is folded, so the list's
    // order matters; without them only the sorted list counts.
    EXPECT_NE(with({0x80010000}, 0, {320, 321}), with({0x80010000}, 0, {321, 320}));
    // With no clip-edge sites the fallback is not folded at all, and both lists sort to 320, 321.
    EXPECT_EQ(with({}, 0, {320, 321}), with({}, 0, {321, 320}));
    // An explicit width of 300 replaces the fallback, so the first list element loses its special
    // role and the order stops mattering. With width 0 the same two lists would fold 320 and 321
    // as the fallback and differ.
    EXPECT_EQ(with({0x80010000}, 300, {320, 321}), with({0x80010000}, 300, {321, 320}));
    // An explicit width equal to the fallback folds the same value.
    EXPECT_EQ(with({0x80010000}, 0, {320, 321}), with({0x80010000}, 320, {320, 321}));
    // With no configured screen width to fall back on, the fold uses 0x140, which is 320.
    EXPECT_EQ(with({0x80010000}, 0, {}), with({0x80010000}, 0x140, {}));
}

} // namespace
