// The resolver on package sets written to disc here and read through the catalog: admission,
// dependencies, conflicts, the dependency order, patches turned into guarded writes (with value
// encodings), overlays from files and donor media, plugins, resources, the checks across packages,
// and the plan fingerprint (digests computed with python3's hashlib).
#include "mods/mod_package_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_plugins.h"
#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

const std::string kGame = "SLUS-00001";
// Sixty-four hex digits, the length of a SHA-256 digest in text. The same string goes into
// manifests as disc_sha256 and into resolve as the disc's digest, so the two agree. The
// fingerprint constants further down were computed with it, so changing it means computing them
// again.
const std::string kDisc(64, 'd');

// Gives a [[feature]] table with the id doubling as the name. In TOML the keys after a table
// header belong to that table, so text appended to this must open its own table first, and keys
// meant for an earlier table must come before it.
std::string feature(const std::string &id, bool on)
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " + (on ? "true" : "false") + "\n";
}

// A write as this test spells it: target@offset(hex):expected>bytes, or sparse with its fields.
std::string describe(const ModResolution::Write &w)
{
    static const char kHex[] = "0123456789abcdef";
    // The high nibble comes first, so the bytes read in memory order just as the manifests spell
    // them: the byte 0x0f gives "0f".
    const auto hex = [](const std::vector<uint8_t> &b) {
        std::string s;
        for (const uint8_t c : b) {
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
        return s;
    };
    // A 64-bit offset takes at most 16 hex digits, so it fits with its terminator. The cast on the
    // next line makes the argument match %llx whatever integer type the field has.
    char at[32];
    std::snprintf(at, sizeof at, "%llx", static_cast<unsigned long long>(w.offset));
    std::string s = std::string(mod_patch_target_name(w.target)) + "@" + at + ":" + hex(w.expected);
    if (w.fields.empty())
        return s + ">" + hex(w.bytes) + ":" + w.package + "/" + w.feature;
    // The sparse form has no ">": it lists only the runs that are written. A run's offset is
    // decimal and counts from the start of the write, while the write's own offset is hex, so
    // "+4=ee" at 80010000 puts ee at 80010004.
    for (const ModResolution::Write::Field &f : w.fields)
        s += " +" + std::to_string(f.offset) + "=" + hex(f.bytes);
    return s + ":" + w.package + "/" + w.feature;
}

struct Pkg {
    std::string id;
    std::string version;
    std::string sections; // after the [[target]] of every game
    // Keys that must stand outside the tables, such as conflicts, resolver and derived_disc. They
    // cannot go into sections, where TOML would make them part of the table before them.
    std::string root_keys = "";
};

// One row of the table test. The lists are compared even when they are left empty, so a row that
// expects errors also requires that the failed plan holds no packages, writes or plugins.
struct Case {
    const char *name;
    std::vector<Pkg> packages;
    std::vector<std::string> errors;  // exact; empty: the plan is good
    std::vector<std::string> order;   // packages of a good plan
    std::vector<std::string> writes;  // described as above
    std::vector<std::string> plugins; // id:package/feature
};

// Writes the packages under root and scans them with a new manager. With an empty list it only
// scans what root already holds, which the fingerprint test uses to read the same packages a
// second time. The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a
// value, which a function returning a manager cannot do.
ModPackageManager manager_of(const fs::path &root, const std::vector<Pkg> &packages)
{
    for (const Pkg &p : packages)
        modtest::put_package(root, "installed", p.id, p.version, p.sections, 10, p.root_keys);
    ModPackageManager m(root);
    EXPECT_TRUE(m.scan(nullptr));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    return m;
}

// Leaves its [[patch]] table open, so the expected, replace, order or when_integer keys appended
// after it belong to this patch. The shared address makes overlaps easy to work out: two bytes
// written here cover 0x80010000 and 0x80010001, so another package's single byte at 0x80010001
// collides in the range 0x80010001-0x80010002, whose end is exclusive.
const std::string kExe = "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\n";
// The default of 5 decides several rows. As u16le it is 0500, equal to the first two stock bytes
// of 0500000000, so that run is dropped and only +4=ee is left. With when_integer, 5 gt 5 fails
// and 5 le 5 holds, so only the patch that writes 02 is kept.
const std::string kRate = "[[option]]\nfeature = \"f\"\nid = \"rate\"\nlabel = \"Rate\"\ntype = \"integer\"\n"
                          "min = 0\nmax = 300\ndefault = 5\n";
// The instruction words are little-endian, so the 16-bit immediate is the first two bytes of each
// word. The option value 305419896 is 0x12345678: its high half 0x1234 goes into the LUI as 3412
// and its low half 0x5678 into the ORI as 7856, giving 3412083c78560835 with the opcode and
// register bytes unchanged.
const std::string kLuiOri = "0000083c00000835"; // lui $t0, 0 then ori $t0, $t0, 0

TEST(ModResolve, PackageSetsGiveTheirPlanOrTheirErrors)
{
    static void (*const noop)() = [] {};
    // Registration can be refused when the id is already there, for instance when the test is
    // repeated in one process. The second half accepts that, because the rows only need the id to
    // be registered.
    ASSERT_TRUE(mod_register_activation_plugin("known.plugin", noop) || mod_plugin_registered("known.plugin"));
    // Some expected values worked out. The u8 patch adds 10 to the default 5 and puts 0x0f at byte
    // 1, byte 0 keeping its stock aa, so aabb becomes aa0f; the option's maximum of 245 plus 10 is
    // 255, the most a byte holds. Its order of 1 places it before the executable write of order 2,
    // although it is declared later. In the dependency row a is walked first, then b pulls in c
    // before itself, giving a, c, b. The two guards 000000 and 000011 first differ at their third
    // byte, hence 0x80010002.
    const Case cases[] = {
        {"nothing enabled", {{"a", "1.0.0", feature("f", false) + kExe + "expected = \"00\"\nreplace = \"01\"\n"}}, {}, {}, {}, {}},
        {"dependencies come first, the walk in id order",
         {{"a", "1.0.0", feature("f", true)},
          {"b", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"c\"\n[[dependency]]\nid = \"a\"\n"},
          {"c", "2.1.0", feature("f", true)}},
         {}, {"a", "c", "b"}, {}, {}},
        {"a cycle names the package the walk entered first",
         {{"a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"b\"\n"},
          {"b", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"a\"\n"}},
         {"dependency cycle includes a"}, {}, {}, {}},
        {"a package that needs itself",
         {{"a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"a\"\nversion = \"^1.0.0\"\n"}},
         {"dependency cycle includes a"}, {}, {}, {}},
        {"dependency disabled, version refused, conflict",
         {{"a", "1.0.0", feature("f", true) + "[[dependency]]\nid = \"b\"\n[[dependency]]\nid = \"c\"\nversion = \"^2.0.0\"\n"},
          {"b", "1.0.0", feature("f", false)},
          {"c", "1.5.0", feature("f", true), "conflicts = [\"a\", \"zz\"]\n"}},
         {"a requires enabled package b", "a requires c ^2.0.0", "c conflicts with a"}, {}, {}, {}},
        {"a built-in resolver nobody registered",
         {{"a", "1.0.0", feature("f", true), "resolver = \"builtin:nobody\"\n"}},
         {"a: built-in resolver is unavailable: nobody"}, {}, {}, {}},
        {"plain and replace_from writes, sorted by order",
         {{"a", "1.0.0",
           feature("f", true) +
               "[[option]]\nfeature = \"f\"\nid = \"small\"\nlabel = \"Small\"\ntype = \"integer\"\nmin = 0\n"
               "max = 245\ndefault = 5\n" +
               kExe + "expected = \"00000000\"\nreplace = \"01020304\"\norder = 2\n" +
               "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nexpected = \"aabb\"\norder = 1\n"
               "[patch.replace_from]\noption = \"small\"\nencoding = \"u8\"\noffset = 1\naddend = 10\n"}},
         {}, {"a"}, {"disc_user@1000:aabb>aa0f:a/f", "main_exe@80010000:00000000>01020304:a/f"}, {}},
        {"a LUI/ORI pair takes the value's halves",
         {{"a", "1.0.0",
           feature("f", true) +
               "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\nmax = 4294967295\n"
               "default = 305419896\n" +
               kExe + "expected = \"" + kLuiOri + "\"\n[patch.replace_from]\noption = \"v\"\nencoding = \"mips_lui_ori_u32\"\n"}},
         {}, {"a"}, {"main_exe@80010000:" + kLuiOri + ">3412083c78560835:a/f"}, {}},
        {"sparse fields: a run equal to the stock bytes is dropped",
         {{"a", "1.0.0",
           feature("f", true) + kRate + kExe + "expected = \"0500000000\"\n"
                                               "[[patch.fields]]\noffset = 0\noption = \"rate\"\nencoding = \"u16le\"\n"
                                               "[[patch.fields]]\noffset = 4\nreplace = \"ee\"\n"}},
         {}, {"a"}, {"main_exe@80010000:0500000000 +4=ee:a/f"}, {}},
        {"when_integer: a test that fails leaves the patch out",
         {{"a", "1.0.0",
           feature("f", true) + kRate + kExe + "expected = \"00\"\nreplace = \"01\"\n"
                                               "when_integer = { option = \"rate\", op = \"gt\", value = 5 }\n" +
               kExe + "expected = \"00\"\nreplace = \"02\"\nwhen_integer = { option = \"rate\", op = \"le\", value = 5 }\n"}},
         {}, {"a"}, {"main_exe@80010000:00>02:a/f"}, {}},
        {"two packages writing different bytes: the first in the order stays",
         {{"a", "1.0.0", feature("f", true) + kExe + "expected = \"0000\"\nreplace = \"0102\"\n"},
          {"b", "1.0.0", feature("g", true) + "[[patch]]\nfeature = \"g\"\ntarget = \"main_exe\"\naddress = 0x80010001\n"
                                              "expected = \"00\"\nreplace = \"07\"\n"}},
         {"b/g collides at main_exe:0x80010001-0x80010002 with a/f"}, {}, {}, {}},
        {"two packages writing the same bytes give one write",
         {{"a", "1.0.0", feature("f", true) + kExe + "expected = \"0000\"\nreplace = \"0102\"\n"},
          {"b", "1.0.0", feature("f", true) + kExe + "expected = \"0000\"\nreplace = \"0102\"\n"}},
         {}, {"a", "b"}, {"main_exe@80010000:0000>0102:a/f"}, {}},
        {"guards that disagree",
         {{"a", "1.0.0", feature("f", true) + kExe + "expected = \"000000\"\nreplace = \"000001\"\n"},
          {"b", "1.0.0", feature("f", true) + kExe + "expected = \"000011\"\nreplace = \"000011\"\n"}},
         {"b/f has an incompatible guard at main_exe:0x80010002-0x80010003 with a/f"}, {}, {}, {}},
        {"plugins: registered, unregistered, and one id in two features",
         {{"a", "1.0.0",
           feature("f", true) + feature("g", true) + "[[plugin]]\nfeature = \"f\"\nid = \"known.plugin\"\n"
                                                     "[[plugin]]\nfeature = \"f\"\nid = \"known.plugin\"\n"},
          {"b", "1.0.0", feature("f", true) + "[[plugin]]\nfeature = \"f\"\nid = \"missing.plugin\"\n"}},
         {"b/f: trusted plugin is unavailable: missing.plugin"}, {}, {}, {}},
        {"one plugin id in one feature twice is one plugin",
         {{"a", "1.0.0",
           feature("f", true) + "[[plugin]]\nfeature = \"f\"\nid = \"known.plugin\"\n"
                                "[[plugin]]\nfeature = \"f\"\nid = \"known.plugin\"\n"}},
         {}, {"a"}, {}, {"known.plugin:a/f"}},
        {"the same plugin in two features collides",
         {{"a", "1.0.0",
           feature("f", true) + feature("g", true) + "[[plugin]]\nfeature = \"f\"\nid = \"known.plugin\"\n"
                                                     "[[plugin]]\nfeature = \"g\"\nid = \"known.plugin\"\n"}},
         {"a/g collides at plugin:known.plugin with a/f"}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index names its folder, so packages of one row are not scanned in the next.
        // The subtraction works because c is a reference into the array; a loop over copies would
        // break it.
        const fs::path root = modtest::scratch_dir("." + std::to_string(&c - cases));
        ModPackageManager m = manager_of(root, c.packages);
        // The arguments are the game id, the executable's digest, the disc's digest and the
        // skip_prepared flag. The executable digest can stay empty because these packages do not
        // ask for one.
        const ModResolution plan = m.resolve(kGame, "", kDisc, false);
        EXPECT_EQ(plan.errors, c.errors);
        // A plan is good exactly when the row lists no errors, so an error that left ok set would
        // be caught here.
        EXPECT_EQ(plan.ok, c.errors.empty());
        std::vector<std::string> order, writes, plugins;
        // The plan holds plain pointers to packages, so the ids are copied out while the manager
        // that made it is still alive.
        for (const ModPackage *p : plan.packages)
            order.push_back(p->id);
        for (const ModResolution::Write &w : plan.writes)
            writes.push_back(describe(w));
        for (const ModResolution::Plugin &p : plan.plugins)
            plugins.push_back(p.id + ":" + p.package + "/" + p.feature);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(plugins, c.plugins);
        // A failed plan must carry nothing that could be applied in part. Since a good plan has a
        // fingerprint even with no packages in it, an empty fingerprint marks failure.
        if (!plan.ok) {
            EXPECT_TRUE(plan.fingerprint.empty());
            EXPECT_TRUE(plan.writes.empty() && plan.overlays.empty() && plan.plugins.empty() && plan.resources.empty());
        }
    }
}

// The targets of a manifest are alternatives, while the conditions inside one target must hold
// together. The first names another game with no digest; the second takes every game but only one
// executable. An enabled package that matches neither fails the plan instead of being left out
// quietly.
TEST(ModResolve, APackageForAnotherGameOrExecutableIsRefused)
{
    const fs::path root = modtest::scratch_dir();
    // Written by hand because put_package adds a target for every game, which would admit the
    // package in all three calls.
    modtest::write_file(root / "installed/a/1.0.0/manifest.toml",
                        "format_version = 10\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n"
                        "[[target]]\ngame_id = \"SCES-99999\"\n[[target]]\ngame_id = \"*\"\nexe_sha256 = \"" +
                            std::string(64, 'e') + "\"\n" + feature("f", true));
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    // The first target fails on the game id and the second on the executable digest, f against e.
    // Passing e in the next call satisfies the second target with the game unchanged.
    ModResolution plan = m.resolve(kGame, std::string(64, 'f'), kDisc, false);
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.errors, std::vector<std::string>{"package does not target this game/image: a"});
    EXPECT_TRUE(plan.packages.empty());
    plan = m.resolve(kGame, std::string(64, 'e'), kDisc, false);
    EXPECT_TRUE(plan.ok);
    ASSERT_EQ(plan.packages.size(), 1u);
    // Only the first target can match here, and it asks for no digest, so the empty ones do not
    // matter.
    plan = m.resolve("SCES-99999", "", "", false);
    EXPECT_TRUE(plan.ok);
}

TEST(ModResolve, TheFingerprintIsTheDigestOfThePlanText)
{
    const fs::path root = modtest::scratch_dir();
    // The folder is not created by this test; the scan still has to succeed and give no packages.
    ModPackageManager empty(root / "none");
    ASSERT_TRUE(empty.scan(nullptr));
    ModResolution plan = empty.resolve(kGame, "", "", false);
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.fingerprint, "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
    // The disc's digest is part of the hashed text even when no package is active, so this value
    // differs from the one before.
    plan = empty.resolve(kGame, "", kDisc, false);
    EXPECT_EQ(plan.fingerprint, "777613cd12b872b1f64b805a86ce7fba3e2ad06052cf8acd4a762b054b391d69");

    // The patch has a fixed replacement and does not read rate. The option is still part of the
    // hashed text, which is why changing it below gives another fingerprint while the write stays
    // the same.
    ModPackageManager m = manager_of(root / "one", {{"a", "1.0.0", feature("f", true) + kRate + kExe +
                                                                          "expected = \"00000000\"\nreplace = \"01020304\"\n"}});
    plan = m.resolve(kGame, "", kDisc, false);
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    // source_disc=d..d / a@1.0.0 / feature:f=enabled / feature:f:rate=5 / the write.
    EXPECT_EQ(plan.fingerprint, "55a57fd0caa6aebbf4ae035aacf2a0e6dcc7f456e8b97b8bd453b90e7c5105a2");
    // Stable across runs and managers; any change of an input changes it.
    ModPackageManager again = manager_of(root / "one", {});
    // This manager was scanned from the same folder before m changes a setting, so both see the
    // same packages with the default options.
    EXPECT_EQ(again.resolve(kGame, "", kDisc, false).fingerprint, plan.fingerprint);
    EXPECT_NE(m.resolve(kGame, "", "", false).fingerprint, plan.fingerprint);
    std::string error;
    ASSERT_TRUE(m.set_feature_option("a", "f", "rate", "6", &error)) << error;
    const std::string rate6 = m.resolve(kGame, "", kDisc, false).fingerprint;
    EXPECT_NE(rate6, plan.fingerprint);
    // An option set explicitly to its default hashes like one that was never set: the text holds
    // the value in effect, not where it came from.
    ASSERT_TRUE(m.set_feature_option("a", "f", "rate", "5", &error)) << error;
    EXPECT_EQ(m.resolve(kGame, "", kDisc, false).fingerprint, plan.fingerprint);
    // With its only feature off the package drops out of the plan without an error, so the
    // fingerprint is again that of an empty plan for this disc.
    ASSERT_TRUE(m.set_feature_enabled("a", "f", false, &error)) << error;
    const ModResolution off = m.resolve(kGame, "", kDisc, false);
    EXPECT_TRUE(off.ok);
    EXPECT_TRUE(off.packages.empty());
    EXPECT_EQ(off.fingerprint, "777613cd12b872b1f64b805a86ce7fba3e2ad06052cf8acd4a762b054b391d69");
}

TEST(ModResolve, OverlaysFromFilesAndDonorMediaAndResources)
{
    const fs::path root = modtest::scratch_dir();
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // sha256("abc")
    const fs::path donor = root / "donor.bin";
    modtest::write_file(donor, "xxabcyy");
    // The folder layout is installed, then id, then version. The payload is put there before
    // manager_of writes the manifest beside it and scans.
    const fs::path dir = root / "mods" / "installed" / "a" / "1.0.0";
    modtest::write_file(dir / "data" / "abc.bin", "abc");
    // The disc_sha256 line comes first in the sections so that it falls into the [[target]] table
    // written just before them; after feature() it would belong to the feature.
    ModPackageManager m = manager_of(root / "mods",
                                     {{"a", "1.0.0",
                                       "disc_sha256 = \"" + kDisc + "\"\n" + feature("f", true) + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\n"
                                                            "offset = 8192\nfile = \"data/abc.bin\"\nsha256 = \"" +
                                           abc + "\"\n"}});
    ModResolution plan = m.resolve(kGame, "", kDisc, false);
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.overlays.size(), 1u);
    EXPECT_EQ(plan.overlays[0].offset, 8192u);
    EXPECT_EQ(plan.overlays[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(plan.overlays[0].target, ModPatchTarget::disc_user);

    // The file changed after installation: the plan fails and names the overlay.
    modtest::write_file(dir / "data" / "abc.bin", "abd");
    // The same manager is used with no new scan, so the payload has to be read and hashed when the
    // plan is resolved. The new text has the same length as the old, so only the digest can tell
    // them apart.
    plan = m.resolve(kGame, "", kDisc, false);
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.errors, std::vector<std::string>{"a/f: overlay payload changed after installation"});
}

// Two overlays slice one donor file the player binds; the resource carries the verified bytes.
TEST(ModResolve, DonorMediaAreVerifiedAndSliced)
{
    const fs::path root = modtest::scratch_dir();
    // sha256 of "xxabcyy", "abc" and "yy" (python3 hashlib).
    const std::string donor_sha = "44f7baeaffbc7b962d78206b1600df159d706e002ae43d70a68f737a5942f73e";
    const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string yy_sha = "ef90d9c1ec76b1edc9edfaf2c0c05359c10ccc49ae8ecf7b7fd25ce9c02e86a4";
    const fs::path donor = root / "donor.bin";
    modtest::write_file(donor, "xxabcyy");
    // The donor's seven bytes are xx, abc, yy. The first overlay takes three bytes from offset 2,
    // and the second takes two from offset 5, ending exactly at the file's end, so the bounds
    // check must accept 5 + 2 = 7. The donor has a digest for the whole file and each slice has
    // its own.
    const std::string text =
        "disc_sha256 = \"" + kDisc + "\"\n" + feature("f", true) +
        "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"Donor\"\nformat = \"file\"\nrequired = true\n"
        "size = 7\nsha256 = \"" + donor_sha + "\"\n"
        "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 100\nresource = \"donor\"\n"
        "resource_offset = 2\nsize = 3\nsha256 = \"" + abc_sha + "\"\nexpected_sha256 = \"" + std::string(64, '1') + "\"\n"
        "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 200\nresource = \"donor\"\n"
        "resource_offset = 5\nsize = 2\nsha256 = \"" + yy_sha + "\"\nexpected_sha256 = \"" + std::string(64, '2') + "\"\n";
    ModPackageManager m = manager_of(root / "mods", {{"a", "1.0.0", text}});
    // Resolving goes on after the first error, so the player sees all three at once: the overlays
    // in their order, then the resource.
    ModResolution plan = m.resolve(kGame, "", kDisc, false);
    // Nothing bound: the overlays have no donor, and the required resource is missing.
    EXPECT_EQ(plan.errors, (std::vector<std::string>{"a/f: overlay resource is unavailable or out of bounds",
                                                      "a/f: overlay resource is unavailable or out of bounds",
                                                      "a/f: required resource not selected: donor"}));
    std::string error;
    ASSERT_TRUE(m.set_feature_resource_path("a", "f", "donor", donor, &error)) << error;
    plan = m.resolve(kGame, "", kDisc, false);
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.overlays.size(), 2u);
    EXPECT_EQ(plan.overlays[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(plan.overlays[1].payload, (std::vector<uint8_t>{'y', 'y'}));
    ASSERT_EQ(plan.resources.size(), 1u);
    // The resource carries the whole donor, while the overlays carry only their own slices of it.
    ASSERT_NE(plan.resources[0].media, nullptr);
    EXPECT_EQ(std::string(plan.resources[0].media->begin(), plan.resources[0].media->end()), "xxabcyy");
    EXPECT_EQ(plan.resources[0].path, donor);

    // skip_prepared leaves everything media-backed out only for packages with a preparer.
    EXPECT_EQ(m.resolve(kGame, "", kDisc, true).overlays.size(), 2u);

    // A donor that changed fails each use with the loader's text.
    modtest::write_file(donor, "xxabcyz");
    // Only the donor's last byte changed and its length is still 7. The abc slice would still
    // match its own digest, yet its overlay fails too, because the whole donor is verified before
    // a slice is taken.
    plan = m.resolve(kGame, "", kDisc, false);
    EXPECT_EQ(plan.errors, (std::vector<std::string>{"a/f: donor SHA-256 does not match",
                                                      "a/f: donor SHA-256 does not match",
                                                      "a/f: donor: donor SHA-256 does not match"}));
}

// Legacy packages (no [[feature]]) switched on by the player contribute their derived disc; two
// providers make the plan fail with both named.
TEST(ModResolve, DerivedDiscsOfLegacyPackages)
{
    const fs::path root = modtest::scratch_dir();
    // This is passed as root keys: it describes the whole package and belongs to no feature.
    const std::string disc = "derived_disc = [ { kind = \"vcdiff\", patch = \"patches/d.vcdiff\", patch_sha256 = \"" +
                             std::string(64, '1') + "\", output_size = 4096, output_sha256 = \"" + std::string(64, '2') +
                             "\" } ]\n";
    // The patch file holds just three bytes and does not have the declared digest, yet the plan
    // below is good: resolve passes on the patch's path and digest without comparing them. The
    // check comes when the disc is built.
    for (const char *id : {"a", "b"}) {
        modtest::write_file(root / "installed" / id / "1.0.0" / "patches" / "d.vcdiff", "VCD");
        modtest::put_package(root, "installed", id, "1.0.0", "", 10, disc);
    }
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    ASSERT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    ModResolution plan = m.resolve(kGame, "", kDisc, false);
    EXPECT_TRUE(plan.ok);
    EXPECT_TRUE(plan.derived_discs.empty()); // nothing switched on yet

    std::string error;
    // These packages have no feature to switch, so the switch is for the package as a whole.
    // Enabling b first shows that the provider is picked by its state and not by its place in id
    // order.
    ASSERT_TRUE(m.set_enabled("b", true, &error)) << error;
    plan = m.resolve(kGame, "", kDisc, false);
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.derived_discs.size(), 1u);
    const ModResolution::DerivedDisc &d = plan.derived_discs[0];
    EXPECT_EQ(d.kind, "vcdiff");
    // The manifest gives a path relative to the package; the plan gives it joined to that
    // version's folder.
    EXPECT_EQ(d.patch, root / "installed/b/1.0.0/patches/d.vcdiff");
    EXPECT_EQ(d.patch_sha256, std::string(64, '1'));
    EXPECT_EQ(d.output_size, 4096u);
    EXPECT_EQ(d.output_sha256, std::string(64, '2'));
    EXPECT_EQ(d.package, "b");

    ASSERT_TRUE(m.set_enabled("a", true, &error)) << error;
    plan = m.resolve(kGame, "", kDisc, false);
    EXPECT_FALSE(plan.ok);
    // The names come in id order, although b was switched on before a.
    EXPECT_EQ(plan.errors, std::vector<std::string>{"more than one derived-disc provider is active: a, b"});
    EXPECT_TRUE(plan.derived_discs.empty());
}

// An overlay's when_feature test reads another package's feature; a package that is not enabled
// counts as off.
TEST(ModResolve, OverlaysFollowAnotherPackagesFeature)
{
    const fs::path root = modtest::scratch_dir();
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // sha256("abc")
    modtest::write_file(root / "installed/a/1.0.0/data/abc.bin", "abc");
    // A template for two overlays that differ only in offset and wanted state. The search is
    // case-sensitive, so OFFSET does not match the key offset before it. Both markers must stay in
    // the text: if one were not found, replace would throw std::out_of_range.
    const std::string overlay = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = OFFSET\n"
                                "file = \"data/abc.bin\"\nsha256 = \"" + abc + "\"\n"
                                "when_feature = { package = \"b\", feature = \"hd\", enabled = STATE }\n";
    std::string sections = "disc_sha256 = \"" + kDisc + "\"\n" + feature("f", true);
    // The overlay at 100 wants the other feature on and the one at 200 wants it off, so exactly
    // one of them applies in either state and the offset tells which.
    for (const auto &[offset, state] : {std::pair{"100", "true"}, std::pair{"200", "false"}}) {
        std::string o = overlay;
        o.replace(o.find("OFFSET"), 6, offset);
        o.replace(o.find("STATE"), 5, state);
        sections += o;
    }
    modtest::put_package(root, "installed", "a", "1.0.0", sections);
    modtest::put_package(root, "installed", "b", "1.0.0", feature("hd", false));
    ModPackageManager m(root);
    ASSERT_TRUE(m.scan(nullptr));
    ASSERT_TRUE(m.scan_warnings.empty()) << m.scan_warnings.front();
    // Resolves anew on each call, so a setting changed between two calls shows in the second
    // without another scan.
    const auto offsets = [&] {
        const ModResolution plan = m.resolve(kGame, "", kDisc, false);
        EXPECT_TRUE(plan.ok) << (plan.errors.empty() ? "" : plan.errors.front());
        std::vector<uint64_t> out;
        for (const ModResolution::Overlay &o : plan.overlays)
            out.push_back(o.offset);
        return out;
    };
    // The only feature of b is off, so b is not an active package at all. The test for enabled =
    // false must still hold then, and must not raise an error about a package that is absent.
    EXPECT_EQ(offsets(), std::vector<uint64_t>{200});
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("b", "hd", true, &error)) << error;
    // Nothing in a was touched: switching the feature in b alone exchanges one of a's overlays for
    // the other.
    EXPECT_EQ(offsets(), std::vector<uint64_t>{100});
}

} // namespace
