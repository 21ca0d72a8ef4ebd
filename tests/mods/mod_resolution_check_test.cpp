// The plan check: a hand-made plan that keeps every promise passes, and one change at a time breaks
// exactly one promise, which the check names.
#include "mods/mod_resolution.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

using namespace VelmorathV4;

namespace {

const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // SHA-256 of "abc"
// The row with colliding overlays swaps in "xyz" and needs its matching digest, or the check would
// report the hash instead of the collision.
const std::string kXyzSha = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282"; // SHA-256 of "xyz"

// Taking ints lets callers write plain literals; each value is cut to eight bits.
std::vector<uint8_t> b(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int v : list)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

std::vector<uint8_t> text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Owns the packages that its plans point to. A plan from good() holds raw pointers to p, q and r,
// so the Plans object must outlive it.
struct Plans {
    ModPackage p, q, r;
    Plans()
    {
        p.id = "p";
        q.id = "q";
        // "absent" is in no plan, and the good plan still passes: a dependency outside the package
        // list does not affect the order.
        q.dependencies = {{"p", "*"}, {"absent", "*"}};
        r.id = "r";
    }

    // q depends on p; r stands alone: the walk gives p, q, r.
    ModResolution good() const
    {
        ModResolution plan;
        plan.ok = true;
        // Lower-case hex matters: the same length filled with 'A' is reported as a plan without a
        // fingerprint.
        plan.fingerprint = std::string(64, 'a');
        plan.packages = {&p, &q, &r};
        ModResolution::Write full;
        full.target = ModPatchTarget::main_exe;
        // Covers 0x100 to 0x103. A full write owns each byte it lays, even those equal to the
        // guard: a sparse 3 at 0x102 collides with the unchanged 0 here.
        full.offset = 0x100;
        full.expected = b({0, 0, 0, 0});
        full.bytes = b({1, 2, 0, 0});
        full.package = "p";
        full.feature = "f";
        ModResolution::Write sparse;
        sparse.target = ModPatchTarget::main_exe;
        // The guard covers 0x102 to 0x105 and meets the full write at 0x102 and 0x103, where both
        // expect 0. The field at offset 2 lays 7 at 0x104, just past the full write, so no owned
        // byte is shared.
        sparse.offset = 0x102;
        sparse.expected = b({0, 0, 9, 9});
        sparse.fields = {{2, b({7})}};
        sparse.package = "q";
        sparse.feature = "g";
        ModResolution::Write agreeing = full; // same bytes through a sparse field over the same guard
        // The copied bytes have to go, since a write with both new bytes and fields is malformed.
        // The field then lays 1 at 0x100, the value the full write lays there too.
        agreeing.bytes.clear();
        agreeing.fields = {{0, b({1})}};
        // The feature stays "f" from the copy, which is why the collision row names this write
        // q/f.
        agreeing.package = "q";
        ModResolution::Write disc;
        disc.target = ModPatchTarget::disc_raw;
        disc.offset = 0x100; // the same number on another target never meets the main_exe writes
        disc.expected = b({5});
        disc.bytes = b({6});
        disc.package = "r";
        disc.feature = "h";
        // Package order p, q, q, r is required by the check. The broken rows edit these entries by
        // index, so a new write in the middle would shift what they change.
        plan.writes = {full, sparse, agreeing, disc};
        ModResolution::Overlay o;
        o.target = ModPatchTarget::disc_user;
        o.offset = 10;
        o.payload = text("abc");
        o.sha256 = kAbcSha;
        o.package = "p";
        o.feature = "f";
        ModResolution::Overlay over = o; // meets o on one byte that agrees ("c"), and differs in expected_sha256
        // The first overlay covers 10 to 12 and this one 12 to 14. Both lay "c" at 12, so they
        // overlap without colliding.
        over.offset = 12;
        over.payload = text("cbc");
        over.sha256 = fingerprint("cbc");
        over.package = "q";
        ModResolution::Overlay same = o;
        // This digest is all that keeps the entry from being a duplicate of the first overlay. The
        // different package does not count: clearing the field gives "duplicate overlay of r/f".
        same.expected_sha256 = std::string(64, 'e');
        same.package = "r";
        ModResolution::Overlay on_write; // lays the byte the disc write owns, with the same value
        on_write.target = ModPatchTarget::disc_raw;
        // Starting at 0xff, the payload 1, 6, 3 puts 6 at 0x100, the byte that the disc write also
        // sets to 6.
        on_write.offset = 0xff;
        on_write.payload = b({1, 6, 3});
        on_write.sha256 = fingerprint(std::string("\x01\x06\x03"));
        on_write.package = "r";
        on_write.feature = "h";
        // Kept in package order p, q, r, r, and also edited by index in the broken rows.
        plan.overlays = {o, over, same, on_write};
        plan.derived_discs = {{"vcdiff", "d.vcdiff", "", 1, "", "q"}};
        plan.plugins = {{"speed", "p", "f"}, {"hd", "r", "h"}};
        plan.resources = {{"p", "f", "donor", "/x", "file", "", nullptr}, {"r", "h", "pack", "/y", "folder", "", nullptr}};
        return plan;
    }

    static std::string fingerprint(const std::string &s);
};

// SHA-256 values from sha256sum.
std::string Plans::fingerprint(const std::string &s)
{
    // The digests are written down, not computed, so the expected values do not depend on the
    // hashing being tested.
    if (s == "cbc")
        return "f1454f676ceb25587d73dec3e5f5e5bba4cb8f075d9478f87e66ae9f11068e2d";
    if (s == "\x01\x06\x03")
        return "5aece8ec97b5b50212b44171d70add601d127220548e455b81ac0989dbaf371f";
    // Marks the test as failed without stopping it, so a new payload needs its digest added here
    // first.
    ADD_FAILURE() << "no digest written down for this text";
    return {};
}

TEST(ModResolutionCheck, AGoodPlanPasses)
{
    Plans plans;
    // A preset text shows that a passing check leaves the caller's string alone.
    std::string error = "untouched";
    EXPECT_TRUE(mod_resolution_check(plans.good(), &error)) << error;
    EXPECT_EQ(error, "untouched");
}

// Each row edits a fresh good plan and expects the exact message. Where an edit would break a
// second promise, the row repairs it, so that the intended one is reported.
TEST(ModResolutionCheck, EachBrokenPromiseIsNamed)
{
    Plans plans;
    // Has no dependencies and an id that sorts before p. Placed last, it breaks the id order among
    // packages that are free to come next, so the check expects it first.
    const ModPackage a = [] {
        ModPackage x;
        x.id = "a";
        return x;
    }();
    using Edit = std::function<void(ModResolution &)>;
    const struct {
        const char *name;
        Edit edit;
        std::string message;
    } rows[] = {
        {"error texts in a good plan", [](ModResolution &x) { x.errors = {"oops"}; }, "a good plan with error texts"},
        {"no fingerprint", [](ModResolution &x) { x.fingerprint = std::string(64, 'A'); }, "a good plan without a fingerprint"},
        {"a null package", [](ModResolution &x) { x.packages.push_back(nullptr); }, "a null package in the plan"},
        {"a package twice", [&](ModResolution &x) { x.packages.push_back(&plans.p); }, "package p listed twice"},
        {"a dependent before its dependency", [&](ModResolution &x) { x.packages = {&plans.q, &plans.p, &plans.r}; },
         "package q is out of dependency order (expected p)"},
        {"independent packages out of id order", [&](ModResolution &x) { x.packages = {&plans.p, &plans.q, &plans.r, &a}; },
         "package p is out of dependency order (expected a)"},
        {"a write of a package outside the plan", [](ModResolution &x) { x.writes[0].package = "z"; },
         "write of z, which is not in the plan's packages"},
        {"writes out of package order", [](ModResolution &x) { std::swap(x.writes[0], x.writes[3]); },
         "write of q out of package order"},
        {"an empty guard", [](ModResolution &x) { x.writes[0].expected.clear(); x.writes[0].bytes.clear(); },
         "malformed write of p/f"},
        {"new bytes shorter than the guard", [](ModResolution &x) { x.writes[0].bytes.pop_back(); }, "malformed write of p/f"},
        {"both new bytes and fields", [](ModResolution &x) { x.writes[1].bytes = b({0, 0, 0, 0}); }, "malformed write of q/g"},
        {"fields out of order",
         [](ModResolution &x) { x.writes[1].fields = {{2, b({7})}, {0, b({1})}}; }, "malformed write of q/g"},
        {"overlapping fields",
         [](ModResolution &x) { x.writes[1].fields = {{0, b({1, 1})}, {1, b({1})}}; }, "malformed write of q/g"},
        {"a field past the guard", [](ModResolution &x) { x.writes[1].fields = {{3, b({1, 1})}}; }, "malformed write of q/g"},
        {"an empty field", [](ModResolution &x) { x.writes[1].fields = {{0, {}}}; }, "malformed write of q/g"},
        {"a range that wraps", [](ModResolution &x) { x.writes[3].offset = UINT64_MAX; }, "malformed write of r/h"},
        {"a duplicate write", [](ModResolution &x) { x.writes.insert(x.writes.begin() + 1, x.writes[0]); },
         "duplicate write of p/f"},
        {"guards that disagree", [](ModResolution &x) { x.writes[1].expected[1] = 4; },
         "guards of q/g and p/f disagree at main_exe:0x103-0x104"},
        {"owned bytes that collide", [](ModResolution &x) { x.writes[2].fields[0].bytes = b({9}); },
         "writes of q/f and p/f collide at main_exe:0x100-0x101"},
        {"a full write over a sparse one's byte", [](ModResolution &x) { x.writes[1].fields = {{0, b({3})}}; },
         "writes of q/g and p/f collide at main_exe:0x102-0x103"},
        {"an overlay that does not hash to its digest", [](ModResolution &x) { x.overlays[0].payload = text("abd"); },
         "overlay of p/f does not hash to its sha256"},
        {"an empty overlay", [](ModResolution &x) { x.overlays[0].payload.clear(); }, "empty or wrapping overlay of p/f"},
        {"an overlay over a write's byte", [](ModResolution &x) {
             // The middle byte lands on 0x100, where the disc write lays 6, so 7 collides there.
             // The digest changes with the payload because a stale one would be reported first.
             x.overlays[3].payload = b({1, 7, 3});
             x.overlays[3].sha256 = "60125c4d3a64c8ee1d96841dd30a7408b5b0768b83dccbd4bb09a6d44751b47a";
         },
         "overlay of r/h and write of r/h collide at disc_raw:0x100-0x101"},
        {"overlays that collide", [](ModResolution &x) {
             // Offset 12 now holds "x" against the first overlay's "c", which gives the one-byte
             // range 0xc-0xd.
             x.overlays[1].payload = text("xyz");
             x.overlays[1].sha256 = kXyzSha;
         },
         "overlays of q/f and p/f collide at disc_user:0xc-0xd"},
        {"a duplicate overlay", [](ModResolution &x) { x.overlays[2].expected_sha256.clear(); },
         "duplicate overlay of r/f"},
        {"overlays out of package order", [](ModResolution &x) { std::swap(x.overlays[0], x.overlays[2]); },
         "overlay of q out of package order"},
        {"two derived discs", [](ModResolution &x) { x.derived_discs.push_back(x.derived_discs[0]); },
         "more than one derived disc"},
        {"a plugin twice", [](ModResolution &x) { x.plugins[1].id = "speed"; }, "plugin speed listed twice"},
        {"plugins out of package order", [](ModResolution &x) { std::swap(x.plugins[0], x.plugins[1]); },
         "plugin of p out of package order"},
        {"resources out of package order", [](ModResolution &x) { std::swap(x.resources[0], x.resources[1]); },
         "resource of p out of package order"},
        {"a failed plan without an error", [](ModResolution &x) { x = ModResolution(); }, "a failed plan without an error text"},
        {"a failed plan that keeps its writes", [](ModResolution &x) { x.ok = false; x.errors = {"e"}; },
         "a failed plan that still holds something to apply"},
        {"a failed plan with only a fingerprint", [](ModResolution &x) {
             // The reset wipes the fingerprint, so it is saved first and put back. The error text
             // is needed too, or the plan would fail for lacking one.
             std::string fp = x.fingerprint;
             x = ModResolution();
             x.errors = {"e"};
             x.fingerprint = fp;
         },
         "a failed plan that still holds something to apply"},
        {"a failed plan with only selections", [](ModResolution &x) {
             x = ModResolution();
             x.errors = {"e"};
             // Indexing creates the entry for p, so this failed plan holds a selection and nothing
             // else to apply.
             x.selections["p"].enabled = true;
         },
         "a failed plan that still holds something to apply"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new plan for each row keeps one edit from leaking into the next.
        ModResolution plan = plans.good();
        row.edit(plan);
        std::string error;
        EXPECT_FALSE(mod_resolution_check(plan, &error));
        EXPECT_EQ(error, row.message);
        // The error pointer is optional: null gives the same verdict without a message.
        EXPECT_FALSE(mod_resolution_check(plan, nullptr));
    }
}

TEST(ModResolutionCheck, AFailedPlanKeepsItsReports)
{
    // A default plan counts as failed. Errors, diagnostics and implicit features only report what
    // happened, so a failed plan may keep them, unlike writes, selections or a fingerprint.
    ModResolution plan;
    plan.errors = {"p/f collides at plugin:speed with q/g"};
    plan.diagnostics = {{plan.errors[0], "plugin:speed", "p", "f", "q", "g"}};
    plan.implicit_features = {{"q", "g", "p", "f"}};
    EXPECT_TRUE(mod_resolution_check(plan, nullptr));
}

TEST(ModResolutionCheck, ByteNames)
{
    // The name is a one-byte range with an exclusive end, in lower-case hex without padding:
    // 0x9310 ends at 0x9311, and 0xff ends at 0x100.
    EXPECT_EQ(mod_byte_resource(ModPatchTarget::disc_raw, 0x9310), "disc_raw:0x9310-0x9311");
    EXPECT_EQ(mod_byte_resource(ModPatchTarget::main_exe, 0), "main_exe:0x0-0x1");
    EXPECT_EQ(mod_byte_resource(ModPatchTarget::disc_user, 0xff), "disc_user:0xff-0x100");
    // The cast 7 is none of the three targets used above, and its name comes out as main_exe.
    // EXPECT_STREQ compares the characters, not the pointers.
    EXPECT_STREQ(mod_patch_target_name(static_cast<ModPatchTarget>(7)), "main_exe");
}

} // namespace
