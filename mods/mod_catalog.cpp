// mod_catalog: the catalog of package versions below the mods root (bundled/ then installed/, one
// id folder holding one folder per version), the move of the old packages/ layout into installed/,
// the developer-feature filter and the version a selection designates. File-system errors are
// taken as error codes: a scan reports them, it never throws them at start-up.
#include "mods/mod_package_manager.h"

#include <algorithm>
#include <system_error>

#include "mods/mod_package_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

ModPackageManager::ModPackageManager(fs::path root_folder) : root(std::move(root_folder)) {}

// The catalog, selections and shared sources all belong to the old root, so they go with it. The
// catalog stays empty until the next scan.
void ModPackageManager::set_root(fs::path new_root)
{
    root = std::move(new_root);
    catalog.clear();
    selections.clear();
    shared_sources.clear();
}

fs::path ModPackageManager::installed_root() const
{
    return root / "installed";
}

fs::path ModPackageManager::bundled_root() const
{
    return root / "bundled";
}

// The folders directly below dir (links followed), in listing order. ec holds the first error; the
// list then holds what was read before it.
static std::vector<fs::path> subfolders(const fs::path &dir, std::error_code &ec)
{
    std::vector<fs::path> out;
    // A folder that cannot be opened gives the end iterator and sets ec, so the loop is skipped
    // and the caller gets an empty list with the error.
    fs::directory_iterator it(dir, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        std::error_code type_ec;
        // This check has its own error code: an entry whose type cannot be read is passed over,
        // while an error in ec would end the whole listing.
        if (it->is_directory(type_ec))
            out.push_back(it->path());
        it.increment(ec);
    }
    return out;
}

// The order matters. Warnings are cleared before the migration because it adds its own; the
// migration runs before installed/ is read so that moved versions are found in the same scan;
// bundled/ is read first because installed packages look up bundled entries and replace them. On
// false the catalog keeps what was read so far.
bool ModPackageManager::scan(std::string *error)
{
    catalog.clear();
    scan_warnings.clear();
    try {
        migrate_legacy_root();
        if (!scan_root(bundled_root(), ModPackageOrigin::bundled, error))
            return false;
        return scan_root(installed_root(), ModPackageOrigin::installed, error);
    } catch (const std::exception &e) {
        // Only an allocation failure gets here; the catalog keeps what was read.
        if (error)
            *error = std::string("cannot scan packages: ") + e.what();
        return false;
    }
}

bool ModPackageManager::scan_root(const fs::path &dir, ModPackageOrigin origin, std::string *error)
{
    std::error_code ec;
    // A root folder that does not exist counts as an empty one, not as a failure.
    if (!fs::exists(dir, ec) || ec)
        return true;
    std::error_code list_ec;
    for (const fs::path &id_dir : subfolders(dir, list_ec)) {
        // The listing of an id folder below reuses list_ec and would reset it, so an error of the
        // outer listing has to end the loop first.
        if (list_ec)
            break;
        for (const fs::path &version_dir : subfolders(id_dir, list_ec)) {
            const fs::path manifest = version_dir / "manifest.toml";
            std::error_code probe_ec;
            const bool present = fs::exists(manifest, probe_ec);
            if (probe_ec) {
                // The folder cannot be looked into: that version is unavailable, the others are not.
                scan_warnings.push_back(manifest.string() + ": " + probe_ec.message());
                continue;
            }
            if (!present)
                continue;
            ModPackage package;
            std::string why;
            if (!read_manifest(manifest, package, &why)) {
                scan_warnings.push_back(why); // names the manifest already
                continue;
            }
            // The folder names must agree with the manifest: installed/foo/1.0.0 whose manifest
            // says 1.1.0 is skipped with a warning.
            if (package.id != id_dir.filename().string() || package.version != version_dir.filename().string()) {
                scan_warnings.push_back(manifest.string() + ": package path does not match manifest id/version");
                continue;
            }
            if (std::find(excluded_package_ids.begin(), excluded_package_ids.end(), package.id) !=
                excluded_package_ids.end())
                continue;
            // With developer features off, a package left without a feature is dropped without a
            // warning, and so is one that never had any.
            if (!allow_developer_features && !strip_developer_features(package))
                continue;
            package.origin = origin;
            if (origin == ModPackageOrigin::installed) {
                const auto found = catalog.find(package.id);
                package.shadows_bundled =
                    found != catalog.end() && std::any_of(found->second.begin(), found->second.end(), [](const auto &v) {
                        return v.second.origin == ModPackageOrigin::bundled;
                    });
            }
            // These are copies because the package is moved from in the insertion, and the keys
            // must not refer into it.
            const std::string id = package.id;
            const std::string version = package.version;
            // The same version met again replaces the earlier entry: an installed 1.0.0 takes the
            // place of a bundled 1.0.0, while a bundled 0.9.0 stays beside it.
            catalog[id].insert_or_assign(version, std::move(package));
        }
        if (list_ec)
            break;
    }
    if (list_ec) {
        if (error)
            *error = "cannot scan packages: " + list_ec.message();
        return false;
    }
    return true;
}

// Does nothing once packages/ is gone. After a failure that folder stays, so the next scan tries
// again with what is left in it.
void ModPackageManager::migrate_legacy_root()
{
    const fs::path legacy = root / "packages";
    std::error_code ec;
    if (!fs::exists(legacy, ec) || ec)
        return;
    int failures = 0;
    std::error_code list_ec;
    for (const fs::path &id_dir : subfolders(legacy, list_ec)) {
        if (list_ec)
            break;
        const std::string id = id_dir.filename().string();
        for (const fs::path &version_dir : subfolders(id_dir, list_ec)) {
            const std::string version = version_dir.filename().string();
            const fs::path target = installed_root() / id / version;
            std::error_code step;
            // A version already present in either root wins; the legacy copy is deleted without
            // comparing the contents.
            if (fs::exists(bundled_root() / id / version, step) || fs::exists(target, step)) {
                fs::remove_all(version_dir, step);
                continue;
            }
            // Only the parent is created, since the rename puts the version folder itself at
            // target.
            fs::create_directories(target.parent_path(), step);
            if (step) {
                ++failures;
                continue;
            }
            fs::rename(version_dir, target, step);
            if (!step)
                continue;
            step.clear();
            // A rename cannot cross file systems, so the folder is copied instead and the old one
            // removed only after a complete copy.
            fs::copy(version_dir, target, fs::copy_options::recursive, step);
            if (step) {
                // A half copy would later pass for an installed version and the legacy one be deleted.
                std::error_code ignored;
                fs::remove_all(target, ignored);
                ++failures;
                continue;
            }
            fs::remove_all(version_dir, step);
        }
        if (list_ec)
            break;
    }
    // A listing error also keeps the old folder, even with 0 failures counted, because versions
    // that were never listed may still be in it.
    if (failures > 0 || list_ec) {
        scan_warnings.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) +
                                " package version(s) to " + installed_root().string() + "; the old catalog was left in place");
        return;
    }
    fs::remove_all(legacy, ec);
}

// Removes the developer features and every entry that belongs to one, matched by feature id.
// Returns whether the package still has a feature.
bool strip_developer_features(ModPackage &package)
{
    // The ids are collected first because the other lists are filtered by them after the features
    // themselves are erased.
    std::vector<std::string> developer;
    for (const ModFeature &f : package.features)
        if (f.channel == ModChannel::developer)
            developer.push_back(f.id);
    if (developer.empty())
        return !package.features.empty();
    const auto dropped = [&](const std::string &feature) {
        return std::find(developer.begin(), developer.end(), feature) != developer.end();
    };
    const auto strip = [&](auto &list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &entry) { return dropped(entry.feature); }),
                   list.end());
    };
    package.features.erase(std::remove_if(package.features.begin(), package.features.end(),
                                          [&](const ModFeature &f) { return dropped(f.id); }),
                           package.features.end());
    strip(package.options);
    strip(package.constraints);
    strip(package.requirements);
    strip(package.patches);
    strip(package.overlays);
    strip(package.plugins);
    strip(package.resources);
    return !package.features.empty();
}

// The result points into the catalog, so it must not be kept across a scan or a change of root.
const ModPackage *find_selected(const ModCatalog &catalog, const std::string &id, const ModSelection &selection)
{
    const auto found = catalog.find(id);
    if (found == catalog.end() || found->second.empty())
        return nullptr;
    // A named version is matched exactly; when it is absent the result is null, not the nearest or
    // newest one.
    if (!selection.version.empty()) {
        const auto v = found->second.find(selection.version);
        return v == found->second.end() ? nullptr : &v->second;
    }
    const ModPackage *best = nullptr;
    // Without a named version the highest one wins by semantic comparison: 1.10.0 beats 1.9.0,
    // which a plain text comparison would put the other way round.
    for (const auto &[version, package] : found->second)
        if (!best || compare_semver(version, best->version) > 0)
            best = &package;
    return best;
}

} // namespace VelmorathV4
