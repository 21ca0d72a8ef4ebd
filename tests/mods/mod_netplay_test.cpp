// The mod side of netplay on hand-made match records and plans: the plan syntax and a host's offer
// applied to a package manager, the portable fingerprint and its check, the features kept for a
// player's own view, and the title netplay profile (registration rules, identities, the settings
// fingerprint, its plan, the title's function hooks). Digests and the session id are worked out
// with python3's hashlib and by hand from the rules.
#include "mods/mod_netplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"
#include "runtime/core/machine.h"
#include "tests/mods/mod_runtime_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// The game id handed to the resolver and to the runtime throughout these tests. Fingerprints are
// compared between separate managers, so both sides have to resolve for this same id.
const std::string kGame = "SLUS-00001";

// Builds one feature block of a package manifest. The id doubles as the display name and goes in
// unescaped, so it must not hold a quote. default_enabled is what counts until somebody makes an
// explicit choice for the feature.
std::string feature(const std::string &id, bool on)
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " + (on ? "true" : "false") + "\n";
}

// An integer option bound to feature f by its id. The limits are inclusive: with min 1 and max 4
// the value 4 is taken and 9 is refused. Plans and managers pass the values around as text.
std::string int_option(const std::string &f, const std::string &id, int min, int max, int def)
{
    return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
           "\"\ntype = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
           "\ndefault = " + std::to_string(def) + "\n";
}

// A choice option with the two fixed values narrow and wide. def has to be one of them, because no
// other choice is written below.
std::string choice_option(const std::string &f, const std::string &id, const std::string &def)
{
    return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
           "\"\ntype = \"choice\"\ndefault = \"" + def + "\"\n[[option.choice]]\nvalue = \"narrow\"\nlabel = \"N\"\n"
           "[[option.choice]]\nvalue = \"wide\"\nlabel = \"W\"\n";
}

// Writes one installed package. The manifest format is 10 unless the caller asks for another; beta
// is written with format 1 to get the legacy style.
void put(const std::string &text, const fs::path &root, const std::string &id, const std::string &version,
         int format = 10)
{
    modtest::put_package(root, "installed", id, version, text, format);
}

// alpha (two versions; features hd with options, music), beta (legacy style), gamma (on by default,
// never offered).
ModPackageManager offer_catalog(const fs::path &root)
{
    // Both alpha versions carry this same text, so a test that selects 1.0.0 or 1.1.0 sees the
    // version change and nothing else.
    const std::string alpha =
        feature("hd", false) + feature("music", false) + int_option("hd", "scale", 1, 4, 1) + choice_option("hd", "filter", "narrow");
    put(alpha, root, "alpha", "1.0.0");
    put(alpha, root, "alpha", "1.1.0");
    // There is no feature block here, just an option naming "legacy". In format 1 that is enough
    // for the package to show a feature of that name, and the package is then switched as a whole
    // with set_enabled.
    put(int_option("legacy", "level", 0, 9, 1), root, "beta", "1.0.0", 1);
    put(feature("g", true), root, "gamma", "1.0.0");
    ModPackageManager m(root);
    // These are EXPECT checks because gtest's ASSERT macros return without a value, which a
    // function returning a manager cannot do.
    EXPECT_TRUE(m.scan(nullptr));
    // gtest evaluates the streamed text after a failed check only, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    return m;
}

// One offered package. An empty version leaves the local selection alone and an empty features
// text asks for the whole package; otherwise features reads like "hd=scale~2+filter~wide,music".
struct Entry {
    std::string id, version, features;
};

// Builds the match record a host would send. Without a fingerprint argument the field stays empty,
// which applying an offer to a manager accepts but committing it to the runtime refuses.
PsxLobbyMatchCaps offer(const std::vector<Entry> &entries, const std::string &fingerprint = "")
{
    // Zeroing the record first leaves the entries that are not filled in below as empty strings.
    PsxLobbyMatchCaps caps{};
    caps.matched = 1;
    // snprintf bounded by the field size ends the text with a zero and cuts what does not fit, so
    // the record stays readable whatever a row passes in.
    std::snprintf(caps.offer_fingerprint, sizeof caps.offer_fingerprint, "%s", fingerprint.c_str());
    // The count is the caller's number, while the loop below stops at 12 entries. Callers here
    // pass at most two, so the two agree.
    caps.package_count = int32_t(entries.size());
    for (size_t i = 0; i < entries.size() && i < 12; ++i) {
        std::snprintf(caps.packages[i].id, sizeof caps.packages[i].id, "%s", entries[i].id.c_str());
        std::snprintf(caps.packages[i].version, sizeof caps.packages[i].version, "%s", entries[i].version.c_str());
        std::snprintf(caps.packages[i].features, sizeof caps.packages[i].features, "%s", entries[i].features.c_str());
    }
    return caps;
}

TEST(NetplayPlanSyntax, Tokens)
{
    // The first equals sign ends the name and later ones belong to the rest: "a=b=c" gives "a" and
    // "b=c". Without an equals sign the whole token is the name and the rest is empty.
    struct Row {
        const char *token, *name, *rest;
    } rows[] = {{"hd=scale~2", "hd", "scale~2"}, {"hd", "hd", ""}, {"=x", "", "x"}, {"a=b=c", "a", "b=c"}, {"", "", ""}};
    for (const Row &r : rows) {
        std::string name, rest;
        feat_token_split(r.token, name, rest);
        EXPECT_EQ(name, r.name) << r.token;
        EXPECT_EQ(rest, r.rest) << r.token;
    }
    // An empty text wants each feature asked for. Otherwise the name before the equals sign must
    // match exactly: "hd " with its space and "HD" do not match "hd", since nothing is trimmed and
    // case counts.
    struct Want {
        const char *text, *feature;
        bool want;
    } wants[] = {{"", "hd", true},           {"hd=scale~2+filter~linear,music", "music", true},
                 {"hd=scale~2,music", "hd", true}, {"music", "hd", false},
                 {"hd ,music", "hd", false},  {"HD", "hd", false}};
    for (const Want &w : wants)
        EXPECT_EQ(feat_csv_wants(w.text, w.feature), w.want) << w.text << " / " << w.feature;
}

TEST(NetplayPlanSyntax, OptionLists)
{
    const fs::path root = modtest::scratch_dir();
    // Settings are applied from left to right and a refusal does not undo the earlier ones. In
    // "hd=scale~2++filter~wide" scale becomes 2, the empty setting between the plus signs stops
    // the work, and filter stays narrow. A plus at the very end does not count as an empty
    // setting.
    struct Row {
        const char *name, *features;
        bool ok;
        const char *error;
        const char *scale, *filter; // values afterwards
    } rows[] = {
        {"trailing plus", "hd=scale~2+", true, "", "2", "narrow"},
        {"empty setting after one was set", "hd=scale~2++filter~wide", false,
         "alpha/hd: malformed option in netplay mod plan", "2", "narrow"},
        {"empty option id", "hd=~2", false, "alpha/hd: malformed option in netplay mod plan", "1", "narrow"},
        {"no tilde", "hd=scale", false, "alpha/hd: malformed option in netplay mod plan", "1", "narrow"},
        {"a token without a list, then one with", "hd,hd=scale~2", true, "", "2", "narrow"},
        {"only the first list", "hd=scale~2,hd=scale~3", true, "", "2", "narrow"},
        {"another feature's list", "music=scale~3", true, "", "1", "narrow"},
        {"two settings", "hd=filter~wide+scale~4", true, "", "4", "wide"},
        {"a value the manager refuses", "hd=scale~9", false, "invalid feature option value", "1", "narrow"},
        {"an option it does not know", "hd=zoom~1", false, "unknown feature option", "1", "narrow"},
        {"nothing", "", true, "", "1", "narrow"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a directory and a manager of its own, so the values checked below start
        // from the defaults 1 and narrow and not from what an earlier row set.
        ModPackageManager m = offer_catalog(root / r.name);
        std::string error;
        EXPECT_EQ(feat_csv_apply_options(m, "alpha", "hd", r.features, &error), r.ok);
        // Malformed text is reported with the package and feature in front, whereas a value or
        // option the manager refuses comes back in the manager's own words.
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(m.feature_option_value("alpha", "hd", "scale"), r.scale);
        EXPECT_EQ(m.feature_option_value("alpha", "hd", "filter"), r.filter);
    }
}

TEST(NetplayOffer, AppliesVersionsFeaturesAndOptions)
{
    const fs::path root = modtest::scratch_dir();
    ModPackageManager m = offer_catalog(root);
    std::string error;
    // music is off by default. It is switched on here so that finding it off later proves that the
    // offer cleared the player's choice.
    ASSERT_TRUE(m.set_feature_enabled("alpha", "music", true, &error));
    // The offer differs from the local state in each respect: 1.0.0 against the selected 1.1.0, hd
    // with two settings against hd off, and beta on against beta off.
    const PsxLobbyMatchCaps caps = offer({{"alpha", "1.0.0", "hd=scale~2+filter~wide"}, {"beta", "", ""}});
    ASSERT_TRUE(mod_netplay_apply_offer(m, caps, &error)) << error;
    EXPECT_EQ(m.selected_package("alpha")->version, "1.0.0") << "the offered version";
    EXPECT_TRUE(m.feature_enabled("alpha", "hd"));
    EXPECT_FALSE(m.feature_enabled("alpha", "music")) << "not in the offer's features";
    EXPECT_EQ(m.feature_option_value("alpha", "hd", "scale"), "2");
    EXPECT_EQ(m.feature_option_value("alpha", "hd", "filter"), "wide");
    EXPECT_TRUE(m.feature_enabled("beta", "legacy")) << "a legacy-style package as a whole";
    EXPECT_EQ(m.selected_package("beta")->version, "1.0.0") << "an empty version keeps the local one";
    EXPECT_FALSE(m.feature_enabled("gamma", "g")) << "installed but not offered";

    // An empty features text wants every feature and sets no option.
    ModPackageManager all = offer_catalog(root);
    // With neither version nor features named, alpha keeps 1.1.0, hd and music both come on, and
    // scale stays at its default of 1.
    ASSERT_TRUE(mod_netplay_apply_offer(all, offer({{"alpha", "", ""}}), &error)) << error;
    EXPECT_TRUE(all.feature_enabled("alpha", "hd"));
    EXPECT_TRUE(all.feature_enabled("alpha", "music"));
    EXPECT_EQ(all.feature_option_value("alpha", "hd", "scale"), "1");
    EXPECT_EQ(all.selected_package("alpha")->version, "1.1.0");
}

TEST(NetplayOffer, Refusals)
{
    const fs::path root = modtest::scratch_dir();
    // The comma cases are not symmetric. ",music" starts with an empty token, which is looked up
    // as a feature with no name and so leaves the error ending in a space, while nothing is read
    // after the comma of "music,".
    struct Row {
        const char *name;
        std::vector<Entry> entries;
        bool ok;
        std::string error;
    } rows[] = {
        {"a leading comma", {{"alpha", "", ",music"}}, false, "alpha: unknown netplay feature "},
        {"a trailing comma", {{"alpha", "", "music,"}}, true, ""},
        {"an unknown feature", {{"alpha", "", "hd,sfx"}}, false, "alpha: unknown netplay feature sfx"},
        {"a package not installed", {{"delta", "", ""}}, false, "delta is not installed"},
        {"a version not installed", {{"alpha", "9.9.9", ""}}, false, ""},
        {"a malformed option", {{"alpha", "", "hd=scale"}}, false, "alpha/hd: malformed option in netplay mod plan"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ModPackageManager m = offer_catalog(root);
        std::string error;
        EXPECT_EQ(mod_netplay_apply_offer(m, offer(r.entries), &error), r.ok);
        // The error column of this row is empty because the text is not compared here; the row
        // asks just that a refusal says something.
        if (std::string(r.name) == "a version not installed")
            EXPECT_FALSE(error.empty());
        else
            EXPECT_EQ(error, r.error);
    }
    ModPackageManager m = offer_catalog(root);
    std::string error;
    // Applied once more to look at the result: "music," enables music and nothing else. The
    // trailing comma is not mistaken for the empty text that would also bring in hd.
    ASSERT_TRUE(mod_netplay_apply_offer(m, offer({{"alpha", "", "music,"}}), &error));
    EXPECT_TRUE(m.feature_enabled("alpha", "music"));
    EXPECT_FALSE(m.feature_enabled("alpha", "hd"));

    // A peer's record is read within its arrays and its first 12 entries only.
    PsxLobbyMatchCaps caps = offer({});
    // The count is far beyond the entries the record can hold, so a reader that trusted it would
    // run off the packages array.
    caps.package_count = 1000;
    for (PsxLobbyMatchPackage &p : caps.packages) {
        // This leaves no terminating zero in either field. A reader has to stop at the end of the
        // array; the message expected below holds 96 letters, the most that is taken from the id.
        std::memset(p.id, 'a', sizeof p.id);
        std::memset(p.features, 'f', sizeof p.features);
    }
    EXPECT_FALSE(mod_netplay_apply_offer(m, caps, &error));
    EXPECT_EQ(error, std::string(96, 'a') + " is not installed");
}

TEST(NetplayFingerprint, PortableAndChecked)
{
    const fs::path root = modtest::scratch_dir();
    // The plugin id used in the manifest below is registered with an activation that does nothing,
    // since resolving and fingerprinting are tested here and not activation.
    ASSERT_TRUE(mod_register_activation_plugin("netplay.test", [] {}));
    put(feature("f", true) + "[[plugin]]\nfeature = \"f\"\nid = \"netplay.test\"\n", root, "p", "1.0.0");
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    const std::string exe(64, 'e');
    const std::string portable = mod_netplay_portable_fingerprint(m, kGame, exe);
    EXPECT_EQ(portable.size(), 64u);
    // The portable fingerprint is the one of a plan resolved with an empty disc digest. Any digest
    // given there changes the result, so two machines can compare their plans only when both leave
    // it out.
    EXPECT_EQ(portable, m.resolve(kGame, exe, "", false).fingerprint) << "resolved without a disc digest";
    EXPECT_NE(portable, m.resolve(kGame, exe, std::string(64, 'd'), false).fingerprint)
        << "a disc digest would enter it";

    // A resource without verified media leaves no portable fingerprint; verified media do not.
    const fs::path media = root / "media.bin";
    modtest::write_file(media, "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // sha256("abc")
    const std::string res = "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\n";
    // q and v differ in one thing: v states the size and SHA-256 of its resource and q states
    // neither. Both are pointed at the same file below.
    put(feature("f", true) + res, root, "q", "1.0.0");
    put(feature("f", true) + res + "size = 3\nsha256 = \"" + abc + "\"\n", root, "v", "1.0.0");
    ModPackageManager both(root);
    ASSERT_TRUE(both.scan(nullptr));
    std::string error;
    ASSERT_TRUE(both.set_feature_resource_path("q", "f", "r", media, &error)) << error;
    ASSERT_TRUE(both.set_feature_resource_path("v", "f", "r", media, &error)) << error;
    // The plan resolves well on this machine even with q's unverified file. A good local plan and
    // a portable fingerprint are therefore separate questions, and the next check finds no
    // fingerprint.
    ASSERT_TRUE(both.resolve(kGame, exe, "", false).ok);
    EXPECT_EQ(mod_netplay_portable_fingerprint(both, kGame, exe), "");
    // With q's feature off its resource no longer counts, and v's verified one does not stand in
    // the way.
    ASSERT_TRUE(both.set_feature_enabled("q", "f", false, &error));
    EXPECT_EQ(mod_netplay_portable_fingerprint(both, kGame, exe).size(), 64u);
    // A plan that fails has none.
    modtest::write_file(media, "abd");
    // The file now holds "abd", still 3 bytes long, so it is v's SHA-256 that no longer fits and
    // not its size. q is switched off and plays no part in this failure.
    ASSERT_FALSE(both.resolve(kGame, exe, "", false).ok);
    EXPECT_EQ(mod_netplay_portable_fingerprint(both, kGame, exe), "");

    // The first 16 digits differ from the 48 that follow, so the expected message shows exactly
    // how much of each fingerprint is quoted.
    const std::string host = "0123456789abcdef" + std::string(48, '1'), here = "fedcba9876543210" + std::string(48, '2');
    // An empty session fingerprint means there is nothing to compare, and the check passes. An
    // empty local one against a host's is a refusal, with no digits quoted because one side has
    // none.
    struct Row {
        std::string session, local;
        bool ok;
        std::string error;
    } rows[] = {
        {"", here, true, ""},
        {host, host, true, ""},
        {host, here, false,
         "this machine resolves the session's mods differently from the host (host 0123456789abcdef, here "
         "fedcba9876543210)"},
        {host, "", false, "this machine resolves the session's mods differently from the host"},
    };
    for (const Row &r : rows) {
        error.clear();
        EXPECT_EQ(mod_netplay_check_plan_fp(r.session, r.local, &error), r.ok) << r.error;
        EXPECT_EQ(error, r.error);
    }
    // The plugin registry is shared by the whole process, so what this test registered must not
    // reach the tests after it.
    mod_clear_plugins_for_tests();
}

// Makes a plugin of a plan from its owner and its three netplay roles. With all three flags false
// it is an ordinary plugin, one that may take part in the simulation; the id is the same for each
// and plays no part in these checks.
ModResolution::Plugin plugin(const std::string &pkg, const std::string &feat, bool view, bool input, bool host)
{
    ModResolution::Plugin p;
    p.id = "x";
    p.package = pkg;
    p.feature = feat;
    p.netplay_local_view = view;
    p.netplay_input = input;
    p.netplay_host_output = host;
    return p;
}

TEST(NetplayOwnView, FeaturesKept)
{
    ModResolution plan;
    plan.ok = true;
    // A feature is kept when each of its plugins has a netplay role and nothing else it brings
    // touches the game. a/mixed falls because its second plugin has no role, b/writes for its
    // write, b/overlays for its overlay and c/any for a derived disc. a/roles and d/input remain,
    // and a/roles is listed once although it has two plugins.
    plan.plugins = {plugin("a", "mixed", false, true, false),  plugin("a", "mixed", false, false, false),
                    plugin("a", "roles", true, false, false),  plugin("a", "roles", false, false, true),
                    plugin("b", "writes", true, false, false), plugin("b", "overlays", false, true, false),
                    plugin("c", "any", true, false, false),    plugin("d", "input", false, true, false)};
    ModResolution::Write w;
    w.package = "b";
    w.feature = "writes";
    plan.writes.push_back(w);
    ModResolution::Overlay o;
    o.package = "b";
    o.feature = "overlays";
    plan.overlays.push_back(o);
    ModResolution::Write lone;
    lone.package = "e";
    lone.feature = "plain"; // no plugin: never listed
    plan.writes.push_back(lone);
    // A derived disc is recorded here with its package alone, so it rules out package c's feature
    // without naming it.
    ModResolution::DerivedDisc d;
    d.package = "c";
    plan.derived_discs.push_back(d);
    EXPECT_EQ(mod_runtime_netplay_view_features(plan), (std::vector<std::string>{"a/roles", "d/input"}));
    EXPECT_TRUE(mod_netplay_view_plan_active(plan, true));
    // The plan is the same as in the line above. The second argument decides: a plan counts as a
    // player's own view only while that flag is set.
    EXPECT_FALSE(mod_netplay_view_plan_active(plan, false));
    EXPECT_TRUE(mod_netplay_input_plan_active(plan, true));
    // The new list has a view plugin and a host output plugin but none for input, so the input
    // question turns to no while the view question stays yes.
    plan.plugins = {plugin("a", "roles", true, false, false), plugin("a", "roles", false, false, true)};
    EXPECT_FALSE(mod_netplay_input_plan_active(plan, true)) << "no input plugin left";
    EXPECT_TRUE(mod_netplay_view_plan_active(plan, true));
    ModResolution empty;
    empty.ok = true;
    EXPECT_FALSE(mod_netplay_view_plan_active(empty, true)) << "no plugin";
    EXPECT_TRUE(mod_runtime_netplay_view_features(empty).empty());
}

TEST(NetplayOwnView, Selections)
{
    const fs::path root = modtest::scratch_dir();
    ModPackageManager m = offer_catalog(root);
    std::string error;
    ASSERT_TRUE(m.set_enabled("beta", true, &error));
    ASSERT_TRUE(m.set_feature_enabled("alpha", "hd", true, &error));
    // Every feature of a new-style package that is not in the list is switched off explicitly.
    // Leaving it out would not be enough, because a feature such as gamma/g is on by default.
    const ModSelections s = mod_netplay_view_selections(m, {"alpha/hd", "gamma/g"});
    EXPECT_TRUE(s.at("alpha").features.at("hd").enabled) << "kept as selected";
    EXPECT_TRUE(s.at("alpha").features.at("music").is_explicit);
    EXPECT_FALSE(s.at("alpha").features.at("music").enabled);
    EXPECT_FALSE(s.at("gamma").features.at("g").is_explicit) << "kept at its default";
    EXPECT_TRUE(s.at("beta").enabled) << "a legacy-style package keeps its switch";
    // beta is not in the list either, but its package switch is left on and no feature entry is
    // invented for it.
    EXPECT_EQ(s.at("beta").features.count("legacy"), 0u);
    EXPECT_TRUE(m.feature_enabled("alpha", "hd")) << "the player's selections are untouched";
    // The switched-off music entry exists in the returned selections alone, so the manager still
    // has no choice recorded for it.
    EXPECT_EQ(m.selections.at("alpha").features.count("music"), 0u);
}

// A fixed value, so a test can tell that the digest it reads came from the profile's callback.
// Before the profile is active the answer is 0 instead.
uint32_t title_digest() { return 0xC0FFEE11u; }

// The values are positional and follow the struct's field order. The sixth is the aspect mask: 3
// is binary 011, which allows aspects 0 and 1 and refuses 2. The last four name the settings
// package, its feature, and the option and value that call for the renderer plugin "title.wide".
PSXModNetplayProfile title_profile()
{
    return PSXModNetplayProfile{"title.sim", "1.2.3", 1, 0, 1, 3, "title.wide", title_digest, 1,
                                "title.settings", "netplay", "view", "wide"};
}

// The registered profile, its aspect and its identities live in global state. Clearing before each
// test gives a start without a profile, and clearing afterwards, together with the plugin
// registry, keeps one test's registrations from the next.
class NetplayProfile : public testing::Test {
  protected:
    void SetUp() override { psx_mod_netplay_clear_for_tests(); }
    void TearDown() override
    {
        psx_mod_netplay_clear_for_tests();
        mod_clear_plugins_for_tests();
    }
};

TEST_F(NetplayProfile, RegistrationRules)
{
    // The rows below keep pointers into these two strings, so the strings must outlive the table.
    const std::string v63(63, 'v'), v64(64, 'v');
    // Bit n of the mask allows aspect n, and registering selects the lowest one allowed: 6 is
    // binary 110 and starts at 1, 4 is binary 100 and starts at 2. 8 would allow an aspect beyond
    // the three that exist and is refused. For the renderer plugin a null pointer means there is
    // none, while an empty name is an error.
    struct Row {
        const char *name;
        PSXModNetplayProfile p;
        int ok;
        int aspect;
    } rows[] = {
        {"63-character version", {"s", v63.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 1, 0},
        {"64-character version", {"s", v64.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 0, 0},
        {"no simulation plugin", {"", "1", 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 0, 0},
        {"mask 8", {"s", "1", 0, 0, 0, 8, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 0, 0},
        {"mask 6", {"s", "1", 0, 0, 0, 6, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 1, 1},
        {"mask 4", {"s", "1", 0, 0, 0, 4, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 1, 2},
        {"settings package without feature", {"s", "1", 0, 0, 0, 0, nullptr, nullptr, 0, "p", nullptr, nullptr, nullptr}, 0, 0},
        {"renderer option without plugin", {"s", "1", 0, 0, 0, 0, nullptr, nullptr, 0, "p", "f", "o", "v"}, 0, 0},
        {"empty renderer plugin", {"s", "1", 0, 0, 0, 0, "", nullptr, 0, nullptr, nullptr, nullptr, nullptr}, 0, 0},
        {"whole", title_profile(), 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A second record is refused while another is registered, so each row needs an empty slot
        // to be judged on its own fields.
        psx_mod_netplay_clear_for_tests();
        EXPECT_EQ(psx_mod_register_netplay_profile(&r.p), r.ok);
        EXPECT_EQ(psx_mod_netplay_aspect(), r.aspect);
    }
    psx_mod_netplay_clear_for_tests();
    // a and b have equal contents but different addresses. Registering a twice succeeds and b is
    // refused, so it is the address that tells whether a record is the same one.
    const PSXModNetplayProfile a = title_profile(), b = title_profile();
    EXPECT_EQ(psx_mod_register_netplay_profile(&a), 1);
    EXPECT_EQ(psx_mod_register_netplay_profile(&a), 1) << "the same record again";
    EXPECT_EQ(psx_mod_register_netplay_profile(&b), 0) << "another record";

    // A mask of 0 refuses every aspect.
    psx_mod_netplay_clear_for_tests();
    const PSXModNetplayProfile none = {"s", "1", 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(psx_mod_register_netplay_profile(&none), 1);
    // A mask of 0 is valid at registration. It leaves the aspect at 0, yet even choosing aspect 0
    // is refused because its bit is not set.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(psx_mod_netplay_set_aspect(i), 0);
    EXPECT_EQ(psx_mod_netplay_aspect_fixed(), 0);
}

TEST_F(NetplayProfile, Queries)
{
    // Without a profile.
    EXPECT_EQ(psx_mod_netplay_rollback_supported(), 1);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1);
    // Without a profile the queries change nothing: the session id comes back as it went in, the
    // caller's default version is used, and rollback, savestates and the renderer are allowed.
    EXPECT_EQ(psx_mod_netplay_session_id(0x1000), 0x1000u);
    EXPECT_STREQ(psx_mod_netplay_version("dflt"), "dflt");
    EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 1);
    psx_mod_netplay_set_active(1);
    EXPECT_EQ(psx_mod_netplay_is_active(), 0) << "no profile, never active";
    // Room for the 64 hexadecimal digits of a SHA-256 and the terminating zero.
    char out[65];
    const std::string upper = std::string("ABCDEF0123456789") + std::string(48, 'A');
    // Without a profile the identity is the plan fingerprint itself in lower case. It must be
    // exactly 64 hexadecimal digits; a null pointer is accepted and gives an empty identity.
    ASSERT_EQ(psx_mod_netplay_content_identity(upper.c_str(), out), 1);
    EXPECT_EQ(std::string(out), "abcdef0123456789" + std::string(48, 'a'));
    EXPECT_EQ(psx_mod_netplay_content_identity(upper.substr(1).c_str(), out), 0) << "63 digits";
    EXPECT_EQ(psx_mod_netplay_content_identity((upper.substr(1) + "g").c_str(), out), 0) << "not hexadecimal";
    ASSERT_EQ(psx_mod_netplay_content_identity(nullptr, out), 1);
    EXPECT_EQ(std::string(out), "");
    // Clearing the options identity is allowed without a profile, but setting a real one needs a
    // profile that declares a settings package.
    EXPECT_EQ(psx_mod_netplay_set_options_identity(""), 1);
    EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'a').c_str()), 0) << "no settings package";

    const PSXModNetplayProfile p = title_profile();
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    EXPECT_EQ(psx_mod_netplay_rollback_supported(), 1);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1) << "until a session makes it active";
    EXPECT_EQ(psx_mod_netplay_has_state_digest(), 0);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
    // Registering alone restricts nothing. From here on the profile is in force: savestates are
    // refused, its digest can be read, and renderer 0 is turned down.
    psx_mod_netplay_set_active(1);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 0);
    EXPECT_EQ(psx_mod_netplay_has_state_digest(), 1);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 0xC0FFEE11u);
    EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 0) << "texture banks need OpenGL";
    EXPECT_EQ(psx_mod_netplay_renderer_allowed(1), 1);
    EXPECT_EQ(psx_mod_netplay_requires_texture_banks(), 1);
    EXPECT_EQ(psx_mod_netplay_aspect_fixed(), 1);
    // FNV-1a of "1.2.3" is 0x18BC32AF; the aspect enters once more because the mask is not 0.
    EXPECT_EQ(psx_mod_netplay_session_id(0x1000), 0x9F43D97Du);
    ASSERT_EQ(psx_mod_netplay_set_aspect(1), 1);
    // The two ids differ by exactly the FNV prime: 0x9F43D97D - 0x01000193 = 0x9E43D7EA. Going
    // from aspect 0 to 1 flips the lowest bit before the last multiplication, and the odd value
    // there drops by one. Players with different aspects therefore get different sessions.
    EXPECT_EQ(psx_mod_netplay_session_id(0x1000), 0x9E43D7EAu);
    // A refused aspect leaves the one chosen before, so the aspect read next is still 1 and the
    // identity below is taken with 1.
    EXPECT_EQ(psx_mod_netplay_set_aspect(2), 0) << "not in the mask";
    EXPECT_EQ(psx_mod_netplay_aspect(), 1);

    // The content identity: the profile's SHA-256 over the plan fingerprint (hashlib).
    const std::string fp = std::string("ABCDEF0123456789ABCDEF0123456789") + "ABCDEF0123456789ABCDEF0123456789";
    ASSERT_EQ(psx_mod_netplay_content_identity(fp.c_str(), out), 1);
    EXPECT_EQ(std::string(out), "fe2d981ded4b6b15c6d6354c7caf3536ceb7f2f4d908d847365da28c86b994f3");
    // Clearing brings the aspect back to 0. The same fingerprint then gives another digest, which
    // shows that the aspect is part of the content identity.
    psx_mod_netplay_clear_for_tests();
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    ASSERT_EQ(psx_mod_netplay_content_identity(fp.c_str(), out), 1);
    EXPECT_EQ(std::string(out), "64b5a3d77b443d7f2cc5472d67e737c37a36c3864b6b253ca92cb9e69ddb23e4") << "aspect 0";
    // The mix of upper and lower case shows that the stored identity is lower case throughout, so
    // comparing it as text does not depend on how it was written.
    const std::string id = std::string(32, 'A') + std::string(32, 'b');
    EXPECT_EQ(psx_mod_netplay_set_options_identity(id.c_str()), 1);
    EXPECT_EQ(std::string(psx_mod_netplay_options_identity()), std::string(32, 'a') + std::string(32, 'b'));
    EXPECT_EQ(psx_mod_netplay_set_options_identity((id.substr(1) + "z").c_str()), 0);
    EXPECT_EQ(psx_mod_netplay_set_options_identity(nullptr), 0);
    EXPECT_EQ(std::string(psx_mod_netplay_options_identity()), std::string(32, 'a') + std::string(32, 'b'))
        << "a refusal keeps the old value";
}

// The settings package of title_profile. The stored choices, rate 3 and view wide, both differ
// from the defaults, rate 5 and view narrow, so a fingerprint tells which of the two sets it was
// made from. The feature itself stays off.
ModPackageManager settings_catalog(const fs::path &root)
{
    put(feature("netplay", false) + int_option("netplay", "rate", 1, 9, 5) + choice_option("netplay", "view", "narrow"),
        root, "title.settings", "1.0.0");
    ModPackageManager m(root);
    EXPECT_TRUE(m.scan(nullptr));
    EXPECT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    std::string error;
    EXPECT_TRUE(m.set_feature_option("title.settings", "netplay", "rate", "3", &error)) << error;
    EXPECT_TRUE(m.set_feature_option("title.settings", "netplay", "view", "wide", &error)) << error;
    return m;
}

TEST_F(NetplayProfile, SettingsFingerprint)
{
    const PSXModNetplayProfile p = title_profile();
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    const fs::path root = modtest::scratch_dir();
    const ModPackageManager m = settings_catalog(root);
    ModResolution plan;
    std::string fp, error;
    // No offer: the local player's values (sha256 of the settings text, hashlib).
    ASSERT_TRUE(prepare_profile_settings(p, nullptr, &m, plan, fp, &error)) << error;
    EXPECT_EQ(fp, "c09b4be0d760056d1fbd9d84810aaf6e0bbf2c93b6f657bcf2780ff5de5da864");
    const ModFeatureSelection &fs = plan.selections.at("title.settings").features.at("netplay");
    EXPECT_TRUE(fs.enabled && fs.is_explicit);
    EXPECT_EQ(fs.values, (std::map<std::string, std::string>{{"rate", "3"}, {"view", "wide"}}));
    EXPECT_FALSE(m.feature_enabled("title.settings", "netplay")) << "the player's selections are untouched";
    // An offer: the defaults overlaid with the offered values, whatever the player chose.
    const PsxLobbyMatchCaps caps = offer({{"title.settings", "1.0.0", "netplay=rate~7"}});
    // The offer names rate alone, so the settings are rate 7 from the offer and view narrow from
    // the default. The player's 3 and wide are left out, which is what lets two machines with
    // different local choices reach the same digest.
    ASSERT_TRUE(mod_netplay_settings_fingerprint(&m, caps, fp, &error)) << error;
    EXPECT_EQ(fp, "351bf0efbf5bfacc070b183beee1071e07636fc3632eacc04dbafc8b8cca3ab8");

    // The offer must hold exactly one package, in the declared version and with the declared
    // feature and no other. Two packages and none at all give the same error, and rate 10 fails
    // because the option ends at 9.
    struct Row {
        const char *name;
        PsxLobbyMatchCaps caps;
        std::string error;
    } rows[] = {
        {"two packages", offer({{"title.settings", "1.0.0", ""}, {"alpha", "1.0.0", ""}}),
         "Title netplay settings offer is missing"},
        {"another package", offer({{"alpha", "1.0.0", "netplay"}}),
         "Title netplay profile accepts only its declared settings package"},
        {"another version", offer({{"title.settings", "1.0.1", "netplay"}}),
         "Title netplay profile accepts only its declared settings package"},
        {"two features", offer({{"title.settings", "1.0.0", "netplay,other"}}),
         "Title netplay profile accepts only its declared settings feature"},
        {"a value out of range", offer({{"title.settings", "1.0.0", "netplay=rate~10"}}), "invalid feature option value"},
        {"no offer", PsxLobbyMatchCaps{}, "Title netplay settings offer is missing"},
    };
    for (const Row &r : rows) {
        error.clear();
        EXPECT_FALSE(mod_netplay_settings_fingerprint(&m, r.caps, fp, &error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
    EXPECT_FALSE(prepare_profile_settings(p, nullptr, nullptr, plan, fp, &error));
    EXPECT_EQ(error, "Title netplay settings catalog is not initialized");
    // This manager was never scanned and its directory does not exist, so the settings feature
    // cannot be found. That is a different error from having no manager at all.
    const ModPackageManager bare(root / "none");
    EXPECT_FALSE(prepare_profile_settings(p, nullptr, &bare, plan, fp, &error));
    EXPECT_EQ(error, "Title netplay settings feature is not installed");
}

TEST_F(NetplayProfile, Plan)
{
    const PSXModNetplayProfile p = title_profile();
    ModResolution plan;
    std::string error;
    // Success without a profile does not mean that a plan was made. The plan is untouched and its
    // ok flag still false, so a caller has to look at both.
    ASSERT_TRUE(mod_netplay_profile_plan(nullptr, nullptr, plan, &error)) << "no profile: nothing to do";
    EXPECT_FALSE(plan.ok);
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    const fs::path root = modtest::scratch_dir();
    const ModPackageManager m = settings_catalog(root);
    // The simulation plugin is looked for before the renderer plugin, so the two missing
    // registrations are reported one after the other as the test supplies them.
    EXPECT_FALSE(mod_netplay_profile_plan(&m, nullptr, plan, &error));
    EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
    ASSERT_TRUE(mod_register_activation_plugin("title.sim", [] {}));
    // The local view value "wide" calls for the renderer plugin, which is not registered yet.
    EXPECT_FALSE(mod_netplay_profile_plan(&m, nullptr, plan, &error));
    EXPECT_EQ(error, "Title netplay renderer plugin is not registered");
    ASSERT_TRUE(mod_register_activation_plugin("title.wide", [] {}));
    ASSERT_TRUE(mod_netplay_profile_plan(&m, nullptr, plan, &error)) << error;
    EXPECT_TRUE(plan.ok);
    // Making the plan also stores the settings fingerprint as the profile's options identity. This
    // is the digest of rate 3 and view wide, the local values, since there is no offer.
    EXPECT_EQ(std::string(psx_mod_netplay_options_identity()),
              "c09b4be0d760056d1fbd9d84810aaf6e0bbf2c93b6f657bcf2780ff5de5da864");
    EXPECT_EQ(plan.fingerprint, "b7b6abfb7632352841df843ed8a5d737d14e503cc8564beea577d5199bba8bd6")
        << "the content identity of an empty plan fingerprint";
    ASSERT_EQ(plan.plugins.size(), 2u);
    // The simulation plugin is filed under the settings feature. The renderer plugin belongs to no
    // package, so its text below ends in a bare slash.
    EXPECT_EQ(plan.plugins[0].id + ":" + plan.plugins[0].package + "/" + plan.plugins[0].feature,
              "title.sim:title.settings/netplay");
    EXPECT_EQ(plan.plugins[1].id + ":" + plan.plugins[1].package + "/" + plan.plugins[1].feature, "title.wide:/");
    EXPECT_TRUE(plan.writes.empty() && plan.overlays.empty() && plan.derived_discs.empty());

    // An offer must carry the host's settings fingerprint.
    PsxLobbyMatchCaps caps = offer({{"title.settings", "1.0.0", "netplay=rate~7"}}, std::string(64, '0'));
    // The offered settings are valid in themselves; it is the fingerprint of 64 zeros that differs
    // from the one worked out here.
    EXPECT_FALSE(mod_netplay_profile_plan(&m, &caps, plan, &error));
    EXPECT_EQ(error, "Title netplay settings fingerprint does not match the host offer");
    caps = offer({{"title.settings", "1.0.0", "netplay=rate~7"}},
                 "351bf0efbf5bfacc070b183beee1071e07636fc3632eacc04dbafc8b8cca3ab8");
    ASSERT_TRUE(mod_netplay_profile_plan(&m, &caps, plan, &error)) << error;
    // The local view is still wide and would bring in title.wide, as it did above. Under an offer
    // the host's values count, with view at its default of narrow, so the simulation plugin is
    // left alone in the plan.
    ASSERT_EQ(plan.plugins.size(), 1u) << "the offer's view is narrow and the aspect 4:3: no renderer";

    // A profile without settings takes no package offer.
    psx_mod_netplay_clear_for_tests();
    const PSXModNetplayProfile bare = {"title.sim", "9", 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(psx_mod_register_netplay_profile(&bare), 1);
    // caps is the offer that was just accepted. It is refused now because this profile declares no
    // settings package for it to belong to.
    EXPECT_FALSE(mod_netplay_profile_plan(&m, &caps, plan, &error));
    EXPECT_EQ(error, "Title netplay profile does not accept package mod plans");
    ASSERT_TRUE(mod_netplay_profile_plan(&m, nullptr, plan, &error)) << error;
    EXPECT_EQ(plan.fingerprint, "9") << "the version without settings";
}

// entry_a adds 1 and entry_b adds 100, so the total tells which of them ran: 1 is entry_a once,
// and 101 would be both.
int g_calls = 0;
void entry_a(CPUState *, uint32_t) { g_calls += 1; }
void entry_b(CPUState *, uint32_t) { g_calls += 100; }
// A filter that returns nonzero ends the guest function before its body runs; zero lets it go on
// to the next hook.
int filter_stop(CPUState *, uint32_t) { return 1; }
int filter_pass(CPUState *, uint32_t) { return 0; }

TEST_F(NetplayProfile, TitleFunctionHooks)
{
    // A hook needs both a callback and an address other than 0; these two calls each lack one of
    // them.
    EXPECT_EQ(psx_game_register_netplay_function_entry(0x80010000u, nullptr), 0);
    EXPECT_EQ(psx_game_register_netplay_function_filter(0, filter_stop), 0);
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x80010000u, entry_a), 1);
    // 0x00010000, 0x80010000 and 0xA0010000 are the same MIPS memory seen through different
    // segments. Hooks are matched without the segment, so this repeats the registration above: it
    // succeeds and the count stays at 1.
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x00010000u, entry_a), 1) << "the same hook again";
    EXPECT_EQ(game_netplay_hook_count(), 1u);
    ASSERT_EQ(psx_game_register_netplay_function_filter(0xA0010000u, filter_pass), 1);
    ASSERT_EQ(psx_game_register_netplay_function_filter(0x80010000u, filter_stop), 1);
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x80010000u, entry_b), 1);
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x80020000u, entry_b), 1);
    // Four hooks sit at the first address, entry_a, the two filters and entry_b, and one at
    // 0x80020000. entry_b at a second address counts as another hook.
    EXPECT_EQ(game_netplay_hook_count(), 5u);
    CPUState cpu{};
    cpu.pc = 0x80010000u;
    // Register 31 holds the return address in the MIPS calling convention. A filter that stops the
    // function returns by copying it to pc, so it is given a value unlike the entry address.
    cpu.gpr[31] = 0x80012345u;
    // Offline the hooks run only under the probe switch, which is read once.
    unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    EXPECT_EQ(game_netplay_function_entry(&cpu, 0x80010000u), 0);
    EXPECT_EQ(g_calls, 0);
    // The switch was read as unset by the call above and that answer is kept. Clearing makes the
    // next call read it again; setting the variable alone would change nothing.
    psx_mod_netplay_clear_for_tests();
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x80010000u, entry_a), 1);
    ASSERT_EQ(psx_game_register_netplay_function_filter(0x80010000u, filter_pass), 1);
    ASSERT_EQ(psx_game_register_netplay_function_filter(0x80010000u, filter_stop), 1);
    ASSERT_EQ(psx_game_register_netplay_function_entry(0x80010000u, entry_b), 1);
    setenv("PSX_GAME_FILTER_OFFLINE_PROBE", "1", 1);
    // The entry ran, the passing filter did not stop it, the stopping one returned at once and the
    // entry registered after it was not called.
    EXPECT_EQ(game_netplay_function_entry(&cpu, 0xA0010000u), 1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(cpu.pc, 0x80012345u);
    EXPECT_EQ(game_netplay_function_entry(&cpu, 0x80030000u), 0) << "no hook there";
    unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
}

TEST(NetplaySession, PlanFingerprintAndNegotiation)
{
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    // The setter takes any text and does not require 64 digits; whoever calls it must have checked
    // the fingerprint.
    mod_runtime_set_session_plan_fp("not checked");
    EXPECT_EQ(mod_runtime_session_plan_fp(), "not checked");
    mod_runtime_set_session_plan_fp("");
    EXPECT_FALSE(mod_runtime_netplay_content_negotiation());
    mod_runtime_set_netplay_content_negotiation(true);
    EXPECT_TRUE(mod_runtime_netplay_content_negotiation());
    // Both values are global to the process. They are put back to empty and false, which is how
    // this test expects to find them.
    mod_runtime_set_netplay_content_negotiation(false);
}

// ---- The netplay commits of the runtime, on hand-made match records ----

// A runtime over the offer catalog, a package "delta" whose feature "view" only draws for this
// player and whose "ram" also writes guest memory, and a package "eps" (off) with a resource whose
// media is not verified; a disc and a program file of their own.
struct NetplayRuntime {
    fs::path dir, root, disc, exe;
    std::string exe_sha;

    // The packages have to be on disk and the plugins registered before the runtime is
    // initialised, because it reads the catalog from root. The player's choices come last, as they
    // are made on the runtime's own manager.
    explicit NetplayRuntime(const fs::path &where) : dir(where)
    {
        root = dir / "mods";
        // Called for the packages it writes; the manager it returns is dropped and the runtime
        // makes its own.
        offer_catalog(root);
        mod_register_activation_plugin("netplay.view", [] {});
        mod_register_activation_plugin("netplay.ram", [] {});
        // Both plugins claim to be local view, but ram also has a patch. Its address 2147549184 is
        // 0x80010000, the load address given to the runtime below. The claim alone must not be
        // enough to keep ram in a player's own view.
        put(feature("view", true) + feature("ram", true) +
                "[[plugin]]\nfeature = \"view\"\nid = \"netplay.view\"\nnetplay = \"local_view\"\n"
                "[[plugin]]\nfeature = \"ram\"\nid = \"netplay.ram\"\nnetplay = \"local_view\"\n"
                "[[patch]]\nfeature = \"ram\"\ntarget = \"main_exe\"\naddress = 2147549184\nexpected = \"00\"\nreplace = \"01\"\n",
            root, "delta", "1.0.0");
        put(feature("f", false) + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\n", root,
            "eps", "1.0.0");
        disc = dir / "disc.bin";
        exe = dir / "game.exe";
        modtest::write_file(disc, modtest::noise(4096, 3));
        modtest::write_file(exe, modtest::noise(2048, 4));
        exe_sha = modtest::tool_sha256(exe);
        std::string err;
        EXPECT_TRUE(mod_runtime_initialize(root, kGame, 0x80010000u, exe, err)) << err;
        // The player's choices: alpha's music on, beta on.
        RuntimeMods &s = state();
        EXPECT_TRUE(s.manager.set_feature_enabled("alpha", "music", true, &err)) << err;
        EXPECT_TRUE(s.manager.set_enabled("beta", true, &err)) << err;
    }
    // A fresh manager over the same packages with the player's choices (or, for the host, those the
    // offer below makes), resolved on that machine.
    ModPackageManager player() const
    {
        // Repeats the choices made at the end of the constructor. The two must stay the same,
        // since tests compare this manager's fingerprint with that of the runtime.
        ModPackageManager m(root);
        EXPECT_TRUE(m.scan(nullptr));
        std::string err;
        EXPECT_TRUE(m.set_feature_enabled("alpha", "music", true, &err)) << err;
        EXPECT_TRUE(m.set_enabled("beta", true, &err)) << err;
        return m;
    }
    // Resolves by hand what the offer "alpha 1.0.0, hd=scale~3" describes. delta and gamma are on
    // by default, so a host that does not run them has to switch them off explicitly; beta, music
    // and eps are off in a fresh manager already.
    std::string host_fingerprint() const
    {
        ModPackageManager host(root);
        EXPECT_TRUE(host.scan(nullptr));
        std::string err;
        EXPECT_TRUE(host.select_version("alpha", "1.0.0", &err)) << err;
        EXPECT_TRUE(host.set_feature_enabled("alpha", "hd", true, &err)) << err;
        EXPECT_TRUE(host.set_feature_option("alpha", "hd", "scale", "3", &err)) << err;
        for (const char *f : {"view", "ram"})
            EXPECT_TRUE(host.set_feature_enabled("delta", f, false, &err)) << err;
        EXPECT_TRUE(host.set_feature_enabled("gamma", "g", false, &err)) << err;
        return mod_netplay_portable_fingerprint(host, kGame, exe_sha);
    }
};

// Writes the enabled features of the runtime's manager as one line in catalog order, each followed
// by a space and hd with its scale: "alpha/hd=3 ". Comparing two such lines shows at once whether
// a commit changed or restored any selection.
std::string enabled_features()
{
    const ModPackageManager &m = state().manager;
    std::string out;
    for (const auto &[id, versions] : m.catalog) {
        // The features are read from the selected version, so choosing another version can change
        // the list too.
        const ModPackage *p = m.selected_package(id);
        for (const ModFeature &f : p->features)
            if (m.feature_enabled(id, f.id))
                out += id + "/" + f.id + (f.id == "hd" ? "=" + m.feature_option_value(id, "hd", "scale") : "") + " ";
    }
    return out;
}

const char kVanilla[] = "velmorath: mods cleared for netplay (vanilla session)\n";

// These tests work on the runtime's global state. Teardown ends the session first, while the
// profile and plugins are still registered, then clears those, and finally initialises the runtime
// with empty paths so that the next test does not find this one's catalog.
class NetplayCommit : public testing::Test {
  protected:
    void SetUp() override { psx_mod_netplay_clear_for_tests(); }
    void TearDown() override
    {
        mod_runtime_end_netplay();
        psx_mod_netplay_clear_for_tests();
        mod_clear_plugins_for_tests();
        std::string err;
        mod_runtime_initialize("", "", 0, "", err);
    }
};

TEST_F(NetplayCommit, TheHostsOfferIsCommittedAndTheSessionEndRestoresThePlayersChoices)
{
    NetplayRuntime rt(modtest::scratch_dir());
    const std::string before = enabled_features();
    // music and beta are the player's choices, while delta and gamma are on by default. This line
    // must come back unchanged when the session ends.
    EXPECT_EQ(before, "alpha/music beta/legacy delta/view delta/ram gamma/g ");
    const std::string host = rt.host_fingerprint();
    ASSERT_EQ(host.size(), 64u);
    const PsxLobbyMatchCaps caps = offer({{"alpha", "1.0.0", "hd=scale~3"}}, host);
    std::string err;
    ASSERT_TRUE(mod_runtime_commit_for_netplay_with(rt.disc, &caps, err)) << err;
    // The session keeps the host's fingerprint after this machine, with its own manager, has
    // reached the same one.
    EXPECT_EQ(mod_runtime_session_plan_fp(), host);
    EXPECT_TRUE(state().plan.ok);
    EXPECT_EQ(enabled_features(), "alpha/hd=3 ") << "what the host runs, nothing else";
    EXPECT_FALSE(fs::exists(rt.root / "state.toml")) << "a netplay commit saves no selections";

    testing::internal::CaptureStdout();
    mod_runtime_end_netplay();
    // Ending the session clears the committed plan, which is what the vanilla line reports, and
    // puts the kept selections back, including alpha's version 1.1.0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kVanilla);
    EXPECT_EQ(enabled_features(), before);
    EXPECT_EQ(state().manager.selected_package("alpha")->version, "1.1.0");
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    EXPECT_FALSE(state().plan.ok) << "the committed plan waits for the next launch";
    // The player's plan is resolved with the real disc digest, unlike the portable fingerprint
    // that was used to agree with the host.
    EXPECT_EQ(state().last_plan.fingerprint, rt.player().resolve(kGame, rt.exe_sha, state().disc_sha256, true).fingerprint)
        << "the menus see the player's plan again";
    testing::internal::CaptureStdout();
    // The first call used up the kept selections, so a second has nothing to restore and prints
    // nothing. Ending a session twice does no harm to the player's choices.
    mod_runtime_end_netplay();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing is kept any more";
}

TEST_F(NetplayCommit, ARefusedOfferLeavesThePlayersChoices)
{
    NetplayRuntime rt(modtest::scratch_dir());
    const std::string before = enabled_features();
    const std::string host = rt.host_fingerprint();
    // A mark left in place so that each refusal can be seen to leave the session fingerprint as it
    // was.
    mod_runtime_set_session_plan_fp("earlier");
    // In the first row the offer is valid but says scale 2, while the host's fingerprint was made
    // with scale 3. Its expected text stops after "here ", because the digits of the local
    // fingerprint are not worked out in this test.
    struct Row {
        const char *name;
        PsxLobbyMatchCaps caps;
        std::string error;
    } rows[] = {
        {"another plan", offer({{"alpha", "1.0.0", "hd=scale~2"}}, host),
         "this machine resolves the session's mods differently from the host (host " + host.substr(0, 16) + ", here "},
        {"no fingerprint", offer({{"alpha", "1.0.0", "hd"}}), "Netplay mod plan is missing its fingerprint."},
        {"a package not here", offer({{"zeta", "", ""}}, host), "zeta is not installed"},
        {"a version not here", offer({{"alpha", "2.0.0", ""}}, host), "package version is not installed"},
        {"a feature not there", offer({{"alpha", "1.0.0", "hd,sfx"}}, host), "alpha: unknown netplay feature sfx"},
        {"a bad setting", offer({{"alpha", "1.0.0", "hd=scale"}}, host), "alpha/hd: malformed option in netplay mod plan"},
    };
    for (const Row &r : rows) {
        std::string err;
        EXPECT_FALSE(mod_runtime_commit_for_netplay_with(rt.disc, &r.caps, err)) << r.name;
        // Compares just the beginning, as long as the expected text, which is what lets the first
        // row leave its last digits open.
        EXPECT_EQ(err.substr(0, r.error.size()), r.error) << r.name;
        EXPECT_EQ(enabled_features(), before) << r.name;
        // Several rows offer version 1.0.0. If an offer were left half applied, that version would
        // still be selected here.
        EXPECT_EQ(state().manager.selected_package("alpha")->version, "1.1.0") << r.name;
        EXPECT_EQ(mod_runtime_session_plan_fp(), "earlier") << r.name;
    }
    mod_runtime_set_session_plan_fp("");
    // The host runs no mods: a vanilla session.
    const PsxLobbyMatchCaps none = offer({});
    // err starts with a text, so finding it empty afterwards shows that a successful commit clears
    // the caller's message.
    std::string err = "x";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_commit_for_netplay_with(rt.disc, &none, err));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kVanilla);
    EXPECT_EQ(err, "");
    // Success without a plan: an offer with no packages means that nothing is to be activated, so
    // ok stays false although the commit returned true.
    EXPECT_FALSE(state().plan.ok);
    EXPECT_EQ(enabled_features(), before) << "the stored choices stay";
}

TEST_F(NetplayCommit, ADirectSessionAgreesOnThePortableFingerprint)
{
    NetplayRuntime rt(modtest::scratch_dir());
    std::string err;
    // Without a match record the negotiated commit takes the direct road.
    ASSERT_TRUE(mod_runtime_commit_for_netplay_with(rt.disc, nullptr, err)) << err;
    // With no host to follow, the fingerprint comes from the player's own selections and can be
    // compared with that of the other machine.
    EXPECT_EQ(mod_runtime_session_plan_fp(), mod_netplay_portable_fingerprint(rt.player(), kGame, rt.exe_sha));
    EXPECT_EQ(mod_runtime_session_plan_fp().size(), 64u);
    EXPECT_TRUE(state().plan.ok);
    mod_runtime_end_netplay();
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");

    // Media that was never verified leaves no portable fingerprint: refused, the plan stays committed.
    modtest::write_file(rt.dir / "media.bin", "abc");
    ASSERT_TRUE(state().manager.set_feature_enabled("eps", "f", true, &err)) << err;
    // The resource has a file, so nothing is missing locally. What eps lacks is a size and a
    // SHA-256 in its manifest, and that is what the refusal names.
    ASSERT_TRUE(state().manager.set_feature_resource_path("eps", "f", "r", rt.dir / "media.bin", &err)) << err;
    const std::string before = enabled_features();
    mod_runtime_set_session_plan_fp("earlier");
    EXPECT_FALSE(mod_runtime_commit_for_direct_netplay(rt.disc, err));
    EXPECT_EQ(err, "eps/f: netplay requires a verified size and SHA-256 for resource r")
        << "the install step asks every netplay resource for verified media";
    EXPECT_EQ(mod_runtime_session_plan_fp(), "earlier");
    EXPECT_EQ(enabled_features(), before);
}

TEST_F(NetplayCommit, OwnViewKeepsOnlyWhatDrawsForThisPlayer)
{
    NetplayRuntime rt(modtest::scratch_dir());
    const std::string before = enabled_features();
    std::string err = "x";
    testing::internal::CaptureStdout();
    // Of the enabled features delta/view is the one that qualifies: music, legacy and g have no
    // plugin, and delta/ram has its patch. The vanilla line comes first because the earlier plan
    // is cleared before the view is committed.
    ASSERT_TRUE(mod_runtime_commit_netplay_view(rt.disc, err));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kVanilla) + "velmorath: netplay keeps delta/view for this player's own view only\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(state().own_view_committed);
    EXPECT_TRUE(mod_runtime_netplay_view_active());
    // The kept plugin is declared as local view and not as input, so the two questions get
    // different answers for the same plan.
    EXPECT_FALSE(mod_runtime_netplay_input_active());
    ASSERT_EQ(state().plan.plugins.size(), 1u);
    EXPECT_EQ(state().plan.plugins[0].package + "/" + state().plan.plugins[0].feature, "delta/view");
    EXPECT_TRUE(state().plan.writes.empty()) << "the feature writing RAM went";
    EXPECT_EQ(enabled_features(), before) << "the stored choices stay";
    testing::internal::CaptureStdout();
    // Own view is built from a filtered copy of the selections, so there are no kept choices to
    // restore and ending netplay leaves the plan in place.
    mod_runtime_end_netplay();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing was kept: the own-view plan stays";
    EXPECT_TRUE(mod_runtime_netplay_view_active());
    // An ordinary commit ends own-view mode.
    ASSERT_TRUE(mod_runtime_commit(rt.disc, err, false)) << err;
    EXPECT_FALSE(mod_runtime_netplay_view_active());
}

int g_title_calls = 0;
// Counts the call, then returns 1 through the comma operator, which stops the guest function.
int title_filter(CPUState *, uint32_t) { return ++g_title_calls, 1; }

TEST_F(NetplayCommit, ATitleProfileTakesEveryNetplayCommit)
{
    NetplayRuntime rt(modtest::scratch_dir());
    // Static, so the record registered by its address still exists when the fixture's teardown
    // runs after the test body.
    static const PSXModNetplayProfile profile = {"netplay.sim", "7.0", 1, 0, 0, 0, nullptr, nullptr, 0,
                                                 nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(psx_mod_register_netplay_profile(&profile), 1);
    std::string err;
    // The profile is there but its simulation plugin is not. The commit fails and the profile must
    // not be left active.
    EXPECT_FALSE(mod_runtime_commit_for_direct_netplay(rt.disc, err));
    EXPECT_EQ(err, "Title netplay simulation plugin is not registered");
    EXPECT_EQ(psx_mod_netplay_is_active(), 0);
    ASSERT_TRUE(mod_register_activation_plugin("netplay.sim", [] {}));
    // The negotiated, direct and own-view commits must end in the same plan. With a profile
    // registered, none of them takes up the player's mods: alpha, beta and delta are enabled, yet
    // the plan holds one plugin.
    for (int road = 0; road < 3; ++road) {
        testing::internal::CaptureStdout();
        const bool ok = road == 0   ? mod_runtime_commit_for_netplay_with(rt.disc, nullptr, err)
                        : road == 1 ? mod_runtime_commit_for_direct_netplay(rt.disc, err)
                                    : mod_runtime_commit_netplay_view(rt.disc, err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(kVanilla) + "velmorath: title netplay profile 7.0 (netplay.sim)\n");
        ASSERT_TRUE(ok) << err;
        EXPECT_EQ(psx_mod_netplay_is_active(), 1);
        ASSERT_EQ(state().plan.plugins.size(), 1u);
        EXPECT_EQ(state().plan.plugins[0].id, "netplay.sim");
        // The profile declares no settings package, so the fingerprint of its plan is simply its
        // version text.
        EXPECT_EQ(state().plan.fingerprint, "7.0");
        EXPECT_EQ(state().disc_sha256, modtest::tool_sha256(rt.disc)) << "the disc's digest belongs to its path";
    }
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 0);
    mod_runtime_end_netplay();
    EXPECT_EQ(psx_mod_netplay_is_active(), 0);
    EXPECT_FALSE(state().plan.ok);

    // Initialising again switches the profile off and forgets its options identity.
    ASSERT_TRUE(mod_runtime_commit_netplay(rt.disc, err)) << err;
    ASSERT_EQ(psx_mod_netplay_is_active(), 1);
    ASSERT_TRUE(mod_runtime_initialize(rt.root, kGame, 0, rt.exe, err)) << err;
    EXPECT_EQ(psx_mod_netplay_is_active(), 0);
    EXPECT_EQ(std::string(psx_mod_netplay_options_identity()), "");

    // The title's own netplay hooks are asked at function entry after the mods' hooks, and counted.
    const int32_t hooks = g_psx_mod_function_entry_hooks;
    ASSERT_EQ(psx_game_register_netplay_function_filter(0x80012340u, title_filter), 1);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, hooks + 1);
    // Initialising switched the profile off, so the title's hooks count as offline and are asked
    // only while this switch is set.
    setenv("PSX_GAME_FILTER_OFFLINE_PROBE", "1", 1);
    CPUState cpu{};
    cpu.gpr[31] = 0x80015550u;
    // Enters through the general function entry and not the title's own, so this shows that the
    // two are joined: the filter stops the function and pc takes the return address from register
    // 31.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012340u), 1);
    EXPECT_EQ(g_title_calls, 1);
    EXPECT_EQ(cpu.pc, 0x80015550u);
    // One instruction further on there is no hook, so the address must match the start of the
    // function exactly.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012344u), 0);
    unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
}

} // namespace
