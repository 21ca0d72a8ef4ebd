// recompiler_config: the game.toml tables that describe how the game's code is translated and
// which guest functions the runtime accelerates: [recompiler] with [[recompiler.patch]], [video]
// offer_vulkan, [data_shards], the [recompiler] site keys and [load_accel.vsync_query].
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"
#include "runtime/config/game_config_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Turns each [[recompiler.patch]] table into a RecompilerPatch and checks it in full before
// appending it, so cfg.recompiler_patches keeps file order and never gets an entry that failed.
// The first bad entry throws; entries before it have already been appended.
static void read_patches(const toml::value &rec, GameConfig &cfg)
{
    const std::string shown = config_path_text(cfg);
    // Both sets only live for this load: ids and physical addresses (KUSEG/KSEG aliases are one site).
    std::set<std::string> ids;
    std::set<std::uint32_t> physical;
    for (const toml::value &entry : toml::find(rec, "patch").as_array()) {
        (void)entry.as_table();
        RecompilerPatch patch;
        patch.id = toml::find<std::string>(entry, "id");
        patch.address = cfg_hex(entry, "address", "recompiler.patch.address");
        patch.expected = cfg_hex(entry, "expected", "recompiler.patch.expected");
        patch.replacement = cfg_hex(entry, "replacement", "recompiler.patch.replacement");
        if (entry.contains("note"))
            patch.note = toml::find<std::string>(entry, "note");
        if (patch.id.empty())
            throw std::runtime_error("recompiler.patch.id must not be empty");
        // MIPS instructions are four bytes long, so the low two address bits must be zero:
        // 0x80010004 passes, 0x80010006 leaves 2 and throws.
        if ((patch.address & 3u) != 0)
            throw std::runtime_error(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned",
                                                 shown, patch.id, patch.address));
        if (!ids.insert(patch.id).second)
            throw std::runtime_error(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", shown, patch.id));
        // Masking off the top three bits removes the segment: 0x80010000, 0xA0010000 and
        // 0x00010000 all give 0x00010000. Without it, two patches could name the same instruction
        // through different segments and both be accepted.
        const std::uint32_t phys = patch.address & 0x1FFFFFFFu;
        if (!physical.insert(phys).second)
            throw std::runtime_error(fmt::format(
                "{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)", shown,
                phys));
        cfg.recompiler_patches.push_back(std::move(patch));
    }
}

// Reads the core keys of [recompiler], where only seeds is required. Absent bios_thunks,
// bios_config, strict and discovery leave cfg as it was, while out_dir and out_stem get a fallback
// computed here. exe_text serves just that stem fallback.
static void read_recompiler_block(const toml::value &root, const std::string &exe_text, GameConfig &cfg)
{
    const std::string shown = config_path_text(cfg);
    if (!root.contains("recompiler"))
        throw std::runtime_error(fmt::format("{}: missing [recompiler] block", shown));
    const toml::value &rec = toml::find(root, "recompiler");
    if (!rec.contains("seeds"))
        throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", shown));
    cfg.recompiler_seeds = host_resolve(cfg.project_root, fs::path(toml::find<std::string>(rec, "seeds")));
    if (rec.contains("bios_thunks"))
        cfg.recompiler_bios_thunks = host_resolve(cfg.project_root, fs::path(toml::find<std::string>(rec, "bios_thunks")));
    if (rec.contains("bios_config"))
        cfg.recompiler_bios_config = host_resolve(cfg.project_root, fs::path(toml::find<std::string>(rec, "bios_config")));
    const std::string out_dir = rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated";
    cfg.recompiler_out_dir = host_resolve(cfg.project_root, fs::path(out_dir));
    if (rec.contains("strict"))
        cfg.recompiler_strict = toml::find<bool>(rec, "strict");
    if (rec.contains("discovery")) {
        cfg.recompiler_discovery = toml::find<std::string>(rec, "discovery");
        // Exact, case-sensitive match: "Reachable" throws. An absent key skips the test and leaves
        // the value cfg came with.
        if (cfg.recompiler_discovery != "whole-image" && cfg.recompiler_discovery != "reachable")
            throw std::runtime_error(
                fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", shown));
    }
    // The fallback passes just the last path component to derive_out_stem, so the folder part of
    // exe_text can't reach the stem.
    cfg.recompiler_out_stem = rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                                       : derive_out_stem(fs::path(exe_text).filename().string());
    if (rec.contains("patch"))
        read_patches(rec, cfg);
}

// The [recompiler] site and hot-function keys, read after [data_shards].
static void read_recompiler_sites(const toml::value &root, GameConfig &cfg)
{
    // No contains() test here: toml::find throws a library error on a missing table, and
    // read_recompiler_block, which must run first, has already thrown its own message in that
    // case.
    const toml::value &rec = toml::find(root, "recompiler");
    if (rec.contains("mod_instruction_sites")) {
        cfg.recompiler_mod_instruction_sites =
            cfg_hex_list(rec, "mod_instruction_sites", "recompiler.mod_instruction_sites");
        for (std::uint32_t site : cfg.recompiler_mod_instruction_sites) {
            // Bits 0 and 1 must be clear for alignment and bits 23 to 28 for an offset below 8 MB;
            // the first test drops everything above KSEG1. 0x80012344 passes, 0x80012346 fails on
            // alignment and 0x1F801000 fails because it lies outside that window.
            if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0)
                throw std::runtime_error("mod instruction site must be aligned main RAM");
        }
    }
    if (rec.contains("mod_function_entry_funcs"))
        cfg.recompiler_mod_function_entry_funcs =
            cfg_hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    if (rec.contains("hot_funcs"))
        cfg.recompiler_hot_funcs = cfg_hex_list(rec, "hot_funcs", "recompiler.hot_funcs");
    if (rec.contains("load_charge_batch"))
        cfg.recompiler_load_charge_batch = toml::find<bool>(rec, "load_charge_batch");
    if (rec.contains("load_charge_batch_funcs"))
        cfg.recompiler_load_charge_batch_funcs =
            cfg_hex_list(rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    // Batching switched on without a list of its own, or with an empty one, borrows the hot
    // function list, so hot_funcs has to be read before this point. With the switch off, the list
    // stays as read.
    if (cfg.recompiler_load_charge_batch && cfg.recompiler_load_charge_batch_funcs.empty())
        cfg.recompiler_load_charge_batch_funcs = cfg.recompiler_hot_funcs;
}

// Fills the vsync_query fields from [load_accel.vsync_query], all or nothing for the five address
// keys. The count is taken before anything is written, so an incomplete set throws with cfg's
// vsync fields untouched.
static void read_vsync_query(const toml::value &root, GameConfig &cfg)
{
    if (!root.contains("load_accel"))
        return;
    const toml::value &accel = toml::find(root, "load_accel");
    if (!accel.contains("vsync_query"))
        return;
    const toml::value &vq = toml::find(accel, "vsync_query");
    static const char *const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                        "timer1_cache_addr"};
    int present = 0;
    for (const char *key : kKeys)
        present += vq.contains(key) ? 1 : 0;
    // With none of the five set, the function returns here, so event_horizon_* keys on their own
    // are ignored.
    if (present == 0)
        return;
    // The 5 is the length of kKeys; a key added there needs this number and the message changed
    // too. Three keys present gives 3 and throws.
    if (present != 5)
        throw std::runtime_error(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, "
                                             "timer1_ptr_addr, and timer1_cache_addr must be set together",
                                             config_path_text(cfg)));
    cfg.vsync_query_func = cfg_hex(vq, "func", "load_accel.vsync_query.func");
    cfg.vsync_query_counter_addr = cfg_hex(vq, "counter_addr", "load_accel.vsync_query.counter_addr");
    cfg.vsync_query_gpustat_ptr_addr = cfg_hex(vq, "gpustat_ptr_addr", "load_accel.vsync_query.gpustat_ptr_addr");
    cfg.vsync_query_timer1_ptr_addr = cfg_hex(vq, "timer1_ptr_addr", "load_accel.vsync_query.timer1_ptr_addr");
    cfg.vsync_query_timer1_cache_addr = cfg_hex(vq, "timer1_cache_addr", "load_accel.vsync_query.timer1_cache_addr");
    if (vq.contains("event_horizon_sites"))
        cfg.vsync_query_event_horizon_sites =
            cfg_hex_list(vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    if (vq.contains("event_horizon_extra_sites"))
        cfg.vsync_query_event_horizon_extra_sites =
            cfg_hex_list(vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    if (vq.contains("event_horizon_any"))
        cfg.vsync_query_event_horizon_any = toml::find<bool>(vq, "event_horizon_any");
}

// Runs the readers in a fixed order, which decides the error reported when several tables are bad.
// read_recompiler_block comes first because it establishes that [recompiler] exists, which
// read_recompiler_sites relies on.
void config_read_recompiler_tables(const toml::value &root, const std::string &exe_text, GameConfig &cfg)
{
    read_recompiler_block(root, exe_text, cfg);
    if (root.contains("video")) {
        const toml::value &video = toml::find(root, "video");
        // The is_table() test passes over a video value of another type, on which contains() would
        // throw a type error.
        if (video.is_table() && video.contains("offer_vulkan"))
            cfg.video_offer_vulkan = toml::find<bool>(video, "offer_vulkan");
    }
    if (root.contains("data_shards")) {
        const toml::value &shards = toml::find(root, "data_shards");
        if (shards.contains("funcs"))
            cfg.data_shards_funcs = cfg_hex_list(shards, "funcs", "data_shards.funcs");
    }
    read_recompiler_sites(root, cfg);
    read_vsync_query(root, cfg);
}

} // namespace VelmorathV4
