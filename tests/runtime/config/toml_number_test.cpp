// Tests of toml_number: integers and floats as doubles, the TOML library's errors otherwise.
#include "runtime/config/toml_number.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Checks toml_number on small TOML texts: parse_text turns a string into a toml::value without
// touching the disk, and the tests look keys up in it, comparing the returned double or expecting
// an exception when the value has another type or the key is absent.
toml::value parse_text(const std::string &text)
{
    std::istringstream in(text);
    return toml::parse(in, "test.toml");
}

TEST(TomlNumber, IntegersAndFloats)
{
    const toml::value t = parse_text("i = 2\nf = 0.25\nneg = -3\nbig = 9007199254740993\n");
    EXPECT_EQ(VelmorathV4::toml_number(t, "i"), 2.0);
    EXPECT_EQ(VelmorathV4::toml_number(t, "f"), 0.25);
    EXPECT_EQ(VelmorathV4::toml_number(t, "neg"), -3.0);
    // 2^53 + 1 has no exact double; halfway between 2^53 and 2^53 + 2, it rounds to the even
    // neighbour, 9007199254740992.
    EXPECT_EQ(VelmorathV4::toml_number(t, "big"), 9007199254740992.0);
}

TEST(TomlNumber, WrongTypeRaisesTheLibraryError)
{
    const toml::value t = parse_text("s = \"2\"\nb = true\n");
    for (const char *key : {"s", "b"}) {
        try {
            VelmorathV4::toml_number(t, key);
            ADD_FAILURE() << key << ": no error";
        } catch (const toml::type_error &e) {
            EXPECT_NE(std::string(e.what()).find("toml::value::as_floating(): "), std::string::npos)
                << key << ": " << e.what();
        }
    }
}

TEST(TomlNumber, MissingKeyRaisesTheLibraryError)
{
    const toml::value t = parse_text("i = 2\n");
    EXPECT_THROW(VelmorathV4::toml_number(t, "absent"), std::out_of_range);
}

} // namespace
