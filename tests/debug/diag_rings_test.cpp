// The diagnostic-ring registry: arming and disarming by name, the storage query, and the
// PSX_DIAG_RINGS start-up switch (lists, "all", unknown names, failed allocations), on stand-in rings.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "debug/diag_rings.h"

namespace {

// Three stand-in rings; "big" cannot get its storage.
struct Fake {
    bool armed;
    // Counts every call to fake_arm, the refused ones too, so a test can tell a ring that was
    // tried and failed from one that was never tried.
    int arms;
};
Fake g_fake[3];

// The ring's index is a template argument, so each table row gets its own plain function that
// needs no context pointer.
template <int I, uint64_t Bytes, bool Fails> bool fake_arm()
{
    ++g_fake[I].arms;
    if (Fails)
        return false;
    g_fake[I].armed = true;
    return true;
}
template <int I> void fake_disarm() { g_fake[I].armed = false; }
// Zero while disarmed, so diag_rings_bytes() shows which rings hold storage: with only beta armed
// the total is 20, not 123.
template <int I, uint64_t Bytes> uint64_t fake_bytes() { return g_fake[I].armed ? Bytes : 0; }

// The registry hands this same pointer back from diag_rings_table, so the array must outlive the
// registration. Row order must match the g_fake indexes.
const DiagRing kFakes[] = {
    {"alpha", fake_arm<0, 100, false>, fake_disarm<0>, fake_bytes<0, 100>},
    {"beta", fake_arm<1, 20, false>, fake_disarm<1>, fake_bytes<1, 20>},
    {"big", fake_arm<2, 3, true>, fake_disarm<2>, fake_bytes<2, 3>},
};

class DiagRings : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (Fake &f : g_fake)
            f = Fake{};
        diag_rings_register(kFakes, 3);
        // A value inherited from the shell that runs the tests must not reach the cases that
        // expect the variable unset.
        unsetenv("PSX_DIAG_RINGS");
    }
    void TearDown() override
    {
        // The registration is process-wide, so the fakes are taken out before another test runs.
        diag_rings_register(nullptr, 0);
        unsetenv("PSX_DIAG_RINGS");
    }
};

TEST_F(DiagRings, ArmAndDisarmByName)
{
    std::string err;
    EXPECT_EQ(diag_rings_bytes(), 0u) << "nothing armed after registration";
    ASSERT_TRUE(diag_rings_arm("beta", err)) << err;
    EXPECT_EQ(diag_rings_bytes(), 20u);
    EXPECT_FALSE(g_fake[0].armed);
    EXPECT_FALSE(diag_rings_arm("gamma", err));
    EXPECT_EQ(err, "gamma: unknown diagnostic ring");
    EXPECT_FALSE(diag_rings_arm("big", err));
    EXPECT_EQ(err, "big: cannot allocate the ring");
    EXPECT_FALSE(diag_rings_arm(nullptr, err));
    EXPECT_FALSE(diag_rings_disarm("gamma", err));
    ASSERT_TRUE(diag_rings_disarm("beta", err)) << err;
    EXPECT_EQ(diag_rings_bytes(), 0u);
    EXPECT_EQ(diag_rings_names(), "alpha, beta, big");
    int32_t n = 0;
    EXPECT_EQ(diag_rings_table(&n), kFakes);
    EXPECT_EQ(n, 3);
}

TEST_F(DiagRings, NothingRegisteredNothingKnown)
{
    // A count of 5 with a null table must read as an empty registry. Below, n starts at -1 so that
    // the 0 proves it was written.
    diag_rings_register(nullptr, 5);
    std::string err;
    EXPECT_FALSE(diag_rings_arm("alpha", err));
    int32_t n = -1;
    EXPECT_EQ(diag_rings_table(&n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(diag_rings_bytes(), 0u);
    setenv("PSX_DIAG_RINGS", "all", 1);
    EXPECT_EQ(diag_rings_arm_from_env(), 0);
}

TEST_F(DiagRings, EnvironmentSwitch)
{
    struct Case {
        const char *value; // null: unset
        // Rings that really armed, not those tried: "all" tries three and gives 2, since big
        // fails.
        int32_t armed;
        bool alpha, beta;
        int big_tries;
        const char *stderr_has; // null: nothing on standard error
    };
    // Commas and semicolons both separate names, blanks around a name are dropped and an empty
    // last entry is ignored without a message. A bad name or a failed ring does not stop the rest:
    // "big,beta" still arms beta.
    const Case cases[] = {
        {nullptr, 0, false, false, 0, nullptr},
        {"", 0, false, false, 0, nullptr},
        {"0", 0, false, false, 0, nullptr},
        {"beta", 1, false, true, 0, nullptr},
        {"alpha,beta", 2, true, true, 0, nullptr},
        {" alpha ;\tbeta, ", 2, true, true, 0, nullptr},
        {"alpha,nope", 1, true, false, 0, "nope: unknown diagnostic ring (known: alpha, beta, big)"},
        {"big,beta", 1, false, true, 1, "big: cannot allocate the ring"},
        {"all", 2, true, true, 1, "big: cannot allocate the ring"},
        {"1", 2, true, true, 1, "big: cannot allocate the ring"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Called by hand because the fixture runs it once per test, not per row; without it beta
        // would stay armed from one row to the next and the arms counts would add up.
        SetUp();
        if (c.value)
            setenv("PSX_DIAG_RINGS", c.value, 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(diag_rings_arm_from_env(), c.armed);
        // Fetching the text also ends the capture, which must happen before the next row starts a
        // new one.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string errs = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_fake[0].armed, c.alpha);
        EXPECT_EQ(g_fake[1].armed, c.beta);
        EXPECT_EQ(g_fake[2].arms, c.big_tries);
        if (c.beta) {
            EXPECT_NE(out.find("velmorath: diagnostic ring beta armed (PSX_DIAG_RINGS)"), std::string::npos) << out;
        }
        if (c.stderr_has) {
            EXPECT_NE(errs.find(c.stderr_has), std::string::npos) << errs;
        } else {
            EXPECT_EQ(errs, "");
        }
    }
}

} // namespace
