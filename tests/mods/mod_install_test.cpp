// Packages installed from ZIP archives made by Info-ZIP zip and python3's zipfile, the hostile
// archives the fixture script builds (each refused with its reason and nothing written outside the
// staging folder), the archive limits, and the removal of installed versions.
#include "mods/mod_package_manager.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// VM_MOD_FIXTURES has to come from the build; archive names and the unpacked reference folder are
// resolved against this path.
const fs::path kZips = fs::path(VM_MOD_FIXTURES) / "zips";

// Every file (with its bytes) and folder below root, by relative path; folders end with '/'.
std::map<std::string, std::string> tree_of(const fs::path &root)
{
    // A sorted map makes the order of the walk irrelevant, so two trees can be compared with ==
    // and a missing file, an extra file or a changed byte shows up in one check.
    std::map<std::string, std::string> out;
    // The recursive iterator throws on a path that does not exist, so a missing root comes back as
    // an empty map instead.
    if (!fs::exists(root))
        return out;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as an ordinary folder ending in '/'.
        if (e.is_symlink())
            out[rel] = "<link>";
        else if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = modtest::read_text(e.path());
    }
    return out;
}

// id and version start as "unset" so that a test can tell whether a refused install left its
// output arguments alone.
struct Installed {
    bool ok = false;
    std::string id = "unset";
    std::string version = "unset";
    std::string error;
};

Installed install(ModPackageManager &m, const fs::path &archive)
{
    Installed r;
    r.ok = m.install_archive(archive, &r.id, &r.version, &r.error);
    return r;
}

TEST(ModInstall, ArchivesOfZipAndZipfileInstallTheWholeTree)
{
    // The unpacked copy is the reference. It must itself hold an empty folder and an empty file,
    // or the comparison below would say nothing about how those two are installed.
    const std::map<std::string, std::string> expected = tree_of(kZips / "package");
    ASSERT_EQ(expected.count("empty/"), 1u);
    ASSERT_EQ(expected.count("docs/empty.txt"), 1u);
    for (const char *name : {"info_deflated.zip", "info_stored.zip", "py_deflated.zip", "py_stored.zip"}) {
        SCOPED_TRACE(name);
        const fs::path root = modtest::scratch_dir(std::string(".") + name) / "mods";
        ModPackageManager m(root);
        ASSERT_TRUE(m.scan(nullptr));
        const Installed r = install(m, kZips / name);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.id, "zipped");
        EXPECT_EQ(r.version, "1.2.0");
        const fs::path home = root / "installed" / "zipped" / "1.2.0";
        EXPECT_EQ(tree_of(home), expected);
        // The staging root stays, empty; nothing else appears below the mods root.
        std::map<std::string, std::string> whole = {
            {".staging/", ""}, {"installed/", ""}, {"installed/zipped/", ""}, {"installed/zipped/1.2.0/", ""}};
        // Prefixes the reference paths, so "empty/" becomes "installed/zipped/1.2.0/empty/". The
        // exact match that follows then rules out stray files anywhere below the mods root.
        for (const auto &[k, v] : expected)
            whole["installed/zipped/1.2.0/" + k] = v;
        EXPECT_EQ(tree_of(root), whole);
        // Checked before any new scan: the install itself has to put the package into the catalog.
        ASSERT_EQ(m.catalog.count("zipped"), 1u);
        const ModPackage &p = m.catalog.at("zipped").at("1.2.0");
        EXPECT_EQ(p.origin, ModPackageOrigin::installed);
        EXPECT_EQ(p.directory, home);
        ASSERT_EQ(p.overlays.size(), 1u);
        EXPECT_EQ(p.overlays[0].file, home / "data" / "payload.bin");
        EXPECT_TRUE(m.selections.empty());

        // A new scan finds the same package where the install put it.
        ModPackageManager again(root);
        ASSERT_TRUE(again.scan(nullptr));
        EXPECT_TRUE(again.scan_warnings.empty());
        ASSERT_EQ(again.catalog.count("zipped"), 1u);
        EXPECT_EQ(again.catalog.at("zipped").at("1.2.0").directory, home);
    }
}

TEST(ModInstall, TheSameArchiveTwiceIsRefusedAndLeavesNoStaging)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    ModPackageManager m(root);
    ASSERT_TRUE(install(m, kZips / "info_deflated.zip").ok);
    // This is a different file with the same package id and version, so the refusal rests on the
    // installed version and not on the bytes of the archive.
    const Installed second = install(m, kZips / "py_stored.zip");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "package version is already installed");
    EXPECT_EQ(second.id, "unset");
    EXPECT_TRUE(fs::is_empty(root / ".staging"));
}

TEST(ModInstall, AnInterruptedInstallBlocksTheSameArchive)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    const fs::path archive = kZips / "py_deflated.zip";
    // The staging folder is named after the archive's CRC-32 (python's zlib.crc32 agrees with ours).
    std::ifstream in(archive, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // The cast prevents sign extension. A byte 0xFF held in a signed char would turn into
        // 0xFFFFFFFF and flip the upper 24 bits of the CRC as well.
        crc ^= static_cast<uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFFu;
    // The CRC goes into the name as a decimal number, so 0x10 would give install-16. Any other
    // spelling would miss the folder the installer looks for, and the test would see a normal
    // install.
    const fs::path left = root / ".staging" / ("install-" + std::to_string(crc));
    fs::create_directories(left);
    ModPackageManager m(root);
    const Installed r = install(m, archive);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "install staging path already exists; remove " + left.string());
    EXPECT_TRUE(fs::is_directory(left));
    EXPECT_FALSE(fs::exists(root / "installed"));
}

// Each hostile archive fails with its reason, and nothing lands anywhere: no file below the
// scratch folder but the (empty) staging root.
TEST(ModInstall, HostileArchivesAreRefusedWithTheirReason)
{
    std::ifstream list(fs::path(VM_MOD_FIXTURES) / "zips" / "hostile.txt");
    std::string line;
    int cases = 0;
    while (std::getline(list, line)) {
        const size_t tab = line.find('\t');
        // A line without a tab, including a blank one, ends the test here, since it could not be
        // split into a name and a reason.
        ASSERT_NE(tab, std::string::npos);
        const std::string name = line.substr(0, tab);
        const std::string reason = line.substr(tab + 1);
        SCOPED_TRACE(name);
        const fs::path scratch = modtest::scratch_dir("." + name);
        // The mods root lies two levels below the scratch folder, so a file that lands beside the
        // root or one level above it is still seen by the tree_of walk over scratch.
        const fs::path root = scratch / "mods" / "deep";
        ModPackageManager m(root);
        const Installed r = install(m, kZips / "hostile" / (name + ".zip"));
        EXPECT_FALSE(r.ok);
        // Manifest faults come with the manifest's path in front.
        EXPECT_TRUE(r.error == reason || r.error.ends_with(": " + reason)) << r.error;
        EXPECT_EQ(r.id, "unset");
        EXPECT_TRUE(m.catalog.empty());
        // Folder names end in '/', while files and links do not, so a link left behind fails this
        // check too.
        for (const auto &[path, bytes] : tree_of(scratch))
            EXPECT_TRUE(path.ends_with("/")) << "written: " << path;
        EXPECT_FALSE(fs::exists(root / "installed"));
        // The staging root may or may not exist here; if it does, it has to be empty.
        if (fs::exists(root / ".staging")) {
            EXPECT_TRUE(fs::is_empty(root / ".staging"));
        }
        ++cases;
    }
    // Catches a list that could not be opened or was cut short, as the loop would then pass with
    // few or no cases. A new line in hostile.txt needs this number raised.
    EXPECT_EQ(cases, 28);
}

TEST(ModInstall, ArchiveLimits)
{
    // Limits come in pairs, one archive at the limit and one just past it, such as 4096 and 4097
    // entries. 65535 is the longest comment the 16-bit length field of a ZIP end record can
    // describe.
    const struct {
        const char *archive;
        const char *error; // empty: installs
    } cases[] = {
        {"comment_65535.zip", ""},
        {"comment_hidden.zip", "ZIP end record is missing"},
        {"entries_4096.zip", ""},
        {"entries_4097.zip", "ZIP central directory is invalid"},
        {"sizes_at_limit.zip", ""},
        {"sizes_one_over.zip", "expanded archive exceeds the size limit"},
        {"comment_to_the_end.zip", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.archive);
        ModPackageManager m(modtest::scratch_dir(std::string(".") + c.archive));
        const Installed r = install(m, kZips / c.archive);
        EXPECT_EQ(r.ok, std::string(c.error).empty());
        EXPECT_EQ(r.error, c.error);
    }
    ModPackageManager m(modtest::scratch_dir(".count"));
    ASSERT_TRUE(install(m, kZips / "entries_4096.zip").ok);
    size_t files = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(m.root / "installed/zipped/1.2.0/f")) {
        EXPECT_EQ(fs::file_size(e.path()), 0u);
        ++files;
    }
    // The iterator does not descend, so this counts direct children of f, two fewer than the 4096
    // entries in the archive's name.
    EXPECT_EQ(files, 4094u);
}

TEST(ModInstall, BackslashNamesAndRepeatedEntries)
{
    ModPackageManager m(modtest::scratch_dir());
    const Installed r = install(m, kZips / "backslashes.zip");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.id, "slashes");
    // The path uses forward slashes although the archive is the one with backslash names, and the
    // text "second" shows which of the repeated entries wins.
    EXPECT_EQ(modtest::read_text(m.root / "installed/slashes/1.2.0/dir/sub/file.txt"), "second");
}

TEST(ModInstall, AMissingArchiveNamesIt)
{
    ModPackageManager m(modtest::scratch_dir());
    const Installed r = install(m, m.root / "none.zip");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cannot open " + (m.root / "none.zip").string());
}

// ---- removal ----

const std::string kOnByDefault = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
const std::string kOffByDefault = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = false\n";

// Walks through the refusals first, while both versions of p are still there, and then deletes the
// older version, switches the feature off and deletes the last one. The order matters because
// 2.0.0 is held by the enabled feature.
TEST(ModRemove, OnlyAnUnusedInstalledVersionIsDeleted)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "installed", "p", "1.0.0", kOnByDefault);
    modtest::put_package(root, "installed", "p", "2.0.0", kOnByDefault);
    modtest::put_package(root, "bundled", "b", "1.0.0", kOffByDefault);
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    std::string error;
    // The newest version is the one a package without a stored version uses.
    EXPECT_FALSE(m.remove_version("p", "2.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
    // The feature of b is off by default, so this refusal comes from the package being bundled and
    // not from it being in use.
    EXPECT_FALSE(m.remove_version("b", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
    EXPECT_FALSE(m.remove_version("p", "3.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");
    EXPECT_FALSE(m.remove_version("q", "1.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");

    // The feature of p is still enabled here; 1.0.0 can go because 2.0.0 is the version in use.
    ASSERT_TRUE(m.remove_version("p", "1.0.0", &error)) << error;
    EXPECT_FALSE(fs::exists(root / "installed/p/1.0.0"));
    EXPECT_TRUE(fs::exists(root / "installed/p/2.0.0/manifest.toml"));
    EXPECT_EQ(m.catalog.at("p").count("1.0.0"), 0u);

    // Once nothing is enabled the last version goes, and the id with it; the selection stays.
    ASSERT_TRUE(m.set_feature_enabled("p", "f", false, &error)) << error;
    ASSERT_TRUE(m.remove_version("p", "2.0.0", &error)) << error;
    EXPECT_EQ(m.catalog.count("p"), 0u);
    EXPECT_EQ(m.selections.count("p"), 1u);
    EXPECT_TRUE(fs::exists(root / "installed/p"));
    EXPECT_TRUE(fs::exists(root / "bundled/b/1.0.0/manifest.toml"));
}

TEST(ModRemove, AVersionAnEnabledPackageDependsOnStays)
{
    const fs::path root = modtest::scratch_dir();
    // ^1.0.0 takes versions from 1.0.0 up to but not including 2.0.0, so user can be served by
    // 1.4.0 and not by the newer 2.0.0.
    modtest::put_package(root, "installed", "lib", "1.4.0", kOffByDefault);
    modtest::put_package(root, "installed", "lib", "2.0.0", kOffByDefault);
    modtest::put_package(root, "installed", "user", "1.0.0",
                         kOnByDefault + "[[dependency]]\nid = \"lib\"\nversion = \"^1.0.0\"\n");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    std::string error;
    // lib is off itself; what holds 1.4.0 in place is user, whose feature is on by default.
    EXPECT_FALSE(m.remove_version("lib", "1.4.0", &error));
    EXPECT_EQ(error, "cannot remove a version required by user");
    ASSERT_TRUE(m.remove_version("lib", "2.0.0", &error)) << error; // not a version the requirement takes
    ASSERT_TRUE(m.set_feature_enabled("user", "f", false, &error)) << error;
    ASSERT_TRUE(m.remove_version("lib", "1.4.0", &error)) << error;
    EXPECT_EQ(m.catalog.count("lib"), 0u);
}

// A version folder that is a link to somewhere else is not followed out of installed/<id>/.
TEST(ModRemove, DeletesNothingOutsideItsPackageFolder)
{
    const fs::path scratch = modtest::scratch_dir();
    const fs::path root = scratch / "mods";
    const fs::path elsewhere = modtest::put_package(scratch, "elsewhere", "p", "1.0.0", kOffByDefault);
    // create_directory_symlink does not create parent folders, so the id folder has to exist
    // before the link is made.
    fs::create_directories(root / "installed" / "p");
    fs::create_directory_symlink(elsewhere, root / "installed" / "p" / "1.0.0");
    ModPackageManager m(root);
    // The scan does accept the linked folder, so the refusal has to come from remove_version.
    ASSERT_TRUE(m.scan(nullptr));
    ASSERT_EQ(m.catalog.count("p"), 1u);
    std::string error;
    EXPECT_FALSE(m.remove_version("p", "1.0.0", &error));
    EXPECT_TRUE(error.starts_with("cannot remove package version: ")) << error;
    EXPECT_TRUE(fs::exists(elsewhere / "manifest.toml"));
    // A removal that failed must leave the catalog entry in place, in step with what is still on
    // disk.
    EXPECT_EQ(m.catalog.count("p"), 1u);
}

} // namespace
