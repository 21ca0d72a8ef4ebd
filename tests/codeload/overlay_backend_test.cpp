// Backend selection: the configured wish, PSX_OVERLAY_BACKEND and the gcc toolchain flag give the
// tier, with its one-line explanation.
#include "codeload/overlay_backend.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Walks a table of cases through the resolver. A recognised environment value beats the wish, an
// unrecognised one leaves the wish in force, and an unrecognised wish counts as auto. Auto then
// follows the toolchain flag, while an outright gcc or tcc ignores it.
TEST(OverlayBackend, Resolution)
{
    struct Row {
        const char *wish;
        const char *env; // null: unset
        int32_t has_gcc;
        int32_t code;
        const char *explanation;
    };
    // Code 1 is the gcc tier and 3 the tcc tier. With wish gcc, environment auto and no toolchain,
    // auto replaces the wish and falls to tcc, giving 3; wish gcc alone gives 1 under the same
    // flag.
    const Row rows[] = {
        {nullptr, nullptr, 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {nullptr, nullptr, 0, 3, "backend resolved: want=auto effective=tcc (gcc_toolchain=0)"},
        {"", "", 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {"gcc", nullptr, 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"tcc", nullptr, 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
        {"auto-no-gcc", nullptr, 1, 3, "backend resolved: want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"clang", nullptr, 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {"gcc", "tcc", 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
        {"tcc", "gcc", 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"gcc", "auto-no-gcc", 1, 3, "backend resolved: want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"tcc", "auto", 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {"gcc", "auto", 0, 3, "backend resolved: want=auto effective=tcc (gcc_toolchain=0)"},
        {"tcc", "clang", 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
    };
    for (const Row &row : rows) {
        // The variable belongs to the whole process, so a null row has to unset it or it would
        // inherit the previous row's value.
        if (row.env)
            setenv("PSX_OVERLAY_BACKEND", row.env, 1);
        else
            unsetenv("PSX_OVERLAY_BACKEND");
        const std::string label = std::string(row.wish ? row.wish : "(null)") + "/" + (row.env ? row.env : "(unset)");
        EXPECT_EQ(overlay_backend_resolve(row.wish, row.has_gcc), row.code) << label;
        // Reads back the outcome of the resolve call above, so the order of these checks matters.
        EXPECT_EQ(overlay_backend_active(), row.code) << label;
        EXPECT_STREQ(overlay_backend_explanation(), row.explanation) << label;
    }
    unsetenv("PSX_OVERLAY_BACKEND");
}

TEST(OverlayBackend, Names)
{
    // Codes 1, 3 and 4 have names of their own; the other codes tried here, -1 included, read as
    // auto.
    const char *names[] = {"auto", "gcc", "auto", "tcc", "auto-no-gcc", "auto", "auto", "auto"};
    for (int32_t code = 0; code < 8; ++code)
        EXPECT_STREQ(overlay_backend_name(code), names[code]) << code;
    EXPECT_STREQ(overlay_backend_name(-1), "auto");
}

} // namespace
