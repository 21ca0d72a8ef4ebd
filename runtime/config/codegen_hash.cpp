// codegen_hash: the codegen configuration digest over a loaded GameConfig.
// The fold order below is part of the shard cache's on-disk tag: changing it invalidates every
// cached shard, so it only ever changes together with the generated code it describes.
#include "runtime/config/codegen_hash.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace VelmorathV4 {
namespace {

using u32 = std::uint32_t;

// Reduces the code-shaping parts of a loaded GameConfig to one 32-bit number. The public function
// owns a local ConfigHash and hands it by reference through the fold helpers, which break names,
// counts and values down to single bytes. Each byte is mixed into the result of the ones before,
// so the order of calls is as much a part of the digest as the data. Site lists are folded from
// sorted copies and the config is only read. The mask drops the top three address bits, so
// 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr u32 kPhysMask = 0x1FFFFFFFu;

// The running hash; the fold helpers are its only writers.
struct ConfigHash {
    u32 h = 0x8FA669A6u; // seed of this digest, distinct from the program-wide FNV bases

    // Xor first, then multiply by the 32-bit FNV prime. The product wraps modulo 2^32, which is
    // well defined for unsigned values and part of the result.
    void byte(std::uint8_t b) { h = (h ^ b) * 16777619u; }

    // Feeds the low byte first by shifting, so the digest does not depend on the host's byte
    // order: 0x80012340 goes in as 40, 23, 01, 80.
    void value(u32 v) {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // A flag takes four bytes like any other value, so true goes in as 01 00 00 00.
    void flag(bool b) { value(b ? 1u : 0u); }

    // Name bytes plus the terminator, so "ab"+"c" and "a"+"bc" fold differently.
    void name(std::string_view text) {
        for (char c : text)
            byte(static_cast<std::uint8_t>(c));
        byte(0);
    }

    // A named address set: sorted and de-duplicated, so order and repeats do not matter.
    void words(std::string_view list_name, const std::vector<u32> &list) {
        // Name and count go in before the values, so an address moved from one list to the next
        // changes the digest even when the sequence of addresses stays the same.
        name(list_name);
        std::vector<u32> set = list;
        std::sort(set.begin(), set.end());
        // std::unique only drops neighbours that are equal, so it relies on the sort above. The
        // list {3, 1, 3} is folded as count 2, then 1, 3.
        set.erase(std::unique(set.begin(), set.end()), set.end());
        value(static_cast<u32>(set.size()));
        for (u32 v : set)
            value(v);
    }

    // An empty list folds nothing at all here, while words() would still fold its name and a zero
    // count. Swapping one for the other changes the digest of configurations that leave the list
    // empty.
    void words_if_any(std::string_view list_name, const std::vector<u32> &list) {
        if (!list.empty())
            words(list_name, list);
    }
};

// Returns a sorted copy, so the caller's list keeps its configured order. std::sort may reorder
// elements whose keys are equal, so a key that covers the folded fields is what makes the result
// independent of file order.
template <typename T, typename Key>
std::vector<T> sorted_by(const std::vector<T> &list, Key key) {
    std::vector<T> out = list;
    std::sort(out.begin(), out.end(), [&](const T &a, const T &b) { return key(a) < key(b); });
    return out;
}

void fold_masked_reject(ConfigHash &hash, const GameConfig &cfg) {
    const auto &list = cfg.widescreen_cull_masked_reject_sites;
    // Without sites not even the name is folded, so such a configuration has the digest it would
    // have without this step.
    if (list.empty())
        return;
    hash.name("cull_masked_reject");
    hash.value(static_cast<u32>(list.size()));
    // Keyed by the physical address so the segment written in the file does not matter; the
    // other fields only break ties, which a loaded file cannot have.
    auto sorted = sorted_by(list, [](const WidescreenMaskedRejectSite &s) {
        // The key masks the address exactly as the fold below does. Sorting by the raw address
        // could order two sites by segment bits that are then not hashed.
        return std::tuple(s.address & kPhysMask, s.expected, s.reject_mask);
    });
    for (const auto &s : sorted) {
        hash.value(s.address & kPhysMask);
        hash.value(s.expected);
        hash.value(s.reject_mask);
    }
}

void fold_clip_edge(ConfigHash &hash, const GameConfig &cfg) {
    // The width matters to the digest only when there are load sites, so changing it alone has no
    // effect while the list is empty.
    if (cfg.widescreen_cull_clip_edge_x_load_sites.empty())
        return;
    hash.words("cull_clip_edge_x_load", cfg.widescreen_cull_clip_edge_x_load_sites);
    // The effective edge width: start-up falls back to the first screen width, then to 320.
    u32 width = cfg.widescreen_cull_clip_edge_width;
    // With a width of 0 and screen widths {0x180, 0x140} this folds 0x180. front() takes the list
    // as configured, so the first entry counts here although cull_w_imms itself is folded sorted.
    if (width == 0)
        width = cfg.widescreen_cull_screen_w_imms.empty() ? 0x140u : cfg.widescreen_cull_screen_w_imms.front();
    hash.value(width);
}

void fold_record_lists(ConfigHash &hash, const GameConfig &cfg) {
    // This section, cull_keep and cull_angle fold their name and count even when empty; cull_scale
    // does not. Addresses go in unmasked here, so the same site written with another segment gives
    // another digest.
    hash.name("signed_x_bounds");
    hash.value(static_cast<u32>(cfg.widescreen_signed_x_bound_sites.size()));
    for (const auto &s : sorted_by(cfg.widescreen_signed_x_bound_sites,
                                   [](const WidescreenSignedBoundSite &s) { return std::tuple(s.address, s.expected); })) {
        hash.value(s.address);
        hash.value(s.expected);
    }

    hash.name("cull_keep");
    // The count is that of the configured records. Unlike words(), these record lists keep their
    // repeats.
    hash.value(static_cast<u32>(cfg.widescreen_cull_keep_sites.size()));
    for (const auto &s : sorted_by(cfg.widescreen_cull_keep_sites, [](const WidescreenCullKeepSite &s) {
             return std::tuple(s.address, s.expected, s.result);
         })) {
        hash.value(s.address);
        hash.value(s.expected);
        hash.value(static_cast<u32>(s.result));
    }

    // The guard keeps the digest unchanged for configurations that have no scale sites.
    if (!cfg.widescreen_cull_scale_sites.empty()) {
        hash.name("cull_scale");
        hash.value(static_cast<u32>(cfg.widescreen_cull_scale_sites.size()));
        for (const auto &s : sorted_by(cfg.widescreen_cull_scale_sites,
                                       [](const WidescreenCullScaleSite &s) {
                                           // address decides; the rest only breaks ties
                                           return std::tuple(s.address, s.expected, s.operand, s.half_extent);
                                       })) {
            hash.value(s.address);
            hash.value(s.expected);
            hash.value(s.operand);
            hash.value(static_cast<u32>(s.half_extent));
        }
    }

    hash.name("cull_angle");
    hash.value(static_cast<u32>(cfg.widescreen_cull_angle_sites.size()));
    for (const auto &s : sorted_by(cfg.widescreen_cull_angle_sites,
                                   [](const WidescreenAngleSite &s) { return std::tuple(s.address, s.expected); })) {
        hash.value(s.address);
        hash.value(s.expected);
    }
}

void fold_aspect_cone(ConfigHash &hash, const GameConfig &cfg) {
    hash.name("aspect_cone");
    hash.value(static_cast<u32>(cfg.widescreen_cull_aspect_cone_sites.size()));
    for (const auto &s : sorted_by(cfg.widescreen_cull_aspect_cone_sites,
                                   [](const WidescreenAspectConeSite &s) { return std::tuple(s.address, s.expected); })) {
        hash.value(s.address);
        hash.value(s.expected);
        hash.value(static_cast<u32>(s.cosine_threshold));
        hash.value(s.object_reg);
        hash.value(s.x_reg);
        hash.value(s.z_reg);
        hash.value(s.y_reg);
        hash.flag(s.queue_guard);
    }
    // The shared settings are folded even when there are no cone sites. The braces fix their
    // order, so moving an entry changes the digest.
    const WidescreenAspectConeConfig &b = cfg.widescreen_cull_aspect_cone;
    for (u32 v : {b.forward_addr, b.object_type_offset, b.object_reg, b.x_reg, b.z_reg, b.y_reg,
                  b.hysteresis_pixels, b.queue_reserve})
        hash.value(v);
    // The queue settings go in as stored, not sorted, so exchanging two different entries gives
    // another digest.
    for (u32 v : b.queue_count_addrs)
        hash.value(v);
    for (u32 v : b.queue_capacities)
        hash.value(v);
    for (u32 v : b.queue_type_masks)
        hash.value(v);
}

void fold_recompiler(ConfigHash &hash, const GameConfig &cfg) {
    hash.name("instruction_patches");
    hash.value(static_cast<u32>(cfg.recompiler_patches.size()));
    // id and note are labels for people; only the code change itself is hashed.
    for (const auto &p : sorted_by(cfg.recompiler_patches, [](const RecompilerPatch &p) {
             return std::tuple(p.address & kPhysMask, p.expected, p.replacement);
         })) {
        hash.value(p.address & kPhysMask);
        hash.value(p.expected);
        hash.value(p.replacement);
    }

    hash.name("load_charge_batch");
    hash.flag(cfg.recompiler_load_charge_batch);
    // Sorted but with repeats kept: the count is that of the list as configured.
    std::vector<u32> funcs = cfg.recompiler_load_charge_batch_funcs;
    std::sort(funcs.begin(), funcs.end());
    hash.value(static_cast<u32>(funcs.size()));
    for (u32 v : funcs)
        hash.value(v);
}

} // namespace

// The two kinds of list call are deliberate in effect: words() leaves a mark for an empty list,
// words_if_any() none. A list added through words_if_any() therefore keeps the digest of
// configurations that do not use it, while one added through words() changes the digest for all.
std::uint32_t overlay_codegen_config_hash(const GameConfig &cfg) {
    ConfigHash hash;
    hash.words("sprite_tag_funcs", cfg.widescreen_sprite_tag_funcs);
    hash.words("mod_function_entry_funcs", cfg.recompiler_mod_function_entry_funcs);
    fold_masked_reject(hash, cfg);
    hash.words_if_any("mod_instruction_sites", cfg.recompiler_mod_instruction_sites);
    hash.words("cull_bias", cfg.widescreen_cull_bias_sites);
    hash.words_if_any("cull_bias_lower", cfg.widescreen_cull_bias_lower_sites);

    hash.words("cull_range", cfg.widescreen_cull_range_sites);
    hash.words("cull_a1", cfg.widescreen_cull_a1_sites);
    hash.words("cull_screen_x", cfg.widescreen_cull_screen_x_sites);
    hash.words("cull_slti", cfg.widescreen_cull_slti_sites);
    hash.words("cull_slti_lower", cfg.widescreen_cull_slti_lower_sites);
    hash.words("cull_bltz", cfg.widescreen_cull_bltz_sites);
    hash.words("cull_negsub", cfg.widescreen_cull_negsub_sites);
    hash.words("cull_vxrange", cfg.widescreen_cull_vxrange_sites);
    hash.words("cull_depth", cfg.widescreen_cull_depth_sites);
    hash.words("cull_plane_nx", cfg.widescreen_cull_plane_nx_sites);
    hash.words("cull_xclip_load", cfg.widescreen_cull_xclip_load_sites);
    hash.words("cull_nclip_keep", cfg.widescreen_cull_nclip_keep_sites);
    hash.words("cull_nclip_exact", cfg.widescreen_cull_nclip_exact_sites);
    hash.words("cull_branch_keep", cfg.widescreen_cull_branch_keep_sites);
    hash.words("cull_w_imms", cfg.widescreen_cull_screen_w_imms);
    hash.words("cull_h_imms", cfg.widescreen_cull_screen_h_imms);
    hash.words("backdrop_x", cfg.widescreen_backdrop_x_sites);
    hash.words("backdrop_unsquash", cfg.widescreen_backdrop_unsquash_funcs);

    hash.words_if_any("cull_bgez", cfg.widescreen_cull_bgez_sites);
    fold_clip_edge(hash, cfg);
    hash.words_if_any("local_viewport_width", cfg.netplay_local_viewport_width_sites);

    // Single settings share one name and are told apart only by position, so their order is fixed
    // too.
    hash.name("flags");
    hash.flag(cfg.widescreen_cull_auto_screen_x);
    hash.flag(cfg.widescreen_cull_auto_backdrop);
    hash.value(cfg.widescreen_bg2d_init_func);
    hash.value(cfg.widescreen_cull_guard_pixels);
    hash.value(cfg.widescreen_cull_activation_guard_pixels);

    fold_record_lists(hash, cfg);
    fold_aspect_cone(hash, cfg);
    fold_recompiler(hash, cfg);
    return hash.h;
}

} // namespace VelmorathV4
