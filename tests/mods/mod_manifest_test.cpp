// read_manifest: every fault a manifest can have, each with its exact text, and good manifests whose
// records are compared field by field with values written out here.
#include "mods/mod_package_manager.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// FIPS 180-2 digest of "abc", the payload of the file overlays below.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// A digest here is 64 lowercase hex digits, and a repeated digit has that shape. The tests that
// use this value look at its form and at where it ends up in the record; no bytes are hashed to
// compare with it.
const std::string kDisc = std::string(64, 'd');
const std::string kHash1 = std::string(64, '1');
// Differs from kHash1 so that a record which swaps two digests, such as the patch and output
// digests of a derived disc, fails its comparison.
const std::string kHash2 = std::string(64, '2');

// A manifest: root keys, one target (unless the root text brings its own), then the sections.
std::string pkg(int fv, const std::string &root = "", const std::string &sections = "",
                const std::string &target = "[[target]]\ngame_id = \"SLUS-00001\"\n")
{
    // In TOML a bare key belongs to the last table header above it, so root text has to come
    // before the target and the sections after it. The digit of format_version sits at index 17
    // ("format_version" is 14 characters and " = " is 3), which is what the row replacing one
    // character at position 17 with 4294967297 relies on.
    return "format_version = " + std::to_string(fv) + "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + root +
           target + sections;
}

// Ends inside the feature table with a line break, so a row can append further keys of the same
// feature, for example a channel line, directly after it.
const std::string kFeatureF = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
const std::string kFeatureG = "[[feature]]\nid = \"g\"\nname = \"G\"\n";
// A feature-style package with features f (and g) and the given later sections.
std::string fpkg(int fv, const std::string &sections, const std::string &root = "", bool with_g = false)
{
    // The argument order differs from pkg: sections come before root text here, and since both are
    // strings a swap would still compile. The target carries a disc_sha256 because packages with
    // disc overlays need one on every target; without it the overlay rows could stop at that rule
    // instead of the one they are about.
    return pkg(fv, root, kFeatureF + (with_g ? kFeatureG : "") + sections,
               "[[target]]\ngame_id = \"SLUS-00001\"\ndisc_sha256 = \"" + kDisc + "\"\n");
}

// Selectable values are 0, 2, 4, 6, 8 and 10. That makes 3 a value inside the bounds but off the
// step, and 11 a value above the maximum, which the condition rows use as two separate faults.
const std::string kSpeed = "[[option]]\nfeature = \"f\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\n"
                           "min = 0\nmax = 10\nstep = 2\ndefault = 4\n";
// The range 0 to 255 fills a u8 exactly, so an addend of 1 reaches 256 and an addend of -1 reaches
// -1, and neither fits. No step is given, which leaves it at 1.
const std::string kByte = "[[option]]\nfeature = \"f\"\nid = \"byte\"\nlabel = \"Byte\"\ntype = \"integer\"\n"
                          "min = 0\nmax = 255\ndefault = 0\n";
// Has no default, so rows can append a default or disabled_by line without repeating a key, which
// TOML forbids. It also serves as the option of the wrong type wherever an integer option is
// required.
const std::string kToggle = "[[option]]\nfeature = \"f\"\nid = \"toggle\"\nlabel = \"Toggle\"\ntype = \"boolean\"\n";
// lui $8, 0x1234 ; ori $8, $8, 0x5678 (bytes from mipsel-linux-gnu-as)
const std::string kLuiOri = "3412083c78560835";

// One complete manifest and the reason it must be refused with. check_rows compares the reason
// exactly, with two exceptions: a "TOML " prefix asks for the rest to occur somewhere in the
// message, and "{dir}" stands for the folder the manifest is in.
struct BadRow {
    const char *name;
    std::string text;
    std::string expected; // the reason after "<path>: "; "TOML <part>" for the TOML library's own text
};

// Several rows hold more than one fault and so fix the order of the checks. The beta channel
// together with format_version 11 must report the channel, and the ids with a capital, a blank or
// a slash come without any target yet must report the id. Moving a check in the reader can
// therefore break a row whose own rule has not changed.
std::vector<BadRow> identity_rows()
{
    // The id limit is 96 bytes: 97 is refused here and 96 is accepted in BoundaryValuesPass. The
    // version is held to folder-name rules because it becomes a folder below installed/<id>/, so
    // 1.0.0-x/../../../y would lead out of it. Control bytes are written as TOML escapes, since a
    // raw one is not allowed in a TOML string, and the reader has to judge the decoded text. In
    // the conflict lists the second entry is the bad one, so checking just the first would not be
    // enough.
    return {
        {"missing name", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\n", "TOML key \"name\" not found"},
        {"format_version as a string", "format_version = \"1\"\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "TOML bad_cast to integer"},
        {"syntax error", "format_version = \n", "TOML missing value"},
        {"author links share a name",
         pkg(1, "[[author_link]]\nname = \"Home\"\nurl = \"https://a\"\n[[author_link]]\nname = \"Home\"\nurl = "
                "\"https://b\"\n"),
         "empty or duplicate author link name"},
        {"author link without a name", pkg(1, "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n"),
         "empty or duplicate author link name"},
        {"author link on ftp", pkg(1, "[[author_link]]\nname = \"Home\"\nurl = \"ftp://a\"\n"),
         "author link URL must use http or https"},
        {"source url on ftp", pkg(1, "source_url = \"ftp://x\"\n"), "source URL must use http or https"},
        {"channel in capitals", pkg(1, "channel = \"Stable\"\n"), "channel must be stable, experimental or developer"},
        {"bad channel is reported before a bad format_version", pkg(11, "channel = \"beta\"\n"),
         "channel must be stable, experimental or developer"},
        {"format_version 0", pkg(0), "unsupported format_version"},
        {"format_version 11", pkg(11), "unsupported format_version"},
        {"format_version -1", pkg(-1), "unsupported format_version"},
        // 2^32 + 1: a 32-bit read would take it for 1.
        {"format_version 4294967297", pkg(1).replace(17, 1, "4294967297"), "unsupported format_version"},
        {"97-byte id", "format_version = 1\nid = \"" + std::string(97, 'a') +
                           "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n",
         "invalid package id"},
        {"empty id", "format_version = 1\nid = \"\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n",
         "invalid package id"},
        {"id with a capital", "format_version = 1\nid = \"Pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n", "invalid package id"},
        {"id with a blank", "format_version = 1\nid = \"a b\"\nversion = \"1.0.0\"\nname = \"P\"\n", "invalid package id"},
        {"id with a slash", "format_version = 1\nid = \"a/b\"\nversion = \"1.0.0\"\nname = \"P\"\n", "invalid package id"},
        {"id beginning with a dot", "format_version = 1\nid = \".a\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "invalid package id"},
        {"id ending with a dot", "format_version = 1\nid = \"a.\"\nversion = \"1.0.0\"\nname = \"P\"\n", "invalid package id"},
        {"version 1.2", "format_version = 1\nid = \"a\"\nversion = \"1.2\"\nname = \"P\"\n", "invalid semantic version"},
        {"version that climbs out of its folder", "format_version = 1\nid = \"a\"\nversion = \"1.0.0-x/../../../y\"\nname = \"P\"\n",
         "version is not a safe folder name"},
        {"version with a backslash", "format_version = 1\nid = \"a\"\nversion = \"1.0.0-x\\\\y\"\nname = \"P\"\n",
         "version is not a safe folder name"},
        {"version with a control byte", "format_version = 1\nid = \"a\"\nversion = \"1.0.0-\\u0001\"\nname = \"P\"\n",
         "version is not a safe folder name"},
        {"version with a NUL", "format_version = 1\nid = \"a\"\nversion = \"1.0.0-\\u0000\"\nname = \"P\"\n",
         "version is not a safe folder name"},
        {"empty name", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"\"\n", "package name is empty"},
        {"resolver builtin without colon", pkg(1, "resolver = \"builtin\"\n"), "resolver must be declarative or builtin:<id>"},
        {"resolver Declarative", pkg(1, "resolver = \"Declarative\"\n"), "resolver must be declarative or builtin:<id>"},
        {"save_compatibility Shared", pkg(1, "save_compatibility = \"Shared\"\n"),
         "save_compatibility must be shared or isolated"},
        {"prepare below format_version 9", pkg(8, "prepare = \"ripper\"\n"),
         "media preparation requires format_version 9 and a valid provider id"},
        {"prepare with a bad id", pkg(9, "prepare = \"Ripper\"\n"),
         "media preparation requires format_version 9 and a valid provider id"},
        {"target exe_sha256 as an integer", pkg(1, "", "", "[[target]]\ngame_id = \"G\"\nexe_sha256 = 5\n"),
         "TOML bad_cast to string"},
        {"empty game_id", pkg(1, "", "", "[[target]]\ngame_id = \"\"\n"), "target game_id is empty"},
        {"no target", pkg(1, "", "", ""), "package has no [[target]] entries"},
        {"empty target list", pkg(1, "target = []\n", "", ""), "package has no [[target]] entries"},
        {"bad dependency id", pkg(1, "", "[[dependency]]\nid = \"Other\"\n"), "invalid dependency id"},
        {"bad conflict id", pkg(1, "conflicts = [\"ok\", \"Not ok\"]\n"), "invalid conflict id"},
        {"conflict that is not a string", pkg(1, "conflicts = [\"ok\", 5]\n"), "TOML bad_cast to string"},
    };
}

// Rows about a format_version gate use the version directly below it: 5 for feature channels, 4
// for resources, 7 for verified media and 8 for source bindings. A gate that is off by one then
// accepts the manifest, or reports something else, and the row fails.
std::vector<BadRow> feature_rows()
{
    // Gives no format, size or digest, which is enough for an ordinary resource from
    // format_version 5 on. The table is still open at the end, so rows add the keys they test
    // straight after it.
    const std::string resource = "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n";
    // With min 0, max 10 and step 3 the selectable values are 0, 3, 6 and 9, so the default 10 is
    // within bounds and still refused. 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer holds. 536870913 is 512 MiB plus one byte, one past the largest verified file. The
    // duplicate feature also has an empty name, which fixes that the id is reported first. Choice
    // defaults are compared with case, so "Low" does not match "low".
    return {
        {"feature channel below format_version 6", pkg(5, "", kFeatureF + "channel = \"stable\"\n"),
         "per-feature channel requires format_version 6"},
        {"feature channel beta", pkg(6, "", kFeatureF + "channel = \"beta\"\n"),
         "channel must be stable, experimental or developer"},
        {"duplicate feature id before its empty name", pkg(1, "", kFeatureF + "[[feature]]\nid = \"f\"\nname = \"\"\n"),
         "invalid or duplicate feature id"},
        {"invalid feature id", pkg(1, "", "[[feature]]\nid = \"F\"\nname = \"F\"\n"), "invalid or duplicate feature id"},
        {"empty feature name", pkg(1, "", "[[feature]]\nid = \"f\"\nname = \"\"\n"), "feature name is empty"},
        {"empty feature list", pkg(1, "feature = []\n"), "package has no [[feature]] entries"},
        {"option of an unknown feature", fpkg(1, "[[option]]\nfeature = \"x\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
         "option references unknown feature"},
        {"feature-style option without feature", fpkg(1, "[[option]]\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
         "TOML key \"feature\" not found"},
        {"option id reused in its feature", fpkg(1, kToggle + kToggle), "invalid or duplicate option id"},
        {"invalid option id", fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"O\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
         "invalid or duplicate option id"},
        {"choice default in another case",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"Low\"\n"
                 "[[option.choice]]\nvalue = \"low\"\nlabel = \"Low\"\n"),
         "choice default is not declared"},
        {"choice without choices",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"a\"\nchoice = []\n"),
         "choice default is not declared"},
        {"boolean default yes", fpkg(1, kToggle + "default = \"yes\"\n"), "boolean default must be true or false"},
        {"integer default off the step",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                 "step = 3\ndefault = 10\n"),
         "invalid integer bounds/default"},
        {"integer step 0",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                 "step = 0\ndefault = 0\n"),
         "invalid integer bounds/default"},
        {"integer min above max",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 5\nmax = 4\n"
                 "default = 5\n"),
         "invalid integer bounds/default"},
        {"integer max beyond 64 bits",
         fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 0\n"
                 "max = 9223372036854775808\ndefault = 0\n"),
         "TOML outside the 64-bit range"},
        {"unknown option type", fpkg(1, "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"float\"\n"),
         "unknown option type"},
        {"disabled_by itself", fpkg(1, kToggle + "disabled_by = \"toggle\"\n"), "option disabled_by references itself"},
        {"disabled_by an integer option", fpkg(1, kSpeed + kToggle + "disabled_by = \"speed\"\n"),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by a boolean of another feature",
         fpkg(1, kToggle + "disabled_by = \"other\"\n[[option]]\nfeature = \"g\"\nid = \"other\"\nlabel = \"O\"\n"
                 "type = \"boolean\"\n", "", true),
         "option disabled_by must name a boolean option in the same feature"},
        {"resources below format_version 5", fpkg(4, resource), "resources require format_version 5"},
        {"sha256 alone below format_version 8", fpkg(7, resource + "sha256 = \"" + kHash1 + "\"\n"),
         "verified media requires format_version 8"},
        {"psx-disc below format_version 8", fpkg(7, resource + "format = \"psx-disc\"\n"),
         "verified media requires format_version 8"},
        {"sha256 alone", fpkg(8, resource + "sha256 = \"" + kHash1 + "\"\n"), "TOML key \"size\" not found"},
        {"verified media one byte too large", fpkg(8, resource + "size = 536870913\nsha256 = \"" + kHash1 + "\"\n"),
         "invalid verified media identity or format"},
        {"verified media of 0 bytes", fpkg(8, resource + "size = 0\nsha256 = \"" + kHash1 + "\"\n"),
         "invalid verified media identity or format"},
        {"verified media with a capital digest",
         fpkg(8, resource + "size = 1\nsha256 = \"" + std::string(63, 'a') + "A\"\n"),
         "invalid verified media identity or format"},
        {"verified folder", fpkg(8, resource + "format = \"folder\"\nsize = 1\nsha256 = \"" + kHash1 + "\"\n"),
         "invalid verified media identity or format"},
        {"default climbing out", fpkg(5, resource + "format = \"folder\"\ndefault = \"../x\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"absolute default", fpkg(5, resource + "default = \"/etc/passwd\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"default on verified media", fpkg(8, resource + "size = 1\nsha256 = \"" + kHash1 + "\"\ndefault = \"x\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"hidden resource below format_version 9", fpkg(8, resource + "hidden = true\n"),
         "source bindings require format_version 9"},
        {"input resource below format_version 9", fpkg(8, resource + "input_only = true\n"),
         "source bindings require format_version 9"},
        {"shared source on an output", fpkg(9, resource + "shared_source = \"disc\"\n", "prepare = \"ripper\"\n"),
         "shared_source requires an input resource and valid id"},
        {"shared source with a bad id", fpkg(9, resource + "input_only = true\nshared_source = \"Disc\"\n", "prepare = \"ripper\"\n"),
         "shared_source requires an input resource and valid id"},
        {"input without a preparer", fpkg(9, resource + "input_only = true\n"), "source inputs require a trusted preparer"},
        {"resource of an unknown feature", fpkg(5, "[[resource]]\nfeature = \"x\"\nid = \"r\"\nlabel = \"R\"\n"),
         "resource references unknown feature"},
        {"resource id reused", fpkg(5, resource + resource), "invalid or duplicate resource id"},
        {"empty resource label", fpkg(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n"),
         "resource label is empty"},
        {"zip resource", fpkg(5, resource + "format = \"zip\"\n"), "unsupported resource format"},
    };
}

// Covers rules between options and features of one package (constraints) and rules that name
// another package (requirements). Sections they refer to are placed in front of them, because rows
// keep adding keys to the last open table.
std::vector<BadRow> constraint_rows()
{
    // Valid by itself with a default of 3. Listed before high, whose default is 1, it breaks a
    // nondecreasing order, since 3 is greater than 1. The expected message names the options by
    // their labels Low and High, not by their ids.
    const std::string low = "[[option]]\nfeature = \"f\"\nid = \"low\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\n"
                            "max = 9\ndefault = 3\n";
    const std::string high = "[[option]]\nfeature = \"f\"\nid = \"high\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\n"
                             "max = 9\ndefault = 1\n";
    // Belongs to g, not f, because requires_option names an option of the feature that is
    // required. Its range is 0 to 3, so "1" would be accepted and "7" is the invalid value.
    const std::string mode = "[[option]]\nfeature = \"g\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"integer\"\nmin = 0\n"
                             "max = 3\ndefault = 0\n";
    // Needs a package built with with_g set; the row that leaves g out gets the unknown feature
    // error from this same text. The constraint stays open for requires_option and requires_value,
    // which have to be given together.
    const std::string requires_g = "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n";
    // Leaves out the options list, so that each row using it can supply its own: one option, a
    // boolean, the same option twice, or two options whose defaults are out of order.
    const std::string ordered = "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n";
    // A requirement that is complete for format_version 7. The package it names does not exist in
    // the test, and reading a manifest does not look for it: the feature-style record below is
    // accepted with requirements on the same name.
    const std::string req = "[[requirement]]\nfeature = \"f\"\npackage = \"other\"\nrequires_feature = \"x\"\n";
    // A requirement may give conditions as a when_option and when_value pair and as a when table.
    // Speed "2" in one and "4" in the other are both selectable, so what is refused is the
    // contradiction. Speed "3" fails because the step is 2, and the bare number 2 fails because
    // condition values are strings. The row with the extra key also names an unknown feature,
    // which fixes that unknown keys are reported first. The own-package row works because pkg
    // gives every manifest the id "pkg".
    return {
        {"constraints below format_version 3", fpkg(2, ordered + "options = [\"low\", \"high\"]\n"),
         "constraints require format_version 3"},
        {"constraint of an unknown feature", fpkg(3, "[[constraint]]\nfeature = \"x\"\nkind = \"ordered_integer\"\n"),
         "constraint references unknown feature"},
        {"requires_feature below format_version 4", fpkg(3, requires_g, "", true),
         "requires_feature constraints require format_version 4"},
        {"requires an unknown feature", fpkg(4, requires_g), "requires_feature references unknown feature"},
        {"requires an option without a value", fpkg(4, mode + requires_g + "requires_option = \"mode\"\n", "", true),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"requires an unknown option", fpkg(4, mode + requires_g + "requires_option = \"x\"\nrequires_value = \"1\"\n", "", true),
         "requires_feature references unknown option"},
        {"requires an invalid value", fpkg(4, mode + requires_g + "requires_option = \"mode\"\nrequires_value = \"7\"\n", "", true),
         "requires_feature references invalid option value"},
        {"ordered direction upward",
         fpkg(3, low + high + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"upward\"\n"
                              "options = [\"low\", \"high\"]\n"),
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {"ordered over one option", fpkg(3, low + ordered + "options = [\"low\"]\n"),
         "ordered_integer requires at least two options"},
        {"ordered over a boolean", fpkg(3, low + kToggle + ordered + "options = [\"low\", \"toggle\"]\n"),
         "ordered_integer must reference same-feature integer options"},
        {"ordered twice over one option", fpkg(3, low + high + ordered + "options = [\"low\", \"low\"]\n"),
         "ordered_integer contains a duplicate option"},
        {"ordered defaults 3 then 1", fpkg(3, low + high + ordered + "options = [\"low\", \"high\"]\n"),
         "constraint defaults are invalid: Low must be less than or equal to High"},
        {"unknown constraint kind", fpkg(3, "[[constraint]]\nfeature = \"f\"\nkind = \"exclusive\"\n"),
         "unknown constraint kind"},
        {"requirement in a legacy package",
         pkg(7, "", "[[requirement]]\nfeature = \"legacy\"\npackage = \"other\"\nrequires_feature = \"x\"\n"),
         "requirements require explicit [[feature]] ownership"},
        {"requirement below format_version 7", fpkg(6, req), "requirements require format_version 7"},
        {"requirement with an unknown key before its feature",
         fpkg(7, "[[requirement]]\nfeature = \"nope\"\nextra = 1\npackage = \"other\"\nrequires_feature = \"x\"\n"),
         "requirement has unknown field: extra"},
        {"requirement of an unknown feature",
         fpkg(7, "[[requirement]]\nfeature = \"nope\"\npackage = \"other\"\nrequires_feature = \"x\"\n"),
         "requirement references unknown feature"},
        {"requirement of a bad package id",
         fpkg(7, "[[requirement]]\nfeature = \"f\"\npackage = \"Other\"\nrequires_feature = \"x\"\n"),
         "requirement references an invalid id"},
        {"requirement of a bad feature id",
         fpkg(7, "[[requirement]]\nfeature = \"f\"\npackage = \"other\"\nrequires_feature = \"X\"\n"),
         "requirement references an invalid id"},
        {"requirement of its own package",
         fpkg(7, "[[requirement]]\nfeature = \"f\"\npackage = \"pkg\"\nrequires_feature = \"x\"\n"),
         "requirement names its own package; use a requires_feature [[constraint]] instead"},
        {"requirement with an empty version", fpkg(7, req + "version = \"\"\n"), "requirement version is empty"},
        {"requirement condition without its value", fpkg(7, kSpeed + req + "when_option = \"speed\"\n"),
         "requirement condition requires both when_option and when_value"},
        {"requirement with two values for one option",
         fpkg(7, kSpeed + req + "when_option = \"speed\"\nwhen_value = \"2\"\nwhen = { speed = \"4\" }\n"),
         "requirement has conflicting conditions for speed"},
        {"requirement condition on an unknown option", fpkg(7, req + "when = { speed = \"2\" }\n"),
         "requirement references unknown option"},
        {"requirement condition off the step", fpkg(7, kSpeed + req + "when = { speed = \"3\" }\n"),
         "requirement condition has invalid option value"},
        {"condition value that is not a string", fpkg(7, kSpeed + req + "when = { speed = 2 }\n"), "TOML bad_cast to string"},
    };
}

// The rows follow a patch through its parts: where it writes, its guard and new bytes, values
// taken from options, sparse fields, sector and address limits, and conditions. For when_integer
// the value must lie within the bounds for any operator, so 11 is refused with lt. With eq it must
// also be selectable, so 3 is refused for steps of 2, while lt 3 is accepted in
// BoundaryValuesPass.
std::vector<BadRow> patch_rows()
{
    // The address is a multiple of four, which the MIPS encodings need; the unaligned row spells
    // out its own patch at 0x80010002. There is no guard yet, so rows can give an empty one or one
    // that is not hex.
    const std::string exe = "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\n";
    // Four guard bytes and no new bytes. On its own that is already a fault, so a row has to add
    // exactly one of replace, replace_from or fields to get past that check.
    const std::string four = exe + "expected = \"00000000\"\n";
    // The guard is the complete eight-byte LUI/ORI pair the typed encoding expects to find. The
    // format_version 2 row uses it so that the encoding's version is the one thing left to refuse.
    const std::string lui = exe + "expected = \"" + kLuiOri + "\"\n";
    // Ends inside the [patch.replace_from] sub-table. Anything a row appends, such as an addend or
    // an offset, becomes a key of replace_from and not of the patch, so patch keys would have to
    // go before it.
    const std::string rf = four + "[patch.replace_from]\noption = \"byte\"\nencoding = \"u8\"\n";
    // The sparse-field rows build on this four-byte guard. A two-byte literal at offset 3 would
    // end at 5, past the guard. A two-byte literal at offset 0 covers bytes 0 and 1, so a u8 field
    // at offset 1 overlaps it. In the MIPS rows the guard has eight bytes, and a field starting at
    // 4 finds four of the eight it needs.
    const std::string f4 = four;
    // Limits worked out: u16le at offset 3 needs bytes 3 and 4 of a four-byte guard. A raw sector
    // has 2352 bytes, and 2350 plus 3 is 2353; a user-data sector has 2048, and 2047 plus 2 is
    // 2049. Five bytes at 0xFFFFFFFC end at 0x100000001, beyond the 32-bit space. Offset
    // 8796093022208 divided by 2048 is sector 4294967296, which is 2^32. The large option plus 1
    // would exceed 2^63 - 1, so the range check has to notice the overflow instead of wrapping.
    return {
        {"patch of an unknown feature", fpkg(1, "[[patch]]\nfeature = \"x\"\ntarget = \"main_exe\"\n"),
         "patch references unknown feature"},
        {"negative address", fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = -4\n"),
         "patch address is negative"},
        {"negative offset", fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = -1\n"),
         "patch offset is negative"},
        {"target in capitals", fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"MAIN_EXE\"\n"),
         "patch target must be main_exe, disc_raw, or disc_user"},
        {"main_exe without address", fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\noffset = 0\n"),
         "TOML key \"address\" not found"},
        {"empty expected", fpkg(1, exe + "expected = \"\"\nreplace = \"\"\n"), "patch expected must be non-empty hex"},
        {"expected not hex", fpkg(1, exe + "expected = \"zz\"\nreplace = \"00\"\n"), "patch expected must be non-empty hex"},
        {"replace and fields in format_version 1", fpkg(1, four + "replace = \"01020304\"\nfields = []\n"),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"no new bytes", fpkg(1, four), "patch requires exactly one of replace, replace_from, or fields"},
        {"replace shorter than expected", fpkg(1, four + "replace = \"0102\"\n"),
         "patch expected/replace must be equal-length non-empty hex"},
        {"replace_from below format_version 2", fpkg(1, kByte + rf), "replace_from requires format_version 2"},
        {"replace_from unknown key", fpkg(2, kByte + rf + "bogus = 1\n"), "replace_from has unknown field: bogus"},
        {"replace_from negative offset", fpkg(2, kByte + rf + "offset = -1\n"), "replace_from offset must not be negative"},
        {"replace_from encoding u64",
         fpkg(2, kByte + four + "[patch.replace_from]\noption = \"byte\"\nencoding = \"u64le\"\n"),
         "replace_from encoding is unsupported"},
        {"mips encoding in format_version 2",
         fpkg(2, kByte + lui + "[patch.replace_from]\noption = \"byte\"\nencoding = \"mips_lui_ori_u32\"\n"),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"omit_when_default in format_version 2", fpkg(2, kByte + rf + "omit_when_default = true\n"),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"replace_from of a boolean", fpkg(2, kToggle + four + "[patch.replace_from]\noption = \"toggle\"\nencoding = \"u8\"\n"),
         "replace_from must reference a same-feature integer option"},
        {"u16le at offset 3 of 4",
         fpkg(2, kByte + four + "[patch.replace_from]\noption = \"byte\"\nencoding = \"u16le\"\noffset = 3\n"),
         "replace_from value exceeds expected byte range"},
        {"u8 of 0..255 plus 1", fpkg(2, kByte + rf + "addend = 1\n"), "replace_from option range/addend does not fit encoding"},
        {"addend -1 on min 0", fpkg(2, kByte + rf + "addend = -1\n"), "replace_from option range/addend does not fit encoding"},
        {"addend overflowing 64 bits",
         fpkg(2, "[[option]]\nfeature = \"f\"\nid = \"big\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 0\n"
                 "max = 9223372036854775807\ndefault = 0\n" + four +
                     "[patch.replace_from]\noption = \"big\"\nencoding = \"u32le\"\naddend = 1\n"),
         "replace_from option range/addend does not fit encoding"},
        {"mips at an unaligned address",
         fpkg(3, kByte + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010002\nexpected = \"" + kLuiOri +
                     "\"\n[patch.replace_from]\noption = \"byte\"\nencoding = \"mips_lui_ori_u32\"\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
        {"mips on the disc",
         fpkg(3, kByte + "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"" + kLuiOri +
                     "\"\n[patch.replace_from]\noption = \"byte\"\nencoding = \"mips_lui_ori_u32\"\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
        {"mips ori into another register",
         fpkg(3, kByte + exe + "expected = \"3412083c78560935\"\n[patch.replace_from]\noption = \"byte\"\n"
                               "encoding = \"mips_lui_ori_u32\"\n"),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"mips lui into register 0",
         fpkg(3, kByte + exe + "expected = \"3412003c78560035\"\n[patch.replace_from]\noption = \"byte\"\n"
                               "encoding = \"mips_lui_ori_u32\"\n"),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"fields below format_version 4", fpkg(3, f4 + "[[patch.fields]]\nreplace = \"01\"\n"),
         "sparse patch fields require format_version 4"},
        {"empty fields", fpkg(4, f4 + "fields = []\n"), "sparse patch fields must not be empty"},
        {"fields not an array", fpkg(4, f4 + "fields = 1\n"), "TOML bad_cast to array"},
        {"field unknown key", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"01\"\nbogus = 1\n"),
         "sparse patch field has unknown field: bogus"},
        {"field negative offset", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"01\"\noffset = -1\n"),
         "sparse patch field offset must not be negative"},
        {"field with option and replace", fpkg(4, kByte + f4 + "[[patch.fields]]\noption = \"byte\"\nreplace = \"01\"\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"field with replace and encoding", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"01\"\nencoding = \"u8\"\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"field with nothing", fpkg(4, f4 + "[[patch.fields]]\noffset = 1\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"field with only an addend", fpkg(4, f4 + "[[patch.fields]]\naddend = 1\n"),
         "sparse dynamic field requires option and encoding"},
        {"field option without encoding", fpkg(4, kByte + f4 + "[[patch.fields]]\noption = \"byte\"\n"),
         "sparse dynamic field requires option and encoding"},
        {"field encoding u64", fpkg(4, kByte + f4 + "[[patch.fields]]\noption = \"byte\"\nencoding = \"u64le\"\n"),
         "sparse dynamic field encoding is unsupported"},
        {"field of a boolean", fpkg(4, kToggle + f4 + "[[patch.fields]]\noption = \"toggle\"\nencoding = \"u8\"\n"),
         "sparse dynamic field must reference a same-feature integer option"},
        {"field range beyond u8", fpkg(4, kByte + f4 + "[[patch.fields]]\noption = \"byte\"\nencoding = \"u8\"\naddend = 1\n"),
         "sparse dynamic field option range/addend does not fit encoding"},
        {"mips field with an addend",
         fpkg(4, kByte + lui + "[[patch.fields]]\noption = \"byte\"\nencoding = \"mips_lui_ori_u32\"\naddend = 1\n"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"mips field without eight guard bytes",
         fpkg(4, kByte + lui + "[[patch.fields]]\noption = \"byte\"\nencoding = \"mips_lui_ori_u32\"\noffset = 4\n"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"mips field over a broken pair",
         fpkg(4, kByte + exe + "expected = \"3412083c78560935\"\n[[patch.fields]]\noption = \"byte\"\n"
                               "encoding = \"mips_lui_ori_u32\"\n"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"literal field not hex", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"0g\"\n"),
         "sparse patch literal field must be non-empty hex"},
        {"literal field empty", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"\"\n"),
         "sparse patch literal field must be non-empty hex"},
        {"field past the guard", fpkg(4, f4 + "[[patch.fields]]\nreplace = \"0102\"\noffset = 3\n"),
         "sparse patch field exceeds expected guard"},
        {"u8 field inside a literal",
         fpkg(4, kByte + f4 + "[[patch.fields]]\nreplace = \"0102\"\n[[patch.fields]]\noffset = 1\noption = \"byte\"\n"
                              "encoding = \"u8\"\n"),
         "sparse patch fields overlap"},
        {"disc_raw patch crossing a sector",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010101\"\n"),
         "disc patch may not cross a sector boundary"},
        {"disc_user patch crossing a sector",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2047\nexpected = \"0000\"\nreplace = \"0101\"\n"),
         "disc patch may not cross a sector boundary"},
        {"main_exe five bytes at 0xFFFFFFFC",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"0000000000\"\n"
                 "replace = \"0101010101\"\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"main_exe at 2^32",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x100000000\nexpected = \"00\"\nreplace = \"01\"\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"disc_user sector 2^32",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 8796093022208\nexpected = \"00\"\n"
                 "replace = \"01\"\n"),
         "disc patch LBA exceeds runtime index range"},
        {"patch condition without its value", fpkg(1, kSpeed + four + "replace = \"01010101\"\nwhen_option = \"speed\"\n"),
         "patch condition requires both when_option and when_value"},
        {"when_integer below format_version 4",
         fpkg(3, kSpeed + four + "replace = \"01010101\"\nwhen_integer = { option = \"speed\", op = \"eq\", value = 2 }\n"),
         "when_integer requires format_version 4"},
        {"when_integer unknown key",
         fpkg(4, kSpeed + four + "replace = \"01010101\"\nwhen_integer = { option = \"speed\", op = \"eq\", value = 2, x = 1 }\n"),
         "when_integer has unknown field: x"},
        {"when_integer op EQ",
         fpkg(4, kSpeed + four + "replace = \"01010101\"\nwhen_integer = { option = \"speed\", op = \"EQ\", value = 2 }\n"),
         "when_integer op must be eq, ne, lt, le, gt, or ge"},
        {"when_integer on a boolean",
         fpkg(4, kToggle + four + "replace = \"01010101\"\nwhen_integer = { option = \"toggle\", op = \"eq\", value = 1 }\n"),
         "when_integer must reference a same-feature integer option"},
        {"when_integer above max",
         fpkg(4, kSpeed + four + "replace = \"01010101\"\nwhen_integer = { option = \"speed\", op = \"lt\", value = 11 }\n"),
         "when_integer value is outside option bounds"},
        {"when_integer eq between steps",
         fpkg(4, kSpeed + four + "replace = \"01010101\"\nwhen_integer = { option = \"speed\", op = \"eq\", value = 3 }\n"),
         "when_integer equality value is not selectable"},
    };
}

// Three kinds of content share this table. Overlays and plugins need explicit features, while
// derived discs are for packages without any, so the same kind of section is refused from opposite
// sides depending on whether pkg or fpkg builds the manifest.
std::vector<BadRow> overlay_rows()
{
    // Offset 4096 is the start of user-data sector 2 (2 times 2048). No source is named, so a row
    // adds a file or a resource, and giving both or neither is a fault of its own.
    const std::string ov = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\n";
    // Valid in itself: check_rows writes payload.bin with the text "abc", whose digest this is.
    // The rows built on it therefore fail on what they append and not on the payload.
    const std::string file_ov = ov + "file = \"payload.bin\"\nsha256 = \"" + kAbcSha + "\"\n";
    // Size and sha256 together make this a verified resource, which an overlay needs. The size of
    // 100 sets the bound for the slice rows. The digest is also the one res_ov uses for
    // expected_sha256.
    const std::string donor = "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"Donor\"\nsize = 100\nsha256 = \"" +
                              kHash1 + "\"\n";
    // Leaves the slice's size open. For the 100-byte donor, 1 byte at offset 100 ends at 101 and
    // 91 bytes at offset 10 end at 101 as well, so both are out of bounds, and a size of 0 is
    // refused even though it would stay inside.
    const std::string res_ov = ov + "resource = \"donor\"\nsha256 = \"" + kHash2 + "\"\nexpected_sha256 = \"" + kHash1 + "\"\n";
    // Accepted as it stands from format_version 5 on, so rows can test the gate itself at version
    // 4 or append a netplay or when key that is wrong.
    const std::string plugin = "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n";
    // Names the patch file that check_rows creates. Rows that need another path, size or digest
    // write the whole section out, because appending the key a second time would be a TOML error
    // before the rule under test is reached.
    const std::string dd = "[[derived_disc]]\npatch = \"patches/d.vcdiff\"\npatch_sha256 = \"" + kHash1 +
                           "\"\noutput_size = 10\noutput_sha256 = \"" + kHash2 + "\"\n";
    // The row with a digest in capitals names a file that does not exist and must still report the
    // digest, so the form of the hashes is checked before the file is opened. The checksum row
    // changes the last digit of the right digest from d to e, which keeps the form valid and
    // leaves the comparison with the payload to fail. In the row about targets the first one has a
    // disc_sha256 and the second does not: one exact target is not enough.
    return {
        {"overlay in a legacy package", pkg(1, "", "[[overlay]]\n"), "disc overlays require explicit [[feature]] ownership"},
        {"overlay of an unknown feature", fpkg(1, "[[overlay]]\nfeature = \"x\"\n"), "overlay references unknown feature"},
        {"overlay on main_exe", fpkg(1, "[[overlay]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"),
         "overlay target must be disc_raw or disc_user"},
        {"overlay at a negative offset", fpkg(1, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n"),
         "overlay offset is negative"},
        {"overlay with file and resource", fpkg(10, donor + file_ov + "resource = \"donor\"\n"),
         "overlay requires exactly one file or resource"},
        {"overlay with neither", fpkg(1, ov + "sha256 = \"" + kAbcSha + "\"\n"), "overlay requires exactly one file or resource"},
        {"overlay file climbing out", fpkg(1, ov + "file = \"../payload.bin\"\nsha256 = \"" + kAbcSha + "\"\n"),
         "overlay file path is unsafe"},
        {"resource overlay below format_version 10", fpkg(9, donor + res_ov + "size = 10\n"),
         "resource overlays require format_version 10"},
        {"resource overlay of another feature",
         fpkg(10, "[[resource]]\nfeature = \"g\"\nid = \"donor\"\nlabel = \"D\"\nsize = 100\nsha256 = \"" + kHash1 + "\"\n" +
                      res_ov + "size = 10\n", "", true),
         "overlay requires a verified same-feature file resource"},
        {"resource overlay of a psx-disc",
         fpkg(10, "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"D\"\nformat = \"psx-disc\"\nsize = 2048\n"
                  "sha256 = \"" + kHash1 + "\"\n" + res_ov + "size = 10\n"),
         "overlay requires a verified same-feature file resource"},
        {"resource overlay of a plain file",
         fpkg(10, "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"D\"\n" + res_ov + "size = 10\n"),
         "overlay requires a verified same-feature file resource"},
        {"slice starting at the donor's end", fpkg(10, donor + res_ov + "size = 1\nresource_offset = 100\n"),
         "overlay resource slice is out of bounds"},
        {"slice of 0 bytes", fpkg(10, donor + res_ov + "size = 0\n"), "overlay resource slice is out of bounds"},
        {"slice past the donor", fpkg(10, donor + res_ov + "size = 91\nresource_offset = 10\n"),
         "overlay resource slice is out of bounds"},
        {"resource overlay without size", fpkg(10, donor + res_ov), "TOML key \"size\" not found"},
        {"overlay digest in capitals", fpkg(1, ov + "file = \"missing.bin\"\nsha256 = \"" + std::string(64, 'A') + "\"\n"),
         "overlay hashes must be lowercase SHA-256"},
        {"overlay expected digest short",
         fpkg(1, file_ov + "expected_sha256 = \"" + std::string(63, 'a') + "\"\n"), "overlay hashes must be lowercase SHA-256"},
        {"resource overlay without expected_sha256",
         fpkg(10, donor + ov + "resource = \"donor\"\nsha256 = \"" + kHash2 + "\"\nsize = 10\n"),
         "resource overlay requires expected_sha256"},
        {"missing overlay file", fpkg(1, ov + "file = \"missing.bin\"\nsha256 = \"" + kAbcSha + "\"\n"),
         "cannot open {dir}/missing.bin"},
        {"overlay file past the size limit", fpkg(1, ov + "file = \"big.bin\"\nsha256 = \"" + kAbcSha + "\"\n"),
         "archive is too large"},
        {"empty overlay file", fpkg(1, ov + "file = \"empty.bin\"\nsha256 = \"" + kAbcSha + "\"\n"), "overlay payload is empty"},
        {"overlay digest off by one digit",
         fpkg(1, ov + "file = \"payload.bin\"\nsha256 = \"" + kAbcSha.substr(0, 63) + "e\"\n"),
         "overlay payload checksum failed"},
        {"when_feature below format_version 4",
         fpkg(3, file_ov + "when_feature = { package = \"other\", feature = \"x\", enabled = true }\n"),
         "overlay when_feature requires format_version 4"},
        {"when_feature with a version",
         fpkg(4, file_ov + "when_feature = { package = \"other\", feature = \"x\", enabled = true, version = \"1\" }\n"),
         "overlay when_feature has unknown field: version"},
        {"when_feature of a bad package id",
         fpkg(4, file_ov + "when_feature = { package = \"Other\", feature = \"x\", enabled = true }\n"),
         "overlay when_feature references an invalid id"},
        {"when_feature without enabled", fpkg(4, file_ov + "when_feature = { package = \"other\", feature = \"x\" }\n"),
         "TOML key \"enabled\" not found"},
        {"overlay with a target lacking disc_sha256",
         pkg(1, "", kFeatureF + file_ov, "[[target]]\ngame_id = \"G\"\ndisc_sha256 = \"" + kDisc +
                                             "\"\n[[target]]\ngame_id = \"H\"\n"),
         "feature disc overlays require an exact disc_sha256 on every [[target]]"},
        {"plugin in a legacy package", pkg(5, "", plugin), "plugins require explicit [[feature]] ownership"},
        {"plugin below format_version 5", fpkg(4, plugin), "plugins require format_version 5"},
        {"plugin of an unknown feature", fpkg(5, "[[plugin]]\nfeature = \"x\"\nid = \"speed\"\n"),
         "plugin references unknown feature"},
        {"plugin id with a capital", fpkg(5, "[[plugin]]\nfeature = \"f\"\nid = \"Speed\"\n"), "invalid plugin id"},
        {"plugin netplay in capitals", fpkg(5, plugin + "netplay = \"LOCAL_VIEW\"\n"),
         "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
        {"plugin condition on an unknown option", fpkg(5, plugin + "when = { speed = \"2\" }\n"),
         "plugin references unknown option"},
        {"derived disc in a feature-style package", fpkg(1, "[[derived_disc]]\nbogus = 1\n"),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"derived disc of another kind", pkg(1, "", dd + "kind = \"bsdiff\"\n"), "derived_disc kind must be vcdiff"},
        {"derived disc patch climbing out",
         pkg(1, "", "[[derived_disc]]\npatch = \"../d.vcdiff\"\npatch_sha256 = \"" + kHash1 +
                        "\"\noutput_size = 10\noutput_sha256 = \"" + kHash2 + "\"\n"),
         "derived_disc patch path is unsafe"},
        {"derived disc digest in capitals",
         pkg(1, "", "[[derived_disc]]\npatch = \"patches/d.vcdiff\"\npatch_sha256 = \"" + kHash1 +
                        "\"\noutput_size = 10\noutput_sha256 = \"" + std::string(64, 'F') + "\"\n"),
         "derived_disc hashes must be lowercase SHA-256"},
        {"derived disc of 0 bytes",
         pkg(1, "", "[[derived_disc]]\npatch = \"patches/d.vcdiff\"\npatch_sha256 = \"" + kHash1 +
                        "\"\noutput_size = 0\noutput_sha256 = \"" + kHash2 + "\"\n"),
         "derived_disc output_size must be positive"},
        {"derived disc condition on an unknown option", pkg(1, "", dd + "when_option = \"x\"\nwhen_value = \"1\"\n"),
         "derived_disc references unknown option"},
        {"derived disc patch missing",
         pkg(1, "", "[[derived_disc]]\npatch = \"patches/none.vcdiff\"\npatch_sha256 = \"" + kHash1 +
                        "\"\noutput_size = 10\noutput_sha256 = \"" + kHash2 + "\"\n"),
         "derived_disc patch asset is missing: patches/none.vcdiff"},
        {"derived disc patch that is a folder",
         pkg(1, "", "[[derived_disc]]\npatch = \"patches\"\npatch_sha256 = \"" + kHash1 +
                        "\"\noutput_size = 10\noutput_sha256 = \"" + kHash2 + "\"\n"),
         "derived_disc patch asset is missing: patches"},
    };
}

// Runs one table against read_manifest. The payload files are written once and shared by the rows,
// while the manifest is overwritten for each of them, so a row must not depend on files left by
// another.
void check_rows(const std::vector<BadRow> &rows)
{
    const fs::path dir = modtest::scratch_dir();
    modtest::write_file(dir / "payload.bin", "abc");
    modtest::write_file(dir / "empty.bin", "");
    // The file has to exist before resize_file can extend it. 268435457 is 256 MiB plus one byte,
    // and the overlay row that names it must be stopped by its size before any digest matters.
    modtest::write_file(dir / "big.bin", "");
    fs::resize_file(dir / "big.bin", 268435457); // sparse: only its size is looked at
    // The content is not checked when a manifest is read: LegacyPackageRecord accepts the same
    // three bytes next to a patch_sha256 made of ones. What counts here is that a regular file is
    // there, as the row naming the folder itself is refused.
    modtest::write_file(dir / "patches" / "d.vcdiff", "VCD");
    const fs::path manifest = dir / "manifest.toml";
    for (const BadRow &r : rows) {
        SCOPED_TRACE(r.name);
        modtest::write_file(manifest, r.text);
        // A new record for each row keeps one manifest from influencing the next.
        ModPackage p;
        p.name = "kept";
        std::string error = "untouched";
        // An accepted manifest ends the whole table here, because the error text checked below
        // would mean nothing. The trace names the row and the message prints its manifest.
        ASSERT_FALSE(ModPackageManager::read_manifest(manifest, p, &error)) << r.text;
        const std::string prefix = manifest.string() + ": ";
        // Searching backwards from position 0 can match at the very start or nowhere, which makes
        // this a test for the prefix. It has to hold before the prefix is cut off in the next
        // step.
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        const std::string reason = error.substr(prefix.size());
        // Wording that comes from the TOML library is matched in part: for "TOML missing value"
        // the five characters of "TOML " are dropped and "missing value" may occur anywhere in the
        // reason. These rows then skip the exact comparison and the call with a null error.
        if (r.expected.rfind("TOML ", 0) == 0) {
            EXPECT_NE(reason.find(r.expected.substr(5)), std::string::npos) << reason;
            continue;
        }
        // The row is const and the folder is known at run time only, so the substitution is done
        // on a copy. The 5 is the length of "{dir}", and one occurrence is replaced.
        std::string expected = r.expected;
        if (const size_t at = expected.find("{dir}"); at != std::string::npos)
            expected.replace(at, 5, dir.string());
        EXPECT_EQ(reason, expected);
        EXPECT_FALSE(ModPackageManager::read_manifest(manifest, p, nullptr)); // a null error text is allowed
    }
}

// The tables run as separate tests, so a row that ends one of them early through an ASSERT leaves
// the other groups running.
TEST(ModManifest, IdentityAndPackageKeyFaults) { check_rows(identity_rows()); }
TEST(ModManifest, FeatureOptionAndResourceFaults) { check_rows(feature_rows()); }
TEST(ModManifest, ConstraintAndRequirementFaults) { check_rows(constraint_rows()); }
TEST(ModManifest, PatchFaults) { check_rows(patch_rows()); }
TEST(ModManifest, OverlayPluginAndDerivedDiscFaults) { check_rows(overlay_rows()); }

// Goes through three failures that happen before any key is looked at: a file that does not exist,
// text that is not TOML, and bytes that are not UTF-8. The same record is passed to the three
// calls, and its name has to survive them.
TEST(ModManifest, UnreadableFilesKeepTheCallersRecord)
{
    const fs::path dir = modtest::scratch_dir();
    ModPackage p;
    p.name = "kept";
    std::string error;
    // Nothing has been written yet, so this is the missing-file case. It has to stay ahead of the
    // first write_file call.
    EXPECT_FALSE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error));
    EXPECT_EQ(error, (dir / "manifest.toml").string() + ": No such file or directory");
    // The array is not closed. The message comes from the TOML library, so the check below covers
    // the path and the "[error]" that the library's text starts with.
    modtest::write_file(dir / "manifest.toml", "id = [\n");
    EXPECT_FALSE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error));
    EXPECT_EQ(error.rfind((dir / "manifest.toml").string() + ": [error]", 0), 0u) << error;
    // A failed read must not touch the caller's record, not even by resetting it to an empty one.
    EXPECT_EQ(p.name, "kept");
    // Bytes that are not UTF-8 are refused before the TOML library sees them.
    modtest::write_file(dir / "manifest.toml", "name = \"\xff\"\n");
    // The position counts from zero: the characters n, a, m, e, blank, =, blank and the opening
    // quote take positions 0 to 7, which puts the byte 0xff at 8.
    EXPECT_FALSE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error));
    EXPECT_EQ(error, (dir / "manifest.toml").string() + ": invalid UTF-8 at byte 8");
    EXPECT_EQ(p.name, "kept");
}

// ---- good manifests ----

void expect_feature(const ModFeature &got, const std::string &id, const std::string &name, const std::string &author,
                    const std::string &description, const std::string &group, ModChannel channel, bool default_enabled,
                    bool hidden, bool legacy)
{
    // Puts the feature's id into the message of any check that fails below. The arguments are
    // mostly strings in a row, so a call that mixes up two of them compiles and shows up as a
    // mismatch here.
    SCOPED_TRACE("feature " + id);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.author, author);
    EXPECT_EQ(got.description, description);
    EXPECT_EQ(got.group, group);
    EXPECT_EQ(got.channel, channel);
    EXPECT_EQ(got.default_enabled, default_enabled);
    EXPECT_EQ(got.hidden, hidden);
    // Tells a feature the reader made up for a package without [[feature]] sections from one that
    // the manifest declares.
    EXPECT_EQ(got.legacy, legacy);
}

// Compares a complete option, including the fields its type does not use: the tests expect min 0,
// max 0 and step 1 on booleans and choices. default_value is text for every type, so an integer
// default of -4 is expected as "-4".
void expect_option(const ModOption &got, const std::string &feature, const std::string &id, const std::string &label,
                   const std::string &description, const std::string &group, ModOptionType type,
                   const std::string &default_value, int64_t min, int64_t max, int64_t step,
                   const std::vector<std::pair<std::string, std::string>> &choices, const std::string &disabled_by)
{
    SCOPED_TRACE("option " + feature + "/" + id);
    EXPECT_EQ(got.feature, feature);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.label, label);
    EXPECT_EQ(got.description, description);
    EXPECT_EQ(got.group, group);
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(got.default_value, default_value);
    EXPECT_EQ(got.min, min);
    EXPECT_EQ(got.max, max);
    EXPECT_EQ(got.step, step);
    // This one is an ASSERT because the loop indexes got.choices by the expected size; a shorter
    // list would be read past its end.
    ASSERT_EQ(got.choices.size(), choices.size());
    for (size_t i = 0; i < choices.size(); ++i) {
        EXPECT_EQ(got.choices[i].value, choices[i].first);
        EXPECT_EQ(got.choices[i].label, choices[i].second);
    }
    EXPECT_EQ(got.disabled_by, disabled_by);
}

// Lets expected bytes be written as plain hex numbers. The cast keeps the low eight bits, so
// values belong in the range 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// A package without [[feature]] sections: the reader supplies one feature called "legacy" and
// assigns options and patches to it. The manifest also carries values of the wrong type, repeated
// entries and unknown keys, to pin down what is ignored, what is kept and what is filled in.
TEST(ModManifest, LegacyPackageRecord)
{
    const fs::path dir = modtest::scratch_dir();
    // Has to exist before the read, because a derived disc whose patch file is missing is refused.
    modtest::write_file(dir / "patches" / "d.vcdiff", "VCD");
    // Points to watch in this text: the unknown root key is accepted, the feature = "ignored"
    // lines have no effect, the second patch uses the target name "disc", and the hex strings
    // contain blanks and underscores. format_version 2 is the lowest that allows the replace_from
    // in the last patch.
    const std::string text = R"(format_version = 2
id = "old.style_mod-1"
version = "2.1.0-beta.2"
name = "Old Style"
author = "Someone"
description = "Does things"
license = "MIT"
source_url = "https://example.org/old"
channel = "experimental"
resolver = "builtin:"
save_compatibility = "isolated"
prepare = 7
conflicts = ["x", "x", "y.z"]
unknown_root_key = { anything = true }

[[author_link]]
name = "Home"
url = "http://example.org"

[[target]]
game_id = "SLUS-00001"
exe_sha256 = "ABC"

[[target]]
game_id = "*"
disc_sha256 = "def"

[[dependency]]
id = "base"

[[dependency]]
id = "base"
version = ">=1.2.0"

[[option]]
id = "level"
label = "Level"
type = "integer"
min = -10
max = 10
default = -4

[[option]]
feature = "ignored"
id = "fast"
label = "Fast"
type = "boolean"
default = true

[[patch]]
target = "main_exe"
address = 0x80010000
expected = "00 00 00 00"
replace = "01_02_03_04"
when_option = "fast"
when_value = "false"

[[patch]]
feature = "ignored"
target = "disc"
offset = 2350
expected = "AABB"
replace = "ccdd"
order = -5

[[patch]]
target = "disc_user"
offset = 2350
expected = "00"
[patch.replace_from]
option = "level"
encoding = "u8"
addend = 10

[[derived_disc]]
patch = "patches/d.vcdiff"
patch_sha256 = "1111111111111111111111111111111111111111111111111111111111111111"
output_size = 123456789
output_sha256 = "2222222222222222222222222222222222222222222222222222222222222222"
when = { level = "4" }
)";
    modtest::write_file(dir / "manifest.toml", text);
    ModPackage p;
    std::string error;
    ASSERT_TRUE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error)) << error;

    EXPECT_EQ(p.format_version, 2);
    EXPECT_EQ(p.id, "old.style_mod-1");
    EXPECT_EQ(p.version, "2.1.0-beta.2");
    EXPECT_EQ(p.name, "Old Style");
    EXPECT_EQ(p.author, "Someone");
    ASSERT_EQ(p.author_links.size(), 1u);
    EXPECT_EQ(p.author_links[0].name, "Home");
    EXPECT_EQ(p.author_links[0].url, "http://example.org");
    EXPECT_EQ(p.description, "Does things");
    EXPECT_EQ(p.license, "MIT");
    // The manifest gives a source_url but no source_name, and the record comes back with this text
    // as the name of the link.
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.source_url, "https://example.org/old");
    // Nothing follows the colon. The form "builtin:" is accepted and kept as written, while
    // "builtin" without the colon is refused.
    EXPECT_EQ(p.resolver, "builtin:");
    EXPECT_EQ(p.prepare, ""); // an integer counts as absent
    EXPECT_EQ(p.save_compatibility, "isolated");
    EXPECT_EQ(p.channel, ModChannel::experimental);
    // read_manifest sees one file and no neighbours, so origin and shadows_bundled have these
    // values whatever folder the manifest lies in.
    EXPECT_EQ(p.origin, ModPackageOrigin::installed);
    EXPECT_FALSE(p.shadows_bundled);
    // The folder comes from the manifest's own path. Relative paths in the manifest, such as that
    // of the derived disc's patch, are resolved against it.
    EXPECT_EQ(p.directory, dir);
    ASSERT_EQ(p.targets.size(), 2u);
    EXPECT_EQ(p.targets[0].game_id, "SLUS-00001");
    // Target digests are kept as written: neither the three-digit "ABC" in capitals nor "def" is
    // refused. Overlay and derived disc digests are held to 64 lowercase digits.
    EXPECT_EQ(p.targets[0].exe_sha256, "ABC");
    EXPECT_EQ(p.targets[0].disc_sha256, "");
    EXPECT_EQ(p.targets[1].game_id, "*");
    EXPECT_EQ(p.targets[1].exe_sha256, "");
    EXPECT_EQ(p.targets[1].disc_sha256, "def");
    ASSERT_EQ(p.dependencies.size(), 2u);
    EXPECT_EQ(p.dependencies[0].id, "base");
    // A dependency without a version takes any version. The two entries for "base" stay separate
    // and in file order; they are not merged into one requirement.
    EXPECT_EQ(p.dependencies[0].version, "*");
    EXPECT_EQ(p.dependencies[1].version, ">=1.2.0");
    // Repeated conflicts are kept too, so code that walks this list has to cope with the same id
    // twice.
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"x", "x", "y.z"}));

    // The supplied feature takes its name, author, description and channel from the package. It
    // starts switched off, visible and in the group "General".
    ASSERT_EQ(p.features.size(), 1u);
    expect_feature(p.features[0], "legacy", "Old Style", "Someone", "Does things", "General", ModChannel::experimental,
                   false, false, true);
    ASSERT_EQ(p.options.size(), 2u);
    // The manifest gives no step, so it is 1. The feature is "legacy" for both options, although
    // the second one names another feature in the file.
    expect_option(p.options[0], "legacy", "level", "Level", "", "General", ModOptionType::integer, "-4", -10, 10, 1, {}, "");
    // A TOML boolean where the default text belongs counts as absent.
    expect_option(p.options[1], "legacy", "fast", "Fast", "", "General", ModOptionType::boolean, "false", 0, 0, 1, {}, "");
    EXPECT_TRUE(p.constraints.empty());
    EXPECT_TRUE(p.requirements.empty());
    EXPECT_TRUE(p.resources.empty());
    EXPECT_TRUE(p.overlays.empty());
    EXPECT_TRUE(p.plugins.empty());

    // An ASSERT, since the references taken below index up to element 2.
    ASSERT_EQ(p.patches.size(), 3u);
    const ModPatch &a = p.patches[0];
    EXPECT_EQ(a.feature, "legacy");
    EXPECT_EQ(a.target, ModPatchTarget::main_exe);
    // For main_exe the offset field holds the guest address from the address key; for the disc
    // targets it holds the offset key. Code that reads it has to look at the target first.
    EXPECT_EQ(a.offset, 0x80010000);
    EXPECT_EQ(a.expected, bytes({0, 0, 0, 0}));
    // Written as "01_02_03_04" in the manifest, and the guard as "00 00 00 00": separators between
    // the hex digits are dropped, and the equal-length rule applies to the decoded bytes.
    EXPECT_EQ(a.replace, bytes({1, 2, 3, 4}));
    EXPECT_EQ(a.replace_from_option, "");
    EXPECT_EQ(a.when_option, "fast");
    EXPECT_EQ(a.when_value, "false");
    // The when_option and when_value pair is also entered in conditions, so code that applies
    // patches can rely on that one container for both ways of writing a condition.
    EXPECT_EQ(a.conditions, (ModConditions{{"fast", "false"}}));
    EXPECT_FALSE(a.has_when_integer);
    EXPECT_TRUE(a.fields.empty());
    // Without an order key a patch gets its position in the file: this one is number 0 and the
    // last one number 2, while the second keeps its explicit -5.
    EXPECT_EQ(a.order, 0);
    const ModPatch &b = p.patches[1];
    EXPECT_EQ(b.feature, "legacy");
    // "disc" is read as another name for disc_raw. The two bytes at 2350 end at 2352, the last
    // position a patch may reach in a raw sector.
    EXPECT_EQ(b.target, ModPatchTarget::disc_raw);
    EXPECT_EQ(b.offset, 2350);
    EXPECT_EQ(b.expected, bytes({0xAA, 0xBB}));
    EXPECT_EQ(b.replace, bytes({0xCC, 0xDD}));
    EXPECT_EQ(b.order, -5);
    EXPECT_TRUE(b.conditions.empty());
    EXPECT_EQ(b.when_option, "");
    const ModPatch &c = p.patches[2];
    EXPECT_EQ(c.target, ModPatchTarget::disc_user); // 2350 on user data is position 302 of sector 1
    EXPECT_EQ(c.offset, 2350);
    // With replace_from there are no fixed bytes; the value depends on the option. The range -10
    // to 10 plus the addend 10 gives 0 to 20, which fits a u8. Without the addend the negative
    // values would be refused.
    EXPECT_TRUE(c.replace.empty());
    EXPECT_EQ(c.replace_from_option, "level");
    EXPECT_EQ(c.replace_from_encoding, ModValueEncoding::u8);
    EXPECT_EQ(c.replace_from_offset, 0);
    EXPECT_EQ(c.replace_from_addend, 10);
    EXPECT_FALSE(c.omit_when_default);
    EXPECT_EQ(c.order, 2);

    ASSERT_EQ(p.derived_discs.size(), 1u);
    const ModDerivedDisc &d = p.derived_discs[0];
    EXPECT_EQ(d.kind, "vcdiff");
    EXPECT_EQ(d.patch, dir / "patches/d.vcdiff");
    EXPECT_EQ(d.patch_sha256, kHash1);
    EXPECT_EQ(d.output_size, 123456789);
    EXPECT_EQ(d.output_sha256, kHash2);
    // Here the manifest uses a when table with a single entry, and the pair of fields is filled
    // from it. The two ways of writing one condition give the same record.
    EXPECT_EQ(d.when_option, "level");
    EXPECT_EQ(d.when_value, "4");
    EXPECT_EQ(d.conditions, (ModConditions{{"level", "4"}}));
}

// The newest format with as many kinds of section as one package can hold. Besides the plain
// values it pins down the defaults, the handling of wrongly typed keys, ids that are reused across
// features, and cases that lie exactly on a limit.
TEST(ModManifest, FeatureStylePackageRecord)
{
    const fs::path dir = modtest::scratch_dir();
    // The file overlay is checked against kAbcSha while the manifest is read, so the payload has
    // to be in place first and hold exactly these three bytes.
    modtest::write_file(dir / "data" / "payload.bin", "abc");
    modtest::write_file(dir / "textures" / "keep", "");
    // The raw string is interrupted wherever a digest is spliced in: one piece ends with the
    // opening quote and the next starts with the closing one. Optional keys of the wrong type are
    // put in on purpose, such as hidden = "yes", default_enabled = 1 and netplay = true, and they
    // have to read as absent.
    const std::string text = R"(format_version = 10
id = "pkg"
version = "1.10.0"
name = "Full"
source_name = "Repository"
source_url = "https://example.org/full"
prepare = "ripper"

[[target]]
game_id = "SLUS-00001"
disc_sha256 = ")" + kDisc + R"("

[[feature]]
id = "speed"
name = "Speed"
author = "A"
description = "Faster"
group = "Gameplay"
default_enabled = true
hidden = "yes"
channel = "developer"

[[feature]]
id = "gfx"
name = "Graphics"
default_enabled = 1
hidden = true

[[option]]
feature = "speed"
id = "rate"
label = "Rate"
description = "How fast"
group = "Tuning"
type = "integer"
min = 0
max = 10
default = 5

[[option]]
feature = "speed"
id = "cap"
label = "Cap"
type = "integer"
min = 0
max = 10
step = 2
default = 6

[[option]]
feature = "speed"
id = "on"
label = "On"
type = "boolean"
default = "true"

[[option]]
feature = "speed"
id = "mode"
label = "Mode"
type = "choice"
default = "b"
disabled_by = "on"
choice = [ { value = "a", label = "A", extra = 1 }, { value = "b", label = "B" }, { value = "a", label = "A again" } ]

[[option]]
feature = "gfx"
id = "rate"
label = "Rate too"
type = "integer"
min = -5
max = 5
default = -5

[[resource]]
feature = "gfx"
id = "pack"
label = "Pack"
description = "Textures"
file_patterns = "*.png"
file_description = "Images"
format = "folder"
default = "textures"

[[resource]]
feature = "speed"
id = "donor"
label = "Donor disc"
format = "file"
required = true
size = 8
sha256 = ")" + kHash1 + R"("

[[resource]]
feature = "speed"
id = "input"
label = "Your disc"
input_only = true
hidden = true
shared_source = "game-disc"
format = "psx-disc"
size = 536870912
sha256 = ")" + kHash2 + R"("

[[constraint]]
feature = "speed"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["rate", "cap"]

[[constraint]]
feature = "speed"
kind = "requires_feature"
requires_feature = "gfx"
requires_option = "rate"
requires_value = "-1"

[[constraint]]
feature = "gfx"
kind = "requires_feature"
requires_feature = "speed"

[[requirement]]
feature = "speed"
package = "other"
requires_feature = "base"
when_option = "rate"
when_value = "5"
when = { cap = "6", rate = "5" }

[[requirement]]
feature = "gfx"
package = "other"
requires_feature = "hd"
version = "^1.0.0"

[[patch]]
feature = "speed"
target = "main_exe"
address = 0x80010000
expected = ")" + kLuiOri + R"("
order = 3
when = { rate = "5", mode = "a" }
[patch.replace_from]
option = "rate"
encoding = "mips_lui_ori_u32"
omit_when_default = true

[[patch]]
feature = "speed"
target = "main_exe"
address = 0x80020000
expected = "00000000)" + kLuiOri + R"(0000"
when_integer = { option = "cap", op = "ge", value = 3 }
[[patch.fields]]
offset = 4
option = "cap"
encoding = "mips_lui_ori_u32"
[[patch.fields]]
offset = 6
replace = "FFFF"
[[patch.fields]]
offset = 10
option = "rate"
encoding = "u16le"
addend = 100
[[patch.fields]]
offset = "10"
replace = "ee"

[[patch]]
feature = "speed"
target = "disc_raw"
offset = 2350
expected = "0000"
[patch.replace_from]
option = "rate"
encoding = "u8"
offset = 1
addend = 245

[[overlay]]
feature = "gfx"
target = "disc_user"
offset = 4096
file = "data/payload.bin"
sha256 = ")" + kAbcSha + R"("
size = 999
when_feature = { package = "other", feature = "base", enabled = false }

[[overlay]]
feature = "speed"
target = "disc_raw"
offset = 0
resource = "donor"
resource_offset = 2
size = 6
sha256 = ")" + kHash2 + R"("
expected_sha256 = ")" + kHash1 + R"("
order = -1
when_option = "on"
when_value = "true"

[[plugin]]
feature = "speed"
id = "fast.loader"
netplay = "input"
order = 9

[[plugin]]
feature = "speed"
id = "fast.loader"
netplay = true
when = { mode = "a" }

[[plugin]]
feature = "gfx"
id = "hd"
netplay = "host_output"

[[plugin]]
feature = "gfx"
id = "view"
netplay = "local_view"
)";
    modtest::write_file(dir / "manifest.toml", text);
    ModPackage p;
    std::string error;
    ASSERT_TRUE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error)) << error;

    EXPECT_EQ(p.format_version, 10);
    EXPECT_EQ(p.source_name, "Repository");
    EXPECT_EQ(p.prepare, "ripper");
    // The package gives no channel, and stable is the result; the developer channel of its first
    // feature does not change that of the package.
    EXPECT_EQ(p.channel, ModChannel::stable);
    ASSERT_EQ(p.features.size(), 2u);
    // hidden = "yes" is a string and not a boolean, so the feature is not hidden.
    expect_feature(p.features[0], "speed", "Speed", "A", "Faster", "Gameplay", ModChannel::developer, true, false, false);
    // default_enabled = 1 is an integer and not a boolean, so the feature starts switched off,
    // while the true boolean in hidden takes effect.
    expect_feature(p.features[1], "gfx", "Graphics", "", "", "General", ModChannel::stable, false, true, false);

    ASSERT_EQ(p.options.size(), 5u);
    expect_option(p.options[0], "speed", "rate", "Rate", "How fast", "Tuning", ModOptionType::integer, "5", 0, 10, 1, {}, "");
    expect_option(p.options[1], "speed", "cap", "Cap", "", "General", ModOptionType::integer, "6", 0, 10, 2, {}, "");
    expect_option(p.options[2], "speed", "on", "On", "", "General", ModOptionType::boolean, "true", 0, 0, 1, {}, "");
    // The value "a" appears twice with different labels and both entries are kept in file order.
    // The extra key in the first choice is ignored. disabled_by is allowed because "on" is a
    // boolean of the same feature.
    expect_option(p.options[3], "speed", "mode", "Mode", "", "General", ModOptionType::choice, "b", 0, 0, 1,
                  {{"a", "A"}, {"b", "B"}, {"a", "A again"}}, "on");
    // Both features have an option called "rate" with different ranges. An option is identified by
    // its feature and id together; a lookup by id alone could return the wrong one.
    expect_option(p.options[4], "gfx", "rate", "Rate too", "", "General", ModOptionType::integer, "-5", -5, 5, 1, {}, "");

    ASSERT_EQ(p.resources.size(), 3u);
    const ModResource &pack = p.resources[0];
    EXPECT_EQ(pack.feature, "gfx");
    EXPECT_EQ(pack.id, "pack");
    EXPECT_EQ(pack.label, "Pack");
    EXPECT_EQ(pack.description, "Textures");
    EXPECT_EQ(pack.file_patterns, "*.png");
    EXPECT_EQ(pack.file_description, "Images");
    EXPECT_EQ(pack.format, "folder");
    EXPECT_FALSE(pack.required);
    EXPECT_EQ(pack.size, 0);
    EXPECT_EQ(pack.sha256, "");
    EXPECT_EQ(pack.shared_source, "");
    EXPECT_FALSE(pack.input_only);
    EXPECT_FALSE(pack.hidden);
    // The default is kept as the relative text from the manifest and is not joined to the package
    // folder, unlike the file of an overlay.
    EXPECT_EQ(pack.default_path, "textures");
    const ModResource &donor = p.resources[1];
    EXPECT_EQ(donor.format, "file");
    EXPECT_TRUE(donor.required);
    // The overlay that uses this donor takes 6 bytes from offset 2, which ends at 8, exactly at
    // the end of the file. A size of 7 or less here would make the manifest fail.
    EXPECT_EQ(donor.size, 8);
    EXPECT_EQ(donor.sha256, kHash1);
    const ModResource &input = p.resources[2];
    EXPECT_EQ(input.format, "psx-disc");
    // The largest size allowed for verified media, 512 MiB. The row with one byte more is refused
    // in feature_rows.
    EXPECT_EQ(input.size, 536870912);
    EXPECT_EQ(input.sha256, kHash2);
    // An input resource is accepted because the package names a preparer; without the prepare key
    // the same section is refused. The shared source depends on this flag in turn.
    EXPECT_TRUE(input.input_only);
    EXPECT_TRUE(input.hidden);
    EXPECT_EQ(input.shared_source, "game-disc");
    EXPECT_EQ(input.default_path, "");

    ASSERT_EQ(p.constraints.size(), 3u);
    EXPECT_EQ(p.constraints[0].feature, "speed");
    EXPECT_EQ(p.constraints[0].kind, ModConstraintKind::ordered_integer);
    EXPECT_EQ(p.constraints[0].direction, ModOrderDirection::nondecreasing);
    // The order of this list is the order that is checked. The defaults are 5 for rate and 6 for
    // cap, so the nondecreasing rule holds when the manifest is read.
    EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"rate", "cap"}));
    EXPECT_EQ(p.constraints[0].requires_feature, "");
    EXPECT_EQ(p.constraints[1].kind, ModConstraintKind::requires_feature);
    EXPECT_EQ(p.constraints[1].requires_feature, "gfx");
    EXPECT_EQ(p.constraints[1].requires_option, "rate");
    // "-1" is valid for the rate of gfx, which runs from -5 to 5, but not for the rate of speed,
    // which runs from 0 to 10. The value is therefore checked against the option of the required
    // feature and not that of the constraint's owner.
    EXPECT_EQ(p.constraints[1].requires_value, "-1");
    EXPECT_TRUE(p.constraints[1].options.empty());
    EXPECT_EQ(p.constraints[2].feature, "gfx");
    // gfx requires speed while speed requires gfx. The reader accepts the circle, so code that
    // follows these links must not recurse without a stop.
    EXPECT_EQ(p.constraints[2].requires_feature, "speed");
    EXPECT_EQ(p.constraints[2].requires_option, "");

    ASSERT_EQ(p.requirements.size(), 2u);
    EXPECT_EQ(p.requirements[0].feature, "speed");
    EXPECT_EQ(p.requirements[0].package, "other");
    EXPECT_EQ(p.requirements[0].version, "*");
    EXPECT_EQ(p.requirements[0].requires_feature, "base");
    // rate = "5" is given by the pair and again by the table. Equal values collapse into one entry
    // and cap is added, in the order of the ids.
    EXPECT_EQ(p.requirements[0].conditions, (ModConditions{{"cap", "6"}, {"rate", "5"}}));
    EXPECT_EQ(p.requirements[1].version, "^1.0.0");
    EXPECT_TRUE(p.requirements[1].conditions.empty());

    ASSERT_EQ(p.patches.size(), 3u);
    const ModPatch &mips = p.patches[0];
    EXPECT_EQ(mips.offset, 0x80010000);
    // These are the eight bytes of kLuiOri as decoded, in file order, without swapping them into
    // words.
    EXPECT_EQ(mips.expected, bytes({0x34, 0x12, 0x08, 0x3c, 0x78, 0x56, 0x08, 0x35}));
    EXPECT_EQ(mips.replace_from_option, "rate");
    EXPECT_EQ(mips.replace_from_encoding, ModValueEncoding::mips_lui_ori_u32);
    // Accepted from format_version 3 on. It goes with the replace_from of this patch; the plain
    // encoding in the legacy record shows false when the key is not given.
    EXPECT_TRUE(mips.omit_when_default);
    EXPECT_EQ(mips.order, 3);
    // Two conditions: the one whose id sorts first is the single-condition view.
    EXPECT_EQ(mips.conditions, (ModConditions{{"mode", "a"}, {"rate", "5"}}));
    EXPECT_EQ(mips.when_option, "mode");
    EXPECT_EQ(mips.when_value, "a");
    const ModPatch &sparse = p.patches[1];
    // The ge test uses 3, which cap cannot take with its steps of 2. For ordering operators the
    // value just has to lie within the bounds; the same number with eq would be refused.
    EXPECT_TRUE(sparse.has_when_integer);
    EXPECT_EQ(sparse.when_integer_option, "cap");
    EXPECT_EQ(sparse.when_integer_op, ModIntegerPredicateOp::ge);
    EXPECT_EQ(sparse.when_integer_value, 3);
    EXPECT_EQ(sparse.order, 1);
    // The guard is 14 bytes long: 4 zeros, the 8-byte instruction pair and 2 zeros. The fields
    // stay in file order and are not sorted by offset, as the last one at offset 0 shows.
    ASSERT_EQ(sparse.fields.size(), 4u);
    // The pair starts 4 bytes into the guard, so its address is 0x80020004, still a multiple of
    // four. The alignment rule is about this sum and not about the patch's own address alone.
    EXPECT_EQ(sparse.fields[0].offset, 4);
    EXPECT_EQ(sparse.fields[0].option, "cap");
    EXPECT_EQ(sparse.fields[0].encoding, ModValueEncoding::mips_lui_ori_u32);
    EXPECT_TRUE(sparse.fields[0].replace.empty());
    EXPECT_EQ(sparse.fields[1].offset, 6); // bytes 6-7 are not written by the LUI/ORI field at 4
    EXPECT_EQ(sparse.fields[1].replace, bytes({0xFF, 0xFF}));
    EXPECT_EQ(sparse.fields[1].option, "");
    // Bytes 10 and 11 are the opcode half of the ORI, which the MIPS field leaves alone just like
    // bytes 6 and 7. The MIPS field writes 4-5 and 8-9, so this two-byte field does not count as
    // an overlap.
    EXPECT_EQ(sparse.fields[2].offset, 10);
    EXPECT_EQ(sparse.fields[2].encoding, ModValueEncoding::u16le);
    EXPECT_EQ(sparse.fields[2].addend, 100);
    EXPECT_EQ(sparse.fields[3].offset, 0); // a string offset counts as absent
    EXPECT_EQ(sparse.fields[3].replace, bytes({0xEE}));
    const ModPatch &raw = p.patches[2];
    EXPECT_EQ(raw.target, ModPatchTarget::disc_raw);
    // The value goes into the second of the two guard bytes. rate runs from 0 to 10, and with the
    // addend 245 the result is 245 to 255, the last value a u8 can hold; an addend of 246 would be
    // refused.
    EXPECT_EQ(raw.replace_from_offset, 1);
    EXPECT_EQ(raw.replace_from_addend, 245);
    EXPECT_EQ(raw.order, 2);

    ASSERT_EQ(p.overlays.size(), 2u);
    const ModOverlay &file = p.overlays[0];
    EXPECT_EQ(file.feature, "gfx");
    EXPECT_EQ(file.target, ModPatchTarget::disc_user);
    EXPECT_EQ(file.offset, 4096);
    // The file path is stored joined to the package folder, so it can be opened without knowing
    // where the manifest came from.
    EXPECT_EQ(file.file, dir / "data/payload.bin");
    EXPECT_EQ(file.resource, "");
    EXPECT_EQ(file.sha256, kAbcSha);
    EXPECT_EQ(file.expected_sha256, "");
    EXPECT_EQ(file.size, 3); // the payload's length, not the key
    EXPECT_EQ(file.order, 0);
    EXPECT_TRUE(file.has_when_feature);
    EXPECT_EQ(file.when_feature_package, "other");
    EXPECT_EQ(file.when_feature_feature, "base");
    EXPECT_FALSE(file.when_feature_enabled);
    const ModOverlay &slice = p.overlays[1];
    // An overlay from a resource has no file. Code can tell the two sources apart by whether file
    // or resource is empty, since the reader insists on exactly one of them.
    EXPECT_EQ(slice.file, fs::path());
    EXPECT_EQ(slice.resource, "donor");
    EXPECT_EQ(slice.resource_offset, 2);
    EXPECT_EQ(slice.size, 6);
    EXPECT_EQ(slice.expected_sha256, kHash1);
    // An explicit negative order is kept, and it sorts this overlay before the first one, whose
    // order is 0 from its position.
    EXPECT_EQ(slice.order, -1);
    EXPECT_EQ(slice.conditions, (ModConditions{{"on", "true"}}));
    EXPECT_FALSE(slice.has_when_feature);
    // true is simply the starting value of the field. It means nothing while has_when_feature is
    // false, so that flag has to be looked at first.
    EXPECT_TRUE(slice.when_feature_enabled);

    ASSERT_EQ(p.plugins.size(), 4u);
    EXPECT_EQ(p.plugins[0].id, "fast.loader");
    EXPECT_EQ(p.plugins[0].order, 9);
    EXPECT_TRUE(p.plugins[0].netplay_input);
    EXPECT_FALSE(p.plugins[0].netplay_local_view);
    EXPECT_FALSE(p.plugins[0].netplay_host_output);
    // The same plugin id may occur twice in one feature, here with different conditions, so an id
    // does not identify a single entry.
    EXPECT_EQ(p.plugins[1].id, "fast.loader");
    EXPECT_EQ(p.plugins[1].order, 1);
    // netplay = true is not a string and reads as absent, which leaves the three flags clear. A
    // string that is none of the three known words is refused instead.
    EXPECT_FALSE(p.plugins[1].netplay_input || p.plugins[1].netplay_local_view || p.plugins[1].netplay_host_output);
    EXPECT_EQ(p.plugins[1].conditions, (ModConditions{{"mode", "a"}}));
    EXPECT_TRUE(p.plugins[2].netplay_host_output);
    EXPECT_EQ(p.plugins[2].feature, "gfx");
    EXPECT_TRUE(p.plugins[3].netplay_local_view);
    // The default order counts over the whole package: this is the second plugin of gfx but the
    // fourth in the file, so it gets 3.
    EXPECT_EQ(p.plugins[3].order, 3);
    EXPECT_TRUE(p.derived_discs.empty());
}

// The accepted side of the limits whose refused side is in the tables above. Changing a limit in
// the reader needs both places changed together.
TEST(ModManifest, BoundaryValuesPass)
{
    const fs::path dir = modtest::scratch_dir();
    // Sums that end exactly on the limit: four bytes at 0xFFFFFFFC end at 2^32, two bytes at 2350
    // end at 2352, 254 plus 1 is 255, and u16le at offset 2 fills bytes 2 and 3 of four. The slice
    // runs from 0 to 100 of a 100-byte donor. A condition given twice with the same value is no
    // contradiction, and an option id may return in another feature.
    const struct {
        const char *name;
        std::string text;
    } rows[] = {
        {"format_version 1", pkg(1)},
        {"format_version 10", pkg(10)},
        {"96-byte id", "format_version = 1\nid = \"" + std::string(96, 'a') +
                           "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n"},
        {"inner dots", "format_version = 1\nid = \"a.b\"\nversion = \"1.0.0.\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n"},
        {"resolver builtin: alone", pkg(1, "resolver = \"builtin:\"\n")},
        {"prepare in format_version 9", pkg(9, "prepare = \"ripper\"\n")},
        {"main_exe four bytes at 0xFFFFFFFC",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"00000000\"\n"
                 "replace = \"01010101\"\n")},
        {"disc_raw two bytes at 2350",
         fpkg(1, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 2350\nexpected = \"0000\"\nreplace = \"0101\"\n")},
        {"u8 of 0..254 plus 1",
         fpkg(2, "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 0\nmax = 254\n"
                 "default = 0\n[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"
                 "[patch.replace_from]\noption = \"b\"\nencoding = \"u8\"\naddend = 1\n")},
        {"u16le at offset 2 of 4",
         fpkg(2, kByte + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00000000\"\n"
                         "[patch.replace_from]\noption = \"byte\"\nencoding = \"u16le\"\noffset = 2\n")},
        {"when_integer lt between steps",
         fpkg(4, kSpeed + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"
                          "replace = \"01\"\nwhen_integer = { option = \"speed\", op = \"lt\", value = 3 }\n")},
        {"condition given twice alike",
         fpkg(1, kSpeed + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"
                          "replace = \"01\"\nwhen_option = \"speed\"\nwhen_value = \"2\"\nwhen = { speed = \"2\" }\n")},
        {"verified media of 536870912 bytes",
         fpkg(8, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 536870912\nsha256 = \"" + kHash1 + "\"\n")},
        {"option id reused in another feature",
         fpkg(1, kToggle + "[[option]]\nfeature = \"g\"\nid = \"toggle\"\nlabel = \"T\"\ntype = \"boolean\"\n", "", true)},
        {"hidden feature in format_version 1", pkg(1, "", "[[feature]]\nid = \"f\"\nname = \"F\"\nhidden = true\n")},
        {"slice covering the whole donor",
         fpkg(10, "[[resource]]\nfeature = \"f\"\nid = \"d\"\nlabel = \"D\"\nsize = 100\nsha256 = \"" + kHash1 +
                      "\"\n[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nresource = \"d\"\n"
                      "size = 100\nsha256 = \"" + kHash2 + "\"\nexpected_sha256 = \"" + kHash1 + "\"\n")},
        {"target without disc_sha256 when there is no overlay", pkg(1, "", kFeatureF)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        modtest::write_file(dir / "manifest.toml", r.text);
        ModPackage p;
        std::string error;
        // An EXPECT and not an ASSERT, so one refused row does not keep the remaining ones from
        // being tried.
        EXPECT_TRUE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error)) << error << "\n" << r.text;
    }
}

// Reads two manifests into the same record. The first fills in a declared feature and an option,
// the second has neither, so anything left over from the first read becomes visible.
TEST(ModManifest, ASecondReadStartsFromAFreshRecord)
{
    const fs::path dir = modtest::scratch_dir();
    modtest::write_file(dir / "a" / "manifest.toml", fpkg(1, kToggle));
    modtest::write_file(dir / "b" / "manifest.toml", pkg(1));
    ModPackage p;
    ASSERT_TRUE(ModPackageManager::read_manifest(dir / "a" / "manifest.toml", p, nullptr));
    ASSERT_TRUE(ModPackageManager::read_manifest(dir / "b" / "manifest.toml", p, nullptr));
    // The reader has to replace the lists and not append to them; otherwise the toggle of the
    // first package would still be here.
    EXPECT_TRUE(p.options.empty());
    ASSERT_EQ(p.features.size(), 1u);
    // The single feature is the one supplied for the second package, not feature f of the first,
    // and the directory below has to move along with it.
    EXPECT_TRUE(p.features[0].legacy);
    EXPECT_EQ(p.directory, dir / "b");
}

} // namespace
