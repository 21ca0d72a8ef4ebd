// mod_package_manager: the mod packages below the mods folder: manifest reading, the catalog of
// bundled and installed package versions, the player's selections and their edits, state.toml, and
// the selections as they take effect. Owns nothing but its members (no thread, no lock): launch
// side, one thread at a time. Files below root: bundled/, installed/, packages/ (old layout, moved
// into installed/), state.toml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_resolution.h"

namespace VelmorathV4 {

class ModPackageManager {
public:
    explicit ModPackageManager(std::filesystem::path root = {});

    // Reads and validates the manifest at path into out (replaced by a fresh record once the TOML
    // parses). False with *error = "<path>: <reason>" (error may be null); out must then be
    // discarded. Touches only its arguments, the manifest and the overlay and patch files it names.
    static bool read_manifest(const std::filesystem::path &path, ModPackage &out, std::string *error);

    // ---- catalog ----

    // New root; forgets the catalog, the selections and the shared sources.
    void set_root(std::filesystem::path new_root);
    std::filesystem::path installed_root() const;
    std::filesystem::path bundled_root() const;
    // Rebuilds the catalog from bundled/ then installed/ (an installed version replaces a bundled
    // one of the same id and version), moving an old packages/ layout into installed/ first. A
    // version that cannot be read is left out with its reason in scan_warnings. False with
    // "cannot scan packages: <reason>" when a root or an id folder cannot be listed; no file-system
    // error escapes as an exception. Selections are kept.
    bool scan(std::string *error);

    // ---- state.toml ----

    // Replaces selections and shared_sources with state.toml (none: empty, true). A file that
    // cannot be read or is malformed is moved aside to state.toml.broken[.N] so that no later save
    // overwrites it; false with "<path>: <reason>; kept as <aside>".
    bool load_state(std::string *error);
    // Writes selections and shared_sources to state.toml through a synced temporary file renamed
    // over it. False with the reason; the previous state.toml then stays as it was.
    bool save_state(std::string *error) const;

    // ---- selections ----

    // The version a stored selection designates (named, else the highest installed), or null.
    const ModPackage *selected_package(const std::string &id) const;
    const ModFeature *selected_feature(const std::string &id, const std::string &feature) const;
    // Stated state: the package switch for "legacy", an explicit choice, else default_enabled.
    bool feature_enabled(const std::string &id, const std::string &feature) const;
    // The stored value, else the option's default; empty when no version is selected.
    std::string feature_option_value(const std::string &id, const std::string &feature,
                                     const std::string &option) const;
    // The bound path (shared sources first for shared resources), else a default that lies inside
    // the package folder, else empty.
    std::filesystem::path feature_resource_path(const std::string &id, const std::string &feature,
                                                const std::string &resource) const;
    // Ids of stored selections whose package has no installed version.
    std::vector<std::string> dormant_selections() const;

    // Edits change memory only (save_state writes them). Each is all or nothing: false with
    // *error and no stored choice changed.
    bool set_enabled(const std::string &id, bool enabled, std::string *error);
    bool select_version(const std::string &id, const std::string &version, std::string *error);
    bool set_option(const std::string &id, const std::string &option, const std::string &value, std::string *error);
    bool set_feature_enabled(const std::string &id, const std::string &feature, bool enabled, std::string *error);
    bool set_feature_option(const std::string &id, const std::string &feature, const std::string &option,
                            const std::string &value, std::string *error);
    bool set_feature_resource_path(const std::string &id, const std::string &feature, const std::string &resource,
                                   const std::filesystem::path &path, std::string *error);

    // ---- effective selections ----

    // The stored selections with every feature that an enabled feature of another package requires
    // switched on, repeated until nothing changes. Each list given is appended to: the features
    // switched on, and one diagnostic and one error text per requirement that cannot be met.
    ModSelections effective_selections(std::vector<ModResolution::ImplicitFeature> *implicit,
                                       std::vector<ModResolution::Diagnostic> *diagnostics,
                                       std::vector<std::string> *errors) const;
    // On only because another package's feature requires it.
    bool feature_implicitly_enabled(const std::string &id, const std::string &feature) const;
    // An option's value under a plan's effective selections (the selected package from the catalog).
    std::string feature_option_value(const ModResolution &plan, const std::string &id, const std::string &feature,
                                     const std::string &option) const;

    // ---- the plan ----

    // The plan of one launch for the running game, its executable and disc digests (lowercase hex,
    // may be empty): enabled packages in dependency order with their guarded writes, overlays,
    // derived disc, plugins and resources, every problem in errors (ok false and nothing to apply
    // then). skip_prepared leaves out what media preparers provide. Reads the catalog, the stored
    // selections and the plugin registry; changes none of them.
    ModResolution resolve(const std::string &game_id, const std::string &exe_sha256, const std::string &disc_sha256,
                          bool skip_prepared) const;

    // Runs the media preparer of every enabled feature of a package aimed at this game that names
    // one, and binds what it produced to the feature's output resources. All or nothing: on failure
    // the selections are as before. progress (may be empty) returning false cancels.
    bool prepare_resources(const std::string &game_id, const std::filesystem::path &disc_image,
                           const std::filesystem::path &import_root, std::string *error, bool verify_only,
                           const std::function<bool(float, const std::string &)> &progress);

    // ---- installing and removing ----

    // Installs a package from a ZIP archive into installed/<id>/<version> (checked whole first,
    // extracted below .staging/, moved into place by one rename) and adds it to the catalog. False
    // with the reason; nothing is left but the staging root.
    bool install_archive(const std::filesystem::path &archive, std::string *id, std::string *version,
                         std::string *error);
    // Deletes installed/<id>/<version> unless the selections use it or an enabled package depends on it.
    bool remove_version(const std::string &id, const std::string &version, std::string *error);

    // ---- members ----

    std::filesystem::path root;
    bool allow_developer_features = true; // false: developer-channel features are dropped
    std::vector<std::string> scan_warnings;
    ModCatalog catalog;
    std::vector<std::string> excluded_package_ids;
    ModSelections selections;
    std::map<std::string, std::filesystem::path> shared_sources;

private:
    // state.toml failed to load and could not be moved aside: saving would overwrite it.
    bool state_file_held_ = false;

    bool scan_root(const std::filesystem::path &dir, ModPackageOrigin origin, std::string *error);
    void migrate_legacy_root();
};

// Loads a donor medium whole ("file", "n64-rom" normalised to big-endian order, "psx-disc" as the
// user data of its data track) and checks its size, structure and SHA-256. On success out holds
// exactly size bytes; on failure out is empty and *error (may be null) says why.
bool load_mod_media(const std::filesystem::path &path, const std::string &format, uint64_t size,
                    const std::string &sha256, std::shared_ptr<const std::vector<uint8_t>> &out, std::string *error);

} // namespace VelmorathV4
