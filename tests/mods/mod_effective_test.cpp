// Effective selections over sets of scanned packages: features other packages require switched on
// (chains, cycles, cascades inside the required package), and every requirement that cannot be met
// reported once with its text and diagnostic.
#include "mods/mod_package_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "mods/mod_package_internal.h"
#include "tests/mods/mod_test_support.h"

// Table rows leave their trailing fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// Runs a table of package sets through the real path: rows() describes each set, and the first
// test writes it to disk, scans it, loads its state and compares what effective_selections()
// returns and appends to its lists. The second test follows one set into the queries that build on
// that result. The text helpers only join strings into manifest sections, so an extra argument
// must be whole TOML lines ending in a newline; it lands in the table just opened and has to come
// before the next section.
std::string feature(const std::string &id, bool on = false, const std::string &extra = "")
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\n" + (on ? "default_enabled = true\n" : "") + extra;
}

// Makes feature f of the package that holds this text depend on feature g of another package. The
// extra lines narrow it, with a version range or a "when" condition on option values.
std::string requirement(const std::string &f, const std::string &package, const std::string &g,
                        const std::string &extra = "")
{
    return "[[requirement]]\nfeature = \"" + f + "\"\npackage = \"" + package + "\"\nrequires_feature = \"" + g + "\"\n" +
           extra;
}

// One package version to write to disk. Two entries with the same id and different versions put
// both in the catalog, as the "newest version" row does.
struct Package {
    std::string id;
    std::string version;
    std::string sections;
};

// One case: the input, then what is expected of it. Rows are filled by position, so a row that
// needs values must also spell out developer_features before it.
struct Row {
    const char *name;
    std::vector<Package> packages;
    std::string state; // state.toml, or empty
    // Judged on the version the effective selection picks, so the package and the feature must
    // both exist. The row with stored version 9.9.9 leaves this empty because no version of q can
    // be picked there.
    std::vector<std::pair<std::string, bool>> states; // "package/feature" -> effective state
    // Compared in order, so a chain also shows which feature was switched on first.
    std::vector<std::string> implicit;                // "package/feature<-package/feature"
    std::vector<std::string> errors;
    // Matched to errors by index; it needs one entry for each error.
    std::vector<std::string> diagnostic_resources;
    bool developer_features = true;
    std::vector<std::pair<std::string, std::string>> values; // "package/feature/option" -> effective value
};

// The default of 0 matters: when a row finds mode at 2, the value can only have come from the
// constraint that asks for it.
const std::string kMode = "[[option]]\nfeature = \"c\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"integer\"\nmin = 0\n"
                          "max = 3\ndefault = 0\n";
// Speed is 4 without any stored state, so a condition on "4" holds and one on "2" does not.
const std::string kSpeed = "[[option]]\nfeature = \"a\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\n"
                           "max = 9\ndefault = 4\n";

// In the chain row zeta/a needs mid/b, which needs alpha/c. The ids sort against the chain: a
// single walk in id order passes alpha and mid before zeta has switched anything on, so the result
// depends on going round again. Going round again must not repeat an error, which the missing
// package row checks: its second requirement switches q/b on, yet missing/b is reported once.
std::vector<Row> rows()
{
    // A requirement outranks a stored enabled = false, but a feature already on gains no implicit
    // entry. That also ends the cycle: p/a switches on q/b, q/b switches on p/c, and its
    // requirement on p/a finds that feature on. A package without sections still has a feature
    // named legacy, which exists and is off but cannot be required. In the broken row the
    // developer filter removes q/d, so q/b has a constraint it cannot meet and stays off.
    return {
        {"no requirements", {{"p", "1.0.0", feature("a", true)}, {"q", "1.0.0", feature("b")}}, "",
         {{"p/a", true}, {"q/b", false}}, {}, {}, {}},
        {"a requirement switches the required feature on",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")}, {"q", "1.0.0", feature("b")}}, "",
         {{"p/a", true}, {"q/b", true}}, {"q/b<-p/a"}, {}, {}},
        {"a chain is followed whatever the id order",
         {{"zeta", "1.0.0", feature("a", true) + requirement("a", "mid", "b")},
          {"mid", "1.0.0", feature("b") + requirement("b", "alpha", "c")},
          {"alpha", "1.0.0", feature("c")}},
         "",
         {{"mid/b", true}, {"alpha/c", true}}, {"mid/b<-zeta/a", "alpha/c<-mid/b"}, {}, {}},
        {"a requirement whose condition does not hold is ignored",
         {{"p", "1.0.0", feature("a", true) + kSpeed + requirement("a", "q", "b", "when = { speed = \"2\" }\n")},
          {"q", "1.0.0", feature("b")}},
         "",
         {{"q/b", false}}, {}, {}, {}},
        {"a requirement whose condition holds applies",
         {{"p", "1.0.0", feature("a", true) + kSpeed + requirement("a", "q", "b", "when = { speed = \"4\" }\n")},
          {"q", "1.0.0", feature("b")}},
         "",
         {{"q/b", true}}, {"q/b<-p/a"}, {}, {}},
        {"a requirement of a disabled feature is ignored",
         {{"p", "1.0.0", feature("a") + requirement("a", "missing", "b")}}, "", {{"p/a", false}}, {}, {}, {}},
        {"a missing package is reported once across passes",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "missing", "b") + requirement("a", "q", "b")},
          {"q", "1.0.0", feature("b")}},
         "",
         {{"q/b", true}}, {"q/b<-p/a"},
         {"p/a requires missing/b, but package missing is not in this build's mod catalog"}, {"requirement:missing/b"}},
        {"a version that does not satisfy",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b", "version = \">=2.0.0\"\n")},
          {"q", "1.0.0", feature("b")}},
         "",
         {{"q/b", false}}, {}, {"p/a requires q/b, but q 1.0.0 does not satisfy >=2.0.0"}, {"requirement:q/b"}},
        {"the newest version is the one judged",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b", "version = \"^1.2.0\"\n")},
          {"q", "1.2.0", feature("b")},
          {"q", "1.10.0", feature("b")}},
         "",
         {{"q/b", true}}, {"q/b<-p/a"}, {}, {}},
        {"a feature already on by default changes nothing",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")}, {"q", "1.0.0", feature("b", true)}}, "",
         {{"q/b", true}}, {}, {}, {}},
        {"a feature the player switched off is switched on",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")}, {"q", "1.0.0", feature("b", true)}},
         "format_version = 2\n[[feature]]\npackage_id = \"q\"\nid = \"b\"\nenabled = false\n",
         {{"q/b", true}}, {"q/b<-p/a"}, {}, {}},
        {"a stored version that is not installed",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")}, {"q", "1.0.0", feature("b")}},
         "format_version = 2\n[[package]]\nid = \"q\"\nversion = \"9.9.9\"\n",
         {}, {}, {"p/a requires q/b, but the selected version of q is not installed"}, {"requirement:q/b"}},
        {"a feature the required version lacks",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "x")}, {"q", "1.0.0", feature("b")}}, "",
         {{"q/b", false}}, {}, {"p/a requires q/x, but q 1.0.0 has no feature x"}, {"requirement:q/x"}},
        {"the implicit feature of a legacy package cannot be required",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "legacy")}, {"q", "1.0.0", ""}}, "",
         {{"q/legacy", false}}, {}, {"p/a requires q/legacy, but q 1.0.0 has no feature legacy"}, {"requirement:q/legacy"}},
        {"a requirement inside the required package cascades",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")},
          {"q", "1.0.0",
           feature("b") + feature("c") + kMode +
               "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"c\"\n"
               "requires_option = \"mode\"\nrequires_value = \"2\"\n"}},
         "",
         {{"q/b", true}, {"q/c", true}}, {"q/b<-p/a"}, {}, {}, true, {{"q/c/mode", "2"}}},
        {"a broken requirement inside the required package",
         {{"p", "1.0.0", feature("a", true) + requirement("a", "q", "b")},
          {"q", "1.0.0",
           feature("b") + feature("d", false, "channel = \"developer\"\n") +
               "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"d\"\n"}},
         "",
         {{"q/b", false}}, {}, {"p/a requires q/b, but b: has an invalid feature requirement"}, {"requirement:q/b"},
         false},
        {"requirements that lead back stop",
         {{"p", "1.0.0", feature("a", true) + feature("c") + requirement("a", "q", "b")},
          {"q", "1.0.0", feature("b") + requirement("b", "p", "c") + requirement("b", "p", "a")}},
         "",
         {{"p/a", true}, {"p/c", true}, {"q/b", true}}, {"q/b<-p/a", "p/c<-q/b"}, {}, {}},
    };
}

TEST(ModEffectiveSelections, PackageSets)
{
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.name);
        // Rows reuse ids such as p and q, so one row's packages must not be left in place for the
        // next.
        const fs::path root = modtest::scratch_dir();
        for (const Package &p : r.packages)
            modtest::put_package(root, "installed", p.id, p.version, p.sections);
        // Without state text no file is written, and load_state() must succeed without one.
        if (!r.state.empty())
            modtest::write_file(root / "state.toml", r.state);
        ModPackageManager m(root);
        // Has to be set before the scan, which is where developer features are removed.
        m.allow_developer_features = r.developer_features;
        ASSERT_TRUE(m.scan(nullptr));
        // A mistake in a row's TOML would drop its package and look like a missing requirement
        // later, so it stops the test here. The first warning is read only when the check fails,
        // when there is one.
        ASSERT_TRUE(m.scan_warnings.empty()) << m.scan_warnings[0];
        std::string error;
        ASSERT_TRUE(m.load_state(&error)) << error;
        // A copy taken before the call, to compare with the manager's selections afterwards.
        const ModSelections stored = m.selections;

        // One entry planted in advance, to show that the call adds behind what the caller already
        // has.
        std::vector<ModResolution::ImplicitFeature> implicit = {{"kept", "kept", "kept", "kept"}};
        std::vector<ModResolution::Diagnostic> diagnostics;
        std::vector<std::string> errors;
        const ModSelections result = m.effective_selections(&implicit, &diagnostics, &errors);

        for (const auto &[name, on] : r.states) {
            SCOPED_TRACE(name);
            const std::string id = name.substr(0, name.find('/'));
            const std::string f = name.substr(name.find('/') + 1);
            const auto s = result.find(id);
            // A package that nobody selected or switched has no entry in the result; the default
            // selection then means newest version and default feature states.
            const ModSelection selection = s == result.end() ? ModSelection{} : s->second;
            const ModPackage *p = find_selected(m.catalog, id, selection);
            ASSERT_NE(p, nullptr);
            const ModFeature *feat = find_feature(*p, f);
            ASSERT_NE(feat, nullptr);
            // For a feature the selection does not mention, the state is its default_enabled,
            // which is how p/a counts as on without a stored entry.
            EXPECT_EQ(stated_feature_state(*feat, selection), on);
        }
        // Names split at the first two slashes: "q/c/mode" gives package q, then "c/mode" gives
        // feature c and option mode.
        for (const auto &[name, value] : r.values) {
            const std::string id = name.substr(0, name.find('/'));
            const std::string rest = name.substr(name.find('/') + 1);
            const std::string f = rest.substr(0, rest.find('/'));
            // Unlike the states above, a value needs an entry in the result: at() throws when the
            // package has none.
            const ModPackage *p = find_selected(m.catalog, id, result.at(id));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(effective_option_value(*p, result.at(id), f, rest.substr(rest.find('/') + 1)), value) << name;
        }
        std::vector<std::string> got_implicit;
        ASSERT_GE(implicit.size(), 1u);
        EXPECT_EQ(implicit[0].package, "kept"); // lists are appended to, never cleared
        // Starts at 1 to pass over the planted entry. An entry for q/b required by p/a reads
        // "q/b<-p/a", the form the rows use.
        for (size_t i = 1; i < implicit.size(); ++i)
            got_implicit.push_back(implicit[i].package + "/" + implicit[i].feature + "<-" +
                                   implicit[i].required_by_package + "/" + implicit[i].required_by_feature);
        EXPECT_EQ(got_implicit, r.implicit);
        EXPECT_EQ(errors, r.errors);
        // Fatal on purpose, because the loop below indexes the row's lists by the diagnostic's
        // position. Each error has one diagnostic with the same text.
        ASSERT_EQ(diagnostics.size(), r.errors.size());
        for (size_t i = 0; i < diagnostics.size(); ++i) {
            EXPECT_EQ(diagnostics[i].message, r.errors[i]);
            EXPECT_EQ(diagnostics[i].resource, r.diagnostic_resources[i]);
        }
        // The stored selections never change; no list given is fine too.
        EXPECT_EQ(m.selections.size(), stored.size());
        for (const auto &[id, s] : stored)
            EXPECT_EQ(m.selections.at(id).features.size(), s.features.size());
        // The three lists are optional outputs: null pointers skip the reporting and the
        // selections come out with the same number of packages.
        const ModSelections again = m.effective_selections(nullptr, nullptr, nullptr);
        EXPECT_EQ(again.size(), result.size());
    }
}

TEST(ModEffectiveSelections, ImplicitStateAndPlanValues)
{
    const fs::path root = modtest::scratch_dir();
    // p/a is on by default and requires q/b; inside q, b in turn needs c with mode at 2. No state
    // is loaded, so the manager's own selections stay empty throughout.
    modtest::put_package(root, "installed", "p", "1.0.0", feature("a", true) + requirement("a", "q", "b"));
    modtest::put_package(root, "installed", "q", "1.0.0",
                         feature("b") + feature("c") + kMode +
                             "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"c\"\n"
                             "requires_option = \"mode\"\nrequires_value = \"2\"\n");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    std::vector<ModResolution::Diagnostic> diagnostics;
    std::vector<std::string> errors;
    std::vector<ModResolution::ImplicitFeature> implicit;
    const ModSelections result = m.effective_selections(&implicit, &diagnostics, &errors);
    // One entry although two features of q were switched on: c follows from q's own constraint and
    // is not listed.
    ASSERT_EQ(implicit.size(), 1u);
    EXPECT_EQ(implicit[0].package, "q");
    EXPECT_EQ(implicit[0].feature, "b");
    EXPECT_EQ(implicit[0].required_by_package, "p");
    EXPECT_EQ(implicit[0].required_by_feature, "a");
    EXPECT_TRUE(m.selections.empty());
    // Takes no result from the caller: the answer follows from the manager's catalog and
    // selections, even though those selections are empty.
    EXPECT_TRUE(m.feature_implicitly_enabled("q", "b"));
    EXPECT_FALSE(m.feature_implicitly_enabled("p", "a")); // on by its default
    EXPECT_FALSE(m.feature_implicitly_enabled("q", "c")); // switched on by a cascade, not by a requirement
    // An id outside the catalog gives false, not a failure.
    EXPECT_FALSE(m.feature_implicitly_enabled("x", "b"));

    // Only the selections are filled in; the option lookup below needs nothing else from the plan.
    ModResolution plan;
    plan.selections = result;
    // The same question gets two answers. With the plan, mode is the 2 the constraint set; without
    // it the stored selections are used, which know nothing of the cascade and give the default 0.
    EXPECT_EQ(m.feature_option_value(plan, "q", "c", "mode"), "2");
    EXPECT_EQ(m.feature_option_value("q", "c", "mode"), "0");
    // An unknown package gives empty text, which a caller can tell from the "0" of a real default.
    EXPECT_EQ(m.feature_option_value(plan, "none", "c", "mode"), "");
}

} // namespace
