// runtime_config: parse_runtime_block, which builds a RuntimeConfig from a parsed game.toml
// document: [localization], [runtime] (with the warm CD routes), [wendrath_timing] and [timing]
// here; [video], [audio] and [controller] in runtime_video.cpp. Strict: the first bad key throws.
#include "runtime/config/game_config.h"
#include "runtime/config/game_config_internal.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"
#include "runtime/config/runtime_config_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Collects the language choice and the list of selectable languages. default is read after
// language and so wins when both are present; [runtime] language, read later by read_runtime,
// overrides either. A languages value that is not an array is ignored rather than refused.
static void read_localization(const toml::value &t, RuntimeConfig &rc)
{
    if (t.contains("language"))
        rc.language = toml::find<std::string>(t, "language");
    if (t.contains("default"))
        rc.language = toml::find<std::string>(t, "default");
    if (!t.contains("languages"))
        return;
    const toml::value &list = toml::find(t, "languages");
    if (!list.is_array())
        return;
    for (const toml::value &item : list.as_array()) {
        // as_table() throws on an entry that is not a table, whereas a table without code is
        // skipped.
        if (!item.as_table().count("code"))
            continue;
        RuntimeConfig::LanguageOption opt;
        opt.code = toml::find<std::string>(item, "code");
        opt.label = item.contains("label") ? toml::find<std::string>(item, "label") : opt.code;
        if (opt.code.empty())
            continue;
        rc.languages.push_back(std::move(opt));
    }
}

// Checks one warm CD route in full and appends it to rc.warm_cd_routes. label is the table's name
// as messages show it. Both the single and the array form come through here, so the duplicate test
// covers routes across the two.
static void read_warm_route(const toml::value &t, const std::string &label, RuntimeConfig &rc)
{
    if (!t.contains("arm_lba") || !t.contains("lbas"))
        throw std::runtime_error(label + " arm_lba and lbas are required");
    RuntimeConfig::WarmCdRoute route;
    const std::int64_t arm = toml::find<std::int64_t>(t, "arm_lba");
    // Tested as 64 bits before the cast: 0x80000000 would otherwise turn into a negative int32.
    if (arm < 0 || arm > 0x7FFFFFFF)
        throw std::runtime_error(fmt::format("{} arm_lba out of range: {}", label, arm));
    route.arm_lba = static_cast<std::int32_t>(arm);
    const toml::array &lbas = toml::find(t, "lbas").as_array();
    // An empty list must be refused here because the duplicate test below calls lbas.front(),
    // which needs at least one element.
    if (lbas.empty() || lbas.size() > 64)
        throw std::runtime_error(label + " lbas must contain 1..64 entries");
    for (const toml::value &item : lbas) {
        const std::int64_t lba = toml::get<std::int64_t>(item);
        if (lba < 0 || lba > 0x7FFFFFFF)
            throw std::runtime_error(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(static_cast<std::int32_t>(lba));
    }
    if (t.contains("instant_max_per_frame")) {
        const std::int64_t rate = toml::find<std::int64_t>(t, "instant_max_per_frame");
        if (rate < 1 || rate > 4096)
            throw std::runtime_error(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, rate));
        route.instant_max_per_frame = static_cast<std::int32_t>(rate);
    }
    for (const RuntimeConfig::WarmCdRoute &other : rc.warm_cd_routes) {
        // A route's identity is its arm LBA plus its first LBA. Routes {arm 100, lbas 200, 201}
        // and {arm 100, lbas 200, 300} clash, while a first LBA of 201 would make the second one
        // distinct.
        if (other.arm_lba == route.arm_lba && other.lbas.front() == route.lbas.front())
            throw std::runtime_error(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba,
                                                 route.lbas.front()));
    }
    rc.warm_cd_routes.push_back(std::move(route));
}

// A persist folder stays inside the project: no NUL, not absolute (drive, slash or backslash),
// no ".." component.
static void check_persist_dir(const std::string &text)
{
    static const char *const kField = "runtime.overlay_capture_persist_dir";
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error(fmt::format("{} must not contain a NUL byte", kField));
    if (!text.empty()) {
        const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
        const bool letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
        // With a colon in second place the first character decides: "C:cache" counts as absolute
        // even with no slash, "1:x" does not. Otherwise a leading slash or backslash does. The
        // size test comes first since text may hold a single character.
        const bool absolute =
            (text.size() >= 2 && text[1] == ':') ? (letter || is_sep(text[0])) : is_sep(text[0]);
        if (absolute)
            throw std::runtime_error(fmt::format("{} must be project-relative", kField));
    }
    std::size_t begin = 0;
    while (true) {
        std::size_t end = text.find_first_of("/\\", begin);
        // Splits at both kinds of slash on every host and compares whole components, so "a/../b"
        // throws but "a..b" passes.
        const std::string part = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part == "..")
            throw std::runtime_error(fmt::format("{} must stay inside the project", kField));
        if (end == std::string::npos)
            break;
        // After a trailing separator begin equals the text's size, which substr accepts: the last
        // part is then empty and the loop ends.
        begin = end + 1;
    }
}

// Accepts the floor as a hex string or as a TOML integer and tests its physical 64 KB page. The
// caller has checked that the key is present.
static void read_overlay_region_floor(const toml::value &t, RuntimeConfig &rc)
{
    const toml::value &v = toml::find(t, "overlay_region_floor");
    std::uint32_t floor;
    if (v.is_string()) {
        floor = parse_hex(v.as_string(), "runtime.overlay_region_floor");
    } else {
        const std::int64_t i = v.as_integer();
        // The value must fit 32 bits before the cast; 0x100010000 would otherwise be cut to
        // 0x10000 and pass the page test.
        if (i < 0 || i > 0xFFFFFFFFll)
            throw std::runtime_error(fmt::format(
                "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): {}", i));
        floor = static_cast<std::uint32_t>(i);
    }
    // Drops the segment bits and the low 16 bits: 0x80010000 gives 0x10000 and passes, 0x8000FFFF
    // gives 0 and fails, 0x807FFFFF gives 0x7F0000 and passes.
    const std::uint32_t page = floor & 0x1FFF0000u;
    if (page < 0x10000u || page > 0x7F0000u)
        throw std::runtime_error(fmt::format(
            "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): 0x{:08X}",
            floor));
    // The full value is stored, with its segment prefix and low bits, not the masked page used for
    // the test.
    rc.overlay_region_floor = floor;
    rc.has_overlay_region_floor = true;
}

// Returns whether the key was present, not its value, so that callers can set a has_ flag. A
// missing key leaves out alone, which keeps the field's earlier value; a value that is not a
// boolean throws.
static bool read_bool(const toml::value &t, const char *key, bool &out)
{
    if (!t.contains(key))
        return false;
    out = toml::find<bool>(t, key);
    return true;
}

// Reads [runtime] key by key in a fixed order. Absent keys leave rc's values in place, and the
// has_ flags record that the file set a key, which a value equal to the default could not show.
static void read_runtime(const toml::value &t, const fs::path &project_root, RuntimeConfig &rc)
{
    if (t.contains("language"))
        rc.language = toml::find<std::string>(t, "language");
    if (t.contains("debug_port")) {
        const std::int64_t port = toml::find<std::int64_t>(t, "debug_port");
        // The range test precedes the narrowing, since 65536 cast to 16 bits would become port 0.
        // Port 0 itself is accepted.
        if (port < 0 || port > 65535)
            throw std::runtime_error(fmt::format("[runtime] debug_port out of range (0..65535): {}", port));
        rc.debug_port = static_cast<std::uint16_t>(port);
        rc.has_debug_port = true;
    }
    if (t.contains("window_title")) {
        rc.window_title = toml::find<std::string>(t, "window_title");
        rc.has_window_title = true;
    }
    if (t.contains("controller")) {
        // Lower-cased before the test, so "DualShock" is accepted and stored as "dualshock".
        const std::string c = cfg_lower(toml::find<std::string>(t, "controller"));
        if (c != "digital" && c != "dualshock")
            throw std::runtime_error(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", c));
        rc.controller = c;
        rc.has_controller = true;
    }
    if (t.contains("memcard_dir")) {
        rc.memcard_dir = host_resolve(project_root, fs::path(toml::find<std::string>(t, "memcard_dir")));
        rc.has_memcard_dir = true;
    }
    if (t.contains("disc_speed")) {
        rc.disc_speed = toml::find<std::string>(t, "disc_speed");
        rc.has_disc_speed = true;
    }
    if (t.contains("instant_max_per_frame")) {
        const std::int64_t rate = toml::find<std::int64_t>(t, "instant_max_per_frame");
        if (rate < 1 || rate > 4096)
            throw std::runtime_error(fmt::format("[runtime] instant_max_per_frame out of range (1..4096): {}", rate));
        rc.instant_max_per_frame = static_cast<std::uint32_t>(rate);
        rc.has_instant_max_per_frame = true;
    }
    if (t.contains("warm_cd_route")) {
        const toml::value &single = toml::find(t, "warm_cd_route");
        (void)single.as_table(); // a non-table fails with toml11's type error
        // The old form still loads after this warning, and loading it first puts its route ahead
        // of those in the array.
        std::fputs("velmorath: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
        read_warm_route(single, "[runtime.warm_cd_route]", rc);
    }
    if (t.contains("warm_cd_routes")) {
        const toml::value &routes = toml::find(t, "warm_cd_routes");
        if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > 16)
            throw std::runtime_error("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        const toml::array &list = routes.as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_table())
                throw std::runtime_error("[[runtime.warm_cd_routes]] entries must be tables");
            read_warm_route(list[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i), rc);
        }
    }
    read_bool(t, "fast_boot", rc.fast_boot);
    read_bool(t, "openbios", rc.openbios);
    read_bool(t, "bios_hle", rc.bios_hle);
    read_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_bool(t, "hide_hidden_mod_features", rc.hide_hidden_mod_features);
    read_bool(t, "hle_scheduler", rc.hle_scheduler);
    read_bool(t, "overlay_cache", rc.overlay_cache);
    read_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    if (t.contains("overlay_capture_persist_dir")) {
        const std::string dir = toml::find<std::string>(t, "overlay_capture_persist_dir");
        check_persist_dir(dir);
        rc.overlay_capture_persist_dir = dir;
    }
    if (read_bool(t, "turbo_loads", rc.turbo_loads))
        rc.has_turbo_loads = true;
    if (read_bool(t, "offer_turbo_loads", rc.offer_turbo_loads))
        rc.has_offer_turbo_loads = true;
    read_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_bool(t, "idle_skip_store_counters", rc.idle_skip_store_counters);
    if (t.contains("idle_skip_store_counter_sites")) {
        for (std::uint32_t site :
             cfg_hex_list(t, "idle_skip_store_counter_sites", "runtime.idle_skip_store_counter_sites"))
            rc.idle_skip_store_counter_sites.push_back(site);
    }
    read_bool(t, "idle_skip", rc.idle_skip);
    // The compile commands are carried for the overlay loader, which runs them with an argv
    // vector; nothing here executes them.
    if (t.contains("overlay_autocompile_cmd")) {
        rc.overlay_autocompile_cmd = toml::find<std::string>(t, "overlay_autocompile_cmd");
        // An empty command counts as not set, so a file can name the key and still leave the flag
        // false.
        rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    }
    if (t.contains("overlay_autocompile_cmd_tcc")) {
        rc.overlay_autocompile_cmd_tcc = toml::find<std::string>(t, "overlay_autocompile_cmd_tcc");
        rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    }
    if (t.contains("overlay_backend"))
        rc.overlay_backend = toml::find<std::string>(t, "overlay_backend");
    if (t.contains("overlay_region_floor"))
        read_overlay_region_floor(t, rc);
    if (t.contains("overlay_native_block")) {
        for (std::uint32_t addr : cfg_hex_list(t, "overlay_native_block", "runtime.overlay_native_block"))
            rc.overlay_native_block.push_back(addr);
    }
}

// Marks the table as present even if it is empty, then reads mode and the two extras. The mode
// text is lower-cased but not compared with a list of names here.
static void read_wendrath_timing(const toml::value &t, RuntimeConfig &rc)
{
    // The first contains() also rejects a [wendrath_timing] that is not a table.
    const bool has_mode = t.contains("mode");
    rc.has_wendrath_timing = true;
    if (has_mode)
        rc.timing_mode = cfg_lower(toml::find<std::string>(t, "mode"));
    // Pairing each key with a pointer to member lets one loop do the range test and the message
    // for both; another extra with the same 0..60 range needs just a row.
    const struct {
        const char *key;
        std::int32_t RuntimeConfig::*member;
    } extras[] = {{"extra_early", &RuntimeConfig::timing_extra_early},
                  {"extra_late", &RuntimeConfig::timing_extra_late}};
    for (const auto &e : extras) {
        if (!t.contains(e.key))
            continue;
        const std::int64_t v = toml::find<std::int64_t>(t, e.key);
        if (v < 0 || v > 60)
            throw std::runtime_error(fmt::format("[wendrath_timing] {} out of range (0..60): {}", e.key, v));
        rc.*e.member = static_cast<std::int32_t>(v);
    }
}

// Reads a required unsigned 32-bit field. TOML integers are signed 64-bit, so 0xFFFFFFFF fits
// before the cast while -1 and 0x100000000 throw.
static std::uint32_t read_gate_field(const toml::value &pred, const char *key)
{
    const std::int64_t v = toml::find<std::int64_t>(pred, key);
    if (v < 0 || v > 0xFFFFFFFFll)
        throw std::runtime_error(fmt::format("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key));
    return static_cast<std::uint32_t>(v);
}

// Builds one gate predicate: addr and value are required, while size and mask keep what a new
// predicate holds if absent.
static RuntimeConfig::GuestCycleScaleGatePred read_gate_pred(const toml::value &pred)
{
    RuntimeConfig::GuestCycleScaleGatePred p;
    p.addr = read_gate_field(pred, "addr");
    p.value = read_gate_field(pred, "value");
    if (pred.contains("size"))
        p.size = read_gate_field(pred, "size");
    if (pred.contains("mask"))
        p.mask = read_gate_field(pred, "mask");
    const bool size_ok = p.size == 1 || p.size == 2 || p.size == 4;
    // size_ok is evaluated first, so a size of 0 never reaches the modulo. 0x80012346 passes with
    // size 2 and fails with size 4, where the remainder is 2. The mask tests bits 23 to 28, so
    // 0x1F801000 is refused.
    if (!size_ok || p.addr % p.size != 0 || (p.addr & 0x1F800000u) != 0)
        throw std::runtime_error(
            "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
    return p;
}

// The gate may be one table or an array of at most eight tables. An empty array adds no predicate;
// a value of another type throws from as_array().
static void read_timing(const toml::value &t, RuntimeConfig &rc)
{
    if (t.contains("guest_cycle_scale")) {
        const std::int64_t scale = toml::find<std::int64_t>(t, "guest_cycle_scale");
        if (scale < 1 || scale > 64)
            throw std::runtime_error("[timing] guest_cycle_scale must be 1..64");
        rc.guest_cycle_scale = static_cast<std::uint32_t>(scale);
    }
    read_bool(t, "guest_cycle_scale_gated", rc.guest_cycle_scale_gated);
    read_bool(t, "guest_cycle_scale_batch", rc.guest_cycle_scale_batch);
    if (!t.contains("guest_cycle_scale_gate"))
        return;
    const toml::value &gate = toml::find(t, "guest_cycle_scale_gate");
    if (gate.is_table()) {
        rc.guest_cycle_scale_gate.push_back(read_gate_pred(gate));
        return;
    }
    const toml::array &list = gate.as_array();
    if (list.size() > 8)
        throw std::runtime_error("[timing] guest_cycle_scale_gate: at most 8 predicates");
    for (const toml::value &pred : list)
        rc.guest_cycle_scale_gate.push_back(read_gate_pred(pred));
}

// Builds the config in a local, so a throw from a reader hands the caller nothing half-filled. The
// order matters in two ways: [localization] runs before [runtime] so that the latter's language
// wins, and it settles the first error reported.
RuntimeConfig parse_runtime_block(const toml::value &doc, const fs::path &project_root)
{
    RuntimeConfig rc;
    // contains() on a non-table throws toml11's "toml::value::contains(key)" type error.
    if (doc.contains("localization"))
        read_localization(toml::find(doc, "localization"), rc);
    if (doc.contains("runtime"))
        read_runtime(toml::find(doc, "runtime"), project_root, rc);
    if (doc.contains("wendrath_timing"))
        read_wendrath_timing(toml::find(doc, "wendrath_timing"), rc);
    if (doc.contains("timing"))
        read_timing(toml::find(doc, "timing"), rc);
    if (doc.contains("video"))
        runtime_read_video(toml::find(doc, "video"), project_root, rc);
    if (doc.contains("audio"))
        runtime_read_audio(toml::find(doc, "audio"), rc);
    if (doc.contains("controller"))
        runtime_read_controller(toml::find(doc, "controller"), rc);
    return rc;
}

} // namespace VelmorathV4
