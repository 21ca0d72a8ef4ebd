// mod_install: a package added from a ZIP archive (checked whole, extracted into a private staging
// folder below mods/.staging, its manifest read there, then moved into installed/<id>/<version> by
// one rename) and an installed version taken away when no selection needs it. Both change the
// catalog and the disk only; selections and state.toml stay as they are.
#include "mods/mod_package_manager.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "mods/mod_package_internal.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

// Returns false in every case so that a caller can report and leave in one statement; a null error
// drops the text.
bool fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

// Writes a new regular file; an existing file of the same name (a repeated entry) is replaced.
bool write_entry(const fs::path &target, const std::vector<uint8_t> &bytes)
{
    // O_TRUNC empties an earlier file of the same name, so a shorter repeat leaves no old tail
    // behind. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted call wrote nothing and is repeated. A short write only advances done, and
        // the loop sends the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The close comes first in the test so that the descriptor is released even after a short
    // write, and its own failure counts as a failed entry. An empty entry skips the loop and
    // passes with 0 == 0.
    return ::close(fd) == 0 && done == bytes.size();
}

// Extracts every entry below staging. False with the reason.
bool extract(const std::vector<uint8_t> &archive, const std::vector<ZipEntry> &entries, const fs::path &staging,
             std::string &why)
{
    // Entries are handled in list order and the first failure stops the loop. What was written up
    // to then stays on disk; install_archive removes it with the whole staging folder.
    for (const ZipEntry &e : entries) {
        // The name passed the archive-name rule, so its normal form stays below the staging folder.
        const fs::path target = staging / fs::path(e.name).lexically_normal();
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(target, ec);
            if (ec) {
                why = "cannot create archive directory: " + ec.message();
                return false;
            }
            continue;
        }
        std::vector<uint8_t> bytes;
        if (!zip_entry_bytes(archive, e, bytes, why))
            return false;
        // An archive may list a file without listing its folder first, so the parents are made
        // here; folders that already exist are no error.
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            why = "cannot create archive parent directory: " + ec.message();
            return false;
        }
        if (!write_entry(target, bytes)) {
            why = "cannot extract archive entry: " + e.name;
            return false;
        }
    }
    return true;
}

// Paths the manifest reader joined to the staging folder, moved with it.
fs::path moved(const fs::path &p, const fs::path &from, const fs::path &to)
{
    // With from = S and to = D, S/data/a.bin becomes D/data/a.bin. An empty path, as an overlay
    // fed by a resource has, must stay empty and is passed through.
    return p.empty() ? p : to / p.lexically_relative(from);
}

} // namespace

// Reading the archive and its directory comes before any change on disk. Once the staging folder
// exists, every failure leaves through abandon, and the catalog is touched only after the rename,
// so a failed install adds nothing to it.
bool ModPackageManager::install_archive(const fs::path &archive_path, std::string *id_out, std::string *version_out,
                                        std::string *error)
{
    std::vector<uint8_t> archive;
    std::string why;
    if (!read_file(archive_path, archive, &why))
        return fail(error, why);
    std::vector<ZipEntry> entries;
    if (!zip_read_directory(archive, entries, why))
        return fail(error, why);

    std::error_code ec;
    const fs::path staging_root = root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec)
        return fail(error, "cannot create install staging root: " + ec.message());
    // The name comes from the CRC-32 of the whole archive, so the same archive maps to the same
    // folder each time. One left over from an interrupted install is reported, not reused or
    // deleted.
    const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(archive.data(), archive.size())));
    if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found)
        return fail(error, "install staging path already exists; remove " + staging.string());
    fs::create_directory(staging, ec);
    if (ec)
        return fail(error, "cannot create staging directory: " + ec.message());
    // Defined only after create_directory succeeded, so it removes a folder this call owns. The
    // cleanup has its own error code, which keeps a failed removal from hiding the real reason.
    const auto abandon = [&](const std::string &reason) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(error, reason);
    };

    if (!extract(archive, entries, staging, why))
        return abandon(why);
    ModPackage package;
    if (!read_manifest(staging / "manifest.toml", package, &why))
        return abandon(why);
    // With developer features allowed, the short circuit skips the stripping and the package stays
    // as read.
    if (!allow_developer_features && !strip_developer_features(package))
        return abandon("this package contains only developer-channel features, which are not available in this build");
    // Both parts are fit to be path elements because read_manifest has already refused an invalid
    // id and a version that is not a plain folder name.
    const fs::path destination = installed_root() / package.id / package.version;
    // Needed before the rename, since POSIX lets a directory be renamed over an empty one.
    // symlink_status does not follow links, so a dangling link also counts as present.
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found)
        return abandon("package version is already installed");
    // Only the parent is made; the version folder itself has to come into being through the
    // rename.
    fs::create_directories(destination.parent_path(), ec);
    if (ec)
        return abandon("cannot create package directory: " + ec.message());
    // Within one file system the folder appears complete or not at all. Across two file systems
    // rename fails, and the install is abandoned.
    fs::rename(staging, destination, ec);
    if (ec)
        return abandon("cannot publish installed package: " + ec.message());

    // Overlay files and derived-disc patches were found in the staging folder; they live on in the
    // installed one.
    for (ModOverlay &o : package.overlays)
        o.file = moved(o.file, staging, destination);
    for (ModDerivedDisc &d : package.derived_discs)
        d.patch = moved(d.patch, staging, destination);
    package.directory = destination;
    package.origin = ModPackageOrigin::installed;
    if (id_out)
        *id_out = package.id;
    if (version_out)
        *version_out = package.version;
    // Copies, because the package is moved from in the insertion below and the keys must not refer
    // into it.
    const std::string id = package.id;
    const std::string version = package.version;
    catalog[id].insert_or_assign(version, std::move(package));
    return true;
}

// All refusals come before the first deletion: the version is in use, another active package
// depends on it, it is not installed, it is bundled, or its folder is not where it belongs.
bool ModPackageManager::remove_version(const std::string &id, const std::string &version, std::string *error)
{
    std::vector<ModResolution::ImplicitFeature> implicit;
    const ModSelections effective = effective_selections(&implicit, nullptr, nullptr);
    // The empty selection is static because a reference to it is returned and must outlive the
    // call.
    const auto selection_of = [&](const std::string &pid) -> const ModSelection & {
        static const ModSelection none{};
        const auto found = effective.find(pid);
        return found == effective.end() ? none : found->second;
    };
    const auto any_enabled = [&](const ModPackage &p, const ModSelection &s) {
        for (const ModFeature &f : p.features)
            if (stated_feature_state(f, s))
                return true;
        return false;
    };

    // Only the version the selection resolves to is protected here; another version of the same
    // package passes on to the next checks.
    const ModPackage *mine = find_selected(catalog, id, selection_of(id));
    if (mine && mine->version == version && any_enabled(*mine, selection_of(id))) {
        // An implicitly enabled feature names its requirer in the message; the general refusal is
        // left for the other cases.
        for (const ModResolution::ImplicitFeature &i : implicit)
            if (i.package == id)
                return fail(error, "cannot remove a version required by " + i.required_by_package + "/" +
                                       i.required_by_feature);
        return fail(error, "cannot remove an active package version");
    }
    for (const auto &[other, versions] : catalog) {
        (void)versions;
        if (other == id)
            continue;
        // A package without an enabled feature does not hold its dependencies in place.
        const ModPackage *p = find_selected(catalog, other, selection_of(other));
        if (!p || !any_enabled(*p, selection_of(other)))
            continue;
        // One match is enough to refuse, even when another installed version would satisfy the
        // same dependency.
        for (const ModRequirement &d : p->dependencies)
            if (d.id == id && version_satisfies(version, d.version))
                return fail(error, "cannot remove a version required by " + other);
    }
    const auto found = catalog.find(id);
    if (found == catalog.end() || !found->second.count(version))
        return fail(error, "package version is not installed");
    const ModPackage &target = found->second.at(version);
    if (target.origin == ModPackageOrigin::bundled)
        return fail(error, "cannot remove a bundled package; it ships with the game");

    // Only installed/<id>/<version> itself is ever deleted, whatever links lie on the way there.
    std::error_code ec;
    std::error_code home_ec;
    // The root is resolved but the id is appended unresolved. If installed/<id> is a link to
    // another place, the real parent differs and the removal is refused. A folder already gone
    // still resolves, so its record can be removed.
    const fs::path real = fs::weakly_canonical(target.directory, ec);
    const fs::path expected_home = fs::weakly_canonical(installed_root(), home_ec) / id;
    if (ec || home_ec || real.parent_path() != expected_home || real.filename() != version)
        return fail(error, "cannot remove package version: " + target.directory.string() + " is not " +
                               (installed_root() / id / version).string());
    // The disk goes first: if this fails, the catalog still lists the version and the removal can
    // be tried again.
    fs::remove_all(target.directory, ec);
    if (ec)
        return fail(error, "cannot remove package version: " + ec.message());
    // target refers into this map and must not be used from here on.
    found->second.erase(version);
    // An id without versions is dropped, so the catalog holds no empty entry after a removal.
    if (found->second.empty())
        catalog.erase(found);
    return true;
}

} // namespace VelmorathV4
