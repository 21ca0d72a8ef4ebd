// Environment switches: the flag, one and number rules and the base-0 numeric reader.
#include "app/env_switches.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Sets test variables in the process environment and checks how four readers turn their text into
// values. env_flag returns the answer itself, env_one and env_number return whether the variable
// was set and write the value through a reference, and env_u32_or returns a caller's fallback when
// there is nothing to read.
TEST(EnvSwitches, FlagRuleNeedsANonEmptyValueNotStartingWithZero)
{
    const struct {
        const char *value; // null: unset
        bool on;
    } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"yes", true}, {"1", true}, {"true", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value)
            ::setenv("VM_TEST_FLAG", row.value, 1);
        else
            ::unsetenv("VM_TEST_FLAG");
        EXPECT_EQ(env_flag("VM_TEST_FLAG"), row.on);
    }
}

TEST(EnvSwitches, OneRuleIsOnlyALeadingOne)
{
    bool on = true;
    ::unsetenv("VM_TEST_ONE");
    EXPECT_FALSE(env_one("VM_TEST_ONE", on));
    // Just the first character counts, so "10" is on and "true" is off.
    const struct {
        const char *value;
        bool on;
    } rows[] = {{"1", true}, {"10", true}, {"true", false}, {"0", false}, {"", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        ::setenv("VM_TEST_ONE", row.value, 1);
        // The return value says that the variable is set, even to an empty string; the answer is
        // in the second argument.
        EXPECT_TRUE(env_one("VM_TEST_ONE", on));
        EXPECT_EQ(on, row.on);
    }
}

TEST(EnvSwitches, NumbersReadWithAtoi)
{
    // A value that none of the texts below produce, so finding it again proves an unset variable
    // leaves the target alone.
    int v = -7;
    ::unsetenv("VM_TEST_NUM");
    EXPECT_FALSE(env_number("VM_TEST_NUM", v));
    EXPECT_EQ(v, -7);
    ::setenv("VM_TEST_NUM", "abc", 1);
    EXPECT_TRUE(env_number("VM_TEST_NUM", v));
    EXPECT_EQ(v, 0);
    ::setenv("VM_TEST_NUM", "120x", 1);
    EXPECT_TRUE(env_number("VM_TEST_NUM", v));
    EXPECT_EQ(v, 120);
}

TEST(EnvSwitches, U32ReaderTakesEveryBaseAndSaturatesAt32Bits)
{
    // The prefix picks the base, so 010 is octal 8. An empty value yields the fallback, but junk
    // yields 0.
    const struct {
        const char *value;
        uint32_t expected;
    } rows[] = {
        {"0x8001", 32769u}, {"010", 8u}, {"", 0xA000E35Cu}, {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"0x80030000", 0x80030000u}, {"junk", 0u},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        ::setenv("VM_TEST_U32", row.value, 1);
        EXPECT_EQ(env_u32_or("VM_TEST_U32", 0xA000E35Cu), row.expected);
    }
    ::unsetenv("VM_TEST_U32");
    EXPECT_EQ(env_u32_or("VM_TEST_U32", 0x800CD3F8u), 0x800CD3F8u);
}

} // namespace
