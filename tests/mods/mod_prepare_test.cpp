// Resource preparation on packages written here: the preparer a package names runs once per
// enabled feature with its bound inputs, its outputs become the bound paths of the feature's output
// resources, and every failure leaves the selections as they were.
#include "mods/mod_package_manager.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_plugins.h"
#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// Sixty-four hex digits, the length of a SHA-256 digest. The out_ resources declare it, and the
// tests expect their paths to be bound although they create no file behind them.
const std::string kSha(64, 'a');

// A package "p" (named "p package") for every game whose features f (on) and g (off) each have a
// required input and a required output; its preparer is the given id.
std::string sections()
{
    std::string s;
    for (const char *f : {"f", "g"}) {
        const std::string id = f;
        // Feature g is the control: it starts disabled and its required input is never bound, yet
        // a run for f must still succeed.
        s += "[[feature]]\nid = \"" + id + "\"\nname = \"Feature " + id + "\"\ndefault_enabled = " +
             (id == "f" ? "true" : "false") + "\n";
        s += "[[resource]]\nfeature = \"" + id + "\"\nid = \"in_" + id + "\"\nlabel = \"Input " + id +
             "\"\ninput_only = true\nrequired = true\nformat = \"file\"\n";
        s += "[[resource]]\nfeature = \"" + id + "\"\nid = \"opt_" + id + "\"\nlabel = \"Optional " + id +
             "\"\ninput_only = true\nformat = \"file\"\n";
        // Declaring size and sha256 sets this output apart from plain_ below, which a preparer may
        // not return. Being required, it must not be left out either.
        s += "[[resource]]\nfeature = \"" + id + "\"\nid = \"out_" + id + "\"\nlabel = \"Output " + id +
             "\"\nrequired = true\nformat = \"file\"\nsize = 4\nsha256 = \"" + kSha + "\"\n";
        s += "[[resource]]\nfeature = \"" + id + "\"\nid = \"plain_" + id + "\"\nlabel = \"Plain " + id +
             "\"\nformat = \"file\"\n";
    }
    return s;
}

// Writes the package under the root, scans it and returns the manager by value. The checks are
// EXPECT, not ASSERT, because a fatal gtest assertion contains a bare return and so needs a void
// function.
ModPackageManager manager(const fs::path &root, const std::string &preparer, const std::string &game = "*")
{
    const fs::path dir = root / "installed" / "p" / "1.0.0";
    // The top-level keys must stay ahead of [[target]]: in TOML a key after a table header belongs
    // to that table, so a prepare line placed lower would no longer describe the package.
    modtest::write_file(dir / "manifest.toml", "format_version = 10\nid = \"p\"\nversion = \"1.0.0\"\nname = \"p package\"\n"
                                               "prepare = \"" + preparer + "\"\n[[target]]\ngame_id = \"" + game + "\"\n" +
                                                   sections());
    ModPackageManager m(root);
    EXPECT_TRUE(m.scan(nullptr));
    // front() is evaluated only when the expectation fails, so it is not called on an empty list.
    EXPECT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    EXPECT_EQ(m.catalog.count("p"), 1u);
    return m;
}

struct PrepareRun {
    bool ok = false;
    std::string error;
    std::vector<std::string> progress;
};

// cancel_at is the zero-based index of the progress call that answers false; the default -1
// matches no index, so nothing is cancelled.
PrepareRun prepare(ModPackageManager &m, bool verify_only = false, int cancel_at = -1)
{
    PrepareRun r;
    const auto progress = [&](float fraction, const std::string &text) {
        EXPECT_EQ(fraction, -1.0f);
        r.progress.push_back(text);
        // The text is pushed first, so the size minus one is the index of this call. With
        // cancel_at 1, the first call compares 0 and returns true; the second compares 1 and
        // returns false.
        return static_cast<int>(r.progress.size()) - 1 != cancel_at;
    };
    r.ok = m.prepare_resources("SLUS-00001", "/discs/game.cue", "/imports", &r.error, verify_only, progress);
    return r;
}

// What the preparers of this test saw.
std::vector<std::string> g_calls;

bool record(const char *kind, const ModPrepareContext &c)
{
    // Just the last part of mods_parent is kept, as the scratch directory's full location is not
    // fixed by the test. The disc and import paths are constants from prepare() and are recorded
    // whole.
    std::string line = std::string(kind) + " " + c.package->id + "/" + c.feature + " disc=" + c.disc_image.string() +
                       " import=" + c.import_root.string() + " parent=" + c.mods_parent.filename().string();
    for (const auto &[id, path] : c.inputs)
        line += " " + id + "=" + path.string();
    g_calls.push_back(line);
    return true;
}

TEST(ModPrepare, NoPreparerInstalled)
{
    const fs::path root = modtest::scratch_dir() / "mods";
    ModPackageManager m = manager(root, "nobody.installed");
    const PrepareRun r = prepare(m);
    EXPECT_FALSE(r.ok);
    // in_f is unbound here too, yet the error names the preparer: that lookup comes before the
    // input check and before the first progress text.
    EXPECT_EQ(r.error, "p package: media preparer is not installed");
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(m.selections.empty());

    // Aimed at another game, or with nothing enabled: not looked at.
    ModPackageManager other = manager(modtest::scratch_dir(".other") / "mods", "nobody.installed", "SCES-99999");
    // The manifest names SCES-99999 while prepare() runs SLUS-00001, so the package is passed over
    // and just the closing progress text appears.
    PrepareRun skipped = prepare(other);
    EXPECT_TRUE(skipped.ok) << skipped.error;
    EXPECT_EQ(skipped.progress, std::vector<std::string>{"Verifying prepared content"});
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("p", "f", false, &error)) << error;
    skipped = prepare(m);
    EXPECT_TRUE(skipped.ok) << skipped.error;
    EXPECT_EQ(skipped.progress, std::vector<std::string>{"Verifying prepared content"});
}

TEST(ModPrepare, OutputsBecomeBoundPaths)
{
    // The two callbacks return different file names, made_ and checked_, so the bound path later
    // shows which of them supplied it.
    ASSERT_TRUE(mod_register_media_preparer(
        "prep.good",
        [](const ModPrepareContext &c, std::map<std::string, fs::path> &out, std::string &) {
            out["out_" + c.feature] = "/imports/made_" + c.feature + ".bin";
            return record("prepare", c);
        },
        [](const ModPrepareContext &c, std::map<std::string, fs::path> &out, std::string &) {
            out["out_" + c.feature] = "/imports/checked_" + c.feature + ".bin";
            return record("verify", c);
        }));
    const fs::path root = modtest::scratch_dir() / "mods";
    ModPackageManager m = manager(root, "prep.good");
    PrepareRun r = prepare(m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "p package: select Input f"); // the required input is not bound yet
    EXPECT_EQ(r.progress, std::vector<std::string>{"Preparing Feature f"});
    EXPECT_TRUE(m.selections.empty());

    std::string error;
    const fs::path input = root.parent_path() / "input.bin";
    modtest::write_file(input, "disc");
    ASSERT_TRUE(m.set_feature_resource_path("p", "f", "in_f", input, &error)) << error;
    // g_calls is a global that grows with each recorded call, so it is emptied before a run whose
    // calls are compared.
    g_calls.clear();
    r = prepare(m);
    ASSERT_TRUE(r.ok) << r.error;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
    // the one-element lists do not need them.
    EXPECT_EQ(r.progress, (std::vector<std::string>{"Preparing Feature f", "Verifying prepared content"}));
    // Only the enabled feature ran; the optional input came with an empty path.
    EXPECT_EQ(g_calls, std::vector<std::string>{"prepare p/f disc=/discs/game.cue import=/imports parent=" +
                                                root.parent_path().filename().string() +
                                                " in_f=" + input.string() + " opt_f="});
    EXPECT_EQ(m.feature_resource_path("p", "f", "out_f"), fs::path("/imports/made_f.bin"));
    EXPECT_TRUE(m.feature_resource_path("p", "g", "out_g").empty());

    // The bound path is saved with the other choices.
    ASSERT_TRUE(m.save_state(&error)) << error;
    // A second manager on the same root has none of the first one's choices in memory, so the path
    // it reports must come from the saved state.
    ModPackageManager reread(root);
    ASSERT_TRUE(reread.scan(nullptr));
    ASSERT_TRUE(reread.load_state(&error)) << error;
    EXPECT_EQ(reread.feature_resource_path("p", "f", "out_f"), fs::path("/imports/made_f.bin"));

    // Verify-only runs the verify callback and no prepare callback.
    g_calls.clear();
    r = prepare(m, true);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(g_calls.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // paths out.
    EXPECT_EQ(g_calls[0].rfind("verify p/f ", 0), 0u) << g_calls[0];
    EXPECT_EQ(m.feature_resource_path("p", "f", "out_f"), fs::path("/imports/checked_f.bin"));

    // Cancelled at the end: every preparer ran, nothing is kept.
    r = prepare(m, false, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Preparation canceled.");
    // Index 1 is the closing verification text. By then the prepare callback has returned
    // made_f.bin, so still finding checked_f.bin shows that outputs are bound only after the last
    // progress call agrees.
    EXPECT_EQ(m.feature_resource_path("p", "f", "out_f"), fs::path("/imports/checked_f.bin"));
    // Cancelled before the feature.
    r = prepare(m, false, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Preparation canceled.");
    EXPECT_EQ(r.progress, std::vector<std::string>{"Preparing Feature f"});
    EXPECT_EQ(m.feature_resource_path("p", "f", "out_f"), fs::path("/imports/checked_f.bin"));
}

// Each row registers a preparer that misbehaves in one way and expects its exact error, with no
// output bound afterwards.
TEST(ModPrepare, PreparersThatBreakTheContract)
{
    using Outputs = std::map<std::string, fs::path>;
    const struct {
        const char *id;
        ModPrepareCallback prepare;
        // The whole error text. An omitted output or a returned failure carries the package name
        // in front; a refused output or a thrown exception does not.
        std::string error;
    } rows[] = {
        {"prep.input", [](const ModPrepareContext &, Outputs &o, std::string &) { o["in_f"] = "/x"; return true; },
         "preparer returned an undeclared or unverified output"},
        {"prep.other", [](const ModPrepareContext &, Outputs &o, std::string &) { o["out_g"] = "/x"; return true; },
         "preparer returned an undeclared or unverified output"},
        {"prep.unverified",
         [](const ModPrepareContext &, Outputs &o, std::string &) {
             // out_f alone would be accepted. The extra plain_f, which declares no size or sha256,
             // fails the whole run, so the good output is not bound either.
             o["out_f"] = "/x";
             o["plain_f"] = "/y";
             return true;
         },
         "preparer returned an undeclared or unverified output"},
        {"prep.omits", [](const ModPrepareContext &, Outputs &, std::string &) { return true; },
         "p package: preparer omitted Output f"},
        {"prep.fails",
         [](const ModPrepareContext &, Outputs &, std::string &e) {
             e = "the disc is scratched";
             return false;
         },
         "p package: the disc is scratched"},
        {"prep.throws",
         [](const ModPrepareContext &, Outputs &, std::string &) -> bool { throw std::runtime_error("out of memory"); },
         "out of memory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(mod_register_media_preparer(row.id, row.prepare, {}));
        // Each row gets its own directory, so no package or input file is shared between rows.
        const fs::path scratch = modtest::scratch_dir(std::string(".") + row.id);
        ModPackageManager m = manager(scratch / "mods", row.id);
        modtest::write_file(scratch / "in.bin", "disc");
        std::string error;
        // With the required input bound, the run gets past the "select Input f" error and reaches
        // the preparer under test.
        ASSERT_TRUE(m.set_feature_resource_path("p", "f", "in_f", scratch / "in.bin", &error)) << error;
        const PrepareRun r = prepare(m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, row.error);
        EXPECT_TRUE(m.feature_resource_path("p", "f", "out_f").empty());
        // An empty verify callback fails a verify-only run with the name alone.
        const PrepareRun v = prepare(m, true);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, "p package: ");
    }
}

} // namespace
