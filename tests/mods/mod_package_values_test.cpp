// The small judges of the package manager: identifiers, semantic versions and requirements, web
// links, canonical integers, option values, hex bytes, encodings, the ordered-integer test, whole-file
// reads, package-relative names and digests. Each table row names the case it checks.
#include "mods/mod_package_internal.h"

#include <cstdint>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// The two directions fail differently. Turning a value into a name cannot refuse, so it needs a
// fallback; turning a name into a value reports failure and must leave the output as it was.
TEST(ModChannel, NamesAndParsing)
{
    EXPECT_STREQ(mod_channel_name(ModChannel::stable), "stable");
    EXPECT_STREQ(mod_channel_name(ModChannel::experimental), "experimental");
    EXPECT_STREQ(mod_channel_name(ModChannel::developer), "developer");
    // Integers cast from above and below the three channels must still yield a usable name.
    // EXPECT_STREQ treats a null pointer as different from "stable", so returning null would fail
    // here.
    EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(3)), "stable");
    EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(-1)), "stable");

    // Matching is exact: a capital letter or a blank at either end is enough to refuse. Refused
    // rows expect experimental because that is what the output holds before the call.
    const struct {
        const char *text;
        bool ok;
        ModChannel out;
    } rows[] = {
        {"stable", true, ModChannel::stable},
        {"experimental", true, ModChannel::experimental},
        {"developer", true, ModChannel::developer},
        {"Stable", false, ModChannel::experimental},
        {" stable", false, ModChannel::experimental},
        {"stable ", false, ModChannel::experimental},
        {"", false, ModChannel::experimental},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        ModChannel c = ModChannel::experimental; // the previous value must survive a refusal
        EXPECT_EQ(mod_channel_from_name(r.text, c), r.ok);
        EXPECT_EQ(c, r.out);
    }
}

TEST(ModIdentifier, ByteRules)
{
    // The length limit is inclusive, 96 bytes pass and 97 do not. A dot is refused only as the
    // first or last byte, so "a..b" passes although its dots are adjacent. The two bytes C3 A9 are
    // refused because bytes outside ASCII are not in the permitted set.
    const struct {
        std::string id;
        bool ok;
    } rows[] = {
        {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {"", false}, {"a.b", true},
        {"a_b-9", true},              {".a", false},                 {"a.", false}, {"Abc", false},
        {"a b", false},               {"a/b", false},                {"a..b", true}, {"\xc3\xa9", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(valid_identifier(r.id), r.ok);
    }
}

TEST(ModSafePathElement, OneFolderName)
{
    // The texts are std::string so that a row can carry a zero byte. The explicit length 8 keeps
    // both the zero byte and the "x" after it; built from a plain literal, the text would end at
    // "1.0.0-" and the row would test something else.
    const struct {
        std::string text;
        bool ok;
    } rows[] = {
        {"1.2.3", true},          {"1.2.3-rc.1+b", true},   {"1.0.0-a/b", false},      {"1.0.0-a\\b", false},
        {"..", false},            {".", false},             {"", false},               {std::string("1.0.0-\0x", 8), false},
        {"1.0.0-\n", false},      {"1.0.0-\x7f", false},    {std::string(255, '1'), true}, {std::string(256, '1'), false},
        {"1.0.0-..", true}, // a name that merely contains two dots is one plain folder name
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(safe_path_element(r.text), r.ok);
    }
}

TEST(ModSemver, Parse)
{
    // Everything after the first '-' is the prerelease, later dashes and '+' included, so
    // "1.2.3-a-b.c" gives "a-b.c". A '+' directly after the patch number is refused. One trailing
    // dot or dash is tolerated, two dots are not. Leading zeros vanish in the number, and a part
    // one above INT64_MAX refuses the whole text instead of wrapping.
    const struct {
        const char *text;
        bool ok;
        int64_t major, minor, patch;
        const char *prerelease;
    } rows[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"1.2.3.", true, 1, 2, 3, ""},
        {"01.2.3", true, 1, 2, 3, ""},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
        {"1.2.3-rc+5", true, 1, 2, 3, "rc+5"},
        {"1.2.3-a-b.c", true, 1, 2, 3, "a-b.c"},
        {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
        {"9223372036854775808.0.0", false, 0, 0, 0, ""},
        {"1.2", false, 0, 0, 0, ""},
        {"1", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"v1.2.3", false, 0, 0, 0, ""},
        {"1.2.x", false, 0, 0, 0, ""},
        {"1..3", false, 0, 0, 0, ""},
        {"1.2.3+b", false, 0, 0, 0, ""},
        {"1.2.3..", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        const auto v = parse_semver(r.text);
        // ASSERT_EQ leaves the whole test at the first wrong verdict, so the later rows do not run
        // after such a failure.
        ASSERT_EQ(v.has_value(), r.ok);
        // A refused text has no fields to compare, and reading through an empty optional would be
        // undefined behaviour.
        if (!v)
            continue;
        EXPECT_EQ(v->major, r.major);
        EXPECT_EQ(v->minor, r.minor);
        EXPECT_EQ(v->patch, r.patch);
        EXPECT_EQ(v->prerelease, r.prerelease);
    }
}

TEST(ModSemver, Compare)
{
    // Numbers compare as numbers when both sides parse, so 1.10.0 is above 1.9.0. Prerelease text
    // compares by bytes, so "rc.10" sorts below "rc.9" because '1' is below '9'. If a side does
    // not parse, the texts themselves are compared: "abc" is above "1.0.0" since 'a' is above '1',
    // and "1.0" is below "1.0.0" as its prefix.
    const struct {
        const char *a, *b;
        int sign;
    } rows[] = {
        {"1.0.0-rc.1", "1.0.0", -1}, {"1.10.0", "1.9.0", 1},   {"abc", "1.0.0", 1},    {"1.2.3-", "1.2.3", 0},
        {"1.2.3.", "1.2.3", 0},      {"rc.10", "rc.9", -1},    {"1.0.0-rc.10", "1.0.0-rc.9", -1},
        {"1.0.0-rc", "1.0.0-rc.1", -1}, {"2.0.0", "10.0.0", -1}, {"01.0.0", "1.0.0", 0}, {"1.0", "1.0.0", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        const int c = compare_semver(r.a, r.b);
        // Only the sign of the result is part of the contract. The expression reduces it to -1, 0
        // or 1: for c = -8 it gives 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
        // Swapping the arguments must flip the sign and keep zero at zero; an ordering without
        // this symmetry would break sorting.
        const int d = compare_semver(r.b, r.a);
        EXPECT_EQ((d > 0) - (d < 0), -r.sign);
    }
}

TEST(ModSemver, Requirements)
{
    // An empty requirement and "*" accept even a version that does not parse. A requirement
    // without a known operator must equal the version byte for byte, so "1.02.3" does not meet
    // "1.2.3" although both parse to the same numbers, and "=1.2.3" is met only by that same text.
    // The caret keeps the major number and sets a lower bound; major 0 gets no narrower rule, so
    // 0.9.0 meets ^0.1.0.
    const struct {
        const char *version, *requirement;
        bool met;
    } rows[] = {
        {"garbage", "", true},     {"garbage", "*", true},     {"1.9.9", "^1.2.0", true},  {"2.0.0", "^1.2.0", false},
        {"1.1.9", "^1.2.0", false}, {"0.9.0", "^0.1.0", true},  {"1.2.3", "1.2.3", true},   {"1.02.3", "1.2.3", false},
        {"1.2.3", "=1.2.3", false}, {"=1.2.3", "=1.2.3", true}, {"**", "**", true},         {"1.0.0", "**", false},
        {"2.0.0", ">=2.0.0", true}, {"1.9.9", ">=2.0.0", false}, {"2.0.0", "<=2.0.0", true}, {"2.0.1", "<=2.0.0", false},
        {"2.0.1", ">2.0.0", true},  {"2.0.0", ">2.0.0", false}, {"1.0.0", "<2.0.0", true},  {"2.0.0", "<2.0.0", false},
        {"2.0.0-rc", ">=2.0.0", false}, {"1.10.0", ">1.9.0", true},
        // A blank after the operator leaves an unparsable operand, compared bytewise: "1" < " ".
        {"1.0.0", ">= 1.0.0", true},
        {"abc", "^1.0.0", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " against " + r.requirement);
        EXPECT_EQ(version_satisfies(r.version, r.requirement), r.met);
    }
}

TEST(ModValues, WebUrl)
{
    EXPECT_TRUE(valid_web_url("https://example.org"));
    EXPECT_TRUE(valid_web_url("http://"));
    EXPECT_FALSE(valid_web_url("HTTPS://example.org"));
    EXPECT_FALSE(valid_web_url("ftp://example.org"));
    EXPECT_FALSE(valid_web_url("https:/example.org"));
    EXPECT_FALSE(valid_web_url(""));
}

TEST(ModValues, CanonicalInt64)
{
    // A text is accepted only if it is the one shortest decimal spelling of its value. "05", "+5"
    // and "-0" are refused because "5" and "0" already spell those numbers. Both ends of the
    // 64-bit range pass, and one above the upper end is refused.
    const struct {
        const char *text;
        bool ok;
        int64_t value;
    } rows[] = {
        {"-5", true, -5}, {"0", true, 0}, {"-9223372036854775808", true, INT64_MIN}, {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0}, {"+5", false, 0}, {"05", false, 0}, {" 5", false, 0}, {"5 ", false, 0},
        {"-0", false, 0}, {"", false, 0}, {"3.0", false, 0}, {"0x10", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // No row has the value 12345, so a write to the output during a refusal would show up in
        // the comparison below.
        int64_t v = 12345;
        EXPECT_EQ(parse_canonical_int64(r.text, v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : 12345);
    }
}

TEST(ModValues, OptionValues)
{
    // With min 0, max 10 and step 3 the valid values are 0, 3, 6 and 9. The maximum itself is
    // refused, because 10 - 0 leaves remainder 1 when divided by 3.
    ModOption integer;
    integer.type = ModOptionType::integer;
    integer.min = 0;
    integer.max = 10;
    integer.step = 3;
    ModOption boolean;
    boolean.type = ModOptionType::boolean;
    ModOption choice;
    choice.type = ModOptionType::choice;
    // The value is matched against the first string of a pair, with case respected. A repeated
    // "low" does not make that value invalid.
    choice.choices = {{"low", "Low"}, {"high", "High"}, {"low", "Low again"}};
    // Counted from INT64_MIN, the value 9223372036854775806 lies 2^64 - 2 steps of one away, which
    // is even and fits step 2. INT64_MAX lies 2^64 - 1 away, which is odd and is refused. Neither
    // distance fits a signed 64-bit integer.
    ModOption wide;
    wide.type = ModOptionType::integer;
    wide.min = INT64_MIN;
    wide.max = INT64_MAX;
    wide.step = 2;
    const struct {
        const ModOption *option;
        const char *value;
        bool ok;
    } rows[] = {
        {&integer, "0", true},   {&integer, "3", true},   {&integer, "9", true},     {&integer, "10", false},
        {&integer, "-0", false}, {&integer, "3.0", false}, {&integer, "-3", false},   {&boolean, "true", true},
        {&boolean, "false", true}, {&boolean, "True", false}, {&boolean, "1", false}, {&choice, "high", true},
        {&choice, "HIGH", false}, {&choice, "low", true},  {&choice, "", false},
        // The step is counted from min in unsigned arithmetic, so the widest range does not overflow.
        {&wide, "9223372036854775806", true}, {&wide, "9223372036854775807", false}, {&wide, "-9223372036854775808", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(valid_option_value(*r.option, r.value), r.ok);
    }
    // "0" was accepted with step 3, so the zero step alone causes the refusal. It must be caught
    // before the remainder is taken, since dividing by zero is undefined.
    ModOption no_step = integer;
    no_step.step = 0;
    EXPECT_FALSE(valid_option_value(no_step, "0"));
}

TEST(ModValues, HexBytes)
{
    // Whitespace and underscores are skipped and do not count towards the length: "DE AD_be ef"
    // has 11 characters but 8 digits. The digit count is judged before the output is cleared, the
    // digits themselves only while pairs are converted. That is why "ABC" keeps the old content,
    // while "12 3G" leaves the byte 0x12.
    const struct {
        const char *text;
        bool ok;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"DE AD_be ef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0a\t0B\n\r\v\f", true, {0x0A, 0x0B}},
        {"", true, {}},
        {"  _ ", true, {}},
        {"ABC", false, {0x99}}, // odd length: the output is not touched
        {"0G", false, {}},
        {"12 3G", false, {0x12}}, // the pairs before the bad one stay
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // The leftover byte tells the outcomes apart: it must disappear even when the text holds
        // no digits, and it must remain when the digit count is odd.
        std::vector<uint8_t> out = {0x99};
        EXPECT_EQ(parse_hex_bytes(r.text, out), r.ok);
        EXPECT_EQ(out, r.bytes);
    }
}

TEST(ModValues, Encodings)
{
    // Width is the number of bytes patched, max the largest value that fits. They part ways for
    // the lui/ori pair: two four-byte instructions take 8 bytes but carry 16 bits each, so the
    // value is still limited to 32 bits.
    const struct {
        const char *name;
        bool ok;
        ModValueEncoding e;
        uint64_t width, max;
    } rows[] = {
        {"u8", true, ModValueEncoding::u8, 1, 0xFF},
        {"u16le", true, ModValueEncoding::u16le, 2, 0xFFFF},
        {"u32le", true, ModValueEncoding::u32le, 4, 0xFFFFFFFF},
        {"mips_lui_ori_u32", true, ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFF},
        {"U8", false, ModValueEncoding::u16le, 0, 0},
        {"u64le", false, ModValueEncoding::u16le, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The refused rows expect u16le, the value set here, which shows that a refusal leaves the
        // output unchanged.
        ModValueEncoding e = ModValueEncoding::u16le;
        EXPECT_EQ(parse_value_encoding(r.name, e), r.ok);
        EXPECT_EQ(e, r.e);
        // Refused rows carry zeros as filler for width and max, so these two are compared for
        // accepted names only.
        if (r.ok) {
            EXPECT_EQ(value_encoding_width(e), r.width);
            EXPECT_EQ(value_encoding_max(e), r.max);
        }
    }
}

TEST(ModValues, OrderedIntegerConstraint)
{
    ModPackage p;
    ModOption low;
    low.feature = "f";
    low.id = "low";
    low.label = "Low";
    low.type = ModOptionType::integer;
    // The copy shares the feature and integer type with "low", so the options differ only in id
    // and label.
    ModOption high = low;
    high.id = "high";
    high.label = "High";
    ModOption unlabeled = low;
    unlabeled.id = "plain";
    unlabeled.label = "";
    p.options = {low, high, unlabeled};
    ModConstraint c;
    c.feature = "f";
    c.options = {"low", "high"};
    std::map<std::string, std::string> values;
    // The lookup captures the map by reference, so assigning new values for a row changes what the
    // constraint reads without building a new lookup. An id missing from the map reads as an empty
    // string.
    const ModValueLookup lookup = [&](const std::string &id) { return values[id]; };

    // Values are judged in the order the constraint lists its options, and the message names the
    // failing pair in that order. An option unknown to the package is named by its id, but a known
    // option with an empty label is not, so that message begins with a blank. A single option has
    // no neighbour, so it holds even with the value "x".
    const struct {
        const char *name;
        ModOrderDirection direction;
        std::vector<std::string> options;
        std::map<std::string, std::string> values;
        bool ok;
        const char *error;
    } rows[] = {
        {"ascending holds", ModOrderDirection::nondecreasing, {"low", "high"}, {{"low", "3"}, {"high", "5"}}, true, "untouched"},
        {"equal holds", ModOrderDirection::nondecreasing, {"low", "high"}, {{"low", "5"}, {"high", "5"}}, true, "untouched"},
        {"5 then 3", ModOrderDirection::nondecreasing, {"low", "high"}, {{"low", "5"}, {"high", "3"}}, false,
         "Low must be less than or equal to High"},
        {"descending", ModOrderDirection::nonincreasing, {"low", "high"}, {{"low", "3"}, {"high", "5"}}, false,
         "Low must be greater than or equal to High"},
        {"not an integer", ModOrderDirection::nondecreasing, {"low", "high"}, {{"low", "x"}, {"high", "5"}}, false,
         "constraint references a non-integer value"},
        {"empty label stays empty", ModOrderDirection::nondecreasing, {"plain", "low"}, {{"plain", "9"}, {"low", "1"}},
         false, " must be less than or equal to Low"},
        {"unknown option named by id", ModOrderDirection::nondecreasing, {"ghost", "low"}, {{"ghost", "9"}, {"low", "1"}},
         false, "ghost must be less than or equal to Low"},
        {"one option", ModOrderDirection::nondecreasing, {"low"}, {{"low", "x"}}, true, "untouched"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        c.direction = r.direction;
        c.options = r.options;
        values = r.values;
        // The marker shows that a satisfied constraint does not write to the error text.
        std::string error = "untouched";
        EXPECT_EQ(constraint_satisfied(p, c, lookup, &error), r.ok);
        EXPECT_EQ(error, r.error);
        // The error pointer is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(constraint_satisfied(p, c, lookup, nullptr), r.ok);
    }
    // The list still holds the single option from the last row, which was satisfied under the
    // default kind. The change of kind alone makes the result false, and no message is written for
    // it.
    c.kind = ModConstraintKind::requires_feature;
    std::string error = "untouched";
    EXPECT_FALSE(constraint_satisfied(p, c, lookup, &error));
    EXPECT_EQ(error, "untouched");
}

TEST(ModValues, Lookups)
{
    ModPackage p;
    p.features.resize(2);
    p.features[0].id = "a";
    p.features[0].name = "A";
    p.features[1].id = "b";
    p.features[1].name = "B";
    ModOption o;
    o.feature = "b";
    o.id = "x";
    o.label = "first";
    ModOption o2 = o;
    o2.feature = "a";
    o2.label = "other feature";
    // The option under feature "a" comes first and has the same id. A search by id alone would
    // return "other feature", so the label check below proves that the feature is compared too.
    p.options = {o2, o};
    ModResource r;
    r.feature = "b";
    r.id = "disc";
    p.resources = {r};
    // The assertion has to stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(find_feature(p, "b"), nullptr);
    EXPECT_EQ(find_feature(p, "b")->name, "B");
    EXPECT_EQ(find_feature(p, "c"), nullptr);
    ASSERT_NE(find_option(p, "b", "x"), nullptr);
    EXPECT_EQ(find_option(p, "b", "x")->label, "first");
    EXPECT_EQ(find_option(p, "c", "x"), nullptr);
    EXPECT_NE(find_resource(p, "b", "disc"), nullptr);
    // The resource exists, but under feature "b"; an id alone is not enough to find it.
    EXPECT_EQ(find_resource(p, "a", "disc"), nullptr);
}

TEST(ModPackageFiles, SafeArchiveNames)
{
    // Both slashes separate parts. ".." may appear when the path stays inside and still names
    // something, as in "a/../b", but "a/.." names nothing and is refused. A letter and colon are
    // refused only at the very start, so "1:x" and "a/C:x" pass. Control bytes and 0x7F are
    // refused, bytes above it are accepted. The explicit length 3 keeps the zero byte in the row.
    const struct {
        std::string name;
        bool ok;
    } rows[] = {
        {"../x", false},   {"/x", false},     {"\\x", false},   {"C:x", false},    {"c:/x", false},   {"a/..", false},
        {"a/../..", false}, {"", false},      {std::string(513, 'a'), false},      {"a/", false},     {"a\\", false},
        {"a/.", false},    {"a/b/..", false}, {".", false},     {"./", false},     {"a/../b", true},  {"./a", true},
        {"a//b", true},    {"dir/sub/file", true}, {"dir\\sub\\file", true},      {std::string(512, 'a'), true},
        {"C", true},       {"1:x", true},     {"a/C:x", true},  {std::string("a\0b", 3), false}, {"a\nb", false},
        {"a\x1f", false},  {"a\x7f", false},  {"\xc3\xa9t\xc3\xa9", true}, {"..a", true}, {"a..", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(safe_archive_name(r.name), r.ok);
    }
}

// Fingerprints are SHA-256 digests written as 64 lower-case hex digits. The comparison is on text,
// so upper-case output would fail even with the right digest.
TEST(ModPackageFiles, Fingerprints)
{
    // FIPS 180-2 test vectors.
    EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // sha256sum of one byte 0x0a: its digest has bytes below 0x10 that must keep their leading zero.
    EXPECT_EQ(fingerprint_text("\n"), "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
}

TEST(ModPackageFiles, ReadFileLimits)
{
    // The limit is 256 MiB, 256 * 1024 * 1024 = 268435456 bytes, and it is inclusive. One file
    // sits exactly on it and the other one byte above.
    const fs::path dir = modtest::scratch_dir();
    const fs::path exact = dir / "exact.bin";
    const fs::path over = dir / "over.bin";
    // Sparse files: the size is what the limit sees.
    modtest::write_file(exact, "");
    fs::resize_file(exact, 268435456);
    modtest::write_file(over, "");
    fs::resize_file(over, 268435457);
    std::vector<uint8_t> out;
    std::string error = "untouched";
    ASSERT_TRUE(read_file(exact, out, &error));
    EXPECT_EQ(out.size(), 268435456u);
    EXPECT_EQ(error, "untouched");
    // clear() keeps the capacity, so shrink_to_fit() asks for the 256 MiB to be given back before
    // the test goes on.
    out.clear();
    out.shrink_to_fit();
    fs::remove(exact);
    EXPECT_FALSE(read_file(over, out, &error));
    EXPECT_EQ(error, "archive is too large");
    fs::remove(over);

    EXPECT_FALSE(read_file(dir / "missing.bin", out, &error));
    EXPECT_EQ(error, "cannot open " + (dir / "missing.bin").string());
    // A folder must give the same message as a missing file. On Linux a folder can be opened for
    // reading, so a successful open alone does not prove that there is a file to read.
    EXPECT_FALSE(read_file(dir, out, &error));
    EXPECT_EQ(error, "cannot open " + dir.string());
    // Callers that do not want the reason may pass null, and the failure must still be reported
    // through the return value.
    EXPECT_FALSE(read_file(dir / "missing.bin", out, nullptr));

    modtest::write_file(dir / "small.bin", "abc");
    ASSERT_TRUE(read_file(dir / "small.bin", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
}

} // namespace
