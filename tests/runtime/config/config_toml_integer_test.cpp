// TOML integers beyond the signed 64-bit range are errors (the TOML specification asks for one;
// the library would saturate them to the nearest bound), in every form TOML writes an integer.
#include "runtime/config/config_file.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config/game_options.h"
#include "tests/runtime/config/scratch_util.h"

namespace {

// Feeds integer literals on both sides of the signed 64-bit bounds to the shared parse function,
// then checks through load_game_options that a real loader refuses them as well. Each literal is
// tried at the top level and deep inside a table, so a range check that looked at plain values
// only would fail here. A literal that fits must come back with its exact value, and one that does
// not must raise an error quoting it as written.
TEST(TomlIntegerRange, EveryFormIsCheckedAgainstTheSigned64BitRange)
{
    struct Row {
        const char *literal;
        bool fits;
        int64_t value; // when it fits
    };
    // Bounds from the TOML specification: -2^63 .. 2^63 - 1.
    const Row rows[] = {
        {"9223372036854775807", true, INT64_MAX},
        {"9_223_372_036_854_775_807", true, INT64_MAX},
        {"+9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"99999999999999999999", false, 0},
        {"4294967297", true, 4294967297LL},
        {"0x7FFFFFFFFFFFFFFF", true, INT64_MAX},
        {"0x8000000000000000", false, 0},
        {"0x1_0000_0000_0000_0000", false, 0},
        {"0o777777777777777777777", true, INT64_MAX},
        {"0o1000000000000000000000", false, 0},
        {"0b111111111111111111111111111111111111111111111111111111111111111", true, INT64_MAX},
        {"0b1000000000000000000000000000000000000000000000000000000000000000", false, 0},
        {"0", true, 0},
        {"-0", true, 0},
    };
    // The lower bound reaches one further than the upper: 9223372036854775808 is refused, yet the
    // same digits with a minus are INT64_MIN. In hex, octal and binary the largest accepted value
    // is 63 one bits.
    for (const Row &r : rows) {
        // The second text puts the literal two arrays deep inside a table, so the check has to
        // walk nested values.
        for (const std::string &text : {std::string("a = ") + r.literal + "\n",
                                       std::string("[t]\nlist = [1, [2, ") + r.literal + "]]\n"}) {
            SCOPED_TRACE(text);
            if (!r.fits) {
                try {
                    (void)VelmorathV4::cfg_parse_toml_text(text, "range.toml", 64);
                    ADD_FAILURE() << "accepted";
                } catch (const std::runtime_error &e) {
                    // The literal is expected with its prefix and underscores intact, for example
                    // 0x1_0000_0000_0000_0000, so that a user can find it in the file.
                    EXPECT_NE(std::string(e.what()).find("range.toml: integer " + std::string(r.literal)), std::string::npos)
                        << e.what();
                    EXPECT_NE(std::string(e.what()).find("outside the 64-bit range"), std::string::npos) << e.what();
                }
                continue;
            }
            const toml::value doc = VelmorathV4::cfg_parse_toml_text(text, "range.toml", 64);
            // Picks the value according to which of the two texts was parsed: in [1, [2, literal]]
            // index 1 is the inner array and its index 1 the literal.
            const toml::value &v = doc.contains("a") ? doc.at("a") : doc.at("t").at("list").at(1).at(1);
            EXPECT_EQ(v.as_integer(), r.value);
        }
    }
}

TEST(TomlIntegerRange, ALoaderRefusesASaturatedBoundInsteadOfTakingIt)
{
    const auto dir = cfgtest::scratch_dir();
    const auto path = dir / "game_options.toml";
    // The max has twenty digits, above the bound of about 9.22e18. Saturated to that bound it
    // would look like an ordinary number, so the load has to fail instead.
    cfgtest::write_file(path, "[[option]]\nname = \"volume\"\naddr = \"0x80010000\"\nsize = 2\nmin = 0\n"
                           "max = 99999999999999999999\n");
    try {
        (void)VelmorathV4::load_game_options(path);
        ADD_FAILURE() << "an out-of-range max was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("outside the 64-bit range"), std::string::npos) << e.what();
    }
}

} // namespace
