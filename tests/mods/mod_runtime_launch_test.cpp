// The mod runtime's launch life cycle on mods folders written as a player's holds them: the idle
// runtime, progress and cancel, the disc hashed once per path, default texture-pack folders, the
// imports folder a preparer is given, and the install step: overlays checked against the stock
// image's bytes (digests by python3 over the raw, ISO and CHD forms of the sample disc), plans that
// fail as a whole, selections saved only when asked, the per-sector indexes; and the offline launch
// leaving out exactly the packages that keep the others from being committed.
#include <cstdlib>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"
#include "tests/mods/mod_runtime_test_support.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

namespace {

// Finds the counter by name in a snapshot and gives 0 when it is not listed. The tests compare it
// with a value taken beforehand and do not expect an absolute number, because earlier tests in the
// same process may have hashed discs too.
uint64_t disc_hashes()
{
    const char *names[128];
    uint64_t values[128];
    // The capacity passed has to match the length of both arrays above.
    const int n = psx_mod_counters_snapshot(names, values, nullptr, 128, nullptr);
    for (int i = 0; i < n; ++i)
        if (std::string(names[i]) == "startup.disc_hash")
            return values[i];
    return 0;
}

// Stands for one start of the program on a mods folder: a test can call it again on the same root
// to see what the next start reads. The entry address is fixed at 0x80010000, so a test that needs
// an unknown entry calls mod_runtime_initialize itself.
bool initialize(const fs::path &root, std::string &err, const std::string &game_id = "game")
{
    fs::create_directories(root);
    return mod_runtime_initialize(root, game_id, 0x80010000, {}, err);
}

// The cue sheet is only text that points at the image, so digests and byte slices are taken from
// the .bin of the same stem.
fs::path sample_bin()
{
    fs::path bin = VM_SAMPLE_CUE;
    return bin.replace_extension(".bin");
}

// A feature package (one feature "main", on by default) for the disc of that digest, with the
// sections given.
fs::path put_feature_package(const fs::path &root, const std::string &id, const std::string &disc_sha,
                             const std::string &sections, const std::string &root_keys = "")
{
    const fs::path dir = root / "installed" / id / "1.0.0";
    // Order matters in this text. root_keys has to come before the first [[target]] header, since
    // TOML gives a key to the table opened last. For the same reason the sections, which follow
    // [[feature]], have to open with a header of their own.
    modtest::write_file(dir / "manifest.toml",
                        "format_version = 10\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id + "\"\n" +
                            root_keys + "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha +
                            "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n" + sections);
    return dir;
}

// Computed on first use and kept, because each digest runs an outside process. It is the digest of
// the raw .bin, which the manifests name as their target disc.
const std::string &sample_sha()
{
    static const std::string sha = modtest::tool_sha256(sample_bin());
    return sha;
}

// An overlay of the package's file payload.bin (written with the bytes given).
std::string overlay(const fs::path &dir, const std::string &name, const std::string &target, uint64_t offset,
                    const std::string &payload, const std::string &expected)
{
    // A second overlay in the same package needs another file name, or it would overwrite this
    // payload and the digest already written for it would no longer match.
    modtest::write_file(dir / name, payload);
    // With an empty expected digest the key is left out altogether, so the overlay makes no claim
    // about the stock bytes it covers.
    return "[[overlay]]\nfeature = \"main\"\ntarget = \"" + target + "\"\noffset = " + std::to_string(offset) +
           "\nfile = \"" + name + "\"\nsha256 = \"" + modtest::text_sha256(payload) + "\"\n" +
           (expected.empty() ? "" : "expected_sha256 = \"" + expected + "\"\n");
}

} // namespace

// A start that fails leaves the runtime idle. A commit then still succeeds, so the game can start
// without mods, but it leaves no fingerprint, no derived disc and nothing cached to prepare from.
TEST(ModRuntimeLaunch, AnUninitialisedRuntimeCommitsNothing)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    // The array is never closed, so the TOML parser has to reject the file.
    modtest::write_file(root / "state.toml", "format_version = [broken\n");
    std::string err;
    EXPECT_FALSE(initialize(root, err));
    EXPECT_NE(err.find("state.toml"), std::string::npos) << err;
    const uint64_t before = disc_hashes();
    EXPECT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true));
    EXPECT_EQ(disc_hashes(), before) << "nothing is hashed";
    EXPECT_EQ(mod_runtime_fingerprint(), "");
    EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());
    EXPECT_FALSE(mod_runtime_try_prepare_cached(VM_SAMPLE_CUE));
}

TEST(ModRuntimeLaunch, ProgressReportsAndCancels)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    std::vector<std::pair<float, std::string>> seen;
    const uint64_t before = disc_hashes();
    // Returning false from the callback cancels the preparation, and the call then fails with a
    // fixed message in err. The report comes before the disc is read, so canceling here costs no
    // hashing.
    EXPECT_FALSE(mod_runtime_prepare_for_launcher(VM_SAMPLE_CUE, err, [&](float f, const std::string &text) {
        seen.emplace_back(f, text);
        return false;
    }));
    EXPECT_EQ(err, "Preparation canceled.");
    EXPECT_EQ(disc_hashes(), before) << "canceled before the disc is hashed";
    // No further report may follow the one that was refused.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(-1.0f, std::string("Checking selected content")));

    seen.clear();
    EXPECT_TRUE(mod_runtime_prepare_for_launcher(VM_SAMPLE_CUE, err, [&](float f, const std::string &text) {
        seen.emplace_back(f, text);
        return true;
    })) << err;
    ASSERT_FALSE(seen.empty());
    // Only the last report is pinned down; how many come between the first and this one is left
    // open.
    EXPECT_EQ(seen.back(), std::make_pair(1.0f, std::string("Content ready")));
    // A committed plan has a fingerprint of 64 characters even with no package installed, which
    // tells it apart from the empty string of a runtime that committed nothing.
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);
    EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path()) << "the plan derives no disc";
    // The callback belongs to that call alone.
    seen.clear();
    EXPECT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    // The lambda above writes into seen, so a callback kept by the runtime would show up here as
    // new entries.
    EXPECT_TRUE(seen.empty());
}

// The first commit hashes the disc and the second reuses the result for the same path. Another
// path is hashed anew, so the counter goes up by 1 and then by 2 over three commits.
TEST(ModRuntimeLaunch, TheDiscIsHashedOncePerPath)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    const uint64_t before = disc_hashes();
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    EXPECT_EQ(disc_hashes(), before + 1);
    // The path given is the cue sheet, yet the digest kept is that of the image data.
    EXPECT_EQ(state().disc_sha256, modtest::tool_sha256(sample_bin()));
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_ISO, err, true)) << err;
    EXPECT_EQ(disc_hashes(), before + 2);
    // The digest follows the disc committed last.
    EXPECT_EQ(state().disc_sha256, modtest::tool_sha256(VM_SAMPLE_ISO));
}

TEST(ModRuntimeLaunch, HdTexturePackagesGetADefaultPackFolder)
{
    // The plugin and its folder resource belong to the same feature. No path is given for the
    // resource, which is what leaves room for the default folder.
    const std::string pack = "[[plugin]]\nfeature = \"main\"\nid = \"psx.hd-textures\"\n"
                             "[[resource]]\nfeature = \"main\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n";
    // The folder is named after the game id. An empty id falls back to "game". A blank and a slash
    // each become an underscore, so "A b/c" gives the single folder A_b_c and not a folder c
    // inside another, while the hyphen in SLUS-00001 is kept.
    const struct {
        const char *name;
        std::string game_id;
        std::string folder;
    } rows[] = {{"empty id", "", "game"}, {"blank and slash", "A b/c", "A_b_c"}, {"plain", "SLUS-00001", "SLUS-00001"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path root = modtest::scratch_dir() / "mods";
        put_feature_package(root, "textures", sample_sha(), pack);
        std::string err;
        ASSERT_TRUE(initialize(root, err, r.game_id)) << err;
        const fs::path folder = root / "texture-packs" / r.folder;
        // No commit has run yet: the default is already bound, and its subfolders made, by the
        // initialisation.
        EXPECT_EQ(state().manager.feature_resource_path("textures", "main", "pack"), folder);
        EXPECT_TRUE(fs::is_directory(folder / "replacements"));
        EXPECT_TRUE(fs::is_directory(folder / "dumps"));
    }
    // A folder the player chose stays.
    const fs::path dir = modtest::scratch_dir("_bound");
    const fs::path root = dir / "mods";
    put_feature_package(root, "textures", sample_sha(), pack);
    fs::create_directories(dir / "mine");
    modtest::write_file(root / "state.toml", "format_version = 2\n[[feature]]\npackage_id = \"textures\"\nid = \"main\"\n"
                                             "enabled = true\n[feature.resources]\npack = \"" + (dir / "mine").string() + "\"\n");
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    EXPECT_EQ(state().manager.feature_resource_path("textures", "main", "pack"), dir / "mine");
    // With a folder chosen, the default one is not even created.
    EXPECT_FALSE(fs::exists(root / "texture-packs"));
}

TEST(ModRuntimeLaunch, PreparersGetTheImportsFolder)
{
    // Static because the preparer is a lambda without captures and so cannot reach a local
    // variable. The registration is not undone at the end of the test either, and a static
    // outlives it.
    static fs::path s_seen;
    mod_register_media_preparer(
        "test.imports",
        [](const ModPrepareContext &c, std::map<std::string, fs::path> &, std::string &) {
            s_seen = c.import_root;
            return true;
        },
        nullptr);
    const fs::path dir = modtest::scratch_dir();
    const fs::path root = dir / "mods";
    // The prepare key names the preparer by the id registered above. It is a key of the manifest's
    // root, so it goes in through root_keys.
    put_feature_package(root, "prepared", sample_sha(), "", "prepare = \"test.imports\"\n");
    const char *home = std::getenv("HOME");
    // Copied before the loop changes the environment, since setenv and unsetenv may invalidate the
    // pointer getenv returned.
    const std::string saved_home = home ? home : "";
    const struct {
        const char *name;
        const char *cache;
        const char *home;
        // The cache variable is used as it stands and wins over HOME, below which .cache is added.
        // With neither set, the folder goes below the system's temporary folder.
        fs::path expected;
    } rows[] = {
        {"cache folder", "/srv/cache", "/home/player", "/srv/cache/velmorath/imports"},
        {"home", nullptr, "/home/player", "/home/player/.cache/velmorath/imports"},
        {"neither", nullptr, nullptr, fs::temp_directory_path() / "velmorath" / "imports"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The environment is set before the runtime is initialised, so the row holds whether the
        // folder is worked out then or at the commit.
        r.cache ? ::setenv("XDG_CACHE_HOME", r.cache, 1) : ::unsetenv("XDG_CACHE_HOME");
        r.home ? ::setenv("HOME", r.home, 1) : ::unsetenv("HOME");
        // Cleared so that a row in which the preparer does not run fails instead of passing on an
        // earlier row's path.
        s_seen.clear();
        std::string err;
        ASSERT_TRUE(initialize(root, err)) << err;
        EXPECT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
        EXPECT_EQ(s_seen, r.expected);
    }
    ::unsetenv("XDG_CACHE_HOME");
    // When HOME was unset or empty at the start nothing is restored: the last row has already left
    // it unset.
    if (!saved_home.empty())
        ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(ModRuntimeLaunch, OverlaysAreCheckedAgainstTheStockBytes)
{
    const fs::path bin = sample_bin();
    // Sixteen bytes, so the slices hashed below span 16 bytes as well.
    const std::string payload(16, 'P');
    // User offset 0x800 is 2048, byte 0 of sector 1, which lies at 2352 + 24 = 2376 in the raw
    // image. Adding 2040 leaves 8 bytes in that sector, and the other 8 come from sector 2 at 2 *
    // 2352 + 24. A raw range simply runs on: on the CHD, 2348 bytes into sector 17, it takes 4
    // bytes there and 12 from sector 18.
    const struct {
        const char *name;
        fs::path disc;
        std::string target;
        // Counted in the target's own space: 2048 bytes a sector for disc_user and 2352 for
        // disc_raw, whatever the form of the image.
        uint64_t offset;
        std::string expected; // empty: the overlay declares none
        std::string error;    // empty: the commit succeeds
    } rows[] = {
        // A user offset on a raw image: 24 bytes into its 2352-byte sector.
        {"user on raw", VM_SAMPLE_CUE, "disc_user", 0x800, modtest::python_sha256(bin, "d[2376:2392]"), ""},
        // Across a user sector's end: two chunks, the second 24 bytes into the next raw sector.
        {"user across sectors", VM_SAMPLE_CUE, "disc_user", 0x800 + 2040,
         modtest::python_sha256(bin, "d[2352+24+2040:2352+24+2048]+d[2*2352+24:2*2352+32]"), ""},
        {"raw on raw", VM_SAMPLE_CUE, "disc_raw", 10 * 2352 + 5, modtest::python_sha256(bin, "d[10*2352+5:10*2352+21]"), ""},
        {"user on ISO", VM_SAMPLE_ISO, "disc_user", 16 * 2048 + 1,
         modtest::python_sha256(VM_SAMPLE_ISO, "d[16*2048+1:16*2048+17]"), ""},
        {"user on CHD", VM_SAMPLE_CHD, "disc_user", 16 * 2048 + 2040,
         modtest::python_sha256(VM_SAMPLE_ISO, "d[16*2048+2040:16*2048+2056]"), ""},
        {"raw on CHD", VM_SAMPLE_CHD, "disc_raw", 17 * 2352 + 2348, modtest::python_sha256(bin, "d[17*2352+2348:17*2352+2364]"),
         ""},
        {"raw past the CHD", VM_SAMPLE_CHD, "disc_raw", 100000 * 2352ull, std::string(64, 'a'),
         "overlay expected range exceeds stock CHD"},
        {"user past the image", VM_SAMPLE_CUE, "disc_user", 100000 * 2048ull, std::string(64, 'a'),
         "overlay expected range exceeds stock image"},
        {"other bytes", VM_SAMPLE_CUE, "disc_user", 0x800, std::string(64, 'a'),
         "over/main: stock overlay range checksum failed"},
        {"no digest, never read", VM_SAMPLE_CUE, "disc_user", 100000 * 2048ull, "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path root = modtest::scratch_dir() / "mods";
        const fs::path dir = root / "installed" / "over" / "1.0.0";
        // The package has to name the digest of the disc it is committed with, or it would not
        // target it. The ISO has a digest of its own; the CHD rows use that of the .bin, so a CHD
        // must be recognised by the raw data it holds. Building the overlay text also writes the
        // payload into the package's folder.
        put_feature_package(root, "over", r.disc == VM_SAMPLE_ISO ? modtest::tool_sha256(VM_SAMPLE_ISO) : sample_sha(), overlay(dir, "payload.bin", r.target, r.offset, payload, r.expected));
        std::string err;
        ASSERT_TRUE(initialize(root, err)) << err;
        EXPECT_EQ(mod_runtime_commit(r.disc, err, true), r.error.empty()) << err;
        if (!r.error.empty()) {
            EXPECT_EQ(err, r.error);
            // Earlier rows committed plans in this same process, so an empty fingerprint also
            // shows that the initialisation dropped them.
            EXPECT_EQ(mod_runtime_fingerprint(), "");
            continue;
        }
        ASSERT_EQ(state().plan.overlays.size(), 1u);
        EXPECT_EQ(mod_runtime_fingerprint(), state().last_plan.fingerprint);
    }
}

// The runtime keeps two plans: the committed one and the last one attempted. A failed attempt
// changes only the second, so what was committed before stays in force.
TEST(ModRuntimeLaunch, AFailedPlanKeepsTheCommittedOne)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    put_feature_package(root, "good", sample_sha(), overlay(root / "installed" / "good" / "1.0.0", "payload.bin", "disc_user", 0x8000,
                                              "payload", ""));
    // Installed but not switched on, so the first commit passes in spite of them.
    for (const char *id : {"elsewhere-a", "elsewhere-b"})
        modtest::write_file(root / "installed" / id / "1.0.0" / "manifest.toml",
                            std::string("format_version = 10\nid = \"") + id +
                                "\"\nversion = \"1.0.0\"\nname = \"x\"\n[[target]]\ngame_id = \"other-game\"\n");
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    const std::string committed = mod_runtime_fingerprint();
    ASSERT_EQ(committed.size(), 64u);
    // The player switches on two packages made for another game.
    ASSERT_TRUE(state().manager.set_enabled("elsewhere-a", true, &err)) << err;
    ASSERT_TRUE(state().manager.set_enabled("elsewhere-b", true, &err)) << err;
    EXPECT_FALSE(mod_runtime_commit(VM_SAMPLE_CUE, err, true));
    // The planner does not stop at the first package that fails: both messages come back, one to a
    // line.
    EXPECT_EQ(err, "package does not target this game/image: elsewhere-a\n"
                   "package does not target this game/image: elsewhere-b");
    EXPECT_EQ(mod_runtime_fingerprint(), committed);
    EXPECT_EQ(state().plan.overlays.size(), 1u);
    // The failure is recorded here, while the plan and fingerprint above are still the committed
    // ones.
    EXPECT_FALSE(state().last_plan.ok);
}

TEST(ModRuntimeLaunch, SelectionsAreSavedOnlyWhenAsked)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    put_feature_package(root, "good", sample_sha(), "");
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, false)) << err;
    // Neither the initialisation nor a commit without the save flag writes the file.
    EXPECT_FALSE(fs::exists(root / "state.toml"));
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    EXPECT_TRUE(fs::exists(root / "state.toml"));
}

// The launch saves the selections: a package that is not in the catalog then (its folder gone, its
// pinned version not installed) keeps its switch and its values for the start that finds it again.
// The saved file is read back by python3's tomllib.
TEST(ModRuntimeLaunch, ChoicesOfPackagesNotInstalledSurviveTheLaunchesSave)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    put_feature_package(root, "good", sample_sha(), "");
    // Version 2.0.0 is installed while the state below pins 1.0.0, so the id is known but the
    // chosen version is not.
    modtest::put_package(root, "installed", "pinned", "2.0.0");
    // The value speed is written as a number on purpose: values are kept as text, so it comes back
    // from the save as "3".
    modtest::write_file(root / "state.toml", "format_version = 2\n"
                                             "[[package]]\nid = \"gone\"\nversion = \"1.2.0\"\nenabled = true\n"
                                             "[package.values]\nlevel = \"7\"\nmode = \"fast\"\n"
                                             "[[package]]\nid = \"pinned\"\nversion = \"1.0.0\"\nenabled = true\n"
                                             "[package.values]\nspeed = 3\n");
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    std::vector<ModLaunchProblem> left_out;
    // Choices that match no installed package are no reason for the launch to fail.
    EXPECT_TRUE(mod_runtime_commit_launch(VM_SAMPLE_CUE, left_out, err)) << err;
    ASSERT_TRUE(fs::exists(root / "state.toml"));
    // The items are sorted before printing, so the check does not depend on the order in which the
    // values are saved.
    const std::string seen = modtest::command_output(
        "python3 -c \"import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "for p in d.get('package', []):\n"
        "    print(p['id'], p.get('version'), p.get('enabled'), sorted(p.get('values', {}).items()))\" '" +
        (root / "state.toml").string() + "'");
    EXPECT_NE(seen.find("gone 1.2.0 True [('level', '7'), ('mode', 'fast')]\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("pinned 1.0.0 True [('speed', '3')]\n"), std::string::npos) << seen;
    // And the next start reads them so.
    ASSERT_TRUE(initialize(root, err)) << err;
    EXPECT_TRUE(state().manager.selections.at("gone").enabled);
    EXPECT_EQ(state().manager.selections.at("pinned").values.at("speed"), "3");
}

TEST(ModRuntimeLaunch, SectorIndexesListThePlanPositions)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    const fs::path dir = root / "installed" / "index" / "1.0.0";
    // Overlay a lies in raw sector 10. Overlay b starts at byte 2300 of sector 9, so 52 of its 100
    // bytes fill that sector and 48 reach into sector 10; the first ten of those repeat a's bytes,
    // so the two agree where they overlap. Overlay c starts at byte 2000 of user sector 3, with 48
    // bytes there and 52 in sector 4. The patch at 9000 falls in user sector 4, which begins at
    // 8192.
    std::string sections = overlay(dir, "a.bin", "disc_raw", 10 * 2352, std::string(10, 'a'), "") +
                           overlay(dir, "b.bin", "disc_raw", 9 * 2352 + 2300,
                                   std::string(52, 'b') + std::string(10, 'a') + std::string(38, 'b'), "") +
                           overlay(dir, "c.bin", "disc_user", 3 * 2048 + 2000, std::string(100, 'c'), "") +
                           "[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 9000\nexpected = \"00\"\n"
                           "replace = \"01\"\n";
    put_feature_package(root, "index", sample_sha(), sections);
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    const RuntimeMods &s = state();
    using Index = RuntimeMods::SectorIndex;
    // The numbers are positions in the plan's overlay list, which raw and user overlays share: a
    // is 0, b is 1 and c is 2. A range that crosses a sector's end is listed under both sectors.
    EXPECT_EQ(s.raw_overlay_sectors, (Index{{9, {1}}, {10, {0, 1}}}));
    EXPECT_EQ(s.user_overlay_sectors, (Index{{3, {2}}, {4, {2}}}));
    // Writes are counted in a list of their own, so the patch is position 0 again.
    EXPECT_EQ(s.user_write_sectors, (Index{{4, {0}}}));
    EXPECT_TRUE(s.raw_write_sectors.empty());
}

// The launch commit differs from the plain one in that a package that fails is taken out and the
// rest are committed. The rows check that no more than the one in the way is lost.
TEST(ModRuntimeLaunch, TheLaunchLeavesOutWhatKeepsTheRestFromStarting)
{
    // The resource is required but no file is chosen for it, so the package cannot be planned at
    // all. Its digests are made up and are not reached.
    const std::string missing_donor =
        "[[resource]]\nfeature = \"main\"\nid = \"donor\"\nlabel = \"Donor\"\nrequired = true\nsize = 64\nsha256 = \"" +
        std::string(64, 'a') + "\"\n[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 0\n"
        "resource = \"donor\"\nsize = 16\nsha256 = \"" + std::string(64, 'b') + "\"\nexpected_sha256 = \"" +
        std::string(64, 'c') + "\"\n";
    const struct {
        const char *name;
        // The capitalised words stand for sections built in the loop, because the overlay's
        // payload has to be written into the package's own folder.
        std::vector<std::pair<std::string, std::string>> packages; // id, sections
        std::string cache_file; // a file where the cache folder goes
        std::vector<std::string> left_out;
        std::string reason; // the first left-out package's reason contains it
        size_t overlays;    // in the committed plan
    } rows[] = {
        {"missing donor", {{"aa-good", "OVERLAY"}, {"bb-donor", missing_donor}}, "", {"bb-donor"},
         "required resource not selected: donor", 1},
        {"failed overlay check", {{"aa-good", "OVERLAY"}, {"bb-check", "BADCHECK"}}, "", {"bb-check"},
         "bb-check/main: stock overlay range checksum failed", 1},
        {"conflict", {{"aa-good", "OVERLAY"}, {"cc-one", ""}, {"dd-two", "CONFLICT"}}, "", {"cc-one"},
         "dd-two conflicts with cc-one", 1},
        {"all fine", {{"aa-good", "OVERLAY"}}, "", {}, "", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path root = modtest::scratch_dir() / "mods";
        for (const auto &[id, sections] : r.packages) {
            const fs::path dir = root / "installed" / id / "1.0.0";
            // A copy, because the original word is still needed below to decide on the conflicts
            // key.
            std::string text = sections;
            if (text == "OVERLAY")
                text = overlay(dir, "p.bin", "disc_user", 0x8000, "good payload", "");
            else if (text == "BADCHECK")
                text = overlay(dir, "p.bin", "disc_user", 0x9000, "bad payload", std::string(64, 'd'));
            else if (text == "CONFLICT")
                text = "";
            put_feature_package(root, id, sample_sha(), text, sections == "CONFLICT" ? "conflicts = [\"cc-one\"]\n" : "");
        }
        std::string err;
        ASSERT_TRUE(initialize(root, err)) << err;
        std::vector<ModLaunchProblem> left_out;
        // Succeeds even when packages were left out; left_out and err then say which and why.
        EXPECT_TRUE(mod_runtime_commit_launch(VM_SAMPLE_CUE, left_out, err)) << err;
        std::vector<std::string> ids;
        for (const ModLaunchProblem &p : left_out)
            ids.push_back(p.package);
        // In the conflict row it is cc-one that goes, although dd-two is the one declaring the
        // conflict, and dd-two stays in.
        EXPECT_EQ(ids, r.left_out);
        if (!left_out.empty()) {
            EXPECT_NE(left_out[0].reason.find(r.reason), std::string::npos) << left_out[0].reason;
            EXPECT_FALSE(err.empty());
        }
        EXPECT_EQ(state().plan.overlays.size(), r.overlays);
        EXPECT_TRUE(state().plan.ok);
        // Together with the list of ids this shows that the other packages are still in the plan.
        EXPECT_EQ(state().plan.packages.size(), r.packages.size() - r.left_out.size());
    }
}

// When the failure cannot be laid on one package, taking packages out one by one has no place to
// start. The launch then leaves out the whole selection, "other" included although nothing is
// wrong with it, and starts on the stock disc.
TEST(ModRuntimeLaunch, AFailureOfNoPackageStartsWithoutMods)
{
    const fs::path dir = modtest::scratch_dir();
    const fs::path root = dir / "mods";
    modtest::write_file(dir / "stock.iso", modtest::noise(8192, 3));
    // Another seed gives other bytes of the same size, so the patch has something to derive.
    modtest::write_file(dir / "target.iso", modtest::noise(8192, 4));
    ASSERT_TRUE(modtest::make_patch(dir / "stock.iso", dir / "target.iso", dir / "p.vcdiff"));
    modtest::put_derived_disc_package(root, "derive", dir / "p.vcdiff", 8192, modtest::tool_sha256(dir / "target.iso"));
    put_feature_package(root, "other", modtest::tool_sha256(dir / "stock.iso"), "");
    // A package without a feature has no default_enabled key to switch it on, so the state file
    // does it.
    modtest::enable_packages(root, {"derive"});
    // A plain file under this name makes it impossible to create the folder for derived discs.
    modtest::write_file(root / "cache", "a file where the cache folder belongs");
    std::string err;
    ASSERT_TRUE(initialize(root, err)) << err;
    std::vector<ModLaunchProblem> left_out;
    EXPECT_TRUE(mod_runtime_commit_launch(dir / "stock.iso", left_out, err));
    // Only the start of the message is compared, since the rest depends on the system.
    EXPECT_EQ(err.rfind("cannot create derived-disc cache: ", 0), 0u) << err;
    ASSERT_EQ(left_out.size(), 2u);
    EXPECT_EQ(left_out[0].package, "derive");
    EXPECT_EQ(left_out[1].package, "other");
    EXPECT_TRUE(state().plan.ok);
    EXPECT_TRUE(state().plan.packages.empty());
    EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());
    // Leaving packages out applies to this launch alone. Saving the reduced selection would switch
    // the player's package off for good.
    EXPECT_NE(modtest::read_text(root / "state.toml").find("id = \"derive\""), std::string::npos)
        << "the selections on disk stay as the player left them";
}

TEST(ModRuntimeLaunch, WithoutAKnownEntryNoDispatchAppliesThePlan)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    modtest::write_file(root / "installed" / "ram" / "1.0.0" / "manifest.toml",
                        "format_version = 10\nid = \"ram\"\nversion = \"1.0.0\"\nname = \"ram\"\n[[target]]\ngame_id = \"*\"\n"
                        "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"01\"\n");
    modtest::enable_packages(root, {"ram"});
    std::string err;
    // Called directly, with 0 for an entry that is not known yet.
    ASSERT_TRUE(mod_runtime_initialize(root, "game", 0, {}, err)) << err;
    ASSERT_TRUE(mod_runtime_commit(VM_SAMPLE_CUE, err, true)) << err;
    ASSERT_EQ(state().plan.writes.size(), 1u);
    // Once the segment bits are dropped, both addresses equal the 0 that stands for an unknown
    // entry. A plain comparison would take them for the entry and apply the plan too early.
    mod_runtime_on_dispatch(0x80000000); // address 0 in KSEG0
    mod_runtime_on_dispatch(0);
    EXPECT_FALSE(state().first_dispatch_done) << "no entry is known yet";
    // The entry may arrive after the commit; the plan waits until a dispatch reaches it.
    mod_runtime_set_game_entry(0x80010000);
    // 0x00010000 and 0x80010000 are the same physical address, seen through KUSEG and KSEG0.
    mod_runtime_on_dispatch(0x00010000);
    EXPECT_TRUE(state().first_dispatch_done) << "the entry, through another segment";
}
