// widescreen_parse: game.toml's [widescreen] family and [[draw_distance.clamp]] into GameConfig.
// Every site is checked against the instruction it must patch, so a stale or mistyped address
// fails at start-up instead of corrupting guest code later. Stateless; start-up thread only.
#include "runtime/config/widescreen_parse.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace VelmorathV4 {
namespace {

using u32 = std::uint32_t;
using i64 = std::int64_t;

// Physical keys for duplicate tests: segment bits dropped, plus the low two bits for lists
// whose sites must be whole instructions.
constexpr u32 kPhysMask = 0x1FFFFFFFu;
// The mask folds the mirrored segments together: 0x80010004 and 0xA0010004 both become 0x00010004
// and count as the same site. The lists that use this key reject misaligned addresses before
// inserting, so dropping the low two bits loses nothing there.
constexpr u32 kPhysWordMask = 0x1FFFFFFCu;

// MIPS I fields.
u32 op_of(u32 w) { return w >> 26; }
// The field helpers shift and mask without checking the format, so callers must test the opcode
// before trusting a field. Worked word: 0x24020140 gives op 0x09, rs 0, rt 2 and a low half of
// 0x0140, which is 320.
u32 rs_of(u32 w) { return (w >> 21) & 31u; }
u32 rt_of(u32 w) { return (w >> 16) & 31u; }
u32 shamt_of(u32 w) { return (w >> 6) & 31u; }
u32 funct_of(u32 w) { return w & 0x3Fu; }

// Throwing is how a rule violation ends parsing. The noreturn attribute tells the compiler that
// code after a failed test may rely on the test having passed.
[[noreturn]] void fail(const std::string &msg) { throw std::runtime_error(msg); }

// The path that prefixes messages, as load_game_config prints it.
std::string path_text(const GameConfig &cfg) { return cfg.config_path.string(); }

// Member of a table, or null when absent; a non-table holder fails with the library's type error.
const toml::value *member(const toml::value &table, const char *key) {
    // The presence test comes first because at() throws on a missing key, whereas optional keys
    // need a null result. The returned pointer refers into the parsed document and is good only
    // while that document lives.
    if (!table.contains(key))
        return nullptr;
    return &table.at(key);
}

// The value must be a TOML string, so an address written as a bare integer fails in toml::get
// before parse_hex sees it. The field name travels along to parse_hex.
u32 hex_value(const toml::value &v, const std::string &field) {
    return parse_hex(toml::get<std::string>(v), field);
}

// A required hex key: a missing one fails with the library's key-not-found error.
u32 hex_required(const toml::value &table, const char *key, const std::string &field) {
    return hex_value(toml::find(table, key), field);
}

// File order and repeated values are kept, and an empty array gives an empty vector. Callers that
// need a non-empty list or distinct entries must test for that themselves.
std::vector<u32> hex_list(const toml::value &arr, const std::string &field) {
    std::vector<u32> out;
    for (const toml::value &v : arr.as_array())
        out.push_back(hex_value(v, field));
    return out;
}

// Replaces out with the list under key when the key is present.
void read_hex_list(const toml::value &table, const char *key, const std::string &field,
                   std::vector<u32> &out) {
    // The list is converted in full before the assignment, so a bad element leaves out as it was.
    // A key that is present with an empty array replaces the old contents with nothing, unlike an
    // absent key.
    const toml::value *v = member(table, key);
    if (v)
        out = hex_list(*v, field);
}

// An absent key leaves out untouched, so the default already held by the caller's field survives.
// Callers must therefore set the default before the call.
void read_bool(const toml::value &table, const char *key, bool &out) {
    const toml::value *v = member(table, key);
    if (v)
        out = toml::get<bool>(*v);
}

// This keeps the full 64-bit TOML integer. Use it where a range test has to see the number exactly
// as written, and int32_value where the narrowed value is what gets tested.
i64 int64_value(const toml::value &v) { return toml::get<i64>(v); }

// "32-bit integer" keys keep the low 32 bits of the TOML integer before their range test.
std::int32_t int32_value(const toml::value &v) {
    // Going through the unsigned type keeps the low 32 bits and then reads them as two's
    // complement: 4294967295 becomes -1 and 100 stays 100. Range tests after this call judge the
    // narrowed number.
    return static_cast<std::int32_t>(static_cast<u32>(int64_value(v)));
}

// ---- [widescreen] --------------------------------------------------------------------------

bool signed_bound_opcode_ok(u32 e) {
    // The first test matches op 0x09, ADDIU. The second mask leaves out one opcode bit, so it
    // accepts two opcodes at once: 0x0D, ORI, and 0x0F, LUI. XORI, 0x0E, fails because its lowest
    // opcode bit is clear.
    return (e & 0xFC000000u) == 0x24000000u || (e & 0xF4000000u) == 0x34000000u;
}

// Entries are appended to the config one by one as they pass, in file order. A failure on a later
// entry throws with the earlier ones already stored.
void read_signed_x_bounds(const toml::value &ws, GameConfig &cfg, const std::string &path) {
    const toml::value *list = member(ws, "signed_x_bound");
    if (!list)
        return;
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenSignedBoundSite s;
        s.address = hex_required(entry, "address", "widescreen.signed_x_bound.address");
        s.expected = hex_required(entry, "expected", "widescreen.signed_x_bound.expected");
        u32 e = s.expected;
        if (!signed_bound_opcode_ok(e))
            fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", path));
        // Given the opcode test above, this mask separates ADDIU and ORI from LUI, which has the
        // extra 0x08000000 bit set. On its own it would match other opcodes too, so it must stay
        // after that test. LUI skips the three operand rules below.
        if ((e & 0x2C000000u) == 0x24000000u) {
            // With rs as $zero the instruction loads a plain constant. With another base register
            // the result would depend on run-time state, and the immediate would not be the screen
            // edge.
            if (rs_of(e) != 0)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", path));
            if (rt_of(e) == 0)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", path));
            // The low half is the constant being loaded: 0x24020140 puts 320 into register 2. Only
            // zero is refused here, so a negative ADDIU immediate such as 0xFEC0, meaning -320, is
            // accepted.
            if ((e & 0xFFFFu) == 0)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge", path));
        }
        // insert() reports false in second when the key was already there. The key is the physical
        // address, while the stored record and the message keep the address as written in the
        // file.
        if (!seen.insert(s.address & kPhysMask).second)
            fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, s.address));
        cfg.widescreen_signed_x_bound_sites.push_back(s);
    }
}

// Keys are read in a fixed sequence, and the first violated rule throws, so the order decides
// which message a file with several mistakes produces. Absent keys leave the config's present
// values alone.
void read_widescreen_keys(const toml::value &ws, GameConfig &cfg, const std::string &path) {
    read_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", cfg.widescreen_sprite_tag_funcs);
    if (const toml::value *v = member(ws, "sprite_anchor_addr"))
        cfg.widescreen_sprite_anchor_addr = hex_value(*v, "widescreen.sprite_anchor_addr");
    // This rule needs both keys read first, because it tests the resulting config values and not
    // key presence. A non-empty function list fails both when the anchor is missing with a zero
    // default and when it is written as zero.
    if (cfg.widescreen_sprite_anchor_addr == 0 && !cfg.widescreen_sprite_tag_funcs.empty())
        fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path));

    read_bool(ws, "hud_sprt_squash", cfg.widescreen_hud_sprt_squash);
    read_bool(ws, "auto_ui_squash", cfg.widescreen_auto_ui_squash);
    if (const toml::value *v = member(ws, "auto_ui_anchor")) {
        const std::string text = toml::get<std::string>(*v);
        // Two fixed words map onto one boolean: "in_place" stores true and "edges" stores false.
        // Rejecting other text matters because the comparison below would otherwise turn a
        // misspelling into "edges" without a word.
        if (text != "edges" && text != "in_place")
            fail(fmt::format("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", path, text));
        cfg.widescreen_auto_ui_in_place = text == "in_place";
    }
    if (const toml::value *v = member(ws, "auto_ui_size")) {
        const std::string text = toml::get<std::string>(*v);
        // The same scheme as auto_ui_anchor applies: "proportional" stores true, "original" stores
        // false, and other text fails instead of falling through to false.
        if (text != "original" && text != "proportional")
            fail(fmt::format("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"{}\"", path, text));
        cfg.widescreen_auto_ui_proportional = text == "proportional";
    }

    read_bool(ws, "full_2d", cfg.widescreen_full_2d);
    read_bool(ws, "gte_game_mode", cfg.widescreen_gte_game_mode);
    read_bool(ws, "precise_nclip", cfg.widescreen_precise_nclip);

    const toml::value *gate_addr = member(ws, "gameplay_state_addr");
    const toml::value *gate_values = member(ws, "gameplay_state_values");
    // Comparing the two null tests is an exclusive-or: it fails when exactly one key is present.
    // After it, testing gate_addr alone is enough to know that gate_values can be dereferenced.
    if ((gate_addr != nullptr) != (gate_values != nullptr))
        fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", path));
    if (gate_addr) {
        cfg.widescreen_gameplay_state_addr = hex_value(*gate_addr, "widescreen.gameplay_state_addr");
        cfg.widescreen_gameplay_state_values = hex_list(*gate_values, "widescreen.gameplay_state_values");
        // The pair rule above covers presence only, so an empty array gets this far. It is refused
        // here because an address with no values to compare against could match no state.
        if (cfg.widescreen_gameplay_state_values.empty())
            fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path));
    }

    read_bool(ws, "native_wide", cfg.widescreen_native_wide);
    read_bool(ws, "nw_hud_corners", cfg.widescreen_nw_hud_corners);

    const toml::value *lo = member(ws, "nw_left_hud_packet_lo");
    const toml::value *hi = member(ws, "nw_left_hud_packet_hi");
    // Both bounds or neither, by the same exclusive-or as the gameplay gate. The block below
    // relies on it when it dereferences hi after testing lo alone.
    if ((lo != nullptr) != (hi != nullptr))
        fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", path));
    if (lo) {
        cfg.widescreen_nw_left_hud_packet_lo = hex_value(*lo, "widescreen.nw_left_hud_packet_lo");
        cfg.widescreen_nw_left_hud_packet_hi = hex_value(*hi, "widescreen.nw_left_hud_packet_hi");
        // The low bound must be strictly below the high one, so equal bounds count as an empty
        // range and fail.
        if (cfg.widescreen_nw_left_hud_packet_lo >= cfg.widescreen_nw_left_hud_packet_hi)
            fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path));
    }

    read_bool(ws, "nw_backdrop", cfg.widescreen_nw_backdrop);
    read_bool(ws, "clear_reveal", cfg.widescreen_clear_reveal);
    read_bool(ws, "nw_flat_backdrop", cfg.widescreen_nw_flat_backdrop);
    read_bool(ws, "nw_phase_backdrop", cfg.widescreen_nw_phase_backdrop);
    read_bool(ws, "nw_textured_edges", cfg.widescreen_nw_textured_edges);
    if (const toml::value *v = member(ws, "nw_textured_edge_scale")) {
        const std::int32_t scale = int32_value(*v);
        // Zero is allowed as a separate value outside the 100 to 400 range. Thus 0, 100 and 400
        // pass, while 99, 401 and -1 fail, and the config is written only after the test.
        if (scale != 0 && (scale < 100 || scale > 400))
            fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path));
        cfg.widescreen_nw_textured_edge_scale = scale;
    }
    read_bool(ws, "nw_full_mirror", cfg.widescreen_nw_full_mirror);

    read_signed_x_bounds(ws, cfg, path);

    read_bool(ws, "offer", cfg.widescreen_offer);
    read_bool(ws, "offer_ultrawide", cfg.widescreen_offer_ultrawide);
    read_bool(ws, "adaptive_view", cfg.widescreen_adaptive_view);
}

// ---- [widescreen.cull] record lists ----------------------------------------------------------

void read_masked_reject(const toml::value &cull, GameConfig &cfg) {
    // This reader gets no path argument, so its messages carry no file prefix, unlike those of the
    // sibling list readers.
    const toml::value *list = member(cull, "masked_reject");
    if (!list)
        return;
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenMaskedRejectSite s;
        s.address = hex_required(entry, "address", "widescreen.cull.masked_reject.address");
        s.expected = hex_required(entry, "expected", "widescreen.cull.masked_reject.expected");
        s.reject_mask = hex_required(entry, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
        // The mask keeps the opcode and rt, so the comparison asks for BNE with rt as $zero while
        // leaving rs and the branch offset free. For example 0x14400005 passes with rs 2. An rs of
        // $zero is refused since that register cannot hold reject bits.
        const bool bne_reg_zero = (s.expected & 0xFC1F0000u) == 0x14000000u && rs_of(s.expected) != 0;
        if ((s.address & 3u) != 0 || !bne_reg_zero || s.reject_mask == 0)
            fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
        if (!seen.insert(s.address & kPhysWordMask).second)
            fail("duplicate masked_reject address");
        cfg.widescreen_cull_masked_reject_sites.push_back(s);
        // The size is tested after the push, so the 256th site is accepted and the 257th throws.
        // It counts the whole config list, not just the entries added by this call.
        if (cfg.widescreen_cull_masked_reject_sites.size() > 256)
            fail("masked_reject supports at most 256 sites");
    }
}

// The mask requires opcode 0 and ignores the lowest function bit, which accepts 0x2A, SLT, and
// 0x2B, SLTU, together. For example 0x0043102A passes as SLT with rs 2 and rt 3. The shift-amount
// field is not looked at.
bool is_slt_register_form(u32 e) { return (e & 0xFC00003Eu) == 0x0000002Au; }

void read_keep(const toml::value &cull, GameConfig &cfg, const std::string &path) {
    const toml::value *list = member(cull, "keep");
    if (!list)
        return;
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenCullKeepSite s;
        s.address = hex_required(entry, "address", "widescreen.cull.keep.address");
        s.expected = hex_required(entry, "expected", "widescreen.cull.keep.expected");
        // The key has no default: toml::find throws when it is absent, so a forced result has to
        // be spelled out for each entry.
        s.result = int32_value(toml::find(entry, "result"));
        // The first mask drops the lowest opcode bit and so accepts both 0x0A, SLTI, and 0x0B,
        // SLTIU. The helper adds the two register forms, and a word must fail both tests to be
        // rejected.
        if ((s.expected & 0xF8000000u) != 0x28000000u && !is_slt_register_form(s.expected))
            fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
        if (s.result != 0 && s.result != 1)
            fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
        if (!seen.insert(s.address & kPhysMask).second)
            fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_keep_sites.push_back(s);
    }
}

// Both the register choice and the extent are required keys. The immediate compares that the keep
// list accepts are refused here, as the operand must be able to name either rs or rt.
void read_scale(const toml::value &cull, GameConfig &cfg, const std::string &path) {
    const toml::value *list = member(cull, "scale");
    if (!list)
        return;
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenCullScaleSite s;
        s.address = hex_required(entry, "address", "widescreen.cull.scale.address");
        s.expected = hex_required(entry, "expected", "widescreen.cull.scale.expected");
        const std::string operand = toml::find<std::string>(entry, "operand");
        if (operand != "rs" && operand != "rt")
            fail(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", path));
        // The text test above leaves two possibilities, so a simple choice is enough: "rs" stores
        // 0 and "rt" stores 1. The struct's default operand is overwritten for every stored entry.
        s.operand = operand == "rs" ? 0u : 1u;
        s.half_extent = int32_value(toml::find(entry, "half_extent"));
        if (s.half_extent < 1 || s.half_extent > 1024)
            fail(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path));
        if (!is_slt_register_form(s.expected))
            fail(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path));
        if (!seen.insert(s.address & kPhysMask).second)
            fail(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_scale_sites.push_back(s);
    }
}

void read_angle(const toml::value &cull, GameConfig &cfg, const std::string &path) {
    const toml::value *list = member(cull, "angle");
    if (!list)
        return;
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenAngleSite s;
        s.address = hex_required(entry, "address", "widescreen.cull.angle.address");
        s.expected = hex_required(entry, "expected", "widescreen.cull.angle.expected");
        const u32 op = op_of(s.expected);
        // The cast gives the immediate the sign the instruction gives it: 0xFFFF reads as -1 and
        // fails the lower bound, while 0x0100 reads as 256 and passes.
        const std::int16_t imm = static_cast<std::int16_t>(s.expected & 0xFFFFu);
        // Opcodes 0x08 and 0x09 are ADDI and ADDIU. With rs as $zero the loaded value equals the
        // immediate, so 0x24040100 is a half-angle of 256 loaded into register 4.
        if (rs_of(s.expected) != 0 || (op != 0x08 && op != 0x09) || imm < 1 || imm > 1023)
            fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]", path));
        if ((s.address & 3u) != 0)
            fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!seen.insert(s.address & kPhysWordMask).second)
            fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_angle_sites.push_back(s);
    }
}

// ---- [widescreen.cull.aspect_cone] -----------------------------------------------------------

constexpr const char *kConeTag = "[widescreen.cull.aspect_cone]";
constexpr const char *kConeSiteTag = "[[widescreen.cull.aspect_cone.sites]]";

// A block or site register key: 32-bit conversion, then an unsigned range test.
u32 cone_reg_value(const toml::value &v) { return static_cast<u32>(int32_value(v)); }

// Fetches a three-value key after checking the count, which fails before any conversion.
const toml::array &cone_triple(const toml::value &cone, const char *key, const std::string &path) {
    // The result is a reference into the parsed document, so no copy is made and it must not
    // outlive the document. A missing key throws from toml::find before the count is looked at.
    const toml::array &arr = toml::find(cone, key).as_array();
    if (arr.size() != 3)
        fail(fmt::format("{}: {} {} must contain exactly three values", path, kConeTag, key));
    return arr;
}

// Fills the block in place, so a throw can leave it partly written. The two pixel and reserve keys
// are optional and keep the block's present values; the other keys are required.
void read_cone_block(const toml::value &cone, WidescreenAspectConeConfig &b, const std::string &path) {
    const std::string field = "widescreen.cull.aspect_cone.";
    b.forward_addr = hex_required(cone, "forward_addr", field + "forward_addr");
    b.object_type_offset = cone_reg_value(toml::find(cone, "object_type_offset"));
    b.object_reg = cone_reg_value(toml::find(cone, "object_reg"));
    b.x_reg = cone_reg_value(toml::find(cone, "x_reg"));
    b.z_reg = cone_reg_value(toml::find(cone, "z_reg"));
    b.y_reg = cone_reg_value(toml::find(cone, "y_reg"));
    if (const toml::value *v = member(cone, "hysteresis_pixels"))
        b.hysteresis_pixels = cone_reg_value(*v);
    if (const toml::value *v = member(cone, "queue_reserve"))
        b.queue_reserve = cone_reg_value(*v);

    // The upper bound also catches negative input, since the conversion is unsigned: -1 arrives as
    // 4294967295 and fails. The register, hysteresis and reserve tests below depend on the same
    // effect.
    if (b.object_type_offset > 65535u)
        fail(fmt::format("{}: {} object_type_offset must be in [0, 65535]", path, kConeTag));
    if (b.object_reg > 31u || b.x_reg > 31u || b.z_reg > 31u || b.y_reg > 31u)
        fail(fmt::format("{}: {} register indices must be in [0, 31]", path, kConeTag));
    if (b.hysteresis_pixels > 256u || b.queue_reserve > 256u)
        fail(fmt::format("{}: {} hysteresis_pixels and queue_reserve must be in [0, 256]", path, kConeTag));
    if ((b.forward_addr & 1u) != 0)
        fail(fmt::format("{}: {} forward_addr must be halfword-aligned", path, kConeTag));

    // The three arrays are parallel: index q in the addresses, capacities and type masks describes
    // the same queue, so their order in the file must agree.
    const toml::array &addrs = cone_triple(cone, "queue_count_addrs", path);
    for (int q = 0; q < 3; ++q)
        b.queue_count_addrs[q] = hex_value(addrs[q], field + "queue_count_addrs");
    const toml::array &caps = cone_triple(cone, "queue_capacities", path);
    for (int q = 0; q < 3; ++q) {
        const std::int32_t cap = int32_value(caps[q]);
        // The sign is tested while the value is still signed, which gives negative capacities
        // their own message. Zero and values above 32767 are left to the range test in the loop
        // below.
        if (cap < 0)
            fail(fmt::format("{}: {} queue_capacities values must be non-negative", path, kConeTag));
        b.queue_capacities[q] = static_cast<u32>(cap);
    }
    const toml::array &masks = cone_triple(cone, "queue_type_masks", path);
    for (int q = 0; q < 3; ++q)
        b.queue_type_masks[q] = hex_value(masks[q], field + "queue_type_masks");

    // These rules run after the three arrays are loaded, because they combine values across arrays
    // and with queue_reserve.
    for (int q = 0; q < 3; ++q) {
        if ((b.queue_count_addrs[q] & 1u) != 0)
            fail(fmt::format("{}: {} queue_count_addrs values must be halfword-aligned", path, kConeTag));
        if (b.queue_capacities[q] < 1 || b.queue_capacities[q] > 32767)
            fail(fmt::format("{}: {} queue_capacities values must be in [1, 32767]", path, kConeTag));
        // Keeping the reserve strictly smaller leaves at least one usable slot per queue: with a
        // reserve of 16, a capacity of 16 fails and 17 passes. The capacity range test must come
        // first so that zero gets the range message.
        if (b.queue_reserve >= b.queue_capacities[q])
            fail(fmt::format("{}: {} queue_reserve must be smaller than every queue capacity", path, kConeTag));
        // Queue 1 is compared with queue 0, and queue 2 with both, which covers the three pairs.
        // Masks 1, 2 and 4 pass; masks 1, 2 and 3 fail at queue 2. A zero mask overlaps nothing
        // and passes.
        const bool overlap = (q == 1 && (b.queue_type_masks[0] & b.queue_type_masks[1]) != 0) ||
                             (q == 2 && (b.queue_type_masks[2] & (b.queue_type_masks[0] | b.queue_type_masks[1])) != 0);
        if (overlap)
            fail(fmt::format("{}: {} queue_type_masks must not overlap", path, kConeTag));
    }
}

// A site register: the key's value when present, else the block's (already range-checked).
u32 cone_site_reg(const toml::value &entry, const char *key, u32 block_value, const std::string &path) {
    // The fallback needs no range test because read_cone_block has already rejected block
    // registers above 31. Calling this before the block is read would copy unchecked values.
    const toml::value *v = member(entry, key);
    if (!v)
        return block_value;
    const u32 reg = cone_reg_value(*v);
    if (reg > 31u)
        fail(fmt::format("{}: {} {} must be in [0, 31]", path, kConeSiteTag, key));
    return reg;
}

// The block must already be in the config, since b refers to it for register defaults. read_cull
// calls read_cone_block first for this reason.
void read_cone_sites(const toml::value &cone, GameConfig &cfg, const std::string &path) {
    const WidescreenAspectConeConfig &b = cfg.widescreen_cull_aspect_cone;
    const toml::value *list = member(cone, "sites");
    // An absent list and an empty one fail alike, so a cone block without a compare site cannot
    // load. The null test has to come first, as it protects the as_array call.
    if (!list || list->as_array().empty())
        fail(fmt::format("{}: {} requires at least one [[...sites]] entry", path, kConeTag));
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        WidescreenAspectConeSite s;
        s.address = hex_required(entry, "address", "widescreen.cull.aspect_cone.sites.address");
        s.expected = hex_required(entry, "expected", "widescreen.cull.aspect_cone.sites.expected");
        // Only the signed compares qualify: opcode 0x0A is SLTI, while SLTIU at 0x0B fails. The
        // register form is stricter than is_slt_register_form, refusing SLTU and requiring a zero
        // shift amount.
        const bool slti = op_of(s.expected) == 0x0A;
        const bool slt = op_of(s.expected) == 0 && funct_of(s.expected) == 0x2A && shamt_of(s.expected) == 0;
        if (!slti && !slt)
            fail(fmt::format("{}: {} expected must be signed SLTI or SLT", path, kConeSiteTag));

        const toml::value *cos = member(entry, "cosine_threshold");
        // SLT compares two registers and has no constant in its word, so the threshold must come
        // from the key. SLTI may omit it and use its own immediate.
        if (!cos && !slti)
            fail(fmt::format("{}: {} cosine_threshold must be in [1, 1023] (and is required for SLT)", path, kConeSiteTag));
        // An explicit key wins over the immediate, even for SLTI. The immediate is taken without
        // sign extension, which does no harm to the range test: a negative one such as 0xFF00
        // reads as 65280 and fails the upper bound.
        const std::int32_t threshold = cos ? int32_value(*cos) : static_cast<std::int32_t>(s.expected & 0xFFFFu);
        if (threshold < 1 || threshold > 1023)
            fail(fmt::format("{}: {} cosine_threshold must be in [1, 1023] (and is required for SLT)", path, kConeSiteTag));
        s.cosine_threshold = threshold;

        // Defaults are resolved here, at load time, so stored sites hold real indices and
        // kAspectConeBlockReg does not survive in them. Changing the block's registers later would
        // not alter the sites.
        s.object_reg = cone_site_reg(entry, "object_reg", b.object_reg, path);
        s.x_reg = cone_site_reg(entry, "x_reg", b.x_reg, path);
        s.z_reg = cone_site_reg(entry, "z_reg", b.z_reg, path);
        s.y_reg = cone_site_reg(entry, "y_reg", b.y_reg, path);
        s.queue_guard = true;
        read_bool(entry, "queue_guard", s.queue_guard);

        if ((s.address & 3u) != 0)
            fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!seen.insert(s.address & kPhysWordMask).second)
            fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_aspect_cone_sites.push_back(s);
    }
}

// ---- [widescreen.cull] -----------------------------------------------------------------------

// The plain site lists, in reading order, with the key that names each in the file.
struct CullList {
    const char *key;
    // A pointer to a GameConfig member lets one loop fill many different vectors. It names the
    // field, not an object, and is applied to a config with the .* operator.
    std::vector<u32> GameConfig::*member;
};

// A further plain list takes one row here plus its GameConfig vector. The order of the rows
// decides which list is converted first, and so which bad value is reported.
constexpr CullList kCullLists[] = {
    {"bias_sites", &GameConfig::widescreen_cull_bias_sites},
    {"bias_lower_sites", &GameConfig::widescreen_cull_bias_lower_sites},
    {"range_sites", &GameConfig::widescreen_cull_range_sites},
    {"a1_sites", &GameConfig::widescreen_cull_a1_sites},
    {"screen_x_sites", &GameConfig::widescreen_cull_screen_x_sites},
    {"slti_sites", &GameConfig::widescreen_cull_slti_sites},
    {"slti_lower_sites", &GameConfig::widescreen_cull_slti_lower_sites},
    {"bltz_sites", &GameConfig::widescreen_cull_bltz_sites},
    {"negsub_sites", &GameConfig::widescreen_cull_negsub_sites},
    {"vxrange_sites", &GameConfig::widescreen_cull_vxrange_sites},
    {"depth_sites", &GameConfig::widescreen_cull_depth_sites},
    {"plane_nx_sites", &GameConfig::widescreen_cull_plane_nx_sites},
    {"xclip_load_sites", &GameConfig::widescreen_cull_xclip_load_sites},
    {"nclip_keep_sites", &GameConfig::widescreen_cull_nclip_keep_sites},
    {"nclip_exact_sites", &GameConfig::widescreen_cull_nclip_exact_sites},
    {"branch_keep_sites", &GameConfig::widescreen_cull_branch_keep_sites},
    {"bgez_sites", &GameConfig::widescreen_cull_bgez_sites},
    {"clip_edge_x_load_sites", &GameConfig::widescreen_cull_clip_edge_x_load_sites},
};

// guard_pixels and activation_guard_pixels: 32-bit conversion, unsigned test, so -1 fails.
void read_guard(const toml::value &cull, const char *key, u32 &out, const std::string &path) {
    const toml::value *v = member(cull, key);
    if (!v)
        return;
    // The same narrowing as the cone keys is used: -1 becomes 4294967295 and fails the single
    // upper test. The local value keeps out unchanged when the test throws.
    const u32 value = static_cast<u32>(int32_value(*v));
    if (value > 256u)
        fail(fmt::format("{}: [widescreen.cull] {} must be in [0, 256]", path, key));
    out = value;
}

// The plain lists replace their config vectors, while the record readers append to theirs. The
// cone's block is read before its sites because the sites take their default registers from it.
void read_cull(const toml::value &cull, GameConfig &cfg, const std::string &path) {
    // The same key text looks up the list and builds the field name for parse_hex, so the two
    // cannot drift apart.
    for (const CullList &l : kCullLists)
        read_hex_list(cull, l.key, fmt::format("widescreen.cull.{}", l.key), cfg.*l.member);

    if (const toml::value *v = member(cull, "clip_edge_width")) {
        // This is tested at full width, unlike the guards: 4294967297 is refused here, where
        // narrowing first would have turned it into 1. After the test the cast loses nothing.
        const i64 width = int64_value(*v);
        if (width < 1 || width > 1024)
            fail(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", path));
        cfg.widescreen_cull_clip_edge_width = static_cast<u32>(width);
    }

    read_masked_reject(cull, cfg);
    read_keep(cull, cfg, path);
    read_scale(cull, cfg, path);
    read_angle(cull, cfg, path);
    if (const toml::value *cone = member(cull, "aspect_cone")) {
        read_cone_block(*cone, cfg.widescreen_cull_aspect_cone, path);
        read_cone_sites(*cone, cfg, path);
    }

    read_guard(cull, "guard_pixels", cfg.widescreen_cull_guard_pixels, path);
    read_guard(cull, "activation_guard_pixels", cfg.widescreen_cull_activation_guard_pixels, path);
    read_hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms", cfg.widescreen_cull_screen_w_imms);
    read_hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms", cfg.widescreen_cull_screen_h_imms);
    read_bool(cull, "auto_screen_x", cfg.widescreen_cull_auto_screen_x);
    read_bool(cull, "auto_backdrop", cfg.widescreen_cull_auto_backdrop);
}

// ---- [widescreen.bg2d], [widescreen.backdrop], [widescreen.dome] -----------------------------

struct Bg2dKey {
    const char *key;
    // Address and count keys share one unsigned field type, so a single table can hold both, and
    // is_count picks the conversion.
    u32 GameConfig::*member;
    bool is_count; // count keys are 64-bit integers in 1..4294967295; the rest hex addresses
};

// Reading order; ring_cols' power-of-two test follows packet_cap and init_func comes last.
constexpr Bg2dKey kBg2dKeys[] = {
    {"count_site", &GameConfig::widescreen_bg2d_count_site, false},
    {"startcol_site", &GameConfig::widescreen_bg2d_startcol_site, false},
    {"startx_site", &GameConfig::widescreen_bg2d_startx_site, false},
    {"stream_left_site", &GameConfig::widescreen_bg2d_stream_left_site, false},
    {"stream_right_site", &GameConfig::widescreen_bg2d_stream_right_site, false},
    {"bufbase_site", &GameConfig::widescreen_bg2d_bufbase_site, false},
    {"cap_site", &GameConfig::widescreen_bg2d_cap_site, false},
    {"layer_base", &GameConfig::widescreen_bg2d_layer_base, false},
    {"ring_base", &GameConfig::widescreen_bg2d_ring_base, false},
    {"map_size_addr", &GameConfig::widescreen_bg2d_map_size_addr, false},
    {"layer_stride_addr", &GameConfig::widescreen_bg2d_layer_stride_addr, false},
    {"ring_cols", &GameConfig::widescreen_bg2d_ring_cols, true},
    {"layer_count", &GameConfig::widescreen_bg2d_layer_count, true},
    {"layer_struct_stride", &GameConfig::widescreen_bg2d_layer_struct_stride, true},
    {"packet_cap", &GameConfig::widescreen_bg2d_packet_cap, true},
};

// Each key is optional, and an absent one leaves its config field as it was. Messages raised here
// name the key but carry no config path.
void read_bg2d(const toml::value &bg, GameConfig &cfg) {
    for (const Bg2dKey &k : kBg2dKeys) {
        const toml::value *v = member(bg, k.key);
        if (!v)
            continue;
        if (!k.is_count) {
            cfg.*k.member = hex_value(*v, fmt::format("widescreen.bg2d.{}", k.key));
            continue;
        }
        const i64 n = int64_value(*v);
        // The upper limit is the largest value the 32-bit field can hold, so the cast that follows
        // is exact. Zero and negative numbers fail the lower limit.
        if (n < 1 || n > 0xFFFFFFFFll)
            fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", k.key));
        cfg.*k.member = static_cast<u32>(n);
    }
    // This tests the config field, whether or not the key was present. Clearing the lowest set bit
    // leaves zero for a power of two: 64 & 63 is 0 and passes, while 48 & 47 is 32 and fails. A
    // field of 0 also passes.
    const u32 cols = cfg.widescreen_bg2d_ring_cols;
    if ((cols & (cols - 1u)) != 0)
        fail("widescreen.bg2d.ring_cols must be a power of two");
    if (const toml::value *v = member(bg, "init_func"))
        cfg.widescreen_bg2d_init_func = hex_value(*v, "widescreen.bg2d.init_func");
}

} // namespace

// Without a widescreen table the config is left untouched. Values go straight into cfg, so a throw
// can leave it partly filled. Record lists are appended with duplicate sets local to the call, so
// call this once per config.
void parse_widescreen_tables(const toml::value &root, GameConfig &cfg) {
    const toml::value *ws = member(root, "widescreen");
    if (!ws)
        return;
    const std::string path = path_text(cfg);
    // The path is built once and handed down as a message prefix. The top-level keys are checked
    // before the sub-tables, so their errors surface first.
    read_widescreen_keys(*ws, cfg, path);
    if (const toml::value *cull = member(*ws, "cull"))
        read_cull(*cull, cfg, path);
    if (const toml::value *bg = member(*ws, "bg2d"))
        read_bg2d(*bg, cfg);
    if (const toml::value *backdrop = member(*ws, "backdrop")) {
        read_hex_list(*backdrop, "x_sites", "widescreen.backdrop.x_sites", cfg.widescreen_backdrop_x_sites);
        read_hex_list(*backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs",
                      cfg.widescreen_backdrop_unsquash_funcs);
    }
    if (const toml::value *dome = member(*ws, "dome"))
        read_hex_list(*dome, "call_sites", "widescreen.dome.call_sites", cfg.widescreen_dome_call_sites);
}

bool draw_distance_clamp_reads(unsigned insn, unsigned reg) {
    // Register 0 is hard-wired to zero on MIPS, so there is nothing to clamp. The range test also
    // keeps out numbers that the five-bit fields could not match.
    if (reg < 1 || reg > 31)
        return false;
    const u32 op = op_of(insn);
    // Opcodes 0x08 to 0x0E are the immediate ALU group from ADDI to XORI, which read rs and write
    // rt. For 0x28820400, an SLTI, register 4 qualifies and register 2 does not, as it is the
    // destination. LUI at 0x0F reads no register and falls outside.
    if (op >= 0x08 && op <= 0x0E)
        return rs_of(insn) == reg;
    if (op != 0)
        return false;
    switch (funct_of(insn)) {
    // SLL, SRL and SRA take their amount from the shift field and read rt alone, so rs must not
    // count. The all-zero NOP decodes as SLL with rt 0 and thus matches no register from 1 to 31.
    case 0x00: case 0x02: case 0x03:
        return rt_of(insn) == reg;
    // SLLV, SRLV and SRAV read the value from rt and the amount from rs; the arithmetic, logic and
    // set-on-less-than forms read both as operands. Either field may match, but rd does not count
    // because it is written.
    case 0x04: case 0x06: case 0x07:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x2A: case 0x2B:
        return rs_of(insn) == reg || rt_of(insn) == reg;
    // Other function codes, such as register jumps, multiplies and HI/LO moves, are refused even
    // when one of their fields equals reg.
    default:
        return false;
    }
}

// Sites are gathered in a local vector and moved into the config at the end, so a failure leaves
// the earlier list unchanged and a success replaces it whole.
void parse_draw_distance_clamps(const toml::value &root, GameConfig &cfg) {
    std::vector<DrawDistanceClampSite> sites;
    const toml::value *dd = member(root, "draw_distance");
    const toml::value *list = dd ? member(*dd, "clamp") : nullptr;
    // An absent draw_distance table and an absent clamp key end up the same way: the config's list
    // is set to empty, not left as it was.
    if (!list) {
        cfg.draw_distance_clamps = std::move(sites);
        return;
    }
    const std::string path = path_text(cfg);
    std::unordered_set<u32> seen;
    for (const toml::value &entry : list->as_array()) {
        const u32 address = hex_required(entry, "address", "draw_distance.clamp.address");
        const u32 expected = hex_required(entry, "expected", "draw_distance.clamp.expected");
        // Both numbers stay at 64 bits until their range tests, so a reg of 4294967297 is refused
        // instead of wrapping to 1.
        const i64 reg = int64_value(toml::find(entry, "reg"));
        const i64 max = int64_value(toml::find(entry, "max"));
        if ((address & 3u) != 0)
            fail(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", path, address));
        if (!seen.insert(address & kPhysWordMask).second)
            fail(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", path, address));
        if (reg < 1 || reg > 31)
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", path, address));
        // The comparison is made in 64 bits, so 2147483647 passes and 2147483648 fails. Negative
        // bounds down to -2147483648 are accepted because the clamp limit is signed.
        if (max < INT32_MIN || max > INT32_MAX)
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", path, address));
        // The range test on reg must come first, since this cast to unsigned would otherwise
        // narrow an out-of-range number.
        if (!draw_distance_clamp_reads(expected, static_cast<unsigned>(reg)))
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}",
                             path, address, expected, reg));
        // Both casts are exact here because of the range tests above. The address is stored as
        // written, with its segment bits, although the duplicate test used the masked key.
        sites.push_back({address, expected, static_cast<u32>(reg), static_cast<std::int32_t>(max)});
    }
    cfg.draw_distance_clamps = std::move(sites);
}

} // namespace VelmorathV4
