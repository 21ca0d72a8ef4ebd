// mod_state: state.toml below the mods root, the player's selections and shared-source bindings.
// Written whole through a synced temporary file renamed over the old one (a killed save's temporary
// is removed at the next load); a file that cannot be read is moved aside rather than replaced by a
// later save.
#include "mods/mod_package_manager.h"

#include <stdexcept>
#include <system_error>

#include "mods/mod_package_internal.h"
#include "platform/atomic_file.h"
#include "runtime/config/config_file.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

// A state file holds a few lines per package; anything this large is not one.
constexpr std::uintmax_t kStateBytes = 16u << 20;
constexpr int kStateNesting = 16;

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

// Option values are text: a boolean or an integer is written as its text, a string as it is.
std::map<std::string, std::string> scalar_values(const toml::value &table, const char *message)
{
    std::map<std::string, std::string> out;
    for (const auto &[key, v] : table.as_table()) {
        if (v.is_boolean())
            out[key] = v.as_boolean() ? "true" : "false";
        else if (v.is_integer())
            out[key] = std::to_string(v.as_integer());
        else if (v.is_string())
            out[key] = toml::get<std::string>(v);
        else
            fail(message);
    }
    return out;
}

void read_state(const toml::value &doc, ModSelections &selections, std::map<std::string, fs::path> &sources)
{
    if (!doc.contains("format_version") || !doc.at("format_version").is_integer())
        fail("unsupported state format_version");
    const int64_t version = doc.at("format_version").as_integer();
    if (version != 1 && version != 2)
        fail("unsupported state format_version");
    if (doc.contains("sources")) {
        for (const auto &[key, v] : doc.at("sources").as_table()) {
            if (!valid_identifier(key) || !v.is_string())
                fail("invalid shared source binding");
            sources[key] = fs::path(toml::get<std::string>(v));
        }
    }
    if (doc.contains("package")) {
        for (const toml::value &entry : doc.at("package").as_array()) {
            entry.as_table();
            if (!entry.contains("id") || !entry.at("id").is_string() || !valid_identifier(toml::get<std::string>(entry.at("id"))))
                fail("invalid state package id");
            ModSelection s;
            if (entry.contains("enabled") && entry.at("enabled").is_boolean())
                s.enabled = entry.at("enabled").as_boolean();
            if (entry.contains("version") && entry.at("version").is_string())
                s.version = toml::get<std::string>(entry.at("version"));
            if (entry.contains("values"))
                s.values = scalar_values(entry.at("values"), "state option values must be scalar");
            selections[toml::get<std::string>(entry.at("id"))] = std::move(s);
        }
    }
    if (version != 2 || !doc.contains("feature"))
        return;
    for (const toml::value &entry : doc.at("feature").as_array()) {
        entry.as_table();
        const bool identity = entry.contains("package_id") && entry.at("package_id").is_string() &&
                              entry.contains("id") && entry.at("id").is_string() &&
                              valid_identifier(toml::get<std::string>(entry.at("package_id"))) &&
                              valid_identifier(toml::get<std::string>(entry.at("id")));
        if (!identity)
            fail("invalid state feature identity");
        ModFeatureSelection f;
        f.enabled = toml::find<bool>(entry, "enabled");
        f.is_explicit = true;
        if (entry.contains("values"))
            f.values = scalar_values(entry.at("values"), "state feature option values must be scalar");
        if (entry.contains("resources")) {
            for (const auto &[key, v] : entry.at("resources").as_table()) {
                if (!valid_identifier(key))
                    fail("invalid state feature resource id");
                if (!v.is_string())
                    fail("state feature resource paths must be strings");
                f.resources[key] = toml::get<std::string>(v);
            }
        }
        selections[toml::get<std::string>(entry.at("package_id"))].features[toml::get<std::string>(entry.at("id"))] = std::move(f);
    }
}

// Moves a state file that failed to load to the first free state.toml.broken[.N]; empty when it
// could not be moved.
fs::path keep_aside(const fs::path &state)
{
    for (int n = 0; n < 100; ++n) {
        const fs::path aside = state.string() + ".broken" + (n ? "." + std::to_string(n) : std::string());
        std::error_code ec;
        if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found)
            continue; // taken, or it cannot be told
        fs::rename(state, aside, ec);
        return ec ? fs::path() : aside;
    }
    return {};
}

} // namespace

std::string quote_toml(const std::string &text)
{
    return cfg_toml_quote(text);
}

bool ModPackageManager::load_state(std::string *error)
{
    selections.clear();
    shared_sources.clear();
    const fs::path state = root / "state.toml";
    // Temporaries of saves killed before their rename (the file itself is always whole).
    host_remove_stale_temporaries(state);
    std::error_code ec;
    if (fs::symlink_status(state, ec).type() == fs::file_type::not_found)
        return true;
    std::string why;
    try {
        std::string text;
        if (!cfg_read_file(state, kStateBytes, text, why))
            throw std::runtime_error(why);
        read_state(cfg_parse_toml_text(text, state.string(), kStateNesting), selections, shared_sources);
        state_file_held_ = false;
        return true;
    } catch (const std::exception &e) {
        why = e.what();
    }
    const std::string shown = state.string();
    std::string message = why.rfind(shown + ": ", 0) == 0 ? why : shown + ": " + why;
    const fs::path aside = keep_aside(state);
    if (aside.empty()) {
        state_file_held_ = true;
        message += "; it could not be moved aside and will not be overwritten";
    } else {
        state_file_held_ = false;
        message += "; kept as " + aside.string();
    }
    if (error)
        *error = message;
    return false;
}

bool ModPackageManager::save_state(std::string *error) const
{
    const auto fail_with = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const fs::path state = root / "state.toml";
    if (state_file_held_)
        return fail_with(state.string() + ": could not be read and is kept; remove or repair it to save selections");
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return fail_with("cannot create mods directory: " + ec.message());

    bool utf8 = true;
    const auto q = [&](const std::string &text) {
        utf8 = utf8 && valid_utf8(text);
        return quote_toml(text);
    };
    const auto value_lines = [&](const std::map<std::string, std::string> &values) {
        std::string out;
        for (const auto &[k, v] : values)
            out += q(k) + " = " + q(v) + "\n";
        return out;
    };
    std::string text = "format_version = 2\n";
    if (!shared_sources.empty()) {
        text += "\n[sources]\n";
        for (const auto &[id, path] : shared_sources)
            text += q(id) + " = " + q(path.string()) + "\n";
    }
    for (const auto &[id, s] : selections) {
        text += "\n[[package]]\nid = " + q(id) + "\n";
        if (!s.version.empty())
            text += "version = " + q(s.version) + "\n";
        // A package not in the catalog now (its folder gone, its pinned version not installed) keeps
        // its switch and values: the choice is the player's, and it applies again once it is back.
        const ModPackage *p = find_selected(catalog, id, s);
        if (!p || legacy_style(*p)) {
            text += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
            if (!s.values.empty())
                text += "[package.values]\n" + value_lines(s.values);
        }
    }
    for (const auto &[id, s] : selections) {
        const ModPackage *p = find_selected(catalog, id, s);
        for (const auto &[feature, f] : s.features) {
            bool enabled = f.enabled;
            if (!f.is_explicit && p)
                if (const ModFeature *declared = find_feature(*p, feature))
                    enabled = declared->default_enabled;
            text += "\n[[feature]]\npackage_id = " + q(id) + "\nid = " + q(feature) + "\nenabled = " +
                    (enabled ? "true" : "false") + "\n";
            if (!f.values.empty())
                text += "[feature.values]\n" + value_lines(f.values);
            if (!f.resources.empty())
                text += "[feature.resources]\n" + value_lines(f.resources);
        }
    }
    // TOML holds UTF-8 only: a file with other bytes could not be read back.
    if (!utf8)
        return fail_with("cannot save state: a path or value is not valid UTF-8");
    std::string why;
    if (!cfg_write_file_replace(state, text, why))
        return fail_with("cannot publish state: " + why);
    return true;
}

} // namespace VelmorathV4
