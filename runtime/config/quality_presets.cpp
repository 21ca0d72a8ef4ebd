// quality_presets: the [quality.low|medium|high|ultra] graphics presets of game.toml. Each preset
// is a complete RuntimeConfig built by parsing a copy of the whole document whose [video] table
// carries the preset's keys, so it differs from the file's block only in those keys.
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"
#include "runtime/config/game_config.h"
#include "runtime/config/game_config_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Checks the [quality] table of the document and turns each preset found there into a named
// RuntimeConfig plus the list of keys it sets. parse_quality_presets first checks the preset names
// and their types, then calls build_preset for each one present, which checks the keys and hands
// the merged copy to parse_runtime_block. Any error throws, so the caller gets either the complete
// list or none. This array also fixes the order of the result.
static const char *const kNames[] = {"low", "medium", "high", "ultra"};

// Exact, case-sensitive match. These keys correspond to the fields of Rows in quality_engine.h, so
// the two lists have to be changed together.
bool quality_key_player_editable(const std::string &key)
{
    static const char *const kEditable[] = {
        "texture_filtering", "fmv_filter",         "antialiasing",          "dynamic_resolution",
        "dynamic_resolution_min", "frame_generation", "render_thread",     "present_thread",
        "geometry_correction", "perspective_texturing", "frame_interpolation", "frame_interpolation_fps",
    };
    for (const char *k : kEditable) {
        if (key == k)
            return true;
    }
    return false;
}

bool quality_key_supported(const std::string &key)
{
    // The supported set is the player-editable keys plus the list below, whose keys a preset may
    // set although the player has no row for them.
    if (quality_key_player_editable(key))
        return true;
    static const char *const kPresetOnly[] = {
        "supersample", "texture_lod",       "anisotropic_filtering", "fmv_chroma_smoothing", "bloom",
        "dithering",   "pgxp_depth_buffer", "pgxp_color_correction", "pgxp_seam",
    };
    for (const char *k : kPresetOnly) {
        if (key == k)
            return true;
    }
    return false;
}

static bool is_preset_name(const std::string &key)
{
    for (const char *name : kNames) {
        if (key == name)
            return true;
    }
    return false;
}

// preset_table must belong to doc and not to the copy made here, because its values are read while
// the copy's [video] table is being written.
static QualityPreset build_preset(const toml::value &doc, const std::string &name, const toml::value &preset_table,
                                  const std::string &shown, const fs::path &project_root)
{
    QualityPreset preset;
    preset.name = name;
    toml::value copy = doc;
    toml::table &root = copy.as_table();
    // A missing [video], or one that is not a table, is replaced by an empty table so the preset's
    // keys have somewhere to go.
    if (!root.count("video") || !root.at("video").is_table())
        root["video"] = toml::table{};
    toml::table &video = root["video"].as_table();
    for (const std::string &key : cfg_keys_in_file_order(preset_table)) {
        const toml::value &value = preset_table.as_table().at(key);
        if (value.is_table())
            throw std::runtime_error(
                fmt::format("{}: [quality.{}] {} must be a [video] value, not a table", shown, name, key));
        if (!quality_key_supported(key))
            throw std::runtime_error(fmt::format(
                "{}: [quality.{}] {} is not a preset key (docs/QUALITY_PRESETS.md lists the supported set)", shown, name,
                key));
        // Overwrites the file's value or adds the key. With antialiasing 2 in [video] and 4 in the
        // preset, this copy parses with 4, while keys the preset leaves out keep the file's
        // values.
        video[key] = value;
        // Recorded in file order; this list tells later code which settings the preset governs.
        preset.keys.push_back(key);
    }
    try {
        preset.config = parse_runtime_block(copy, project_root);
    } catch (const std::exception &e) {
        // Values are checked only by the parse, whose message cannot know which preset supplied
        // them, so the preset's name is put in front.
        throw std::runtime_error(fmt::format("[quality.{}]: {}", name, e.what()));
    }
    return preset;
}

std::vector<QualityPreset> parse_quality_presets(const toml::value &doc, const fs::path &config_path,
                                                 const fs::path &project_root)
{
    std::vector<QualityPreset> presets;
    // Without a [quality] table the result is empty, which is not an error.
    if (!doc.contains("quality"))
        return presets;
    const std::string shown = config_path.string();
    const toml::value &quality = toml::find(doc, "quality");
    if (!quality.is_table())
        throw std::runtime_error(fmt::format("{}: [quality] must be a table", shown));
    // Validate every key first, in file order, so the first bad key is the one reported.
    for (const std::string &key : cfg_keys_in_file_order(quality)) {
        if (!is_preset_name(key))
            throw std::runtime_error(
                fmt::format("{}: [quality.{}] is not a preset (low, medium, high, ultra)", shown, key));
        if (!quality.as_table().at(key).is_table())
            throw std::runtime_error(fmt::format("{}: [quality.{}] must be a table of [video] keys", shown, key));
    }
    // Walks kNames rather than the file, so the result runs from low to ultra however the file
    // orders them. Absent presets leave no gap: with only low and high defined, high sits at
    // position 1, so a position is not a preset index and name has to be used.
    for (const char *name : kNames) {
        if (!quality.as_table().count(name))
            continue;
        presets.push_back(build_preset(doc, name, quality.as_table().at(name), shown, project_root));
    }
    return presets;
}

} // namespace VelmorathV4
