// The package catalog on folder trees made here: the two roots, folder names against the manifest,
// broken manifests that leave only their own version out, the move of the old packages/ layout,
// the developer-feature filter and the version a selection designates.
#include "mods/mod_package_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "mods/mod_package_internal.h"
#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// Builds package folders in a scratch directory, points a ModPackageManager at them, runs scan()
// and reads the manager's public state afterwards. The catalog maps a package id to a map from
// version text to package, so entries are looked up by both keys. Problems take two routes: a scan
// that fails returns false and fills the error string, while trouble with one package or with the
// old layout adds a line to scan_warnings and the scan still succeeds. Settings such as the
// excluded ids and the developer flag are set before the scan they shape.
const std::string kFeature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";

// Copies the version keys in the inner map's own order, so one comparison checks both contents and
// order. An id missing from the catalog gives an empty list.
std::vector<std::string> versions_of(const ModPackageManager &m, const std::string &id)
{
    std::vector<std::string> out;
    const auto found = m.catalog.find(id);
    if (found != m.catalog.end())
        for (const auto &[v, p] : found->second)
            out.push_back(v);
    return out;
}

TEST(ModCatalog, NoRootIsAnEmptyCatalog)
{
    // The "mods" folder is not created here, so neither root exists below it.
    ModPackageManager m(modtest::scratch_dir() / "mods");
    // A stale warning planted before the scan: the list being empty afterwards shows that scan()
    // clears it and does not append to the last run's lines.
    m.scan_warnings = {"old"};
    std::string error = "untouched";
    ASSERT_TRUE(m.scan(&error));
    EXPECT_TRUE(m.catalog.empty());
    EXPECT_TRUE(m.scan_warnings.empty());
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m.installed_root(), m.root / "installed");
    EXPECT_EQ(m.bundled_root(), m.root / "bundled");
}

TEST(ModCatalog, ABundledRootThatIsAFileFailsTheScan)
{
    const fs::path root = modtest::scratch_dir();
    // A missing root counts as empty, but a plain file in its place makes the directory listing
    // itself fail, and that ends the scan.
    modtest::write_file(root / "bundled", "not a folder");
    // A valid package, without which the empty catalog checked below would prove nothing.
    modtest::put_package(root, "installed", "a", "1.0.0");
    ModPackageManager m(root);
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "cannot scan packages: Not a directory");
    EXPECT_TRUE(m.catalog.empty()); // the installed root is not scanned
}

TEST(ModCatalog, InstalledVersionsShadowBundledOnes)
{
    const fs::path root = modtest::scratch_dir();
    // Both roots hold same 1.0.0, and the differing descriptions tell which copy won.
    modtest::put_package(root, "bundled", "same", "1.0.0", "", 10, "description = \"bundled\"\n");
    modtest::put_package(root, "installed", "same", "1.0.0", "", 10, "description = \"installed\"\n");
    modtest::put_package(root, "bundled", "other", "1.0.0");
    modtest::put_package(root, "installed", "other", "2.0.0");
    modtest::put_package(root, "installed", "alone", "1.0.0");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    EXPECT_TRUE(m.scan_warnings.empty());

    const ModPackage &same = m.catalog.at("same").at("1.0.0");
    EXPECT_EQ(same.description, "installed");
    EXPECT_EQ(same.origin, ModPackageOrigin::installed);
    EXPECT_TRUE(same.shadows_bundled);
    EXPECT_EQ(same.directory, root / "installed" / "same" / "1.0.0");

    // Shadowing replaces a version only where both roots have the same one; different versions
    // from the two roots are merged under the one id.
    EXPECT_EQ(versions_of(m, "other"), (std::vector<std::string>{"1.0.0", "2.0.0"}));
    EXPECT_EQ(m.catalog.at("other").at("1.0.0").origin, ModPackageOrigin::bundled);
    EXPECT_FALSE(m.catalog.at("other").at("1.0.0").shadows_bundled);
    // The flag goes by id, not by version: installed 2.0.0 carries it although the bundled root
    // only has 1.0.0. "alone" has no bundled package of its id, so its flag stays false.
    EXPECT_TRUE(m.catalog.at("other").at("2.0.0").shadows_bundled);
    EXPECT_FALSE(m.catalog.at("alone").at("1.0.0").shadows_bundled);
}

TEST(ModCatalog, StrayFilesAndFoldersAreIgnoredSilently)
{
    const fs::path root = modtest::scratch_dir();
    fs::create_directories(root / "installed" / "empty" / "1.0.0");          // no manifest
    // Manifests belong two levels down, at id/version/manifest.toml. This one sits a level too
    // high; its text is not valid TOML, so reading it would have left a warning.
    modtest::write_file(root / "installed" / "flat" / "manifest.toml", "x"); // manifest in an id folder
    modtest::write_file(root / "installed" / "readme.txt", "x");             // file under a root
    modtest::write_file(root / "installed" / "a" / "notes.txt", "x");        // file in an id folder
    modtest::put_package(root, "installed", "a", "1.0.0");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    EXPECT_TRUE(m.scan_warnings.empty());
    // The id folders "empty" and "flat" get no entry at all, not an entry with zero versions.
    EXPECT_EQ(m.catalog.size(), 1u);
    EXPECT_EQ(versions_of(m, "a"), (std::vector<std::string>{"1.0.0"}));
}

TEST(ModCatalog, ABrokenVersionIsLeftOutWithItsReason)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "installed", "good", "1.0.0");
    const fs::path broken = root / "installed" / "broken" / "1.0.0" / "manifest.toml";
    // This manifest's id and version match its folders, so the missing target is what keeps it
    // out.
    modtest::write_file(broken, "format_version = 1\nid = \"broken\"\nversion = \"1.0.0\"\nname = \"B\"\n");
    const fs::path renamed = modtest::put_package(root, "installed", "folder-name", "1.0.0") / "manifest.toml";
    // Changes the id inside the manifest while the folder keeps its name. The 11 is the length of
    // "folder-name".
    modtest::write_file(renamed, modtest::read_text(renamed).replace(modtest::read_text(renamed).find("folder-name"), 11, "other-name"));
    const fs::path moved = modtest::put_package(root, "installed", "moved", "2.0.0") / "manifest.toml";
    // The opposite mismatch: the folder becomes 2.0.1 while the manifest inside still says 2.0.0.
    fs::rename(root / "installed" / "moved" / "2.0.0", root / "installed" / "moved" / "2.0.1");
    // A manifest that cannot even be looked at (a link to itself) costs only its own version.
    fs::create_directories(root / "installed" / "loop" / "1.0.0");
    // The link target is relative to the link's own folder, so it resolves to itself and the
    // lookup ends in a symlink loop error.
    fs::create_symlink("manifest.toml", root / "installed" / "loop" / "1.0.0" / "manifest.toml");

    ModPackageManager m(root);
    std::string error = "untouched";
    ASSERT_TRUE(m.scan(&error));
    // Four broken packages do not touch the error string; their reasons go to scan_warnings, each
    // as the manifest's path, a colon and the reason.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m.catalog.size(), 1u);
    EXPECT_TRUE(m.catalog.count("good"));
    const std::vector<std::string> expected = {
        broken.string() + ": package has no [[target]] entries",
        renamed.string() + ": package path does not match manifest id/version",
        (root / "installed" / "loop" / "1.0.0" / "manifest.toml").string() + ": Too many levels of symbolic links",
        (root / "installed" / "moved" / "2.0.1" / "manifest.toml").string() +
            ": package path does not match manifest id/version",
    };
    std::vector<std::string> got = m.scan_warnings;
    std::sort(got.begin(), got.end()); // listing order is the file system's
    std::vector<std::string> want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    (void)moved;
}

TEST(ModCatalog, VersionsSortAsTextAndTheNewestIsFoundBySemver)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "installed", "a", "1.9.0");
    modtest::put_package(root, "installed", "a", "1.10.0");
    modtest::put_package(root, "installed", "a", "1.10.0-rc.1");
    modtest::put_package(root, "installed", "a", "1.10.0.");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    // Plain character order: "1.10.0" is a prefix of the next two and comes first, '-' sorts
    // before '.', and "1.9.0" is last because '9' is above '1'. The last key is therefore not the
    // newest version.
    EXPECT_EQ(versions_of(m, "a"), (std::vector<std::string>{"1.10.0", "1.10.0-rc.1", "1.10.0.", "1.9.0"}));
    ModSelection s;
    // A selection with no version asks for the newest. By semver 10 is above 9, and the release is
    // above its own rc.1.
    const ModPackage *newest = find_selected(m.catalog, "a", s);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->version, "1.10.0"); // "1.10.0." compares equal; the first in key order wins
    s.version = "1.9.0";
    ASSERT_NE(find_selected(m.catalog, "a", s), nullptr);
    EXPECT_EQ(find_selected(m.catalog, "a", s)->version, "1.9.0");
    // A stated version must match a key exactly. "1.9" neither stands for 1.9.0 nor falls back to
    // the newest; the result is null.
    s.version = "1.9";
    EXPECT_EQ(find_selected(m.catalog, "a", s), nullptr);
    EXPECT_EQ(find_selected(m.catalog, "b", ModSelection{}), nullptr);
    // Uses the manager's own selections, which are empty here, so it picks as the default
    // selection did.
    ASSERT_NE(m.selected_package("a"), nullptr);
    EXPECT_EQ(m.selected_package("a")->version, "1.10.0");
}

TEST(ModCatalog, TheOldLayoutMovesIntoInstalled)
{
    const fs::path root = modtest::scratch_dir();
    // Three cases for one move: "a" is new to both roots, "b" also ships bundled, and "c" is
    // already installed with another description.
    modtest::put_package(root, "packages", "a", "1.0.0");
    modtest::put_package(root, "packages", "b", "2.0.0");
    modtest::put_package(root, "bundled", "b", "2.0.0", "", 10, "description = \"bundled\"\n");
    modtest::put_package(root, "packages", "c", "1.0.0", "", 10, "description = \"old\"\n");
    modtest::put_package(root, "installed", "c", "1.0.0", "", 10, "description = \"new\"\n");
    ModPackageManager m(root);
    // The move is part of scan() and comes before the installed root is read, since "a" is already
    // listed as installed after this one call.
    ASSERT_TRUE(m.scan(nullptr));
    EXPECT_TRUE(m.scan_warnings.empty());
    EXPECT_FALSE(fs::exists(root / "packages"));
    EXPECT_TRUE(fs::exists(root / "installed" / "a" / "1.0.0" / "manifest.toml"));
    EXPECT_EQ(m.catalog.at("a").at("1.0.0").origin, ModPackageOrigin::installed);
    // A version that ships bundled is deleted, not moved; one already installed stays as it was.
    EXPECT_FALSE(fs::exists(root / "installed" / "b"));
    EXPECT_EQ(m.catalog.at("b").at("2.0.0").description, "bundled");
    EXPECT_EQ(m.catalog.at("c").at("1.0.0").description, "new");
}

TEST(ModCatalog, AFailedMoveLeavesTheOldLayoutAndSaysHowMany)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "packages", "a", "1.0.0");
    modtest::put_package(root, "packages", "b", "1.0.0");
    modtest::put_package(root, "packages", "b", "2.0.0");
    // A file named "b" blocks the creation of the id folder, so both versions of b fail to move
    // while "a" still can.
    modtest::write_file(root / "installed" / "b", "a file where the id folder belongs");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr)); // a failed move never fails the scan
    ASSERT_EQ(m.scan_warnings.size(), 1u);
    // The number counts versions, not packages: b 1.0.0 and b 2.0.0 make 2, and the moved "a" is
    // not included.
    EXPECT_EQ(m.scan_warnings[0], (root / "packages").string() + ": could not migrate 2 package version(s) to " +
                                      (root / "installed").string() + "; the old catalog was left in place");
    EXPECT_TRUE(fs::exists(root / "packages" / "b" / "1.0.0" / "manifest.toml"));
    // What did move stays moved; a partial failure is not rolled back.
    EXPECT_FALSE(fs::exists(root / "packages" / "a" / "1.0.0"));
    EXPECT_TRUE(m.catalog.count("a"));
}

TEST(ModCatalog, DeveloperFeaturesAreStrippedWhenNotAllowed)
{
    const fs::path root = modtest::scratch_dir();
    const std::string dev = "[[feature]]\nid = \"dev\"\nname = \"Dev\"\nchannel = \"developer\"\n";
    // Each entry names the feature it belongs to. The two options share the id "o", so after
    // filtering only their feature field tells which one was kept.
    const std::string sections = kFeature + dev +
                                 "[[option]]\nfeature = \"dev\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                                 "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                                 "[[patch]]\nfeature = \"dev\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"
                                 "replace = \"01\"\n[[plugin]]\nfeature = \"dev\"\nid = \"probe\"\n"
                                 "[[plugin]]\nfeature = \"f\"\nid = \"keep\"\n"
                                 "[[resource]]\nfeature = \"dev\"\nid = \"r\"\nlabel = \"R\"\n";
    modtest::put_package(root, "installed", "mixed", "1.0.0", sections);
    modtest::put_package(root, "installed", "devonly", "1.0.0", dev);
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    EXPECT_EQ(m.catalog.at("mixed").at("1.0.0").features.size(), 2u);
    EXPECT_TRUE(m.catalog.count("devonly"));

    // The filter is applied while scanning, so a second scan is needed for the flag to show in the
    // catalog.
    m.allow_developer_features = false;
    ASSERT_TRUE(m.scan(nullptr));
    // With its one feature stripped nothing is left of this package, so its id disappears too, and
    // without a warning.
    EXPECT_FALSE(m.catalog.count("devonly"));
    const ModPackage &p = m.catalog.at("mixed").at("1.0.0");
    ASSERT_EQ(p.features.size(), 1u);
    EXPECT_EQ(p.features[0].id, "f");
    ASSERT_EQ(p.options.size(), 1u);
    EXPECT_EQ(p.options[0].feature, "f");
    EXPECT_TRUE(p.patches.empty());
    ASSERT_EQ(p.plugins.size(), 1u);
    EXPECT_EQ(p.plugins[0].id, "keep");
    EXPECT_TRUE(p.resources.empty());
    EXPECT_TRUE(m.scan_warnings.empty());
}

TEST(ModCatalog, ExcludedIdsAreSkippedAndSelectionsSurviveAScan)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "installed", "a", "1.0.0");
    modtest::put_package(root, "installed", "b", "1.0.0");
    ModPackageManager m(root);
    m.excluded_package_ids = {"b"};
    // The subscript creates the selection entry before "a" is in the catalog; a scan rebuilds the
    // catalog but leaves selections alone.
    m.selections["a"].enabled = true;
    ASSERT_TRUE(m.scan(nullptr));
    EXPECT_TRUE(m.catalog.count("a"));
    EXPECT_FALSE(m.catalog.count("b"));
    EXPECT_TRUE(m.selections.at("a").enabled);
    // Changing the root drops the catalog and the selections, which belonged to the old folder,
    // and keeps the excluded ids. The new catalog stays empty until the next scan.
    m.set_root(root / "elsewhere");
    EXPECT_TRUE(m.catalog.empty());
    EXPECT_TRUE(m.selections.empty());
    EXPECT_EQ(m.excluded_package_ids, (std::vector<std::string>{"b"}));
}

} // namespace
