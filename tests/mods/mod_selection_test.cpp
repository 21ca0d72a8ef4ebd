// Selections and their edits on scanned packages: the reading rules, every edit with its errors,
// requires_feature cascades and cycles, ordered-integer constraints, resource paths that must stay
// inside their package, shared sources.
#include "mods/mod_package_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// Text in extra lands inside this same [[feature]] table, so it must be whole TOML lines that end
// in a newline, such as channel = "developer". The ids are pasted in without escaping and must not
// contain quotes or backslashes. The name is derived from the id: feature("a") is called "a name".
std::string feature(const std::string &id, const std::string &extra = "")
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + " name\"\n" + extra;
}

// An empty label falls back to the id. Tests that compare constraint messages pass their own
// label, because those messages name options by label: "low" labelled "Low" is reported as Low.
// The limits are written as TOML integers, while the edits under test take their values as text.
std::string int_option(const std::string &f, const std::string &id, int min, int max, int def, const std::string &label = "")
{
    return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + (label.empty() ? id : label) +
           "\"\ntype = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
           "\ndefault = " + std::to_string(def) + "\n";
}

// Builds a constraint by which f needs g to be on. When option is given, g's option must also hold
// value, which is written as quoted text even for an integer option. Without an option, value is
// ignored.
std::string requires_feature(const std::string &f, const std::string &g, const std::string &option = "",
                             const std::string &value = "")
{
    std::string s = "[[constraint]]\nfeature = \"" + f + "\"\nkind = \"requires_feature\"\nrequires_feature = \"" + g + "\"\n";
    if (!option.empty())
        s += "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n";
    return s;
}

// Holds a manager over one scratch folder. Packages are written to disk first and become visible
// at the next rescan(), which leaves the stored selections in place. The assertion inside rescan()
// ends only rescan() when it fails, so the test body would still go on.
struct Fixture {
    fs::path root;
    ModPackageManager m;
    explicit Fixture(const fs::path &r) : root(r), m(r) {}
    void rescan() { ASSERT_TRUE(m.scan(nullptr)); }
};

// The package declares an option but no [[feature]] table. Reads reach it under the feature id
// "legacy", which mirrors the package's own switch and values, while edits have to go through
// set_enabled and set_option.
TEST(ModSelection, LegacyPackageEdits)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "old", "1.0.0", int_option("legacy", "level", 0, 9, 1), 1);
    x.rescan();
    std::string error;
    EXPECT_FALSE(x.m.feature_enabled("old", "legacy"));
    ASSERT_TRUE(x.m.set_enabled("old", true, &error)) << error;
    EXPECT_TRUE(x.m.feature_enabled("old", "legacy"));
    // Reading "legacy" worked just above, yet editing it is refused: the name is an alias for
    // queries, not a feature the package declares.
    EXPECT_FALSE(x.m.set_feature_enabled("old", "legacy", true, &error));
    EXPECT_EQ(error, "unknown package feature");
    // Nothing has been stored for level yet, so the query answers with the declared default, 1, as
    // text.
    EXPECT_EQ(x.m.feature_option_value("old", "legacy", "level"), "1");
    ASSERT_TRUE(x.m.set_option("old", "level", "7", &error)) << error;
    EXPECT_EQ(x.m.feature_option_value("old", "legacy", "level"), "7");
    // The option allows 0 to 9, so 10 is one too many. The 7 stored before has to survive this
    // refusal and the two after it, which the later read of "7" confirms.
    EXPECT_FALSE(x.m.set_option("old", "level", "10", &error));
    EXPECT_EQ(error, "invalid option value");
    EXPECT_FALSE(x.m.set_option("old", "speed", "1", &error));
    EXPECT_EQ(error, "unknown package option");
    EXPECT_FALSE(x.m.set_feature_option("old", "legacy", "level", "2", &error));
    EXPECT_EQ(error, "unknown feature option");
    EXPECT_EQ(x.m.feature_option_value("old", "legacy", "level"), "7");
    // For a package that does not exist, set_enabled and set_option give different texts, so each
    // is compared on its own.
    EXPECT_FALSE(x.m.set_enabled("nothing", true, &error));
    EXPECT_EQ(error, "package is not installed");
    EXPECT_FALSE(x.m.set_option("nothing", "level", "1", &error));
    EXPECT_EQ(error, "package/version is not installed");
}

TEST(ModSelection, FeatureStylePackageEdits)
{
    Fixture x(modtest::scratch_dir());
    // Only version 1.0.0 declares the option level; 2.0.0 has the feature alone. The option edits
    // further down therefore work only once 1.0.0 has been selected.
    modtest::put_package(x.root, "installed", "new", "1.0.0", feature("a") + int_option("a", "level", 0, 9, 1));
    modtest::put_package(x.root, "installed", "new", "2.0.0", feature("a"));
    x.rescan();
    std::string error;
    EXPECT_FALSE(x.m.set_enabled("new", true, &error));
    EXPECT_EQ(error, "feature-style packages must be enabled per feature");
    EXPECT_FALSE(x.m.set_option("new", "level", "1", &error));
    EXPECT_EQ(error, "feature-style package options must name a feature");
    EXPECT_FALSE(x.m.select_version("new", "3.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");
    EXPECT_TRUE(x.m.selections.empty()); // refused edits store nothing
    ASSERT_TRUE(x.m.select_version("new", "1.0.0", &error)) << error;
    ASSERT_TRUE(x.m.set_feature_option("new", "a", "level", "4", &error)) << error;
    // "04" means 4 and lies within 0 to 9, but the leading zero is refused. The value stored by
    // the edit before stays "4".
    EXPECT_FALSE(x.m.set_feature_option("new", "a", "level", "04", &error));
    EXPECT_EQ(error, "invalid feature option value");
    EXPECT_EQ(x.m.feature_option_value("new", "a", "level"), "4");
    EXPECT_FALSE(x.m.selections.at("new").features.at("a").is_explicit); // an option edit keeps the default state
    ASSERT_TRUE(x.m.set_feature_enabled("new", "a", true, &error)) << error;
    EXPECT_TRUE(x.m.feature_enabled("new", "a"));
    EXPECT_FALSE(x.m.set_feature_enabled("new", "b", true, &error));
    EXPECT_EQ(error, "unknown package feature");

    // The stored version disappears: the selection stays and every edit says so.
    fs::remove_all(x.root / "installed" / "new" / "1.0.0");
    // The rescan leaves 2.0.0 as the only installed version, while the selection still names
    // 1.0.0. The manager does not fall back to the other version: selected_package gives null, and
    // edits fail until a version that is installed is chosen.
    x.rescan();
    EXPECT_EQ(x.m.selected_package("new"), nullptr);
    EXPECT_FALSE(x.m.set_enabled("new", true, &error));
    EXPECT_EQ(error, "package/version is not installed");
    EXPECT_TRUE(x.m.dormant_selections().empty()); // only its version is missing
    // The selection still holds "4" for level, but with no selected package to resolve against,
    // the query returns an empty string.
    EXPECT_EQ(x.m.feature_option_value("new", "a", "level"), "");
    // With its last version gone the package itself is no longer installed, and that is what makes
    // the selection dormant. A missing version alone did not.
    fs::remove_all(x.root / "installed" / "new");
    x.rescan();
    EXPECT_EQ(x.m.dormant_selections(), (std::vector<std::string>{"new"}));
}

TEST(ModSelection, RequiresFeatureCascades)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "p", "1.0.0",
                         feature("a") + feature("b") + int_option("b", "mode", 0, 3, 0, "Mode") +
                             requires_feature("a", "b", "mode", "2"));
    x.rescan();
    std::string error;
    // Enabling a pulls its requirement along in the same edit: b is switched on, marked explicit,
    // and its mode goes from the default 0 to the required "2".
    ASSERT_TRUE(x.m.set_feature_enabled("p", "a", true, &error)) << error;
    const ModSelection &s = x.m.selections.at("p");
    EXPECT_TRUE(s.features.at("b").enabled);
    EXPECT_TRUE(s.features.at("b").is_explicit);
    // The stored map is checked as well as the query, because the query alone cannot tell a stored
    // value from a default.
    EXPECT_EQ(s.features.at("b").values.at("mode"), "2");
    EXPECT_EQ(x.m.feature_option_value("p", "b", "mode"), "2");

    // A value the requirement does not accept switches the requiring feature off.
    ASSERT_TRUE(x.m.set_feature_option("p", "b", "mode", "3", &error)) << error;
    EXPECT_FALSE(x.m.feature_enabled("p", "a"));
    EXPECT_TRUE(x.m.selections.at("p").features.at("a").is_explicit);

    // Enabling a again applies the requirement afresh and overwrites the player's mode, from "3"
    // back to "2".
    ASSERT_TRUE(x.m.set_feature_enabled("p", "a", true, &error)) << error;
    EXPECT_EQ(x.m.feature_option_value("p", "b", "mode"), "2");
    // The cascade runs the other way too: switching off a required feature also switches off the
    // feature that needs it, and the edit itself succeeds.
    ASSERT_TRUE(x.m.set_feature_enabled("p", "b", false, &error)) << error;
    EXPECT_FALSE(x.m.feature_enabled("p", "a"));
    EXPECT_FALSE(x.m.feature_enabled("p", "b"));
}

// The requirements form two loops, a to b to a and a to b to c to a. Both cascades have to notice
// a feature they have already handled, or enabling and disabling would never end. Enabling a
// reaches b and c, then meets a again and stops.
TEST(ModSelection, RequirementCyclesStop)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "p", "1.0.0",
                         feature("a") + feature("b") + feature("c") + requires_feature("a", "b") +
                             requires_feature("b", "a") + requires_feature("b", "c") + requires_feature("c", "a"));
    x.rescan();
    std::string error;
    ASSERT_TRUE(x.m.set_feature_enabled("p", "a", true, &error)) << error;
    EXPECT_TRUE(x.m.feature_enabled("p", "a"));
    EXPECT_TRUE(x.m.feature_enabled("p", "b"));
    EXPECT_TRUE(x.m.feature_enabled("p", "c"));
    ASSERT_TRUE(x.m.set_feature_enabled("p", "c", false, &error)) << error; // b and then a lose what they need
    EXPECT_FALSE(x.m.feature_enabled("p", "a"));
    EXPECT_FALSE(x.m.feature_enabled("p", "b"));
}

TEST(ModSelection, ARequirementOnAStrippedFeatureStoresNothing)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "p", "1.0.0",
                         feature("a") + feature("dev", "channel = \"developer\"\n") + requires_feature("a", "dev"));
    // The flag is cleared before the scan, so that the scan drops the developer feature dev. The
    // constraint of a then points at a feature the package no longer has, and enabling a fails
    // instead of ignoring the requirement.
    x.m.allow_developer_features = false;
    x.rescan();
    std::string error;
    EXPECT_FALSE(x.m.set_feature_enabled("p", "a", true, &error));
    EXPECT_EQ(error, "a: has an invalid feature requirement");
    // The failed edit leaves no entry for p, so a is not left half enabled.
    EXPECT_TRUE(x.m.selections.empty());
}

TEST(ModSelection, OrderedConstraintRefusesAndKeepsTheSelection)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "p", "1.0.0",
                         feature("a") + int_option("a", "low", 0, 9, 1, "Low") + int_option("a", "high", 0, 9, 2, "High") +
                             "[[constraint]]\nfeature = \"a\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                             "options = [\"low\", \"high\"]\n");
    x.rescan();
    std::string error;
    // While the feature is off its constraint does not bind.
    ASSERT_TRUE(x.m.set_feature_option("p", "a", "low", "5", &error)) << error;
    ASSERT_TRUE(x.m.set_feature_option("p", "a", "high", "3", &error)) << error;
    // This is a copy and not a reference, so the comparison after the refused edit is against the
    // values as they were.
    const ModSelection before = x.m.selections.at("p");
    // With low at 5 and high at 3 the nondecreasing rule is broken, and enabling the feature is
    // the moment it starts to bind. The edit is refused as a whole: values, switch and explicit
    // flag all stay as they were.
    EXPECT_FALSE(x.m.set_feature_enabled("p", "a", true, &error));
    EXPECT_EQ(error, "p/a: Low must be less than or equal to High");
    EXPECT_FALSE(x.m.feature_enabled("p", "a"));
    EXPECT_EQ(x.m.selections.at("p").features.at("a").values, before.features.at("a").values);
    EXPECT_FALSE(x.m.selections.at("p").features.at("a").is_explicit);
    // Raising high to 6 gives 5 and 6, which satisfies the rule, so the feature can go on. From
    // then on each option edit is checked against it: low at 7 would exceed 6, is refused, and
    // leaves 5 in place.
    ASSERT_TRUE(x.m.set_feature_option("p", "a", "high", "6", &error)) << error;
    ASSERT_TRUE(x.m.set_feature_enabled("p", "a", true, &error)) << error;
    EXPECT_FALSE(x.m.set_feature_option("p", "a", "low", "7", &error));
    EXPECT_EQ(error, "p/a: Low must be less than or equal to High");
    EXPECT_EQ(x.m.feature_option_value("p", "a", "low"), "5");
}

TEST(ModSelection, AStoredValueIsReturnedAsStored)
{
    Fixture x(modtest::scratch_dir());
    modtest::put_package(x.root, "installed", "p", "1.0.0", feature("a") + int_option("a", "level", 0, 9, 1));
    // The file holds a level outside 0 to 9 and a value for an option the package does not
    // declare. Neither loading nor reading checks stored values against the package, so both come
    // back unchanged. An id that is neither stored nor declared reads as empty.
    modtest::write_file(x.root / "state.toml", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"a\"\n"
                                               "enabled = true\nvalues = { level = \"99\", gone = \"x\" }\n");
    x.rescan();
    ASSERT_TRUE(x.m.load_state(nullptr));
    EXPECT_EQ(x.m.feature_option_value("p", "a", "level"), "99");
    EXPECT_EQ(x.m.feature_option_value("p", "a", "gone"), "x");
    EXPECT_EQ(x.m.feature_option_value("p", "a", "none"), "");
}

TEST(ModSelection, ResourceDefaultsMustStayInsideThePackage)
{
    Fixture x(modtest::scratch_dir());
    // Each resource id names its case. "kind" asks for a file but points at a folder, and the last
    // two give no format at all.
    const std::string resources =
        feature("a") +
        "[[resource]]\nfeature = \"a\"\nid = \"inside\"\nlabel = \"I\"\nformat = \"folder\"\ndefault = \"textures\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"link\"\nlabel = \"L\"\nformat = \"folder\"\ndefault = \"escape\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"inlink\"\nlabel = \"K\"\nformat = \"folder\"\ndefault = \"alias\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"kind\"\nlabel = \"W\"\nformat = \"file\"\ndefault = \"textures\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"missing\"\nlabel = \"M\"\ndefault = \"none.bin\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"file\"\nlabel = \"F\"\ndefault = \"data/f.bin\"\n";
    const fs::path dir = modtest::put_package(x.root, "installed", "p", "1.0.0", resources);
    fs::create_directories(dir / "textures");
    fs::create_directories(x.root / "outside");
    fs::create_symlink(x.root / "outside", dir / "escape");
    // A relative link target resolves from the folder that holds the link, so alias leads to
    // textures inside the package. The escape link above has its target outside the package.
    fs::create_symlink("textures", dir / "alias");
    modtest::write_file(dir / "data" / "f.bin", "x");
    x.rescan();
    // An empty expected path means the default is not usable and the query yields nothing.
    const struct {
        const char *resource;
        fs::path expected;
    } rows[] = {
        {"inside", dir / "textures"},
        {"link", {}},          // a link out of the package
        {"inlink", dir / "alias"}, // a link that stays inside: the path as joined, not the link's target
        {"kind", {}},          // a folder where a file is expected
        {"missing", {}},
        {"file", dir / "data/f.bin"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.resource);
        EXPECT_EQ(x.m.feature_resource_path("p", "a", r.resource), r.expected);
    }
    // A bound path is taken as bound.
    std::string error;
    // This is the same outside folder that the default could not reach through its link. The
    // containment rule covers defaults a package declares, not a path the player chose.
    ASSERT_TRUE(x.m.set_feature_resource_path("p", "a", "link", x.root / "outside", &error)) << error;
    EXPECT_EQ(x.m.feature_resource_path("p", "a", "link"), x.root / "outside");
}

TEST(ModSelection, ResourcePathEdits)
{
    Fixture x(modtest::scratch_dir());
    // The resource pack belongs to feature a only, so asking for it under b is unknown. Three
    // resources name the shared source "game-disc": disc in both features of p, and src in package
    // q.
    const std::string sections =
        feature("a") + feature("b") +
        "[[resource]]\nfeature = \"a\"\nid = \"pack\"\nlabel = \"P\"\nformat = \"directory\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"rom\"\nlabel = \"R\"\n"
        "[[resource]]\nfeature = \"a\"\nid = \"disc\"\nlabel = \"D\"\ninput_only = true\nshared_source = \"game-disc\"\n"
        "[[resource]]\nfeature = \"b\"\nid = \"disc\"\nlabel = \"D\"\ninput_only = true\nshared_source = \"game-disc\"\n";
    modtest::put_package(x.root, "installed", "p", "1.0.0", sections, 10, "prepare = \"ripper\"\n");
    modtest::put_package(x.root, "installed", "q", "1.0.0",
                         feature("c") + "[[resource]]\nfeature = \"c\"\nid = \"src\"\nlabel = \"S\"\ninput_only = true\n"
                                        "shared_source = \"game-disc\"\n",
                         10, "prepare = \"ripper\"\n");
    fs::create_directories(x.root / "folder");
    modtest::write_file(x.root / "file.bin", "x");
    modtest::write_file(x.root / "game.cue", "x");
    x.rescan();
    std::string error;
    // Each row is an edit on package p that has to fail with exactly this text. An empty path has
    // its own message, and a missing path gets the same one as a path of the wrong kind.
    const struct {
        const char *feature;
        const char *resource;
        fs::path path;
        const char *error;
    } refused[] = {
        {"a", "nope", x.root / "file.bin", "unknown feature resource"},
        {"b", "pack", x.root / "folder", "unknown feature resource"},
        {"a", "pack", "", "resource path is empty"},
        {"a", "pack", x.root / "file.bin", "selected resource path is not a directory"},
        {"a", "rom", x.root / "folder", "selected resource path is not a file"},
        {"a", "rom", x.root / "missing.bin", "selected resource path is not a file"},
        {"a", "pack", x.root / "missing", "selected resource path is not a directory"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.error);
        EXPECT_FALSE(x.m.set_feature_resource_path("p", r.feature, r.resource, r.path, &error));
        EXPECT_EQ(error, r.error);
    }
    const fs::path odd = x.root / "caf\xe9.bin"; // Latin-1 bytes: not UTF-8, so state.toml could not hold it
    // The file has to exist, so that the refusal comes from the encoding of its name and not from
    // a missing file.
    modtest::write_file(odd, "x");
    EXPECT_FALSE(x.m.set_feature_resource_path("p", "a", "rom", odd, &error));
    EXPECT_EQ(error, "selected resource path is not valid UTF-8");
    // After all the refusals there is still no selection entry and no shared binding, so a failed
    // edit leaves nothing behind.
    EXPECT_TRUE(x.m.selections.empty());
    EXPECT_TRUE(x.m.shared_sources.empty());

    ASSERT_TRUE(x.m.set_feature_resource_path("p", "a", "pack", x.root / "folder", &error)) << error;
    ASSERT_TRUE(x.m.set_feature_resource_path("p", "a", "rom", x.root / "file.bin", &error)) << error;
    EXPECT_EQ(x.m.feature_resource_path("p", "a", "pack"), x.root / "folder");
    EXPECT_EQ(x.m.feature_resource_path("p", "a", "rom"), x.root / "file.bin");

    // A shared source is bound once for every package that shares it, and stays out of the selection.
    EXPECT_EQ(x.m.feature_resource_path("q", "c", "src"), fs::path());
    // The edit names p's feature a, but the path is stored under the source id. That is why q's
    // src and feature b's disc resolve to it without an edit of their own.
    ASSERT_TRUE(x.m.set_feature_resource_path("p", "a", "disc", x.root / "game.cue", &error)) << error;
    EXPECT_EQ(x.m.shared_sources.at("game-disc"), x.root / "game.cue");
    EXPECT_TRUE(x.m.selections.at("p").features.at("a").resources.count("disc") == 0);
    EXPECT_EQ(x.m.feature_resource_path("q", "c", "src"), x.root / "game.cue");
    EXPECT_EQ(x.m.feature_resource_path("p", "b", "disc"), x.root / "game.cue");

    // Without a binding, a shared resource takes the first path another selected package holds for it.
    x.m.shared_sources.clear();
    // The path is put into the map directly, because set_feature_resource_path would store it as a
    // shared binding instead.
    x.m.selections["q"].features["c"].resources["src"] = (x.root / "file.bin").string();
    x.m.selections["p"];
    // The match goes by the shared source id and not the resource id: p asks for disc and gets the
    // path that q holds under src.
    EXPECT_EQ(x.m.feature_resource_path("p", "b", "disc"), x.root / "file.bin");
    EXPECT_EQ(x.m.feature_resource_path("none", "a", "pack"), fs::path());
}

} // namespace
