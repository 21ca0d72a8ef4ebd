// state.toml: the written layout byte for byte, reading back every value TOML can carry, each load
// fault with its text, a broken file kept aside instead of overwritten, and publication by rename.
#include "mods/mod_package_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// There is no [[feature]] table here, so the package is switched as a whole. The id "a.b" contains
// a dot on purpose of the layout check: written without quotes it would be a nested TOML key, not
// one name.
const std::string kLegacyOptions =
    "[[option]]\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
    "[[option]]\nid = \"a.b\"\nlabel = \"Dotted\"\ntype = \"choice\"\ndefault = \"x\"\n"
    "choice = [{ value = \"x\", label = \"X\" }]\n";
// One feature is on by default and the other off, so the layout test can switch a default-on
// feature off and, separately, store an option and a resource on a feature nobody switched.
const std::string kFeatures =
    "[[feature]]\nid = \"on\"\nname = \"On\"\ndefault_enabled = true\n"
    "[[feature]]\nid = \"off\"\nname = \"Off\"\n"
    "[[option]]\nfeature = \"off\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
    "default = 0\n[[resource]]\nfeature = \"off\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n";

// Expects the load to fail and returns its text. EXPECT is used because the ASSERT macros return
// without a value and so do not compile in a function that returns a string.
std::string load_error(ModPackageManager &m)
{
    std::string error;
    EXPECT_FALSE(m.load_state(&error));
    return error;
}

TEST(ModState, NoFileIsNoSelection)
{
    ModPackageManager m(modtest::scratch_dir());
    // The manager is filled first, to show that loading replaces what is in memory. A missing file
    // counts as a successful load of nothing: both maps end up empty and the error string is not
    // written.
    m.selections["x"].enabled = true;
    m.shared_sources["s"] = "/p";
    std::string error = "untouched";
    ASSERT_TRUE(m.load_state(&error));
    EXPECT_TRUE(m.selections.empty());
    EXPECT_TRUE(m.shared_sources.empty());
    EXPECT_EQ(error, "untouched");
}

TEST(ModState, WrittenLayout)
{
    const fs::path root = modtest::scratch_dir();
    modtest::put_package(root, "installed", "legacy", "1.0.0", kLegacyOptions);
    modtest::put_package(root, "installed", "feat", "2.0.0", kFeatures);
    fs::create_directories(root / "pack");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    std::string error;
    ASSERT_TRUE(m.set_enabled("legacy", true, &error)) << error;
    ASSERT_TRUE(m.set_option("legacy", "level", "7", &error)) << error;
    // The value "x" is also the default of a.b, and it still appears in the file: a stored choice
    // is written even when it equals the default.
    ASSERT_TRUE(m.set_option("legacy", "a.b", "x", &error)) << error;
    ASSERT_TRUE(m.select_version("feat", "2.0.0", &error)) << error;
    ASSERT_TRUE(m.set_feature_option("feat", "off", "speed", "3", &error)) << error; // stays not explicit
    ASSERT_TRUE(m.set_feature_resource_path("feat", "off", "pack", root / "pack", &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("feat", "on", false, &error)) << error;
    // This entry is put in by hand, since edits refuse packages that are not installed. Saving has
    // to carry all of it through, so that the choices are there if the package comes back.
    m.selections["gone"].version = "9.9.9"; // a package that is no longer installed
    m.selections["gone"].enabled = true;
    m.selections["gone"].values["v"] = "1";
    m.selections["gone"].features["f"].enabled = true;
    m.selections["gone"].features["f"].is_explicit = true;
    m.shared_sources["game-disc"] = "/discs/game.cue";
    ASSERT_TRUE(m.save_state(&error)) << error;

    // The order is fixed: sources, then all packages by id, then all features by package and
    // feature id. The feature-style package feat has no enabled line, and legacy has no version
    // line because none was chosen. Feature off was never switched, but it has an entry because it
    // holds a value and a resource.
    const std::string expected = "format_version = 2\n"
                                 "\n[sources]\n\"game-disc\" = \"/discs/game.cue\"\n"
                                 "\n[[package]]\nid = \"feat\"\nversion = \"2.0.0\"\n"
                                 "\n[[package]]\nid = \"gone\"\nversion = \"9.9.9\"\nenabled = true\n"
                                 "[package.values]\n\"v\" = \"1\"\n"
                                 "\n[[package]]\nid = \"legacy\"\nenabled = true\n[package.values]\n\"a.b\" = \"x\"\n"
                                 "\"level\" = \"7\"\n"
                                 "\n[[feature]]\npackage_id = \"feat\"\nid = \"off\"\nenabled = false\n"
                                 "[feature.values]\n\"speed\" = \"3\"\n[feature.resources]\n\"pack\" = \"" +
                                 (root / "pack").string() +
                                 "\"\n"
                                 "\n[[feature]]\npackage_id = \"feat\"\nid = \"on\"\nenabled = false\n"
                                 "\n[[feature]]\npackage_id = \"gone\"\nid = \"f\"\nenabled = true\n";
    EXPECT_EQ(modtest::read_text(root / "state.toml"), expected);

    // Read back: the same choices, every feature entry now explicit.
    ModPackageManager back(root);
    ASSERT_TRUE(back.scan(nullptr));
    ASSERT_TRUE(back.load_state(&error)) << error;
    EXPECT_EQ(back.shared_sources.at("game-disc"), fs::path("/discs/game.cue"));
    EXPECT_TRUE(back.selections.at("legacy").enabled);
    EXPECT_EQ(back.selections.at("legacy").values, (std::map<std::string, std::string>{{"a.b", "x"}, {"level", "7"}}));
    EXPECT_EQ(back.selections.at("feat").version, "2.0.0");
    const ModFeatureSelection &off = back.selections.at("feat").features.at("off");
    EXPECT_TRUE(off.is_explicit);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.values.at("speed"), "3");
    EXPECT_EQ(off.resources.at("pack"), (root / "pack").string());
    // A package that is not installed keeps what its selection holds.
    EXPECT_TRUE(back.selections.at("gone").enabled);
    EXPECT_EQ(back.selections.at("gone").values, (std::map<std::string, std::string>{{"v", "1"}}));
    EXPECT_TRUE(back.selections.at("gone").features.at("f").enabled);
    EXPECT_EQ(back.dormant_selections(), (std::vector<std::string>{"gone"}));
    // The save goes through a temporary file in the same folder, which must be gone once the
    // rename has succeeded.
    for (const auto &e : fs::directory_iterator(root))
        EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path(); // no temporary left beside it
}

TEST(ModState, EveryCharacterTomlNeedsEscapedReadsBack)
{
    const fs::path root = modtest::scratch_dir();
    ModPackageManager m(root);
    std::string all_controls;
    // Collects the control characters 0x01 to 0x1F; NUL is left out. The delete character 0x7F,
    // which TOML also wants escaped, is added where the texts are listed.
    for (int c = 1; c < 0x20; ++c)
        all_controls.push_back(static_cast<char>(c));
    // Each text would break or change a naive writer's output in its own way. The last one ends in
    // a backslash, which would escape the closing quote if written raw. The accented text is valid
    // UTF-8 and has to come back with the same bytes.
    const std::string texts[] = {"a \"quoted\" word", "back\\slash", "line\nfeed", "carriage\rreturn", "tab\there",
                                 all_controls + "\x7f", "caf\xc3\xa9 \xe2\x9c\x93", "'single'", "#not a comment",
                                 "trailing\\"};
    int n = 0;
    for (const std::string &t : texts) {
        // The ten texts go into packages p0 to p9, and the reading loop below counts the same way
        // to pair each text with its entry. The same text is placed as a version, a value and a
        // resource path, so each of those is escaped on its way out.
        ModSelection &s = m.selections["p" + std::to_string(n++)];
        s.version = t;
        s.values["k"] = t;
        s.features["f"].is_explicit = true;
        s.features["f"].values["v"] = t;
        s.features["f"].resources["r"] = t;
    }
    m.shared_sources["s"] = fs::path(all_controls);
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    ModPackageManager back(root);
    // No scan has been made, so none of these packages is known to be installed. Loading does not
    // need them to be.
    ASSERT_TRUE(back.load_state(&error)) << error;
    n = 0;
    for (const std::string &t : texts) {
        SCOPED_TRACE(n);
        const ModSelection &s = back.selections.at("p" + std::to_string(n++));
        EXPECT_EQ(s.version, t);
        EXPECT_EQ(s.features.at("f").values.at("v"), t);
        EXPECT_EQ(s.features.at("f").resources.at("r"), t);
    }
    EXPECT_EQ(back.shared_sources.at("s"), fs::path(all_controls));
}

TEST(ModState, ValuesThatAreNotUtf8AreRefusedAndTheOldFileStays)
{
    const fs::path root = modtest::scratch_dir();
    modtest::write_file(root / "state.toml", "format_version = 2\n");
    ModPackageManager m(root);
    // The byte 0xFF cannot occur anywhere in UTF-8. The save is refused before the existing file
    // is touched, and the last check compares its full content.
    m.selections["p"].version = "1.0.0-\xff";
    std::string error;
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "cannot save state: a path or value is not valid UTF-8");
    EXPECT_EQ(modtest::read_text(root / "state.toml"), "format_version = 2\n");
}

// Every text is judged, wherever it stands: a bad one is refused also when good texts follow it.
TEST(ModState, ABadTextAnywhereRefusesTheSave)
{
    // In UTF-8 the byte 0xE9 opens a three-byte sequence. Here nothing follows it, so the text is
    // invalid.
    const std::string bad = "caf\xe9"; // Latin-1, not UTF-8
    // The lambdas capture nothing, so they convert to plain function pointers, and the bad text
    // has to be handed in as an argument.
    struct Row {
        const char *name;
        void (*place)(ModPackageManager &m, const std::string &bad);
    };
    const Row rows[] = {
        {"shared source path", [](ModPackageManager &m, const std::string &b) { m.shared_sources["s"] = b; }},
        {"shared source id", [](ModPackageManager &m, const std::string &b) { m.shared_sources[b] = "ok"; }},
        {"package id", [](ModPackageManager &m, const std::string &b) { m.selections[b]; }},
        {"package version", [](ModPackageManager &m, const std::string &b) { m.selections["a"].version = b; }},
        {"feature id", [](ModPackageManager &m, const std::string &b) { m.selections["a"].features[b].is_explicit = true; }},
        {"feature value", [](ModPackageManager &m, const std::string &b) { m.selections["a"].features["f"].values["v"] = b; }},
        {"feature value id", [](ModPackageManager &m, const std::string &b) { m.selections["a"].features["f"].values[b] = "1"; }},
        {"feature resource", [](ModPackageManager &m, const std::string &b) { m.selections["a"].features["f"].resources["r"] = b; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own folder, so the state file it compares was written for that row
        // alone.
        const fs::path root = modtest::scratch_dir(std::string(".") + row.name);
        modtest::write_file(root / "state.toml", "format_version = 2\n");
        ModPackageManager m(root);
        row.place(m, bad);
        // Good texts of every kind after it.
        m.shared_sources["z"] = "/good/path";
        // Entries are visited in key order, and "zz" sorts after every package id a row uses, as
        // "z" does among the sources. The good texts are therefore judged after the bad one, and a
        // check that kept only its latest verdict would wrongly let the save through.
        ModSelection &last = m.selections["zz"];
        last.version = "1.0.0";
        last.features["g"].is_explicit = true;
        last.features["g"].values["v"] = "good";
        last.features["g"].resources["r"] = "/good/resource";
        std::string error;
        EXPECT_FALSE(m.save_state(&error));
        EXPECT_EQ(error, "cannot save state: a path or value is not valid UTF-8");
        EXPECT_EQ(modtest::read_text(root / "state.toml"), "format_version = 2\n");
    }
}

TEST(ModState, ReadingRules)
{
    const fs::path root = modtest::scratch_dir();
    modtest::write_file(root / "state.toml", R"(format_version = 2
[sources]
disc = "/a"
[[package]]
id = "a"
enabled = "yes"
version = 3
[package.values]
n = 5
s = "5"
b = true
neg = -12
[[package]]
id = "b"
enabled = true
[[package]]
id = "b"
version = "2.0.0"
[[feature]]
package_id = "c"
id = "f"
enabled = true
values = { speed = 4 }
resources = { pack = "/p" }
[[feature]]
package_id = "b"
id = "g"
enabled = false
)");
    ModPackageManager m(root);
    std::string error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_EQ(m.shared_sources.at("disc"), fs::path("/a"));
    const ModSelection &a = m.selections.at("a");
    EXPECT_FALSE(a.enabled); // a string counts as false
    EXPECT_EQ(a.version, ""); // an integer counts as absent
    // Scalars of every accepted type become text, so the integer 5 and the string "5" read the
    // same, and true becomes "true". A float is not accepted; the fault table in the next test
    // covers that.
    EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "5"}, {"neg", "-12"}, {"s", "5"}}));
    const ModSelection &b = m.selections.at("b"); // the second entry wins whole
    // The first entry for b had enabled = true. Reading false here shows that the two entries are
    // not merged.
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.version, "2.0.0");
    EXPECT_TRUE(b.features.at("g").is_explicit);
    EXPECT_FALSE(b.features.at("g").enabled);
    const ModSelection &c = m.selections.at("c"); // made to hold its feature entry
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.version, "");
    EXPECT_TRUE(c.features.at("f").enabled);
    EXPECT_EQ(c.features.at("f").values.at("speed"), "4");
    EXPECT_EQ(c.features.at("f").resources.at("pack"), "/p");

    // Feature entries of a version 1 file are not read.
    modtest::write_file(root / "state.toml", "format_version = 1\n[[feature]]\nbad = true\n[[package]]\nid = \"a\"\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    // The same manager loaded a, b and c before. Only a is left, so a load replaces the earlier
    // selections. The feature entry in this file has no ids and would be a fault in version 2; in
    // version 1 it is skipped without an error.
    EXPECT_EQ(m.selections.size(), 1u);
    EXPECT_TRUE(m.selections.at("a").features.empty());
}

TEST(ModState, LoadFaultsAreReportedAndTheFileKeptAside)
{
    const fs::path root = modtest::scratch_dir();
    // A reason is compared in full unless it starts with "TOML ". Those messages contain wording
    // from the TOML library, so only the part after the marker has to occur in them.
    const struct {
        const char *name;
        std::string text;
        std::string reason; // after "<state.toml>: "; "TOML <part>" for the TOML library's text
    } rows[] = {
        {"format_version 3", "format_version = 3\n", "unsupported state format_version"},
        {"format_version 0", "format_version = 0\n", "unsupported state format_version"},
        {"no format_version", "[[package]]\nid = \"a\"\n", "unsupported state format_version"},
        {"format_version as text", "format_version = \"2\"\n", "unsupported state format_version"},
        {"bad source id", "format_version = 2\n[sources]\nBad = \"/a\"\n", "invalid shared source binding"},
        {"source path not text", "format_version = 2\n[sources]\ndisc = 1\n", "invalid shared source binding"},
        {"package without id", "format_version = 2\n[[package]]\nenabled = true\n", "invalid state package id"},
        {"package id with a slash", "format_version = 2\n[[package]]\nid = \"../a\"\n", "invalid state package id"},
        {"float option value", "format_version = 2\n[[package]]\nid = \"a\"\nvalues = { x = 1.5 }\n",
         "state option values must be scalar"},
        {"feature without package id", "format_version = 2\n[[feature]]\nid = \"f\"\nenabled = true\n",
         "invalid state feature identity"},
        {"feature without enabled", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n",
         "TOML key \"enabled\" not found"},
        {"feature value array", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
                                "values = { x = [1] }\n",
         "state feature option values must be scalar"},
        {"feature resource id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
                                "resources = { \"R\" = \"/p\" }\n",
         "invalid state feature resource id"},
        {"feature resource path not text",
         "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { r = 1 }\n",
         "state feature resource paths must be strings"},
        {"syntax error", "format_version = 2\n[[package]\n", "TOML [error]"},
        {"integer beyond 64 bits", "format_version = 99999999999999999999\n", "TOML outside the 64-bit range"},
    };
    const fs::path state = root / "state.toml";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The folder is emptied before each row. A .broken file left from the row before would
        // push the next one to another name, and the suffix check would fail.
        for (const auto &e : fs::directory_iterator(root))
            fs::remove_all(e.path());
        modtest::write_file(state, r.text);
        ModPackageManager m(root);
        const std::string error = load_error(m);
        const std::string prefix = state.string() + ": ";
        const std::string suffix = "; kept as " + state.string() + ".broken";
        // These two checks must end the test on failure, because the slicing below relies on them:
        // with a shorter text the subtraction of sizes would wrap around.
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        ASSERT_GE(error.size(), prefix.size() + suffix.size());
        EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
        // The message is the state path, the reason and the name it was kept under, in that order.
        // Cutting both ends off leaves the reason alone.
        const std::string reason = error.substr(prefix.size(), error.size() - prefix.size() - suffix.size());
        if (r.reason.rfind("TOML ", 0) == 0)
            EXPECT_NE(reason.find(r.reason.substr(5)), std::string::npos) << reason;
        else
            EXPECT_EQ(reason, r.reason);
        // The file was moved and not copied: the old name is free and the .broken file holds the
        // original text.
        EXPECT_FALSE(fs::exists(state));
        EXPECT_EQ(modtest::read_text(state.string() + ".broken"), r.text);
    }
}

TEST(ModState, ABrokenFileIsNeverOverwrittenByALaterSave)
{
    const fs::path root = modtest::scratch_dir();
    const fs::path state = root / "state.toml";
    modtest::write_file(state, "format_version = 7\n# the player's first file\n");
    ModPackageManager m(root);
    (void)load_error(m);
    m.selections["a"].version = "1.0.0";
    std::string error;
    // Saving is allowed again because the broken file has been moved away, so the new state.toml
    // replaces nothing.
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(modtest::read_text(root / "state.toml.broken"), "format_version = 7\n# the player's first file\n");
    // The package is not installed, and its entry has an enabled line even though the value is
    // false.
    EXPECT_EQ(modtest::read_text(state),
              "format_version = 2\n\n[[package]]\nid = \"a\"\nversion = \"1.0.0\"\nenabled = false\n");

    // A second broken file takes the next free name.
    modtest::write_file(state, "format_version = 8\n");
    (void)load_error(m);
    EXPECT_EQ(modtest::read_text(root / "state.toml.broken.1"), "format_version = 8\n");
    EXPECT_EQ(modtest::read_text(root / "state.toml.broken"), "format_version = 7\n# the player's first file\n");

    // A file that cannot be moved aside stays, and saving refuses to replace it.
    for (int n = 2; n < 100; ++n)
        modtest::write_file(root / ("state.toml.broken." + std::to_string(n)), "");
    modtest::write_file(state, "format_version = 9\n");
    const std::string held = load_error(m);
    EXPECT_EQ(held, state.string() + ": unsupported state format_version; it could not be moved aside and will not be "
                                     "overwritten");
    // The manager remembers from the failed load that the file on disk could not be read or moved,
    // and refuses the save for that reason. Writing would destroy the player's only copy.
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, state.string() + ": could not be read and is kept; remove or repair it to save selections");
    EXPECT_EQ(modtest::read_text(state), "format_version = 9\n");
}

TEST(ModState, AFailedPublishKeepsThePreviousState)
{
    const fs::path root = modtest::scratch_dir();
    ModPackageManager m(root / "mods");
    // A plain file stands where the mods folder has to be created, so the save fails before it
    // reaches the state file.
    modtest::write_file(root / "mods", "a file where the mods folder belongs");
    std::string error;
    EXPECT_FALSE(m.save_state(&error));
    // Only the start of the message is compared, since the rest may depend on the system.
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;

    fs::remove(root / "mods");
    // A file cannot be renamed over a directory, so here writing works and the last step,
    // publishing, fails.
    fs::create_directories(root / "mods" / "state.toml" / "inside"); // nothing can be renamed over it
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(root / "mods" / "state.toml" / "inside"));
    // A failed rename must also clean up, so no temporary may stay behind in the folder.
    for (const auto &e : fs::directory_iterator(root / "mods"))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

} // namespace

namespace {

// A save killed before its rename leaves its synced temporary beside state.toml; the next load removes
// it, and files that only look alike stay.
TEST(ModState, TemporariesOfKilledSavesAreRemovedAtLoad)
{
    const fs::path root = modtest::scratch_dir();
    modtest::write_file(root / "state.toml", "format_version = 2\n[[package]]\nid = \"p\"\nenabled = true\n");
    std::vector<std::string> stale;
    // Three temporaries are made, so the load has to remove every one of them and not stop at the
    // first.
    for (int i = 0; i < 3; ++i) {
        HostStagedFile killed;
        std::string err;
        // Staging writes the temporary but does not rename it, which is the state a killed save
        // leaves behind. Its text lacks the package p, so finding p enabled later shows that
        // state.toml itself was read.
        ASSERT_TRUE(host_stage_file(root / "state.toml", "format_version = 2\n", killed, err)) << err;
        stale.push_back(killed.temp);
    }
    // Near misses that must stay: no part between the name and .tmp, a broken file kept aside, a
    // middle part of five characters, and a six-character part after another file's name.
    const char *kept[] = {"state.toml.tmp", "state.toml.broken", "state.toml.Ab3dE.tmp", "other.toml.Ab3dE9.tmp"};
    for (const char *name : kept)
        modtest::write_file(root / name, "kept");
    ModPackageManager m(root);
    std::string error;
    // The clean-up belongs to loading and does not disturb it: the load still succeeds and reads
    // the real file.
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_TRUE(m.selections.at("p").enabled);
    for (const std::string &t : stale)
        EXPECT_FALSE(fs::exists(t)) << t;
    for (const char *name : kept)
        EXPECT_EQ(modtest::read_text(root / name), "kept") << name;
}

} // namespace
